// The Unicode property tests of class items and property opcodes.
#include "regex/re_ucd.h"

// Perl and POSIX space: the ASCII white space, NEL, NBSP and the Unicode
// spaces that are not of category Z, or category Z.
static bool is_unicode_space(uint32_t c, unsigned category)
{
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x180E: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return (c >= 0x2000 && c <= 0x200A) || category == RE_GC_Z;
    }
}

// Format characters that POSIX graph and print still count (all of them but
// the bidi marks and isolates listed).
static bool is_visible_format(uint32_t c, bool graph)
{
    return c != 0x061C && (!graph || c != 0x180E) && (c < 0x2066 || c > 0x2069);
}

int re_ucd_property_test(uint32_t c, unsigned type, unsigned value)
{
    const ReUcdRecord* ucd = re_ucd(c);
    unsigned chartype = ucd->chartype;
    unsigned category = re_ucd_gentype[chartype];
    switch (type) {
    case RXPT_LAMP:
        return chartype == RE_PC_LU || chartype == RE_PC_LL || chartype == RE_PC_LT;
    case RXPT_GC:
        return category == value;
    case RXPT_PC:
        return chartype == value;
    case RXPT_SC:
        return ucd->script == value;
    case RXPT_SCX:
        return ucd->script == value ||
               (value < 32 * RE_UCD_SCRIPT_SET_WORDS && (re_ucd_scriptx(c)[value / 32] >> (value % 32) & 1) != 0);
    case RXPT_ALNUM:
        return category == RE_GC_L || category == RE_GC_N;
    case RXPT_SPACE:
    case RXPT_PXSPACE:
        return is_unicode_space(c, category);
    case RXPT_WORD:
        return category == RE_GC_L || category == RE_GC_N || chartype == RE_PC_MN || chartype == RE_PC_PC;
    case RXPT_UCNC:
        return c == 0x24 || c == 0x40 || c == 0x60 || (c >= 0xA0 && (c < 0xD800 || c > 0xDFFF));
    case RXPT_BIDICL:
        return re_ucd_bidiclass(c) == value;
    case RXPT_BOOL:
        return value < RE_BPROP_COUNT && re_ucd_has_bprop(c, value);
    case RXPT_PXGRAPH:
        return category != RE_GC_Z &&
               (category != RE_GC_C || (chartype == RE_PC_CF && is_visible_format(c, true)));
    case RXPT_PXPRINT:
        return chartype != RE_PC_ZL && chartype != RE_PC_ZP &&
               (category != RE_GC_C || (chartype == RE_PC_CF && is_visible_format(c, false)));
    case RXPT_PXPUNCT:
        return category == RE_GC_P || (c < 128 && category == RE_GC_S);
    case RXPT_PXXDIGIT:
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f') ||
               (c >= 0xFF10 && c <= 0xFF19) || (c >= 0xFF21 && c <= 0xFF26) || (c >= 0xFF41 && c <= 0xFF46);
    default:
        return -1;
    }
}

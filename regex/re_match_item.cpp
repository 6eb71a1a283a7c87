// One repetition of a single-character item: a literal character (caseful,
// caseless, negated), a character type, a property, or a class. The matcher
// runs single items and the repeat loops of all of them through this one
// test, so every item behaves the same repeated or not.
#include <cstring>

#include "regex/re_match.h"
#include "regex/re_ucd.h"

static bool is_hspace(uint32_t c)
{
    switch (c) {
    case 0x09: case 0x20: case 0xA0: case 0x1680: case 0x180E: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

static bool is_vspace(uint32_t c)
{
    return (c >= RE_CHAR_LF && c <= RE_CHAR_CR) || c == RE_CHAR_NEL || c == RE_CHAR_LS || c == RE_CHAR_PS;
}

// 1 or 0 for whether c has the property, -1 for an unknown type. A case set
// costs one unit per member compared.
static int has_property(uint32_t c, unsigned type, unsigned value, int* budget)
{
    if (type == RXPT_ANY)
        return 1;
    if (type == RXPT_CLIST) {
        // The set is sorted and ends with RE_NOTACHAR, above every character.
        for (const uint32_t* member = re_ucd_caseless_sets + value;; member++) {
            (*budget)--;
            if (c < *member)
                return 0;
            if (c == *member)
                return 1;
        }
    }
    return re_ucd_property_test(c, type, value);
}

// The character-type bit a \d \s \w item (or its negation) tests.
static unsigned ctype_bit(unsigned op)
{
    switch (op) {
    case RX_NOT_DIGIT:
    case RX_DIGIT:
        return RE_CTYPE_DIGIT;
    case RX_NOT_WHITESPACE:
    case RX_WHITESPACE:
        return RE_CTYPE_SPACE;
    default:
        return RE_CTYPE_WORD;
    }
}

int re_match_item(ReBacktrackFrame* f, ReMatchBlock* mb, PCRE2_SPTR* eptr, bool utf, bool ucp, int* budget)
{
    PCRE2_SPTR p = *eptr;
    PCRE2_SPTR end = mb->end_subject;
    if (p >= end)
        return RE_ITEM_END;
    unsigned op = f->op;
    // Items that compare code units without decoding a character.
    switch (op) {
    case RX_CHAR:
        if (utf && RE_ITEM_LENGTH(f) > 1) {
            size_t length = RE_ITEM_LENGTH(f);
            if ((size_t)(end - p) < length || memcmp(p, RE_ITEM_DATA(f), length) != 0)
                return RE_ITEM_NOMATCH;
            *eptr = p + length;
            return RE_ITEM_MATCH;
        }
        if (*p != RE_ITEM_C(f))
            return RE_ITEM_NOMATCH;
        *eptr = p + 1;
        return RE_ITEM_MATCH;
    case RX_CHARI:
        // Below 128 (below 256 without UTF and UCP) the lower-case table
        // decides; other characters are decoded and compared with both cases.
        if ((!utf && !ucp) || RE_ITEM_C(f) < 128) {
            if (mb->lcc[*p] != mb->lcc[RE_ITEM_C(f)])
                return RE_ITEM_NOMATCH;
            *eptr = p + 1;
            return RE_ITEM_MATCH;
        }
        break;
    case RX_ANY: {
        uint32_t nllen;
        if (re_is_newline(mb, p, utf, &nllen))
            return RE_ITEM_NOMATCH;
        if (re_newline_cut_off(mb, p) && re_partial_hit(mb))
            return RE_ITEM_PARTIAL;
    }
        [[fallthrough]];
    case RX_ALLANY:
        p++;
        if (utf)
            while (p < end && (*p & 0xC0) == 0x80)
                p++;
        *eptr = p;
        return RE_ITEM_MATCH;
    case RX_ANYBYTE:
        *eptr = p + 1;
        return RE_ITEM_MATCH;
    default:
        break;
    }

    uint32_t c;
    unsigned length = utf ? re_utf8_get(p, &c) : (c = *p, 1);
    bool matched;
    switch (op) {
    case RX_CHARI:
        matched = c == RE_ITEM_C(f) || c == RE_ITEM_OC(f);
        break;
    case RX_NOT:
        matched = c != RE_ITEM_C(f);
        break;
    case RX_NOTI:
        matched = c != RE_ITEM_C(f) && c != RE_ITEM_OC(f);
        break;
    case RX_NOT_DIGIT:
    case RX_NOT_WHITESPACE:
    case RX_NOT_WORDCHAR:
        matched = c > 255 || (mb->ctypes[c] & ctype_bit(op)) == 0;
        break;
    case RX_DIGIT:
    case RX_WHITESPACE:
    case RX_WORDCHAR:
        matched = c <= 255 && (mb->ctypes[c] & ctype_bit(op)) != 0;
        break;
    case RX_PROP:
    case RX_NOTPROP: {
        int has = has_property(c, RE_ITEM_C(f), RE_ITEM_OC(f), budget);
        if (has < 0)
            return RE_ITEM_INTERNAL;
        matched = (has == 1) == (op == RX_PROP);
        break;
    }
    case RX_ANYNL:
        switch (c) {
        case RE_CHAR_LF:
            matched = true;
            break;
        case RE_CHAR_CR:
            // CR LF is one newline; a CR at the end may be the start of one.
            matched = true;
            if (p + 1 >= end) {
                if (re_partial_at_end(mb, end))
                    return RE_ITEM_PARTIAL;
            } else if (p[1] == RE_CHAR_LF) {
                length = 2;
            }
            break;
        case RE_CHAR_VT:
        case RE_CHAR_FF:
        case RE_CHAR_NEL:
        case RE_CHAR_LS:
        case RE_CHAR_PS:
            matched = mb->bsr_convention != PCRE2_BSR_ANYCRLF;
            break;
        default:
            matched = false;
            break;
        }
        break;
    case RX_NOT_HSPACE:
    case RX_HSPACE:
        matched = is_hspace(c) == (op == RX_HSPACE);
        break;
    case RX_NOT_VSPACE:
    case RX_VSPACE:
        matched = is_vspace(c) == (op == RX_VSPACE);
        break;
    case RX_EXTUNI:
        // A whole cluster; at the end of the subject more combining
        // characters might have extended it.
        p = re_grapheme_cluster_end(c, p + length, mb->start_subject, end, utf, nullptr);
        *eptr = p;
        if (p >= end && re_partial_at_end(mb, p))
            return RE_ITEM_PARTIAL;
        return RE_ITEM_MATCH;
    case RX_CLASS:
    case RX_NCLASS:
        if (c > 255)
            matched = op == RX_NCLASS;
        else
            matched = (RE_ITEM_DATA(f)[c / 8] & (1u << (c % 8))) != 0;
        break;
    case RX_XCLASS:
        matched = re_match_xclass(c, RE_ITEM_DATA(f), mb->start_code);
        break;
    case RX_ECLASS:
        matched = re_match_eclass(c, RE_ITEM_DATA(f), RE_ITEM_DATA(f) + RE_ITEM_LENGTH(f), mb->start_code);
        break;
    default:
        return RE_ITEM_INTERNAL;
    }
    if (!matched)
        return RE_ITEM_NOMATCH;
    *eptr = p + length;
    return RE_ITEM_MATCH;
}

// Back references: the text a group captured, matched again at the current
// position, casefully or caselessly.
#include <cstring>

#include "regex/re_match.h"
#include "regex/re_ucd.h"

#define CHAR_I 0x49
#define CHAR_i 0x69
#define CAPITAL_I_WITH_DOT 0x0130
#define SMALL_DOTLESS_I 0x0131

// Turkish case folding of the four letters it treats apart: dotted capital I
// folds to i, plain capital I to dotless i.
static uint32_t turkish_fold(uint32_t c)
{
    if (c == CAPITAL_I_WITH_DOT)
        return CHAR_i;
    if (c == CHAR_I)
        return SMALL_DOTLESS_I;
    return c;
}

static bool is_turkish_letter(uint32_t c)
{
    return c == CHAR_I || c == CHAR_i || c == CAPITAL_I_WITH_DOT || c == SMALL_DOTLESS_I;
}

// Whether the subject character c matches the reference character d
// caselessly by the Unicode data.
static bool unicode_caseless_equal(uint32_t c, uint32_t d, uint32_t case_options)
{
    if ((case_options & (RX_REFI_TURKISH_CASING | RX_REFI_CASELESS_RESTRICT)) == RX_REFI_TURKISH_CASING &&
        is_turkish_letter(d))
        return turkish_fold(c) == turkish_fold(d);
    const ReUcdRecord* ucd = re_ucd(d);
    if (c == d || c == (uint32_t)((int32_t)d + ucd->other_case))
        return true;
    const uint32_t* member = re_ucd_caseless_sets + ucd->caseset;
    // Caseless restriction: sets that join ASCII letters to others do not count.
    if ((case_options & RX_REFI_CASELESS_RESTRICT) != 0 && *member < 128)
        return false;
    for (; c >= *member; member++)
        if (c == *member)
            return true;
    return false;
}

int re_match_reference(PCRE2_SIZE slot, bool caseless, uint32_t case_options, ReBacktrackFrame* f,
                       ReMatchBlock* mb, PCRE2_SIZE* length)
{
    PCRE2_SIZE* ovector = re_frame_ovector(f);
    if (slot >= f->offset_top || ovector[slot] == PCRE2_UNSET) {
        if ((mb->poptions & PCRE2_MATCH_UNSET_BACKREF) == 0)
            return -1;
        *length = 0;
        return 0;
    }
    PCRE2_SPTR p = mb->start_subject + ovector[slot];
    PCRE2_SIZE count = ovector[slot + 1] - ovector[slot];
    PCRE2_SPTR eptr = f->eptr;
    PCRE2_SPTR eptr_start = eptr;
    PCRE2_SPTR end = mb->end_subject;
    bool utf = (mb->poptions & PCRE2_UTF) != 0;
    bool ucp = (mb->poptions & PCRE2_UCP) != 0;

    if (caseless && (utf || ucp)) {
        PCRE2_SPTR ref_end = p + count;
        while (p < ref_end) {
            if (eptr >= end)
                return 1;
            uint32_t c, d;
            if (utf) {
                p += re_utf8_get(p, &d);
                eptr += re_utf8_get(eptr, &c);
            } else {
                d = *p++;
                c = *eptr++;
            }
            if (!unicode_caseless_equal(c, d, case_options))
                return -1;
        }
    } else if (caseless) {
        for (; count > 0; count--) {
            if (eptr >= end)
                return 1;
            if (mb->lcc[*p++] != mb->lcc[*eptr++])
                return -1;
        }
    } else if (mb->partial != RE_PARTIAL_NONE) {
        // Byte by byte, so that a subject ending inside the reference is a
        // partial match.
        for (; count > 0; count--) {
            if (eptr >= end)
                return 1;
            if (*p++ != *eptr++)
                return -1;
        }
    } else {
        if ((PCRE2_SIZE)(end - eptr) < count || memcmp(p, eptr, count) != 0)
            return -1;
        eptr += count;
    }
    *length = (PCRE2_SIZE)(eptr - eptr_start);
    return 0;
}

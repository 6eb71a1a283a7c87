// The character-level routines of the matcher: the UTF-8 check of a subject
// (with a budgeted form that stops and continues), the newline tests at and
// before a position, the end of an extended grapheme cluster (\X), the
// script-run test, and the tests of one code point against an extended
// class (RX_XCLASS) or a class expression (RX_ECLASS). All are pure
// functions of their arguments and the constant tables, except the budgeted
// check's state, which belongs to one match.
#pragma once

#include "base/qrts_base.h"
#include "regex/re_format.h"

// ---------------------------------------------------------------- UTF-8

// The code point of the UTF-8 character at p (a lead byte; the 5- and
// 6-byte forms are read too); answers its length in bytes.
inline unsigned re_utf8_get(const uint8_t* p, uint32_t* c)
{
    uint32_t v = p[0];
    if (v < 0xC0) {
        *c = v;
        return 1;
    }
    unsigned extra = re_utf8_extra_bytes[v & 0x3F];
    v &= 0x3Fu >> extra;  // the lead byte's value bits
    for (unsigned i = 1; i <= extra; i++)
        v = (v << 6) | (p[i] & 0x3Fu);
    *c = v;
    return extra + 1;
}

// The start of the character that ends just before p (p after start):
// steps back over continuation bytes, never before start (where a subject
// that is not checked, or a fragment after invalid bytes, may put them).
inline const uint8_t* re_utf8_back(const uint8_t* p, const uint8_t* start)
{
    p--;
    while (p > start && (*p & 0xC0) == 0x80)
        p--;
    return p;
}

// The state of an interrupted budgeted check. The caller copies the match
// data's work budget into budget before a call and back after it; the check
// is in progress from the moment it answers PCRE2_ERROR_UTF_YIELD until the
// next call takes it up (a new check starts with in_progress clear).
struct ReUtfCheckState {
    int32_t budget;            // units left: one per character
    PCRE2_SIZE remaining;      // code units still to check
    uint32_t in_progress;
    const uint8_t* position;   // the next character to check
};

// 0 when the length code units at start are valid UTF-8; else a negative
// PCRE2_ERROR_UTF8_ERR1..ERR21 with *erroroffset the offset from start of
// the first byte of the bad character.
int re_check_utf8(const uint8_t* start, PCRE2_SIZE length, PCRE2_SIZE* erroroffset);
// As re_check_utf8, charging one unit of state->budget per character: when
// the budget runs out, answers PCRE2_ERROR_UTF_YIELD with the budget at 0;
// the next call with the same start, length and state continues with the
// interrupted character (not charged again). On the other answers the
// budget holds what is left.
int re_check_utf8_budgeted(const uint8_t* start, PCRE2_SIZE length, PCRE2_SIZE* erroroffset,
                           ReUtfCheckState* state);

// ---------------------------------------------------------------- newlines

// The characters newlines are made of.
#define RE_CHAR_LF 0x0A
#define RE_CHAR_VT 0x0B
#define RE_CHAR_FF 0x0C
#define RE_CHAR_CR 0x0D
#define RE_CHAR_NEL 0x85
#define RE_CHAR_LS 0x2028
#define RE_CHAR_PS 0x2029

// Newline types of the match block: a fixed sequence of one or two code
// units (tested by the caller), any Unicode newline (LF, VT, FF, CR, CR LF,
// NEL, LS, PS), or any of LF, CR and CR LF.
#define RE_NLTYPE_FIXED 0
#define RE_NLTYPE_ANY 1
#define RE_NLTYPE_ANYCRLF 2

// Whether a newline of type (RE_NLTYPE_ANY or _ANYCRLF) starts at p (before
// end); *length gets its length in code units.
bool re_newline_at(const uint8_t* p, unsigned type, const uint8_t* end, uint32_t* length, bool utf);
// Whether a newline of type ends just before p (after start); *length gets
// its length.
bool re_newline_before(const uint8_t* p, unsigned type, const uint8_t* start, uint32_t* length, bool utf);

// ---------------------------------------------------------------- grapheme clusters, script runs

// Where the extended grapheme cluster that begins with the character c
// (which ends at p) ends, looking no further than end and back no further
// than start; *count, when given, is raised by the characters added.
const uint8_t* re_grapheme_cluster_end(uint32_t c, const uint8_t* p, const uint8_t* start,
                                       const uint8_t* end, bool utf, int* count);

// Whether the characters from start to end form a script run: all of one
// script (with Common and Inherited characters, script extensions, the
// Japanese, Chinese and Korean combinations of Han, and decimal digits all
// from one set of ten).
bool re_check_script_run(const uint8_t* start, const uint8_t* end, bool utf);

// ---------------------------------------------------------------- class items

// Whether c is in the RX_XCLASS item whose flags byte is at data; its
// character lists (if any) end at lists_end, the start of the code.
bool re_match_xclass(uint32_t c, const uint8_t* data, const uint8_t* lists_end);
// Calls fn with each range (first, last) of the character list whose
// reference is at ref (lists end at code_start), in ascending order.
void re_char_list_ranges(const uint8_t* ref, const uint8_t* code_start,
                         void (*fn)(uint32_t first, uint32_t last, void* data), void* data);
// Whether c is in the RX_ECLASS item whose flags byte is at data and which
// ends at data_end.
bool re_match_eclass(uint32_t c, const uint8_t* data, const uint8_t* data_end, const uint8_t* lists_end);

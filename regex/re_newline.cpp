// Newline recognition for the newline types "any" and "any CR/LF".
#include "regex/re_chars.h"

// The newlines that only the type "any" knows (besides LF, CR and CR LF).
static bool other_unicode_newline(uint32_t c, bool utf, uint32_t* length)
{
    switch (c) {
    case RE_CHAR_VT:
    case RE_CHAR_FF:
        *length = 1;
        return true;
    case RE_CHAR_NEL:
        *length = utf ? 2 : 1;
        return true;
    case RE_CHAR_LS:
    case RE_CHAR_PS:
        *length = 3;
        return true;
    default:
        return false;
    }
}

// The code point of the UTF-8 character at p when all of it lies before
// end; false for one that end cuts off, which is no newline (a subject that
// is not checked, or a fragment before invalid bytes, may hold one).
static bool whole_char(const uint8_t* p, const uint8_t* end, uint32_t* c)
{
    if (*p >= 0xC0 && re_utf8_extra_bytes[*p & 0x3F] >= (unsigned)(end - p))
        return false;
    re_utf8_get(p, c);
    return true;
}

bool re_newline_at(const uint8_t* p, unsigned type, const uint8_t* end, uint32_t* length, bool utf)
{
    uint32_t c;
    if (utf) {
        if (!whole_char(p, end, &c))
            return false;
    } else
        c = *p;
    if (c == RE_CHAR_LF) {
        *length = 1;
        return true;
    }
    if (c == RE_CHAR_CR) {
        *length = p + 1 < end && p[1] == RE_CHAR_LF ? 2 : 1;
        return true;
    }
    return type == RE_NLTYPE_ANY && other_unicode_newline(c, utf, length);
}

bool re_newline_before(const uint8_t* p, unsigned type, const uint8_t* start, uint32_t* length, bool utf)
{
    uint32_t c;
    if (utf) {
        if (!whole_char(re_utf8_back(p, start), p, &c))
            return false;
    } else
        c = p[-1];
    if (c == RE_CHAR_LF) {
        *length = p - 1 > start && p[-2] == RE_CHAR_CR ? 2 : 1;
        return true;
    }
    if (c == RE_CHAR_CR) {
        *length = 1;
        return true;
    }
    return type == RE_NLTYPE_ANY && other_unicode_newline(c, utf, length);
}

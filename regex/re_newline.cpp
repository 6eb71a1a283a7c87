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

bool re_newline_at(const uint8_t* p, unsigned type, const uint8_t* end, uint32_t* length, bool utf)
{
    uint32_t c;
    if (utf)
        re_utf8_get(p, &c);
    else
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
    if (utf)
        re_utf8_get(re_utf8_back(p, start), &c);
    else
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

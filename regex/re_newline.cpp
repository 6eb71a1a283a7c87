// Newline recognition for the newline types "any" and "any CR/LF".
#include "regex/re_chars.h"

#define CHAR_LF 0x0A
#define CHAR_VT 0x0B
#define CHAR_FF 0x0C
#define CHAR_CR 0x0D
#define CHAR_NEL 0x85
#define CHAR_LS 0x2028
#define CHAR_PS 0x2029

// The newlines that only the type "any" knows (besides LF, CR and CR LF).
static bool other_unicode_newline(uint32_t c, bool utf, uint32_t* length)
{
    switch (c) {
    case CHAR_VT:
    case CHAR_FF:
        *length = 1;
        return true;
    case CHAR_NEL:
        *length = utf ? 2 : 1;
        return true;
    case CHAR_LS:
    case CHAR_PS:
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
    if (c == CHAR_LF) {
        *length = 1;
        return true;
    }
    if (c == CHAR_CR) {
        *length = p + 1 < end && p[1] == CHAR_LF ? 2 : 1;
        return true;
    }
    return type == RE_NLTYPE_ANY && other_unicode_newline(c, utf, length);
}

bool re_newline_before(const uint8_t* p, unsigned type, const uint8_t* start, uint32_t* length, bool utf)
{
    uint32_t c;
    if (utf)
        re_utf8_get(re_utf8_back(p), &c);
    else
        c = p[-1];
    if (c == CHAR_LF) {
        *length = p - 1 > start && p[-2] == CHAR_CR ? 2 : 1;
        return true;
    }
    if (c == CHAR_CR) {
        *length = 1;
        return true;
    }
    return type == RE_NLTYPE_ANY && other_unicode_newline(c, utf, length);
}

// Error texts (pcre2_get_error_message).
#include "regex/re_intern.h"

// Each table: the texts as consecutive NUL-terminated strings, the text of
// number n (counting from the table's "no error") found by skipping n
// strings, ended by an empty string.
#define RE_ERROR_TEXT(name, text) text "\0"
static const char compile_error_texts[] = "no error\0" RE_COMPILE_ERROR_LIST(RE_ERROR_TEXT) "\0";
static const char match_error_texts[] = "no error\0" RE_MATCH_ERROR_LIST(RE_ERROR_TEXT) "\0";
#undef RE_ERROR_TEXT

int pcre2_get_error_message(int errorcode, PCRE2_UCHAR* buffer, PCRE2_SIZE size)
{
    if (size == 0)
        return PCRE2_ERROR_NOMEMORY;
    const char* message;
    int64_t n;
    if (errorcode >= RE_COMPILE_ERROR_BASE) {
        message = compile_error_texts;
        n = errorcode - RE_COMPILE_ERROR_BASE;
    } else if (errorcode < 0) {
        message = match_error_texts;
        n = -(int64_t)errorcode;
    } else {
        return PCRE2_ERROR_BADDATA;
    }
    for (; n > 0; n--) {
        while (*message++ != 0) {
        }
        if (*message == 0)
            return PCRE2_ERROR_BADDATA;
    }
    PCRE2_SIZE i = 0;
    for (; message[i] != 0; i++) {
        if (i >= size - 1) {
            buffer[i] = 0;
            return PCRE2_ERROR_NOMEMORY;
        }
        buffer[i] = (PCRE2_UCHAR)message[i];
    }
    buffer[i] = 0;
    return (int)i;
}

// The UTF-8 check of subjects and patterns, whole or in budgeted slices.
#include <climits>

#include "regex/re_chars.h"

// The error of the character at p whose lead byte c announces extra
// continuation bytes, all present: 0 when the character is valid.
static int check_character(const uint8_t* p, unsigned c, unsigned extra)
{
    // Continuation bytes 2 to 6 must be 10xxxxxx, tested in order.
    for (unsigned i = 1; i <= extra; i++)
        if ((p[i] & 0xC0) != 0x80)
            return PCRE2_ERROR_UTF8_ERR6 - (int)(i - 1);
    unsigned d = p[1];
    switch (extra) {
    case 1:
        if ((c & 0x3E) == 0)  // C0, C1: overlong
            return PCRE2_ERROR_UTF8_ERR15;
        return 0;
    case 2:
        if (c == 0xE0 && d < 0xA0)  // overlong
            return PCRE2_ERROR_UTF8_ERR16;
        if (c == 0xED && d >= 0xA0)  // a surrogate
            return PCRE2_ERROR_UTF8_ERR14;
        return 0;
    case 3:
        if (c == 0xF0 && d < 0x90)  // overlong
            return PCRE2_ERROR_UTF8_ERR17;
        if (c > 0xF4 || (c == 0xF4 && d >= 0x90))  // above U+10FFFF
            return PCRE2_ERROR_UTF8_ERR13;
        return 0;
    case 4:
        return c == 0xF8 && (d & 0x38) == 0 ? PCRE2_ERROR_UTF8_ERR18 : PCRE2_ERROR_UTF8_ERR11;
    default:
        return c == 0xFC && (d & 0x3C) == 0 ? PCRE2_ERROR_UTF8_ERR19 : PCRE2_ERROR_UTF8_ERR12;
    }
}

int re_check_utf8_budgeted(const uint8_t* start, PCRE2_SIZE length, PCRE2_SIZE* erroroffset,
                           ReUtfCheckState* state)
{
    const uint8_t* p = start;
    PCRE2_SIZE left = length;
    // Without a state the budget never ends the check.
    int32_t budget = state != nullptr ? state->budget : INT32_MAX;
    bool resume = state != nullptr && state->in_progress != 0;
    if (resume) {
        p = state->position;
        left = state->remaining;
        state->in_progress = 0;
    }
    for (;;) {
        if (!resume) {
            if (left == 0) {
                if (state != nullptr)
                    state->budget = budget;
                return 0;
            }
            if (--budget <= 0) {
                if (state != nullptr) {
                    state->position = p;
                    state->remaining = left;
                    state->in_progress = 1;
                    state->budget = 0;
                    return PCRE2_ERROR_UTF_YIELD;
                }
                budget = INT32_MAX;
            }
        }
        resume = false;
        unsigned c = *p;
        if (c < 0x80) {
            p++;
            left--;
            continue;
        }
        int rc;
        unsigned extra = 0;
        if (c < 0xC0) {
            rc = PCRE2_ERROR_UTF8_ERR20;  // a continuation byte without a lead
        } else if (c >= 0xFE) {
            rc = PCRE2_ERROR_UTF8_ERR21;
        } else {
            extra = re_utf8_extra_bytes[c & 0x3F];
            if (left - 1 < extra)
                rc = PCRE2_ERROR_UTF8_ERR1 - (int)(extra - (left - 1) - 1);  // bytes missing at the end
            else
                rc = check_character(p, c, extra);
        }
        if (rc != 0) {
            *erroroffset = (PCRE2_SIZE)(p - start);
            if (state != nullptr)
                state->budget = budget;
            return rc;
        }
        p += extra + 1;
        left -= extra + 1;
    }
}

int re_check_utf8(const uint8_t* start, PCRE2_SIZE length, PCRE2_SIZE* erroroffset)
{
    return re_check_utf8_budgeted(start, length, erroroffset, nullptr);
}

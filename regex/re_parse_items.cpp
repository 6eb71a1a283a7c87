// The item readers of the pattern parser: escapes, numbers, repeat counts,
// names, Unicode property names and POSIX class names.
#include <cstring>

#include "regex/re_compile.h"
#include "regex/re_ucd.h"

// What follows a backslash, for the characters '0' to 'z': a literal
// character (positive), an escape code (negated), or 0 for the characters
// handled by code (digits, letters with operands, unknown letters).
#define ESCAPES_FIRST '0'
// The table covers 'z' - '0' + 1 = 75 characters, and its rows must stay in ASCII order, since a
// character's entry is found by subtracting '0'. For example, 'C' is entry 67 - 48 = 19.
#define ESCAPES_LAST 'z'
// Negating the code lets one signed table hold both kinds of entry, which works as long as no code
// is 0. The reader recovers the code by negating the entry again.
#define E(code) (-(int)RE_ESC_##code)
static const int16_t escapes[ESCAPES_LAST - ESCAPES_FIRST + 1] = {
    0,      0,      0,      0,      0,      0,      0,      0,       // 0-7
    0,      0,      ':',    ';',    '<',    '=',    '>',    '?',     // 8-?
    '@',    E(A),   E(B),   E(C),   E(D),   E(E),   0,      E(G),    // @-G
    E(H),   0,      0,      E(K),   0,      0,      E(N),   0,       // H-O
    E(P),   E(Q),   E(R),   E(S),   0,      0,      E(V),   E(W),    // P-W
    E(X),   0,      E(Z),   '[',    '\\',   ']',    '^',    '_',     // X-_
    '`',    7,      E(b),   0,      E(d),   27,     12,     0,       // `-g
    E(h),   0,      0,      E(k),   0,      0,      '\n',   0,       // h-o
    E(p),   0,      '\r',   E(s),   '\t',   0,      E(v),   E(w),    // p-w
    0,      0,      E(z)};                                           // x-z
#undef E

// Accepts ASCII digits only, so decimal digits of other scripts never count as part of a number.
static bool is_digit(uint32_t c)
{
    return c >= '0' && c <= '9';
}

// The value of a hexadecimal digit, or 0xFF.
static unsigned xdigit(uint32_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // 0xFF is larger than any number base in use, so a caller can reject both a non-digit and a
    // digit too large for the base with the single test d >= base.
    return 0xFF;
}

// Skips spaces and tabs only, not newlines. It may be called with p at end, and then returns p
// unchanged.
static PCRE2_SPTR skip_blanks(PCRE2_SPTR p, PCRE2_SPTR end)
{
    while (p < end && (*p == ' ' || *p == '\t'))
        p++;
    return p;
}

// Decodes one character at ptr into *c and returns how many code units it takes, so that callers
// advance by the result. The caller must make sure that ptr is before ptrend, because the first
// unit is read without a test.
unsigned re_pattern_char(PCRE2_SPTR ptr, PCRE2_SPTR ptrend, bool utf, uint32_t* c)
{
    uint32_t v = *ptr;
    // Without UTF each unit is a character by itself. In UTF mode only lead bytes from 0xC0 up go
    // on to the table lookup.
    if (!utf || v < 0xC0) {
        *c = v;
        return 1;
    }
    unsigned extra = re_utf8_extra_bytes[v & 0x3F];
    if ((size_t)(ptrend - ptr) <= extra)
        extra = (unsigned)(ptrend - ptr - 1);  // only after an unchecked, damaged pattern
    // The more bytes follow, the fewer value bits the lead byte carries. For C3 A9, extra is 1,
    // the mask is 0x1F and v becomes 3; the loop then gives (3 << 6) | 0x29 = 0xE9.
    v &= 0x3Fu >> extra;
    for (unsigned i = 1; i <= extra; i++)
        v = (v << 6) | (ptr[i] & 0x3Fu);
    *c = v;
    return extra + 1;
}

// Reads a decimal number, optionally relative to the group count passed in allow_sign; a negative
// allow_sign means that no sign is accepted. A false result with *errorcodeptr still 0 means that
// there was no number, and then *ptrptr and *intptr are untouched. On a false result with an error
// code the cursor has moved to where reading stopped.
bool re_read_number(PCRE2_SPTR* ptrptr, PCRE2_SPTR ptrend, int32_t allow_sign, uint32_t max_value,
                    int max_error, int* intptr, int* errorcodeptr)
{
    int sign = 0;
    uint32_t n = 0;
    PCRE2_SPTR ptr = *ptrptr;
    bool yield = false;
    *errorcodeptr = 0;
    if (allow_sign >= 0 && ptr < ptrend) {
        if (*ptr == '+') {
            sign = 1;
            // The group count is added to n later, so the limit is lowered by it here. That keeps
            // the final sum within the caller's original maximum.
            max_value -= (uint32_t)allow_sign;
            ptr++;
        } else if (*ptr == '-') {
            sign = -1;
            ptr++;
        }
    }
    // The cursor is a local copy, so a sign without a digit after it is not consumed for the
    // caller.
    if (ptr >= ptrend || !is_digit(*ptr))
        return false;
    while (ptr < ptrend && is_digit(*ptr)) {
        n = n * 10 + (*ptr++ - '0');
        // Testing after each digit keeps n from wrapping, because reading stops at the first value
        // above the limit.
        if (n > max_value) {
            *errorcodeptr = max_error;
            // The remaining digits are skipped so that the reported position is the end of the
            // whole number.
            while (ptr < ptrend && is_digit(*ptr))
                ptr++;
            goto EXIT;
        }
    }
    if (allow_sign >= 0 && sign != 0) {
        // Only a signed zero is an error here. A plain 0 is returned as a success, and the caller
        // must reject it if it has no use for it.
        if (n == 0) {
            *errorcodeptr = PCRE2_ERROR_ZERO_RELATIVE_REFERENCE;
            goto EXIT;
        }
        // With 5 groups opened, +1 gives 1 + 5 = 6, the next group to open, while -1 gives 5 + 1 -
        // 1 = 5, the latest one, and -2 gives 4. A backward reference beyond the first group, such
        // as -6, fails.
        if (sign > 0)
            n += (uint32_t)allow_sign;
        else if ((int)n > allow_sign) {
            *errorcodeptr = PCRE2_ERROR_BAD_SUBPATTERN_REFERENCE;
            goto EXIT;
        } else
            n = (uint32_t)allow_sign + 1 - n;
    }
    yield = true;
EXIT:
    *intptr = (int)n;
    *ptrptr = ptr;
    return yield;
}

// Reads a repeat count at p: up to 5 digits' worth of value; false when
// there is no digit.
static bool read_count(PCRE2_SPTR* pp, PCRE2_SPTR end, uint32_t* value, bool* too_big)
{
    PCRE2_SPTR p = *pp;
    if (p >= end || !is_digit(*p))
        return false;
    uint32_t n = 0;
    while (p < end && is_digit(*p)) {
        // Once n has passed the limit it is no longer updated, so a digit string of any length
        // cannot overflow it, yet all the digits are still consumed and *too_big is set.
        if (n <= RE_MAX_REPEAT_COUNT)
            n = n * 10 + (*p - '0');
        p++;
    }
    *too_big = n > RE_MAX_REPEAT_COUNT;
    *value = n;
    *pp = p;
    return true;
}

// Parses a quantifier such as {2,5} with *ptrptr at the opening brace. False with a zero error
// code means that the text is not a quantifier, and the cursor has not moved. False with an error
// code means a well-formed quantifier with bad values, and the cursor is at the end of the
// offending number. With minp null only the syntax is checked, and neither the cursor nor the
// counts are written.
bool re_read_repeat_counts(PCRE2_SPTR* ptrptr, PCRE2_SPTR ptrend, uint32_t* minp, uint32_t* maxp,
                           int* errorcodeptr)
{
    PCRE2_SPTR p = *ptrptr + 1;  // after the brace
    uint32_t min = 0;
    // These defaults stand when a number is left out, since read_count writes nothing when it
    // finds no digit: {,3} gives 0 to 3 and {3,} gives 3 to unlimited.
    uint32_t max = RE_REPEAT_UNLIMITED;
    bool min_big = false, max_big = false;
    PCRE2_SPTR min_end = nullptr, max_end = nullptr;
    *errorcodeptr = 0;

    // The syntax first: blanks, [number], blanks, [',' blanks [number]
    // blanks], '}', with at least one number.
    p = skip_blanks(p, ptrend);
    bool had_min = read_count(&p, ptrend, &min, &min_big);
    min_end = p;
    p = skip_blanks(p, ptrend);
    bool had_comma = false, had_max = false;
    if (p < ptrend && *p == ',') {
        had_comma = true;
        p = skip_blanks(p + 1, ptrend);
        had_max = read_count(&p, ptrend, &max, &max_big);
        max_end = p;
        p = skip_blanks(p, ptrend);
    }
    // Size and order errors are held back until the closing brace has been seen, so text that only
    // starts like a quantifier is not reported as a bad one. {}, {,} and an unclosed {99999999 all
    // end here without an error.
    if (p >= ptrend || *p != '}' || (!had_min && !had_max))
        return false;
    if (minp == nullptr)
        return true;  // a syntax check only
    if (min_big) {
        *errorcodeptr = PCRE2_ERROR_QUANTIFIER_TOO_BIG;
        *ptrptr = min_end;
        return false;
    }
    if (had_max) {
        if (max_big) {
            *errorcodeptr = PCRE2_ERROR_QUANTIFIER_TOO_BIG;
            *ptrptr = max_end;
            return false;
        }
        if (max < min) {
            *errorcodeptr = PCRE2_ERROR_QUANTIFIER_OUT_OF_ORDER;
            *ptrptr = max_end;
            return false;
        }
    } else if (!had_comma) {
        // Without a comma the count is exact, so {4} becomes 4 to 4.
        max = min;
    }
    *minp = min;
    *maxp = max;
    *ptrptr = p + 1;
    return true;
}

// Reads the braced value of \x{...} or \o{...} (or \N{U+...}) with ptr after
// the brace: answers the new cursor, the value in *value or an error.
static PCRE2_SPTR read_braced_number(PCRE2_SPTR ptr, PCRE2_SPTR ptrend, unsigned base, bool utf,
                                     uint32_t xoptions, uint32_t* value, int* errorcodeptr)
{
    // Without UTF a character must fit in one byte, so the limit is 0xFF.
    uint32_t limit = utf ? RE_MAX_UTF_CODE_POINT : 0xFFu;
    ptr = skip_blanks(ptr, ptrend);
    if (ptr >= ptrend || *ptr == '}') {
        *errorcodeptr = PCRE2_ERROR_MISSING_OCTAL_OR_HEX_DIGITS;
        return ptr;
    }
    uint32_t c = 0;
    bool overflow = false;
    for (; ptr < ptrend; ptr++) {
        unsigned d = xdigit(*ptr);
        // This one test ends the loop at a blank, at the brace, and at digits outside the base,
        // such as 8 in an octal number.
        if (d >= base)
            break;
        // After an overflow the digits are still consumed but c is left alone, so it cannot wrap
        // back into the valid range and the error position falls after the last digit.
        if (overflow)
            continue;
        c = c * base + d;
        if (c > limit)
            overflow = true;
    }
    ptr = skip_blanks(ptr, ptrend);
    // Overflow is tested before the closing brace, so a value that is too large is reported as
    // such even when the brace is missing as well.
    if (overflow) {
        *errorcodeptr = PCRE2_ERROR_CODE_POINT_TOO_BIG;
    } else if (ptr < ptrend && *ptr == '}') {
        ptr++;
        if (utf && c >= 0xD800 && c <= 0xDFFF && (xoptions & PCRE2_EXTRA_ALLOW_SURROGATE_ESCAPES) == 0) {
            // Steps back so that the cursor is at the closing brace when a surrogate is refused.
            ptr--;
            *errorcodeptr = PCRE2_ERROR_UNICODE_DISALLOWED_CODE_POINT;
        }
    } else {
        *errorcodeptr = base == 8 ? PCRE2_ERROR_INVALID_OCTAL : PCRE2_ERROR_INVALID_HEXADECIMAL;
    }
    *value = c;
    return ptr;
}

// \u with the alternative escape options: \uhhhh, or \u{h...} with
// PCRE2_EXTRA_ALT_BSUX; anything else leaves the letter u.
static PCRE2_SPTR read_alt_bsux(PCRE2_SPTR ptr, PCRE2_SPTR ptrend, bool utf, uint32_t xoptions, bool isclass,
                                uint32_t* c, int* escape, int* errorcodeptr)
{
    if (ptr >= ptrend)
        return ptr;
    if (*ptr == '{' && (xoptions & PCRE2_EXTRA_ALT_BSUX) != 0) {
        PCRE2_SPTR h = ptr + 1;
        uint32_t v = 0;
        bool overflow = false;
        while (h < ptrend && xdigit(*h) != 0xFF) {
            // If the top four bits are already in use, the next shift would lose them. Eight
            // digits always fit; a ninth overflows unless the first was 0.
            if ((v & 0xF0000000u) != 0)
                overflow = true;
            v = (v << 4) | xdigit(*h);
            h++;
        }
        // No digits, or no closing brace right after them. Outside a class the opening brace is
        // consumed and RE_ESC_ub is returned; in a class the cursor stays at the brace, which is
        // then read as a character of its own.
        if (h == ptr + 1 || h >= ptrend || *h != '}') {
            if (!isclass) {
                *escape = RE_ESC_ub;
                return ptr + 1;
            }
            return ptr;
        }
        if (overflow) {
            *errorcodeptr = PCRE2_ERROR_BACKSLASH_U_CODE_POINT_TOO_BIG;
            return h;
        }
        *c = v;
        ptr = h + 1;
    } else {
        if (ptrend - ptr < 4)
            return ptr;
        uint32_t v = 0;
        for (int i = 0; i < 4; i++) {
            unsigned d = xdigit(ptr[i]);
            if (d == 0xFF)
                return ptr;
            v = (v << 4) | d;
        }
        *c = v;
        ptr += 4;
    }
    if (utf) {
        if (*c > RE_MAX_UTF_CODE_POINT)
            *errorcodeptr = PCRE2_ERROR_BACKSLASH_U_CODE_POINT_TOO_BIG;
        else if (*c >= 0xD800 && *c <= 0xDFFF && (xoptions & PCRE2_EXTRA_ALLOW_SURROGATE_ESCAPES) == 0)
            *errorcodeptr = PCRE2_ERROR_UNICODE_DISALLOWED_CODE_POINT;
    } else if (*c > 0xFF) {
        *errorcodeptr = PCRE2_ERROR_BACKSLASH_U_CODE_POINT_TOO_BIG;
    }
    return ptr;
}

// Reads one escape with *ptrptr just after the backslash. The result is 0 for a character, whose
// value is in *chptr, a positive RE_ESC_ code, or a negated group number for a back reference, so
// \3 gives -3. The caller must look at *errorcodeptr first, because a result and a character are
// stored for most errors too. bracount is the number of groups opened so far and decides how
// relative references and multi-digit numbers are read.
int re_read_escape(PCRE2_SPTR* ptrptr, PCRE2_SPTR ptrend, uint32_t* chptr, int* errorcodeptr,
                   uint32_t options, uint32_t xoptions, uint32_t bracount, bool isclass, ReCompileBlock* cb)
{
    bool utf = (options & PCRE2_UTF) != 0;
    bool alt_bsux = (options & PCRE2_ALT_BSUX) != 0 || (xoptions & PCRE2_EXTRA_ALT_BSUX) != 0;
    PCRE2_SPTR ptr = *ptrptr;
    int escape = 0;
    uint32_t c;
    *errorcodeptr = 0;
    if (ptr >= ptrend) {
        *errorcodeptr = PCRE2_ERROR_END_BACKSLASH;
        return 0;
    }
    ptr += re_pattern_char(ptr, ptrend, utf, &c);

    // This range test also guards the table index below, since in UTF mode c may be any code
    // point.
    if (c < ESCAPES_FIRST || c > ESCAPES_LAST) {
        // Anything that is not alphanumeric stands for itself.
    } else if (int i = escapes[c - ESCAPES_FIRST]; i != 0) {
        if (i > 0) {
            c = (uint32_t)i;
            if (c == '\r' && (xoptions & PCRE2_EXTRA_ESCAPED_CR_IS_LF) != 0)
                c = '\n';
        } else {
            escape = -i;
            // These escapes are recorded on the compile block as soon as they are read, whether or
            // not the escape is inside a class.
            if (escape == RE_ESC_P || escape == RE_ESC_p || escape == RE_ESC_X)
                cb->external_flags |= RXF_HASBKPORX;
            // \N{U+hhhh} is a character in UTF mode; \N followed by another
            // brace must be a quantifier (\N{name} is not supported).
            if (escape == RE_ESC_N && ptr < ptrend && *ptr == '{') {
                PCRE2_SPTR p = skip_blanks(ptr + 1, ptrend);
                if (ptrend - p > 1 && p[0] == 'U' && p[1] == '+') {
                    if (!utf) {
                        *errorcodeptr = PCRE2_ERROR_SUPPORTED_ONLY_IN_UNICODE;
                    } else {
                        // Clearing the code turns the result from \N into the single character
                        // that is read into c.
                        escape = 0;
                        ptr = read_braced_number(p + 2, ptrend, 16, utf, xoptions, &c, errorcodeptr);
                    }
                } else {
                    PCRE2_SPTR q = ptr;
                    // The null pointers ask for a syntax check only, made on a copy of the cursor.
                    // In \N{2,5} the brace is left in place for the quantifier to be read later.
                    if (!re_read_repeat_counts(&q, ptrend, nullptr, nullptr, errorcodeptr) && *errorcodeptr == 0)
                        *errorcodeptr = PCRE2_ERROR_UNSUPPORTED_ESCAPE_SEQUENCE;
                }
            }
        }
    } else {
        switch (c) {
        case 'F':
        case 'l':
        case 'L':
            *errorcodeptr = PCRE2_ERROR_UNSUPPORTED_ESCAPE_SEQUENCE;
            break;

        case 'u':
            if (!alt_bsux)
                *errorcodeptr = PCRE2_ERROR_UNSUPPORTED_ESCAPE_SEQUENCE;
            else
                ptr = read_alt_bsux(ptr, ptrend, utf, xoptions, isclass, &c, &escape, errorcodeptr);
            break;

        case 'U':
            // With the alternative options c still holds U, so \U stands for the letter itself.
            if (!alt_bsux)
                *errorcodeptr = PCRE2_ERROR_UNSUPPORTED_ESCAPE_SEQUENCE;
            break;

        // \g: a back reference by number (\gn, \g{n}, relative forms), or
        // RE_ESC_g for the forms with names and the subroutine calls, or
        // RE_ESC_k for \g{name}. Inside a class it is not allowed.
        case 'g': {
            if (isclass) {
                *errorcodeptr = PCRE2_ERROR_ESCAPE_INVALID_IN_CLASS;
                break;
            }
            if (ptr >= ptrend) {
                *errorcodeptr = PCRE2_ERROR_BACKSLASH_G_SYNTAX;
                break;
            }
            if (*ptr == '<' || *ptr == '\'') {
                // The cursor is left at the delimiter, so the caller reads the name or number that
                // follows.
                escape = RE_ESC_g;
                break;
            }
            int s;
            if (*ptr == '{') {
                PCRE2_SPTR p = skip_blanks(ptr + 1, ptrend);
                if (!re_read_number(&p, ptrend, (int32_t)bracount, RE_MAX_GROUP_NUMBER,
                                    PCRE2_ERROR_SUBPATTERN_NUMBER_TOO_BIG, &s, errorcodeptr)) {
                    // No number and no error means that a name follows. Only the copy p has moved,
                    // so ptr is still at the brace for the caller to read the name.
                    if (*errorcodeptr == 0)
                        escape = RE_ESC_k;  // a name in braces
                    else
                        ptr = p;
                    break;
                }
                p = skip_blanks(p, ptrend);
                if (p >= ptrend || *p != '}') {
                    *errorcodeptr = PCRE2_ERROR_BACKSLASH_G_SYNTAX;
                    ptr = p;
                    break;
                }
                ptr = p + 1;
            } else if (!re_read_number(&ptr, ptrend, (int32_t)bracount, RE_MAX_GROUP_NUMBER,
                                       PCRE2_ERROR_SUBPATTERN_NUMBER_TOO_BIG, &s, errorcodeptr)) {
                if (*errorcodeptr == 0)
                    *errorcodeptr = PCRE2_ERROR_BACKSLASH_G_SYNTAX;
                break;
            }
            // A plain zero such as \g0 passes re_read_number and is stopped here. It must not go
            // on, because the result -0 would be the same as that for a literal character.
            if (s <= 0) {
                *errorcodeptr = PCRE2_ERROR_BAD_SUBPATTERN_REFERENCE;
                break;
            }
            escape = -s;
            break;
        }

        // Digits: outside a class \1-\9 are back references, and so is a
        // longer number when that many groups have been opened or its first
        // digit is 8 or 9; otherwise (and in a class) up to three octal
        // digits give a character. With the Python option exactly three
        // octal digits are octal and any other number a back reference.
        case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
            if (!isclass) {
                PCRE2_SPTR start = ptr - 1;
                if ((xoptions & PCRE2_EXTRA_PYTHON_OCTAL) != 0) {
                    // c is a digit from 1 to 9, so testing it against 7 is enough for the first
                    // digit. \101 gives 64 + 0 + 1 = 65, while \400 gives 256 and is refused, in
                    // UTF mode too.
                    if (ptrend - start >= 3 && c <= '7' && start[1] >= '0' && start[1] <= '7' &&
                        start[2] >= '0' && start[2] <= '7') {
                        c = (uint32_t)((start[0] - '0') * 64 + (start[1] - '0') * 8 + (start[2] - '0'));
                        ptr = start + 3;
                        if (c > 0xFF)
                            *errorcodeptr = PCRE2_ERROR_OVERSIZE_PYTHON_OCTAL;
                        break;
                    }
                }
                // The number is scanned with a separate cursor. If it turns out not to be a back
                // reference, ptr is still just after the first digit, where the octal reading
                // below has to start.
                PCRE2_SPTR p = start;
                uint32_t n = 0;
                bool too_big = false;
                while (p < ptrend && is_digit(*p)) {
                    n = n * 10 + (*p++ - '0');
                    if (n > RE_MAX_GROUP_NUMBER) {
                        too_big = true;
                        // Holding n just above the limit keeps further digits from overflowing it
                        // while the rest of the number is skipped.
                        n = RE_MAX_GROUP_NUMBER + 1;
                    }
                }
                bool high_digit = c >= '8';
                // With 3 groups opened, \12 is not a back reference, since 12 is neither below 10
                // nor within bracount, and is read as octal 10, a newline. With 12 groups opened
                // it refers to group 12. \81 refers to group 81 in either case.
                if ((xoptions & PCRE2_EXTRA_PYTHON_OCTAL) != 0 ||
                    (!too_big && (n < 10 || high_digit || n <= bracount))) {
                    if (too_big) {
                        *errorcodeptr = PCRE2_ERROR_SUBPATTERN_NUMBER_TOO_BIG;
                        ptr = p;
                        break;
                    }
                    escape = -(int)n;
                    ptr = p;
                    break;
                }
                // A number starting with 8 or 9 gets here only when it is too big. It has no octal
                // reading to fall back on, so it is an error.
                if (high_digit) {
                    *errorcodeptr = PCRE2_ERROR_SUBPATTERN_NUMBER_TOO_BIG;
                    ptr = p;
                    break;
                }
            }
            if (c >= '8')
                break;  // \8 and \9 in a class are the digits themselves
            [[fallthrough]];

        case '0': {
            // c is the first digit and at most two more are added, so \0123 is the character 10
            // followed by a literal 3.
            c -= '0';
            int more = 0;
            while (more++ < 2 && ptr < ptrend && *ptr >= '0' && *ptr <= '7')
                c = c * 8 + (*ptr++ - '0');
            // The counter is incremented even by the test that ends the loop, so more is 1 exactly
            // when no octal digit followed the first.
            if (c == 0 && more == 1 && (xoptions & PCRE2_EXTRA_NO_BS0) != 0 && ptr[-1] == '0')
                *errorcodeptr = PCRE2_ERROR_MISSING_OCTAL_DIGIT;
            else if (!utf && c > 0xFF)
                *errorcodeptr = PCRE2_ERROR_OCTAL_BYTE_TOO_BIG;
            break;
        }

        case 'o':
            if (ptr >= ptrend || *ptr != '{') {
                *errorcodeptr = PCRE2_ERROR_BACKSLASH_O_MISSING_BRACE;
                break;
            }
            ptr = read_braced_number(ptr + 1, ptrend, 8, utf, xoptions, &c, errorcodeptr);
            break;

        case 'x':
            if (alt_bsux) {
                // Exactly two hexadecimal digits, else the letter x.
                if (ptrend - ptr >= 2 && xdigit(ptr[0]) != 0xFF && xdigit(ptr[1]) != 0xFF) {
                    c = (xdigit(ptr[0]) << 4) | xdigit(ptr[1]);
                    ptr += 2;
                }
            } else if (ptr < ptrend && *ptr == '{') {
                ptr = read_braced_number(ptr + 1, ptrend, 16, utf, xoptions, &c, errorcodeptr);
            } else {
                // Zero, one or two digits are accepted: \x41 is 0x41, \x4 followed by a non-digit
                // is 4, and \x with no digit is the character 0.
                c = 0;
                for (int i = 0; i < 2 && ptr < ptrend && xdigit(*ptr) != 0xFF; i++)
                    c = (c << 4) | xdigit(*ptr++);
            }
            break;

        case 'c':
            if (ptr >= ptrend) {
                *errorcodeptr = PCRE2_ERROR_END_BACKSLASH_C;
                break;
            }
            c = *ptr;
            // Folding to upper case first makes \ca and \cA the same: 0x41 ^ 0x40 = 1. Other
            // printable characters are flipped directly, so \c{ gives 0x7B ^ 0x40 = 0x3B, a
            // semicolon.
            if (c >= 'a' && c <= 'z')
                c -= 32;
            if (c < 32 || c > 126) {
                *errorcodeptr = PCRE2_ERROR_BACKSLASH_C_SYNTAX;
                break;
            }
            c ^= 0x40;
            ptr++;
            break;

        default:
            *errorcodeptr = PCRE2_ERROR_UNKNOWN_ESCAPE;
            break;
        }
    }
    *ptrptr = ptr;
    *chptr = c;
    return escape;
}

// Reads a group or verb name with *ptrptr at the character before it; an asterisk there selects
// the verb rules. The name is not copied: *nameptr points into the pattern, and *namelenptr counts
// code units, not characters. A group name must be non-empty and followed by terminator, which is
// consumed. A verb name may be empty, and what follows it is left to the caller. On failure the
// cursor is at the point of the error.
bool re_read_name(PCRE2_SPTR* ptrptr, PCRE2_SPTR ptrend, bool utf, uint32_t terminator, PCRE2_SIZE* offsetptr,
                  PCRE2_SPTR* nameptr, uint32_t* namelenptr, int* errorcodeptr, ReCompileBlock* cb)
{
    PCRE2_SPTR ptr = *ptrptr;
    bool is_group = *ptr != '*';
    if (++ptr >= ptrend) {
        *errorcodeptr = is_group ? PCRE2_ERROR_SUBPATTERN_NAME_EXPECTED : PCRE2_ERROR_VERB_UNKNOWN;
        goto FAILED;
    }
    *nameptr = ptr;
    *offsetptr = (PCRE2_SIZE)(ptr - cb->start_pattern);

    if (utf && is_group) {
        // Letters, marks and decimal digits of any script and the
        // underscore; not a digit first.
        uint32_t c;
        unsigned len = re_pattern_char(ptr, ptrend, utf, &c);
        // Only the first character is tested for being a digit here; the loop below accepts digits
        // in later places.
        if (re_ucd_chartype(c) == RE_PC_ND) {
            *errorcodeptr = PCRE2_ERROR_INVALID_SUBPATTERN_NAME;
            goto FAILED;
        }
        for (;;) {
            unsigned type = re_ucd_chartype(c);
            unsigned category = re_ucd_gentype[type];
            if (type != RE_PC_ND && category != RE_GC_L && category != RE_GC_M && c != '_')
                break;
            ptr += len;
            if (ptr >= ptrend)
                break;
            // Keeps len and c in step with ptr: the loop tests a character before it moves past
            // it.
            len = re_pattern_char(ptr, ptrend, utf, &c);
        }
    } else {
        if (is_group && is_digit(*ptr)) {
            *errorcodeptr = PCRE2_ERROR_INVALID_SUBPATTERN_NAME;
            goto FAILED;
        }
        // Verb names take this path in UTF mode as well, so they are matched by the word bit in
        // ctypes, one unit at a time.
        while (ptr < ptrend && (cb->ctypes[*ptr] & RE_CTYPE_WORD) != 0)
            ptr++;
    }

    // The limit is in code units, so a UTF-8 name with multi-byte characters may hold fewer
    // characters than RE_MAX_NAME_SIZE.
    if (ptr > *nameptr + RE_MAX_NAME_SIZE) {
        *errorcodeptr = PCRE2_ERROR_SUBPATTERN_NAME_TOO_LONG;
        goto FAILED;
    }
    *namelenptr = (uint32_t)(ptr - *nameptr);

    if (is_group) {
        if (ptr == *nameptr) {
            *errorcodeptr = PCRE2_ERROR_SUBPATTERN_NAME_EXPECTED;
            goto FAILED;
        }
        if (ptr >= ptrend || *ptr != terminator) {
            *errorcodeptr = PCRE2_ERROR_MISSING_NAME_TERMINATOR;
            goto FAILED;
        }
        ptr++;
    }
    *ptrptr = ptr;
    return true;

FAILED:
    *ptrptr = ptr;
    return false;
}

// Mixes only the first and last units of the name, so length must be at least 1 and different
// names can share a hash; an equal hash alone does not prove equal names. For "ab" the result is
// (0x62 << 7) | 0x61 = 0x3161.
uint16_t re_name_hash(PCRE2_SPTR name, uint32_t length)
{
    return (uint16_t)(((uint32_t)name[length - 1] << 7 | (name[0] & 0x7Fu)) & 0x7FFFu);
}

// The longest property name after \p{ (without spaces and the like).
#define MAX_PROPERTY_NAME 48

// Reads the property after \p or \P, either one letter or a name in braces. The name is reduced to
// lower case without blanks, hyphens or underscores, then looked up in the sorted name table.
// *negptr reports only a ^ inside the braces; the caller has to combine it with the meaning of \P.
// For an unknown property the cursor is already past the name, and *pdataptr may have been
// written, so the outputs count only when the result is true.
bool re_read_property(PCRE2_SPTR* ptrptr, bool* negptr, uint16_t* ptypeptr, uint16_t* pdataptr, int* errorcodeptr,
                      ReCompileBlock* cb)
{
    PCRE2_SPTR ptr = *ptrptr;
    PCRE2_SPTR end = cb->end_pattern;
    char name[MAX_PROPERTY_NAME + 8];
    int vpos = -1;  // where a "kind=" or "kind:" prefix ends
    size_t i = 0;
    unsigned kind = 0xFF;  // RXPT_SC, RXPT_SCX, RXPT_BIDICL, or none
    *negptr = false;
    if (ptr >= end)
        goto MALFORMED;
    if (*ptr == '{') {
        ptr++;
        // The circumflex is recognised only directly after the brace. After a blank it would
        // become part of the name.
        if (ptr < end && *ptr == '^') {
            *negptr = true;
            ptr++;
        }
        for (;;) {
            if (ptr >= end)
                goto MALFORMED;
            uint32_t c = *ptr++;
            if (c == ' ' || c == '-' || c == '_' || (c >= 9 && c <= 13))
                continue;
            if (c == '}')
                break;
            // Characters are counted after blanks and the like have been dropped. At most 48 are
            // stored, which leaves room in the buffer for the final zero and for the prefix change
            // below.
            if (c == 0 || c >= 0x80 || i >= MAX_PROPERTY_NAME)
                goto MALFORMED;
            // Only the first separator is recorded; a later one stays in the value and takes part
            // in the lookup.
            if ((c == ':' || c == '=') && vpos < 0)
                vpos = (int)i;
            name[i++] = (char)(c >= 'A' && c <= 'Z' ? c + 32 : c);
        }
        name[i] = 0;
    } else if ((cb->ctypes[*ptr] & RE_CTYPE_LETTER) != 0 && *ptr < 0x80) {
        name[0] = (char)(*ptr >= 'A' && *ptr <= 'Z' ? *ptr + 32 : *ptr);
        name[1] = 0;
        ptr++;
    } else {
        ptr++;
        goto MALFORMED;
    }
    *ptrptr = ptr;

    if (vpos >= 0) {
        // A kind prefix: the value after it is looked up as a script (with
        // the kind deciding Script or Script_Extensions) or a bidi class.
        name[vpos] = 0;
        // The value needs a buffer of its own because it is copied back over the name it came
        // from, and strcpy does not allow overlapping strings. For Script_Extensions=Greek, name
        // is "scriptextensions", value is "greek", and name then becomes "greek" with kind
        // RXPT_SCX.
        char value[MAX_PROPERTY_NAME + 8];
        strcpy(value, name + vpos + 1);
        if (strcmp(name, "bidiclass") == 0 || strcmp(name, "bc") == 0) {
            // Bidi classes are looked up under names that start with "bidi", so bc=L is searched
            // for as "bidil". The longest result is 4 + 45 characters, which still fits in name.
            strcpy(name, "bidi");
            strcat(name, value);
            kind = RXPT_BIDICL;
        } else if (strcmp(name, "script") == 0 || strcmp(name, "sc") == 0) {
            strcpy(name, value);
            kind = RXPT_SC;
        } else if (strcmp(name, "scriptextensions") == 0 || strcmp(name, "scx") == 0) {
            strcpy(name, value);
            kind = RXPT_SCX;
        } else {
            *errorcodeptr = PCRE2_ERROR_UNKNOWN_UNICODE_PROPERTY;
            return false;
        }
    }

    {
        size_t bot = 0, top = RE_UCD_PROPERTY_NAMES_COUNT;
        // A binary search over the half-open range from bot to top. It relies on the table being
        // in strcmp order, so an entry out of place may never be found.
        while (bot < top) {
            size_t mid = (bot + top) / 2;
            int r = strcmp(name, re_ucd_property_names[mid].name);
            if (r == 0) {
                const ReUcdPropertyName& p = re_ucd_property_names[mid];
                *pdataptr = p.value;
                // Without a prefix the type listed in the table is returned as it is. With one,
                // the entry must be of the matching kind, so sc= followed by the name of a general
                // category ends as an unknown property.
                if (kind == 0xFF || (kind == RXPT_BIDICL && p.type == RXPT_BIDICL)) {
                    *ptypeptr = p.type;
                    return true;
                }
                if (kind == RXPT_SC || kind == RXPT_SCX) {
                    // A script listed without extensions answers Script for
                    // both kinds; one with extensions takes the kind asked.
                    if (p.type == RXPT_SC) {
                        *ptypeptr = RXPT_SC;
                        return true;
                    }
                    if (p.type == RXPT_SCX) {
                        *ptypeptr = (uint16_t)kind;
                        return true;
                    }
                }
                break;
            }
            if (r > 0)
                bot = mid + 1;
            else
                top = mid;
        }
    }
    *errorcodeptr = PCRE2_ERROR_UNKNOWN_UNICODE_PROPERTY;
    return false;

MALFORMED:
    *errorcodeptr = PCRE2_ERROR_MALFORMED_UNICODE_PROPERTY;
    *ptrptr = ptr;
    return false;
}

// Checks whether a class item such as [:alpha:] is closed properly, with ptr at the character
// after the opening bracket, which is also the required terminator. On success *endptr is at the
// closing terminator, so the name lies between the two; otherwise *endptr is not written. The name
// itself is not checked.
bool re_check_posix_syntax(PCRE2_SPTR ptr, PCRE2_SPTR ptrend, PCRE2_SPTR* endptr)
{
    PCRE2_UCHAR terminator = *ptr++;
    // Two units must remain, because each step looks at ptr[1].
    for (; ptrend - ptr >= 2; ptr++) {
        // An escaped bracket or backslash is skipped as a pair, so that its second character is
        // not taken for the end of the class.
        if (*ptr == '\\' && (ptr[1] == ']' || ptr[1] == '\\')) {
            ptr++;
        } else if ((*ptr == '[' && ptr[1] == terminator) || *ptr == ']') {
            return false;
        } else if (*ptr == terminator && ptr[1] == ']') {
            *endptr = ptr;
            return true;
        }
    }
    return false;
}

// Returns the position of the name in this list, or -1. Reordering the list changes the results,
// so anything indexed by them must follow the same order. The comparison is case-sensitive.
int re_posix_class_index(PCRE2_SPTR ptr, int len)
{
    static const char* const names[RE_POSIX_CLASS_COUNT] = {
        "alpha", "lower", "upper", "alnum", "ascii", "blank", "cntrl",
        "digit", "graph", "print", "punct", "space", "word",  "xdigit"};
    // Comparing the lengths first keeps memcmp within the list entry and rules out prefixes, so
    // "alph" does not match "alpha".
    for (int i = 0; i < RE_POSIX_CLASS_COUNT; i++)
        if ((int)strlen(names[i]) == len && memcmp(ptr, names[i], (size_t)len) == 0)
            return i;
    return -1;
}

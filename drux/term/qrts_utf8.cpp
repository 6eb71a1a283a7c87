// UTF-8 scanning, decoding and conversion.
#include "drux/term/qrts_utf8.h"

#include "drux/term/qrts_term_build.h"

// Validates and counts UTF-8, and converts between it and code points, character lists and Latin-1
// bytes. One forward scanner serves both analyze functions and does the checking; the decoder, the
// list builders and the Latin-1 conversion check nothing and need input it would accept. Lists are
// built from the end of the buffer backwards, because a cons cell needs its tail first. A long
// text can therefore be built in pieces, each taking the previous piece as its tail.
static inline bool utf8_is_cont(byte b) { return (b & 0xC0) == 0x80; }

// The scanner behind both entry points. Rejected as invalid: stray
// continuation bytes, overlong forms (leads 0xC0 and 0xC1, 0xE0 followed by
// less than 0xA0, 0xF0 followed by less than 0x90), surrogates (0xED followed
// by 0xA0 or more), code points above U+10FFFF and leads 0xF5 and up.
static int analyze_utf8_core(const byte* source, Uint size, const byte** end, Uint* num_chars, Sint* left,
                             Sint* num_latin1_chars, Uint max_chars)
{
    const byte* p = source;
    const byte* const lim = source + size;
    Uint n = 0;
    bool latin1 = true;
    int res = QRTS_UTF8_OK;

    while (p < lim) {
        const byte c = p[0];
        const Uint avail = (Uint)(lim - p);
        if (c < 0x80) {
            p++;
        } else if (c < 0xC0) {
            res = QRTS_UTF8_ERROR;
            break;
        } else if (c < 0xE0) {
            // The length is tested before the continuation bytes, so nothing at or past lim is
            // read. p stays on the lead byte, which leaves *end at the last complete character.
            if (avail < 2) {
                res = QRTS_UTF8_INCOMPLETE;
                break;
            }
            if (c < 0xC2 || !utf8_is_cont(p[1])) {
                res = QRTS_UTF8_ERROR;
                break;
            }
            // 0xC3 0xBF is U+00FF, the last Latin-1 character; a lead of 0xC4 starts at U+0100.
            latin1 = latin1 && c <= 0xC3;
            p += 2;
        } else if (c < 0xF0) {
            if (avail < 3) {
                res = QRTS_UTF8_INCOMPLETE;
                break;
            }
            // Without the two lead-specific tests, 0xE0 0x9F 0xBF would pass as U+07FF, which has
            // a two-byte form, and 0xED 0xA0 0x80 as the surrogate U+D800.
            if (!utf8_is_cont(p[1]) || !utf8_is_cont(p[2]) || (c == 0xE0 && p[1] < 0xA0) ||
                (c == 0xED && p[1] >= 0xA0)) {
                res = QRTS_UTF8_ERROR;
                break;
            }
            latin1 = false;
            p += 3;
        } else if (c < 0xF8) {
            if (avail < 4) {
                res = QRTS_UTF8_INCOMPLETE;
                break;
            }
            if (!utf8_is_cont(p[1]) || !utf8_is_cont(p[2]) || !utf8_is_cont(p[3]) || c > 0xF4 ||
                (c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] >= 0x90)) {
                res = QRTS_UTF8_ERROR;
                break;
            }
            latin1 = false;
            p += 4;
        } else {
            res = QRTS_UTF8_ERROR;
            break;
        }

        n++;
        // A limit met exactly at the end of the data still gives QRTS_UTF8_OK. When both limits
        // fall on the same character this one wins, and *left is not decremented for it.
        if (max_chars && n == max_chars && p < lim) {
            res = QRTS_UTF8_OK_MAX_CHARS;
            break;
        }
        // The test follows the character, so a scan of valid data advances by at least one
        // character even when *left starts at 0.
        if (left && --*left <= 0 && p < lim) {
            res = QRTS_UTF8_YIELD;
            break;
        }
    }

    *end = p;
    *num_chars = n;
    // After an early stop this covers just the characters counted so far; empty input gives 0, not
    // -1.
    if (num_latin1_chars)
        *num_latin1_chars = latin1 ? (Sint)n : -1;
    return res;
}

int qrts_analyze_utf8(const byte* source, Uint size, const byte** end, Uint* num_chars, Sint* left)
{
    return analyze_utf8_core(source, size, end, num_chars, left, nullptr, 0);
}

int qrts_analyze_utf8_x(const byte* source, Uint size, const byte** end, Uint* num_chars, Sint* left,
                        Sint* num_latin1_chars, Uint max_chars)
{
    return analyze_utf8_core(source, size, end, num_chars, left, num_latin1_chars, max_chars);
}

int qrts_utf8_encode(Uint32 cp, byte* out)
{
    if (cp < 0x80) {
        out[0] = (byte)cp;
        return 1;
    }
    // For example 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
    if (cp < 0x800) {
        out[0] = (byte)(0xC0 | (cp >> 6));
        out[1] = (byte)(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = (byte)(0xE0 | (cp >> 12));
        out[1] = (byte)(0x80 | ((cp >> 6) & 0x3F));
        out[2] = (byte)(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = (byte)(0xF0 | (cp >> 18));
    out[1] = (byte)(0x80 | ((cp >> 12) & 0x3F));
    out[2] = (byte)(0x80 | ((cp >> 6) & 0x3F));
    out[3] = (byte)(0x80 | (cp & 0x3F));
    return 4;
}

// The code point of the valid character whose bytes are [p, end).
static Uint32 utf8_decode(const byte* p, const byte* end)
{
    // The lead's length marker is masked off and each continuation byte adds six bits: 0xE2 0x82
    // 0xAC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
    switch (end - p) {
    case 1:
        return p[0];
    case 2:
        return ((Uint32)(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3:
        return ((Uint32)(p[0] & 0x0F) << 12) | ((Uint32)(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    default:
        return ((Uint32)(p[0] & 0x07) << 18) | ((Uint32)(p[1] & 0x3F) << 12) | ((Uint32)(p[2] & 0x3F) << 6) |
               (p[3] & 0x3F);
    }
}

Uint32 qrts_utf8_prev_char(const byte* start, const byte** end)
{
    // Needs *end above start, as the byte before *end is read at once.
    const byte* lead = *end - 1;
    while (lead > start && utf8_is_cont(*lead))
        lead--;
    Uint32 c = utf8_decode(lead, *end);
    *end = lead;
    return c;
}

Term qrts_make_list_from_utf8_buf(Term** hpp, Uint n, const byte* bytes, Uint size, Uint* num_built,
                                  Uint* num_eaten, Term tail)
{
    Term* hp = *hpp;
    Term res = tail;
    const byte* const end = bytes + size;
    const byte* p = end;
    Uint built = 0;

    // Stops at n characters or at the start of the buffer, whichever comes first. For the bytes
    // 0x61 0xC3 0xA9 and n = 1 it builds one cell holding 0xE9 and reports 2 bytes eaten.
    while (built < n && p > bytes) {
        res = CONS(hp, make_small(qrts_utf8_prev_char(bytes, &p)), res);
        hp += 2;
        built++;
    }

    *hpp = hp;
    *num_built = built;
    *num_eaten = (Uint)(end - p);
    return res;
}

Term qrts_utf8_to_list(process* p, Uint total, const byte* bytes, Uint size, Uint budget, Uint* num_built,
                       Uint* num_eaten, Term tail)
{
    // A budget of 0 counts as 1, so a non-empty text always makes progress; total 0 gives n = 0
    // and returns tail.
    Uint n = total < (budget ? budget : 1) ? total : (budget ? budget : 1);
    Term* hp = qrts_halloc(p, 2 * n, 0);
    return qrts_make_list_from_utf8_buf(&hp, n, bytes, size, num_built, num_eaten, tail);
}

Sint qrts_utf8_to_latin1(byte* dest, const byte* source, Sint size)
{
    byte* d = dest;
    const byte* const end = source + size;
    while (source < end) {
        // The cast to byte drops the lead's upper bits: 0xC3 0xA9 gives 0x30C0 | 0x29 = 0x30E9,
        // stored as 0xE9. The output is never longer than the input.
        if (*source < 0x80) {
            *d++ = *source++;
        } else {
            *d++ = (byte)((source[0] << 6) | (source[1] & 0x3F));
            source += 2;
        }
    }
    return d - dest;
}

// UTF-8 text: the scanner that validates and counts it, the builders of
// character lists from it, and the conversion of Latin-1-only UTF-8 to
// Latin-1 bytes. Used by the atom table, the unicode and file-name built-in
// functions, the external term format, the native-function API and code
// loading. All are pure functions of their buffers.
#pragma once

#include "base/qrts_base.h"
#include "drux/qmb_process.h"
#include "drux/qmb_term.h"

// Results of the scanner.
enum QrtsUtf8Scan {
    QRTS_UTF8_OK = 0,             // every byte belongs to a complete, valid character
    QRTS_UTF8_INCOMPLETE = 1,     // the data ends inside a character
    QRTS_UTF8_ERROR = 2,          // invalid UTF-8
    QRTS_UTF8_YIELD = 3,          // the budget ran out with data left
    QRTS_UTF8_OK_MAX_CHARS = 4,   // the character limit was reached with data left
};

// The UTF-8 length of a code point (1 to 4), or 0 for a value that is none
// (negative, a surrogate, above U+10FFFF).
QRTS_FORCE_INLINE int qrts_utf8_char_length(Sint cp)
{
    if (cp < 0)
        return 0;
    if (cp < 0x80)
        return 1;
    if (cp < 0x800)
        return 2;
    if (cp < 0x10000)
        return (cp >= 0xD800 && cp <= 0xDFFF) ? 0 : 3;
    return cp <= 0x10FFFF ? 4 : 0;
}

// Writes the UTF-8 of a code point (qrts_utf8_char_length says it is one);
// returns the bytes written.
int qrts_utf8_encode(Uint32 cp, byte* out);

// Scans size bytes of UTF-8. *end is set to the end of the valid, complete
// prefix and *num_chars to the number of characters in it. With a budget
// counter (left not null), it is decremented per character and the scan
// stops with QRTS_UTF8_YIELD when it reaches 0 and data remains.
int qrts_analyze_utf8(const byte* source, Uint size, const byte** end, Uint* num_chars, Sint* left);

// The same, and *num_latin1_chars is the character count when every character
// is below 256, else -1. With max_chars non-zero the scan stops with
// QRTS_UTF8_OK_MAX_CHARS once that many characters are read and data remains.
int qrts_analyze_utf8_x(const byte* source, Uint size, const byte** end, Uint* num_chars, Sint* left,
                        Sint* num_latin1_chars, Uint max_chars);

// Decodes the valid character that ends at *end (after stepping back over
// its continuation bytes, not before start) and moves *end to its lead byte.
Uint32 qrts_utf8_prev_char(const byte* start, const byte** end);

// Builds, in front of tail, the list of the last n characters (code points) of
// a valid UTF-8 buffer, decoding it from the end. Writes 2 words per character
// at *hpp and advances it; reports the characters built and the bytes they took
// from the end of the buffer.
Term qrts_make_list_from_utf8_buf(Term** hpp, Uint n, const byte* bytes, Uint size, Uint* num_built,
                                  Uint* num_eaten, Term tail);

// The same on the process's heap for the last min(total, max(budget, 1))
// characters of the buffer, which holds total characters.
Term qrts_utf8_to_list(process* p, Uint total, const byte* bytes, Uint size, Uint budget, Uint* num_built,
                       Uint* num_eaten, Term tail);

// Converts UTF-8 whose characters are all below 256 to Latin-1; returns the
// number of bytes written to dest.
Sint qrts_utf8_to_latin1(byte* dest, const byte* source, Sint size);

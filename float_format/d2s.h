// Shortest float text: the fewest decimal digits that read back as exactly
// the same double (Ryu's digits), laid out in fixed notation ("120.0",
// "0.0012") when that is not longer than scientific notation ("1.2e3",
// "1.2e-4"), and always in scientific notation for integral values from 2^53.
// NaN is "NaN", infinities are "Infinity" and "-Infinity", zeros "0.0" and
// "-0.0". Pure functions: any thread may call them at any time.
#pragma once

// The longest text: "-", 17 digits, ".", "e-" and a three-digit exponent.
#define D2S_MAX_CHARS 24

// Writes the text of f (without a NUL) into buf, which holds at least
// D2S_MAX_CHARS bytes; returns its length.
int d2s_buffered_n(char* buf, double f);
// The same followed by a NUL: buf holds at least D2S_MAX_CHARS + 1 bytes.
int d2s_buffered(char* buf, double f);
// The NUL-terminated text in a new block from the platform's malloc, which
// the caller releases with free(); null when malloc fails.
char* d2s(double f);

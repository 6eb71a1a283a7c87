// Floating-point numbers as decimal text and back: the conversions behind
// float_to_list, list_to_float and their binary forms, the external term
// format's old text form of floats and the crash dump. The text never
// depends on the locale: the decimal point is always '.', and text with ','
// as its decimal separator reads as well as text with '.'.
#pragma once

#include "base/qrts_base.h"

// x as "%.*e" with precision digits after the point. Returns the length of
// the text (NUL-terminated in buffer), or -1 when the text needs size bytes
// or more.
int sys_double_to_chars_ext(char* buffer, size_t size, int precision, double x);

// x as "%.*e" with 20 digits after the point (enough to read back exactly).
int sys_double_to_chars(char* buffer, size_t size, double x);

// x as fixed-point text with decimals digits after the point, rounded half
// away from zero; with compact, trailing zeros are removed down to one digit
// after the point. Returns the length, or -1 for negative decimals or a text
// that does not fit. The buffer must hold at least
// QRTS_DOUBLE_TO_CHARS_FAST_MIN bytes: for |x| up to 2^53 with at most 18
// decimals the text is built there without consulting size.
#define QRTS_DOUBLE_TO_CHARS_FAST_MIN 37
int sys_double_to_chars_fast(char* buffer, size_t size, int decimals, int compact, double x);

// Reads a NUL-terminated decimal text: an optional sign, digits, '.' or ',',
// digits, and an optional exponent (e or E, optional sign, digits), nothing
// else (so "1", "1.", ".5" and "1e5" are refused). 0 with *x set, or -1 for
// bad syntax or a result beyond the double range; a text too small for a
// double reads as 0.0. May change the text (its separator), so the caller
// passes a private copy.
int sys_chars_to_double(char* text, double* x);

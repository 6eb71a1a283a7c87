// Floats to text and back, for the float conversions of the built-in
// functions: exponent form, fixed-point form with a number of decimals, and
// the reading of a decimal text. A decimal comma of the C locale is never
// written, and either separator is read.
#pragma once

#include <cstddef>

// x as "%.*e" with precision digits after the point. The length, or -1 when
// the text (without its terminating zero) needs size bytes or more.
int sys_double_to_chars_ext(char* buffer, size_t size, int precision, double x);

// x as "%.*e" with 20 digits after the point (enough to read back exactly).
int sys_double_to_chars(char* buffer, size_t size, double x);

// x in fixed-point form with decimals digits after the point (none and no
// point for 0), rounded half away from zero; compact strips trailing zeros
// after the point down to one. The length, or -1 for negative decimals or a
// text that does not fit. Below 2^53 and up to 18 decimals the text is
// built exactly, for which the buffer must hold at least
// SYS_DOUBLE_FAST_MIN_SIZE bytes.
#define SYS_DOUBLE_FAST_MIN_SIZE 37
int sys_double_to_chars_fast(char* buffer, size_t size, int decimals, int compact, double x);

// Reads text, which must be all of: an optional sign, digits, '.' or ',',
// digits, and optionally 'e' or 'E' with an optional sign and digits. 0 with
// *x set, or -1 for any other text and for a value that is not finite. May
// change text (it swaps the separator for the locale's).
int sys_chars_to_double(char* text, double* x);

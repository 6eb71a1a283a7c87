// The two digit-row loops under every quadratic part of the bignum code:
// r += y m (the multiplications' rows) and r -= y m (long division's).
//
// On arm64 the rows run four digits a step in assembly: the four products
// first, then their low halves and the high halves of the digits below
// them summed in one carry chain, then added to (subtracted from) r in a
// second chain, with paired loads and stores. The compiler's loop from the
// 128-bit arithmetic below takes twelve instructions a digit, carrying
// through a register each time; this takes under seven. Elsewhere, and
// for the last digits of a row, that loop runs.
#include "drux/num/qrts_big_digits.h"

// Digits a step of the assembly loops; a row's last digits below a whole
// step run the C loop.
#define BIG_ROW_BLOCK 4

#if defined(__aarch64__)
// Four digits of y times m, plus the carry c, into a0..a3 and c; the
// operands are named as in the functions below.
#define BIG_ROW_PRODUCTS                      \
    "ldp %[a0], %[a1], [%[y]], #16\n\t"       \
    "ldp %[a2], %[a3], [%[y]], #16\n\t"       \
    "umulh %[h0], %[a0], %[m]\n\t"            \
    "mul %[a0], %[a0], %[m]\n\t"              \
    "umulh %[h1], %[a1], %[m]\n\t"            \
    "mul %[a1], %[a1], %[m]\n\t"              \
    "umulh %[h2], %[a2], %[m]\n\t"            \
    "mul %[a2], %[a2], %[m]\n\t"              \
    "umulh %[h3], %[a3], %[m]\n\t"            \
    "mul %[a3], %[a3], %[m]\n\t"              \
    "adds %[a0], %[a0], %[c]\n\t"             \
    "adcs %[a1], %[a1], %[h0]\n\t"            \
    "adcs %[a2], %[a2], %[h1]\n\t"            \
    "adcs %[a3], %[a3], %[h2]\n\t"            \
    "adc %[c], %[h3], xzr\n\t"                \
    "ldp %[h0], %[h1], [%[r]]\n\t"            \
    "ldp %[h2], %[h3], [%[r], #16]\n\t"

#define BIG_ROW_OPERANDS                                                                                    \
    : [a0] "=&r"(a0), [a1] "=&r"(a1), [a2] "=&r"(a2), [a3] "=&r"(a3), [h0] "=&r"(h0), [h1] "=&r"(h1),     \
      [h2] "=&r"(h2), [h3] "=&r"(h3), [y] "+r"(y), [r] "+r"(r), [k] "+r"(blocks), [c] "+r"(carry)          \
    : [m] "r"(m)                                                                                           \
    : "cc", "memory"
#endif

BigDigit big_addmul_digit(BigDigit* r, const BigDigit* y, Uint n, BigDigit m)
{
    BigDigit carry = 0;
#if defined(__aarch64__)
    Uint blocks = n / BIG_ROW_BLOCK;
    n %= BIG_ROW_BLOCK;
    if (blocks != 0) {
        BigDigit a0, a1, a2, a3, h0, h1, h2, h3;
        // The sum of the row so far fits its digits and the carry, so
        // neither chain's last carry overflows.
        asm volatile("1:\n\t" BIG_ROW_PRODUCTS
                     "adds %[a0], %[a0], %[h0]\n\t"
                     "adcs %[a1], %[a1], %[h1]\n\t"
                     "adcs %[a2], %[a2], %[h2]\n\t"
                     "adcs %[a3], %[a3], %[h3]\n\t"
                     "adc %[c], %[c], xzr\n\t"
                     "stp %[a0], %[a1], [%[r]], #16\n\t"
                     "stp %[a2], %[a3], [%[r]], #16\n\t"
                     "subs %[k], %[k], #1\n\t"
                     "b.ne 1b\n\t" BIG_ROW_OPERANDS);
    }
#endif
    for (Uint j = 0; j < n; j++) {
        BigDoubleDigit p = (BigDoubleDigit)m * y[j] + r[j] + carry;
        r[j] = (BigDigit)p;
        carry = (BigDigit)(p >> BIG_DIGIT_BITS);
    }
    return carry;
}

BigDigit big_submul_digit(BigDigit* r, const BigDigit* y, Uint n, BigDigit m)
{
    BigDigit carry = 0;
#if defined(__aarch64__)
    Uint blocks = n / BIG_ROW_BLOCK;
    n %= BIG_ROW_BLOCK;
    if (blocks != 0) {
        BigDigit a0, a1, a2, a3, h0, h1, h2, h3;
        // A borrow out of the subtraction (carry flag clear) is one more
        // to take from the next digit.
        asm volatile("1:\n\t" BIG_ROW_PRODUCTS
                     "subs %[h0], %[h0], %[a0]\n\t"
                     "sbcs %[h1], %[h1], %[a1]\n\t"
                     "sbcs %[h2], %[h2], %[a2]\n\t"
                     "sbcs %[h3], %[h3], %[a3]\n\t"
                     "cinc %[c], %[c], cc\n\t"
                     "stp %[h0], %[h1], [%[r]], #16\n\t"
                     "stp %[h2], %[h3], [%[r]], #16\n\t"
                     "subs %[k], %[k], #1\n\t"
                     "b.ne 1b\n\t" BIG_ROW_OPERANDS);
    }
#endif
    for (Uint j = 0; j < n; j++) {
        BigDoubleDigit p = (BigDoubleDigit)y[j] * m + carry;
        BigDigit lo = (BigDigit)p;
        carry = (BigDigit)(p >> BIG_DIGIT_BITS);
        BigDigit rj = r[j];
        r[j] = rj - lo;
        carry += rj < lo;
    }
    return carry;
}

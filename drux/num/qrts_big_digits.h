// Digit-array routines shared by the bignum modules (arithmetic,
// multiplication, conversions); not for use outside them.
//
// A digit array is a pointer to the least significant digit and a length.
// Lengths are normalised by dropping zero top digits but never below one
// digit: zero is one zero digit. Unless a routine says otherwise its inputs
// are normalised and its result length is normalised.
#pragma once

#include "drux/num/qrts_big.h"

// Length of x[0..n) without zero top digits, at least 1.
QRTS_FORCE_INLINE Uint big_normalize(const BigDigit* x, Uint n)
{
    while (n > 1 && x[n - 1] == 0)
        n--;
    return n;
}

QRTS_FORCE_INLINE bool big_is_zero_digits(const BigDigit* x, Uint n) { return n == 1 && x[0] == 0; }

// a + b + carry (carry 0 or 1); leaves the carry out in carry.
QRTS_FORCE_INLINE BigDigit big_digit_add(BigDigit a, BigDigit b, BigDigit& carry)
{
    BigDoubleDigit s = (BigDoubleDigit)a + b + carry;
    carry = (BigDigit)(s >> BIG_DIGIT_BITS);
    return (BigDigit)s;
}

// a - b - borrow (borrow 0 or 1); leaves the borrow out in borrow.
QRTS_FORCE_INLINE BigDigit big_digit_sub(BigDigit a, BigDigit b, BigDigit& borrow)
{
    BigDoubleDigit d = (BigDoubleDigit)a - b - borrow;
    borrow = (BigDigit)(d >> BIG_DIGIT_BITS) & 1;
    return (BigDigit)d;
}

// Compares two magnitudes: -1, 0 or 1.
int big_comp_digits(const BigDigit* x, Uint nx, const BigDigit* y, Uint ny);

// r = x + y with nx >= ny; r may be x or y. Returns nx or nx + 1.
Uint big_add_magnitudes(const BigDigit* x, Uint nx, const BigDigit* y, Uint ny, BigDigit* r);
// r = x - y with x >= y in magnitude; r may be x or y.
Uint big_sub_magnitudes(const BigDigit* x, Uint nx, const BigDigit* y, Uint ny, BigDigit* r);
// r = (-1)^xneg x + (-1)^yneg y; r may be x or y (same start). Stores the
// sign of the result (never negative for zero) and returns its length.
Uint big_add_signed(const BigDigit* x, Uint nx, bool xneg, const BigDigit* y, Uint ny, bool yneg,
                    BigDigit* r, bool* rneg);

// r[0..n) += y[0..n) * m: returns the carry out of the top digit.
BigDigit big_addmul_digit(BigDigit* r, const BigDigit* y, Uint n, BigDigit m);
// r[0..n) -= y[0..n) * m: returns what must still be subtracted from r[n].
BigDigit big_submul_digit(BigDigit* r, const BigDigit* y, Uint n, BigDigit m);

// r = x * d; r may be x. Returns the length.
Uint big_mul_digit(const BigDigit* x, Uint nx, BigDigit d, BigDigit* r);
// r = x * y with nx >= ny; r holds nx + ny digits and overlaps neither
// operand. x and y may be the same array (then squared).
Uint big_mul_digits(const BigDigit* x, Uint nx, const BigDigit* y, Uint ny, BigDigit* r);

// A one-digit divisor prepared for division steps without a divide
// instruction: shifted left until its top bit is set, with its reciprocal.
struct BigDigitDivisor {
    BigDigit d;      // the divisor << shift
    BigDigit inv;    // floor((B^2 - 1) / d) - B, B = 2^64
    unsigned shift;
};
void big_digit_divisor_init(BigDigitDivisor* dv, BigDigit d);

// u = u1 B + u0 divided by a normalised divisor d with reciprocal inv,
// u1 < d: returns the quotient digit and stores the remainder.
QRTS_FORCE_INLINE BigDigit big_udiv_preinv(BigDigit u1, BigDigit u0, BigDigit d, BigDigit inv, BigDigit* r)
{
    BigDoubleDigit p = (BigDoubleDigit)inv * u1;
    p += ((BigDoubleDigit)(u1 + 1) << BIG_DIGIT_BITS) | u0;
    BigDigit q1 = (BigDigit)(p >> BIG_DIGIT_BITS);
    BigDigit q0 = (BigDigit)p;
    BigDigit rem = u0 - q1 * d;
    if (rem > q0) {
        q1--;
        rem += d;
    }
    if (QRTS_UNLIKELY(rem >= d)) {
        q1++;
        rem -= d;
    }
    *r = rem;
    return q1;
}

// q = x / d, returning the remainder; q may be x, or null for the remainder
// alone. Stores the quotient's length in *nq.
BigDigit big_div_digit_by(const BigDigit* x, Uint nx, const BigDigitDivisor* dv, BigDigit* q, Uint* nq);
QRTS_FORCE_INLINE BigDigit big_div_digit(const BigDigit* x, Uint nx, BigDigit d, BigDigit* q, Uint* nq)
{
    BigDigitDivisor dv;
    big_digit_divisor_init(&dv, d);
    return big_div_digit_by(x, nx, &dv, q, nq);
}
QRTS_FORCE_INLINE BigDigit big_rem_digit(const BigDigit* x, Uint nx, BigDigit d)
{
    return big_div_digit(x, nx, d, nullptr, nullptr);
}

// Long division of x (nx digits) by y (ny >= 2 digits, the top one not
// zero): the remainder into r (nx digits, may be x), the quotient into q
// (nx - ny + 1 digits, overlapping neither) unless q is null.
void big_div_digits(const BigDigit* x, Uint nx, const BigDigit* y, Uint ny, BigDigit* q, Uint* nq, BigDigit* r,
                    Uint* nr);

// Turns the digits of a result into its term: a small integer when it fits,
// NIL beyond BIG_MAX_DIGITS, otherwise writes the header at r (the digits
// follow it) and returns the bignum. n is normalised.
Term big_make_result(Term* r, Uint n, bool negative);

// Bignums: integers outside the small range, and their arithmetic.
//
// A bignum object is a header word followed by n digits:
//   header  POS_BIG_SUBTAG (0x08) or NEG_BIG_SUBTAG (0x0C) | n << 6
//   digits  n unsigned 64-bit words, least significant first
// The value is sign and magnitude, not two's complement.
//
// Every result an operation returns as a term is canonical:
//   - a value within MIN_SMALL..MAX_SMALL is a small integer, never a bignum;
//   - a bignum has no zero top digit, so one digit only for magnitudes
//     above the small range (2^59 and up when positive, above 2^59 when
//     negative);
//   - zero is never negative;
//   - a result that would need more than BIG_MAX_DIGITS digits is NIL
//     instead of a term; callers report it as system_limit.
// Operands need not be canonical: a caller turns a small integer into a
// one-digit bignum in a local buffer (small_to_big) to use it here, and zero
// may then be a single zero digit.
//
// No operation allocates its result. The caller hands in a destination of the
// worst-case size that the big_*_need functions below give (in words, header
// included), and afterwards gives back the words beyond big_size(result) (none
// when the result is not boxed). The destination is laid out as the header
// slot followed by the digits, so it becomes the result object once the
// header is written. Only the Karatsuba and Toom-3 multiplications take
// temporary memory.
#pragma once

#include "base/qrts_base.h"
#include "drux/qmb_term.h"

typedef Uint64 BigDigit;
typedef unsigned __int128 BigDoubleDigit;

#define BIG_DIGIT_BITS 64
#define BIG_MAX_DIGITS ((Uint)0xFFFF)

// ---------------------------------------------------------------------------
// The object

QRTS_FORCE_INLINE Uint big_arity(Term x) { return header_arity_bits(boxed_header(x)); }
QRTS_FORCE_INLINE bool big_sign(Term x) { return big_header_is_negative(boxed_header(x)); }
QRTS_FORCE_INLINE BigDigit* big_digits(Term x) { return (BigDigit*)(boxed_val(x) + 1); }
// Heap words of the object.
QRTS_FORCE_INLINE Uint big_size(Term x) { return big_arity(x) + 1; }
QRTS_FORCE_INLINE Term make_big_header(Uint digits, bool negative)
{
    return negative ? make_neg_bignum_header(digits) : make_pos_bignum_header(digits);
}

// ---------------------------------------------------------------------------
// Destination sizes in words, header included; n* are operand digit counts.

QRTS_FORCE_INLINE Uint big_need_max(Uint a, Uint b) { return a > b ? a : b; }
QRTS_FORCE_INLINE Uint big_plus_need(Uint nx, Uint ny) { return big_need_max(nx, ny) + 2; }
QRTS_FORCE_INLINE Uint big_plus_small_need(Uint nx) { return nx + 2; }
#define BIG_SMALL_TIMES_NEED 3
QRTS_FORCE_INLINE Uint big_times_need(Uint nx, Uint ny) { return nx + ny + 1; }
QRTS_FORCE_INLINE Uint big_mul_add_need(Uint nx, Uint ny, Uint nz) { return big_need_max(nz, nx + ny) + 2; }
// Quotient; the words after it are scratch for the remainder.
QRTS_FORCE_INLINE Uint big_div_need(Uint nx, Uint ny) { return 2 * nx - ny + 3; }
QRTS_FORCE_INLINE Uint big_rem_need(Uint nx) { return nx + 1; }
// big_div_rem: the quotient area, directly followed by the remainder area.
QRTS_FORCE_INLINE Uint big_div_rem_quotient_need(Uint nx, Uint ny) { return nx - ny + 2; }
QRTS_FORCE_INLINE Uint big_div_rem_need(Uint nx, Uint ny) { return (nx - ny + 2) + (nx + 1); }
QRTS_FORCE_INLINE Uint big_bitwise_need(Uint nx, Uint ny) { return big_need_max(nx, ny) + 2; }
QRTS_FORCE_INLINE Uint big_bnot_need(Uint nx) { return nx + 2; }
// Shift left by s bits (right by -s when s is negative).
QRTS_FORCE_INLINE Uint big_lshift_need(Uint nx, Sint s)
{
    if (s >= 0)
        return nx + (Uint)s / BIG_DIGIT_BITS + 2;
    Uint dropped = (0 - (Uint)s) / BIG_DIGIT_BITS;
    return dropped < nx ? nx - dropped + 2 : 5;
}

// ---------------------------------------------------------------------------
// Comparison: -1, 0 or 1.

// By value.
int big_comp(Term x, Term y);
// By magnitude.
int big_ucomp(Term x, Term y);

// ---------------------------------------------------------------------------
// Arithmetic. x, y, z are bignum terms; r, q, buffer the destinations.

Term big_plus(Term x, Term y, Term* r);
Term big_minus(Term x, Term y, Term* r);
// x + v for an unsigned word v (used on sums that are not negative).
Term big_plus_small(Term x, Uint v, Term* r);
// a * b for two small-integer values: a small integer, or a one- or two-digit
// bignum written in the 3-word buffer (the caller copies it to the heap).
Term small_times(Sint a, Sint b, Term* buffer);
Term big_times(Term x, Term y, Term* r);
// x * y + z, all in r.
Term big_mul_add(Term x, Term y, Term z, Term* r);

// Division truncates towards zero; the remainder has the sign of x. The
// divisor is not zero, and callers settle by big_ucomp the cases where abs(x)
// is not greater than abs(y).
Term big_div(Term x, Term y, Term* q);
Term big_rem(Term x, Term y, Term* r);
// Both at once: q is big_div_rem_quotient_need words, r follows it directly.
// Returns 1 with *qres and *rres set, or 0 when a result would exceed
// BIG_MAX_DIGITS.
int big_div_rem(Term x, Term y, Term* q, Term* qres, Term* r, Term* rres);

// Bitwise operations give negative numbers their two's-complement meaning.
Term big_band(Term x, Term y, Term* r);
Term big_bor(Term x, Term y, Term* r);
Term big_bxor(Term x, Term y, Term* r);
// -x - 1.
Term big_bnot(Term x, Term* r);
// x * 2^s; a negative s shifts right, rounding towards minus infinity.
Term big_lshift(Term x, Sint s, Term* r);

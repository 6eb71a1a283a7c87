// Helpers for tests that check the bignum code against GMP: moving integers
// between mpz_t and terms, and heap areas of exact size so that the address
// sanitizer catches a write past the worst case an operation promised.
// Only test programs that link gmp include this header.
#pragma once

#include <gmp.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "drux/num/qrts_big.h"
#include "drux/num/qrts_big_conv.h"

// Owns heap areas for the terms of one test; each area is its own allocation.
class TermArena {
public:
    Term* alloc(Uint words)
    {
        areas_.emplace_back(new Term[words]);
        return areas_.back().get();
    }

private:
    std::vector<std::unique_ptr<Term[]>> areas_;
};

// An mpz_t that frees itself.
class Mpz {
public:
    Mpz() { mpz_init(z_); }
    explicit Mpz(const char* text, int base = 10) { mpz_init_set_str(z_, text, base); }
    Mpz(const Mpz& o) { mpz_init_set(z_, o.z_); }
    Mpz& operator=(const Mpz& o)
    {
        mpz_set(z_, o.z_);
        return *this;
    }
    ~Mpz() { mpz_clear(z_); }
    mpz_ptr get() { return z_; }
    mpz_srcptr get() const { return z_; }
    operator mpz_ptr() { return z_; }
    operator mpz_srcptr() const { return z_; }
    std::string str(int base = 10) const
    {
        std::vector<char> buf(mpz_sizeinbase(z_, base > 0 ? base : -base) + 2);
        return mpz_get_str(buf.data(), base, z_);
    }

private:
    mpz_t z_;
};

// Digits needed for the magnitude of z (at least 1).
inline Uint mpz_digit_count(mpz_srcptr z)
{
    return mpz_sgn(z) == 0 ? 1 : (mpz_sizeinbase(z, 2) + BIG_DIGIT_BITS - 1) / BIG_DIGIT_BITS;
}

// z as a bignum term, whatever its value (a zero or small value gives a
// one-digit bignum, as callers make operands of small integers).
inline Term mpz_to_big(TermArena& arena, mpz_srcptr z)
{
    Uint n = mpz_digit_count(z);
    Term* hp = arena.alloc(n + 1);
    hp[1] = 0;
    size_t written = 0;
    mpz_export(hp + 1, &written, -1, sizeof(Term), 0, 0, z);
    hp[0] = make_big_header(n, mpz_sgn(z) < 0);
    return make_boxed(hp);
}

// z in canonical form: a small when it fits, else a bignum.
inline Term mpz_to_integer(TermArena& arena, mpz_srcptr z)
{
    if (mpz_fits_slong_p(z) && is_small_value(mpz_get_si(z)))
        return make_small(mpz_get_si(z));
    return mpz_to_big(arena, z);
}

// The value of an integer term (small or bignum, canonical or not).
inline void integer_to_mpz(mpz_ptr out, Term t)
{
    if (is_small(t)) {
        mpz_set_si(out, signed_val(t));
        return;
    }
    mpz_import(out, big_arity(t), -1, sizeof(BigDigit), 0, 0, big_digits(t));
    if (big_sign(t))
        mpz_neg(out, out);
}

inline Mpz integer_value(Term t)
{
    Mpz z;
    integer_to_mpz(z, t);
    return z;
}

// Whether t is an integer in the form every result must have: a small for
// every value in the small range, otherwise a bignum without zero top digit.
inline bool is_canonical_integer(Term t)
{
    if (is_small(t))
        return true;
    if (!is_big(t))
        return false;
    Uint n = big_arity(t);
    const BigDigit* d = big_digits(t);
    if (n == 0 || n > BIG_MAX_DIGITS || d[n - 1] == 0)
        return false;
    if (n > 1)
        return true;
    return big_sign(t) ? d[0] > (BigDigit)1 << 59 : d[0] > (BigDigit)MAX_SMALL;
}

// The double nearest to the non-negative integer x, ties to even, worked
// out from its bits alone; false when x lies beyond the largest double.
inline bool nearest_double(mpz_srcptr x, double* out)
{
    size_t bits = mpz_sizeinbase(x, 2);
    if (mpz_sgn(x) == 0 || bits <= 53) {
        *out = mpz_get_d(x);  // exact
        return true;
    }
    unsigned long shift = bits - 53;
    Mpz q, r, half;
    mpz_tdiv_q_2exp(q, x, shift);
    mpz_tdiv_r_2exp(r, x, shift);
    mpz_setbit(half, shift - 1);
    int c = mpz_cmp(r, half);
    if (c > 0 || (c == 0 && mpz_odd_p(q.get())))
        mpz_add_ui(q, q, 1);
    if (mpz_sizeinbase(q, 2) > 53) {  // rounded up to 2^53
        mpz_tdiv_q_2exp(q, q, 1);
        shift++;
    }
    if (shift > 1024 - 53)
        return false;
    *out = std::ldexp(mpz_get_d(q), (int)shift);
    return true;
}

// The runtime's rule for a bignum as a double, on exact integers: from the
// most significant 64-bit digit down, d becomes the double nearest to
// d * 2^64 + (the double nearest to the digit); false when a step leaves
// the doubles. The sign is applied at the end. For about 1% of random
// bignums this is not the double nearest to the whole value.
inline bool digit_rule_double(mpz_srcptr x, double* out)
{
    Mpz a;
    mpz_abs(a, x);
    size_t n = mpz_sizeinbase(a, 2) / 64 + 1;
    double d = 0.0;
    Mpz step, digit, part;
    for (size_t i = n; i-- > 0;) {
        mpz_tdiv_q_2exp(digit, a, 64 * i);
        mpz_tdiv_r_2exp(digit, digit, 64);
        double dd;
        nearest_double(digit, &dd);
        mpz_set_d(step, d);
        mpz_mul_2exp(step, step, 64);
        mpz_set_d(part, dd);
        mpz_add(step, step, part);
        if (!nearest_double(step, &d))
            return false;
    }
    *out = mpz_sgn(x) < 0 ? -d : d;
    return true;
}

// Random integers of GMP's generator with a fixed seed: magnitudes of the
// given bit count, half of them with long runs of zeros and ones (which hit
// carry and borrow chains), and a random sign when signed.
class RandomInts {
public:
    explicit RandomInts(unsigned long seed)
    {
        gmp_randinit_default(state_);
        gmp_randseed_ui(state_, seed);
    }
    ~RandomInts() { gmp_randclear(state_); }
    RandomInts(const RandomInts&) = delete;
    RandomInts& operator=(const RandomInts&) = delete;

    unsigned long below(unsigned long n) { return gmp_urandomm_ui(state_, n); }

    Mpz bits(unsigned long nbits, bool with_sign = true)
    {
        Mpz z;
        if (below(2))
            mpz_rrandomb(z, state_, nbits);
        else
            mpz_urandomb(z, state_, nbits);
        if (with_sign && below(2))
            mpz_neg(z, z);
        return z;
    }

    // About the given number of 64-bit digits (the top digit may be short).
    Mpz digits(Uint n, bool with_sign = true) { return bits(64 * (n - 1) + 1 + below(64), with_sign); }

private:
    gmp_randstate_t state_;
};

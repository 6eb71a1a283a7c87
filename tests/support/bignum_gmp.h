// Helpers for tests that check the bignum code against GMP: moving integers
// between mpz_t and terms, and heap areas of exact size so that the address
// sanitizer catches a write past the worst case an operation promised.
// Only test programs that link gmp include this header.
#pragma once

#include <gmp.h>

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

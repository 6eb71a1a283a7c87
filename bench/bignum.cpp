// Bignum multiplication, division and conversion to text against GMP, at
// several sizes; the unit is one operation. Both write their results to
// memory they were given beforehand.
#include <gmp.h>

#include <cstdio>
#include <vector>

#include "bench/bench_timing.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/num/qrts_big.h"
#include "drux/num/qrts_big_conv.h"
#include "sys/start/qrts_layers.h"

// A random positive bignum of n digits and the same number in GMP.
struct Operand {
    // Holds the header word followed by the digits. `term` points into this storage, so resizing
    // the vector or copying the struct would leave `term` referring to the wrong memory.
    std::vector<Term> heap;
    Term term;
    mpz_t z;
};

// Both forms come from one random draw, so the two sides work on equal values. n must be at least
// 1, and the caller clears `op->z`.
static void make_operand(Operand* op, gmp_randstate_t rnd, Uint n)
{
    mpz_init(op->z);
    mpz_urandomb(op->z, rnd, 64 * n);
    // Setting the top bit fixes the length at exactly n digits: for n = 2, bit 127 is set, so the
    // export below fills both words.
    mpz_setbit(op->z, 64 * n - 1);
    op->heap.assign(n + 1, 0);
    size_t written;
    // Order -1 puts the least significant digit first; the digits start after the header word.
    mpz_export(op->heap.data() + 1, &written, -1, sizeof(Term), 0, 0, op->z);
    op->heap[0] = make_pos_bignum_header(n);
    op->term = make_boxed(op->heap.data());
}

int main(void)
{
    const QrtsLayersInit init = {};
    qrts_init_layers(&init);
    gmp_randstate_t rnd;
    gmp_randinit_default(rnd);
    // A fixed seed gives every run the same operands.
    gmp_randseed_ui(rnd, 42);
    char what[64];

    for (Uint n : {2u, 8u, 15u, 16u, 32u, 64u, 128u, 512u, 2048u}) {
        Operand x, y;
        make_operand(&x, rnd, n);
        make_operand(&y, rnd, n);
        std::vector<Term> r(big_times_need(n, n));
        mpz_t p;
        // Room for the full product up front, so GMP need not grow `p` while timed.
        mpz_init2(p, 64 * 2 * n);
        snprintf(what, sizeof what, "times, %lu x %lu digits", (unsigned long)n, (unsigned long)n);
        bench_compare(
            what, "GMP", nullptr, [&] { return big_times(x.term, y.term, r.data()); },
            [&] {
                mpz_mul(p, x.z, y.z);
                bench_keep(p->_mp_d);
            });
        snprintf(what, sizeof what, "square, %lu digits", (unsigned long)n);
        bench_compare(
            what, "GMP", nullptr, [&] { return big_times(x.term, x.term, r.data()); },
            [&] {
                mpz_mul(p, x.z, x.z);
                bench_keep(p->_mp_d);
            });
        mpz_clears(p, x.z, y.z, nullptr);
    }

    // Quotient and remainder of a 2n-digit number by an n-digit one.
    for (Uint n : {1u, 2u, 8u, 32u, 128u, 512u}) {
        Operand x, y;
        make_operand(&x, rnd, 2 * n);
        make_operand(&y, rnd, n);
        std::vector<Term> qr(big_div_rem_need(2 * n, n));
        mpz_t q, rem;
        // A quotient can need n + 1 digits: for n = 1, a dividend near 2^128 over 2^63 gives
        // almost 2^65.
        mpz_init2(q, 64 * (n + 1));
        mpz_init2(rem, 64 * (n + 1));
        snprintf(what, sizeof what, "div_rem, %lu / %lu digits", (unsigned long)(2 * n), (unsigned long)n);
        bench_compare(
            what, "GMP", nullptr,
            [&] {
                Term qt, rt;
                // Both results share `qr`, the remainder starting after the quotient's reserved
                // space.
                big_div_rem(x.term, y.term, qr.data(), &qt, qr.data() + big_div_rem_quotient_need(2 * n, n), &rt);
                // Only the returned value is kept live by the timing loop, so the quotient is kept
                // here.
                bench_keep(qt);
                return rt;
            },
            [&] {
                mpz_tdiv_qr(q, rem, x.z, y.z);
                bench_keep(q->_mp_d);
                bench_keep(rem->_mp_d);
            });
        mpz_clears(q, rem, x.z, y.z, nullptr);
    }

    for (int base : {10, 16}) {
        for (Uint n : {1u, 4u, 16u, 64u, 256u, 1024u}) {
            Operand x;
            make_operand(&x, rnd, n);
            Uint size = big_integer_estimate(x.term, base);
            // GMP's two extra bytes are for a sign and the terminating zero.
            std::vector<char> buf(size), gbuf(mpz_sizeinbase(x.z, base) + 2);
            snprintf(what, sizeof what, "to text, base %d, %lu digits", base, (unsigned long)n);
            // The negative base makes GMP write upper-case digits.
            bench_compare(
                what, "GMP", nullptr, [&] { return qrts_big_to_string(x.term, base, buf.data(), size); },
                [&] { return mpz_get_str(gbuf.data(), -base, x.z); });
            mpz_clear(x.z);
        }
    }
    gmp_randclear(rnd);
    return 0;
}

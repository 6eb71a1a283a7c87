// Bignum multiplication and text conversion against GMP, at several sizes.
// Prints the time per operation of each and the ratio (drux / GMP).
#include <gmp.h>

#include <cstdio>
#include <vector>

#include "bench/bench_timing.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/num/qrts_big.h"
#include "drux/num/qrts_big_conv.h"
#include "sys/common/qrts_layers.h"

// A random positive bignum of n digits and the same number in GMP.
struct Operand {
    std::vector<Term> heap;
    Term term;
    mpz_t z;
};

static void make_operand(Operand* op, gmp_randstate_t rnd, Uint n)
{
    mpz_init(op->z);
    mpz_urandomb(op->z, rnd, 64 * n);
    mpz_setbit(op->z, 64 * n - 1);
    op->heap.assign(n + 1, 0);
    size_t written;
    mpz_export(op->heap.data() + 1, &written, -1, sizeof(Term), 0, 0, op->z);
    op->heap[0] = make_pos_bignum_header(n);
    op->term = make_boxed(op->heap.data());
}

static void report(const char* what, Uint n, double drux, double gmp)
{
    printf("%-14s %6lu digits  drux %12.0f ns  gmp %12.0f ns  ratio %6.2f\n", what, (unsigned long)n, drux, gmp,
           drux / gmp);
}

int main(void)
{
    const QrtsLayersInit init = {};
    qrts_init_layers(&init);
    gmp_randstate_t rnd;
    gmp_randinit_default(rnd);
    gmp_randseed_ui(rnd, 42);
    volatile Term sink = 0;

    printf("multiplication (n x n digits)\n");
    for (Uint n : {2u, 8u, 15u, 16u, 32u, 64u, 128u, 512u, 2048u}) {
        Operand x, y;
        make_operand(&x, rnd, n);
        make_operand(&y, rnd, n);
        std::vector<Term> r(big_times_need(n, n));
        mpz_t p;
        mpz_init2(p, 64 * 2 * n);
        double d = bench_time_per_op(5e7, [&] { sink = big_times(x.term, y.term, r.data()); });
        double g = bench_time_per_op(5e7, [&] { mpz_mul(p, x.z, y.z); });
        report("times", n, d, g);
        d = bench_time_per_op(5e7, [&] { sink = big_times(x.term, x.term, r.data()); });
        g = bench_time_per_op(5e7, [&] { mpz_mul(p, x.z, x.z); });
        report("square", n, d, g);
        mpz_clears(p, x.z, y.z, nullptr);
    }

    printf("\ntext conversion\n");
    for (int base : {10, 16}) {
        for (Uint n : {1u, 4u, 16u, 64u, 256u, 1024u}) {
            Operand x;
            make_operand(&x, rnd, n);
            Uint size = big_integer_estimate(x.term, base);
            std::vector<char> buf(size), gbuf(mpz_sizeinbase(x.z, base) + 2);
            double d = bench_time_per_op(5e7, [&] { sink = (Term)qrts_big_to_string(x.term, base, buf.data(), size); });
            double g = bench_time_per_op(5e7, [&] { sink = (Term)mpz_get_str(gbuf.data(), -base, x.z); });
            report(base == 10 ? "to text, 10" : "to text, 16", n, d, g);
            mpz_clear(x.z);
        }
    }
    gmp_randclear(rnd);
    (void)sink;
    return 0;
}

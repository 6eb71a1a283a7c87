// Small-block allocation through the dispatch table against calling the C
// library directly. The dispatch path is one load of the kind's entry and one
// indirect call, so the ratio should stay close to 1 while every kind is on
// the malloc layer.
//
//   bench_alloc_dispatch [rounds]
#include <cstdio>
#include <cstdlib>

#include "bench/bench_timing.h"
#include "drux/mem/qrts_alloc.h"
#include "sys/common/qrts_layers.h"

#define BATCH 64

// Keeps the compiler from proving the blocks unused and removing the calls.
static inline void escape(void* p)
{
    asm volatile("" : : "r"(p) : "memory");
}

static Uint block_size(int i)
{
    return 16 + (Uint)(i * 24) % 240;
}

static double run_dispatch(long rounds)
{
    void* blocks[BATCH];
    double start = bench_now_ns();
    for (long r = 0; r < rounds; r++) {
        for (int i = 0; i < BATCH; i++) {
            blocks[i] = qrts_alloc(QRTS_ALC_T_TMP, block_size(i));
            escape(blocks[i]);
        }
        for (int i = 0; i < BATCH; i++)
            qrts_free(QRTS_ALC_T_TMP, blocks[i]);
    }
    return (bench_now_ns() - start) / ((double)rounds * BATCH);
}

static double run_malloc(long rounds)
{
    void* blocks[BATCH];
    double start = bench_now_ns();
    for (long r = 0; r < rounds; r++) {
        for (int i = 0; i < BATCH; i++) {
            blocks[i] = malloc(block_size(i));
            if (!blocks[i])
                abort();
            escape(blocks[i]);
        }
        for (int i = 0; i < BATCH; i++)
            free(blocks[i]);
    }
    return (bench_now_ns() - start) / ((double)rounds * BATCH);
}

int main(int argc, char** argv)
{
    long rounds = argc > 1 ? atol(argv[1]) : 200000;
    if (rounds <= 0)
        rounds = 1;
    const QrtsLayersInit init = {};
    qrts_init_layers(&init);

    // Warm both paths, then take the best of three runs of each.
    run_dispatch(rounds / 10 + 1);
    run_malloc(rounds / 10 + 1);
    double dispatch = 1e30, direct = 1e30;
    for (int i = 0; i < 3; i++) {
        double d = run_dispatch(rounds), m = run_malloc(rounds);
        dispatch = d < dispatch ? d : dispatch;
        direct = m < direct ? m : direct;
    }
    printf("alloc+free of %d blocks of 16-255 bytes, %ld rounds\n", BATCH, rounds);
    printf("dispatch table: %.2f ns per block\n", dispatch);
    printf("direct malloc:  %.2f ns per block\n", direct);
    printf("ratio dispatch/direct: %.3f\n", dispatch / direct);
    return 0;
}

// Small-block allocation through the dispatch table against calling the C
// library directly. The dispatch path is one load of the kind's entry and one
// indirect call, so the ratio should stay close to 1 while every kind is on
// the malloc layer. The unit is a batch of allocations, then their frees.
#include <cstdio>
#include <cstdlib>

#include "bench/bench_timing.h"
#include "drux/mem/qrts_alloc.h"
#include "sys/common/qrts_layers.h"

#define BATCH 64

static Uint block_size(int i)
{
    return 16 + (Uint)(i * 24) % 240;
}

static void batch_dispatch(void)
{
    void* blocks[BATCH];
    for (int i = 0; i < BATCH; i++) {
        blocks[i] = qrts_alloc(QRTS_ALC_T_TMP, block_size(i));
        bench_keep(blocks[i]);
    }
    for (int i = 0; i < BATCH; i++)
        qrts_free(QRTS_ALC_T_TMP, blocks[i]);
}

static void batch_malloc(void)
{
    void* blocks[BATCH];
    for (int i = 0; i < BATCH; i++) {
        blocks[i] = malloc(block_size(i));
        if (!blocks[i])
            abort();
        bench_keep(blocks[i]);
    }
    for (int i = 0; i < BATCH; i++)
        free(blocks[i]);
}

int main(void)
{
    const QrtsLayersInit init = {};
    qrts_init_layers(&init);
    char what[64];
    snprintf(what, sizeof what, "qrts_alloc+qrts_free, %d blocks of 16-255 bytes", BATCH);
    bench_compare(what, "malloc+free", nullptr, batch_dispatch, batch_malloc);
    return 0;
}

// Small-block allocation as the runtime does it: through the dispatch table
// into the allocator framework (every kind in its default configuration,
// the calling thread bound to instance 1 as a scheduler is), against glibc
// malloc on the same sequence of sizes. The unit is a batch of 64
// allocations of 16-255 bytes, then their frees; in the first row each block
// has one of five memory types of different kinds (temp_alloc, sl_alloc,
// std_alloc, qheap_alloc, binary_alloc), in the second all are process-heap
// fragments.
#include <cstdio>
#include <cstdlib>

#include "bench/bench_timing.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/mem/qrts_alloc_thr.h"
#include "sys/start/qrts_layers.h"

#define BATCH 64

static Uint block_size(int i)
{
    return 16 + (Uint)(i * 24) % 240;
}

static const QrtsAlcType mixed_types[] = {QRTS_ALC_T_TMP, QRTS_ALC_T_SHORT_LIVED_TERM, QRTS_ALC_T_TEMP_TERM,
                                          QRTS_ALC_T_HEAP_FRAG, QRTS_ALC_T_BINARY};
static const int N_MIXED = sizeof(mixed_types) / sizeof(mixed_types[0]);

template <bool MIXED>
static void batch_dispatch(void)
{
    void* blocks[BATCH];
    for (int i = 0; i < BATCH; i++) {
        blocks[i] = qrts_alloc(MIXED ? mixed_types[i % N_MIXED] : QRTS_ALC_T_HEAP_FRAG, block_size(i));
        bench_keep(blocks[i]);
    }
    for (int i = 0; i < BATCH; i++)
        qrts_free(MIXED ? mixed_types[i % N_MIXED] : QRTS_ALC_T_HEAP_FRAG, blocks[i]);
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
    static QrtsThrAllocData tad;
    qrts_alloc_register_delayed_dealloc_handler_thread(&tad, 1);
    char what[80];
    snprintf(what, sizeof what, "qrts_alloc+qrts_free, %d blocks of 16-255 bytes, five kinds", BATCH);
    bench_compare(what, "malloc+free", nullptr, batch_dispatch<true>, batch_malloc);
    snprintf(what, sizeof what, "qrts_alloc+qrts_free, %d blocks of 16-255 bytes, process heap", BATCH);
    bench_compare(what, "malloc+free", nullptr, batch_dispatch<false>, batch_malloc);
    return 0;
}

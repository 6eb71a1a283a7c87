// Small-block allocation as the runtime does it, through the dispatch table
// into the allocator framework (every kind in its default configuration,
// the calling thread bound to instance 1 as a scheduler is), against glibc
// malloc on the same sequence of sizes.
//
//   batches   64 blocks of 16-255 bytes allocated, then freed, each with
//             one of five memory types of different kinds (temp_alloc,
//             sl_alloc, std_alloc, qheap_alloc, binary_alloc)
//   one kind  the same with process-heap blocks only
//
// Rounds alternate between the two after a warm-up; each line gives the
// dispatch time over malloc's (> 1: the runtime is slower), the minimum and
// the median over the rounds.
//
//   bench_alloc_dispatch [rounds]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_timing.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/mem/qrts_alloc_thr.h"
#include "sys/common/qrts_layers.h"

extern "C" void* __libc_malloc(size_t);
extern "C" void __libc_free(void*);

namespace {

const int BATCH = 64;

// Keeps the compiler from proving the blocks unused and removing the calls.
inline void escape(void* p)
{
    asm volatile("" : : "r"(p) : "memory");
}

inline Uint block_size(int i) { return 16 + (Uint)(i * 24) % 240; }

const QrtsAlcType mixed_types[] = {QRTS_ALC_T_TMP, QRTS_ALC_T_SHORT_LIVED_TERM, QRTS_ALC_T_TEMP_TERM,
                                   QRTS_ALC_T_HEAP_FRAG, QRTS_ALC_T_BINARY};
const int N_MIXED = sizeof(mixed_types) / sizeof(mixed_types[0]);

double run_dispatch(long rounds, bool mixed)
{
    void* blocks[BATCH];
    double start = bench_now_ns();
    for (long r = 0; r < rounds; r++) {
        for (int i = 0; i < BATCH; i++) {
            blocks[i] = qrts_alloc(mixed ? mixed_types[i % N_MIXED] : QRTS_ALC_T_HEAP_FRAG, block_size(i));
            escape(blocks[i]);
        }
        for (int i = 0; i < BATCH; i++)
            qrts_free(mixed ? mixed_types[i % N_MIXED] : QRTS_ALC_T_HEAP_FRAG, blocks[i]);
    }
    return (bench_now_ns() - start) / ((double)rounds * BATCH);
}

double run_malloc(long rounds, bool)
{
    void* blocks[BATCH];
    double start = bench_now_ns();
    for (long r = 0; r < rounds; r++) {
        for (int i = 0; i < BATCH; i++) {
            blocks[i] = __libc_malloc(block_size(i));
            if (!blocks[i])
                abort();
            escape(blocks[i]);
        }
        for (int i = 0; i < BATCH; i++)
            __libc_free(blocks[i]);
    }
    return (bench_now_ns() - start) / ((double)rounds * BATCH);
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 9;
    if (rounds < 1)
        rounds = 1;
    const QrtsLayersInit init = {};
    qrts_init_layers(&init);
    static QrtsThrAllocData tad;
    qrts_alloc_register_delayed_dealloc_handler_thread(&tad, 1);

    const long batches = 100000;
    printf("runtime time / malloc time (> 1: the runtime is slower), %d rounds of %ld batches of %d blocks\n", rounds,
           batches, BATCH);
    printf("%-10s %8s %8s %12s %12s\n", "workload", "min", "median", "rt ns/op", "malloc ns/op");
    for (bool mixed : {true, false}) {
        run_dispatch(batches / 4, mixed);  // warm-up
        run_malloc(batches / 4, mixed);
        std::vector<double> ratio, rt, peer;
        for (int r = 0; r < rounds; r++) {
            double d, m;
            if (r % 2) {
                m = run_malloc(batches, mixed);
                d = run_dispatch(batches, mixed);
            } else {
                d = run_dispatch(batches, mixed);
                m = run_malloc(batches, mixed);
            }
            ratio.push_back(d / m);
            rt.push_back(d);
            peer.push_back(m);
        }
        std::sort(ratio.begin(), ratio.end());
        std::sort(rt.begin(), rt.end());
        std::sort(peer.begin(), peer.end());
        size_t mid = ratio.size() / 2;
        printf("%-10s %8.3f %8.3f %12.1f %12.1f\n", mixed ? "batches" : "one kind", ratio[0], ratio[mid], rt[mid],
               peer[mid]);
    }
    return 0;
}

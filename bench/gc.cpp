// The collector against Go's (bench/peers/gc_heaps.go, built for arm64 by
// the Go toolchain and run under the same emulator), one thread each:
//   - a major collection of a heap of 10^6 live words shaped as a list of
//     cons cells, and as a list of 3-tuples;
//   - a young-generation collection of 10^6 freshly allocated words of
//     which 1% are live (allocation included on both sides).
// After each row a context line gives the time per live (per allocated)
// word.
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/bench_engine.h"
#include "bench/bench_timing.h"
#include "drux/gc/qrts_gc.h"
#include "drux/proc/qrts_process.h"

#ifndef DRUX_BENCH_GO_PEER
#define DRUX_BENCH_GO_PEER ""
#endif

namespace {

const Uint LIVE_WORDS = 1000000;
// The young block never shrinks below this, so that a young round's
// allocation always fits.
const Uint MIN_HEAP_WORDS = 1200000;

// A process record outside the table with a young block of MIN_HEAP_WORDS.
process* new_process(Uint fullsweep_after)
{
    process* p = (process*)qrts_alloc(QRTS_ALC_T_PROC, sizeof(process));
    qrts_init_empty_process(p);
    p->heap = p->htop = p->high_mark = (Term*)qrts_alloc(QRTS_ALC_T_HEAP, MIN_HEAP_WORDS * sizeof(Term));
    p->hend = p->stop = p->heap + MIN_HEAP_WORDS;
    p->heap_size = p->min_heap_size = MIN_HEAP_WORDS;
    p->min_bin_vheap_size = p->bin_vheap_block = p->bin_old_vheap_block = 32768;
    p->fullsweep_after = (Uint16)fullsweep_after;
    p->arg_regs = p->default_arg_regs;
    p->arg_capacity = 6;
    return p;
}

Term* take(process* p, Uint words)
{
    Term* hp = p->htop;
    p->htop += words;
    return hp;
}

// LIVE_WORDS words: a list of cons cells or a list of 3-tuples.
Term build_live(process* p, bool tuples)
{
    Term l = NIL;
    if (!tuples) {
        for (Uint i = 0; i < LIVE_WORDS / 2; i++)
            l = CONS(take(p, 2), make_small((Sint)i), l);
        return l;
    }
    for (Uint i = 0; i < LIVE_WORDS / 6; i++) {
        Term* t = take(p, 4);
        t[0] = make_arityval(3);
        t[1] = t[2] = t[3] = make_small((Sint)i);
        l = CONS(take(p, 2), make_boxed(t), l);
    }
    return l;
}

// Allocates LIVE_WORDS words of cons cells at the heap top, 1 in 100 of
// them chained into the live list it returns.
Term build_young(process* p)
{
    Term live = NIL;
    for (Uint i = 0; i < LIVE_WORDS / 2; i++) {
        Term* c = take(p, 2);
        if (i % 100 == 0)
            live = CONS(c, make_small((Sint)i), live);
        else
            CONS(c, make_small((Sint)i), NIL);
    }
    return live;
}

double go_side(const char* shape, Uint n)
{
    std::string cmd = std::string(DRUX_BENCH_GO_PEER) + " " + shape + " " + std::to_string(n);
    return bench_engine_run_peer("gc", cmd);
}

void per_word(const char* what, const BenchResult& r, const char* unit, Uint words)
{
    printf("# gc: %s: %.2f ns per %s word (Go %.2f)\n", what, r.project_ns / (double)words, unit,
           r.peer_ns / (double)words);
}

}  // namespace

int main()
{
    if (!*DRUX_BENCH_GO_PEER) {
        printf("# gc: Go was not found when the benchmarks were built; no peer to compare with\n");
        return 0;
    }
    // The runtime with one idle scheduler; the collections run on the main
    // thread.
    bench_engine_start(1, [](process*) { return 0; });

    const struct {
        const char* what;
        const char* shape;
        bool tuples;
    } live_rows[] = {{"major collection, 10^6 live words in a list", "list", false},
                     {"major collection, 10^6 live words in 3-tuples", "tuples", true}};
    for (auto& row : live_rows) {
        process* p = new_process(0);
        Term root = build_live(p, row.tuples);
        auto collect = [&](Uint n) {
            double start = bench_wall_ns();
            for (Uint i = 0; i < n; i++)
                qrts_garbage_collect_nobump(p, 0, &root, 1, INT32_MAX);
            return bench_wall_ns() - start;
        };
        BenchResult r = bench_compare(row.what, "Go runtime.GC", row.tuples ? "Go's tuple cells are 5 words, ours 6" : "",
                                      collect, [&](Uint n) { return go_side(row.shape, n); });
        per_word(row.what, r, "live", LIVE_WORDS);
    }

    process* p = new_process(65535);
    auto young = [&](Uint n) {
        double start = bench_wall_ns();
        for (Uint i = 0; i < n; i++) {
            Term root = build_young(p);
            qrts_garbage_collect_nobump(p, 0, &root, 1, INT32_MAX);
        }
        return bench_wall_ns() - start;
    };
    const char* what = "young collection, 10^6 words allocated, 1% live";
    BenchResult r = bench_compare(what, "Go runtime.GC", "allocation included on both sides", young,
                                  [&](Uint n) { return go_side("young", n); });
    per_word(what, r, "allocated", LIVE_WORDS);
    return 0;
}

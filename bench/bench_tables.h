// What the term-table benchmarks (tables, ordered_tables) share: the
// tables' workers, processes on as many schedulers of the scheduler engine
// (native bodies, bench/bench_engine.h), one per scheduler, each running a
// table operation over keys of its own in slices, released together by the
// parent thread and timed to the last one's end; insert rounds undone
// outside the clock; and the peers' workers, threads over the same keys.
// Included by one source file per benchmark.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "bench/bench_engine.h"
#include "bench/bench_threads.h"
#include "bench/bench_timing.h"
#include "drux/db/qrts_db_bif.h"
#include "drux/proc/qrts_proc_state.h"

// What a benchmark gives.
struct BenchTablesSpec {
    Uint keys;           // the key range [0, keys)
    Uint heap_words;     // of each worker
    Uint ops_per_slice;  // a worker's operations per scheduling
    // Makes the table (run once, by worker 0).
    void (*create)(process* p);
    // Operation op (the benchmark's own numbers, never 0) of worker p on key.
    void (*op)(process* p, int op, Uint key);
};

// The operation that makes the table.
#define BENCH_TABLES_CREATE 0

namespace bench_tables {

inline BenchTablesSpec spec;
inline int workers;
inline process* procs[64];
inline std::map<process*, int> worker_of;

// Set by the parent thread while every worker waits; then read by the
// bodies. Each worker's position is its own.
inline int op;
inline Uint per_worker;
inline Uint key_stride;
inline Uint position[64];

inline std::mutex done_mtx;
inline std::condition_variable done_cnd;
inline int done;

}  // namespace bench_tables

// The i-th key of worker `no` (0-based): spread over the key range.
inline Uint bench_tables_key_of(int no, Uint i)
{
    return (i * (Uint)bench_tables::workers + (Uint)no) % bench_tables::spec.keys;
}

namespace bench_tables {

inline void finished(process* p)
{
    // Acquire and release: as every change of the state word.
    qthr_atomic32_read_band_mb(&p->state, ~(Sint32)QRTS_PSFLG_ACTIVE);
    std::lock_guard<std::mutex> g(done_mtx);
    done++;
    done_cnd.notify_all();
}

inline int body(process* p)
{
    p->reds_left = 4000;
    if (op == BENCH_TABLES_CREATE) {
        spec.create(p);
        finished(p);
        return 1;
    }
    int w = worker_of.at(p);
    Uint start = position[w];
    Uint end = std::min(start + spec.ops_per_slice, per_worker);
    for (Uint i = start; i < end; i++)
        spec.op(p, op, bench_tables_key_of(w, i * key_stride));
    position[w] = end;
    if (end == per_worker)
        finished(p);
    return (int)(end - start);
}

}  // namespace bench_tables

// Runs operation what on `count` workers, each doing n of them on its keys
// i * stride, and waits; the nanoseconds from their release to the last
// one's end.
inline double bench_tables_run(int what, int count, Uint n, Uint stride)
{
    using namespace bench_tables;
    op = what;
    per_worker = n;
    key_stride = stride;
    std::fill(position, position + count, 0);
    done = 0;
    double start = bench_wall_ns();
    for (int w = 0; w < count; w++)
        qrts_schedule_process(procs[w], qrts_proc_read_state(procs[w]), 0);
    std::unique_lock<std::mutex> g(done_mtx);
    done_cnd.wait(g, [count] { return done == count; });
    return bench_wall_ns() - start;
}

// Starts the engine with `count` workers, one per scheduler, each with a
// heap, the tables, and the table, made by worker 0.
inline void bench_tables_start(int count, const BenchTablesSpec& given)
{
    using namespace bench_tables;
    spec = given;
    workers = count;
    // The tables before the schedulers: each scheduler takes its counter
    // group as it starts.
    bench_engine_start(count, body, [](int counter_groups) { qrts_init_tables(3, counter_groups); });
    for (int w = 0; w < count; w++) {
        process* p = bench_engine_new_process(qrts_schedid2runq(w + 1));
        p->heap = p->htop = (Term*)qrts_alloc(QRTS_ALC_T_HEAP, spec.heap_words * sizeof(Term));
        p->heap_size = spec.heap_words;
        p->hend = p->stop = p->heap + spec.heap_words;
        procs[w] = p;
        worker_of[p] = w;
    }
    bench_tables_run(BENCH_TABLES_CREATE, 1, 0, 1);
}

// n inserts as rounds of every key spread over the workers, each round
// timed and then undone outside the clock; the nanoseconds for n.
template <typename Round, typename Clear>
double bench_tables_insert_rounds(Uint n, Round round, Clear clear)
{
    const Uint keys = bench_tables::spec.keys, workers = (Uint)bench_tables::workers;
    Uint rounds = (n + keys - 1) / keys;
    double ns = 0;
    for (Uint r = 0; r < rounds; r++) {
        ns += round(keys / workers);
        clear();
    }
    return ns * (double)n / (double)(rounds * (keys / workers) * workers);
}

// n operations each(key) of each peer thread on its keys i * stride.
template <typename Op>
double bench_tables_threads_run(Uint n, Uint stride, Op each)
{
    return bench_run_threads(bench_tables::workers, [](int) {},
                             [&](int no) {
                                 for (Uint i = 0; i < n; i++)
                                     each(bench_tables_key_of(no - 1, i * stride));
                             });
}

// The peers' shared map: Map (std::unordered_map or std::map of Uint to
// Uint) under a std::shared_mutex, written under the exclusive lock and
// read under the shared one.
template <typename Map>
struct BenchLockedMap {
    std::shared_mutex lock;
    Map map;

    void insert(Uint key)
    {
        std::unique_lock<std::shared_mutex> g(lock);
        map[key] = key;
    }
    Uint lookup(Uint key)
    {
        std::shared_lock<std::shared_mutex> g(lock);
        auto it = map.find(key);
        return it == map.end() ? 0 : it->second;
    }
};

// The insert row against one peer: the workers insert every key (operation
// op_insert) in rounds undone by op_delete; the peer's threads insert(key)
// in rounds undone by clear().
template <typename Insert, typename Clear>
void bench_tables_insert_row(const char* what, const char* peer, const char* note, int op_insert, int op_delete,
                             Insert insert, Clear clear)
{
    auto tables = [=](Uint n) {
        const int workers = bench_tables::workers;
        return bench_tables_insert_rounds(
            n, [=](Uint each) { return bench_tables_run(op_insert, workers, each, 1); },
            [=] { bench_tables_run(op_delete, workers, bench_tables::spec.keys / (Uint)workers, 1); });
    };
    bench_compare(what, peer, note, tables, [&](Uint n) {
        return bench_tables_insert_rounds(
            n, [&](Uint each) { return bench_tables_threads_run(each, 1, insert); }, clear);
    });
}

// A row of n operations shared out among the workers, on their keys
// i * stride: operation op on the tables, each(key) on the peer's threads.
template <typename Each>
void bench_tables_shared_row(const char* what, const char* peer, const char* note, int op, Uint stride, Each each)
{
    auto scaled = [](Uint n, auto run) {
        const Uint workers = (Uint)bench_tables::workers, share = (n + workers - 1) / workers;
        return run(share) * (double)n / (double)(share * workers);
    };
    bench_compare(
        what, peer, note,
        [=](Uint n) {
            return scaled(n, [=](Uint share) { return bench_tables_run(op, bench_tables::workers, share, stride); });
        },
        [&](Uint n) { return scaled(n, [&](Uint share) { return bench_tables_threads_run(share, stride, each); }); });
}

// Every key into the table (operation op_insert) and, by the peer's
// threads, insert(key) into the peer's structure.
template <typename Insert>
void bench_tables_fill(int op_insert, Insert insert)
{
    const Uint each = bench_tables::spec.keys / (Uint)bench_tables::workers;
    bench_tables_run(op_insert, bench_tables::workers, each, 1);
    bench_tables_threads_run(each, 1, insert);
}

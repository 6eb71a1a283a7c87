// Term tables against the hash maps a C++ user would take for shared data:
// std::unordered_map under a std::shared_mutex, and TBB's
// concurrent_hash_map. Inserts of 10^6 new keys, and lookups of keys among
// 10^6, by 1 and by 4 workers, each with keys of its own.
//
//   bench_tables            both counts
//   bench_tables --child K  K workers (what the parent runs)
//
// The tables' workers are processes on as many schedulers of the scheduler
// engine (native bodies, bench/bench_engine.h), one per scheduler, calling
// the built-in functions qts:insert/2 and qts:lookup/2 on a public set table
// with write and read concurrency: an insert builds the tuple {Key, Value}
// and the table copies it; a lookup copies the object back onto the
// caller's heap as [{Key, Value}]. The peers' workers are threads storing
// and reading two words. Between insert rounds every side empties its
// structure outside the clock and keeps what it has grown.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#ifdef DRUX_BENCH_TBB
#include <tbb/concurrent_hash_map.h>
#endif

#include "bench/bench_engine.h"
#include "bench/bench_threads.h"
#include "bench/bench_timing.h"
#include "drux/db/qrts_db_bif.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/term/qrts_atom.h"

namespace {

const Uint KEYS = 1000000;
const Uint HEAP_WORDS = 256;
const Uint OPS_PER_SLICE = 500;

// The i-th key of worker `no` (0-based) of `workers`: spread over [0, KEYS).
inline Uint key_of(int no, int workers, Uint i) { return (i * (Uint)workers + (Uint)no) % KEYS; }

// ---------------------------------------------------------------------------
// Term tables on the engine

enum TableOp { OP_CREATE, OP_INSERT, OP_LOOKUP, OP_DELETE };

Term table_name;
int workers;
process* procs[64];
std::map<process*, int> worker_of;

// Set by the parent thread while every worker waits; then read by the
// bodies. Each worker's position is its own.
TableOp op;
Uint per_worker;
Uint lookup_stride;
Uint position[64];

std::mutex done_mtx;
std::condition_variable done_cnd;
int done;

void give_heap(process* p)
{
    p->heap = p->htop = (Term*)qrts_alloc(QRTS_ALC_T_HEAP, HEAP_WORDS * sizeof(Term));
    p->heap_size = HEAP_WORDS;
    p->hend = p->stop = p->heap + HEAP_WORDS;
}

Term tuple2(Term* hp, Term a, Term b)
{
    hp[0] = make_arityval(2);
    hp[1] = a;
    hp[2] = b;
    return make_boxed(hp);
}

void create_table(process* p)
{
    Term* hp = p->heap;
    const Term opts[] = {am_public, am_named_table, tuple2(hp, am_write_concurrency, am_true),
                         tuple2(hp + 3, am_read_concurrency, am_true)};
    Term list = NIL;
    for (int i = 3; i >= 0; i--)
        list = CONS(hp + 6 + 2 * i, opts[i], list);
    Term args[2] = {table_name, list};
    if (qts_new_2(p, args, nullptr) != table_name) {
        fprintf(stderr, "bench_tables: qts:new/2 failed\n");
        exit(1);
    }
}

void table_op(process* p, Uint key)
{
    p->htop = p->heap;
    Term args[2] = {table_name, make_small((Sint)key)};
    switch (op) {
    case OP_INSERT:
        args[1] = tuple2(p->heap, args[1], args[1]);
        p->htop += 3;
        bench_keep(qts_insert_2(p, args, nullptr));
        break;
    case OP_LOOKUP:
        bench_keep(qts_lookup_2(p, args, nullptr));
        break;
    case OP_DELETE:
        bench_keep(qts_delete_2(p, args, nullptr));
        break;
    default:
        break;
    }
}

void finished(process* p)
{
    // Acquire and release: as every change of the state word.
    qthr_atomic32_read_band_mb(&p->state, ~(Sint32)QRTS_PSFLG_ACTIVE);
    std::lock_guard<std::mutex> g(done_mtx);
    done++;
    done_cnd.notify_all();
}

int body(process* p)
{
    p->reds_left = 4000;
    if (op == OP_CREATE) {
        create_table(p);
        finished(p);
        return 1;
    }
    int w = worker_of.at(p);
    Uint start = position[w];
    Uint end = std::min(start + OPS_PER_SLICE, per_worker);
    for (Uint i = start; i < end; i++)
        table_op(p, key_of(w, workers, i * lookup_stride));
    position[w] = end;
    if (end == per_worker)
        finished(p);
    return (int)(end - start);
}

// Runs op on `count` processes (each doing n ops) and waits; the
// nanoseconds from their release to the last one's end.
double engine_run(TableOp what, int count, Uint n, Uint stride)
{
    op = what;
    per_worker = n;
    lookup_stride = stride;
    std::fill(position, position + count, 0);
    done = 0;
    double start = bench_wall_ns();
    for (int w = 0; w < count; w++)
        qrts_schedule_process(procs[w], qrts_proc_read_state(procs[w]), 0);
    std::unique_lock<std::mutex> g(done_mtx);
    done_cnd.wait(g, [count] { return done == count; });
    return bench_wall_ns() - start;
}

// n inserts as rounds of KEYS new keys spread over the workers, each round
// timed and then undone outside the clock; the nanoseconds for n.
template <typename Round, typename Clear>
double insert_rounds(Uint n, Round round, Clear clear)
{
    Uint rounds = (n + KEYS - 1) / KEYS;
    double ns = 0;
    for (Uint r = 0; r < rounds; r++) {
        ns += round(KEYS / (Uint)workers);
        clear();
    }
    return ns * (double)n / (double)(rounds * (KEYS / (Uint)workers) * (Uint)workers);
}

// ---------------------------------------------------------------------------
// The peers, on threads

struct LockedMap {
    std::shared_mutex lock;
    std::unordered_map<Uint, Uint> map;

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

#ifdef DRUX_BENCH_TBB
using TbbMap = tbb::concurrent_hash_map<Uint, Uint>;

void tbb_insert(TbbMap& map, Uint key)
{
    TbbMap::accessor a;
    map.insert(a, key);
    a->second = key;
}

Uint tbb_lookup(TbbMap& map, Uint key)
{
    TbbMap::const_accessor a;
    return map.find(a, key) ? a->second : 0;
}
#endif

// n operations of each thread (numbered 1..workers).
template <typename Op>
double threads_run(Uint n, Uint stride, Op each)
{
    return bench_run_threads(workers, [](int) {},
                             [&](int no) {
                                 for (Uint i = 0; i < n; i++)
                                     each(key_of(no - 1, workers, i * stride));
                             });
}

int run_child(int count)
{
    workers = count;
    bench_engine_start(count, body);
    table_name = am_atom_put("bench_table", 11);
    for (int w = 0; w < count; w++) {
        procs[w] = bench_engine_new_process(qrts_schedid2runq(w + 1));
        give_heap(procs[w]);
        worker_of[procs[w]] = w;
    }
    qrts_init_tables(3, count);
    engine_run(OP_CREATE, 1, 0, 1);

    LockedMap locked;
#ifdef DRUX_BENCH_TBB
    TbbMap tbb_map;
#endif
    const char* note = "tables copy the objects in and out";
    char what[64];
    const Uint stride = 7919;

    snprintf(what, sizeof what, "insert, %d worker%s", count, count == 1 ? "" : "s");
    auto tables_insert = [&](Uint n) {
        return insert_rounds(
            n, [](Uint each) { return engine_run(OP_INSERT, workers, each, 1); },
            [] { engine_run(OP_DELETE, workers, KEYS / (Uint)workers, 1); });
    };
    bench_compare(what, "unordered_map+shared_mutex", note, tables_insert, [&](Uint n) {
        return insert_rounds(
            n, [&](Uint each) { return threads_run(each, 1, [&](Uint key) { locked.insert(key); }); },
            [&] { locked.map.clear(); });
    });
#ifdef DRUX_BENCH_TBB
    bench_compare(what, "tbb::concurrent_hash_map", note, tables_insert, [&](Uint n) {
        return insert_rounds(
            n, [&](Uint each) { return threads_run(each, 1, [&](Uint key) { tbb_insert(tbb_map, key); }); },
            [&] { tbb_map.clear(); });
    });
#endif

    // Lookups among KEYS keys, each worker its share of n.
    engine_run(OP_INSERT, workers, KEYS / (Uint)workers, 1);
    threads_run(KEYS / (Uint)workers, 1, [&](Uint key) { locked.insert(key); });
#ifdef DRUX_BENCH_TBB
    threads_run(KEYS / (Uint)workers, 1, [&](Uint key) { tbb_insert(tbb_map, key); });
#endif
    auto share = [](Uint n) { return (n + (Uint)workers - 1) / (Uint)workers; };
    auto scale = [&](double ns, Uint n) { return ns * (double)n / (double)(share(n) * (Uint)workers); };
    snprintf(what, sizeof what, "lookup, %d worker%s", count, count == 1 ? "" : "s");
    auto tables_lookup = [&](Uint n) { return scale(engine_run(OP_LOOKUP, workers, share(n), stride), n); };
    bench_compare(what, "unordered_map+shared_mutex", note, tables_lookup, [&](Uint n) {
        return scale(threads_run(share(n), stride, [&](Uint key) { bench_keep(locked.lookup(key)); }), n);
    });
#ifdef DRUX_BENCH_TBB
    bench_compare(what, "tbb::concurrent_hash_map", note, tables_lookup, [&](Uint n) {
        return scale(threads_run(share(n), stride, [&](Uint key) { bench_keep(tbb_lookup(tbb_map, key)); }), n);
    });
#endif
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 1)
        printf("# tables: %lu keys, a public set table with write and read concurrency; one child process per "
               "worker count\n",
               (unsigned long)KEYS);
    return bench_engine_main("tables", argc, argv, {1, 4}, run_child);
}

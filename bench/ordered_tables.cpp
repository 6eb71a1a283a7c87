// Ordered term tables against the ordered maps a C++ user would take for
// shared data: std::map under a std::shared_mutex, and TBB's concurrent_map.
// Inserts of KEYS new keys, lookups among KEYS keys, and range scans that
// copy out the RANGE consecutive keys of a group, by 1 and by 4 workers,
// each with keys of its own.
//
//   bench_ordered_tables            both counts
//   bench_ordered_tables --child K  K workers (what the parent runs)
//
// The tables' workers are processes on as many schedulers of the scheduler
// engine (native bodies, bench/bench_engine.h), one per scheduler, calling
// the built-in functions on a public ordered_set table with write
// concurrency (the contention-adapting tree). Keys are {Group, Key}, Group =
// Key div RANGE, so that a scan is qts:select/2 with the head {{Group, '_'},
// '_'}, which walks only that group's key range (compiling the
// specification included) and copies its objects out. The peers' workers
// are threads storing two words per key; a scan copies the pairs of one
// group into a vector. Between insert rounds every side empties its
// structure outside the clock.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#ifdef DRUX_BENCH_TBB
#include <tbb/concurrent_map.h>
#endif

#include "bench/bench_engine.h"
#include "bench/bench_threads.h"
#include "bench/bench_timing.h"
#include "drux/db/qrts_db_bif.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/term/qrts_atom.h"

namespace {

const Uint KEYS = 1 << 18;
const Uint RANGE = 128;
const Uint HEAP_WORDS = 8192;
const Uint OPS_PER_SLICE = 200;

// The i-th key of worker `no` (0-based) of `workers`: spread over [0, KEYS).
inline Uint key_of(int no, int workers, Uint i) { return (i * (Uint)workers + (Uint)no) % KEYS; }

// ---------------------------------------------------------------------------
// Term tables on the engine

enum TableOp { OP_CREATE, OP_INSERT, OP_LOOKUP, OP_SCAN, OP_DELETE };

Term table_name;
int workers;
process* procs[64];
std::map<process*, int> worker_of;

// Set by the parent thread while every worker waits; then read by the
// bodies. Each worker's position is its own.
TableOp op;
Uint per_worker;
Uint key_stride;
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

Term tuple2(process* p, Term a, Term b)
{
    Term* hp = p->htop;
    p->htop += 3;
    hp[0] = make_arityval(2);
    hp[1] = a;
    hp[2] = b;
    return make_boxed(hp);
}

Term list1(process* p, Term a)
{
    Term* hp = p->htop;
    p->htop += 2;
    return CONS(hp, a, NIL);
}

Term table_key(process* p, Uint key) { return tuple2(p, make_small((Sint)(key / RANGE)), make_small((Sint)key)); }

void create_table(process* p)
{
    p->htop = p->heap;
    const Term opts[] = {am_public, am_named_table, am_ordered_set, tuple2(p, am_write_concurrency, am_true)};
    Term list = NIL;
    for (int i = 3; i >= 0; i--) {
        Term* hp = p->htop;
        p->htop += 2;
        list = CONS(hp, opts[i], list);
    }
    Term args[2] = {table_name, list};
    if (qts_new_2(p, args, nullptr) != table_name) {
        fprintf(stderr, "bench_ordered_tables: qts:new/2 failed\n");
        exit(1);
    }
}

// The specification of a scan of key's group: [{{{G, '_'}, '_'}, [], ['$_']}].
Term scan_spec(process* p, Uint key)
{
    Term head = tuple2(p, tuple2(p, make_small((Sint)(key / RANGE)), am_underscore), am_underscore);
    Term* hp = p->htop;
    p->htop += 4;
    hp[0] = make_arityval(3);
    hp[1] = head;
    hp[2] = NIL;
    hp[3] = list1(p, am_dollar_underscore);
    return list1(p, make_boxed(hp));
}

void table_op(process* p, Uint key)
{
    p->htop = p->heap;
    p->reds_left = 4000;
    Term args[2] = {table_name, table_key(p, key)};
    switch (op) {
    case OP_INSERT:
        args[1] = tuple2(p, args[1], make_small((Sint)key));
        bench_keep(qts_insert_2(p, args, nullptr));
        break;
    case OP_LOOKUP:
        bench_keep(qts_lookup_2(p, args, nullptr));
        break;
    case OP_SCAN:
        args[1] = scan_spec(p, key);
        bench_keep(qts_select_2(p, args, nullptr));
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
    if (op == OP_CREATE) {
        create_table(p);
        finished(p);
        return 1;
    }
    int w = worker_of.at(p);
    Uint start = position[w];
    Uint end = std::min(start + OPS_PER_SLICE, per_worker);
    for (Uint i = start; i < end; i++)
        table_op(p, key_of(w, workers, i * key_stride));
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
    std::map<Uint, Uint> map;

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
    Uint scan(Uint key, std::vector<std::pair<Uint, Uint>>& out)
    {
        Uint first = key / RANGE * RANGE;
        out.clear();
        std::shared_lock<std::shared_mutex> g(lock);
        for (auto it = map.lower_bound(first); it != map.end() && it->first < first + RANGE; ++it)
            out.push_back(*it);
        return out.size();
    }
};

#ifdef DRUX_BENCH_TBB
using TbbMap = tbb::concurrent_map<Uint, Uint>;

Uint tbb_scan(TbbMap& map, Uint key, std::vector<std::pair<Uint, Uint>>& out)
{
    Uint first = key / RANGE * RANGE;
    out.clear();
    for (auto it = map.lower_bound(first); it != map.end() && it->first < first + RANGE; ++it)
        out.push_back(*it);
    return out.size();
}
#endif

// n operations of each thread (numbered 1..workers).
template <typename Op>
double threads_run(Uint n, Uint stride, Op each)
{
    return bench_run_threads(workers, [](int) {},
                             [&](int no) {
                                 std::vector<std::pair<Uint, Uint>> out;
                                 out.reserve(RANGE);
                                 for (Uint i = 0; i < n; i++)
                                     each(key_of(no - 1, workers, i * stride), out);
                             });
}

int run_child(int count)
{
    workers = count;
    bench_engine_start(count, body);
    table_name = am_atom_put("bench_ordered", 13);
    for (int w = 0; w < count; w++) {
        procs[w] = bench_engine_new_process(qrts_schedid2runq(w + 1));
        give_heap(procs[w]);
        worker_of[procs[w]] = w;
    }
    qrts_init_tables(3, count);
    engine_run(OP_CREATE, 1, 0, 1);

    using Out = std::vector<std::pair<Uint, Uint>>;
    LockedMap locked;
#ifdef DRUX_BENCH_TBB
    TbbMap tbb_map;
#endif
    const char* note = "tables copy the objects in and out";
    char what[64];
    const Uint stride = 7919;
    const char* plural = count == 1 ? "" : "s";

    snprintf(what, sizeof what, "insert, %d worker%s", count, plural);
    auto tables_insert = [&](Uint n) {
        return insert_rounds(
            n, [](Uint each) { return engine_run(OP_INSERT, workers, each, 1); },
            [] { engine_run(OP_DELETE, workers, KEYS / (Uint)workers, 1); });
    };
    bench_compare(what, "map+shared_mutex", note, tables_insert, [&](Uint n) {
        return insert_rounds(
            n, [&](Uint each) { return threads_run(each, 1, [&](Uint key, Out&) { locked.insert(key); }); },
            [&] { locked.map.clear(); });
    });
#ifdef DRUX_BENCH_TBB
    bench_compare(what, "tbb::concurrent_map", note, tables_insert, [&](Uint n) {
        return insert_rounds(
            n, [&](Uint each) { return threads_run(each, 1, [&](Uint key, Out&) { tbb_map.emplace(key, key); }); },
            [&] { tbb_map.clear(); });
    });
#endif

    // Lookups and scans among KEYS keys, each worker its share of n.
    engine_run(OP_INSERT, workers, KEYS / (Uint)workers, 1);
    threads_run(KEYS / (Uint)workers, 1, [&](Uint key, Out&) { locked.insert(key); });
#ifdef DRUX_BENCH_TBB
    threads_run(KEYS / (Uint)workers, 1, [&](Uint key, Out&) { tbb_map.emplace(key, key); });
#endif
    auto share = [](Uint n) { return (n + (Uint)workers - 1) / (Uint)workers; };
    auto scale = [&](double ns, Uint n) { return ns * (double)n / (double)(share(n) * (Uint)workers); };
    snprintf(what, sizeof what, "lookup, %d worker%s", count, plural);
    auto tables_lookup = [&](Uint n) { return scale(engine_run(OP_LOOKUP, workers, share(n), stride), n); };
    bench_compare(what, "map+shared_mutex", note, tables_lookup, [&](Uint n) {
        return scale(threads_run(share(n), stride, [&](Uint key, Out&) { bench_keep(locked.lookup(key)); }), n);
    });
#ifdef DRUX_BENCH_TBB
    bench_compare(what, "tbb::concurrent_map", note, tables_lookup, [&](Uint n) {
        return scale(threads_run(share(n), stride,
                                 [&](Uint key, Out&) {
                                     auto it = tbb_map.find(key);
                                     bench_keep(it == tbb_map.end() ? 0 : it->second);
                                 }),
                     n);
    });
#endif
    snprintf(what, sizeof what, "scan %lu keys, %d worker%s", (unsigned long)RANGE, count, plural);
    auto tables_scan = [&](Uint n) { return scale(engine_run(OP_SCAN, workers, share(n), stride), n); };
    bench_compare(what, "map+shared_mutex", "a select compiles its specification", tables_scan, [&](Uint n) {
        return scale(threads_run(share(n), stride, [&](Uint key, Out& out) { bench_keep(locked.scan(key, out)); }),
                     n);
    });
#ifdef DRUX_BENCH_TBB
    bench_compare(what, "tbb::concurrent_map", "a select compiles its specification", tables_scan, [&](Uint n) {
        return scale(threads_run(share(n), stride, [&](Uint key, Out& out) { bench_keep(tbb_scan(tbb_map, key, out)); }),
                     n);
    });
#endif
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 1)
        printf("# ordered_tables: %lu keys {Key div %lu, Key}, a public ordered_set table with write concurrency; "
               "one child process per worker count\n",
               (unsigned long)KEYS, (unsigned long)RANGE);
    return bench_engine_main("ordered_tables", argc, argv, {1, 4}, run_child);
}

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
#include <vector>

#ifdef DRUX_BENCH_TBB
#include <tbb/concurrent_map.h>
#endif

#include "bench/bench_tables.h"
#include "drux/term/qrts_atom.h"

namespace {

const Uint KEYS = 1 << 18;
const Uint RANGE = 128;

// ---------------------------------------------------------------------------
// Term tables on the engine

enum TableOp { OP_INSERT = 1, OP_LOOKUP, OP_SCAN, OP_DELETE };

Term table_name;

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
    // The atom table exists once the engine has started.
    table_name = am_atom_put("bench_ordered", 13);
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

void table_op(process* p, int op, Uint key)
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

// ---------------------------------------------------------------------------
// The peers, on threads

struct LockedMap : BenchLockedMap<std::map<Uint, Uint>> {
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

// The RANGE pairs of a scan, one vector per peer thread.
using Out = std::vector<std::pair<Uint, Uint>>;
thread_local Out scan_out;

int run_child(int count)
{
    bench_tables_start(count, {KEYS, 8192, 200, create_table, table_op});

    LockedMap locked;
#ifdef DRUX_BENCH_TBB
    TbbMap tbb_map;
#endif
    const char* note = "tables copy the objects in and out";
    char what[64];
    const Uint stride = 7919;
    const char* plural = count == 1 ? "" : "s";

    snprintf(what, sizeof what, "insert, %d worker%s", count, plural);
    bench_tables_insert_row(
        what, "map+shared_mutex", note, OP_INSERT, OP_DELETE, [&](Uint key) { locked.insert(key); },
        [&] { locked.map.clear(); });
#ifdef DRUX_BENCH_TBB
    bench_tables_insert_row(
        what, "tbb::concurrent_map", note, OP_INSERT, OP_DELETE, [&](Uint key) { tbb_map.emplace(key, key); },
        [&] { tbb_map.clear(); });
#endif

    // Lookups and scans among KEYS keys, each worker its share of n.
    bench_tables_fill(OP_INSERT, [&](Uint key) {
        locked.insert(key);
#ifdef DRUX_BENCH_TBB
        tbb_map.emplace(key, key);
#endif
    });
    snprintf(what, sizeof what, "lookup, %d worker%s", count, plural);
    bench_tables_shared_row(what, "map+shared_mutex", note, OP_LOOKUP, stride,
                            [&](Uint key) { bench_keep(locked.lookup(key)); });
#ifdef DRUX_BENCH_TBB
    bench_tables_shared_row(what, "tbb::concurrent_map", note, OP_LOOKUP, stride, [&](Uint key) {
        auto it = tbb_map.find(key);
        bench_keep(it == tbb_map.end() ? 0 : it->second);
    });
#endif
    snprintf(what, sizeof what, "scan %lu keys, %d worker%s", (unsigned long)RANGE, count, plural);
    const char* scan_note = "a select compiles its specification";
    bench_tables_shared_row(what, "map+shared_mutex", scan_note, OP_SCAN, stride,
                            [&](Uint key) { bench_keep(locked.scan(key, scan_out)); });
#ifdef DRUX_BENCH_TBB
    bench_tables_shared_row(what, "tbb::concurrent_map", scan_note, OP_SCAN, stride,
                            [&](Uint key) { bench_keep(tbb_scan(tbb_map, key, scan_out)); });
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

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
// structure outside the clock and gives back what it grew (a term table
// shrinks as it empties, TBB's clear frees its segments, the std map is
// swapped with an empty one), so every round grows its structure from
// empty.
#include <unordered_map>

#ifdef DRUX_BENCH_TBB
#include <tbb/concurrent_hash_map.h>
#endif

#include "bench/bench_tables.h"
#include "drux/term/qrts_atom.h"

namespace {

const Uint KEYS = 1000000;

// ---------------------------------------------------------------------------
// Term tables on the engine

enum TableOp { OP_INSERT = 1, OP_LOOKUP, OP_DELETE };

Term table_name;

Term tuple2(Term* hp, Term a, Term b)
{
    hp[0] = make_arityval(2);
    hp[1] = a;
    hp[2] = b;
    return make_boxed(hp);
}

void create_table(process* p)
{
    // The atom table exists once the engine has started.
    table_name = am_atom_put("bench_table", 11);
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

void table_op(process* p, int op, Uint key)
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

// ---------------------------------------------------------------------------
// The peers, on threads

using LockedMap = BenchLockedMap<std::unordered_map<Uint, Uint>>;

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

int run_child(int count)
{
    bench_tables_start(count, {KEYS, 256, 500, create_table, table_op});

    LockedMap locked;
#ifdef DRUX_BENCH_TBB
    TbbMap tbb_map;
#endif
    const char* note = "tables copy the objects in and out";
    char what[64];
    const Uint stride = 7919;

    snprintf(what, sizeof what, "insert, %d worker%s", count, count == 1 ? "" : "s");
    bench_tables_insert_row(
        what, "unordered_map+shared_mutex", note, OP_INSERT, OP_DELETE, [&](Uint key) { locked.insert(key); },
        [&] { decltype(locked.map)().swap(locked.map); });
#ifdef DRUX_BENCH_TBB
    bench_tables_insert_row(
        what, "tbb::concurrent_hash_map", note, OP_INSERT, OP_DELETE, [&](Uint key) { tbb_insert(tbb_map, key); },
        [&] { tbb_map.clear(); });
#endif

    // Lookups among KEYS keys, each worker its share of n.
    bench_tables_fill(OP_INSERT, [&](Uint key) {
        locked.insert(key);
#ifdef DRUX_BENCH_TBB
        tbb_insert(tbb_map, key);
#endif
    });
    snprintf(what, sizeof what, "lookup, %d worker%s", count, count == 1 ? "" : "s");
    bench_tables_shared_row(what, "unordered_map+shared_mutex", note, OP_LOOKUP, stride,
                            [&](Uint key) { bench_keep(locked.lookup(key)); });
#ifdef DRUX_BENCH_TBB
    bench_tables_shared_row(what, "tbb::concurrent_hash_map", note, OP_LOOKUP, stride,
                            [&](Uint key) { bench_keep(tbb_lookup(tbb_map, key)); });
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

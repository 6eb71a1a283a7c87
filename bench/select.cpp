// Walks of a whole hash table with match specifications against the loop a
// C++ user would write over a std::unordered_map with the same predicate.
//
//   bench_select            the run (one scheduler)
//   bench_select --child 1  what the parent runs
//
// The table is a public set of {I, I rem 100, 2 * I} for I in [0, 10^6);
// the map holds I -> {I rem 100, 2 * I}. Three walks, each over every
// object:
//   select        [{{'_', '$1', '_'}, [{'<', '$1', 10}], ['$_']}]
//                 10^5 whole objects, copied onto the caller's heap; the
//                 peer copies the matching entries into a vector;
//   match         {'_', 7, '$1'}
//                 10^4 binding lists [2 * I]; the peer collects the values;
//   select_count  [{{'_', '$1', '_'}, [{'<', '$1', 10}], [true]}]
//                 the peer counts with std::count_if.
// A walk is run by a process on the scheduler engine (a native body,
// bench_engine.h) to its end, through every trap it takes. Between walks
// the process drops what the last one left: its results, heap fragments,
// and the off-heap references its continuations made (the compiled
// program's), as its garbage collection would.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "bench/bench_engine.h"
#include "bench/bench_timing.h"
#include "drux/code/qrts_bif_table.h"
#include "drux/db/qrts_db_bif.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/proc/qrts_sched_registers.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_term_offheap.h"

namespace {

const Uint OBJECTS = 1000000;
const Uint HEAP_WORDS = 1024;
const Sint KEEP_BELOW = 10;  // select and select_count: 10^5 objects
const Sint MATCH_REM = 7;    // match: 10^4 objects
// A walk of 10^6 objects traps about once per thousand; far more calls
// than that mean it is not advancing.
const Uint MAX_CALLS_PER_WALK = 100000;

enum Walk { WALK_SELECT, WALK_MATCH, WALK_COUNT, WALKS, WALK_FILL = WALKS };

process* proc;
Term table_name;
Term args[WALKS];  // each walk's second argument, on the heap below the work area
Term* work_start;

// Set by the parent thread while the process waits; then read by the body.
Walk walk;
Uint walks;   // how many walks the body runs
Uint answer;  // the last walk's result count
double walk_ns;  // the processor time of the scheduler thread for them

std::mutex done_mtx;
std::condition_variable done_cnd;
bool done;

const QrtsBifFunction walk_bif[WALKS] = {qts_select_2, qts_match_2, qts_select_count_2};

Term* take(process* p, Uint words)
{
    Term* hp = p->htop;
    p->htop += words;
    return hp;
}

Term tuple(process* p, std::initializer_list<Term> elements)
{
    Term* hp = take(p, elements.size() + 1);
    hp[0] = make_arityval(elements.size());
    std::copy(elements.begin(), elements.end(), hp + 1);
    return make_boxed(hp);
}

Term list(process* p, std::initializer_list<Term> elements)
{
    Term l = NIL;
    for (auto it = std::rbegin(elements); it != std::rend(elements); ++it)
        l = CONS(take(p, 2), *it, l);
    return l;
}

// The heap back to the work area's start: the off-heap references made
// since (they may live in the fragments or in the heap words dropped)
// released, the heap fragments freed.
void drop_results(process* p)
{
    qrts_cleanup_offheap(&p->off_heap);
    p->off_heap.first = nullptr;
    p->off_heap.overhead = 0;
    free_message_buffer(p->heap_frags);
    p->heap_frags = nullptr;
    p->heap_frag_words = 0;
    p->htop = work_start;
}

// Calls f until it answers, following its traps to the functions they name
// with the arguments they leave in the registers.
Term call_to_end(process* p, QrtsBifFunction f, Term a0, Term a1)
{
    Term argv[2] = {a0, a1};
    for (Uint calls = 0; calls < MAX_CALLS_PER_WALK; calls++) {
        p->fail_reason = 0;
        p->reds_left = 4000;
        Term r = f(p, argv, nullptr);
        if (is_value(r) || p->fail_reason != QRTS_FREASON_TRAP)
            return r;
        QrtsBifFunction next = nullptr;
        for (int row = 0; row < QRTS_BIF_SIZE && !next; row++)
            if (&bif_trap_exports__[row].info == p->current_mfa)
                next = bif_table[row].f;
        if (!next || p->live_args > 2) {
            fprintf(stderr, "bench_select: a trap to no built-in function of at most two arguments\n");
            exit(1);
        }
        f = next;
        Term* x = qrts_get_scheduler_data()->registers->x_reg_array;
        std::copy(x, x + p->live_args, argv);
    }
    fprintf(stderr, "bench_select: a walk did not end after %lu calls\n", (unsigned long)MAX_CALLS_PER_WALK);
    exit(1);
}

void fill(process* p)
{
    Term opts = list(p, {am_public, am_named_table});
    Term a[2] = {table_name, opts};
    if (qts_new_2(p, a, nullptr) != table_name) {
        fprintf(stderr, "bench_select: qts:new/2 failed\n");
        exit(1);
    }
    Term dollar1 = am_atom_put("$1", 2);
    Term head = tuple(p, {am_underscore, dollar1, am_underscore});
    Term guard = list(p, {tuple(p, {am_lt, dollar1, make_small(KEEP_BELOW)})});
    args[WALK_SELECT] = list(p, {tuple(p, {head, guard, list(p, {am_dollar_underscore})})});
    args[WALK_MATCH] = tuple(p, {am_underscore, make_small(MATCH_REM), dollar1});
    args[WALK_COUNT] = list(p, {tuple(p, {head, guard, list(p, {am_true})})});
    work_start = p->htop;
    for (Uint i = 0; i < OBJECTS; i++) {
        p->htop = work_start;
        Term obj[2] = {table_name, tuple(p, {make_small((Sint)i), make_small((Sint)(i % 100)),
                                             make_small((Sint)(2 * i))})};
        if (qts_insert_2(p, obj, nullptr) != am_true) {
            fprintf(stderr, "bench_select: qts:insert/2 failed\n");
            exit(1);
        }
    }
    p->htop = work_start;
}

// How many results a walk answered: the list's length, or the count.
Uint results(Term r)
{
    if (is_small(r))
        return (Uint)signed_val(r);
    Uint n = 0;
    for (; is_list(r); r = CDR(list_val(r)))
        n++;
    if (!is_nil(r)) {
        fprintf(stderr, "bench_select: a walk failed\n");
        exit(1);
    }
    return n;
}

int body(process* p)
{
    // The engine's scheduler threads run native bodies and have no register
    // block; the walks' traps leave their arguments in one.
    alignas(QRTS_SCHED_REGS_ALIGNMENT) static QrtsSchedulerRegisters regs{};
    QrtsSchedulerData* esdp = qrts_proc_sched_data(p);
    if (!esdp->registers)
        esdp->registers = &regs;
    if (walk == WALK_FILL) {
        fill(p);
    } else {
        double start = bench_cpu_ns();
        for (Uint i = 0; i < walks; i++) {
            answer = results(call_to_end(p, walk_bif[walk], table_name, args[walk]));
            drop_results(p);
        }
        walk_ns = bench_cpu_ns() - start;
    }
    // Acquire and release: as every change of the state word.
    qthr_atomic32_read_band_mb(&p->state, ~(Sint32)QRTS_PSFLG_ACTIVE);
    std::lock_guard<std::mutex> g(done_mtx);
    done = true;
    done_cnd.notify_all();
    return 1;
}

// Runs n walks (or the fill) on the process and waits; the processor time
// the walks took on the scheduler's thread (as the peer's loop is timed on
// its own).
double engine_run(Walk what, Uint n)
{
    walk = what;
    walks = n;
    done = false;
    qrts_schedule_process(proc, qrts_proc_read_state(proc), 0);
    std::unique_lock<std::mutex> g(done_mtx);
    done_cnd.wait(g, [] { return done; });
    return walk_ns;
}

struct Value {
    Sint rem, twice;
};
struct Row {
    Sint key, rem, twice;
};

bool check(const char* what, Uint project, Uint peer)
{
    if (project == peer)
        return true;
    fprintf(stderr, "bench_select: %s: the table answered %lu results, the loop %lu\n", what,
            (unsigned long)project, (unsigned long)peer);
    return false;
}

int run_child(int)
{
    bench_engine_start(1, body);
    table_name = am_atom_put("bench_select", 12);
    proc = bench_engine_new_process(qrts_schedid2runq(1));
    proc->heap = proc->htop = (Term*)qrts_alloc(QRTS_ALC_T_HEAP, HEAP_WORDS * sizeof(Term));
    proc->heap_size = HEAP_WORDS;
    proc->hend = proc->stop = proc->heap + HEAP_WORDS;
    qrts_init_tables(3, 1);
    engine_run(WALK_FILL, 0);

    std::unordered_map<Sint, Value> map;
    for (Uint i = 0; i < OBJECTS; i++)
        map.emplace((Sint)i, Value{(Sint)(i % 100), (Sint)(2 * i)});
    std::vector<Row> rows;
    std::vector<Sint> values;
    bool ok = true;

    bench_compare(
        "select '$_' with a guard, 10^6 objects", "std::unordered_map loop",
        "10^5 objects copied onto the caller's heap", [](Uint n) { return engine_run(WALK_SELECT, n); },
        [&]() {
            rows.clear();
            for (const auto& [key, v] : map)
                if (v.rem < KEEP_BELOW)
                    rows.push_back(Row{key, v.rem, v.twice});
            return rows.size();
        });
    ok &= check("select", answer, rows.size());

    bench_compare(
        "match with a pattern, 10^6 objects", "std::unordered_map loop", "10^4 binding lists built",
        [](Uint n) { return engine_run(WALK_MATCH, n); },
        [&]() {
            values.clear();
            for (const auto& [key, v] : map)
                if (v.rem == MATCH_REM)
                    values.push_back(v.twice);
            return values.size();
        });
    ok &= check("match", answer, values.size());

    Uint counted = 0;
    bench_compare(
        "select_count with a guard, 10^6 objects", "std::count_if over the map", "",
        [](Uint n) { return engine_run(WALK_COUNT, n); },
        [&]() {
            counted = (Uint)std::count_if(map.begin(), map.end(),
                                          [](const auto& e) { return e.second.rem < KEEP_BELOW; });
            return counted;
        });
    ok &= check("select_count", answer, counted);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 1)
        printf("# select: %lu objects in a public set table, one scheduler\n", (unsigned long)OBJECTS);
    return bench_engine_main("select", argc, argv, {1}, run_child);
}

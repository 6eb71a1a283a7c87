// What the table tests that run processes on the scheduler engine share
// (tests/support/sched_runner.h, native bodies calling the built-in
// functions as generated code does): the engine started with the tables,
// a creator, a checker and one worker per scheduler; calls that retry a
// trap; pairs and option lists built on a process's heap; a process ending
// its activity; and waiting, bounded by a count of yields, for what the
// processes report.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <map>
#include <sched.h>

#include "drux/db/qrts_db.h"
#include "drux/db/qrts_db_bif.h"
#include "drux/proc/qrts_proc_state.h"
#include "sys/start/qrts_layers.h"
#include "tests/drux/proc/sched_test_support.h"

// The processes of one test: a creator and a checker on scheduler 1, and
// worker w on scheduler w + 1 (worker_of maps it back to w); and what they
// report: the creator that the table is made, each worker that it is
// done, the checker its outcome (1 right, -1 wrong).
struct DbEngineProcs {
    process* creator;
    process* checker;
    std::map<process*, int> worker_of;
    std::atomic<bool> created{false};
    std::atomic<int> workers_done{0};
    std::atomic<int> outcome{0};
};

// Starts the engine with `workers` normal schedulers running body, the
// tables with a counter group per scheduler, and spawns the processes with
// heaps of the given words.
inline void db_engine_start(DbEngineProcs* procs, std::function<int(process*)> body, int workers,
                            Uint checker_words, Uint worker_words)
{
    drux_sched_runner_body = std::move(body);
    drux_sched_runner_start(workers, 1, 1);
    qrts_init_tables(3, workers);
    procs->creator = sched_test_spawn_with_heap(qrts_schedid2runq(1), 1024);
    procs->checker = sched_test_spawn_with_heap(qrts_schedid2runq(1), checker_words);
    for (int w = 0; w < workers; w++)
        procs->worker_of[sched_test_spawn_with_heap(qrts_schedid2runq(w + 1), worker_words)] = w;
}

inline void db_engine_schedule(process* p) { qrts_schedule_process(p, qrts_proc_read_state(p), 0); }

// Yields until done() holds, at most a billion times.
inline void db_engine_wait_until(const std::function<bool()>& done)
{
    for (long i = 0; i < 1000000000L && !done(); i++)
        sched_yield();
}

// Runs the creator until the table is made, then every worker until each
// is done, then the checker until its outcome is in; false (a test
// failure) when a phase does not end.
inline bool db_engine_run(DbEngineProcs* procs)
{
    db_engine_schedule(procs->creator);
    db_engine_wait_until([procs] { return procs->created.load(); });
    if (!procs->created) {
        ADD_FAILURE() << "the table was not made";
        return false;
    }
    for (const auto& [p, w] : procs->worker_of)
        db_engine_schedule(p);
    const int workers = (int)procs->worker_of.size();
    db_engine_wait_until([procs, workers] { return procs->workers_done == workers; });
    if (procs->workers_done != workers) {
        ADD_FAILURE() << procs->workers_done.load() << " of " << workers << " workers done";
        return false;
    }
    db_engine_schedule(procs->checker);
    db_engine_wait_until([procs] { return procs->outcome != 0; });
    return procs->outcome != 0;
}

// A built-in function call as generated code makes it: a trap (a busy
// table) calls again.
inline Term db_engine_call(process* p, QrtsBifFunction f, std::initializer_list<Term> args)
{
    Term a[4];
    int n = 0;
    for (Term t : args)
        a[n++] = t;
    for (;;) {
        p->fail_reason = 0;
        Term r = f(p, a, nullptr);
        if (is_value(r) || p->fail_reason != QRTS_FREASON_TRAP)
            return r;
    }
}

// {a, b} on p's heap.
inline Term db_engine_tuple2(process* p, Term a, Term b)
{
    Term* hp = p->htop;
    p->htop += 3;
    hp[0] = make_arityval(2);
    hp[1] = a;
    hp[2] = b;
    return make_boxed(hp);
}

// The list of the terms on p's heap (a table's options).
inline Term db_engine_list(process* p, std::initializer_list<Term> terms)
{
    Term* hp = p->htop;
    p->htop += 2 * terms.size();
    Term list = NIL;
    for (size_t i = terms.size(); i-- > 0;)
        list = CONS(hp + 2 * i, terms.begin()[i], list);
    return list;
}

// The process is done: no scheduler runs it again.
inline void db_engine_deactivate(process* p) { qthr_atomic32_read_band(&p->state, ~(Sint32)QRTS_PSFLG_ACTIVE); }

// Eight processes on eight schedulers use one table with read concurrency
// at once, with each kind of write concurrency: auto (stripe locks,
// decentralized counters), true (stripe locks, one atomic word a counter)
// and false (the table's write lock, whose holder counts without atomic
// additions): mixed counter updates on shared keys, inserts, lookups and
// deletes of keys of their own. No update is lost and every count adds up. The processes run native bodies on the scheduler engine
// (tests/support/sched_runner.h), calling the built-in functions as
// generated code does, so this test runs in every build.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "drux/term/qrts_atom.h"
#include "tests/drux/db/db_engine_support.h"
#include "tests/support/term_text.h"
#include "tests/support/thr_progress_support.h"

namespace {

const int WORKERS = 8;
const int SHARED_KEYS = 16;
const int OPS = DRUX_TEST_EMULATED ? 600 : 3000;  // per worker
const int OPS_PER_SLICE = 40;
Term TABLE;  // the table's name
Term write_concurrency;  // the table's option value

// Set before the processes run, read by their bodies.
DbEngineProcs procs;

std::atomic<int> failures{0};

const auto call = db_engine_call;
const auto tuple2 = db_engine_tuple2;
const auto deactivate = db_engine_deactivate;

void check(bool ok)
{
    if (!ok)
        failures++;
}

struct WorkerState {
    int next_op = 0;
};
WorkerState states[WORKERS];

// Op i of worker w: one increment of a shared counter, then its own key
// {w, i} goes in and is read back; the odd ones go again at once, the even
// ones stay.
void worker_op(process* p, int w, int i)
{
    Term r = call(p, qts_update_counter_3, {TABLE, make_small(i % SHARED_KEYS), make_small(1)});
    check(is_small(r) && signed_val(r) >= 1);
    Term key = tuple2(p, make_small(w), make_small(i));
    check(call(p, qts_insert_2, {TABLE, tuple2(p, key, make_small(i))}) == am_true);
    Term found = call(p, qts_lookup_2, {TABLE, key});
    check(is_list(found) && CDR(list_val(found)) == NIL);
    if (i % 2) {
        check(call(p, qts_delete_2, {TABLE, key}) == am_true);
        check(call(p, qts_member_2, {TABLE, key}) == am_false);
    }
}

int body(process* p)
{
    p->htop = p->heap;
    if (p == procs.creator) {
        Term wc = tuple2(p, am_write_concurrency, write_concurrency), rc = tuple2(p, am_read_concurrency, am_true);
        Term opts = db_engine_list(p, {am_public, am_named_table, wc, rc});
        check(call(p, qts_new_2, {TABLE, opts}) == TABLE);
        for (int k = 0; k < SHARED_KEYS; k++)
            check(call(p, qts_insert_2, {TABLE, tuple2(p, make_small(k), make_small(0))}) == am_true);
        deactivate(p);
        procs.created = true;
        return 10;
    }
    if (p == procs.checker) {
        Sint total = 0;
        for (int k = 0; k < SHARED_KEYS; k++) {
            Term v = call(p, qts_lookup_element_3, {TABLE, make_small(k), make_small(2)});
            total += is_small(v) ? signed_val(v) : -1000000;
        }
        Uint freason;
        DbTable* tb = db_find_table(p, TABLE, DB_ACCESS_READ, DB_LOCK_READ, 0, &freason);
        Sint objects = tb ? qrts_flxctr_read_approx(&tb->counters, DB_COUNTER_OBJECTS) : -1;
        if (tb)
            db_table_unlock(tb, DB_LOCK_READ);
        bool right = total == (Sint)WORKERS * OPS && objects == SHARED_KEYS + WORKERS * OPS / 2 && failures == 0;
        for (int w = 0; right && w < WORKERS; w++)
            for (int i = 0; right && i < OPS; i += 97)
                right = call(p, qts_member_2, {TABLE, tuple2(p, make_small(w), make_small(i))}) ==
                        (i % 2 ? am_false : am_true);
        if (!right)
            fprintf(stderr, "total %ld objects %ld failures %d\n", (long)total, (long)objects, failures.load());
        procs.outcome = right ? 1 : -1;
        deactivate(p);
        return 10;
    }
    int w = procs.worker_of.at(p);
    WorkerState* s = &states[w];
    int end = std::min(s->next_op + OPS_PER_SLICE, OPS);
    for (; s->next_op < end; s->next_op++)
        worker_op(p, w, s->next_op);
    if (s->next_op == OPS) {
        deactivate(p);
        procs.workers_done++;
    }
    return OPS_PER_SLICE;
}

TEST(QtsConcurrency, NoUpdateIsLost)
{
    for (Term wc : {am_auto, am_true, am_false}) {
        drux_test_in_own_process([wc] {
            TABLE = am_atom_put("qts_concurrency", 15);
            write_concurrency = wc;
            db_engine_start(&procs, body, WORKERS, 4096, 4096);
            ASSERT_TRUE(db_engine_run(&procs));
            EXPECT_EQ(procs.outcome.load(), 1) << test_term_text(wc);
            EXPECT_EQ(failures.load(), 0) << test_term_text(wc);
        });
    }
}

}  // namespace

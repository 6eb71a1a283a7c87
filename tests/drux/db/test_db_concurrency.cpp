// Eight processes on eight schedulers use one table with write and read
// concurrency at once: mixed counter updates on shared keys, inserts,
// lookups and deletes of keys of their own. No update is lost and every
// count adds up. The processes run native bodies on the scheduler engine
// (tests/support/sched_runner.h), calling the built-in functions as
// generated code does, so this test runs in every build.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <sched.h>

#include "drux/db/qrts_db.h"
#include "drux/db/qrts_db_bif.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/term/qrts_atom.h"
#include "sys/start/qrts_layers.h"
#include "tests/drux/proc/sched_test_support.h"
#include "tests/support/thr_progress_support.h"

namespace {

const int WORKERS = 8;
const int SHARED_KEYS = 16;
const int OPS = DRUX_TEST_EMULATED ? 600 : 3000;  // per worker
const int OPS_PER_SLICE = 40;
Term TABLE;  // the table's name

// Set before the processes run, read by their bodies.
std::map<process*, int> worker_of;
process* creator = nullptr;
process* checker = nullptr;

std::atomic<bool> created{false};
std::atomic<int> workers_done{0};
std::atomic<int> failures{0};
std::atomic<int> outcome{0};  // 1 the counts add up, -1 they do not

// A built-in function call as generated code makes it: a trap (a busy
// table) calls again.
Term call(process* p, QrtsBifFunction f, std::initializer_list<Term> args)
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

Term tuple2(process* p, Term a, Term b)
{
    Term* hp = p->htop;
    p->htop += 3;
    hp[0] = make_arityval(2);
    hp[1] = a;
    hp[2] = b;
    return make_boxed(hp);
}

void check(bool ok)
{
    if (!ok)
        failures++;
}

void deactivate(process* p) { qthr_atomic32_read_band(&p->state, ~(Sint32)QRTS_PSFLG_ACTIVE); }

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
    if (p == creator) {
        Term opts = NIL;
        const Term words[] = {am_public, am_named_table, tuple2(p, am_write_concurrency, am_auto),
                              tuple2(p, am_read_concurrency, am_true)};
        Term* hp = p->htop;
        p->htop += 2 * 4;
        for (int i = 3; i >= 0; i--)
            opts = CONS(hp + 2 * i, words[i], opts);
        check(call(p, qts_new_2, {TABLE, opts}) == TABLE);
        for (int k = 0; k < SHARED_KEYS; k++)
            check(call(p, qts_insert_2, {TABLE, tuple2(p, make_small(k), make_small(0))}) == am_true);
        deactivate(p);
        created = true;
        return 10;
    }
    if (p == checker) {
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
        outcome = right ? 1 : -1;
        deactivate(p);
        return 10;
    }
    int w = worker_of.at(p);
    WorkerState* s = &states[w];
    int end = std::min(s->next_op + OPS_PER_SLICE, OPS);
    for (; s->next_op < end; s->next_op++)
        worker_op(p, w, s->next_op);
    if (s->next_op == OPS) {
        deactivate(p);
        workers_done++;
    }
    return OPS_PER_SLICE;
}

void wait_for(const std::atomic<bool>& flag)
{
    for (long i = 0; i < 1000000000L && !flag; i++)
        sched_yield();
}

TEST(QtsConcurrency, NoUpdateIsLost)
{
    drux_test_in_own_process([] {
        TABLE = am_atom_put("qts_concurrency", 15);
        drux_sched_runner_body = body;
        drux_sched_runner_start(WORKERS, 1, 1);
        qrts_init_tables(3, WORKERS);
        creator = sched_test_spawn_with_heap(qrts_schedid2runq(1), 1024);
        checker = sched_test_spawn_with_heap(qrts_schedid2runq(1), 4096);
        process* workers[WORKERS];
        for (int w = 0; w < WORKERS; w++) {
            workers[w] = sched_test_spawn_with_heap(qrts_schedid2runq(w + 1), 4096);
            worker_of[workers[w]] = w;
        }
        qrts_schedule_process(creator, qrts_proc_read_state(creator), 0);
        wait_for(created);
        ASSERT_TRUE(created);
        for (process* p : workers)
            qrts_schedule_process(p, qrts_proc_read_state(p), 0);
        for (long i = 0; i < 1000000000L && workers_done < WORKERS; i++)
            sched_yield();
        ASSERT_EQ(workers_done.load(), WORKERS);
        qrts_schedule_process(checker, qrts_proc_read_state(checker), 0);
        for (long i = 0; i < 1000000000L && outcome == 0; i++)
            sched_yield();
        EXPECT_EQ(outcome.load(), 1);
        EXPECT_EQ(failures.load(), 0);
    });
}

}  // namespace

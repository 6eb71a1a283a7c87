// Processes on three schedulers insert into and look up a named table by
// its name while a process on a fourth keeps changing what the name stands
// for: it makes a table under the name, renames it away, makes another
// under the name, deletes the renamed one, deletes the other, and again.
// Every call by name either reaches a table that held the name while the
// call ran, never one that had lost it before, or fails with badarg and
// cause id; every table made under the name is found by it; nothing
// reaches a deleted table, so once the last table is deleted no stored
// object is left.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "drux/term/qrts_atom.h"
#include "tests/drux/db/db_engine_support.h"
#include "tests/support/live_blocks.h"
#include "tests/support/thr_progress_support.h"

namespace {

const int WORKERS = 4;  // worker 0 changes the name, the others use it
const int CHANGES = DRUX_TEST_EMULATED ? 150 : 600;  // a multiple of the cycle's 5 steps
const int PACE = 30;      // the users' operations at least between two changes
const int PATIENCE = 3000;  // their operations at most before a table made is found
const int OPS_PER_SLICE = 25;
Term NAME;  // what the users call the table
Term AWAY;  // where the renamed table goes

DbEngineProcs procs;
std::atomic<int> failures{0};
std::atomic<long> used{0};  // the users' operations so far
std::atomic<bool> changed{false};  // every change made
// The tables made under the name so far: table n holds the marker {-1, n},
// put in before n is counted here. seen: the highest marker users found.
std::atomic<long> made{0};
std::atomic<long> seen{0};
long used_before;  // at the end of the last change
int next_op[WORKERS];
DruxTestLiveBlocks* blocks;

const auto call = db_engine_call;
const auto tuple2 = db_engine_tuple2;

void check(bool ok, const char* what)
{
    if (!ok && failures++ == 0)
        fprintf(stderr, "qts_name_race: %s\n", what);
}

bool failed_with_id(process* p, Term r)
{
    return is_non_value(r) && p->fail_reason == (QRTS_FREASON_BADARG | QRTS_FREASON_F_CAUSE) && p->fvalue == am_id;
}

// Step i of the cycle: make a table under NAME, rename it to AWAY, make
// another under NAME, delete AWAY, delete NAME.
void change(process* p, int i)
{
    switch (i % 5) {
    case 0:
    case 2: {
        // Made under a name of its own, marked, then renamed to NAME: this
        // process reaches it by name only through NAME's own lookups.
        char own[32];
        snprintf(own, sizeof own, "qts_name_race_%d", i);
        Term t = am_atom_put(own, strlen(own));
        Term wc = tuple2(p, am_write_concurrency, am_true);
        check(call(p, qts_new_2, {t, db_engine_list(p, {am_public, am_named_table, wc})}) == t, "new");
        check(call(p, qts_insert_2, {t, tuple2(p, make_small(-1), make_small(made + 1))}) == am_true, "marker");
        check(call(p, qts_rename_2, {t, NAME}) == NAME, "rename to the name");
        made++;
        break;
    }
    case 1:
        check(call(p, qts_rename_2, {NAME, AWAY}) == AWAY, "rename");
        break;
    default:
        // Reductions enough to free the contents in one call.
        p->reds_left = 1 << 20;
        check(call(p, qts_delete_1, {i % 5 == 3 ? AWAY : NAME}) == am_true, "delete");
        break;
    }
}

// Whether change i may be made: the users made PACE operations since the
// last change, and found the table it made, if it made one (when they do
// not within PATIENCE operations, that is a failure).
bool may_change(int i)
{
    if (i == 0)
        return true;
    long since = used - used_before;
    int last = (i - 1) % 5;
    if ((last == 0 || last == 2) && seen != made) {
        if (since < PATIENCE)
            return false;
        check(false, "a table made under the name was never found");
    }
    return since >= PACE;
}

// An insert, and a lookup of the marker: a table found by name is the one
// made last when the call began, or a later one.
void use(process* p, int w, int i)
{
    long floor = made;
    Term r = call(p, qts_insert_2, {NAME, tuple2(p, make_small(i % 64), make_small(w))});
    check(r == am_true || failed_with_id(p, r), "insert");
    r = call(p, qts_lookup_2, {NAME, make_small(-1)});
    check(is_nil(r) || is_list(r) || failed_with_id(p, r), "lookup");
    if (is_value(r) && is_list(r)) {
        long marker = signed_val(tuple_val(CAR(list_val(r)))[2]);
        check(marker >= floor, "an older table found by name");
        for (long s = seen; marker > s && !seen.compare_exchange_weak(s, marker);) {
        }
    }
}

int body(process* p)
{
    p->htop = p->heap;
    if (p == procs.creator) {
        db_engine_deactivate(p);
        procs.created = true;
        return 1;
    }
    if (p == procs.checker) {
        bool gone = failed_with_id(p, call(p, qts_lookup_2, {NAME, make_small(0)})) &&
                    failed_with_id(p, call(p, qts_lookup_2, {AWAY, make_small(0)}));
        if (!gone || blocks->live() != 0)
            fprintf(stderr, "qts_name_race: tables gone %d, objects left %ld\n", gone, blocks->live());
        procs.outcome = gone && blocks->live() == 0 && failures == 0 ? 1 : -1;
        db_engine_deactivate(p);
        return 10;
    }
    int w = procs.worker_of.at(p);
    if (w == 0 && may_change(next_op[0])) {
        change(p, next_op[0]++);
        used_before = used;
        changed = next_op[0] == CHANGES;
    }
    for (int i = 0; w > 0 && i < OPS_PER_SLICE; i++) {
        p->htop = p->heap;
        use(p, w, next_op[w]++);
        used++;
    }
    if (changed) {
        db_engine_deactivate(p);
        procs.workers_done++;
    }
    return OPS_PER_SLICE;
}

TEST(QtsNameRace, CallsByNameReachOnlyTheTableHoldingIt)
{
    drux_test_in_own_process([] {
        NAME = am_atom_put("qts_name_race", 13);
        AWAY = am_atom_put("qts_name_race_away", 18);
        // Installed before the schedulers start and kept to the process's end:
        // they free table records in their aux work after the run.
        static DruxTestLiveBlocks live({QRTS_ALC_T_DB_TERM});
        blocks = &live;
        db_engine_start(&procs, body, WORKERS, 1024, 1024);
        ASSERT_TRUE(db_engine_run(&procs));
        EXPECT_EQ(procs.outcome.load(), 1);
        EXPECT_EQ(failures.load(), 0);
    });
}

}  // namespace

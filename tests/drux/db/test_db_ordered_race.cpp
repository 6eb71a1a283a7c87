// Eight processes on eight schedulers write one ordered_set table with write
// concurrency at once: each inserts and deletes keys of a range of its own,
// all of them update counters in one shared range and insert and delete
// their own objects in another. The contention splits the table into base
// nodes (its statistics show it) while every operation stays right: the
// final contents, walked key by key across the base nodes, are the model's.
// When the contention stops, one process writing alone joins the base nodes
// into one again. The processes run native bodies on the scheduler engine
// (tests/support/sched_runner.h), calling the built-in functions as
// generated code does, so the tree's code runs on plain threads in every
// build, ThreadSanitizer's included.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "drux/term/qrts_atom.h"
#include "tests/drux/db/db_engine_support.h"
#include "tests/support/thr_progress_support.h"

namespace {

const int WORKERS = 8;
const int SHARED_KEYS = 16;
const int OPS = DRUX_TEST_EMULATED ? 400 : 2000;  // per worker, at least
const int MAX_OPS = 40 * OPS;                        // while no split was seen
const int OPS_PER_SLICE = 40;
const int JOIN_ROUNDS = 400;
// Key ranges: {0, K} shared counters, {1 + W, I} worker W's own, {9, K}
// objects {{9, K}, W} every worker inserts and deletes again.
const int SHARED = 0, OWN = 1, TRANSIENT = 9;
Term TABLE;

DbEngineProcs procs;

std::atomic<int> failures{0};
std::atomic<bool> split_seen{false};
std::atomic<int> ops_done[WORKERS];
std::atomic<Uint> most_base_nodes{0};
std::atomic<Uint> base_nodes_after_join{0};

const auto call = db_engine_call;
const auto tuple2 = db_engine_tuple2;
const auto deactivate = db_engine_deactivate;

Term key(process* p, int range, int i) { return tuple2(p, make_small(range), make_small(i)); }

void check(bool ok)
{
    if (!ok)
        failures++;
}

CATreeStats table_stats(process* p)
{
    CATreeStats st{};
    Uint freason;
    DbTable* tb = db_find_table(p, TABLE, DB_ACCESS_READ, DB_LOCK_READ, 0, &freason);
    if (tb) {
        db_calc_stats_catree(tb, &st);
        db_table_unlock(tb, DB_LOCK_READ);
    }
    return st;
}

// Op i of worker w: a counter of the shared range, its own key {1 + w, i}
// in (the odd ones out again at once), and a transient object in and out.
void worker_op(process* p, int w, int i)
{
    Term r = call(p, qts_update_counter_3, {TABLE, key(p, SHARED, i % SHARED_KEYS), make_small(1)});
    check(is_small(r) && signed_val(r) >= 1);
    Term own = key(p, OWN + w, i);
    check(call(p, qts_insert_2, {TABLE, tuple2(p, own, make_small(i))}) == am_true);
    check(is_list(call(p, qts_lookup_2, {TABLE, own})));
    if (i % 2)
        check(call(p, qts_delete_2, {TABLE, own}) == am_true);
    Term obj = tuple2(p, key(p, TRANSIENT, i % 64), make_small(w));
    call(p, qts_insert_2, {TABLE, obj});
    check(call(p, qts_delete_object_2, {TABLE, obj}) == am_true);
}

// The table walked with first/next against the model: the counters, then
// each worker's even keys, nothing else (of each transient key, the owner
// of the last insert deleted it after).
bool contents_right(process* p)
{
    std::vector<std::pair<int, int>> want;
    for (int k = 0; k < SHARED_KEYS; k++)
        want.push_back({SHARED, k});
    Sint per_counter[SHARED_KEYS] = {};
    for (int w = 0; w < WORKERS; w++) {
        for (int i = 0; i < ops_done[w]; i++)
            per_counter[i % SHARED_KEYS]++;
        for (int i = 0; i < ops_done[w]; i += 2)
            want.push_back({OWN + w, i});
    }
    p->htop = p->heap;
    size_t n = 0;
    for (Term k = call(p, qts_first_1, {TABLE}); k != am_dollar_end_of_table; n++) {
        if (n >= want.size() || !is_tuple_arity(k, 2) || tuple_val(k)[1] != make_small(want[n].first) ||
            tuple_val(k)[2] != make_small(want[n].second)) {
            fprintf(stderr, "key %zu differs\n", n);
            return false;
        }
        p->htop = p->heap;
        k = call(p, qts_next_2, {TABLE, key(p, want[n].first, want[n].second)});
    }
    if (n != want.size()) {
        fprintf(stderr, "%zu keys, %zu wanted\n", n, want.size());
        return false;
    }
    for (int c = 0; c < SHARED_KEYS; c++) {
        p->htop = p->heap;
        if (call(p, qts_lookup_element_3, {TABLE, key(p, SHARED, c), make_small(2)}) != make_small(per_counter[c]))
            return false;
    }
    return true;
}

int body(process* p)
{
    if (p == procs.creator) {
        p->htop = p->heap;
        Term wc = tuple2(p, am_write_concurrency, am_true);
        Term opts = db_engine_list(p, {am_public, am_named_table, am_ordered_set, wc});
        check(call(p, qts_new_2, {TABLE, opts}) == TABLE);
        for (int k = 0; k < SHARED_KEYS; k++)
            check(call(p, qts_insert_2, {TABLE, tuple2(p, key(p, SHARED, k), make_small(0))}) == am_true);
        deactivate(p);
        procs.created = true;
        return 10;
    }
    if (p == procs.checker) {
        bool right = failures == 0 && contents_right(p);
        // Alone now: uncontended writes bring the statistics down until the
        // base nodes join.
        for (int round = 0; round < JOIN_ROUNDS && table_stats(p).base_nodes > 1; round++) {
            for (int w = 0; w < WORKERS; w++) {
                for (int i = 0; i < ops_done[w]; i += 2) {
                    p->htop = p->heap;
                    call(p, qts_insert_2, {TABLE, tuple2(p, key(p, OWN + w, i), make_small(i))});
                }
            }
        }
        base_nodes_after_join = table_stats(p).base_nodes;
        p->htop = p->heap;
        right = right && contents_right(p);
        procs.outcome = right ? 1 : -1;
        deactivate(p);
        return 10;
    }
    p->htop = p->heap;
    int w = procs.worker_of.at(p);
    int i = ops_done[w];
    int end = i + OPS_PER_SLICE;
    for (; i < end; i++) {
        p->htop = p->heap;
        worker_op(p, w, i);
    }
    ops_done[w] = i;
    CATreeStats st = table_stats(p);
    Uint seen = most_base_nodes.load();
    while (st.base_nodes > seen && !most_base_nodes.compare_exchange_weak(seen, st.base_nodes))
        ;
    if (st.base_nodes > 1)
        split_seen = true;
    if ((i >= OPS && split_seen) || i >= MAX_OPS) {
        deactivate(p);
        procs.workers_done++;
    }
    return OPS_PER_SLICE;
}

TEST(QtsOrderedRace, SplitUnderContentionJoinAfterNothingLost)
{
    drux_test_in_own_process([] {
        TABLE = am_atom_put("qts_ordered_race", 16);
        db_engine_start(&procs, body, WORKERS, 1024, 1024);
        ASSERT_TRUE(db_engine_run(&procs));
        EXPECT_EQ(procs.outcome.load(), 1);
        EXPECT_EQ(failures.load(), 0);
        EXPECT_TRUE(split_seen) << "the contention never split a base node";
        EXPECT_EQ(base_nodes_after_join.load(), 1u) << "most base nodes seen: " << most_base_nodes.load();
    });
}

}  // namespace

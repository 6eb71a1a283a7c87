// Flexible counters: plain and decentralized sets, slot lines, and exact
// snapshots through thread progress, whose later operations this program
// runs by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sched.h>
#include <thread>
#include <utility>
#include <vector>

#include "drux/db/qrts_flxctr.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/proc/qrts_run_queue.h"
#include "tests/drux/db/db_test_support.h"
#include "tests/support/sig_support.h"
#include "tests/support/thr_progress_support.h"

// The later operations of thread progress wait here until a test lets
// thread progress pass; cleanups (freed records) run at once.
static std::vector<std::pair<void (*)(void*), void*>> later_ops;

void qrts_schedule_thr_prgr_later_op(void (*func)(void*), void* arg, QrtsThrPrgrLaterOp* lop)
{
    later_ops.push_back({func, arg});
}
void qrts_schedule_thr_prgr_later_cleanup_op(void (*func)(void*), void* arg, QrtsThrPrgrLaterOp* lop, UWord size)
{
    func(arg);
}
void qrts_schedule_misc_aux_work(int ix, void (*func)(void*), void* arg) { ADD_FAILURE() << "misc aux work"; }
void qrts_schedule_multi_misc_aux_work(int ignore_self, int min_no, int max_no, void (*func)(void*), void* arg)
{
    ADD_FAILURE() << "misc aux work";
}

namespace {

const int GROUPS = 3;

void pass_thread_progress(void)
{
    std::vector<std::pair<void (*)(void*), void*>> ops;
    ops.swap(later_ops);
    for (auto& op : ops)
        op.first(op.second);
}

struct Flxctr : testing::Test {
    process* a = nullptr;
    process* b = nullptr;

    void SetUp() override
    {
        db_test_init(GROUPS);
        const Uint32 state = qrts_psflgs_all_prio(QRTS_PRIORITY_NORMAL) | QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING;
        a = drux_test_spawn_receiver(state, 64, 0x2, qrts_schedid2runq(1));
        b = drux_test_spawn_receiver(state, 64, 0x2, qrts_schedid2runq(1));
        qrts_proc_lock(a, QRTS_PROC_LOCK_MAIN);
        qrts_proc_lock(b, QRTS_PROC_LOCK_MAIN);
    }
    void TearDown() override
    {
        EXPECT_TRUE(later_ops.empty());
        qrts_proc_unlock(b, QRTS_PROC_LOCK_MAIN);
        qrts_proc_unlock(a, QRTS_PROC_LOCK_MAIN);
        drux_test_drain_run_queue(qrts_schedid2runq(1));
        drux_test_unspawn_receiver(b);
        drux_test_unspawn_receiver(a);
    }

    static bool suspended(process* p) { return qrts_proc_read_state(p) & QRTS_PSFLG_SUSPENDED; }
};

TEST_F(Flxctr, PlainCountersAreAtomicWordsAndSnapshotAtOnce)
{
    FlexibleCounter c;
    qrts_flxctr_init(&c, 0, 2, QRTS_ALC_T_QTS_DECENTRALIZED_CTRS);
    EXPECT_EQ(qrts_flxctr_nr_of_allocated_bytes(&c), 0u);
    qrts_flxctr_add(&c, 0, 40);
    qrts_flxctr_inc(&c, 0);
    qrts_flxctr_dec(&c, 1);
    EXPECT_EQ(qrts_flxctr_read_approx(&c, 0), 41);
    EXPECT_EQ(qrts_flxctr_read_approx(&c, 1), -1);
    FlexibleCounterSnapshotResult r = qrts_flxctr_snapshot(&c, QRTS_ALC_T_QTS_DECENTRALIZED_CTRS, a);
    EXPECT_EQ(r.kind, QRTS_FLXCTR_SNAPSHOT_DONE);
    EXPECT_EQ(r.values[0], 41);
    EXPECT_EQ(r.values[1], -1);
    EXPECT_FALSE(suspended(a));
    EXPECT_FALSE(qrts_flxctr_is_snapshot_ongoing(&c));
    qrts_flxctr_reset(&c, 0);
    EXPECT_EQ(qrts_flxctr_read_approx(&c, 0), 0);
    qrts_flxctr_destroy(&c, QRTS_ALC_T_QTS_DECENTRALIZED_CTRS);
}

TEST_F(Flxctr, EachSchedulerGroupAddsToItsOwnLine)
{
    EXPECT_EQ(qrts_flxctr_nr_of_slots, GROUPS + 1);
    FlexibleCounter c;
    qrts_flxctr_init(&c, 1, 2, QRTS_ALC_T_QTS_DECENTRALIZED_CTRS);
    EXPECT_EQ(qrts_flxctr_nr_of_allocated_bytes(&c), (Uint)(GROUPS + 1) * 64 + 80);
    FlexibleCounterArray* arr = c.array.load();
    EXPECT_EQ(((UWord)arr + sizeof(FlexibleCounterArray)) % 64, 0u) << "the lines are cache lines";
    for (int slot = 0; slot <= GROUPS; slot++) {
        qrts_flxctr_set_slot(slot);
        qrts_flxctr_add(&c, 1, slot + 1);
    }
    qrts_flxctr_set_slot(0);
    for (int slot = 0; slot <= GROUPS; slot++) {
        EXPECT_EQ(qrts_flxctr_line__(arr, slot)[1].load(), slot + 1);
        EXPECT_EQ(qrts_flxctr_line__(arr, slot)[0].load(), 0);
    }
    EXPECT_EQ(qrts_flxctr_read_approx(&c, 1), 1 + 2 + 3 + 4);
    qrts_flxctr_reset(&c, 1);
    EXPECT_EQ(qrts_flxctr_read_approx(&c, 1), 0);
    qrts_flxctr_destroy(&c, QRTS_ALC_T_QTS_DECENTRALIZED_CTRS);
}

// Two processes ask for a snapshot at once: one gets the trap term, the
// other waits for thread progress and then repeats. The sums move into the
// new array, so the counters keep their values.
TEST_F(Flxctr, TwoConcurrentSnapshots)
{
    FlexibleCounter c;
    qrts_flxctr_init(&c, 1, 2, QRTS_ALC_T_QTS_DECENTRALIZED_CTRS);
    qrts_flxctr_add(&c, 0, 5);
    qrts_flxctr_set_slot(2);
    qrts_flxctr_add(&c, 1, 7);
    qrts_flxctr_set_slot(0);

    FlexibleCounterSnapshotResult ra = qrts_flxctr_snapshot(&c, QRTS_ALC_T_QTS_DECENTRALIZED_CTRS, a);
    ASSERT_EQ(ra.kind, QRTS_FLXCTR_SNAPSHOT_TRAPPED);
    EXPECT_TRUE(qrts_flxctr_is_snapshot_result(ra.trap_term));
    EXPECT_TRUE(suspended(a));
    EXPECT_EQ(a->reds_left, 0);
    EXPECT_TRUE(qrts_flxctr_is_snapshot_ongoing(&c));

    FlexibleCounterSnapshotResult rb = qrts_flxctr_snapshot(&c, QRTS_ALC_T_QTS_DECENTRALIZED_CTRS, b);
    EXPECT_EQ(rb.kind, QRTS_FLXCTR_SNAPSHOT_RETRY);
    EXPECT_TRUE(suspended(b));
    EXPECT_EQ(qrts_flxctr_suspend_until_thr_prg_if_snapshot_ongoing(&c, b), 1);

    // Additions in between go to the new array.
    qrts_flxctr_add(&c, 0, 3);
    pass_thread_progress();
    EXPECT_FALSE(suspended(a));
    EXPECT_FALSE(suspended(b));
    EXPECT_FALSE(qrts_flxctr_is_snapshot_ongoing(&c));
    EXPECT_EQ(qrts_flxctr_get_snapshot_result_after_trap(ra.trap_term, 0), 5);
    EXPECT_EQ(qrts_flxctr_get_snapshot_result_after_trap(ra.trap_term, 1), 7);
    EXPECT_EQ(qrts_flxctr_read_approx(&c, 0), 8);
    EXPECT_EQ(qrts_flxctr_read_approx(&c, 1), 7);
    EXPECT_EQ(qrts_flxctr_line__(c.array.load(), 0)[1].load(), 7) << "the old sums sit in line 0";

    // b repeats its call.
    rb = qrts_flxctr_snapshot(&c, QRTS_ALC_T_QTS_DECENTRALIZED_CTRS, b);
    ASSERT_EQ(rb.kind, QRTS_FLXCTR_SNAPSHOT_TRAPPED);
    pass_thread_progress();
    EXPECT_EQ(qrts_flxctr_get_snapshot_result_after_trap(rb.trap_term, 0), 8);
    EXPECT_EQ(qrts_flxctr_get_snapshot_result_after_trap(rb.trap_term, 1), 7);
    EXPECT_FALSE(qrts_flxctr_is_snapshot_result(make_small(1)));
    qrts_flxctr_destroy(&c, QRTS_ALC_T_QTS_DECENTRALIZED_CTRS);
}

// Adders on threads of their own keep adding while snapshots swap the
// array under them, round after round. Thread progress is played by the
// test: the finishing step runs once every adder has completed an addition
// begun after the swap (each ends an addition with a full barrier, as a
// progress point does), or has stopped. No addition is lost, and each
// snapshot lies between what was added before it began and after it
// finished (up to 200 rounds, as long as the adders run).
TEST_F(Flxctr, SnapshotsRaceWithAdders)
{
    const int ADDERS = 3;
    const long ADDS = DRUX_TEST_EMULATED ? 20000 : 200000;  // per adder
    static QrtsSchedulerData adder_data[ADDERS];
    FlexibleCounter c;
    qrts_flxctr_init(&c, 1, 1, QRTS_ALC_T_QTS_DECENTRALIZED_CTRS);
    // Additions each adder has completed; seq_cst with the fences below.
    std::atomic<long> done[ADDERS] = {};
    std::vector<std::thread> adders;
    for (int i = 0; i < ADDERS; i++)
        adders.emplace_back([&, i] {
            qrts_set_scheduler_data(&adder_data[i]);
            qrts_flxctr_set_slot(i % (GROUPS + 1));
            for (long n = 1; n <= ADDS; n++) {
                qrts_flxctr_add(&c, 0, 1);
                done[i].store(n);
                std::atomic_thread_fence(std::memory_order_seq_cst);
            }
        });
    auto total = [&] {
        long sum = 0;
        for (auto& d : done)
            sum += d.load();
        return sum;
    };
    // At least one round; more while the adders run, up to a bound.
    int rounds = 0;
    do {
        long before = total();
        FlexibleCounterSnapshotResult r = qrts_flxctr_snapshot(&c, QRTS_ALC_T_QTS_DECENTRALIZED_CTRS, a);
        ASSERT_EQ(r.kind, QRTS_FLXCTR_SNAPSHOT_TRAPPED);
        long seen[ADDERS];
        for (int i = 0; i < ADDERS; i++)
            seen[i] = done[i].load();
        for (int i = 0; i < ADDERS; i++)
            while (done[i].load() < std::min(seen[i] + 2, ADDS))
                sched_yield();
        pass_thread_progress();
        long after = total();
        Sint64 v = qrts_flxctr_get_snapshot_result_after_trap(r.trap_term, 0);
        EXPECT_LE(before, v);
        EXPECT_LE(v, after);
    } while (total() < ADDERS * ADDS && ++rounds < 200);
    for (std::thread& t : adders)
        t.join();
    EXPECT_EQ(qrts_flxctr_read_approx(&c, 0), ADDERS * ADDS);
    qrts_flxctr_destroy(&c, QRTS_ALC_T_QTS_DECENTRALIZED_CTRS);
}

// A counter destroyed while its snapshot is pending leaves both arrays to
// the finishing step; the asker still reads its values.
TEST_F(Flxctr, DestroyedWhileASnapshotIsPending)
{
    FlexibleCounter c;
    qrts_flxctr_init(&c, 1, 1, QRTS_ALC_T_QTS_DECENTRALIZED_CTRS);
    qrts_flxctr_add(&c, 0, 11);
    FlexibleCounterSnapshotResult r = qrts_flxctr_snapshot(&c, QRTS_ALC_T_QTS_DECENTRALIZED_CTRS, a);
    ASSERT_EQ(r.kind, QRTS_FLXCTR_SNAPSHOT_TRAPPED);
    FlexibleCounterArray* current = c.array.load();
    qrts_flxctr_destroy(&c, QRTS_ALC_T_QTS_DECENTRALIZED_CTRS);
    EXPECT_EQ(current->snapshot.load(), 2);
    pass_thread_progress();
    EXPECT_FALSE(suspended(a));
    EXPECT_EQ(qrts_flxctr_get_snapshot_result_after_trap(r.trap_term, 0), 11);
}

TEST(FlxctrSlots, WithoutGroupsEverySchedulerSharesOneLine)
{
    drux_test_in_own_process([] {
        drux_test_init_process_table();
        qrts_flxctr_setup(0);
        EXPECT_EQ(qrts_flxctr_nr_of_slots, 1);
        FlexibleCounter c;
        qrts_flxctr_init(&c, 1, 1, QRTS_ALC_T_QTS_DECENTRALIZED_CTRS);
        EXPECT_EQ(qrts_flxctr_nr_of_allocated_bytes(&c), 144u);
        qrts_flxctr_add(&c, 0, 2);
        EXPECT_EQ(qrts_flxctr_line__(c.array.load(), 0)[0].load(), 2);
        qrts_flxctr_destroy(&c, QRTS_ALC_T_QTS_DECENTRALIZED_CTRS);
        EXPECT_EQ(qrts_flxctr_debug_memory_usage(), -1);
    });
}

}  // namespace

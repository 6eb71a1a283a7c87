// Scheduler records and run queues as start-up makes them, the wake-up
// rules derived from the keyword levels, and the count of empty run queues.
#include <gtest/gtest.h>

#include "drux/proc/qrts_run_queue.h"
#include "drux/proc/qrts_sched_settings.h"
#include "sys/start/qrts_layers.h"
#include "tests/support/proc_support.h"
#include "tests/support/thr_progress_support.h"

namespace {

// The three counts differ, so a pool sized or indexed with the wrong one changes an expected
// value: 4 + 2 + 3 gives 9 schedulers in total, and the two dirty queues come at indexes 4 and 5.
const int N = 4, DCPU = 2, DIO = 3;

struct RunQueueTest : testing::Test {
    static void SetUpTestSuite()
    {
        // The initialiser of a static local runs once per process, so a repeated suite set-up does
        // not initialise the runtime again. The tests therefore share one set of queues, and each
        // must put back what it changes.
        static bool done = [] {
            drux_test_main_thread_leads();
            qrts_early_init_scheduling(N + DCPU + 1);
            // Wake-up levels that the records derive their rules from.
            qrts_sched_set_wakeup_other_threshold(QRTS_SCHED_TYPE_NORMAL, "very_low");
            qrts_sched_set_wakeup_other_threshold(QRTS_SCHED_TYPE_DIRTY_CPU, "low");
            qrts_sched_set_wakeup_other_threshold(QRTS_SCHED_TYPE_DIRTY_IO, "high");
            const QrtsSchedulerCounts counts = {N, N, DCPU, DCPU, DIO};
            // Comes after the three levels are set, since the rules are derived from them here;
            // the limits checked further down depend on this order.
            qrts_init_processes(4, 1024, 0, &counts);
            return true;
        }();
        (void)done;
    }
};

TEST_F(RunQueueTest, EachSchedulerHasItsQueueAndRecord)
{
    for (int i = 1; i <= N; i++) {
        // Scheduler numbers start at 1 but queues and records at 0: scheduler 1 has queue 0 and
        // record 0, yet sleep record 1.
        QrtsRunQueue* rq = qrts_schedid2runq(i);
        EXPECT_EQ(rq->ix, i - 1);
        QrtsSchedulerData* esdp = rq->scheduler;
        ASSERT_EQ(esdp, &qrts_aligned_scheduler_data[i - 1]);
        EXPECT_EQ(esdp->type, QRTS_SCHED_TYPE_NORMAL);
        EXPECT_EQ(esdp->no, (Uint)i);
        EXPECT_EQ(esdp->dirty_no, 0u);
        EXPECT_EQ(esdp->run_queue, rq);
        EXPECT_EQ(esdp->ssi, &qrts_aux_work_sleep_info[i]);  // index 0 is the first aux thread's
        EXPECT_EQ(esdp->ssi->esdp, esdp);
        EXPECT_EQ(esdp->shadow_process, nullptr);
        EXPECT_EQ(esdp->registers, nullptr);  // carved out when its thread starts
        // Compares the whole flag word: a new queue is marked non-empty although nothing was put
        // in it, which is why the count of empty queues starts at 0.
        EXPECT_EQ(qrts_runq_flags(rq), (Uint32)QRTS_RUNQ_FLG_NONEMPTY);
        EXPECT_TRUE(qrts_runq_is_normal(rq));
    }
    EXPECT_EQ(qrts_schedid2runq(1), &qrts_aligned_run_queues[0]);
    EXPECT_EQ(qrts_dirty_cpu_runq()->ix, N);
    EXPECT_EQ(qrts_dirty_io_runq()->ix, N + 1);
    EXPECT_EQ(qrts_no_total_schedulers, N + DCPU + DIO);

    const struct {
        QrtsSchedulerData* records;
        int count, type;
        QrtsRunQueue* rq;
    } pools[] = {{qrts_aligned_dirty_cpu_scheduler_data, DCPU, QRTS_SCHED_TYPE_DIRTY_CPU, qrts_dirty_cpu_runq()},
                 {qrts_aligned_dirty_io_scheduler_data, DIO, QRTS_SCHED_TYPE_DIRTY_IO, qrts_dirty_io_runq()}};
    for (auto& pool : pools) {
        EXPECT_FALSE(qrts_runq_is_normal(pool.rq));
        // A dirty pool shares one queue, so the queue can point back to one record only, while
        // each record of the pool points to that queue.
        EXPECT_EQ(pool.rq->scheduler, &pool.records[0]);  // the pool's first
        for (int j = 1; j <= pool.count; j++) {
            QrtsSchedulerData* esdp = &pool.records[j - 1];
            EXPECT_EQ(esdp->type, pool.type);
            // Dirty records are numbered from 1 within their own pool and have 0 as their normal
            // number, the reverse of normal records.
            EXPECT_EQ(esdp->no, 0u);
            EXPECT_EQ(esdp->dirty_no, (Uint)j);
            EXPECT_EQ(esdp->run_queue, pool.rq);
            EXPECT_EQ(esdp->sched_wall_time.enabled, 1u);
            EXPECT_EQ(qthr_atomic_read(&esdp->sched_wall_time.working_start), -1);
            ASSERT_NE(esdp->registers, nullptr);
            EXPECT_EQ((UWord)esdp->registers % QRTS_CACHE_LINE_SIZE, 0u);
            process* shadow = esdp->shadow_process;
            ASSERT_NE(shadow, nullptr);
            EXPECT_EQ(qrts_proc_read_state(shadow), QRTS_PSFLG_DIRTY_RUNNING | QRTS_PSFLG_PROXY | QRTS_PSFLG_ACTIVE);
            EXPECT_EQ(shadow->fixed_flags, (Uint32)QRTS_PROC_FIXED_DIRTY_SHADOW);
            EXPECT_EQ(shadow->id, QRTS_INVALID_PID);
        }
    }
    // Both dirty pools lie in one array: with DCPU = 2, the first IO record directly follows the
    // second CPU record.
    EXPECT_EQ(qrts_aligned_dirty_io_scheduler_data, qrts_aligned_dirty_cpu_scheduler_data + DCPU);
}

TEST_F(RunQueueTest, WakeUpRulesComeFromTheKeywordLevels)
{
    const struct {
        int type;
        Sint32 limit;
        int shift;
        // For a negative shift the mask holds the bits a 32-bit right shift can leave: 0xffffffff
        // >> 5 is 0x07ffffff, and >> 2 is 0x3fffffff. The positive shift keeps all bits.
        Uint32 mask;
    } cases[] = {{QRTS_SCHED_TYPE_NORMAL, 400, -5, 0x07ffffff},
                 {QRTS_SCHED_TYPE_DIRTY_CPU, 4000, -2, 0x3fffffff},
                 {QRTS_SCHED_TYPE_DIRTY_IO, 200000, 1, 0xffffffff}};
    for (auto c : cases) {
        const QrtsSchedWakeupOtherParams& wo = qrts_sched_wakeup_other_params[c.type];
        EXPECT_EQ(wo.limit, c.limit) << c.type;
        EXPECT_EQ(wo.dec_shift, c.shift) << c.type;
        EXPECT_EQ(wo.dec_mask, c.mask) << c.type;
    }
}

TEST_F(RunQueueTest, EmptyAndNonEmptyQueuesAreCounted)
{
    QrtsRunQueue* rq = qrts_schedid2runq(2);
    auto empty_count = [] { return qthr_atomic32_read(&qrts_no_empty_run_queues); };
    // The changes below are checked against absolute counts, so the test stops here unless no
    // normal queue is marked empty.
    ASSERT_EQ(empty_count(), 0);
    qrts_runq_lock(rq);
    qrts_empty_runq(rq);
    qrts_empty_runq(rq);  // already empty: counted once
    EXPECT_EQ(empty_count(), 1);
    EXPECT_FALSE(qrts_runq_flags(rq) & QRTS_RUNQ_FLG_NONEMPTY);
    qrts_non_empty_runq(rq);
    // The repeated call must not count down again: the counter goes from 1 to 0 and stays there.
    qrts_non_empty_runq(rq);
    EXPECT_EQ(empty_count(), 0);
    qrts_runq_unlock(rq);

    // Dirty queues are not counted.
    QrtsRunQueue* drq = qrts_dirty_cpu_runq();
    qrts_runq_lock(drq);
    qrts_empty_runq(drq);
    EXPECT_EQ(empty_count(), 0);
    // Restores the mark on the shared dirty queue for whichever test runs next.
    qrts_non_empty_runq(drq);
    qrts_runq_unlock(drq);

    EXPECT_EQ(qrts_active_schedulers(), N);
    qrts_runq_lock(rq);
    // Set by hand in place of a sleeping scheduler: one waiting queue lowers the active count from
    // 4 to 3. It is reset below, as the queue outlives this test.
    rq->waiting = 1;
    qrts_runq_unlock(rq);
    EXPECT_EQ(qrts_active_schedulers(), N - 1);
    qrts_runq_lock(rq);
    rq->waiting = 0;
    qrts_runq_unlock(rq);
    EXPECT_EQ(qrts_debug_nbalance(), 0u);
}

}  // namespace

// The engine with nothing to run: its threads' idle spinning must not hold
// thread progress back. A scheduler that waits for progress (a later op)
// while the first aux thread spins before its poll gets it; were the
// spinning thread still counted as confirming, the step would wait for the
// whole spin, and the sleeping schedulers with wake-ups pending would keep
// waking themselves to lead a step that cannot complete.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>

#include "drux/proc/qrts_aux_work.h"
#include "tests/support/code_tables_support.h"
#include "tests/support/program_runner.h"
#include "tests/support/thr_progress_support.h"

namespace {

std::atomic<int> aux_thread_ran{0};
std::atomic<int> later_op_ran{0};
QrtsThrPrgrLaterOp later_op;

void note_aux_thread(void*) { aux_thread_ran.fetch_add(1); }

void note_later_op(void*) { later_op_ran.fetch_add(1); }

// Runs on scheduler 1: asks for a function once thread progress has moved
// two steps on.
void schedule_later_op(void*) { qrts_schedule_thr_prgr_later_op(note_later_op, nullptr, &later_op); }

// Polls flag about every 50 microseconds; false after max_polls looks.
bool wait_for(const std::atomic<int>& flag, long max_polls)
{
    for (long i = 0; i < max_polls; i++) {
        if (flag.load())
            return true;
        program_pause();
    }
    return flag.load() != 0;
}

TEST(IdleEngine, ProgressMovesWhileTheAuxThreadSpins)
{
    drux_test_in_own_process([] {
        test_boot_code_tables();
        program_engine_start(2, 1024);
        // Idle threads now spin as good as for ever before they sleep: the
        // first aux thread's next spin outlasts the test.
        qrts_sched_busy_wait[QRTS_SCHED_TYPE_NORMAL].first_pass_spins.store(UINT_MAX);
        qrts_schedule_misc_aux_work(0, note_aux_thread, nullptr);
        ASSERT_TRUE(wait_for(aux_thread_ran, 2000000));

        // Two steps take the schedulers a few wake-ups each; the bound is
        // a thousand times that, yet far below the aux thread's spin.
        for (int round = 0; round < 3; round++) {
            later_op_ran = 0;
            qrts_schedule_misc_aux_work(1, schedule_later_op, nullptr);
            EXPECT_TRUE(wait_for(later_op_ran, 200000)) << "round " << round;
        }
    });
}

}  // namespace

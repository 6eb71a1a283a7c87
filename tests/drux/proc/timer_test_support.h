// What the timer tests against processes share: the process layer's two
// normal schedulers with their wheels and timer services on a fake OS clock
// that a test steps. Included by one source file per test program.
#pragma once

#include "drux/proc/qrts_run_queue.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_thr_queue.h"
#include "drux/proc/qrts_time_sup.h"
#include "drux/proc/qrts_timer_wheel.h"
#include "tests/drux/proc/fake_os_clock.h"
#include "tests/support/proc_support.h"

inline constexpr Sint64 MS = 1000000;

// The process layer (two normal schedulers), the thread queues'
// pre-allocator, time keeping without correction, then each normal
// scheduler's wheel and timer service; the thread acts as scheduler 1 unless
// a test switches.
struct TimerWorld {
    QrtsSchedulerData* sched[2];
    TimerWorld()
    {
        drux_test_init_process_table();
        qrts_thr_q_init();
        qrts_init_sys_time_sup();
        qrts_init_time(0, QRTS_NO_TIME_WARP_MODE);
        // As a scheduler thread starts: its wheel and service first, its
        // scheduler data set after.
        for (int i = 0; i < 2; i++) {
            sched[i] = qrts_schedid2runq(i + 1)->scheduler;
            qrts_sched_init_time_sup(sched[i]);
        }
        qrts_set_scheduler_data(sched[0]);
    }
    ~TimerWorld() { qrts_set_scheduler_data(nullptr); }
    // Moves the clock and bumps both wheels, each on its own scheduler.
    void advance(Sint64 ns)
    {
        QrtsSchedulerData* self = qrts_get_scheduler_data();
        fake_clock.advance(ns);
        for (QrtsSchedulerData* esdp : sched) {
            qrts_set_scheduler_data(esdp);
            int calls = 0;
            do {
                qrts_bump_timers(esdp->timer_wheel, qrts_get_monotonic_time(esdp));
            } while (esdp->timer_wheel->yield_slot != QRTS_TW_INACTIVE_SLOT && ++calls < 1000);
        }
        qrts_set_scheduler_data(self);
    }
};

// What the scheduler engine's tests share: processes made runnable on a
// given queue, and the monotonic time the engine reads (the test program's
// own clock, since time keeping is not in the tree). Included by one source
// file per test program.
#pragma once

#include <gtest/gtest.h>

#include <atomic>

#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_time_sup.h"
#include "sys/posix/qrts_os_clocks.h"
#include "tests/support/proc_support.h"

// The test's clock: the OS monotonic clock from 1000000000 on, unless the
// test holds it still (deterministic tests move it themselves).
inline std::atomic<bool> drux_test_clock_still{false};
inline std::atomic<Sint64> drux_test_clock_now{1000000000};

Sint64 qrts_get_monotonic_time(QrtsSchedulerData* esdp)
{
    static const Sint64 start = qrts_os_monotonic_time();
    Sint64 t = drux_test_clock_still ? drux_test_clock_now.load() : qrts_os_monotonic_time() - start + 1000000000;
    if (!esdp)
        esdp = qrts_get_scheduler_data();
    if (esdp) {
        esdp->last_monotonic_time = t;
        esdp->check_time_reds = 0;
    }
    return t;
}

inline constexpr Uint32 sched_test_prios(int prio)
{
    return (Uint32)prio | (Uint32)prio << 2 | (Uint32)prio << 4;
}

// A new process at priority prio, belonging to rq, made runnable (queued on
// rq, or where the migration paths send it).
inline process* sched_test_spawn_runnable(int prio, QrtsRunQueue* rq)
{
    process* p = drux_test_spawn(sched_test_prios(prio), rq);
    qrts_schedule_process(p, qrts_proc_read_state(p), 0);
    return p;
}

// Takes every entry out of rq as a scheduler would, without running
// anything, and clears the queue bits of the processes given.
inline void sched_test_empty_queue(QrtsRunQueue* rq)
{
    qrts_runq_lock(rq);
    for (QrtsRunPrioQueue& q : rq->procs) {
        for (process* e = q.first; e; e = e->runq_next)
            qthr_atomic32_read_band(&e->state, ~(Sint32)(QRTS_PSFLG_IN_RUNQ | QRTS_PSFLG_IN_PRQ_MASK));
        q.first = q.last = nullptr;
    }
    for (QrtsRunPrioInfo& info : rq->prio_info)
        qthr_atomic32_set(&info.len, 0);
    rq->len = 0;
    qthr_atomic32_read_band(&rq->flags, ~(Sint32)QRTS_RUNQ_FLGS_QMASK);
    qrts_runq_unlock(rq);
}

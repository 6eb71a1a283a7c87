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

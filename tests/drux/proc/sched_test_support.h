// What the scheduler engine's tests share: processes made runnable on a
// given queue, queues emptied by hand, and the runner with its clock.
// Included by one source file per test program.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/proc/qrts_scheduler.h"
#include "tests/support/proc_support.h"
#include "tests/support/sched_runner.h"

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

// A process with a heap of `words` words (stack top at its end) on rq's
// queue, not yet runnable.
inline process* sched_test_spawn_with_heap(QrtsRunQueue* rq, Uint words)
{
    process* p = drux_test_spawn(sched_test_prios(QRTS_PRIORITY_NORMAL), rq);
    p->heap = (Term*)qrts_alloc(QRTS_ALC_T_HEAP, words * sizeof(Term));
    p->heap_size = words;
    p->htop = p->heap;
    p->hend = p->stop = p->heap + words;
    return p;
}

// A count raised by process bodies on the scheduler threads and awaited by
// the test.
struct SchedTestCounter {
    std::mutex mtx;
    std::condition_variable cnd;
    long count = 0;
    void raise()
    {
        std::lock_guard<std::mutex> g(mtx);
        count++;
        cnd.notify_all();
    }
    void wait_for(long n)
    {
        std::unique_lock<std::mutex> g(mtx);
        cnd.wait(g, [&] { return count >= n; });
    }
};

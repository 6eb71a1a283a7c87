// Sleep records: how any thread wakes a scheduler, dirty scheduler or aux
// thread that may be asleep.
//
// Each such thread has one record with an atomic word of sleep flags. A
// thread that is about to sleep sets SLEEPING|WAITING and then the kind of
// its sleep; whoever gives it work clears the flags by compare-and-swap (a
// poke) and, seeing the kind of sleep in the old flags, interrupts its poll
// set or sets its event. A waker never takes the sleeper's run-queue mutex.
#pragma once

#include "drux/qmb_term.h"
#include "sys/common/qrts_check_io.h"
#include "threads/include/internal/qthr_atomic.h"
#include "threads/include/internal/qthr_mutex.h"
#include "threads/include/internal/qthread.h"

struct QrtsSchedulerData;
struct QrtsRunQueue;

// Sleep flags. ORDER MATTERS: the position is the bit; the scheduler dump
// prints these names.
#define QRTS_SSI_FLG_LIST(X)                                                   \
    X(SLEEPING)      /* about to sleep or sleeping; cleared by any poke */    \
    X(POLL_SLEEPING) /* sleeps in a poll of its poll set */                    \
    X(TSE_SLEEPING)  /* sleeps on its thread event */                          \
    X(WAITING)       /* waits for run-queue work; cleared only by a work poke */ \
    X(SUSPENDED)     /* the scheduler is suspended */                          \
    X(MSB_EXEC)      /* keeps executing while multi-scheduling is blocked */

enum QrtsSsiFlgBit {
#define QRTS_SSI_FLG_X(name) QRTS_SSI_FLG_##name##_BIT,
    QRTS_SSI_FLG_LIST(QRTS_SSI_FLG_X)
#undef QRTS_SSI_FLG_X
};

enum : Uint32 {
#define QRTS_SSI_FLG_X(name) QRTS_SSI_FLG_##name = (Uint32)1 << QRTS_SSI_FLG_##name##_BIT,
    QRTS_SSI_FLG_LIST(QRTS_SSI_FLG_X)
#undef QRTS_SSI_FLG_X
};
static_assert(QRTS_SSI_FLG_WAITING == 0x8 && QRTS_SSI_FLG_MSB_EXEC == 0x20);

// One record per aux-work thread, normal scheduler and dirty scheduler,
// each on a cache line of its own.
struct QRTS_CACHE_ALIGNED QrtsSchedulerSleepInfo {
    // Links in a dirty run queue's sleepers ring, under its sleepers mutex;
    // null when not in a ring.
    QrtsSchedulerSleepInfo* next;
    QrtsSchedulerSleepInfo* prev;
    qthr_atomic32 flags;       // QRTS_SSI_FLG_*
    qthr_ts_event* event;      // the thread's event; set by the thread when it starts
    QrtsPollThreadState* psi;  // the poll set it sleeps in, or null
    qthr_atomic32 aux_work;    // aux-work flags
    QrtsSchedulerData* esdp;   // the scheduler's data; null for an aux thread
};

// Wakes the sleeper according to the sleep kinds of its old flags.
QRTS_FORCE_INLINE void qrts_sched_finish_poke(QrtsSchedulerSleepInfo* ssi, Uint32 flags)
{
    if (flags & QRTS_SSI_FLG_POLL_SLEEPING)
        qrts_check_io_interrupt(ssi->psi, 1);
    if (flags & QRTS_SSI_FLG_TSE_SLEEPING)
        qthr_event_set(&ssi->event->event);
}

// A work poke: clears every flag but SUSPENDED and MSB_EXEC, and wakes the
// thread if it slept.
QRTS_FORCE_INLINE void qrts_sched_poke(QrtsSchedulerSleepInfo* ssi)
{
    // Acquire and release: the poke is ordered after the work it announces
    // and the sleeper's flags before the wake-up.
    Uint32 old = (Uint32)qthr_atomic32_read_acqb(&ssi->flags);
    for (;;) {
        Uint32 keep = old & (QRTS_SSI_FLG_SUSPENDED | QRTS_SSI_FLG_MSB_EXEC);
        if (old == keep)
            return;
        Uint32 act = (Uint32)qthr_atomic32_cmpxchg_mb(&ssi->flags, (Sint32)keep, (Sint32)old);
        if (act == old)
            break;
        old = act;
    }
    qrts_sched_finish_poke(ssi, old);
}

// Clears the sleep bits when SLEEPING is set and wakes the sleeper: the
// poker whose AND found the bits set does the waking, exactly once.
QRTS_FORCE_INLINE void qrts_sched_poke_if_sleeping(QrtsSchedulerSleepInfo* ssi)
{
    // Acquire: pairs with the sleeper's full barrier when it set SLEEPING.
    Uint32 flags = (Uint32)qthr_atomic32_read_acqb(&ssi->flags);
    if (!(flags & QRTS_SSI_FLG_SLEEPING))
        return;
    // Full barrier: the wake-up is ordered after the work it announces.
    flags = (Uint32)qthr_atomic32_read_band_mb(
        &ssi->flags, ~(Sint32)(QRTS_SSI_FLG_SLEEPING | QRTS_SSI_FLG_POLL_SLEEPING | QRTS_SSI_FLG_TSE_SLEEPING));
    qrts_sched_finish_poke(ssi, flags);
}

// Wakes one dirty scheduler of a dirty run queue: the sleeper after the
// ring's head, else the pool's first scheduler.
void wake_dirty_scheduler(QrtsRunQueue* rq);

// Making processes runnable: changes of the state word and the enqueue on a
// run queue.
//
// The state word (QRTS_PSFLG_*) is changed only by compare-and-swap, by any
// thread; that swap is the only synchronisation between threads that make
// the same process runnable. Exactly one of them learns that the process
// must be queued, and where: itself on a normal queue (when its record is
// not queued anywhere and its user priority is the priority wanted), a
// proxy standing for it (when the record is queued elsewhere or at another
// priority), or the dirty CPU or dirty I/O queue. An entry already queued at
// the wanted or a higher priority makes a new one unnecessary; entries left
// behind at a lower priority are dropped when a scheduler meets them.
#pragma once

#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_process.h"
#include "drux/proc/qrts_run_queue.h"

// Decisions of change_process_state: where the process goes; negative: a
// proxy goes instead.
#define QRTS_ENQUEUE_NOT 0
#define QRTS_ENQUEUE_NORMAL_QUEUE 1
#define QRTS_ENQUEUE_DIRTY_CPU_QUEUE 2
#define QRTS_ENQUEUE_DIRTY_IO_QUEUE 3

// Clears clear_mask and sets set_mask in p's state word. *statep holds the
// caller's last known word on entry and the resulting word on return; *prio
// (initialised to -1 by the caller) receives the priority to enqueue at when
// the new word is runnable. enqueue_flags: the process locks the caller
// holds. Returns the decision, which the caller carries out with
// enqueue_process right away, holding no run-queue mutex.
int change_process_state(process* p, Uint32 clear_mask, Uint32 set_mask, Uint32* statep, int* prio,
                         Uint32 enqueue_flags);

// The decision for the runnable new state word *np, reached from a, at
// priority prio (system-task queueing makes it for the priority it sets);
// may adjust *np (queue bits; the dirty bits of an exiting process).
int enqueue_decision(Uint32 a, Uint32* np, int prio);

// The run queue a decision puts the process on, or null when no entry is
// needed after all (one is already in that dirty queue). Migration paths may
// redirect an unbound process on a scheduler thread to another normal queue.
QrtsRunQueue* select_enqueue_run_queue(int decision, int prio, process* p);

// Carries out a decision: queues the process or a proxy and wakes the
// queue's scheduler.
void enqueue_process(int decision, int prio, process* p);

// Appends entry (a process or a proxy) at priority prio; rq's mutex held.
// Inline: the scheduling loop appends on every pass that queues a process.
QRTS_FORCE_INLINE void qrts_runq_enqueue_proc(QrtsRunQueue* rq, int prio, process* entry)
{
    // The non-empty flag is cleared only under the queue's mutex, which the
    // caller holds: found set, it stays set, and the read-modify-write of
    // qrts_non_empty_runq would change nothing. A queue emptied by its own
    // scheduler keeps the flag while the scheduler keeps working.
    if (rq->len == 0 && !(qrts_runq_flags(rq) & QRTS_RUNQ_FLG_NONEMPTY))
        qrts_non_empty_runq(rq);
    if (++rq->len > rq->max_len)
        rq->max_len = rq->len;
    QrtsRunPrioInfo* info = &rq->prio_info[prio];
    // No barriers: the mutex orders these with the queue; threads that read
    // them without it take them as hints.
    Sint32 len = qthr_atomic32_read(&info->len);
    if (len == 0)
        qthr_atomic32_read_bor(&rq->flags, (Sint32)QRTS_RUNQ_FLGS_NONEMPTY_OF(prio));
    qthr_atomic32_set(&info->len, ++len);
    if (len > info->max_len)
        info->max_len = len;

    entry->low_prio_skips = prio == QRTS_PRIORITY_LOW ? 8 : 1;
    entry->runq_next = nullptr;
    QrtsRunPrioQueue* q = &rq->procs[prio == QRTS_PRIORITY_LOW ? QRTS_PRIORITY_NORMAL : prio];
    if (q->last)
        q->last->runq_next = entry;
    else
        q->first = entry;
    q->last = entry;
}

// Appends the entries that wait for the switch-out of the process running
// on esdp (a normal scheduler) to its queue, whose mutex the caller holds.
QRTS_FORCE_INLINE void qrts_runq_enqueue_deferred(QrtsSchedulerData* esdp)
{
    for (int i = 0; i < esdp->deferred.n; i++)
        qrts_runq_enqueue_proc(esdp->run_queue, esdp->deferred.prio[i], esdp->deferred.entry[i]);
    esdp->deferred.n = 0;
}

// The same from the calling thread's scheduler, locking its queue; nothing
// on other threads or without waiting entries. For readers of the queue
// lengths, which must count those entries.
void qrts_runq_flush_deferred(void);

// A proxy for p at priority prio, reusing old_proxy when given (its
// reference on its previous process is dropped). The proxy holds one
// reference on p.
process* make_proxy_proc(process* old_proxy, process* p, int prio);

// The process (main lock held) runs on a dirty CPU scheduler next, for
// system work: sets DIRTY_ACTIVE_SYS unless it is set or the process is
// exiting, and enqueues it as decided.
void qrts_set_dirty_active_sys(process* p);

// Makes p runnable: sets ACTIVE starting from the last known state and
// enqueues it as decided.
void qrts_schedule_process(process* p, Uint32 state, Uint32 enqueue_flags);

// Takes back one suspend of the process with that pid (with a reference
// taken for the time of the call when take_reference is set); the last one
// clears SUSPENDED and enqueues it as decided.
void resume_suspended_process(int take_reference, Term pid);

// The suspended processes that a step of the scheduler-suspend code resumes
// once it has let go of its mutex: up to two by pid (NIL: none), then those
// of a process list.
struct QrtsSuspendedWaiters {
    Term pid[2];
    QrtsProcList* list;
};

// Resumes every process of waiters as resume_suspended_process does; leaves
// the slots NIL and the list empty, its elements destroyed.
void resume_suspended_process_list(int take_reference, QrtsSuspendedWaiters* waiters);

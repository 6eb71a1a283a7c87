// Status and priority of processes as their state words tell them, and the
// run-queue lengths.
#include <algorithm>

#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/proc/qrts_run_queue.h"
#include "drux/proc/qrts_sched_suspend.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_suspend.h"
#include "drux/proc/qrts_sys_task.h"
#include "drux/term/qrts_atom_list.h"

// The dirty schedulers of rq's pool that execute: those neither parked
// (active in the suspend record) nor in the idle path on rq (waiting, read
// under rq's mutex, which the caller holds when `locked`).
static Uint dirty_executing(QrtsRunQueue* rq, Uint not_parked, int locked)
{
    if (!locked)
        qrts_runq_lock(rq);
    Uint waiting = (Uint)rq->waiting;
    if (!locked)
        qrts_runq_unlock(rq);
    return not_parked > waiting ? not_parked - waiting : 0;
}

Uint qrts_run_queues_len(Uint* lengths, int locked, int with_active, int with_dirty_io)
{
    int queues = qrts_no_run_queues + 1 + (with_dirty_io ? 1 : 0);
    // Entries the calling process made runnable count as queued.
    qrts_runq_flush_deferred();
    // Read before the queues are locked: the suspend mutex comes first.
    Uint not_parked[2] = {0, 0};
    if (with_active)
        qrts_schedulers_state(nullptr, nullptr, nullptr, nullptr, nullptr, &not_parked[0], nullptr, &not_parked[1]);
    if (locked)
        for (int i = 0; i < queues; i++)
            qrts_runq_lock(&qrts_aligned_run_queues[i]);
    Uint sum = 0;
    for (int i = 0; i < queues; i++) {
        QrtsRunQueue* rq = &qrts_aligned_run_queues[i];
        // Relaxed: unlocked, a recent value is all that is asked for.
        Uint len = (Uint)qthr_atomic32_read(&rq->prio_info[0].len) + (Uint)qthr_atomic32_read(&rq->prio_info[1].len) +
                   (Uint)qthr_atomic32_read(&rq->prio_info[2].len) + (Uint)qthr_atomic32_read(&rq->prio_info[3].len);
        if (with_active && qrts_runq_is_normal(rq) && (qrts_runq_flags(rq) & QRTS_RUNQ_FLG_EXEC))
            len++;
        else if (with_active && !qrts_runq_is_normal(rq))
            len += dirty_executing(rq, not_parked[i - qrts_no_run_queues], locked);
        if (lengths)
            lengths[i] = len;
        sum += len;
    }
    if (locked)
        for (int i = 0; i < queues; i++)
            qrts_runq_unlock(&qrts_aligned_run_queues[i]);
    return sum;
}

Term qrts_process_state2status(Uint32 state)
{
    static const struct {
        Uint32 any;
        Term status;
    } order[] = {
        {QRTS_PSFLG_FREE, am_free},
        {QRTS_PSFLG_EXITING, am_exiting},
        {QRTS_PSFLG_GC, am_garbage_collecting},
        {QRTS_PSFLG_SUSPENDED, am_suspended},
        {QRTS_PSFLG_RUNNING | QRTS_PSFLG_RUNNING_SYS | QRTS_PSFLG_DIRTY_RUNNING | QRTS_PSFLG_DIRTY_RUNNING_SYS,
         am_running},
        {QRTS_PSFLG_ACTIVE | QRTS_PSFLG_ACTIVE_SYS | QRTS_PSFLG_DIRTY_ACTIVE_SYS, am_runnable},
    };
    for (const auto& o : order)
        if (state & o.any)
            return o.status;
    return am_waiting;
}

Term qrts_process_status(process* p, Term pid)
{
    if (!p)
        p = qrts_proc_lookup_raw(pid);
    if (p)
        return qrts_process_state2status(qrts_proc_read_state(p));
    // Gone from the table: free while a scheduler is still releasing it.
    for (int i = 0; i < qrts_no_run_queues; i++) {
        QrtsRunQueue* rq = &qrts_aligned_run_queues[i];
        qrts_runq_lock(rq);
        process* freeing = rq->scheduler->free_process;
        bool found = freeing && freeing->id == pid;
        qrts_runq_unlock(rq);
        if (found)
            return am_free;
    }
    return am_undefined;
}

static const Term prio_atoms[QRTS_NO_PROC_PRIO_LEVELS] = {am_max, am_high, am_normal, am_low};

Term qrts_get_process_priority(Uint32 state) { return prio_atoms[qrts_psflgs_get_usr_prio(state)]; }

// The most urgent priority of the system tasks queued on p, or
// QRTS_PRIORITY_LOW when none; the status lock is held.
static int sys_task_prio(process* p)
{
    Uint32 qmask = p->sys_tasks ? p->sys_tasks->qmask : 0;
    if (auto* delayed = (QrtsProcSysTaskQueues*)qrts_psd_get(p, QRTS_PSD_DELAYED_GC_TASK_QS))
        qmask |= delayed->qmask;
    return qrts_sys_task_qmask2prio(qmask);
}

Term qrts_set_process_priority(process* p, Term prio_atom)
{
    const Term* found = std::find(prio_atoms, prio_atoms + QRTS_NO_PROC_PRIO_LEVELS, prio_atom);
    if (found == prio_atoms + QRTS_NO_PROC_PRIO_LEVELS)
        return THE_NON_VALUE;
    int prio = (int)(found - prio_atoms);
    Uint32 state = qrts_proc_read_state(p);
    int old = qrts_psflgs_get_usr_prio(state);
    if (old == prio)
        return prio_atoms[old];

    bool locked = state & QRTS_PSFLG_ACTIVE_SYS;
    if (locked)
        qrts_proc_lock(p, QRTS_PROC_LOCK_STATUS);
    for (;;) {
        int act = prio;
        if (state & (QRTS_PSFLG_SYS_TASKS | QRTS_PSFLG_DELAYED_SYS)) {
            if (!locked) {
                qrts_proc_lock(p, QRTS_PROC_LOCK_STATUS);
                locked = true;
            }
            act = std::min(act, sys_task_prio(p));
        }
        Uint32 want = (state & ~(QRTS_PSFLGS_USR_PRIO | QRTS_PSFLGS_ACT_PRIO)) |
                      ((Uint32)prio << QRTS_PSFLGS_USR_PRIO_OFFSET) | ((Uint32)act << QRTS_PSFLGS_ACT_PRIO_OFFSET);
        // Acquire and release: as every change of the state word.
        Uint32 act_state = (Uint32)qthr_atomic32_cmpxchg_mb(&p->state, (Sint32)want, (Sint32)state);
        if (act_state == state)
            break;
        state = act_state;
    }
    if (locked)
        qrts_proc_unlock(p, QRTS_PROC_LOCK_STATUS);
    return prio_atoms[old];
}

// Suspending and resuming processes, and the built-in functions through
// which one process suspends another by a suspend monitor.
#include "drux/proc/qrts_suspend.h"

#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/proc/qrts_proc_timer.h"
#include "drux/proc/qrts_timer_owner.h"
#include "drux/sig/qrts_monitor_link.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/sig/qrts_signal_senders.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_ref.h"
#include "drux/trace/qrts_sys_monitor.h"
#include "drux/trace/qrts_trace.h"

// A process that runs, or has system work run, on some scheduler.
#define RUNNING_STATES \
    (QRTS_PSFLG_RUNNING | QRTS_PSFLG_RUNNING_SYS | QRTS_PSFLG_DIRTY_RUNNING | QRTS_PSFLG_DIRTY_RUNNING_SYS)
// Signals in transit to a process or waiting to be handled by it.
#define SIGNAL_STATES (QRTS_PSFLG_MSG_SIG_IN_Q | QRTS_PSFLG_NMSG_SIG_IN_Q | QRTS_PSFLG_SIG_Q)

// Sets SUSPENDED unless the state has any of `unless`; the status lock is
// held. Returns false when that forbade it; true when the bit is set now.
static bool set_suspended_bit(process* p, Uint32 unless)
{
    Uint32 state = qrts_proc_read_state(p);
    for (;;) {
        if (state & QRTS_PSFLG_SUSPENDED)
            return true;
        if (state & unless)
            return false;
        // Acquire and release: the state word orders every change of the
        // scheduling state (qrts_proc_state.h).
        Uint32 act = (Uint32)qthr_atomic32_cmpxchg_mb(&p->state, (Sint32)(state | QRTS_PSFLG_SUSPENDED), (Sint32)state);
        if (act == state)
            break;
        state = act;
    }
    // An active process that no scheduler is working on stops being
    // runnable.
    if ((qrts_system_profile_flags & QRTS_PROFILE_RUNNABLE_PROCS) && (state & QRTS_PSFLG_ACTIVE) &&
        !(state & (RUNNING_STATES | QRTS_PSFLG_ACTIVE_SYS)))
        profile_runnable_proc(p, am_inactive);
    return true;
}

bool qrts_suspend(process* p, Uint32 have_locks, Port* busy_port)
{
    bool take = !(have_locks & QRTS_PROC_LOCK_STATUS);
    if (take)
        qrts_proc_lock(p, QRTS_PROC_LOCK_STATUS);
    bool suspended = !busy_port || qrts_save_suspend_process_on_port(busy_port, p);
    if (suspended) {
        set_suspended_bit(p, 0);
        p->suspend_count++;
    }
    if (take)
        qrts_proc_unlock(p, QRTS_PROC_LOCK_STATUS);
    if (suspended && busy_port && qrts_system_monitor_busy_port)
        monitor_busy_port(p, busy_port);
    return suspended;
}

void qrts_resume(process* p, Uint32 have_locks)
{
    bool take = !(have_locks & QRTS_PROC_LOCK_STATUS);
    if (take)
        qrts_proc_lock(p, QRTS_PROC_LOCK_STATUS);
    QRTS_ASSERT(p->suspend_count > 0);
    if (--p->suspend_count == 0) {
        Uint32 state = qrts_proc_read_state(p);
        int prio = -1;
        int decision = change_process_state(p, QRTS_PSFLG_SUSPENDED, 0, &state, &prio, QRTS_PROC_LOCK_STATUS);
        enqueue_process(decision, prio, p);
    }
    if (take)
        qrts_proc_unlock(p, QRTS_PROC_LOCK_STATUS);
}

int qrts_resume_processes(QrtsProcList* list)
{
    int resumed = 0;
    while (QrtsProcList* plp = qrts_proclist_peek_first(list)) {
        qrts_proclist_delete(&list, plp);
        process* p;
        if (is_internal_pid(plp->pid)) {
            p = qrts_pid2proc_opt(nullptr, 0, plp->pid, QRTS_PROC_LOCK_STATUS, QRTS_P2P_FLG_ALLOW_OTHER_X);
        } else {
            // The element holds the record of a process that was already
            // leaving the table; the list's holder keeps it allocated.
            p = (process*)(UWord)plp->pid;
            qrts_proc_lock(p, QRTS_PROC_LOCK_STATUS);
        }
        if (p) {
            if (qrts_proclist_same(plp, p)) {
                qrts_resume(p, QRTS_PROC_LOCK_STATUS);
                resumed++;
            }
            qrts_proc_unlock(p, QRTS_PROC_LOCK_STATUS);
        }
        qrts_proclist_destroy(plp);
    }
    return resumed;
}

process* qrts_try_lock_sig_free_proc(Term pid, Uint32 locks, Uint32* statep)
{
    Uint32 fail = (statep ? *statep : 0) | SIGNAL_STATES;
    process* rp = qrts_proc_lookup_raw(pid);
    Uint32 state = rp ? qrts_proc_read_state(rp) : QRTS_PSFLG_FREE | QRTS_PSFLG_EXITING;
    if (!rp || (state & QRTS_PSFLG_FREE)) {
        if (statep)
            *statep = QRTS_PSFLG_FREE | QRTS_PSFLG_EXITING;
        return nullptr;
    }
    process* res = &qrts_invalid_process;
    Uint32 all = locks | QRTS_PROC_LOCK_MAIN | QRTS_PROC_LOCK_MSGQ;
    if (!(state & fail) && qrts_proc_trylock(rp, all) == 0) {
        // Senders set the signal bits under the message-queue lock, so with
        // it held the state read now is final for them.
        state = qrts_proc_read_state(rp);
        if (state & fail) {
            qrts_proc_unlock(rp, all);
        } else {
            qrts_proc_unlock(rp, all & ~locks);
            res = rp;
        }
    }
    if (statep)
        *statep = state;
    return res;
}

// ---------------------------------------------------------------------------
// suspend_process/2 and resume_process/1. suspend_process/2 raises
// nothing: a bad argument is answered with the error's atom (badarg,
// badopt, system_limit), which quimbo:suspend_process raises against
// itself.

#define SUSPEND_UNLESS_SUSPENDING 1
#define SUSPEND_ASYNCHRONOUS 2

static Term bif_fail(process* c_p, Uint reason, Term value)
{
    c_p->fail_reason = reason;
    c_p->fvalue = value;
    return THE_NON_VALUE;
}

// The option list: false when an element or the tail is not allowed.
static bool parse_suspend_opts(Term opts, int* flags, Term* reply_tag)
{
    *flags = 0;
    *reply_tag = THE_NON_VALUE;
    for (; is_list(opts); opts = CDR(list_val(opts))) {
        Term opt = CAR(list_val(opts));
        if (opt == am_unless_suspending) {
            *flags |= SUSPEND_UNLESS_SUSPENDING;
        } else if (opt == am_asynchronous) {
            *flags |= SUSPEND_ASYNCHRONOUS;
        } else if (is_tuple(opt) && arityval(*tuple_val(opt)) == 2 && tuple_val(opt)[1] == am_asynchronous) {
            *flags |= SUSPEND_ASYNCHRONOUS;
            *reply_tag = tuple_val(opt)[2];
        } else {
            return false;
        }
    }
    return is_nil(opts);
}

// Suspends the target of a new suspend monitor: at once when it can be
// locked free of signals, else by sending it the monitor. Returns the
// result for the caller, or THE_NON_VALUE when the target does not exist;
// *wait tells whether the caller must wait for the suspend to take effect.
static Term suspend_new_target(process* c_p, QrtsMonitor* mon, Term pid, bool async, bool* wait)
{
    QrtsMonitorSuspend* msp = qrts_monitor_suspend(mon);
    QrtsMonitor* target_half = &msp->md.target;
    Uint32 state = QRTS_PSFLG_EXITING | RUNNING_STATES;
    process* rp = qrts_try_lock_sig_free_proc(pid, QRTS_PROC_LOCK_MAIN | QRTS_PROC_LOCK_STATUS, &state);
    if (!rp)
        return THE_NON_VALUE;
    if (rp != &qrts_invalid_process) {
        if (set_suspended_bit(rp, QRTS_PSFLG_RUNNING | QRTS_PSFLG_EXITING | QRTS_PSFLG_DIRTY_RUNNING)) {
            rp->suspend_count++;
            qrts_pause_proc_timer(rp);
            // The target's list of monitors is guarded by its main lock.
            qrts_monitor_list_insert(&rp->target_monitors, target_half);
            // Acquire and release: the target's demonitor handling reads
            // the bit to know whether to resume.
            qthr_atomic_read_bor_mb(&msp->suspend_count, QRTS_SUSPEND_ACTIVE);
            qrts_proc_unlock(rp, QRTS_PROC_LOCK_MAIN | QRTS_PROC_LOCK_STATUS);
            *wait = false;
            return am_true;
        }
        qrts_proc_unlock(rp, QRTS_PROC_LOCK_MAIN | QRTS_PROC_LOCK_STATUS);
    }
    // Busy: the target suspends itself when it handles the monitor.
    if (!qrts_proc_sig_send_monitor(c_p, c_p->id, target_half, pid))
        return THE_NON_VALUE;
    *wait = !async;
    return am_true;
}

// The caller waits for the answer tagged with a fresh reference, which the
// target sends once the suspend is in effect; only messages queued after
// now can be that answer.
static Term wait_for_suspend(process* c_p, Term pid, Term result)
{
    Term ref = qrts_make_ref(c_p);
    qrts_timer_recv_mark_queue_end(c_p);
    qrts_proc_sig_send_sync_suspend(c_p, pid, ref, result);
    return ref;
}

Term qrts_internal_suspend_process_2(process* c_p, Term* args, QrtsCodePtr I)
{
    Term pid = args[0];
    if (pid == c_p->id || !is_internal_pid(pid))
        return am_badarg;
    int flags;
    Term reply_tag;
    if (!parse_suspend_opts(args[1], &flags, &reply_tag))
        return am_badopt;
    bool async = flags & SUSPEND_ASYNCHRONOUS;

    QrtsMonitor* mon = qrts_monitor_tree_lookup(c_p->monitors, pid);
    Term result = am_true;
    bool wait = false;
    if (mon) {
        QrtsMonitorSuspend* msp = qrts_monitor_suspend(mon);
        // Relaxed: the count belongs to the caller; the top bit is set by
        // the target, and a stale clear bit only makes the caller wait for
        // an answer that comes anyway.
        Sint word = qthr_atomic_read(&msp->suspend_count);
        if (flags & SUSPEND_UNLESS_SUSPENDING) {
            result = am_false;
        } else {
            if (((Uint)word & QRTS_SUSPEND_COUNT_MASK) == QRTS_SUSPEND_COUNT_MASK - 1)
                return am_system_limit;
            qthr_atomic_inc(&msp->suspend_count);
        }
        wait = !async && !(word & QRTS_SUSPEND_ACTIVE);
    } else {
        int created;
        mon = qrts_monitor_tree_lookup_create(&c_p->monitors, &created, QRTS_MON_TYPE_SUSPEND, c_p->id, pid);
        // Relaxed: the monitor is not shared yet.
        qthr_atomic_set(&qrts_monitor_suspend(mon)->suspend_count, 1);
        result = suspend_new_target(c_p, mon, pid, async, &wait);
        if (result == THE_NON_VALUE) {
            qrts_monitor_tree_delete(&c_p->monitors, mon);
            qrts_monitor_release(mon);  // the origin half's count
            qrts_monitor_release(mon);  // the target half was never sent
            if (!async)
                return am_badarg;
            return am_true;
        }
    }
    if (wait)
        return wait_for_suspend(c_p, pid, result);
    if (reply_tag != THE_NON_VALUE)
        qrts_proc_sig_send_sync_suspend(c_p, pid, reply_tag, THE_NON_VALUE);
    return result;
}

Term resume_process_1(process* c_p, Term* args, QrtsCodePtr I)
{
    Term pid = args[0];
    if (pid == c_p->id || !is_internal_pid(pid))
        return bif_fail(c_p, QRTS_FREASON_BADARG, NIL);
    QrtsMonitor* mon = qrts_monitor_tree_lookup(c_p->monitors, pid);
    if (!mon || qrts_ml_type(&mon->node) != QRTS_MON_TYPE_SUSPEND)
        return bif_fail(c_p, QRTS_FREASON_BADARG, NIL);
    // Relaxed: the count is changed only by its owner, this process; the
    // target reads it only after the demonitor signal below.
    Sint word = qthr_atomic_dec_read(&qrts_monitor_suspend(mon)->suspend_count) + 1;
    if (((Uint)word & QRTS_SUSPEND_COUNT_MASK) != 1)
        return am_true;
    // The last suspend of this monitor: the target undoes it when it
    // handles the demonitor.
    qrts_monitor_tree_delete(&c_p->monitors, mon);
    qrts_proc_sig_send_demonitor(c_p, c_p->id, 0, mon);
    return am_true;
}

// ---------------------------------------------------------------------------
// Introspection

Term qrts_internal_is_process_executing_dirty_1(process* c_p, Term* args, QrtsCodePtr I)
{
    Term pid = args[0];
    if (!is_internal_pid(pid))
        return bif_fail(c_p, QRTS_FREASON_BADARG, NIL);
    process* rp = qrts_proc_lookup_raw(pid);
    if (!rp)
        return am_false;
    Uint32 state = qrts_proc_read_state(rp);
    bool dirty = !(state & (QRTS_PSFLG_EXITING | QRTS_PSFLG_FREE)) &&
                 (state & (QRTS_PSFLG_DIRTY_RUNNING | QRTS_PSFLG_DIRTY_RUNNING_SYS));
    return dirty ? am_true : am_false;
}

Term qrts_internal_no_aux_work_threads_0(process* c_p, Term* args, QrtsCodePtr I)
{
    return make_small((Uint)qrts_no_aux_work_threads);
}

// Handling the signals of a process that executes dirty, from a handler
// process.
#include "drux/sig/qrts_dirty_signals.h"

#include "drux/proc/qrts_msacc.h"
#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/sig/qrts_signal_handling.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/term/qrts_atom_list.h"

#define DIRTY_STATES \
    (QRTS_PSFLG_DIRTY_CPU_PROC | QRTS_PSFLG_DIRTY_IO_PROC | QRTS_PSFLG_DIRTY_ACTIVE_SYS | QRTS_PSFLG_DIRTY_RUNNING)
#define RUNNING_STATES (QRTS_PSFLG_RUNNING | QRTS_PSFLG_RUNNING_SYS | QRTS_PSFLG_DIRTY_RUNNING_SYS)
#define SIGNAL_STATES (QRTS_PSFLG_MSG_SIG_IN_Q | QRTS_PSFLG_NMSG_SIG_IN_Q | QRTS_PSFLG_SIG_Q)

// Nothing left for a handler: the process runs (and handles its signals
// itself), no longer executes dirty, or has no signals.
static bool handled_elsewhere_or_done(Uint32 state)
{
    return (state & RUNNING_STATES) || !(state & DIRTY_STATES) || !(state & SIGNAL_STATES);
}

Term qrts_internal_dirty_process_handle_signals_1(process* c_p, Term* args, QrtsCodePtr I)
{
    if (c_p != qrts_dirty_process_signal_handler && c_p != qrts_dirty_process_signal_handler_high &&
        c_p != qrts_dirty_process_signal_handler_max) {
        c_p->fail_reason = QRTS_FREASON_NOTSUP;
        return THE_NON_VALUE;
    }
    Term pid = args[0];
    if (!is_internal_pid(pid))
        return am_false;
    process* rp = qrts_proc_lookup_raw(pid);
    if (!rp)
        return am_noproc;
    // Before the state is read: signals queued from now on ask again.
    qrts_proc_sig_dirty_request_taken(c_p, rp);
    Uint32 state = qrts_proc_read_state(rp);
    if ((state & RUNNING_STATES) || !(state & DIRTY_STATES))
        return am_normal;
    if (!(state & SIGNAL_STATES))
        return am_ok;

    // The dirty scheduler may need the main lock at any time: never wait
    // for it, come back later instead.
    bool locked = qrts_proc_trylock(rp, QRTS_PROC_LOCK_MAIN) == 0;
    // Full barrier: the state read after the lock attempt sees what the
    // dirty scheduler did before it let the lock go.
    state = (Uint32)qthr_atomic32_read_mb(&rp->state);
    bool done = handled_elsewhere_or_done(state);
    if (!locked)
        return (state & QRTS_PSFLG_FREE) ? am_noproc : done ? am_normal : am_more;

    Term res;
    if (state & QRTS_PSFLG_FREE) {
        res = am_noproc;
    } else if (done) {
        res = am_normal;
    } else if (rp->priv_queues.sigq_flags & QRTS_SIGQ_HANDLING) {
        res = am_busy;
    } else {
        int reds = c_p->reds_left;
        int finished = qrts_proc_sig_handle_incoming(rp, &state, &reds, reds, 0);
        qrts_charge_reds(c_p, (Uint)reds);
        res = finished || (state & QRTS_PSFLG_EXITING) ? am_ok : am_more;
    }
    qrts_proc_unlock(rp, QRTS_PROC_LOCK_MAIN);
    return res;
}

// The waiter publishes its event in the process-specific data and sets
// QRTS_SIGQ_WAIT_HANDLING before it lets go of the main lock; the handler,
// which holds the main lock while it handles, clears QRTS_SIGQ_HANDLING and
// then sets the event. The waiter reads the flag only under the main lock,
// so a wake-up that comes early or spuriously only makes it look again.
void qrts_proc_sig_do_wait_dirty_handle_signals__(process* p)
{
    QrtsSigPrivQueues* q = &p->priv_queues;
    qthr_ts_event* tse = qthr_get_ts_event();
    qrts_psd_set(p, QRTS_PSD_DIRTY_SCHED_WAIT, tse);
    q->sigq_flags |= QRTS_SIGQ_WAIT_HANDLING;
    while (q->sigq_flags & QRTS_SIGQ_HANDLING) {
        qthr_event_reset(&tse->event);
        qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
        QrtsMsaccState prev = qrts_msacc_set_state(QRTS_MSACC_STATE_SLEEP);
        while (qthr_event_wait(&tse->event) != 0)
            ;
        qrts_msacc_set_state(prev);
        qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
    }
    qthr_leave_ts_event(tse);
    q->sigq_flags &= ~QRTS_SIGQ_WAIT_HANDLING;
    qrts_psd_set(p, QRTS_PSD_DIRTY_SCHED_WAIT, nullptr);
}

void qrts_proc_sig_end_handling(process* p)
{
    QrtsSigPrivQueues* q = &p->priv_queues;
    if (!(q->sigq_flags & QRTS_SIGQ_WAIT_HANDLING)) {
        q->sigq_flags &= ~(QRTS_SIGQ_HANDLING | QRTS_SIGQ_WAIT_HANDLING);
        return;
    }
    // The waiter clears QRTS_SIGQ_WAIT_HANDLING itself once it holds the
    // main lock again.
    q->sigq_flags &= ~QRTS_SIGQ_HANDLING;
    qthr_event_set(&((qthr_ts_event*)qrts_psd_get(p, QRTS_PSD_DIRTY_SCHED_WAIT))->event);
}

// Signal queues: the common enqueue of signals and messages, the fetch into
// the private queues, and the dirty-process trigger.
#include "drux/sig/qrts_signal_queue.h"

#include "drux/code/qrts_code_deps.h"
#include "drux/proc/qrts_proc_exit_deps.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/proc/qrts_sys_task.h"
#include "drux/sig/qrts_monitor_link.h"
#include "drux/sig/qrts_sig_queue_buffers.h"
#include "drux/sig/qrts_signal_senders.h"
#include "drux/term/qrts_atom.h"
#include "drux/trace/qrts_trace.h"
#include "drux/trace/qrts_trace_change_state.h"
#include "sys/posix/qrts_exit.h"

process* qrts_dirty_process_signal_handler_max;
process* qrts_dirty_process_signal_handler_high;
process* qrts_dirty_process_signal_handler;

void qrts_proc_sig_queue_init(void) {}

// Links the non-message signal `first`, just appended at link `at`, into the
// in-queue's signal chain; the messages counted so far precede it.
static void link_nmsig(process* p, qmb_mesg* first, qmb_mesg** at)
{
    QrtsSigInQueue* q = &p->in_queue;
    if (!q->nmsig_next)
        q->nmsig_next = at;
    else
        qrts_proc_sig(*q->nmsig_last)->next_nmsig = at;
    qrts_proc_sig(first)->prev_msgs = q->len;
    q->len = 0;
}

Uint32 qrts_enqueue_signals(process* rp, qmb_mesg* first, qmb_mesg** last, Uint count, Uint32 state)
{
    if (state & QRTS_PSFLG_OFF_HEAP_MSGQ)
        qrts_proc_sig_queue_flush_buffers(rp);
    QrtsSigInQueue* q = &rp->in_queue;
    qmb_mesg** at = q->last;
    *at = first;
    q->last = last;
    Uint32 flags = count ? QRTS_PSFLG_MSG_SIG_IN_Q : 0;
    if (qrts_proc_sig_is_non_msg(first)) {
        if (!q->nmsig_next)
            flags |= QRTS_PSFLG_NMSG_SIG_IN_Q;
        link_nmsig(rp, first, at);
        q->nmsig_last = at;
    }
    state = qrts_sig_set_missing_flags(rp, state, flags);
    q->len += (Sint)count;
    return state;
}

void qrts_proc_sig_signals_queued(process* rp, Uint32 state, bool schedule, Uint32 extra_state, Uint32 rp_locks)
{
    if (schedule)
        state = qrts_proc_sys_schedule(rp, state, extra_state);
    else if (state & QRTS_PSFLG_EXITING)
        return;  // its exit handles what is queued
    if (qrts_state_dirty_not_running(state))
        qrts_ensure_dirty_proc_signals_handled(rp, state, -1, rp_locks);
}

// ---------------------------------------------------------------------------
// Messages

// The pending monitor signal at the head of a chain to an exiting process
// goes back into the calling scheduler's slot; returns the rest.
static qmb_mesg* restore_pending_monitor(process* rp, qmb_mesg* first)
{
    if (!qrts_proc_sig_is_non_msg(first))
        return first;
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    QRTS_ASSERT(esdp && !esdp->pending_signal.sig);
    qmb_mesg* rest = first->next;
    first->next = nullptr;
    esdp->pending_signal.sig = qrts_proc_sig(first);
    esdp->pending_signal.to = rp->id;
    return rest;
}

void qrts_drop_messages_to_exiting(process* rp, qmb_mesg* first)
{
    qrts_cleanup_messages(restore_pending_monitor(rp, first));
}

void enqueue_messages(Term from, process* rp, Uint32 rp_locks, qmb_mesg* first, qmb_mesg* last, Uint count)
{
    qrts_enqueue_messages_inline(from, rp, rp_locks, first, last, count, 0);
}

// ---------------------------------------------------------------------------
// Non-message signals

static bool is_process_monitor(QrtsSignal* sig)
{
    return qrts_proc_sig_op(sig->tag) == QRTS_SIG_OP_MONITOR &&
           qrts_proc_sig_type(sig->tag) == QRTS_MON_TYPE_PROCESS;
}

// Answers a held-back process monitor whose target is gone.
static void answer_noproc(Term target, QrtsSignal* pending)
{
    QrtsMonitor* mon = (QrtsMonitor*)pending;
    qrts_proc_sig_send_monitor_down(nullptr, target, mon, am_noproc);
}

// The chain from first to a receiver that is already being freed: answers
// the held-back monitor and drops the trace-state changes ahead of signal,
// and tells whether signal itself was answered (true only when it came from
// the pending slot; else the caller still owns it).
static bool sig_enqueue_free_cleanup(Term to, qmb_mesg* first, QrtsSignal* signal, bool from_slot)
{
    for (qmb_mesg *m = first, *next; m != qrts_proc_sig_mesg(signal); m = next) {
        next = m->next;
        QrtsSignal* sig = qrts_proc_sig(m);
        if (qrts_proc_sig_op(sig->tag) == QRTS_SIG_OP_TRACE_CHANGE_STATE)
            qrts_trace_change_state_drop(m);
        else if (is_process_monitor(sig))
            answer_noproc(to, sig);
        else
            QRTS_INTERNAL_ERROR("Unexpected signal op");
    }
    if (from_slot)
        answer_noproc(to, signal);
    return from_slot;
}

bool sig_enqueue(process* sender, Term from, Term to, QrtsSignal* signal, int direct, Uint op)
{
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    bool on_normal = esdp && esdp->type == QRTS_SCHED_TYPE_NORMAL;
    qmb_mesg* first = qrts_proc_sig_mesg(signal);
    QrtsSignal* chained_pending = nullptr;
    bool from_slot = false;  // signal is the one the slot held before
    process* rp;

    if (!on_normal) {
        rp = qrts_proc_lookup_raw_inc_refc(to);
        if (!rp)
            return false;
    } else {
        if (op == QRTS_SIG_OP_MONITOR && is_process_monitor(signal)) {
            QrtsSignal* pending = esdp->pending_signal.sig;
            if (!pending) {
                // Held back: it goes in with the next signal to the same
                // process, or when the sender is scheduled out.
                esdp->pending_signal.sig = signal;
                esdp->pending_signal.to = to;
                return true;
            }
            if (pending == signal) {
                esdp->pending_signal.sig = nullptr;
                esdp->pending_signal.to = 0;
            } else {
                Term pending_to = esdp->pending_signal.to;
                esdp->pending_signal.sig = signal;
                esdp->pending_signal.to = to;
                signal = pending;
                from_slot = true;
                first = qrts_proc_sig_mesg(pending);
                to = pending_to;
                if (!qrts_proc_lookup_raw(to)) {
                    answer_noproc(to, pending);
                    return true;
                }
            }
        } else if (esdp->pending_signal.sig && esdp->pending_signal.to == to) {
            chained_pending = esdp->pending_signal.sig;
            esdp->pending_signal.sig = nullptr;
            esdp->pending_signal.to = 0;
            chained_pending->next = first;
            chained_pending->next_nmsig = &chained_pending->next;
            signal->prev_msgs = 0;
            first = qrts_proc_sig_mesg(chained_pending);
        }
        // Thread progress keeps a process found here from being freed.
        rp = qrts_proc_lookup_raw(to);
        if (!rp) {
            if (chained_pending)
                answer_noproc(to, chained_pending);
            return false;
        }
    }

    if (sender == rp) {
        // Relaxed OR: the flag is read by the process itself.
        qthr_atomic32_read_bor(&sender->ext_state, QRTS_XSFLG_SELF_SIGNAL);
    }
    signal->next = nullptr;
    signal->next_nmsig = nullptr;
    qmb_mesg** last_nmsig = chained_pending ? &chained_pending->next : nullptr;
    // A link from a process traced with set_on_link or set_on_first_link
    // passes its tracing on: trace-state changes go ahead of it.
    if (sender && op == QRTS_SIG_OP_LINK && is_internal_pid(from) &&
        (sender->trace_flags & (QRTS_TRACE_FLAG_SET_ON_LINK | QRTS_TRACE_FLAG_SET_ON_FIRST_LINK))) {
        qmb_mesg** just_before;
        first = qrts_trace_prepend_link_signals(sender, first, &just_before);
        if (!last_nmsig)
            last_nmsig = just_before;
    }

    Uint32 state;
    if (!direct) {
        if (qrts_proc_sig_queue_try_enqueue_to_buffer(from, rp, 0, first, &signal->next, last_nmsig, 0)) {
            if (!on_normal)
                qrts_proc_dec_refc(rp);
            return true;
        }
        qrts_proc_sig_queue_lock(rp);
        state = qrts_proc_read_state(rp);
        qrts_proc_sig_queue_maybe_install_buffers(rp, state);
    } else {
        qrts_proc_sig_queue_lock(rp);
        state = qrts_proc_read_state(rp);
        qrts_proc_sig_queue_flush_buffers(rp);
    }

    if (state & QRTS_PSFLG_FREE) {
        qrts_proc_unlock(rp, QRTS_PROC_LOCK_MSGQ);
        bool res = sig_enqueue_free_cleanup(to, first, signal, from_slot);
        if (!on_normal)
            qrts_proc_dec_refc(rp);
        return res;
    }

    if (state & QRTS_PSFLG_OFF_HEAP_MSGQ)
        qrts_proc_sig_queue_flush_buffers(rp);
    QrtsSigInQueue* q = &rp->in_queue;
    qmb_mesg** at = q->last;
    *at = first;
    q->last = &signal->next;
    Uint32 flags = q->nmsig_next ? 0 : QRTS_PSFLG_NMSG_SIG_IN_Q;
    link_nmsig(rp, first, at);
    q->nmsig_last = last_nmsig ? last_nmsig : at;
    state = qrts_sig_set_missing_flags(rp, state, flags);
    qrts_proc_unlock(rp, QRTS_PROC_LOCK_MSGQ);

    qrts_proc_sig_signals_queued(rp, state, !(state & (QRTS_PSFLG_EXITING | QRTS_PSFLG_ACTIVE_SYS)), 0, 0);
    if (!on_normal)
        qrts_proc_dec_refc(rp);
    return true;
}

void qrts_proc_sig_send_pending(process* c_p, QrtsSchedulerData* esdp)
{
    QrtsSignal* sig = esdp->pending_signal.sig;
    Term to = esdp->pending_signal.to;
    if (!sig_enqueue(c_p, c_p->id, to, sig, 0, QRTS_SIG_OP_MONITOR))
        answer_noproc(to, sig);
}

// ---------------------------------------------------------------------------
// Fetch

// A notice that schedules a process whose fetch saw buffered signals; the
// fetcher holds locks and must not schedule it itself.
struct QrtsScheduledSignalNotice {
    Term pid;
    int schedule_for_signals;
    int activate;
};

static int calling_aux_index(void)
{
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    return esdp && esdp->type == QRTS_SCHED_TYPE_NORMAL ? (int)esdp->no : 1;
}

static void scheduled_signal_notice_run(void* arg)
{
    QrtsScheduledSignalNotice* notice = (QrtsScheduledSignalNotice*)arg;
    QrtsThrPrgrDelayHandle dhndl = qrts_thr_progress_unmanaged_delay();
    process* p = qrts_proc_lookup_raw(notice->pid);
    Uint32 state = p ? qrts_proc_read_state(p) : 0;
    if (p && !(state & QRTS_PSFLG_EXITING)) {
        bool signals = notice->schedule_for_signals && (state & (QRTS_PSFLG_SIG_Q | QRTS_PSFLG_NMSG_SIG_IN_Q));
        bool activate = notice->activate && !(state & QRTS_PSFLG_ACTIVE);
        if (signals && !(state & QRTS_PSFLG_ACTIVE_SYS)) {
            qrts_proc_sig_signals_queued(p, state, true, activate ? QRTS_PSFLG_ACTIVE : 0, 0);
        } else if (signals && !activate) {
            qrts_proc_sig_signals_queued(p, state, false, 0, 0);
        } else if (activate) {
            qrts_schedule_process(p, state, 0);
            state = qrts_proc_read_state(p);
            if ((state & QRTS_PSFLG_SIG_IN_Q_MASK) && qrts_state_dirty_not_running(state))
                qrts_ensure_dirty_proc_signals_handled(p, state, -1, 0);
        }
    }
    qrts_thr_progress_unmanaged_continue(dhndl);
    qrts_free(QRTS_ALC_T_SCHEDULED_SIGNAL_NOTIFY, notice);
}

// Signals that senders buffered while the fetch ran.
static void note_buffered(process* p, QrtsSigQueueBuffers* buffers)
{
    Uint32 content = qrts_proc_sig_queue_buffers_content(buffers);
    if (!content)
        return;
    // Acquire and release: as every change of the state word.
    Uint32 old = (Uint32)qthr_atomic32_read_bor_mb(&p->state, (Sint32)content);
    if (!(content & ~old))
        return;
    bool activate = (content & QRTS_PSFLG_MSG_SIG_IN_Q) &&
                    !(old & (QRTS_PSFLG_MSG_SIG_IN_Q | QRTS_PSFLG_ACTIVE));
    // A process running dirty keeps ACTIVE_SYS through the call: its
    // handler is asked for the new signals all the same.
    bool for_signals = (content & QRTS_PSFLG_NMSG_SIG_IN_Q) && !(old & QRTS_PSFLG_NMSG_SIG_IN_Q) &&
                       (!(old & QRTS_PSFLG_ACTIVE_SYS) || qrts_state_dirty_not_running(old));
    if (!activate && !for_signals)
        return;
    QrtsScheduledSignalNotice* notice =
        (QrtsScheduledSignalNotice*)qrts_alloc(QRTS_ALC_T_SCHEDULED_SIGNAL_NOTIFY, sizeof(QrtsScheduledSignalNotice));
    notice->pid = p->id;
    notice->schedule_for_signals = for_signals;
    notice->activate = activate;
    qrts_schedule_misc_aux_work(calling_aux_index(), scheduled_signal_notice_run, notice);
}

// Where an in-queue link that is the address of in_queue.first itself
// points once the in-queue hangs at link `joined`.
static qmb_mesg** rebase_link(process* p, qmb_mesg** link, qmb_mesg** joined)
{
    return link == &p->in_queue.first ? joined : link;
}

// Clears the in-queue flags of the state word (last seen as a) and sets
// `set`, after a fetch emptied the in-queue.
static void clear_in_q_flags(process* p, QrtsSigQueueBuffers* buffers, Uint32 a, Uint32 set)
{
    for (;;) {
        Uint32 n = (a & ~(QRTS_PSFLG_MSG_SIG_IN_Q | QRTS_PSFLG_NMSG_SIG_IN_Q)) | set;
        // Acquire and release: as every change of the state word. Without
        // buffers no full fence, as in set_missing_flags: the in-queue is
        // read and written under its lock. With buffers the full fence
        // stays: a buffering sender that found the flag still set leaves
        // the word alone, and note_buffered must then see its buffer.
        Uint32 act = buffers ? (Uint32)qthr_atomic32_cmpxchg_mb(&p->state, (Sint32)n, (Sint32)a)
                             : (Uint32)qthr_atomic32_cmpxchg_acqrelb(&p->state, (Sint32)n, (Sint32)a);
        if (act == a)
            return;
        a = act;
    }
}

// Marks the private queues as holding elements for the collector when the
// in-queue brings one: a signal, or a message that is not plain. Once the
// mark is set the in-queue is not walked.
static void note_fetched_gc_visit(QrtsSigInQueue* iq, QrtsSigPrivQueues* pq)
{
    if (pq->sigq_flags & QRTS_SIGQ_GC_VISIT)
        return;
    bool visit = iq->nmsig_next != nullptr;
    for (qmb_mesg* m = iq->first; m && !visit; m = m->next)
        visit = !qrts_msg_is_plain(m);
    if (visit)
        pq->sigq_flags |= QRTS_SIGQ_GC_VISIT;
}

void qrts_proc_sig_fetch__(process* p, QrtsSigQueueBuffers* buffers, int release)
{
    if (buffers)
        qrts_proc_sig_queue_buffers_flush_all(p, buffers);

    QrtsSigInQueue* iq = &p->in_queue;
    QrtsSigPrivQueues* pq = &p->priv_queues;
    Uint32 set = 0;
    if (!iq->first) {
        Uint32 state = qrts_proc_read_state(p);
        if (state & (QRTS_PSFLG_MSG_SIG_IN_Q | QRTS_PSFLG_NMSG_SIG_IN_Q)) {
            clear_in_q_flags(p, buffers, state, 0);
        }
    } else {
        note_fetched_gc_visit(iq, pq);
        if (!iq->nmsig_next) {
            if (pq->middle_first || (p->trace_flags & QRTS_TRACE_FLAG_RECEIVE)) {
                *pq->middle_last = iq->first;
                pq->middle_last = iq->last;
                pq->middle_len += iq->len;
                set = QRTS_PSFLG_SIG_Q;
            } else {
                *pq->msgq_last = iq->first;
                pq->msgq_last = iq->last;
                pq->msgq_len += iq->len;
                if ((pq->sigq_flags & QRTS_SIGQ_LONG_MSGQ_ON) && qrts_long_msgq_grown(pq->msgq_len))
                    monitor_long_msgq_on(p);
            }
        } else {
            qmb_mesg** joined = pq->middle_last;
            qmb_mesg** nmsig_next = rebase_link(p, iq->nmsig_next, joined);
            qmb_mesg** nmsig_last = rebase_link(p, iq->nmsig_last, joined);
            *joined = iq->first;
            pq->middle_last = rebase_link(p, iq->last, joined);
            qrts_proc_sig(*nmsig_next)->prev_msgs += pq->middle_len;
            pq->middle_len = iq->len;
            if (!pq->middle_nmsig_next) {
                pq->middle_nmsig_next = nmsig_next;
                set = QRTS_PSFLG_SIG_Q;
            } else {
                qrts_proc_sig(*pq->middle_nmsig_last)->next_nmsig = nmsig_next;
            }
            pq->middle_nmsig_last = nmsig_last;
        }
        iq->first = nullptr;
        iq->last = &iq->first;
        iq->len = 0;
        iq->nmsig_next = nullptr;
        iq->nmsig_last = nullptr;
        clear_in_q_flags(p, buffers, qrts_proc_read_state(p), set);
    }

    if (buffers) {
        note_buffered(p, buffers);
        if (release)
            qrts_proc_sig_queue_buffers_refc_dec(buffers);
    }
}

void qrts_proc_sig_fetch(process* p)
{
    qrts_proc_sig_fetch_locked(p);
    qrts_proc_unlock(p, QRTS_PROC_LOCK_MSGQ);
}

// ---------------------------------------------------------------------------
// Dirty processes

struct QrtsDirtySignalNotice {
    Term pid;
    int prio;
};

static void dirty_signal_notice_run(void* arg)
{
    QrtsDirtySignalNotice* notice = (QrtsDirtySignalNotice*)arg;
    QrtsThrPrgrDelayHandle dhndl = qrts_thr_progress_unmanaged_delay();
    process* p = qrts_proc_lookup_raw(notice->pid);
    if (p) {
        Uint32 state = qrts_proc_read_state(p);
        if (!(state & QRTS_PSFLG_EXITING) && (state & QRTS_PSFLG_SIG_IN_Q_MASK) &&
            qrts_state_dirty_not_running(state))
            qrts_ensure_dirty_proc_signals_handled(p, state, notice->prio, 0);
    }
    qrts_thr_progress_unmanaged_continue(dhndl);
    qrts_free(QRTS_ALC_T_DIRTY_SIGNAL_HANDLER_NOTIFICATION, notice);
}

// The outstanding-request flag of a dirty-process signal handler.
static Uint32 dirty_request_flag(const process* handler)
{
    if (handler == qrts_dirty_process_signal_handler_max)
        return QRTS_XSFLG_DIRTY_SIG_REQ_MAX;
    if (handler == qrts_dirty_process_signal_handler_high)
        return QRTS_XSFLG_DIRTY_SIG_REQ_HIGH;
    return QRTS_XSFLG_DIRTY_SIG_REQ_NORMAL;
}

void qrts_ensure_dirty_proc_signals_handled(process* p, Uint32 state, int prio, Uint32 locks)
{
    const Uint32 minor_locks = QRTS_PROC_LOCK_MSGQ | QRTS_PROC_LOCK_BTM | QRTS_PROC_LOCK_STATUS | QRTS_PROC_LOCK_TRACE;
    if (locks & minor_locks) {
        // Sending now would take the handler's queue lock under ours.
        QrtsDirtySignalNotice* notice = (QrtsDirtySignalNotice*)qrts_alloc(
            QRTS_ALC_T_DIRTY_SIGNAL_HANDLER_NOTIFICATION, sizeof(QrtsDirtySignalNotice));
        notice->pid = p->id;
        notice->prio = prio;
        qrts_schedule_misc_aux_work(calling_aux_index(), dirty_signal_notice_run, notice);
        return;
    }
    if (prio < 0)
        prio = qrts_psflgs_get_usr_prio(state);
    process* handler = prio == QRTS_PRIORITY_MAX    ? qrts_dirty_process_signal_handler_max
                       : prio == QRTS_PRIORITY_HIGH ? qrts_dirty_process_signal_handler_high
                                                    : qrts_dirty_process_signal_handler;
    if (!handler)
        QRTS_INTERNAL_ERROR("no dirty-process signal handler at priority %d", prio);
    // One request serves every signal queued before the handler takes it.
    // Acquire and release: when the flag is found set, the handler's later
    // clearing (the next change of the word) is ordered after this, so the
    // look at the signals that follows it sees the ones queued here.
    const Uint32 req = dirty_request_flag(handler);
    if ((Uint32)qthr_atomic32_read_bor_mb(&p->ext_state, (Sint32)req) & req)
        return;
    qmb_mesg* m = qrts_alloc_message_ref();
    qrts_queue_message(handler, 0, m, p->id, am_system);
}

void qrts_proc_sig_dirty_request_taken(process* handler, process* p)
{
    // Acquire and release: the signals whose senders found the flag set are
    // seen by the look at the signals that follows; a signal queued after
    // this finds it clear and asks again.
    qthr_atomic32_read_band_mb(&p->ext_state, ~(Sint32)dirty_request_flag(handler));
}

// Signal handling: the walk over the middle queue that carries out each
// non-message signal in arrival order and hands the messages before the
// next unhandled signal over to the message queue.
#include "drux/sig/qrts_signal_handling.h"

#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/proc/qrts_proc_timer.h"
#include "drux/proc/qrts_suspend.h"
#include "drux/sig/qrts_adjust_msgq.h"
#include "drux/sig/qrts_dirty_signals.h"
#include "drux/sig/qrts_proc_sig_suspend.h"
#include "drux/sig/qrts_process_info.h"
#include "drux/sig/qrts_recv_marker.h"
#include "drux/sig/qrts_sig_queue_buffers.h"
#include "drux/sig/qrts_signal_handling_internal.h"
#include "drux/sig/qrts_signal_requests.h"
#include "drux/term/qrts_atom.h"
#include "drux/trace/qrts_trace.h"
#include "sys/common/qrts_check_io_nif.h"
#include "sys/posix/qrts_exit.h"

// Units are a quarter reduction; stretching adds 100 reductions at a time.
#define UNITS_PER_RED 4
#define STRETCH_UNITS (100 * UNITS_PER_RED)

// ---------------------------------------------------------------------------
// Middle-queue surgery

// An element that follows a receive marker's predecessor keeps the
// marker's back link right.
static void fix_marker_prev(qmb_mesg** link)
{
    qmb_mesg* m = *link;
    if (m && qrts_is_recv_marker(m) && ((QrtsRecvMarker*)m)->in_msgq)
        ((QrtsRecvMarker*)m)->prev = link;
}

// The next signal becomes the current one, after the element at `at` (which
// `old_next` was the nmsig link of, and whose `next` field was old_link).
static void advance_nmsig(QrtsSigPrivQueues* q, qmb_mesg** old_link, qmb_mesg** new_link, qmb_mesg** next_nmsig)
{
    if (next_nmsig == old_link)
        next_nmsig = new_link;
    if (q->middle_nmsig_last == old_link)
        q->middle_nmsig_last = new_link;
    q->middle_nmsig_next = next_nmsig;
    if (!next_nmsig)
        q->middle_nmsig_last = nullptr;
}

void qrts_sig_remove(process* c_p, qmb_mesg** at)
{
    QrtsSigPrivQueues* q = &c_p->priv_queues;
    qmb_mesg* m = *at;
    qmb_mesg** next_nmsig = qrts_proc_sig(m)->next_nmsig;
    *at = m->next;
    if (q->middle_last == &m->next)
        q->middle_last = at;
    advance_nmsig(q, &m->next, at, next_nmsig);
    fix_marker_prev(at);
    m->next = nullptr;
}

void qrts_sig_put_message(process* c_p, qmb_mesg** at, qmb_mesg* msg_elem)
{
    QrtsSigPrivQueues* q = &c_p->priv_queues;
    qmb_mesg* m = *at;
    qmb_mesg** next_nmsig = qrts_proc_sig(m)->next_nmsig;
    if (msg_elem != m) {
        msg_elem->next = m->next;
        *at = msg_elem;
        if (q->middle_last == &m->next)
            q->middle_last = &msg_elem->next;
        m->next = nullptr;
    }
    advance_nmsig(q, &m->next, &msg_elem->next, next_nmsig);
    fix_marker_prev(&msg_elem->next);
    q->msgq_len++;
    q->sigq_flags |= QRTS_SIGQ_GC_VISIT;
}

void qrts_sig_convert_in_place(process* c_p, qmb_mesg** at, Term msg, Term token)
{
    qmb_mesg* m = *at;
    // The tag and the message count give way to the term and the token; the
    // nmsig link (the data word) is read by the move before it is replaced.
    m->m[0] = msg;
    m->m[1] = token;
    qrts_sig_put_message(c_p, at, m);
    m->data = QRTS_MSG_DATA_INLINE;
}

void qrts_sig_message_queued(QrtsSigHandling* hs)
{
    process* c_p = hs->c_p;
    Uint32 state = qrts_proc_read_state(c_p);
    if (!(state & QRTS_PSFLG_ACTIVE)) {
        qrts_schedule_process(c_p, state, QRTS_PROC_LOCK_MAIN);
        state = qrts_proc_read_state(c_p);
    }
    if ((state & QRTS_PSFLG_SIG_IN_Q_MASK) && qrts_state_dirty_not_running(state))
        qrts_ensure_dirty_proc_signals_handled(c_p, state, -1, QRTS_PROC_LOCK_MAIN);
    hs->state = state;
}

// ---------------------------------------------------------------------------
// The simple ops

// The pending-suspend record of a process running dirty, made on first use.
static QrtsPendingSuspend* pending_suspend(process* c_p)
{
    QrtsPendingSuspend* ps = (QrtsPendingSuspend*)qrts_psd_get(c_p, QRTS_PSD_SIG_DATA);
    if (!ps) {
        ps = (QrtsPendingSuspend*)qrts_alloc(QRTS_ALC_T_SIGNAL_DATA, sizeof(QrtsPendingSuspend));
        ps->monitors = nullptr;
        ps->sync_suspends = nullptr;
        qrts_psd_set(c_p, QRTS_PSD_SIG_DATA, ps);
    }
    return ps;
}

static int handle_monitor(QrtsSigHandling* hs, qmb_mesg** at)
{
    process* c_p = hs->c_p;
    QrtsMonitor* tmon = (QrtsMonitor*)*at;
    qrts_sig_remove(c_p, at);
    Uint type = qrts_ml_type(&tmon->node);
    if (type == QRTS_MON_TYPE_DIST_PROCESS)
        qrts_monitor_tree_insert(&c_p->monitors, tmon);
    else
        qrts_monitor_list_insert(&c_p->target_monitors, tmon);
    if (type == QRTS_MON_TYPE_SUSPEND) {
        QrtsMonitorSuspend* ms = qrts_monitor_suspend(tmon);
        if (hs->state & QRTS_PSFLG_DIRTY_RUNNING) {
            // Put in effect once the dirty call is over.
            QrtsPendingSuspend* ps = pending_suspend(c_p);
            // No barrier: the caller holds a reference already.
            qthr_atomic32_inc(&ms->md.refc);
            ms->next = ps->monitors;
            ps->monitors = ms;
        } else {
            qrts_pause_proc_timer(c_p);
            // Acquire and release: the suspender's demonitor reads the bit
            // to know whether to resume.
            qthr_atomic_read_bor_mb(&ms->suspend_count, QRTS_SUSPEND_ACTIVE);
            qrts_suspend(c_p, QRTS_PROC_LOCK_MAIN, nullptr);
            hs->yield = 1;
        }
    }
    return 2;
}

static int handle_demonitor(QrtsSigHandling* hs, qmb_mesg** at)
{
    process* c_p = hs->c_p;
    if (qrts_proc_sig_type(qrts_proc_sig(*at)->tag) == QRTS_SIG_TYPE_DIST_DEMONITOR)
        QRTS_INTERNAL_ERROR("demonitors from other nodes are not implemented");
    // The signal is the origin half; this process holds the target half.
    QrtsMonitor* tmon = &qrts_monitor_to_data((QrtsMonitor*)*at)->target;
    qrts_sig_remove(c_p, at);
    if (!(tmon->node.flags & QRTS_MLF_IN_TREE)) {
        qrts_monitor_release(tmon);
        return 1;
    }
    switch (qrts_ml_type(&tmon->node)) {
    case QRTS_MON_TYPE_DIST_PROCESS:
        qrts_monitor_tree_delete(&c_p->monitors, tmon);
        break;
    case QRTS_MON_TYPE_SUSPEND: {
        qrts_monitor_list_delete(&c_p->target_monitors, tmon);
        // Acquire and release: as the setting of the bit.
        Uint64 old = (Uint64)qthr_atomic_read_band_mb(&qrts_monitor_suspend(tmon)->suspend_count,
                                                      ~QRTS_SUSPEND_ACTIVE);
        if (old & (Uint64)QRTS_SUSPEND_ACTIVE) {
            qrts_resume(c_p, QRTS_PROC_LOCK_MAIN);
            qrts_resume_paused_proc_timer(c_p);
        }
        break;
    }
    case QRTS_MON_TYPE_RESOURCE:
        qrts_monitor_list_delete(&c_p->target_monitors, tmon);
        qrts_nif_monitor_hooks.demonitored((void*)tmon->node.other);
        break;
    default:
        qrts_monitor_list_delete(&c_p->target_monitors, tmon);
        break;
    }
    // The target half's count and the travelling origin half's.
    qrts_monitor_release(tmon);
    qrts_monitor_release(tmon);
    return 2;
}

static int handle_link(QrtsSigHandling* hs, qmb_mesg** at)
{
    process* c_p = hs->c_p;
    QrtsLink* lnk = (QrtsLink*)*at;
    qrts_sig_remove(c_p, at);
    if (qrts_link_tree_lookup_insert(&c_p->links, lnk)) {
        // Already linked, or an unlink is in progress: the existing link
        // stays. An external pair loses only this side's count; its
        // connection's side stays with the connection.
        qrts_link_release(lnk);
    }
    return 0;
}

static int handle_is_alive(QrtsSigHandling* hs, qmb_mesg** at)
{
    qmb_mesg* m = *at;
    qrts_sig_remove(hs->c_p, at);
    QrtsIsAliveRecord* rec = (QrtsIsAliveRecord*)qrts_proc_sig_combined_record(m);
    Term msg = rec->message;
    tuple_val(msg)[2] = am_true;
    m->data = QRTS_MSG_DATA_INLINE;
    process* rp = is_internal_pid(rec->requester) ? qrts_proc_lookup_inc_refc(rec->requester) : nullptr;
    if (!rp) {
        qrts_free_message(m);
        return 0;
    }
    if (qrts_proc_read_state(rp) & QRTS_PSFLG_EXITING)
        qrts_free_message(m);
    else
        qrts_queue_message(rp, 0, m, msg, am_system);
    qrts_proc_dec_refc(rp);
    return 0;
}

void qrts_sig_carry_out_group_leader(process* c_p, QrtsGroupLeaderSignal* gl)
{
    // Acquire and release: shared with the sender, which may take the
    // change back.
    Uint32 old = (Uint32)qthr_atomic32_read_band_mb(&gl->flags, ~(Sint32)QRTS_GL_FLG_ACTIVE);
    if (old & QRTS_GL_FLG_ACTIVE) {
        Term result = qrts_set_group_leader(c_p, gl->group_leader) ? am_true : am_badarg;
        if (is_internal_pid(gl->reply_to))
            qrts_proc_sig_send_group_leader_reply(gl->reply_to, gl->ref, result);
    }
    qrts_proc_sig_group_leader_release(gl, QRTS_GL_FLG_RECEIVER);
}

static int handle_group_leader(QrtsSigHandling* hs, qmb_mesg** at)
{
    QrtsGroupLeaderSignal* gl = (QrtsGroupLeaderSignal*)*at;
    qrts_sig_remove(hs->c_p, at);
    qrts_sig_carry_out_group_leader(hs->c_p, gl);
    return 0;
}

static int handle_sync_suspend(QrtsSigHandling* hs, qmb_mesg** at)
{
    process* c_p = hs->c_p;
    qmb_mesg* m = *at;
    qrts_sig_remove(c_p, at);
    QrtsPendingSuspend* ps = (QrtsPendingSuspend*)qrts_psd_get(c_p, QRTS_PSD_SIG_DATA);
    if (ps) {
        m->next = ps->sync_suspends;
        ps->sync_suspends = m;
    } else {
        qrts_proc_sig_sync_suspend_reply(c_p, m);
    }
    return 0;
}

static void clear_reservation(QrtsSigHandling* hs, QrtsRecvMarker* mk, qmb_mesg** save)
{
    QrtsSigPrivQueues* q = &hs->c_p->priv_queues;
    q->save = save;
    q->recv_markers->reserved_ix = QRTS_RECV_MARKER_NONE;
    mk->save_reserved = 0;
    hs->save_in_msgq = 0;
    q->sigq_flags &= ~QRTS_SIGQ_PRIO_SAVE_BACK;
}

static int handle_recv_marker(QrtsSigHandling* hs, qmb_mesg** at)
{
    process* c_p = hs->c_p;
    QrtsRecvMarker* mk = (QrtsRecvMarker*)*at;
    if (mk->retire_state < 0) {
        // Its receive has ended (or it was passed often enough).
        if (mk->save_reserved)
            clear_reservation(hs, mk, at);
        mk->prio_flag = 0;
        mk->retire_state = 0;
        mk->in_msgq = 0;
        qrts_sig_remove(c_p, at);
        qrts_recv_marker_free(c_p, mk);
        return 0;
    }
    // It stays where it is, in the message stream.
    QrtsSigPrivQueues* q = &c_p->priv_queues;
    advance_nmsig(q, &mk->sig.next, &mk->sig.next, mk->sig.next_nmsig);
    mk->sig.next_nmsig = nullptr;
    mk->prev = at;
    mk->in_msgq = 1;
    if (mk->save_reserved)
        clear_reservation(hs, mk, &mk->sig.next);
    return 0;
}

static int handle_flush(QrtsSigHandling* hs, qmb_mesg** at)
{
    qmb_mesg* m = *at;
    hs->c_p->priv_queues.sigq_flags |= QRTS_SIGQ_FLUSHED;
    qrts_sig_remove(hs->c_p, at);
    qrts_free(QRTS_ALC_T_SIGNAL_DATA, m);
    return 0;
}

static qmb_mesg** join_handled(process* c_p, qmb_mesg** at);

// Puts the signal s into the middle queue at the link `at` that the
// current signal was just removed from; s becomes the current signal.
static void insert_current(QrtsSigPrivQueues* q, qmb_mesg** at, qmb_mesg* s)
{
    qmb_mesg** next_nmsig = q->middle_nmsig_next;
    s->next = *at;
    *at = s;
    if (q->middle_last == at)
        q->middle_last = &s->next;
    if (next_nmsig == at)
        next_nmsig = &s->next;
    if (q->middle_nmsig_last == at)
        q->middle_nmsig_last = &s->next;
    else if (!q->middle_nmsig_last)
        q->middle_nmsig_last = at;
    QrtsSignal* sig = qrts_proc_sig(s);
    sig->next_nmsig = next_nmsig;
    sig->prev_msgs = 0;
    q->middle_nmsig_next = at;
}

// A message-queue adjustment. The messages before it join the message queue
// so that its walk covers them. When it yields before its end it waits
// among the delayed signals until the end of this call, its place holder
// standing at its place, so that handling goes on with the signals behind
// it. Its units raise the limits, so that it does not take the budget of
// those signals. Returns the units used.
static int handle_adjust_msgq(QrtsSigHandling* hs, qmb_mesg** at)
{
    process* c_p = hs->c_p;
    QrtsSigPrivQueues* q = &c_p->priv_queues;
    at = join_handled(c_p, at);
    qmb_mesg* m = *at;
    int budget = m->next ? 0 : hs->limit - hs->cnt;
    qrts_sig_remove(c_p, at);
    bool yielded;
    int units = qrts_sig_handle_adjust_msgq(c_p, m, budget, &yielded);
    hs->limit += units;
    if (hs->abs_limit < hs->limit)
        hs->abs_limit = hs->limit;
    if (!yielded) {
        qrts_free_message(m);
        return units;
    }
    if (qmb_mesg* place = qrts_sig_adjust_msgq_place_holder(m))
        insert_current(q, at, place);
    *hs->delayed_last = m;
    hs->delayed_last = &m->next;
    return units;
}

// The signals that yielded in this call go back to the head of the middle
// queue, in their order, ahead of everything else (the middle queue is
// empty or starts at a non-message signal), so that the next call starts
// with them.
static void put_back_delayed(QrtsSigHandling* hs)
{
    QrtsSigPrivQueues* q = &hs->c_p->priv_queues;
    qmb_mesg* rest = q->middle_first;
    qmb_mesg** last = hs->delayed_last;
    *last = rest;
    if (!rest)
        q->middle_last = last;
    else if (q->middle_nmsig_last == &q->middle_first)
        q->middle_nmsig_last = last;
    q->middle_first = hs->delayed_first;
    q->middle_nmsig_next = &q->middle_first;
    for (qmb_mesg** link = &q->middle_first;; link = &(*link)->next) {
        QrtsSignal* sig = qrts_proc_sig(*link);
        sig->prev_msgs = 0;
        if (&(*link)->next == last) {
            sig->next_nmsig = rest ? last : nullptr;
            if (!rest)
                q->middle_nmsig_last = link;
            break;
        }
        sig->next_nmsig = &(*link)->next;
    }
    hs->delayed_first = nullptr;
    hs->delayed_last = &hs->delayed_first;
}

// ---------------------------------------------------------------------------
// The loop

// Whether to allow 100 more reductions: no message is available to a
// receive yet, and handling more signals may make one available.
static bool stretch_limit(QrtsSigHandling* hs)
{
    QrtsSigPrivQueues* q = &hs->c_p->priv_queues;
    if (hs->limit >= hs->abs_limit)
        return false;
    qmb_mesg** pos = q->save == q->msgq_last ? &q->middle_first : q->save;
    if (!*pos)
        return false;
    if (hs->save_in_msgq && q->save != q->msgq_last) {
        for (;;) {
            qmb_mesg* m = *pos;
            if (!qrts_is_recv_marker(m))
                return false;  // a receive has a message to look at
            if (&m->next == q->msgq_last) {
                pos = &q->middle_first;
                break;
            }
            pos = &m->next;
            if (!*pos)
                return false;
        }
    }
    hs->limit += STRETCH_UNITS;
    if (hs->limit > hs->abs_limit)
        hs->limit = hs->abs_limit;
    return true;
}

// The receive events of the messages from first to the one whose link is
// end, as they join the message queue of c_p, which is traced for receive.
static void trace_received(process* c_p, qmb_mesg* first, qmb_mesg** end)
{
    for (qmb_mesg* m = first;; m = m->next) {
        if (!qrts_is_recv_marker(m))
            trace_receive(c_p, qrts_msg_from(m), qrts_msg_term(m));
        if (&m->next == end)
            return;
    }
}

// Moves the handled part of the middle queue (up to the link `upto`, or all
// of it when null) to the end of the message queue.
static void move_handled(process* c_p, qmb_mesg** upto)
{
    QrtsSigPrivQueues* q = &c_p->priv_queues;
    qmb_mesg** end = upto ? upto : q->middle_last;
    if (end == &q->middle_first)
        return;
    qmb_mesg* first = q->middle_first;
    if (c_p->trace_flags & QRTS_TRACE_FLAG_RECEIVE)
        trace_received(c_p, first, end);
    if (qrts_is_recv_marker(first))
        ((QrtsRecvMarker*)first)->prev = q->msgq_last;
    *q->msgq_last = first;
    q->msgq_last = end;
    if (upto) {
        qmb_mesg* rest = *upto;
        *upto = nullptr;
        q->middle_first = rest;
        if (q->middle_nmsig_last == upto)
            q->middle_nmsig_last = &q->middle_first;
        q->middle_nmsig_next = &q->middle_first;
        if (q->middle_last == upto)
            q->middle_last = &q->middle_first;
    } else {
        q->middle_first = nullptr;
        q->middle_last = &q->middle_first;
    }
}

// Moves the handled part of the middle queue, before the signal at `at`
// (middle_nmsig_next), to the end of the message queue, which msgq_len
// already counts; returns the signal's new link.
static qmb_mesg** join_handled(process* c_p, qmb_mesg** at)
{
    QrtsSigPrivQueues* q = &c_p->priv_queues;
    if (q->save == &q->middle_first)
        q->save = q->msgq_last;
    move_handled(c_p, at);
    return q->middle_nmsig_next;
}

static void add_to_msgq_len(process* c_p, Sint n)
{
    QrtsSigPrivQueues* q = &c_p->priv_queues;
    q->msgq_len += n;
    if (n && (q->sigq_flags & QRTS_SIGQ_LONG_MSGQ_ON) && qrts_long_msgq_grown(q->msgq_len))
        monitor_long_msgq_on(c_p);
}

// After the loop: the handled part joins the message queue. Nonzero when
// the middle queue is empty.
static int finish(QrtsSigHandling* hs)
{
    process* c_p = hs->c_p;
    QrtsSigPrivQueues* q = &c_p->priv_queues;
    if (q->save == &q->middle_first)
        q->save = q->msgq_last;
    int res;
    if (q->middle_nmsig_next) {
        QrtsSignal* sig = qrts_proc_sig(*q->middle_nmsig_next);
        add_to_msgq_len(c_p, sig->prev_msgs);
        sig->prev_msgs = 0;
        move_handled(c_p, q->middle_nmsig_next);
        res = 0;
    } else {
        add_to_msgq_len(c_p, q->middle_len);
        q->middle_len = 0;
        q->middle_nmsig_last = nullptr;
        move_handled(c_p, nullptr);
        // Acquire and release: as every change of the state word.
        hs->state = (Uint32)qthr_atomic32_read_band_mb(&c_p->state, ~(Sint32)QRTS_PSFLG_SIG_Q) &
                    ~QRTS_PSFLG_SIG_Q;
        res = 1;
    }
    if (!(hs->state & QRTS_PSFLG_SIG_IN_Q_MASK)) {
        // Relaxed: only the process itself reads the flag.
        qthr_atomic32_read_band(&c_p->ext_state, ~(Sint32)QRTS_XSFLG_SELF_SIGNAL);
    }
    if (hs->delayed_first) {
        put_back_delayed(hs);
        // Acquire and release: as every change of the state word.
        hs->state = (Uint32)qthr_atomic32_read_bor_mb(&c_p->state, (Sint32)QRTS_PSFLG_SIG_Q) | QRTS_PSFLG_SIG_Q;
        res = 0;
    }
    if (*q->save && qrts_is_recv_marker(*q->save))
        q->save = qrts_msgq_pass_recv_markers(c_p, q->save);
    if (q->msgq_len > 0 && (c_p->flags & F_IS_HIBERNATED))
        qrts_sig_message_queued(hs);
    return res;
}

int qrts_proc_sig_handle_incoming(process* c_p, Uint32* statep, int* redsp, int max_reds, int local_only)
{
    QrtsSigPrivQueues* q = &c_p->priv_queues;
    Uint32 state = *statep;
    if (!local_only && !(q->sigq_flags & QRTS_SIGQ_FLUSHING) &&
        (state & (QRTS_PSFLG_MSG_SIG_IN_Q | QRTS_PSFLG_NMSG_SIG_IN_Q))) {
        qrts_proc_sig_fetch(c_p);
        state = qrts_proc_read_state(c_p);
    }
    q->sigq_flags |= QRTS_SIGQ_HANDLING;
    int reds_in = *redsp;
    *redsp = 0;

    if (!q->middle_first || (state & QRTS_PSFLG_EXITING)) {
        *statep = state;
        qrts_proc_sig_end_handling(c_p);
        return q->middle_first ? 0 : 1;
    }

    QrtsSigHandling hs;
    hs.c_p = c_p;
    hs.state = state;
    hs.cnt = 0;
    hs.abs_limit = UNITS_PER_RED * max_reds;
    hs.limit = UNITS_PER_RED * (reds_in < max_reds ? reds_in : max_reds);
    hs.yield = 0;
    hs.save_in_msgq = 1;
    hs.delayed_first = nullptr;
    hs.delayed_last = &hs.delayed_first;
    bool exited = false;

    while (q->middle_nmsig_next) {
        qmb_mesg** at = q->middle_nmsig_next;
        QrtsSignal* sig = qrts_proc_sig(*at);
        add_to_msgq_len(c_p, sig->prev_msgs);
        sig->prev_msgs = 0;
        Uint op = qrts_proc_sig_op(sig->tag);
        bool queued_message = false;
        switch (op) {
        case QRTS_SIG_OP_EXIT:
        case QRTS_SIG_OP_LINK_EXIT: {
            Sint before = q->msgq_len;
            hs.cnt += qrts_sig_handle_exit(&hs, at, &exited);
            queued_message = q->msgq_len != before;
            break;
        }
        case QRTS_SIG_OP_MONITOR_DOWN: {
            Sint before = q->msgq_len;
            hs.cnt += qrts_sig_handle_monitor_down(&hs, at);
            queued_message = q->msgq_len != before;
            break;
        }
        case QRTS_SIG_OP_MONITOR:
            hs.cnt += handle_monitor(&hs, at);
            break;
        case QRTS_SIG_OP_DEMONITOR:
            hs.cnt += handle_demonitor(&hs, at);
            break;
        case QRTS_SIG_OP_LINK:
            hs.cnt += handle_link(&hs, at);
            break;
        case QRTS_SIG_OP_UNLINK:
            hs.cnt += qrts_sig_handle_unlink(&hs, at);
            break;
        case QRTS_SIG_OP_UNLINK_ACK:
            hs.cnt += qrts_sig_handle_unlink_ack(&hs, at);
            break;
        case QRTS_SIG_OP_PERSISTENT_MON_MSG: {
            Sint before = q->msgq_len;
            hs.cnt += qrts_sig_handle_persistent_mon_msg(&hs, at);
            queued_message = q->msgq_len != before;
            break;
        }
        case QRTS_SIG_OP_IS_ALIVE:
            hs.cnt += handle_is_alive(&hs, at);
            break;
        case QRTS_SIG_OP_SYNC_SUSPEND:
            hs.cnt += handle_sync_suspend(&hs, at);
            break;
        case QRTS_SIG_OP_ALTACT_MSG: {
            Sint before = q->msgq_len;
            hs.cnt += qrts_sig_handle_altact_msg(&hs, at);
            queued_message = q->msgq_len != before;
            break;
        }
        case QRTS_SIG_OP_RECV_MARKER:
            hs.cnt += handle_recv_marker(&hs, at);
            break;
        case QRTS_SIG_OP_FLUSH:
            hs.cnt += handle_flush(&hs, at);
            goto stop;
        case QRTS_SIG_OP_GROUP_LEADER:
            hs.cnt += handle_group_leader(&hs, at);
            break;
        case QRTS_SIG_OP_ADJUST_MSGQ:
            hs.cnt += handle_adjust_msgq(&hs, at);
            break;
        case QRTS_SIG_OP_PROCESS_INFO: {
            // A request that counts the message queue sees every message
            // that arrived before it.
            if (((QrtsProcessInfoRequest*)*at)->flags & PI_FLAG_NEED_MSGQ_LEN)
                at = join_handled(c_p, at);
            QrtsProcessInfoRequest* req = (QrtsProcessInfoRequest*)*at;
            qrts_sig_remove(c_p, at);
            // The answer sees the middle queue as the request leaves it: with
            // no signal left, a process that runs only to answer is waiting.
            if (!q->middle_nmsig_next) {
                // Acquire and release: as every change of the state word.
                hs.state = (Uint32)qthr_atomic32_read_band_mb(&c_p->state, ~(Sint32)QRTS_PSFLG_SIG_Q) &
                           ~QRTS_PSFLG_SIG_Q;
            }
            qrts_proc_sig_handle_process_info(c_p, req);
            break;
        }
        case QRTS_SIG_OP_DIST_SPAWN_REPLY: {
            Sint before = q->msgq_len;
            hs.cnt += qrts_sig_handle_dist_spawn_reply(&hs, at);
            queued_message = q->msgq_len != before;
            break;
        }
        case QRTS_SIG_OP_NIF_SELECT:
            // Check-I/O keeps the descriptor's input handle with this
            // scheduler and gives the message term.
            qrts_sig_convert_in_place(c_p, at, qrts_io_handle_nif_select(*at), am_undefined);
            queued_message = true;
            hs.cnt += 4;
            break;
        case QRTS_SIG_OP_TRACE_CHANGE_STATE:
        case QRTS_SIG_OP_RPC: {
            qmb_mesg* m = *at;
            qrts_sig_remove(c_p, at);
            hs.cnt += qrts_proc_sig_handle_request(c_p, m, hs.limit - hs.cnt, &hs.yield);
            break;
        }
        default:
            QRTS_INTERNAL_ERROR("Unknown signal");
        }
        if (exited)
            break;
        if (queued_message)
            qrts_sig_message_queued(&hs);
        hs.cnt++;
        if (hs.cnt > hs.limit && (hs.limit == hs.abs_limit || !stretch_limit(&hs)))
            break;
    }
stop:
    int res = finish(&hs);
    if (exited) {
        res = 0;
        hs.state = qrts_proc_read_state(c_p);
    }
    *statep = hs.state;

    int reds_out = hs.cnt / UNITS_PER_RED + 1;
    if (hs.yield) {
        QrtsSchedulerData* esdp = qrts_get_scheduler_data();
        if (esdp && max_reds > reds_out)
            esdp->virtual_reds += (Uint32)(max_reds - reds_out);
        reds_out = max_reds;
    }
    *redsp = reds_out;
    qrts_proc_sig_end_handling(c_p);
    return res;
}

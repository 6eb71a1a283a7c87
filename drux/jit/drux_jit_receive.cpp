// The runtime side of selective receive: taking a matched message out of
// the message queue, stepping past one that did not match, the decision to
// wait (with its receive timer), the entry into an after clause, and the
// receive markers through which a receive for a fresh reference starts
// behind every message older than the reference.
//
// Only the process itself touches its private queues, its marker block and
// these flags; it takes its message-queue lock only across the decision to
// wait, so that a message that arrives meanwhile either is seen by the
// receive or makes the waiting process active again.
#include "drux/jit/drux_jit_runtime.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_proc_timer.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/sig/qrts_message.h"
#include "drux/sig/qrts_recv_marker.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_compare.h"
#include "drux/trace/qrts_saved_calls.h"
#include "drux/trace/qrts_trace.h"

// error:timeout_value, index 12 of the error atoms, logged, with a stack
// trace (the reason word of the exception handling).
static constexpr Uint FREASON_TIMEOUT_VALUE = (12 << QRTS_FREASON_INDEX_SHIFT) | QRTS_FREASON_ERROR;
static_assert(FREASON_TIMEOUT_VALUE == 12368);

// ---------------------------------------------------------------------------
// The save pointer

// The marker that waits to carry the save pointer once it reaches the
// message queue carries it no more.
static void clear_pending_set_save(QrtsSigPrivQueues* q)
{
    QrtsRecvMarkerBlock* blk = q->recv_markers;
    if (blk && blk->reserved_ix != QRTS_RECV_MARKER_NONE) {
        blk->marker[blk->reserved_ix].save_reserved = 0;
        blk->reserved_ix = QRTS_RECV_MARKER_NONE;
    }
}

// The next receive starts at the head of the message queue.
static void reset_save_pointer(process* c_p)
{
    QrtsSigPrivQueues* q = &c_p->priv_queues;
    clear_pending_set_save(q);
    if (q->msgq_first && qrts_is_recv_marker(q->msgq_first)) {
        qrts_msgq_remove_leading_recv_markers_set_save_first(c_p);
        return;
    }
    Uint32 flags = q->sigq_flags & ~(QRTS_SIGQ_RECV_STATE | QRTS_SIGQ_PRIO_SAVE_BACK);
    if (q->sigq_flags & QRTS_SIGQ_PRIO_SECTION)
        flags |= QRTS_SIGQ_PRIO_SAVE_BACK;
    q->sigq_flags = flags;
    q->save = &q->msgq_first;
}

// Takes the element at the save pointer out of the message queue.
static qmb_mesg* unlink_at_save(process* c_p)
{
    QrtsSigPrivQueues* q = &c_p->priv_queues;
    qmb_mesg* m = *q->save;
    qmb_mesg* next = m->next;
    *q->save = next;
    q->msgq_len--;
    if (!next)
        q->msgq_last = q->save;
    else if (qrts_is_recv_marker(next))
        ((QrtsRecvMarker*)next)->prev = q->save;
    if ((q->sigq_flags & QRTS_SIGQ_LONG_MSGQ_OFF) && (Sint)q->msgq_len <= qrts_system_monitor_long_msgq_off_len)
        monitor_long_msgq_off(c_p);
    return m;
}

void receive_step_past_message(process* c_p)
{
    QrtsSigPrivQueues* q = &c_p->priv_queues;
    qmb_mesg** link = &(*q->save)->next;
    if (*link && qrts_is_recv_marker(*link))
        link = qrts_msgq_pass_recv_markers(c_p, link);
    q->save = link;
}

// ---------------------------------------------------------------------------
// A message matched

// The receiver takes over the sequential-trace token a message carries.
static void receive_token(process* c_p, qmb_mesg* m)
{
    Term token = qrts_msg_token(m);
    if (token == am_undefined)
        return;
    c_p->seq_token = token;
    if (token == NIL)
        return;
    // {Flags, Label, Serial, From, LastCnt}
    Uint serial = unsigned_val(tuple_val(token)[3]);
    c_p->seq_last_count = serial;
    if (c_p->seq_serial_clock < serial)
        c_p->seq_serial_clock = serial;
    seq_trace_output_generic(token, qrts_msg_term(m), QRTS_SEQ_TRACE_RECEIVE, c_p->id, c_p, NIL);
}

Sint32 drux_jit_remove_message(process* c_p, Sint32 reds, Term* htop, Term* stop, Uint32 code_ix)
{
    // On the save-calls code index the process records its calls.
    if (code_ix == QRTS_SAVE_CALLS_CODE_IX)
        save_calls(c_p, &qrts_exp_receive);
    QrtsSigPrivQueues* q = &c_p->priv_queues;
    qmb_mesg* m = *q->save;
    receive_token(c_p, m);
    unlink_at_save(c_p);
    reset_save_pointer(c_p);

    if (c_p->flags & F_TIMER_SET)
        qrts_cancel_proc_timer(c_p);
    else if (c_p->flags & F_TIMEOUT_DONE)
        c_p->flags &= ~(F_TIMER_SET | F_TIMEOUT_DONE);

    qrts_save_message_in_proc(c_p, m);
    c_p->flags &= ~F_GC_POSTPONED;

    // A collection due now happens soon: the slice is cut to a few
    // reductions, the rest counted as used.
    if (reds >= DRUX_GC_SOON_REDS + 1) {
        Uint free_words = (Uint)(stop - htop);
        bool due = c_p->heap_frag_words > free_words || c_p->off_heap.overhead > c_p->bin_vheap_block ||
                   (c_p->flags & F_GC_PENDING);
        if (due)
            return drux_jit_collect_soon(c_p, reds);
    }
    return reds;
}

Sint32 drux_jit_collect_soon(process* c_p, Sint32 reds)
{
    qrts_proc_sched_data(c_p)->virtual_reds += (Uint32)(reds - DRUX_GC_SOON_REDS);
    return DRUX_GC_SOON_REDS;
}

qmb_mesg* drux_jit_decode_dist(process* c_p, qmb_mesg* m)
{
    // Messages stay in external form only when distribution delivers them,
    // and there is none yet: nothing decodes, and the message is dropped as
    // one that does not decode.
    QrtsSigPrivQueues* q = &c_p->priv_queues;
    unlink_at_save(c_p);
    if (*q->save && qrts_is_recv_marker(*q->save))
        q->save = qrts_msgq_pass_recv_markers(c_p, q->save);
    m->next = nullptr;
    qrts_cleanup_messages(m);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Waiting

void drux_jit_take_receive_lock(process* c_p) { qrts_proc_lock(c_p, QRTS_PROC_LOCK_MSGQ); }

void drux_jit_wait_locked(process* c_p, QrtsCodePtr resume)
{
    c_p->live_args = 0;
    // A fired timer keeps the process active: it continues in its after
    // clause at once. Acquire: the firing's effects come with its value.
    if (qthr_atomic_read_acqb(&c_p->proc_timer) != DRUX_RECV_TIMER_FIRED) {
        // Acquire and release, as every change of the state word; a sender
        // that queues a message after the lock is let go sees the process
        // inactive and makes it active again.
        qthr_atomic32_read_band_mb(&c_p->state, ~(Sint32)QRTS_PSFLG_ACTIVE);
    }
    qrts_proc_unlock(c_p, QRTS_PROC_LOCK_MSGQ);
    c_p->current_mfa = nullptr;
    c_p->pc = resume;
}

void drux_jit_note_receive_lock(process* c_p) { qrts_proc_lock_check_held(c_p, QRTS_PROC_LOCK_MSGQ); }

void drux_jit_note_receive_unlock(process* c_p) { qrts_proc_lock_check_released(c_p, QRTS_PROC_LOCK_MSGQ); }

void drux_jit_wait_unlocked(process* c_p, QrtsCodePtr resume)
{
    drux_jit_take_receive_lock(c_p);
    drux_jit_wait_locked(c_p, resume);
}

int drux_jit_wait_timeout(process* c_p, Term timeout, QrtsCodePtr resume)
{
    // A timer set by an earlier pass of this receive runs on, and a wait
    // without one needs none.
    if (c_p->flags & (F_TIMER_SET | F_TIMEOUT_DONE))
        return 1;
    if (timeout == am_infinity) {
        c_p->flags |= F_TIMEOUT_DONE;
        return 1;
    }
    if (timeout == make_small(0)) {
        qrts_proc_unlock(c_p, QRTS_PROC_LOCK_MSGQ);
        return 0;
    }
    if (qrts_set_proc_timer_term(c_p, timeout) == 0) {
        // Where the process continues when the timer fires.
        c_p->default_arg_regs[0] = (Term)resume;
        return 1;
    }
    qrts_proc_unlock(c_p, QRTS_PROC_LOCK_MSGQ);
    c_p->fail_reason = FREASON_TIMEOUT_VALUE;
    reset_save_pointer(c_p);
    return 2;
}

void drux_jit_timeout(process* c_p)
{
    if (c_p->trace_flags & QRTS_TRACE_FLAG_RECEIVE)
        trace_receive(c_p, am_clock_service, am_timeout);
    if (qrts_has_saved_calls(c_p))
        save_calls(c_p, &qrts_exp_timeout);
    c_p->flags &= ~F_TIMEOUT_DONE;
    reset_save_pointer(c_p);
}

void drux_jit_timeout_locked(process* c_p)
{
    qrts_proc_unlock(c_p, QRTS_PROC_LOCK_MSGQ);
    drux_jit_timeout(c_p);
}

// ---------------------------------------------------------------------------
// Receive markers

Term receive_marker_reserve(process* c_p)
{
    qrts_proc_sig_fetch(c_p);
    QrtsSigPrivQueues* q = &c_p->priv_queues;
    // With nothing queued a receive starts at the end anyway: no marker.
    if (!q->middle_first && !q->msgq_first)
        return am_undefined;
    return qrts_msgq_recv_marker_create_insert(c_p, am_new_uniq);
}

// The marker whose key is term (the same word, or an equal bignum or
// reference), or -1.
static int find_marker(QrtsRecvMarkerBlock* blk, Term term)
{
    for (int ix = 0; ix < QRTS_RECV_MARKERS; ix++) {
        Term key = blk->keys[ix];
        if (key == term || (is_boxed(key) && is_boxed(term) && qrts_eq(key, term)))
            return ix;
    }
    return -1;
}

// The receive no longer wants marker ix: the next scan that passes it
// retires it.
static void give_up_marker(QrtsRecvMarkerBlock* blk, int ix)
{
    blk->unused_count++;
    blk->keys[ix] = am_undefined;
    blk->marker[ix].pass_count = QRTS_RECV_MARKER_PASSES - 1;
}

void receive_marker_bind(process* c_p, Term marker, Term reference)
{
    QrtsRecvMarkerBlock* blk = c_p->priv_queues.recv_markers;
    if (!blk || !is_integer(marker))
        return;
    int ix = find_marker(blk, marker);
    if (ix < 0)
        return;
    if (is_internal_ref(reference))
        blk->keys[ix] = reference;
    else
        give_up_marker(blk, ix);
}

void receive_marker_clear(process* c_p, Term term)
{
    QrtsRecvMarkerBlock* blk = c_p->priv_queues.recv_markers;
    if (!blk || !(is_integer(term) || is_internal_ref(term)))
        return;
    int ix = find_marker(blk, term);
    if (ix >= 0)
        give_up_marker(blk, ix);
}

void receive_marker_use(process* c_p, Term reference)
{
    QrtsSigPrivQueues* q = &c_p->priv_queues;
    QrtsRecvMarkerBlock* blk = q->recv_markers;
    if (!blk || !is_internal_ref(reference))
        return;
    int ix = find_marker(blk, reference);
    if (ix < 0)
        return;
    clear_pending_set_save(q);
    QrtsRecvMarker* mk = &blk->marker[ix];
    if (mk->in_msgq) {
        qmb_mesg** link = &mk->sig.next;
        if (mk->prio_flag && (q->sigq_flags & QRTS_SIGQ_PRIO_SECTION)) {
            // A priority message holding the reference may lie in the
            // priority section at the head: the scan starts there.
            link = &q->msgq_first;
            q->sigq_flags |= QRTS_SIGQ_PRIO_SAVE_BACK;
        } else {
            mk->prio_flag = 0;
            q->sigq_flags &= ~QRTS_SIGQ_PRIO_SAVE_BACK;
        }
        if (*link && qrts_is_recv_marker(*link))
            link = qrts_msgq_pass_recv_markers(c_p, link);
        q->save = link;
    } else {
        // Still among the signals to handle: the scan starts behind every
        // message queued now, and at the marker once it gets there.
        q->save = q->msgq_last;
        q->sigq_flags &= ~QRTS_SIGQ_PRIO_SAVE_BACK;
        mk->save_reserved = 1;
        blk->reserved_ix = (byte)ix;
    }
    // Receive state 1: the save pointer was set by marker ix.
    q->sigq_flags = (q->sigq_flags & ~QRTS_SIGQ_RECV_STATE) | 0x4000;
    blk->set_save_ix = (byte)ix;
}

// Signal senders: building each kind of non-message signal and answering
// requests to processes that do not exist.
#include "drux/sig/qrts_signal_senders.h"

#include <cstring>

#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_proc_timer.h"
#include "drux/proc/qrts_register.h"
#include "drux/proc/qrts_suspend.h"
#include "drux/proc/qrts_sys_task.h"
#include "drux/sig/qrts_proc_sig_suspend.h"
#include "drux/sig/qrts_recv_marker.h"
#include "drux/sig/qrts_signal_internal.h"
#include "drux/sig/qrts_signal_requests.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_node_tables.h"
#include "drux/term/qrts_ref.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_term_offheap.h"
#include "drux/term/qrts_unique.h"
#include "drux/trace/qrts_trace.h"
#include "sys/posix/qrts_exit.h"

// Signals from an identity that is neither a pid nor a port (system,
// clock_service, ...) bypass the outer-queue buffers: no sender order is
// kept for them.
static int direct_from(Term from) { return !is_pid(from) && !is_port(from); }

// The process a request comes from is the running one: a message to it is
// built on its heap when possible (its main lock is held).
static void answer_requester(process* requester, qmb_mesg* m, Term msg)
{
    qrts_queue_message(requester, QRTS_PROC_LOCK_MAIN, m, msg, am_system);
}

// Gives the combined message `m` (a signal) back its message form:
// element data inline, the term msg.
static qmb_mesg* as_message(qmb_mesg* m)
{
    // The element may still carry a link from the queue it was taken from, so the link is cleared
    // before the message is queued again on its own.
    m->next = nullptr;
    m->data = QRTS_MSG_DATA_INLINE;
    return m;
}

// The used part of a combined message's data, ending at hp.
static void set_used(qmb_mesg* m, const Term* hp)
{
    // A combined message is allocated as terms first and a record behind them. Only the terms
    // count as used: an is-alive request with a reference of R words has used size R + 3, and its
    // record starts at that word. Call this while hp still points at the record's start.
    HeapFragment* hf = qrts_msg_inline_frag(m);
    hf->used_size = (Uint)(hp - hf->mem);
}

// Raises the priority at which `to` handles its signals to that of the
// request (prio -1: the requester's user priority). 1 after raising it, -1
// when not needed, 0 when the target is gone or the task was refused.
static int elevate_prio(process* requester, Term to, int prio)
{
    // A smaller number means a higher priority here: a target is raised only when its own number
    // is greater than prio. With no requester to ask, normal priority is assumed.
    if (prio < 0)
        prio = requester ? qrts_psflgs_get_usr_prio(qrts_proc_read_state(requester)) : QRTS_PRIORITY_NORMAL;
    // The lookup also finds an exiting process, which is why the state is tested below. The
    // reference taken here keeps the structure alive without a lock, and each path after the null
    // check must reach the decrement at the end.
    process* rp = qrts_proc_lookup_raw_inc_refc(to);
    if (!rp)
        return 0;
    Uint32 state = qrts_proc_read_state(rp);
    int res = -1;
    if (state & QRTS_PSFLG_EXITING) {
        res = 0;
    } else if (qrts_psflgs_get_usr_prio(state) > prio) {
        res = qrts_sig_prio(to, prio) ? 1 : 0;
        // The state is read again because raising the priority may have changed it, and signals
        // may have arrived meanwhile. A receiver with signals queued that is dirty but not running
        // needs the extra call to get them handled.
        state = qrts_proc_read_state(rp);
        if (res && (state & QRTS_PSFLG_SIG_IN_Q_MASK) && qrts_state_dirty_not_running(state))
            qrts_ensure_dirty_proc_signals_handled(rp, state, prio, 0);
    }
    qrts_proc_dec_refc(rp);
    return res;
}

// ---------------------------------------------------------------------------
// Exit signals

struct ExitSignalArgs {
    Uint op;
    Term from;        // the sender's identity as the receiver reports it
    Term order_from;  // the identity that orders the signal among the sender's
    Term reason;
    Term ref;  // monitor reference (op 2); NIL
    Term token;
    int priority;
    Uint32 flags;          // QRTS_EXIT_SIG_F_* (with ref NIL)
    Uint32 connection_id;  // with QRTS_EXIT_SIG_F_CONNECTION_ID
};

// Builds the exit, link-exit or monitor-down signal of `a` to `to` (a local
// pid, or an alias) and enqueues it; nothing is sent to anything else.
static void send_gen_exit_signal(process* sender, Term to, ExitSignalArgs a)
{
    Uint extra = a.priority ? QRTS_SIG_EXTRA_PRIORITY : 0;
    Term target;
    if (is_internal_pid(to)) {
        target = to;
    } else if (is_internal_pid_ref(to)) {
        // An alias is a reference that contains the pid of its process. The signal goes to that
        // pid, while the alias takes the place of the monitor reference in the record, so the exit
        // flags and connection id are not stored for it.
        target = qrts_pid_ref_pid(to);
        a.ref = to;
        extra |= QRTS_SIG_EXTRA_ALIAS;
    } else {
        return;
    }
    if (a.token != NIL) {
        extra |= QRTS_SIG_EXTRA_TOKEN;
        if (sender)
            seq_trace_update_serial(sender);
    }

    // The token is the record's last word and is left out when there is none. The record is then
    // one word shorter, and its token field must not be read unless the tag has the token extra.
    Uint record_words = sizeof(QrtsExitSignalData) / sizeof(Term) - (a.token == NIL ? 1 : 0);
    Uint tuple_words = a.op == QRTS_SIG_OP_MONITOR_DOWN ? 6 : 4;
    // Memory is laid out in the order of the copying below: the copied terms, the message tuple,
    // then the record. A DOWN tuple takes 6 words (the arity word and 5 elements), an EXIT tuple
    // 4. This sum must match what is written, as the record starts wherever hp ends up.
    Uint words = qrts_sig_term_size(a.token) + qrts_sig_term_size(a.from) + qrts_sig_term_size(a.ref) +
                 qrts_sig_term_size(a.reason) + tuple_words;
    Term* hp;
    qmb_mesg* m = qrts_alloc_message(words + record_words, &hp);
    OffHeap* ohp = &qrts_msg_inline_frag(m)->off_heap;

    Term token = qrts_sig_copy_term(a.token, &hp, ohp);
    Term from = qrts_sig_copy_term(a.from, &hp, ohp);
    Term ref = qrts_sig_copy_term(a.ref, &hp, ohp);
    Term reason = qrts_sig_copy_term(a.reason, &hp, ohp);
    Term* tp = hp;
    if (a.op == QRTS_SIG_OP_MONITOR_DOWN) {
        tp[0] = make_arityval(5);
        tp[1] = am_DOWN;
        tp[2] = ref;
        tp[3] = is_port(a.from) ? am_port : am_process;
        tp[4] = from;
        tp[5] = reason;
    } else {
        tp[0] = make_arityval(3);
        tp[1] = am_EXIT;
        tp[2] = from;
        tp[3] = reason;
    }
    hp += tuple_words;
    set_used(m, hp);

    QrtsExitSignalData* xd = (QrtsExitSignalData*)hp;
    // The record points back into the data in front of it. The reason and the sender are stored
    // apart from the finished message, so both can be read without taking the tuple to pieces.
    xd->message = make_boxed(tp);
    xd->from = from;
    xd->reason = reason;
    if (ref != NIL) {
        xd->ref = ref;
    } else {
        xd->u.flags = a.flags;
        xd->u.connection_id = a.connection_id;
    }
    if (a.token != NIL)
        xd->token = token;

    // The tag and the sender are written before the enqueue, because the receiver may handle the
    // signal as soon as it is in a queue. From then on the sender must not touch it unless the
    // enqueue failed.
    QrtsSignal* sig = qrts_proc_sig(m);
    sig->tag = qrts_proc_sig_make_tag(a.op, QRTS_SIG_TYPE_EXIT_DATA, extra);
    qrts_msg_from(m) = a.order_from;

    if (a.token != NIL && sender) {
        process* rp = qrts_proc_lookup_raw_inc_refc(target);
        if (rp) {
            // The receiver's message-queue lock is held over both the state test and the trace
            // output. No send event is written for a receiver already marked as exiting.
            qrts_proc_lock(rp, QRTS_PROC_LOCK_MSGQ);
            if (!(qrts_proc_read_state(rp) & QRTS_PSFLG_EXITING))
                seq_trace_output_generic(token, xd->message, QRTS_SEQ_TRACE_SEND, to, sender, NIL);
            qrts_proc_unlock(rp, QRTS_PROC_LOCK_MSGQ);
            qrts_proc_dec_refc(rp);
        }
    }

    // A failed enqueue leaves the signal with this function. Freeing the combined message frees
    // its terms and its record together, as they share one allocation.
    if (!sig_enqueue(sender, a.order_from, target, sig, direct_from(a.order_from), a.op))
        qrts_free_message(m);
}

// The sender's identity serves both as the reported origin and as the ordering key. With
// normal_kills set, the flag travels in the record, since the reason alone does not tell the
// receiver about it.
void qrts_proc_sig_send_exit(process* sender, Term from, Term to, Term reason, Term token, int normal_kills,
                             int priority)
{
    ExitSignalArgs a{QRTS_SIG_OP_EXIT, from, from, reason, NIL, token, priority,
                     normal_kills ? (Uint32)QRTS_EXIT_SIG_F_NORMAL_KILLS : 0, 0};
    send_gen_exit_signal(sender, to, a);
}

// Takes over the caller's reference to the link half. The receiver's pid is read out of the half
// first, since the half may be gone after the release at the end. The signal holds copies and does
// not refer to the link.
void qrts_proc_sig_send_link_exit(process* sender, Term from, QrtsLink* link, Term reason, Term token)
{
    Term to = link->node.other;
    ExitSignalArgs a{QRTS_SIG_OP_LINK_EXIT, from, from, reason, NIL, token, 0, 0, 0};
    send_gen_exit_signal(sender, to, a);
    qrts_link_release(link);
}

// Works without a link structure: both ends are given as terms, so nothing has to be released.
// With no sending process there is no token and no trace output.
void qrts_proc_sig_send_dist_link_exit(Term from, Term to, Term reason)
{
    ExitSignalArgs a{QRTS_SIG_OP_LINK_EXIT, from, from, reason, NIL, NIL, 0, 0, 0};
    send_gen_exit_signal(nullptr, to, a);
}

// Both ends are read from the pair: the process half names the remote process, and the
// distribution half names the local one, which gets the signal. The exit is reported as coming
// from the remote process, with reason noconnection.
void qrts_proc_sig_send_link_exit_noconnection(QrtsLink* link)
{
    QrtsELink* elink = qrts_link_to_elink(link);
    Term remote = elink->proc.node.other;
    Term to = elink->dist.node.other;
    // The connection id tells the receiver which connection the link belonged to. It is read
    // before the link is released, and is 0 when the half has no distribution container.
    Uint32 connection_id = elink->dist_container ? elink->dist_container->connection_id : 0;
    ExitSignalArgs a{QRTS_SIG_OP_LINK_EXIT, remote,        remote, am_noconnection, NIL, NIL, 0,
                     QRTS_EXIT_SIG_F_CONNECTION_ID, connection_id};
    send_gen_exit_signal(nullptr, to, a);
    qrts_link_release(link);
}

// ---------------------------------------------------------------------------
// Monitors

// The monitored item as a 'DOWN' message names it: the id, or {Name, Node}
// for a monitor by registered name (built in hp).
static Term down_object(QrtsMonitor* mon, Term from, Term* hp)
{
    if (!(mon->node.flags & QRTS_MLF_BY_NAME))
        return from;
    // The node name comes from the monitor's distribution data. A monitor without such data, or
    // with an empty slot, is local and gets this node's name.
    QrtsMonLinkDist** dist = qrts_monitor_dist_slot(mon);
    Term node = dist && *dist ? (*dist)->nodename : qrts_this_node->sysname;
    hp[0] = make_arityval(2);
    hp[1] = qrts_monitor_name(mon);
    hp[2] = node;
    return make_boxed(hp);
}

// Consumes the monitor half in each case: it either travels as the signal itself, or is released
// once its reference has been copied into a separate exit signal. The caller must not use mon
// afterwards.
void qrts_proc_sig_send_monitor_down(process* sender, Term from, QrtsMonitor* mon, Term reason)
{
    Term to = mon->node.other;
    Uint type = qrts_ml_type(&mon->node);
    int direct = direct_from(from);
    // An immediate reason fits in the half's other field, so nothing has to be allocated. That
    // field held the receiver's pid, which is why it was saved in `to` above. A suspend monitor
    // always goes this way, and a reason that is not immediate becomes undefined for it.
    if (is_immed(reason) || type == QRTS_MON_TYPE_SUSPEND) {
        // The half itself carries the reason.
        mon->node.other = is_immed(reason) ? reason : am_undefined;
        QrtsSignal* sig = (QrtsSignal*)mon;
        sig->tag = qrts_proc_sig_make_tag(QRTS_SIG_OP_MONITOR_DOWN, type, 0);
        if (!sig_enqueue(sender, from, to, sig, direct, QRTS_SIG_OP_MONITOR_DOWN))
            qrts_monitor_release(mon);
        return;
    }
    // The name tuple lives on this function's stack. That is enough, because the send below copies
    // it into the signal before it returns.
    Term name_tuple[3];
    // For a monitor by name, the reported identity is the tuple {Name, Node}, which cannot order
    // signals. The plain `from` is passed as the ordering identity, so the DOWN signal stays
    // behind what the same sender sent before.
    ExitSignalArgs a{QRTS_SIG_OP_MONITOR_DOWN, down_object(mon, from, name_tuple), from, reason,
                     qrts_monitor_to_data(mon)->ref, NIL, 0, 0, 0};
    if (is_internal_pid(to))
        send_gen_exit_signal(sender, to, a);
    qrts_monitor_release(mon);
}

// The monitor half itself is the queue element, so nothing is allocated. On true the receiver owns
// it. On false the half is still the caller's, to release or to turn into an answer.
bool qrts_proc_sig_send_monitor(process* sender, Term from, QrtsMonitor* mon, Term to)
{
    QrtsSignal* sig = (QrtsSignal*)mon;
    sig->tag = qrts_proc_sig_make_tag(QRTS_SIG_OP_MONITOR, qrts_ml_type(&mon->node), 0);
    return sig_enqueue(sender, from, to, sig, 0, QRTS_SIG_OP_MONITOR);
}

void qrts_proc_sig_send_demonitor(process* sender, Term from, int flag, QrtsMonitor* origin)
{
    Term to = origin->node.other;
    // Only a local process has a signal queue to send to. For anything else the origin half is
    // released here, so the caller gives up its reference on both paths.
    if (!is_internal_pid(to)) {
        qrts_monitor_release(origin);
        return;
    }
    // The origin half travels: the caller has taken it out of its tree, so
    // its links are free, while the target half may still sit in the
    // receiver's list; the receiver finds that half through the pair.
    QrtsSignal* sig = (QrtsSignal*)origin;
    sig->tag = qrts_proc_sig_make_tag(QRTS_SIG_OP_DEMONITOR, qrts_ml_type(&origin->node), 0);
    if (!sig_enqueue(sender, from, to, sig, flag || direct_from(from), QRTS_SIG_OP_DEMONITOR))
        qrts_monitor_release(origin);
}

// ---------------------------------------------------------------------------
// Links

bool qrts_proc_sig_send_link(process* sender, Term from, Term to, QrtsLink* link)
{
    // As with a monitor, the half is queued in place: it must not sit in a tree or list while it
    // travels, since the queue uses its link words. On false it stays with the caller.
    QrtsSignal* sig = (QrtsSignal*)link;
    sig->tag = qrts_proc_sig_make_tag(QRTS_SIG_OP_LINK, qrts_ml_type(&link->node), 0);
    return sig_enqueue(sender, from, to, sig, 0, QRTS_SIG_OP_LINK);
}

Uint64 qrts_proc_sig_new_unlink_id(process* sender)
{
    // Unlink ids share the process's counter with receive keys; they start
    // at 1 and are never 0.
    Uint64 id = sender->unique_counter < 2 ? 1 : sender->unique_counter;
    sender->unique_counter = id + 1;
    return id;
}

QrtsUnlinkOp* qrts_proc_sig_make_unlink_op(process* sender, Term other)
{
    Uint64 id;
    if (sender) {
        id = qrts_proc_sig_new_unlink_id(sender);
    } else {
        // Without a process there is no counter to draw from, so the id comes from the
        // runtime-wide unique integers. Zero is skipped here too, to keep its meaning of no id.
        do
            id = (Uint64)qrts_raw_get_unique_monotonic_integer();
        while (id == 0);
    }
    QrtsUnlinkOp* op = (QrtsUnlinkOp*)qrts_alloc(QRTS_ALC_T_SIGNAL_DATA, sizeof(QrtsUnlinkOp));
    op->from = other;
    op->id = id;
    return op;
}

void qrts_proc_sig_destroy_unlink_op(QrtsUnlinkOp* op) { qrts_free(QRTS_ALC_T_SIGNAL_DATA, op); }

// The link half is only read, for its type and its other end, and stays with the caller. The
// returned id lets the caller match the later acknowledgement to this unlink; 0 means that nothing
// was sent and no acknowledgement will come.
Uint64 qrts_proc_sig_send_unlink(process* sender, Term from, QrtsLink* link)
{
    QrtsUnlinkOp* op = qrts_proc_sig_make_unlink_op(sender, from);
    op->tag = qrts_proc_sig_make_tag(QRTS_SIG_OP_UNLINK, qrts_ml_type(&link->node), 0);
    // The id is saved before the enqueue, because the receiver may already have reused or freed
    // the operation when the enqueue returns.
    Uint64 id = op->id;
    if (!sig_enqueue(sender, from, link->node.other, (QrtsSignal*)op, 0, QRTS_SIG_OP_UNLINK)) {
        qrts_proc_sig_destroy_unlink_op(op);
        return 0;
    }
    return id;
}

void qrts_proc_sig_send_unlink_ack(process* sender, Term from, QrtsUnlinkOp* op)
{
    // The operation that arrived as the unlink goes back as its own acknowledgement, so it still
    // carries the id the unlinking side waits for. Its `from` names the receiver of the answer and
    // must be read before it is overwritten.
    Term to = op->from;
    op->from = from;
    op->tag = qrts_proc_sig_make_tag(QRTS_SIG_OP_UNLINK_ACK,
                                     is_port(from) ? QRTS_LINK_TYPE_PORT : QRTS_LINK_TYPE_PROCESS, 0);
    if (!sig_enqueue(sender, from, to, (QrtsSignal*)op, 0, QRTS_SIG_OP_UNLINK_ACK))
        qrts_proc_sig_destroy_unlink_op(op);
}

// ---------------------------------------------------------------------------
// Requests

// A 2-tuple at tp.
static Term tuple2(Term* tp, Term a, Term b)
{
    tp[0] = make_arityval(2);
    tp[1] = a;
    tp[2] = b;
    return make_boxed(tp);
}

bool qrts_proc_sig_send_is_alive_request(process* sender, Term to, Term ref)
{
    Uint ref_words = qrts_sig_term_size(ref);
    Uint record_words = sizeof(QrtsIsAliveRecord) / sizeof(Term);
    Term* hp;
    // Reserves the copied reference, 3 words for the tuple and the record. The answer {Ref, false}
    // is built complete in advance, so a missing receiver can be answered below without another
    // allocation.
    qmb_mesg* m = qrts_alloc_message(ref_words + 3 + record_words, &hp);
    Term r = qrts_sig_copy_term(ref, &hp, &qrts_msg_inline_frag(m)->off_heap);
    Term msg = tuple2(hp, r, am_false);
    hp += 3;
    set_used(m, hp);
    QrtsIsAliveRecord* rec = (QrtsIsAliveRecord*)hp;
    rec->message = msg;
    rec->requester = sender->id;
    qrts_proc_sig(m)->tag = qrts_proc_sig_make_tag(QRTS_SIG_OP_IS_ALIVE, QRTS_SIG_TYPE_NONE, 0);
    qrts_msg_from(m) = sender->id;
    if (sig_enqueue(sender, sender->id, to, qrts_proc_sig(m), 0, QRTS_SIG_OP_IS_ALIVE)) {
        elevate_prio(sender, to, -1);
        return true;
    }
    // The signal was not queued, so the same memory is turned back into a message and sent to the
    // requester itself. It gets an answer in its message queue either way; the return value only
    // tells which way was taken.
    answer_requester(sender, as_message(m), msg);
    return false;
}

bool qrts_proc_sig_send_dist_spawn_reply(Term ref, Term to, QrtsLink* link, Term result, Term token)
{
    const bool with_token = token != NIL;
    const Uint words =
        qrts_sig_term_size(ref) + qrts_sig_term_size(result) + (with_token ? qrts_sig_term_size(token) : 0) + 5;
    // The token's word only when there is one.
    const Uint record_words = sizeof(QrtsDistSpawnReplyRecord) / sizeof(Term) - (with_token ? 0 : 1);
    Term* hp;
    qmb_mesg* m = qrts_alloc_message(words + record_words, &hp);
    OffHeap* ohp = &qrts_msg_inline_frag(m)->off_heap;
    const Term r = qrts_sig_copy_term(ref, &hp, ohp);
    const Term res = qrts_sig_copy_term(result, &hp, ohp);
    const Term tok = with_token ? qrts_sig_copy_term(token, &hp, ohp) : NIL;
    Term* tuple = hp;
    // The first element is a placeholder. The record keeps its address in tag_slot, so it can be
    // replaced later without building the tuple again. An atom as result marks an error; anything
    // else, such as a pid, is reported with ok.
    tuple[0] = make_arityval(4);
    tuple[1] = am_undefined;
    tuple[2] = r;
    tuple[3] = is_atom(res) ? am_error : am_ok;
    tuple[4] = res;
    hp += 5;
    set_used(m, hp);
    QrtsDistSpawnReplyRecord* rec = (QrtsDistSpawnReplyRecord*)hp;
    rec->message = make_boxed(tuple);
    rec->ref = r;
    rec->result = res;
    rec->tag_slot = &tuple[1];
    rec->link = link;
    if (with_token)
        rec->token = tok;
    qrts_proc_sig(m)->tag = qrts_proc_sig_make_tag(QRTS_SIG_OP_DIST_SPAWN_REPLY, QRTS_SIG_TYPE_NONE, with_token);
    // Ordered after the new process's own signals; a lost connection's
    // answer goes at once.
    const Term from = is_external_pid(res) ? res : am_spawn_service;
    qrts_msg_from(m) = from;
    if (sig_enqueue(nullptr, from, to, qrts_proc_sig(m), res == am_noconnection, QRTS_SIG_OP_DIST_SPAWN_REPLY))
        return true;
    // Only the message is freed here. The link stored in the record is not released, so on false
    // it remains the caller's.
    qrts_free_message(m);
    return false;
}

void qrts_proc_sig_send_sync_suspend(process* sender, Term to, Term tag, Term reply)
{
    bool no_reply = is_non_value(reply);
    // With no reply given, the tuple is filled with `suspended` as the answer for success. The
    // reply function overwrites this element when the process turns out not to be suspended.
    Term rep = no_reply ? am_suspended : reply;
    Uint words = qrts_sig_term_size(tag) + qrts_sig_term_size(rep) + 3;
    // The size is rounded up to whole words, as the record also holds a flag that need not fill
    // one. With 8-byte words, a record of 20 bytes would take (20 + 7) / 8 = 3 words.
    Uint record_words = (sizeof(QrtsSyncSuspendRecord) + sizeof(Term) - 1) / sizeof(Term);
    Term* hp;
    qmb_mesg* m = qrts_alloc_message(words + record_words, &hp);
    OffHeap* ohp = &qrts_msg_inline_frag(m)->off_heap;
    Term t = qrts_sig_copy_term(tag, &hp, ohp);
    Term r = qrts_sig_copy_term(rep, &hp, ohp);
    Term msg = tuple2(hp, t, r);
    hp += 3;
    set_used(m, hp);
    QrtsSyncSuspendRecord* rec = (QrtsSyncSuspendRecord*)hp;
    rec->message = msg;
    rec->requester = sender->id;
    rec->no_reply_value = no_reply;
    qrts_proc_sig(m)->tag = qrts_proc_sig_make_tag(QRTS_SIG_OP_SYNC_SUSPEND, QRTS_SIG_TYPE_NONE, 0);
    qrts_msg_from(m) = sender->id;
    if (sig_enqueue(sender, sender->id, to, qrts_proc_sig(m), 0, QRTS_SIG_OP_SYNC_SUSPEND)) {
        elevate_prio(sender, to, -1);
        return;
    }
    tuple_val(msg)[2] = no_reply ? am_badarg : am_exited;
    answer_requester(sender, as_message(m), msg);
}

// The argument terms of a process-info request in a fragment of their own:
// the array of count terms, then the copies of the boxed ones; null when
// no item has one. *words: the copies' words.
static HeapFragment* copy_process_info_args(Term* extras, int count, Uint* words)
{
    *words = 0;
    bool any = false;
    for (int i = 0; extras && i < count; i++) {
        if (extras[i] != 0) {
            any = true;
            *words += qrts_sig_term_size(extras[i]);
        }
    }
    if (!any)
        return nullptr;
    // The fragment starts with count words for the array itself, so an item's index also finds its
    // argument. Items without one hold 0. With 3 items and one argument of 5 words, the fragment
    // has 8 words and the copy starts at word 3.
    HeapFragment* hf = new_message_buffer((Uint)count + *words);
    Term* hp = hf->mem + count;
    for (int i = 0; i < count; i++)
        hf->mem[i] = extras[i] == 0 ? 0 : qrts_sig_copy_term(extras[i], &hp, &hf->off_heap);
    return hf;
}

bool qrts_proc_sig_send_process_info_request(process* sender, Term to, int* items, Term* extras, int count,
                                             int flags, Uint reserve, Term ref)
{
    // The item indices lie directly behind the record in the same allocation, so they are freed
    // with it. The arguments need a fragment of their own, because their copies may refer to
    // off-heap data that must be cleaned up.
    QrtsProcessInfoRequest* req = (QrtsProcessInfoRequest*)qrts_alloc(
        QRTS_ALC_T_SIGNAL_DATA, sizeof(QrtsProcessInfoRequest) + (Uint)count * sizeof(int));
    // The op alone says what the record is; its type stays 0.
    req->sig.tag = qrts_proc_sig_make_tag(QRTS_SIG_OP_PROCESS_INFO, 0, 0);
    req->requester = sender->id;
    Term* hp = req->ref_heap;
    QRTS_ASSERT(size_object(ref) == REF_THING_SIZE);
    req->ref = boxed_val(copy_struct(ref, REF_THING_SIZE, &hp, nullptr));
    req->len = (Uint)count;
    req->flags = flags;
    req->item_ix = (int*)(req + 1);
    if (count > 0)
        memcpy(req->item_ix, items, (Uint)count * sizeof(int));
    Uint arg_words;
    req->args_frag = copy_process_info_args(extras, count, &arg_words);
    req->args = req->args_frag ? req->args_frag->mem : nullptr;
    // The argument copies are counted on top of the caller's estimate, as the answer may contain
    // them.
    req->reserve_size = reserve + arg_words;
    if (!sig_enqueue(sender, sender->id, to, &req->sig, 0, QRTS_SIG_OP_PROCESS_INFO)) {
        qrts_proc_sig_destroy_process_info_request(req);
        return false;
    }
    elevate_prio(sender, to, -1);
    return true;
}

void qrts_proc_sig_sync_suspend_reply(process* c_p, qmb_mesg* sig)
{
    QrtsSyncSuspendRecord* rec = (QrtsSyncSuspendRecord*)qrts_proc_sig_combined_record(sig);
    Uint32 state = qrts_proc_read_state(c_p);
    // The answer is patched in place inside the message. Each possible replacement is an atom, so
    // it needs no heap space. When the process is suspended as asked, the element prepared by the
    // sender stays as it is.
    Term* tp = tuple_val(rec->message);
    if (state & QRTS_PSFLG_EXITING)
        tp[2] = rec->no_reply_value ? am_exited : am_badarg;
    else if (!(state & QRTS_PSFLG_SUSPENDED))
        tp[2] = rec->no_reply_value ? am_not_suspended : am_internal_error;
    Term msg = rec->message;
    // The requester may have exited since it asked. Then nobody is left to read the answer, and
    // the message is freed instead.
    process* rp = is_internal_pid(rec->requester) ? qrts_proc_lookup_inc_refc(rec->requester) : nullptr;
    qmb_mesg* m = as_message(sig);
    if (!rp) {
        qrts_free_message(m);
        return;
    }
    qrts_queue_message(rp, 0, m, msg, c_p->id);
    qrts_proc_dec_refc(rp);
}

void qrts_proc_sig_handle_pending_suspend(process* p)
{
    QrtsPendingSuspend* ps = (QrtsPendingSuspend*)qrts_psd_get(p, QRTS_PSD_SIG_DATA);
    if (!ps)
        return;
    bool exiting = qrts_proc_read_state(p) & QRTS_PSFLG_EXITING;
    for (QrtsMonitorSuspend* ms = ps->monitors; ms;) {
        // The next pointer is read before the release at the end of the loop, which may free this
        // element.
        QrtsMonitorSuspend* next = ms->next;
        // A half no longer in the tree belongs to a suspend that was withdrawn while it was
        // pending, so only its reference is dropped. An exiting process is not suspended either.
        if (!exiting && (ms->md.target.node.flags & QRTS_MLF_IN_TREE)) {
            qrts_pause_proc_timer(p);
            // Acquire and release: the suspender's demonitor reads the bit
            // to know whether to resume.
            qthr_atomic_read_bor_mb(&ms->suspend_count, QRTS_SUSPEND_ACTIVE);
            qrts_suspend(p, QRTS_PROC_LOCK_MAIN, nullptr);
        }
        qrts_monitor_release(&ms->md.target);
        ms = next;
    }
    // The replies come after the suspends above, because each reply looks at the suspended flag to
    // choose its answer. In the other order, a requester could be told that the process is not
    // suspended although it is about to be.
    for (qmb_mesg* m = ps->sync_suspends; m;) {
        qmb_mesg* next = m->next;
        qrts_proc_sig_sync_suspend_reply(p, m);
        m = next;
    }
    qrts_free(QRTS_ALC_T_SIGNAL_DATA, ps);
    qrts_psd_set(p, QRTS_PSD_SIG_DATA, nullptr);
}

// ---------------------------------------------------------------------------
// Group leaders

void qrts_proc_sig_send_group_leader_reply(Term to, Term ref, Term result)
{
    process* rp = is_internal_pid(to) ? qrts_proc_lookup_inc_refc(to) : nullptr;
    if (!rp)
        return;
    Uint32 state = qrts_proc_read_state(rp);
    Uint32 rp_locks = 0;
    Term* hp;
    OffHeap* ohp;
    int on_heap;
    qmb_mesg* m =
        qrts_try_alloc_message_on_heap(rp, &state, &rp_locks, qrts_sig_term_size(ref) + 3, &hp, &ohp, &on_heap);
    Term r = qrts_sig_copy_term(ref, &hp, ohp);
    // The result goes into the tuple uncopied, and the size asked for above covers only the
    // reference and 3 words. It must therefore be an immediate term, such as an atom.
    Term msg = tuple2(hp, r, result);
    qrts_queue_message(rp, rp_locks, m, msg, am_system);
    if (rp_locks)
        qrts_proc_unlock(rp, rp_locks);
    qrts_proc_dec_refc(rp);
}

void qrts_proc_sig_group_leader_release(QrtsGroupLeaderSignal* gl, Uint32 bits)
{
    // Acquire and release: the last holder frees what the other one wrote.
    Uint32 old = (Uint32)qthr_atomic32_read_band_mb(&gl->flags, ~(Sint32)bits);
    // The flags work as a reference count with named holders: whoever clears the last bit frees
    // the record. If old is RECEIVER and the receiver clears that bit, nothing remains and the
    // record goes; if SENDER is still set, the sender frees it later.
    if ((old & ~bits) == 0) {
        qrts_cleanup_offheap(&gl->off_heap);
        qrts_free(QRTS_ALC_T_SIGNAL_DATA, gl);
    }
}

bool qrts_proc_sig_send_group_leader(process* sender, Term to, Term group_leader, Term ref)
{
    Uint words = qrts_sig_term_size(group_leader) + qrts_sig_term_size(ref);
    QrtsGroupLeaderSignal* gl = (QrtsGroupLeaderSignal*)qrts_alloc(
        QRTS_ALC_T_SIGNAL_DATA, sizeof(QrtsGroupLeaderSignal) + words * sizeof(Term));
    gl->off_heap.first = nullptr;
    gl->off_heap.overhead = 0;
    Term* hp = gl->heap;
    gl->group_leader = qrts_sig_copy_term(group_leader, &hp, &gl->off_heap);
    gl->ref = qrts_sig_copy_term(ref, &hp, &gl->off_heap);
    gl->reply_to = sender ? sender->id : NIL;
    // All flags are set before the record is queued, because the receiver may act on them at once.
    // Without a sender its bit is left out, so the receiver alone frees the record.
    qthr_atomic32_init(&gl->flags, QRTS_GL_FLG_ACTIVE | QRTS_GL_FLG_RECEIVER | (sender ? QRTS_GL_FLG_SENDER : 0));
    gl->tag = qrts_proc_sig_make_tag(QRTS_SIG_OP_GROUP_LEADER, QRTS_SIG_TYPE_NONE, 0);
    Term from = sender ? sender->id : NIL;
    // Until a successful enqueue no other thread knows the record, so on failure it is freed
    // directly, without going through the flags. The answer uses the caller's reference, not the
    // freed copy.
    if (!sig_enqueue(sender, from, to, (QrtsSignal*)gl, direct_from(from), QRTS_SIG_OP_GROUP_LEADER)) {
        qrts_cleanup_offheap(&gl->off_heap);
        qrts_free(QRTS_ALC_T_SIGNAL_DATA, gl);
        if (sender)
            qrts_proc_sig_send_group_leader_reply(sender->id, ref, am_badarg);
        return false;
    }
    if (!sender)
        return true;
    // When the receiver cannot be made to handle it soon, the requester
    // takes the answer back (the receiver then makes no change).
    bool lost = elevate_prio(sender, to, -1) == 0;
    Uint32 bits = QRTS_GL_FLG_SENDER | (lost ? QRTS_GL_FLG_ACTIVE : 0);
    // Acquire and release: as in the release.
    Uint32 old = (Uint32)qthr_atomic32_read_band_mb(&gl->flags, ~(Sint32)bits);
    // The ACTIVE bit decides a race: whichever side clears it first gives the answer. If the
    // sender finds it still set, old has all three bits, RECEIVER remains after the clearing, the
    // sender answers badarg and the receiver frees the record. If it was already cleared, the
    // receiver has taken the request and the sender stays silent.
    bool answer = lost && (old & QRTS_GL_FLG_ACTIVE);
    if ((old & ~bits) == 0) {
        qrts_cleanup_offheap(&gl->off_heap);
        qrts_free(QRTS_ALC_T_SIGNAL_DATA, gl);
    }
    if (answer)
        qrts_proc_sig_send_group_leader_reply(sender->id, ref, am_badarg);
    return !answer;
}

// ---------------------------------------------------------------------------
// Procedure calls

QrtsProcReplyPrep qrts_proc_sig_prepare_reply(process* c_p, Term ref)
{
    QrtsSigPrivQueues* q = &c_p->priv_queues;
    // Signals already in the outer queue are fetched first, so that they lie before the point from
    // which the receive for the reply will search.
    qrts_proc_sig_fetch(c_p);
    QrtsProcReplyPrep prep{q->save, q->sigq_flags};
    // With signals still in the middle queue, a marker is placed behind them, and the receive
    // starts at its position once handling has reached it. With an empty middle queue, or when no
    // marker can be made, the end of the message queue serves as the start.
    if (!q->middle_first || !qrts_msgq_recv_marker_create_insert_set_save(c_p, ref))
        q->save = q->msgq_last;
    q->sigq_flags |= QRTS_SIGQ_RECV_STATE;
    return prep;
}

void qrts_proc_sig_undo_reply_prep(process* c_p, const QrtsProcReplyPrep& prep)
{
    QrtsSigPrivQueues* q = &c_p->priv_queues;
    QrtsRecvMarkerBlock* blk = q->recv_markers;
    if (blk && blk->reserved_ix != QRTS_RECV_MARKER_NONE) {
        // The marker stays queued and is retired when handling reaches it.
        blk->marker[blk->reserved_ix].save_reserved = 0;
        blk->reserved_ix = QRTS_RECV_MARKER_NONE;
    }
    // The old position may now be followed by markers, so it is moved past them. Only the two
    // receive-state flags return to their earlier values; changes to other flags since the
    // preparation are kept.
    q->save = qrts_msgq_pass_recv_markers(c_p, prep.save);
    q->sigq_flags = (q->sigq_flags & ~(QRTS_SIGQ_RECV_STATE | QRTS_SIGQ_PRIO_SAVE_BACK)) |
                    (prep.flags & (QRTS_SIGQ_RECV_STATE | QRTS_SIGQ_PRIO_SAVE_BACK));
}

Term qrts_proc_sig_send_rpc_request_prio(process* sender, Term to, int reply, QrtsRpcFunc func, void* arg, int prio)
{
    QrtsRpcSignal* sig = (QrtsRpcSignal*)qrts_alloc(QRTS_ALC_T_SIGNAL_DATA, sizeof(QrtsRpcSignal));
    sig->tag = qrts_proc_sig_make_tag(QRTS_SIG_OP_RPC, QRTS_SIG_TYPE_NONE, 0);
    sig->func = func;
    sig->arg = arg;
    Term res = am_ok;
    QrtsProcReplyPrep prep{};
    if (reply) {
        sig->requester = sender->id;
        Term* hp = sig->ref_heap;
        res = qrts_make_ref(sender);
        sig->ref = copy_struct(res, REF_THING_SIZE, &hp, nullptr);
        // The receive position must be set before the request is sent. A fast receiver could
        // otherwise have its reply in the queue before the position is taken, and the search would
        // start behind it.
        prep = qrts_proc_sig_prepare_reply(sender, res);
    } else {
        sig->requester = NIL;
        sig->ref = am_ok;
    }
    // A call without reply is sent as `system`, which makes it direct. A call with reply is
    // ordered among the requester's other signals. The sender may be null only when no reply is
    // wanted.
    Term from = reply ? sender->id : am_system;
    if (sig_enqueue(sender, from, to, (QrtsSignal*)sig, direct_from(from), QRTS_SIG_OP_RPC)) {
        elevate_prio(sender, to, prio);
        return res;
    }
    // No reply will come, so the receive position is put back as it was. The argument is not freed
    // here: after the non-value is returned it is still the caller's.
    if (reply)
        qrts_proc_sig_undo_reply_prep(sender, prep);
    qrts_free(QRTS_ALC_T_SIGNAL_DATA, sig);
    return THE_NON_VALUE;
}

Term qrts_proc_sig_send_rpc_request(process* sender, Term to, int reply, QrtsRpcFunc func, void* arg)
{
    return qrts_proc_sig_send_rpc_request_prio(sender, to, reply, func, arg, -1);
}

// ---------------------------------------------------------------------------
// Alias and priority messages

#define ALTACT_REDS_WORDS 64
#define ALTACT_REDS_MAX 4000

void qrts_proc_sig_send_altact_msg(process* sender, Term from, Term to, Term message, Term token, int priority)
{
    Uint extra = priority ? QRTS_SIG_EXTRA_PRIORITY : 0;
    Term target;
    Term alias = THE_NON_VALUE;
    if (is_internal_pid(to)) {
        target = to;
    } else if (is_internal_pid_ref(to)) {
        target = qrts_pid_ref_pid(to);
        alias = to;
        extra |= QRTS_SIG_EXTRA_ALIAS;
    } else {
        return;
    }
    process* rp = qrts_proc_lookup_inc_refc(target);
    if (!rp)
        return;
    Uint32 state = qrts_proc_read_state(rp);
    if (state & QRTS_PSFLG_EXITING) {
        qrts_proc_dec_refc(rp);
        return;
    }
    if (token != NIL) {
        extra |= QRTS_SIG_EXTRA_TOKEN;
        if (sender)
            seq_trace_update_serial(sender);
    }

    // The tuple always has the sender and the message, then the alias and the token if present.
    // With both it has arity 4, and the fragment case below adds 2 more elements at the end.
    Uint arity = 2 + (is_value(alias) ? 1 : 0) + (token != NIL ? 1 : 0);
    Uint words = 1 + arity + qrts_sig_term_size(from) + qrts_sig_term_size(message) +
                 (is_value(alias) ? qrts_sig_term_size(alias) : 0) + qrts_sig_term_size(token);
    Uint32 rp_locks = 0;
    Term* hp;
    OffHeap* ohp;
    Uint type;
    qmb_mesg* m;
    HeapFragment* frag = nullptr;
    // The receiver's settings and the allocator's outcome decide where the terms end up, and the
    // signal type records it. The cleanup function uses that type to know what there is to free.
    if (state & QRTS_PSFLG_OFF_HEAP_MSGQ) {
        m = qrts_alloc_message(words, &hp);
        ohp = &qrts_msg_inline_frag(m)->off_heap;
        type = QRTS_SIG_TYPE_ALTACT_OFF_HEAP;
    } else {
        int on_heap;
        // Two extra words are asked for, since it is not yet known whether the fragment address
        // must travel in the tuple. On the heap they are handed back at once by lowering the heap
        // top, before anything is written.
        m = qrts_try_alloc_message_on_heap(rp, &state, &rp_locks, words + 2, &hp, &ohp, &on_heap);
        if (on_heap) {
            rp->htop -= 2;
            type = QRTS_SIG_TYPE_ALTACT_ON_HEAP;
        } else if (m->data == QRTS_MSG_DATA_INLINE) {
            type = QRTS_SIG_TYPE_ALTACT_OFF_HEAP;
        } else {
            frag = (HeapFragment*)m->data;
            arity += 2;
            type = QRTS_SIG_TYPE_ALTACT_FRAG;
        }
    }
    Term f = qrts_sig_copy_term(from, &hp, ohp);
    Term msg = qrts_sig_copy_term(message, &hp, ohp);
    Term a = is_value(alias) ? qrts_sig_copy_term(alias, &hp, ohp) : THE_NON_VALUE;
    Term tok = qrts_sig_copy_term(token, &hp, ohp);
    Term* tp = hp;
    tp[0] = make_arityval(arity);
    Uint i = 1;
    tp[i++] = f;
    tp[i++] = msg;
    if (is_value(a))
        tp[i++] = a;
    if (token != NIL)
        tp[i++] = tok;
    if (frag) {
        // The signal's data word serves the queue, so the fragment's
        // address travels in the tuple.
        tp[i++] = make_small((Uint)(UWord)frag & 0xffffffffu);
        tp[i++] = make_small((Uint)((UWord)frag >> 32));
    }
    if (token != NIL && sender)
        seq_trace_output_generic(tok, msg, QRTS_SEQ_TRACE_SEND, to, sender, NIL);

    QrtsSignal* sig = qrts_proc_sig(m);
    sig->tag = qrts_proc_sig_make_tag(QRTS_SIG_OP_ALTACT_MSG, type, extra);
    // The sender field holds the whole tuple rather than a plain identity. The real sender is its
    // first element, and the ordering identity is passed to the enqueue on its own.
    qrts_msg_from(m) = make_boxed(tp);
    if (!sig_enqueue(sender, from, target, sig, 0, QRTS_SIG_OP_ALTACT_MSG))
        qrts_free_message(m);
    if (rp_locks)
        qrts_proc_unlock(rp, rp_locks);
    qrts_proc_dec_refc(rp);
    if (sender && words > ALTACT_REDS_WORDS) {
        // The sender pays for large copies: up to 64 words are free, 200 words cost 200 / 64 = 3
        // reductions, and from 256000 words on the charge stays at 4000.
        Uint reds = words / ALTACT_REDS_WORDS;
        qrts_charge_reds(sender, reds > ALTACT_REDS_MAX ? ALTACT_REDS_MAX : reds);
    }
}

HeapFragment* qrts_proc_sig_altact_frag(qmb_mesg* sig)
{
    Term* tp = tuple_val(qrts_msg_from(sig));
    Uint arity = arityval(tp[0]);
    // The halves are always the last two elements, whatever optional ones come before them. With
    // alias and token the arity is 6 and they are elements 5 and 6; with neither it is 4 and they
    // are 3 and 4. This holds only for signals of the fragment type.
    return (HeapFragment*)(UWord)(unsigned_val(tp[arity - 1]) | ((UWord)unsigned_val(tp[arity]) << 32));
}

// ---------------------------------------------------------------------------
// Persistent monitor messages

void qrts_proc_sig_send_persistent_mon_msg(Uint type, Term key, Term to, Term message, Uint size)
{
    Uint record_words = sizeof(QrtsPersistentMonRecord) / sizeof(Term);
    Term* hp;
    qmb_mesg* m = qrts_alloc_message(size + record_words, &hp);
    // An immediate message needs no copy and leaves hp where it was, so the record then starts at
    // the first word of the data.
    Term msg = is_immed(message) ? message : copy_struct(message, size, &hp, &qrts_msg_inline_frag(m)->off_heap);
    set_used(m, hp);
    QrtsPersistentMonRecord* rec = (QrtsPersistentMonRecord*)hp;
    rec->message = msg;
    // The time-offset key is the reference inside the message.
    rec->key = type == QRTS_MON_TYPE_TIME_OFFSET ? tuple_val(msg)[2] : key;
    qrts_proc_sig(m)->tag = qrts_proc_sig_make_tag(QRTS_SIG_OP_PERSISTENT_MON_MSG, type, 0);
    Term from = type == QRTS_MON_TYPE_TIME_OFFSET ? am_clock_service : am_system;
    qrts_msg_from(m) = from;
    int direct = type == QRTS_MON_TYPE_NODES;
    if (!sig_enqueue(nullptr, from, to, qrts_proc_sig(m), direct, QRTS_SIG_OP_PERSISTENT_MON_MSG))
        qrts_free_message(m);
}

void qrts_proc_sig_send_monitor_nodes_msg(Term key, Term to, Term message, Uint size)
{
    qrts_proc_sig_send_persistent_mon_msg(QRTS_MON_TYPE_NODES, key, to, message, size);
}

bool qrts_proc_sig_send_nif_select(Term to, qmb_mesg* signal)
{
    // The caller has built the signal and keeps it when false is returned, as neither failure path
    // frees it here.
    if (!is_internal_pid(to))
        return false;
    qrts_proc_sig(signal)->tag = qrts_proc_sig_make_tag(QRTS_SIG_OP_NIF_SELECT, QRTS_SIG_TYPE_NONE, 0);
    qrts_msg_from(signal) = am_system;
    return sig_enqueue(nullptr, am_system, to, qrts_proc_sig(signal), 1, QRTS_SIG_OP_NIF_SELECT);
}

// ---------------------------------------------------------------------------
// Message-queue adjustments and flushes

void qrts_proc_sig_send_move_msgq_off_heap(Term to)
{
    Term* hp;
    qmb_mesg* m = qrts_alloc_message(1, &hp);
    // The used size is set to 0 before the state word is written, so this word is treated as the
    // record and not as a term. The handler and the cleanup find it at the end of the used part.
    set_used(m, hp);
    hp[0] = 0;  // the handler's state, none yet
    qrts_proc_sig(m)->tag = qrts_proc_sig_make_tag(QRTS_SIG_OP_ADJUST_MSGQ, QRTS_SIG_TYPE_MOVE_MSGQ_OFF_HEAP, 0);
    qrts_msg_from(m) = to;
    if (!sig_enqueue(nullptr, am_system, to, qrts_proc_sig(m), 1, QRTS_SIG_OP_ADJUST_MSGQ))
        qrts_free_message(m);
}

void qrts_proc_sig_send_cla_request(process* sender, Term to, Term ref)
{
    Uint ref_words = qrts_sig_term_size(ref);
    // The record's words, or the tuple {copy_literals, Ref, ok} that answers
    // for a missing receiver in their place.
    Uint tail_words = 4;
    // The tail must hold whichever is larger, the record or the 4-word answer tuple. A record that
    // outgrows 4 words stops the build here instead of overrunning the allocation.
    static_assert(sizeof(QrtsAdjustMsgqRecord) / sizeof(Term) <= 4);
    Term* hp;
    qmb_mesg* m = qrts_alloc_message(ref_words + tail_words, &hp);
    Term r = qrts_sig_copy_term(ref, &hp, &qrts_msg_inline_frag(m)->off_heap);
    set_used(m, hp);
    QrtsAdjustMsgqRecord* rec = (QrtsAdjustMsgqRecord*)hp;
    rec->state = nullptr;
    rec->requester = sender->id;
    rec->ref = r;
    qrts_proc_sig(m)->tag = qrts_proc_sig_make_tag(QRTS_SIG_OP_ADJUST_MSGQ, QRTS_SIG_TYPE_COPY_LITERAL_AREA, 0);
    qrts_msg_from(m) = sender->id;
    if (sig_enqueue(sender, sender->id, to, qrts_proc_sig(m), 0, QRTS_SIG_OP_ADJUST_MSGQ))
        return;
    // The tuple is written over the record, which nobody needs any more. The used size then grows
    // by 4 words, since these are now terms of the message. The copied reference in front of them
    // stays where it is.
    hp[0] = make_arityval(3);
    hp[1] = am_copy_literals;
    hp[2] = r;
    hp[3] = am_ok;
    set_used(m, hp + 4);
    answer_requester(sender, as_message(m), make_boxed(hp));
}

void qrts_proc_sig_init_flush_signals(process* p, int type, Term id)
{
    QrtsSignal* sig = (QrtsSignal*)qrts_alloc(QRTS_ALC_T_SIGNAL_DATA, sizeof(QrtsSignal));
    sig->tag = qrts_proc_sig_make_tag(QRTS_SIG_OP_FLUSH, QRTS_SIG_TYPE_NONE, 0);
    bool all = type == QRTS_PROC_SIG_FLUSH_ALL;
    // From every sender: direct, behind whatever any sender buffered. From
    // one: through that sender's buffer slot, behind its own signals only.
    if (!sig_enqueue(p, all ? p->id : id, p->id, sig, all, QRTS_SIG_OP_FLUSH))
        QRTS_INTERNAL_ERROR("Failed to send flush signal to ourselves");
    // Garbage collection is turned off for the process while it flushes. The fetch then moves the
    // flush signal out of the outer queue, and the flag marks that the process is waiting for
    // handling to reach it.
    qrts_set_gc_state(p, 0);
    qrts_proc_sig_fetch(p);
    p->priv_queues.sigq_flags |= QRTS_SIGQ_FLUSHING;
}

// ---------------------------------------------------------------------------
// Dropped signals

void qrts_proc_sig_cleanup_non_msg_signal(qmb_mesg* sig)
{
    Term tag = qrts_proc_sig(sig)->tag;
    Uint type = qrts_proc_sig_type(tag);
    // The signal is brought back to the state of an ordinary message, so that the caller can free
    // it as one. Its data word must say what is left to free: the inline data, or nothing when the
    // terms lay elsewhere.
    switch (qrts_proc_sig_op(tag)) {
    case QRTS_SIG_OP_ALTACT_MSG:
        switch (type) {
        case QRTS_SIG_TYPE_ALTACT_FRAG:
            // The fragment's address is read from a tuple that lies in the fragment itself, so it
            // must be fetched before the fragment is freed. Afterwards the data word is set to
            // none, to keep it from being freed twice.
            free_message_buffer(qrts_proc_sig_altact_frag(sig));
            sig->data = QRTS_MSG_DATA_NONE;
            return;
        case QRTS_SIG_TYPE_ALTACT_ON_HEAP:
            // The data lies on the receiver's heap.
            sig->data = QRTS_MSG_DATA_NONE;
            return;
        case QRTS_SIG_TYPE_ALTACT_OFF_HEAP:
            break;
        default:
            QRTS_INTERNAL_ERROR("Invalid altact message type");
        }
        break;
    case QRTS_SIG_OP_ADJUST_MSGQ: {
        if (type != QRTS_SIG_TYPE_MOVE_MSGQ_OFF_HEAP && type != QRTS_SIG_TYPE_COPY_LITERAL_AREA)
            QRTS_INTERNAL_ERROR("Invalid adjust-message-queue signal type");
        QrtsAdjustMsgqRecord* rec = (QrtsAdjustMsgqRecord*)qrts_proc_sig_combined_record(sig);
        // A handler that stopped half-way leaves its progress in the state. It is a separate
        // allocation, so freeing the message alone would leak it. It is null when handling never
        // began.
        if (rec->state)
            qrts_free(QRTS_ALC_T_SIGNAL_YIELD_DATA, rec->state);
        break;
    }
    default:
        break;
    }
    sig->data = QRTS_MSG_DATA_INLINE;
}

bool qrts_notify_signal_server(Term signal)
{
    // The name is looked up for each notification, as the server may have been restarted under
    // another pid. False tells the caller that no such process is there to take the signal.
    Term pid = qrts_whereis_name_to_id(nullptr, am_qmb_signal_server);
    if (!is_internal_pid(pid))
        return false;
    // No locks: only a reference keeps the process while the message is made.
    process* rp = qrts_pid2proc_opt(nullptr, 0, pid, 0, QRTS_P2P_FLG_INC_REFC);
    if (!rp)
        return false;
    Uint32 locks = 0;
    Term* hp;
    OffHeap* ohp;
    // The 3 words cover just the tuple {notify, Signal}, so the signal must be an immediate term.
    // The allocation may take locks on the receiver; they are noted in `locks`, passed on to the
    // queueing and released after it.
    qmb_mesg* m = qrts_alloc_message_for(rp, &locks, 3, &hp, &ohp);
    Term msg = qrts_tuple2(hp, am_notify, signal);
    qrts_queue_message(rp, locks, m, msg, am_system);
    if (locks)
        qrts_proc_unlock(rp, locks);
    qrts_proc_dec_refc(rp);
    return true;
}

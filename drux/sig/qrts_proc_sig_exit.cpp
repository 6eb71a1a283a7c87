// The signal queues of an exiting or freed process.
#include "drux/sig/qrts_proc_sig_exit.h"

#include "drux/proc/qrts_proc_exit.h"
#include "drux/proc/qrts_proc_exit_deps.h"
#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/sig/qrts_adjust_msgq.h"
#include "drux/sig/qrts_monitor_link.h"
#include "drux/sig/qrts_prio_msgq.h"
#include "drux/sig/qrts_recv_marker.h"
#include "drux/sig/qrts_sig_queue_buffers.h"
#include "drux/sig/qrts_signal_handling_internal.h"
#include "drux/sig/qrts_signal_requests.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/thr/qrts_thr_progress.h"
#include "sys/common/qrts_check_io_nif.h"
#include "sys/posix/qrts_exit.h"

// A local exit context: the process and the reason its late partners get.
static QrtsProcExitContext local_context(process* p, Term reason)
{
    // Fields past the process and the reason start out empty (null pointers, NIL and 0).
    return QrtsProcExitContext{p, reason, nullptr, nullptr, nullptr, nullptr, NIL, 0};
}

// Releases the half or the payload that an exit, link-exit or monitor-down
// carried.
static void release_carried(qmb_mesg* m, Uint type)
{
    // A monitor or link half is itself the queued element, so the type alone decides how m is cast
    // and released. Exit data is a payload in an ordinary message element. A type outside these
    // lists stops the runtime.
    switch (type) {
    case QRTS_MON_TYPE_PROCESS:
    case QRTS_MON_TYPE_PORT:
    case QRTS_MON_TYPE_DIST_PROCESS:
    case QRTS_MON_TYPE_DIST_PORT:
    case QRTS_MON_TYPE_NODE:
    case QRTS_MON_TYPE_NODES:
    case QRTS_MON_TYPE_SUSPEND:
        qrts_monitor_release((QrtsMonitor*)m);
        break;
    case QRTS_LINK_TYPE_PROCESS:
    case QRTS_LINK_TYPE_PORT:
    case QRTS_LINK_TYPE_DIST_PROCESS:
    case QRTS_LINK_TYPE_DIST_PORT:
        qrts_link_release((QrtsLink*)m);
        break;
    case QRTS_SIG_TYPE_EXIT_DATA:
        qrts_free_message(m);
        break;
    default:
        QRTS_INTERNAL_ERROR("Unexpected sig type");
    }
}

// The requester of a request, when it is a local process that is not
// exiting (a reference taken), else null.
static process* live_requester(Term requester)
{
    // The caller owes one qrts_proc_dec_refc for a non-null result. answer_is_alive drops it
    // itself, while the other callers leave that to send_answer.
    return is_internal_pid(requester) ? qrts_proc_lookup_inc_refc(requester) : nullptr;
}

// An is-alive request: the prepared answer {Ref, false} goes back as it is.
static void answer_is_alive(qmb_mesg* m)
{
    // The signal element itself becomes the reply, so nothing is allocated. The answer term is
    // read out of the record first, and switching data to the inline form makes m an ordinary
    // message. Once queued, m belongs to the requester and neither m nor rec is touched again.
    QrtsIsAliveRecord* rec = (QrtsIsAliveRecord*)qrts_proc_sig_combined_record(m);
    Term msg = rec->message;
    m->data = QRTS_MSG_DATA_INLINE;
    process* rp = live_requester(rec->requester);
    if (!rp) {
        qrts_free_message(m);
        return;
    }
    qrts_queue_message(rp, 0, m, msg, am_system);
    qrts_proc_dec_refc(rp);
}

void qrts_proc_sig_destroy_process_info_request(QrtsProcessInfoRequest* req)
{
    // The argument fragment is a separate allocation that only the request points to, so it goes
    // first. It may be null.
    if (req->args_frag)
        free_message_buffer(req->args_frag);
    qrts_free(QRTS_ALC_T_SIGNAL_DATA, req);
}

// Sends rp (a reference held, dropped here) the message that build makes
// in `words` words, from c_p.
template <typename Build>
static void send_answer(process* c_p, process* rp, Uint words, Build build)
{
    // The allocation may take locks on rp and reports them in `locks`. The same set is passed on
    // when queueing and is released afterwards, so nothing is unlocked when it stayed 0. build
    // must not write more than `words` words.
    Uint32 state = qrts_proc_read_state(rp);
    Uint32 locks = 0;
    Term* hp;
    OffHeap* ohp;
    int on_heap;
    qmb_mesg* m = qrts_try_alloc_message_on_heap(rp, &state, &locks, words, &hp, &ohp, &on_heap);
    Term msg = build(&hp, ohp);
    qrts_queue_message(rp, locks, m, msg, c_p->id);
    if (locks)
        qrts_proc_unlock(rp, locks);
    // The reference goes last, because queueing and unlocking still use rp.
    qrts_proc_dec_refc(rp);
}

// A process-info request: the requester learns that the process is gone,
// {Ref, undefined}.
static void answer_process_info(process* c_p, QrtsProcessInfoRequest* req)
{
    if (process* rp = live_requester(req->requester)) {
        // A pair takes 3 words, one arity word and two elements, and the rest is room for the
        // copied reference.
        send_answer(c_p, rp, 3 + REF_THING_SIZE, [&](Term** hpp, OffHeap* ohp) {
            // The copy moves *hpp past the reference, so the tuple is built right behind it. The
            // reference has to be copied because it lies inside the request, which is freed below.
            Term ref = copy_struct(make_boxed(req->ref), REF_THING_SIZE, hpp, ohp);
            Term* tp = *hpp;
            tp[0] = make_arityval(2);
            tp[1] = ref;
            tp[2] = am_undefined;
            *hpp += 3;
            return make_boxed(tp);
        });
    }
    // The request is destroyed whether or not there was anyone left to answer.
    qrts_proc_sig_destroy_process_info_request(req);
}

// A message-queue adjustment: nothing is left to adjust; a literal-copy
// requester is answered ok.
static void answer_adjust_msgq(process* c_p, qmb_mesg* m, Uint type)
{
    // rec lies inside m, so m has to stay until the end of the function, after any answer has
    // copied rec->ref.
    QrtsAdjustMsgqRecord* rec = (QrtsAdjustMsgqRecord*)qrts_proc_sig_combined_record(m);
    qrts_sig_adjust_msgq_drop_state(c_p, m);
    switch (type) {
    case QRTS_SIG_TYPE_MOVE_MSGQ_OFF_HEAP:
        // The move will not be carried out any more, so the mark that one is in progress is taken
        // away here.
        c_p->priv_queues.sigq_flags &= ~QRTS_SIGQ_CHANGING;
        break;
    case QRTS_SIG_TYPE_COPY_LITERAL_AREA:
        if (process* rp = live_requester(rec->requester)) {
            // An immediate reference needs no heap words and goes into the tuple as it is.
            // Otherwise its size comes on top of the 4 words of the triple, so a reference of 3
            // words asks for 7 in all.
            Uint ref_words = is_immed(rec->ref) ? 0 : size_object(rec->ref);
            send_answer(c_p, rp, 4 + ref_words, [&](Term** hpp, OffHeap* ohp) {
                Term ref = is_immed(rec->ref) ? rec->ref : copy_struct(rec->ref, ref_words, hpp, ohp);
                Term* tp = *hpp;
                tp[0] = make_arityval(3);
                tp[1] = am_copy_literals;
                tp[2] = ref;
                tp[3] = am_ok;
                *hpp += 4;
                return make_boxed(tp);
            });
        }
        break;
    default:
        QRTS_INTERNAL_ERROR("Invalid adjust-message-queue signal type");
    }
    qrts_free_message(m);
}

// An unlink from a local party is acknowledged as it would be by a live
// process.
static void answer_unlink(process* c_p, qmb_mesg* m, Uint type)
{
    // Each branch hands op on, and it must not be used here afterwards. A port is recognised by
    // the signal type, a local process by the sender's pid. For any other sender the operation is
    // destroyed without an acknowledgement.
    QrtsUnlinkOp* op = (QrtsUnlinkOp*)m;
    if (type == QRTS_LINK_TYPE_PORT)
        qrts_port_unlink_ack(op->from, op);
    else if (is_internal_pid(op->from))
        qrts_proc_sig_send_unlink_ack(c_p, c_p->id, op);
    else
        qrts_proc_sig_destroy_unlink_op(op);
}

// A receive marker goes back to its block as a retired one.
static void drop_recv_marker(process* c_p, QrtsRecvMarker* mk)
{
    // The marker must be out of its queue already: the exit loop unlinks it first, and free_queue
    // has taken over the whole list. The fields are reset before the block gets it back, since
    // qrts_proc_sig_prio_insert takes a marker with a nonzero retire_state for one that is in use.
    mk->save_reserved = 0;
    mk->prio_flag = 0;
    mk->retire_state = 0;
    mk->in_msgq = 0;
    qrts_recv_marker_free(c_p, mk);
}

// Works off the signals in the middle queue, leaving plain messages where they are. On entry *reds
// is the budget, on return the reductions used. The result is 1 when no signal is left and 0 when
// the caller has to call again. The signals left over stay queued in between, so a later call
// picks up where this one stopped.
int qrts_proc_sig_handle_exit(process* p, Sint* reds, QrtsProcExitContext* ctx)
{
    QrtsSigPrivQueues* pq = &p->priv_queues;
    // Nothing will be received any more: the priority part of the message
    // queue is no longer kept apart.
    if (pq->sigq_flags & (QRTS_SIGQ_PRIO_ITEMS | QRTS_SIGQ_PRIO_SECTION))
        qrts_proc_sig_prio_dissolve(p);
    // Work is counted in quarter reductions. With *reds at 100 the limit is 400. Thirty monitor
    // signals cost 5 each, together 150, and are reported as 1 + 150 / 4 = 38 reductions.
    const Sint limit = 4 * *reds;
    *reds = 1;
    if (!pq->middle_nmsig_next)
        return 1;

    // Links and monitors that arrive now are answered as by a dead process.
    QrtsProcExitContext noproc = local_context(p, am_noproc);
    Sint count = 0;
    int yield = 0;
    do {
        // This is the address of the pointer that leads to the next signal, not the signal itself,
        // so the signal can be unlinked from between messages without a search from the head.
        qmb_mesg** at = pq->middle_nmsig_next;
        qmb_mesg* m = *at;
        // Operation and type are taken out of the tag up front, because the handlers below may
        // free m.
        Term tag = qrts_proc_sig(m)->tag;
        Uint op = qrts_proc_sig_op(tag);
        Uint type = qrts_proc_sig_type(tag);
        if (op >= QRTS_SIG_OP_COUNT)
            QRTS_INTERNAL_ERROR("Unknown signal");
        // From here on m is in no queue, and each case has to release it, hand it on or store it
        // somewhere.
        qrts_sig_remove(p, at);
        count++;
        switch (op) {
        // The process is exiting already, so news of a partner's end changes nothing and just the
        // carried data is released.
        case QRTS_SIG_OP_EXIT:
        case QRTS_SIG_OP_LINK_EXIT:
        case QRTS_SIG_OP_MONITOR_DOWN:
            release_carried(m, type);
            break;
        case QRTS_SIG_OP_MONITOR:
            // The watcher gets noproc as the reason, not the reason this process exits with.
            // Answering is dearer than dropping a signal, so a monitor counts 5 in all.
            qrts_proc_exit_handle_monitor((QrtsMonitor*)m, &noproc, 0);
            count += 4;
            break;
        // A withdrawal from another node has an element form of its own. A local one is the
        // monitor half itself.
        case QRTS_SIG_OP_DEMONITOR:
            if (type == QRTS_SIG_TYPE_DIST_DEMONITOR)
                qrts_dist_demonitor_destroy(m);
            else
                qrts_monitor_release((QrtsMonitor*)m);
            break;
        case QRTS_SIG_OP_LINK:
            qrts_proc_exit_handle_link((QrtsLink*)m, &noproc, 0);
            break;
        case QRTS_SIG_OP_UNLINK:
        // The distributed form is tested first because it can come with either operation. A local
        // acknowledgement needs no answer and is just destroyed.
        case QRTS_SIG_OP_UNLINK_ACK:
            if (type == QRTS_SIG_TYPE_DIST_UNLINK_OP)
                qrts_dist_unlink_exiting(m);
            else if (op == QRTS_SIG_OP_UNLINK)
                answer_unlink(p, m, type);
            else
                qrts_proc_sig_destroy_unlink_op((QrtsUnlinkOp*)m);
            break;
        // Carried out as for a live process.
        case QRTS_SIG_OP_GROUP_LEADER:
            qrts_sig_carry_out_group_leader(p, (QrtsGroupLeaderSignal*)m);
            break;
        case QRTS_SIG_OP_RPC:
            // The request is told how much of the budget is left and returns what it used. It can
            // also set yield, which ends the loop before the limit is reached.
            count += qrts_proc_sig_handle_request(p, m, (int)(limit - count), &yield);
            break;
        case QRTS_SIG_OP_TRACE_CHANGE_STATE:
            qrts_trace_change_state_drop(m);
            break;
        case QRTS_SIG_OP_NIF_SELECT:
            qrts_io_drop_nif_select(m);
            qrts_free_message(m);
            break;
        // These are messages in signal form. No receive will run any more, so they are freed
        // undelivered.
        case QRTS_SIG_OP_PERSISTENT_MON_MSG:
        case QRTS_SIG_OP_ALTACT_MSG:
            qrts_free_message(m);
            break;
        case QRTS_SIG_OP_IS_ALIVE:
            answer_is_alive(m);
            break;
        case QRTS_SIG_OP_PROCESS_INFO:
            answer_process_info(p, (QrtsProcessInfoRequest*)m);
            break;
        case QRTS_SIG_OP_SYNC_SUSPEND:
            // While the process has pending-suspend data, the request is pushed on the front of
            // that list, with m->next reused as the list link, and its answer is left to whoever
            // works the list off. Without such data it is answered at once.
            if (QrtsPendingSuspend* ps = (QrtsPendingSuspend*)qrts_psd_get(p, QRTS_PSD_SIG_DATA)) {
                m->next = ps->sync_suspends;
                ps->sync_suspends = m;
            } else {
                qrts_proc_sig_sync_suspend_reply(p, m);
            }
            break;
        case QRTS_SIG_OP_DIST_SPAWN_REPLY:
            // This case gets the caller's exit context, not the local noproc one.
            count += qrts_dist_spawn_reply_exiting(m, ctx);
            break;
        case QRTS_SIG_OP_RECV_MARKER:
            drop_recv_marker(p, (QrtsRecvMarker*)m);
            break;
        case QRTS_SIG_OP_ADJUST_MSGQ:
            answer_adjust_msgq(p, m, type);
            break;
        case QRTS_SIG_OP_FLUSH:
            // The flag records that the flush signal was reached, which means the signals queued
            // ahead of it have been handled. The signal has no message data, so its memory is
            // freed directly.
            pq->sigq_flags |= QRTS_SIGQ_FLUSHED;
            qrts_free(QRTS_ALC_T_SIGNAL_DATA, m);
            break;
        }
    } while (count <= limit && !yield && pq->middle_nmsig_next);

    *reds = 1 + count / 4;
    // Signals remain, so the queue's signal pointers and the SIG_Q state flag stay set for the
    // next call.
    if (pq->middle_nmsig_next)
        return 0;
    // With no signal left there is no last one either. The SIG_Q flag is cleared only on this
    // path, when the middle queue holds nothing but messages.
    pq->middle_nmsig_last = nullptr;
    // Acquire and release: as every change of the state word.
    qthr_atomic32_read_band_mb(&p->state, ~(Sint32)QRTS_PSFLG_SIG_Q);
    return 1;
}

// Frees the elements of one private queue: messages with their data, and
// receive markers back to their block. Only messages and markers are left
// once an exit has handled the signals.
static void free_queue(process* p, qmb_mesg* m)
{
    while (m) {
        // The successor is read before the element is freed.
        qmb_mesg* next = m->next;
        m->next = nullptr;
        // Markers are part of a block and not separate allocations, so they must not go through
        // qrts_free_message.
        if (qrts_is_recv_marker(m))
            drop_recv_marker(p, (QrtsRecvMarker*)m);
        else
            qrts_free_message(m);
        m = next;
    }
}

// Detaches both private queues, leaves them in a valid empty state and then frees what they held.
// The incoming queue is not touched.
void qrts_proc_sig_cleanup_queues(process* p)
{
    QrtsSigPrivQueues* pq = &p->priv_queues;
    // The lists are taken over before anything is freed, so code reached from the freeing finds
    // empty queues and no pointers to elements already gone.
    qmb_mesg* msgq = pq->msgq_first;
    qmb_mesg* middle = pq->middle_first;
    pq->msgq_first = pq->middle_first = nullptr;
    // The last pointer of an empty queue is the address of its own head, so that the next append
    // writes the head. The save pointer goes back there too, as it may point into an element about
    // to be freed.
    pq->msgq_last = pq->save = &pq->msgq_first;
    pq->middle_last = &pq->middle_first;
    pq->middle_nmsig_next = pq->middle_nmsig_last = nullptr;
    pq->msgq_len = pq->middle_len = 0;
    pq->sigq_flags &= ~QRTS_SIGQ_GC_VISIT;  // the queues are empty
    free_queue(p, msgq);
    free_queue(p, middle);
}

// ---------------------------------------------------------------------------
// Walks over every queued element

// Calls fn for every element of a queue.
template <typename Fn>
static void foreach_elem(qmb_mesg* m, Fn fn)
{
    // m->next is read after fn returns, so fn must neither free the element nor relink it.
    for (; m; m = m->next)
        fn(m);
}

// The fragments an alias or priority message keeps its data in: the inline
// one (off-heap form), its own chain (fragment form), or none (on-heap).
static HeapFragment* altact_frags(qmb_mesg* m, Uint type)
{
    // The forms that came from another node are not accepted here, and callers have to sort them
    // out beforehand.
    switch (type) {
    case QRTS_SIG_TYPE_ALTACT_OFF_HEAP:
        return qrts_msg_inline_frag(m);
    case QRTS_SIG_TYPE_ALTACT_FRAG:
        return qrts_proc_sig_altact_frag(m);
    case QRTS_SIG_TYPE_ALTACT_ON_HEAP:
        return nullptr;
    default:
        QRTS_INTERNAL_ERROR("Invalid altact message type");
    }
}

// The monitor types whose halves travel as exit, link-exit or monitor-down
// signals, and the link types.
static bool is_monitor_type(Uint type)
{
    // This relies on the numbering: the monitor types must lie at or below QRTS_MON_TYPE_SUSPEND,
    // and link types and exit data above it. A type added in that range counts as a monitor half
    // unless it is excluded here.
    return type <= QRTS_MON_TYPE_SUSPEND && type != QRTS_MON_TYPE_TIME_OFFSET && type != QRTS_MON_TYPE_RESOURCE;
}
// The link types must stay contiguous for this range test to hold.
static bool is_link_type(Uint type) { return type >= QRTS_LINK_TYPE_PROCESS && type <= QRTS_LINK_TYPE_DIST_PORT; }

// Sets the token of one queued element to NIL, wherever its form keeps it. The element stays in
// its queue and nothing is freed.
static void clear_token(qmb_mesg* m)
{
    if (!qrts_proc_sig_is_non_msg(m)) {
        qrts_msg_token(m) = NIL;
        return;
    }
    Term tag = qrts_proc_sig(m)->tag;
    Uint type = qrts_proc_sig_type(tag);
    // The extra bits of the tag tell whether a token is there and whether an alias shifts its
    // place.
    Uint extra = qrts_proc_sig_extra(tag);
    switch (qrts_proc_sig_op(tag)) {
    case QRTS_SIG_OP_EXIT:
    case QRTS_SIG_OP_LINK_EXIT:
    case QRTS_SIG_OP_MONITOR_DOWN:
        // Exit data is the one form here with a token to clear. Monitor and link halves are
        // accepted and left as they are, and another type stops the runtime.
        if (type == QRTS_SIG_TYPE_EXIT_DATA) {
            if (extra & QRTS_SIG_EXTRA_TOKEN)
                qrts_proc_sig_exit_data(m)->token = NIL;
        } else if (!is_monitor_type(type) && !is_link_type(type)) {
            QRTS_INTERNAL_ERROR("Unexpected sig type");
        }
        break;
    case QRTS_SIG_OP_DIST_SPAWN_REPLY:
        if (extra)
            qrts_dist_spawn_reply_clear_token(m);
        break;
    case QRTS_SIG_OP_ALTACT_MSG:
        if ((extra & QRTS_SIG_EXTRA_TOKEN) && type != QRTS_SIG_TYPE_ALTACT_DIST_FRAG) {
            if (type == QRTS_SIG_TYPE_ALTACT_DIST_COMBINED) {
                qrts_dist_altact_clear_token(m);
            } else {
                // {From, Message, [Alias,] Token, ...}
                Term* tp = tuple_val(qrts_msg_from(m));
                // Element 0 is the arity word, so From is 1 and Message is 2. The token is then
                // element 3, or element 4 when an alias stands before it.
                tp[(extra & QRTS_SIG_EXTRA_ALIAS) ? 4 : 3] = NIL;
            }
        }
        break;
    default:
        // The remaining known operations are left unchanged.
        if (qrts_proc_sig_op(tag) >= QRTS_SIG_OP_COUNT)
            QRTS_INTERNAL_ERROR("Unknown signal");
        break;
    }
}

void qrts_proc_sig_clear_seq_trace_tokens(process* p)
{
    QrtsSigPrivQueues* pq = &p->priv_queues;
    foreach_elem(pq->msgq_first, clear_token);
    foreach_elem(pq->middle_first, clear_token);
    // Signals that have arrived but not yet been fetched into the private queues need clearing as
    // well, and so do those still in the separate buffers below.
    foreach_elem(p->in_queue.first, clear_token);
    // An unmanaged caller keeps the buffers from going by a delay.
    QrtsThrPrgrDelayHandle dhndl = qrts_thr_progress_unmanaged_delay();
    // Acquire: the buffers were set up before they were published.
    if (QrtsSigQueueBuffers* buffers = (QrtsSigQueueBuffers*)qthr_atomic_read_acqb(&p->in_queue_buffers))
        qrts_proc_sig_queue_buffers_foreach(buffers, clear_token);
    // The delay began before the buffer pointer was read and ends once the walk is over. The
    // pointer must not be used after this.
    qrts_thr_progress_unmanaged_continue(dhndl);
}

static Uint frag_chain_bytes(const HeapFragment* hf)
{
    // A null chain gives 0. Two fragments with room for 10 and 5 words give two fragment headers
    // plus 15 words, which is 120 bytes of words when a Term has 8 bytes.
    Uint bytes = 0;
    for (; hf; hf = hf->next)
        bytes += sizeof(HeapFragment) + hf->alloc_size * sizeof(Term);
    return bytes;
}

// A combined message: the element, its inline fragment with its words, and
// the fragments chained behind.
static Uint combined_bytes(qmb_mesg* m) { return sizeof(qmb_mesg) + frag_chain_bytes(qrts_msg_inline_frag(m)); }

// Returns the bytes a queued signal takes up, with the data it holds outside the process heap. m
// must be a signal, since its tag is read without a check for an ordinary message.
Uint qrts_proc_sig_signal_size(qmb_mesg* m)
{
    Term tag = qrts_proc_sig(m)->tag;
    Uint type = qrts_proc_sig_type(tag);
    switch (qrts_proc_sig_op(tag)) {
    case QRTS_SIG_OP_EXIT:
    case QRTS_SIG_OP_LINK_EXIT:
    case QRTS_SIG_OP_MONITOR_DOWN:
        // The halves are tested before exit data, because they are sized by their own functions
        // and have no inline fragment to measure.
        if (is_monitor_type(type))
            return qrts_monitor_size((QrtsMonitor*)m);
        if (is_link_type(type))
            return qrts_link_size((QrtsLink*)m);
        if (type == QRTS_SIG_TYPE_EXIT_DATA)
            return combined_bytes(m);
        QRTS_INTERNAL_ERROR("Unexpected sig type");
    case QRTS_SIG_OP_MONITOR:
        return qrts_monitor_size((QrtsMonitor*)m);
    case QRTS_SIG_OP_DEMONITOR:
        return type == QRTS_SIG_TYPE_DIST_DEMONITOR ? qrts_dist_sig_size(m) : qrts_monitor_size((QrtsMonitor*)m);
    case QRTS_SIG_OP_LINK:
        return qrts_link_size((QrtsLink*)m);
    case QRTS_SIG_OP_UNLINK:
    case QRTS_SIG_OP_UNLINK_ACK:
        return type == QRTS_SIG_TYPE_DIST_UNLINK_OP ? qrts_dist_sig_size(m) : sizeof(QrtsUnlinkOp);
    case QRTS_SIG_OP_GROUP_LEADER: {
        QrtsGroupLeaderSignal* gl = (QrtsGroupLeaderSignal*)m;
        // Immediate terms lie in the signal struct itself and add nothing. Other terms count with
        // the words of their copies.
        Uint words = (is_immed(gl->group_leader) ? 0 : size_object(gl->group_leader)) +
                     (is_immed(gl->ref) ? 0 : size_object(gl->ref));
        return sizeof(QrtsGroupLeaderSignal) + words * sizeof(Term);
    }
    case QRTS_SIG_OP_TRACE_CHANGE_STATE:
        return qrts_trace_change_state_size(m);
    case QRTS_SIG_OP_RPC:
        return sizeof(QrtsRpcSignal);
    case QRTS_SIG_OP_RECV_MARKER:
        return sizeof(QrtsRecvMarker);
    case QRTS_SIG_OP_FLUSH:
        return sizeof(QrtsSignal);
    case QRTS_SIG_OP_PROCESS_INFO:
        return sizeof(QrtsProcessInfoRequest) + 4 * ((QrtsProcessInfoRequest*)m)->len;
    case QRTS_SIG_OP_ALTACT_MSG:
        switch (type) {
        case QRTS_SIG_TYPE_ALTACT_ON_HEAP:
            // The data lies on the process heap, so just the element counts.
            return sizeof(qmb_mesg);
        case QRTS_SIG_TYPE_ALTACT_FRAG:
            // The fragments hang off the element as a chain of their own, with no inline fragment
            // to add.
            return sizeof(qmb_mesg) + frag_chain_bytes(qrts_proc_sig_altact_frag(m));
        case QRTS_SIG_TYPE_ALTACT_OFF_HEAP:
            return combined_bytes(m);
        case QRTS_SIG_TYPE_ALTACT_DIST_COMBINED:
        case QRTS_SIG_TYPE_ALTACT_DIST_FRAG:
            return qrts_dist_sig_size(m);
        default:
            QRTS_INTERNAL_ERROR("Unexpected sig type");
        }
    // These operations share the combined layout, with the record in the inline fragment, so one
    // formula covers them.
    case QRTS_SIG_OP_PERSISTENT_MON_MSG:
    case QRTS_SIG_OP_IS_ALIVE:
    case QRTS_SIG_OP_SYNC_SUSPEND:
    case QRTS_SIG_OP_DIST_SPAWN_REPLY:
    case QRTS_SIG_OP_ADJUST_MSGQ:
    case QRTS_SIG_OP_NIF_SELECT:
        return combined_bytes(m);
    default:
        QRTS_INTERNAL_ERROR("Unknown signal");
    }
}

namespace {
// Bundles the caller's callbacks with their argument, so that foreach_elem can call it like a
// function of one element. Each signal is passed to the callback that fits what it holds.
struct DebugWalk {
    void (*msg_fn)(qmb_mesg*, void*);
    void (*oh_fn)(QrtsOffHeapHeader*, void*);
    int (*mon_fn)(QrtsMonitor*, void*, Sint);
    int (*lnk_fn)(QrtsLink*, void*, Sint);
    void (*ext_fn)(void*, void*);
    void* arg;

    void frags(HeapFragment* hf) const
    {
        // oh_fn is called once for each fragment with the head of its off-heap list, and the head
        // is passed on without a test for null.
        for (; hf; hf = hf->next)
            oh_fn(hf->off_heap.first, arg);
    }

    void operator()(qmb_mesg* m) const
    {
        if (!qrts_proc_sig_is_non_msg(m)) {
            // What an ordinary message holds is left entirely to msg_fn.
            msg_fn(m, arg);
            return;
        }
        Term tag = qrts_proc_sig(m)->tag;
        Uint type = qrts_proc_sig_type(tag);
        switch (qrts_proc_sig_op(tag)) {
        case QRTS_SIG_OP_EXIT:
        case QRTS_SIG_OP_LINK_EXIT:
        case QRTS_SIG_OP_MONITOR_DOWN:
            if (is_monitor_type(type)) {
                mon_fn((QrtsMonitor*)m, arg, -1);
            } else if (is_link_type(type)) {
                lnk_fn((QrtsLink*)m, arg, -1);
            } else if (type == QRTS_SIG_TYPE_EXIT_DATA) {
                // A reason of 0 means that the exit reason has not been decoded yet. Then the
                // external data goes to ext_fn, and the off-heap list of the inline fragment is
                // reported by itself. Once decoded, the whole fragment chain is walked.
                if (qrts_proc_sig_exit_data(m)->reason != 0) {
                    frags(qrts_msg_inline_frag(m));
                } else {
                    oh_fn(qrts_msg_inline_frag(m)->off_heap.first, arg);
                    ext_fn(qrts_proc_sig_get_external(m), arg);
                }
            } else {
                QRTS_INTERNAL_ERROR("Unexpected sig type");
            }
            break;
        case QRTS_SIG_OP_MONITOR:
            mon_fn((QrtsMonitor*)m, arg, -1);
            break;
        case QRTS_SIG_OP_DEMONITOR:
        case QRTS_SIG_OP_UNLINK:
            // The operation is tested again because both share this case: a local demonitor is a
            // monitor half, while a local unlink has nothing to report.
            if (type == QRTS_SIG_TYPE_DIST_DEMONITOR || type == QRTS_SIG_TYPE_DIST_UNLINK_OP)
                qrts_dist_sig_debug_off_heap(m, oh_fn, arg);
            else if (qrts_proc_sig_op(tag) == QRTS_SIG_OP_DEMONITOR)
                mon_fn((QrtsMonitor*)m, arg, -1);
            break;
        case QRTS_SIG_OP_LINK:
            lnk_fn((QrtsLink*)m, arg, -1);
            break;
        case QRTS_SIG_OP_GROUP_LEADER:
            // This signal has no heap fragment and keeps its off-heap list in its own struct.
            oh_fn(((QrtsGroupLeaderSignal*)m)->off_heap.first, arg);
            break;
        case QRTS_SIG_OP_PERSISTENT_MON_MSG:
        case QRTS_SIG_OP_ADJUST_MSGQ:
        case QRTS_SIG_OP_DIST_SPAWN_REPLY:
            frags(qrts_msg_inline_frag(m));
            break;
        case QRTS_SIG_OP_ALTACT_MSG:
            // The forms from another node must be split off here, since altact_frags stops the
            // runtime on them.
            if (type == QRTS_SIG_TYPE_ALTACT_DIST_COMBINED || type == QRTS_SIG_TYPE_ALTACT_DIST_FRAG)
                frags(qrts_msg_inline_frag(m));
            else
                frags(altact_frags(m, type));
            break;
        default:
            // Known operations that get here hold nothing the callbacks are told about.
            if (qrts_proc_sig_op(tag) >= QRTS_SIG_OP_COUNT)
                QRTS_INTERNAL_ERROR("Unknown signal");
            break;
        }
    }
};
}  // namespace

void qrts_proc_sig_debug_foreach_sig(process* p, void (*msg_fn)(qmb_mesg*, void*),
                                     void (*oh_fn)(QrtsOffHeapHeader*, void*),
                                     int (*mon_fn)(QrtsMonitor*, void*, Sint), int (*lnk_fn)(QrtsLink*, void*, Sint),
                                     void (*ext_fn)(void*, void*), void* arg)
{
    // The walk is passed by value, which copies just the pointers, so the three queues report to
    // the same callbacks and the same arg. The message queue comes first, then the middle queue,
    // then the incoming one.
    const DebugWalk walk = {msg_fn, oh_fn, mon_fn, lnk_fn, ext_fn, arg};
    foreach_elem(p->priv_queues.msgq_first, walk);
    foreach_elem(p->priv_queues.middle_first, walk);
    foreach_elem(p->in_queue.first, walk);
}

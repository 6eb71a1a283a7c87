// The signal queues of an exiting or freed process.
#include "drux/sig/qrts_proc_sig_exit.h"

#include "drux/proc/qrts_proc_exit.h"
#include "drux/proc/qrts_proc_exit_deps.h"
#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/sig/qrts_monitor_link.h"
#include "drux/sig/qrts_recv_marker.h"
#include "drux/sig/qrts_signal_handling_internal.h"
#include "drux/sig/qrts_signal_requests.h"
#include "drux/term/qrts_atom_list.h"
#include "sys/posix/qrts_exit.h"

// A local exit context: the process and the reason its late partners get.
static QrtsProcExitContext local_context(process* p, Term reason)
{
    return QrtsProcExitContext{p, reason, nullptr, nullptr, nullptr, nullptr, NIL, 0};
}

// Releases the half or the payload that an exit, link-exit or monitor-down
// carried.
static void release_carried(qmb_mesg* m, Uint type)
{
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
    return is_internal_pid(requester) ? qrts_proc_lookup_inc_refc(requester) : nullptr;
}

// An is-alive request: the prepared answer {Ref, false} goes back as it is.
static void answer_is_alive(qmb_mesg* m)
{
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
    if (req->args_frag)
        free_message_buffer(req->args_frag);
    qrts_free(QRTS_ALC_T_SIGNAL_DATA, req);
}

// A process-info request: the requester learns that the process is gone,
// {Ref, undefined}.
static void answer_process_info(process* c_p, QrtsProcessInfoRequest* req)
{
    process* rp = live_requester(req->requester);
    if (rp) {
        const Uint words = 3 + REF_THING_SIZE;
        Uint32 state = qrts_proc_read_state(rp);
        Uint32 locks = 0;
        Term* hp;
        OffHeap* ohp;
        int on_heap;
        qmb_mesg* m = qrts_try_alloc_message_on_heap(rp, &state, &locks, words, &hp, &ohp, &on_heap);
        Term ref = copy_struct(make_boxed(req->ref), REF_THING_SIZE, &hp, ohp);
        hp[0] = make_arityval(2);
        hp[1] = ref;
        hp[2] = am_undefined;
        qrts_queue_message(rp, locks, m, make_boxed(hp), c_p->id);
        if (locks)
            qrts_proc_unlock(rp, locks);
        qrts_proc_dec_refc(rp);
    }
    qrts_proc_sig_destroy_process_info_request(req);
}

// A message-queue adjustment: nothing is left to adjust; a literal-copy
// requester is answered ok.
static void answer_adjust_msgq(process* c_p, qmb_mesg* m, Uint type)
{
    QrtsAdjustMsgqRecord* rec = (QrtsAdjustMsgqRecord*)qrts_proc_sig_combined_record(m);
    switch (type) {
    case QRTS_SIG_TYPE_MOVE_MSGQ_OFF_HEAP:
        c_p->priv_queues.sigq_flags &= ~QRTS_SIGQ_CHANGING;
        break;
    case QRTS_SIG_TYPE_COPY_LITERAL_AREA:
        if (process* rp = live_requester(rec->requester)) {
            Uint32 state = qrts_proc_read_state(rp);
            Uint32 locks = 0;
            Term* hp;
            OffHeap* ohp;
            int on_heap;
            Uint ref_words = is_immed(rec->ref) ? 0 : size_object(rec->ref);
            qmb_mesg* answer = qrts_try_alloc_message_on_heap(rp, &state, &locks, 4 + ref_words, &hp, &ohp, &on_heap);
            Term ref = is_immed(rec->ref) ? rec->ref : copy_struct(rec->ref, ref_words, &hp, ohp);
            hp[0] = make_arityval(3);
            hp[1] = am_copy_literals;
            hp[2] = ref;
            hp[3] = am_ok;
            qrts_queue_message(rp, locks, answer, make_boxed(hp), c_p->id);
            if (locks)
                qrts_proc_unlock(rp, locks);
            qrts_proc_dec_refc(rp);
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
    mk->save_reserved = 0;
    mk->prio_flag = 0;
    mk->retire_state = 0;
    mk->in_msgq = 0;
    qrts_recv_marker_free(c_p, mk);
}

int qrts_proc_sig_handle_exit(process* p, Sint* reds, QrtsProcExitContext* ctx)
{
    QrtsSigPrivQueues* pq = &p->priv_queues;
    if (pq->sigq_flags & (QRTS_SIGQ_PRIO_ITEMS | QRTS_SIGQ_PRIO_SECTION)) {
        // Nothing will be received any more: the priority part of the
        // message queue is no longer kept apart.
        pq->sigq_flags &= ~(QRTS_SIGQ_PRIO_ITEMS | QRTS_SIGQ_PRIO_SECTION | QRTS_SIGQ_PRIO_SAVE_BACK);
    }
    const Sint limit = 4 * *reds;
    *reds = 1;
    if (!pq->middle_nmsig_next)
        return 1;

    Sint count = 0;
    int yield = 0;
    do {
        qmb_mesg** at = pq->middle_nmsig_next;
        qmb_mesg* m = *at;
        Term tag = qrts_proc_sig(m)->tag;
        Uint op = qrts_proc_sig_op(tag);
        Uint type = qrts_proc_sig_type(tag);
        if (op >= QRTS_SIG_OP_COUNT)
            QRTS_INTERNAL_ERROR("Unknown signal");
        qrts_sig_remove(p, at);
        count++;
        switch (op) {
        case QRTS_SIG_OP_EXIT:
        case QRTS_SIG_OP_LINK_EXIT:
        case QRTS_SIG_OP_MONITOR_DOWN:
            release_carried(m, type);
            break;
        case QRTS_SIG_OP_MONITOR: {
            QrtsProcExitContext noproc = local_context(p, am_noproc);
            qrts_proc_exit_handle_monitor((QrtsMonitor*)m, &noproc, 0);
            count += 4;
            break;
        }
        case QRTS_SIG_OP_DEMONITOR:
            if (type == QRTS_SIG_TYPE_DIST_DEMONITOR)
                qrts_dist_demonitor_destroy(m);
            else
                qrts_monitor_release((QrtsMonitor*)m);
            break;
        case QRTS_SIG_OP_LINK: {
            QrtsProcExitContext noproc = local_context(p, am_noproc);
            qrts_proc_exit_handle_link((QrtsLink*)m, &noproc, 0);
            break;
        }
        case QRTS_SIG_OP_UNLINK:
            if (type == QRTS_SIG_TYPE_DIST_UNLINK_OP)
                qrts_dist_unlink_exiting(m);
            else
                answer_unlink(p, m, type);
            break;
        case QRTS_SIG_OP_UNLINK_ACK:
            if (type == QRTS_SIG_TYPE_DIST_UNLINK_OP)
                qrts_dist_unlink_exiting(m);
            else
                qrts_proc_sig_destroy_unlink_op((QrtsUnlinkOp*)m);
            break;
        case QRTS_SIG_OP_GROUP_LEADER:
        case QRTS_SIG_OP_RPC:
            // Carried out as for a live process.
            count += qrts_proc_sig_handle_request(p, m, (int)(limit - count), &yield);
            break;
        case QRTS_SIG_OP_TRACE_CHANGE_STATE:
            qrts_trace_change_state_drop(m);
            break;
        case QRTS_SIG_OP_PERSISTENT_MON_MSG:
        case QRTS_SIG_OP_ALTACT_MSG:
        case QRTS_SIG_OP_NIF_SELECT:
            qrts_free_message(m);
            break;
        case QRTS_SIG_OP_IS_ALIVE:
            answer_is_alive(m);
            break;
        case QRTS_SIG_OP_PROCESS_INFO:
            answer_process_info(p, (QrtsProcessInfoRequest*)m);
            break;
        case QRTS_SIG_OP_SYNC_SUSPEND:
            if (QrtsPendingSuspend* ps = (QrtsPendingSuspend*)qrts_psd_get(p, QRTS_PSD_SIG_DATA)) {
                m->next = ps->sync_suspends;
                ps->sync_suspends = m;
            } else {
                qrts_proc_sig_sync_suspend_reply(p, m);
            }
            break;
        case QRTS_SIG_OP_DIST_SPAWN_REPLY:
            count += qrts_dist_spawn_reply_exiting(m, ctx);
            break;
        case QRTS_SIG_OP_RECV_MARKER:
            drop_recv_marker(p, (QrtsRecvMarker*)m);
            break;
        case QRTS_SIG_OP_ADJUST_MSGQ:
            answer_adjust_msgq(p, m, type);
            break;
        case QRTS_SIG_OP_FLUSH:
            pq->sigq_flags |= QRTS_SIGQ_FLUSHED;
            qrts_free(QRTS_ALC_T_SIGNAL_DATA, m);
            break;
        }
    } while (count <= limit && !yield && pq->middle_nmsig_next);

    *reds = 1 + count / 4;
    if (pq->middle_nmsig_next)
        return 0;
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
        qmb_mesg* next = m->next;
        m->next = nullptr;
        if (qrts_is_recv_marker(m))
            drop_recv_marker(p, (QrtsRecvMarker*)m);
        else
            qrts_free_message(m);
        m = next;
    }
}

void qrts_proc_sig_cleanup_queues(process* p)
{
    QrtsSigPrivQueues* pq = &p->priv_queues;
    qmb_mesg* msgq = pq->msgq_first;
    qmb_mesg* middle = pq->middle_first;
    pq->msgq_first = pq->middle_first = nullptr;
    pq->msgq_last = pq->save = &pq->msgq_first;
    pq->middle_last = &pq->middle_first;
    pq->middle_nmsig_next = pq->middle_nmsig_last = nullptr;
    pq->msgq_len = pq->middle_len = 0;
    free_queue(p, msgq);
    free_queue(p, middle);
}

// Receive support: getting more messages for a receive, listing the
// message queue for process_info, and moving message data onto the heap for
// the collector.
#include "drux/gc/qrts_gc.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/sig/qrts_recv_marker.h"
#include "drux/sig/qrts_signal_handling.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/term/qrts_copy.h"

// Signal handling for a receive works in slices of at least this many
// reductions.
#define RECV_SIG_REDS 100

int qrts_proc_sig_receive_helper(process* c_p, int fcalls, int neg_o_reds, qmb_mesg** msgpp, int* get_outp)
{
    QrtsSigPrivQueues* q = &c_p->priv_queues;
    int consumed = 0;
    int left = fcalls - neg_o_reds;
    for (;;) {
        if (!q->middle_first) {
            qrts_proc_sig_fetch_locked(c_p);
            consumed += QRTS_RECV_FETCH_REDS;
            if (*q->save) {
                qrts_proc_unlock(c_p, QRTS_PROC_LOCK_MSGQ);
                *msgpp = *q->save;
                *get_outp = 0;
                return consumed;
            }
            if (!q->middle_first) {
                // Nothing anywhere: the caller waits with the lock held, so
                // that no message arrives unnoticed.
                *msgpp = nullptr;
                *get_outp = 0;
                return consumed;
            }
            qrts_proc_unlock(c_p, QRTS_PROC_LOCK_MSGQ);
            left -= QRTS_RECV_FETCH_REDS;
            if (left < 1)
                break;
        }
        Uint32 state = qrts_proc_read_state(c_p);
        int reds = RECV_SIG_REDS;
        qrts_proc_sig_handle_incoming(c_p, &state, &reds, left > RECV_SIG_REDS ? left : RECV_SIG_REDS, 1);
        consumed += reds;
        if (state & QRTS_PSFLG_SUSPENDED)
            break;
        if (state & QRTS_PSFLG_EXITING) {
            c_p->flags &= ~F_GC_POSTPONED;
            c_p->live_args = 0;
            c_p->current_mfa = nullptr;
            *msgpp = nullptr;
            *get_outp = 1;
            return consumed;
        }
        if (*q->save) {
            *msgpp = *q->save;
            *get_outp = 0;
            return consumed;
        }
        left -= reds;
        if (left < 1)
            break;
    }
    *msgpp = nullptr;
    *get_outp = -1;
    return consumed;
}

Uint qrts_proc_sig_prep_msgq_for_inspection(process* c_p, process* rp, Uint32 rp_locks, int info_on_self,
                                            QrtsMessageInfo* infos, Sint* count)
{
    bool self_on_heap = info_on_self && !(c_p->priv_queues.sigq_flags & QRTS_SIGQ_OFF_HEAP);
    Uint total = 0;
    Sint n = 0;
    for (qmb_mesg* m = rp->priv_queues.msgq_first; m; m = m->next) {
        if (qrts_is_recv_marker(m))
            continue;
        Uint size = 0;
        Term t = qrts_msg_term(m);
        if (!is_immed(t) && (!self_on_heap || m->data != QRTS_MSG_DATA_NONE)) {
            size = size_object(t);
            total += size;
        }
        infos[n].size = size;
        infos[n].msgp = m;
        n++;
    }
    *count = n;
    return total;
}

// Whether the elements of one queue are all plain messages or receive
// markers.
static bool queue_holds_plain(const qmb_mesg* m)
{
    for (; m; m = m->next)
        if (!qrts_msg_is_plain(m) && !qrts_is_recv_marker(m))
            return false;
    return true;
}

bool qrts_proc_sig_queues_plain(process* c_p)
{
    return queue_holds_plain(c_p->priv_queues.msgq_first) && queue_holds_plain(c_p->priv_queues.middle_first);
}

// Moves the fragment data of the messages of one queue onto the heap; true
// when the queue then holds only plain messages and receive markers.
static bool move_queue_to_heap(process* c_p, qmb_mesg* m)
{
    bool plain = true;
    for (; m; m = m->next) {
        if (primary_tag(m->m[0]) == TAG_PRIMARY_HEADER) {
            // A signal or marker, or an undecoded message (the non-value).
            plain = plain && qrts_is_recv_marker(m);
            continue;
        }
        if (m->data != QRTS_MSG_DATA_NONE && m->data != QRTS_MSG_DATA_INLINE) {
            HeapFragment* frags = (HeapFragment*)m->data;
            if (frags->next)
                qrts_move_multi_frags(&c_p->htop, &c_p->off_heap, frags, m->m, 3);
            else
                qrts_copy_one_frag(&c_p->htop, &c_p->off_heap, frags, m->m, 3);
            m->data = QRTS_MSG_DATA_NONE;
            free_message_buffer(frags);
        }
        plain = plain && qrts_msg_is_plain(m);
    }
    return plain;
}

void qrts_proc_sig_move_msgs_to_heap(process* c_p)
{
    QrtsSigPrivQueues* q = &c_p->priv_queues;
    if (!(q->sigq_flags & QRTS_SIGQ_GC_VISIT)) {
        QRTS_ASSERT(qrts_proc_sig_queues_plain(c_p));
        return;
    }
    bool plain = move_queue_to_heap(c_p, q->msgq_first);
    plain = move_queue_to_heap(c_p, q->middle_first) && plain;
    // Nothing left for a collection to visit: later collections skip the
    // queues until an element that is not plain enters them.
    if (plain)
        q->sigq_flags &= ~QRTS_SIGQ_GC_VISIT;
}

// The signal queues as the collector sees them: the roots they hold, the
// message data counted as young, the in-queue fetch before a collection,
// and moving queued message data onto the fresh heap afterwards.
#include "drux/gc/qrts_gc_deps.h"
#include "drux/sig/qrts_message.h"
#include "drux/sig/qrts_recv_marker.h"
#include "drux/sig/qrts_signal_handling.h"
#include "drux/sig/qrts_signal_queue.h"
#include "sys/posix/qrts_exit.h"

// A collection that would walk more non-message signals than this counts
// as long.
#define GC_MSGQ_MAX_SIGNALS 1000

// Message data lives on the process's heap (and so holds heap roots)
// unless the queue is off_heap and not changing over.
static bool msgq_data_on_heap(process* p)
{
    Uint32 f = p->priv_queues.sigq_flags;
    return !(f & QRTS_SIGQ_OFF_HEAP) || (f & QRTS_SIGQ_CHANGING);
}

// Calls fn for each element of the message queue, then of the middle queue.
template <typename Fn>
static void for_each_queued(process* p, Fn fn)
{
    for (qmb_mesg* m = p->priv_queues.msgq_first; m; m = m->next)
        fn(m);
    for (qmb_mesg* m = p->priv_queues.middle_first; m; m = m->next)
        fn(m);
}

// An alias or priority message whose data is on the heap: its payload
// tuple lies in the sender slot.
static bool is_on_heap_altact(qmb_mesg* m)
{
    Term tag = qrts_msg_term(m);
    return qrts_proc_sig_op(tag) == QRTS_SIG_OP_ALTACT_MSG && qrts_proc_sig_type(tag) == QRTS_SIG_TYPE_ALTACT_ON_HEAP;
}

void qrts_gc_msgq_roots(process* p, QrtsGcRootFn fn, void* arg)
{
    if (QrtsRecvMarkerBlock* blk = p->priv_queues.recv_markers)
        fn(arg, blk->keys, QRTS_RECV_MARKERS);
    if (!msgq_data_on_heap(p))
        return;
    for_each_queued(p, [&](qmb_mesg* m) {
        if (qrts_proc_sig_is_non_msg(m)) {
            if (is_on_heap_altact(m))
                fn(arg, &qrts_msg_from(m), 1);
        } else if (m->data == QRTS_MSG_DATA_NONE && !(is_immed(m->m[0]) && is_immed(m->m[1]) && is_immed(m->m[2]))) {
            // A message of three immediates (an atom from a local process,
            // say) holds nothing to move: leaving it out keeps a long queue
            // of such messages from growing the root set at every collection.
            fn(arg, m->m, 3);
        }
    });
}

Uint qrts_gc_msgq_young_words(process* p)
{
    Uint words = 0;
    for_each_queued(p, [&](qmb_mesg* m) {
        if (qrts_proc_sig_is_non_msg(m))
            return;
        if (is_non_value(qrts_msg_term(m)))
            QRTS_INTERNAL_ERROR("messages in external form are not implemented");
        if (m->data == QRTS_MSG_DATA_NONE || m->data == QRTS_MSG_DATA_INLINE)
            return;
        for (HeapFragment* hf = (HeapFragment*)m->data; hf; hf = hf->next)
            words += hf->used_size;
    });
    return words;
}

// The queue's entries counted one by one.
static Uint msgq_walk_count(process* p, Uint limit)
{
    Uint count = 0;
    Uint signals = 0;
    for (qmb_mesg* const* first : {&p->priv_queues.msgq_first, &p->priv_queues.middle_first}) {
        for (qmb_mesg* m = *first; m; m = m->next) {
            if (qrts_proc_sig_is_non_msg(m) && ++signals > GC_MSGQ_MAX_SIGNALS)
                return limit;
            if (++count >= limit)
                return limit;
        }
    }
    return count;
}

Uint qrts_gc_msgq_count(process* p, Uint limit)
{
    const QrtsSigPrivQueues& q = p->priv_queues;
    if (q.middle_first || q.recv_markers)
        return msgq_walk_count(p, limit);
    // Without a middle queue and without receive markers the message queue
    // holds messages only, and msgq_len counts them: no walk.
    QRTS_ASSERT(msgq_walk_count(p, limit) == ((Uint)q.msgq_len < limit ? (Uint)q.msgq_len : limit));
    return (Uint)q.msgq_len < limit ? (Uint)q.msgq_len : limit;
}

void qrts_gc_fetch_signals(process* p)
{
    if (msgq_data_on_heap(p))
        qrts_proc_sig_fetch(p);
}

void qrts_gc_move_msgq_to_heap(process* p) { qrts_proc_sig_move_msgs_to_heap(p); }

void qrts_gc_free_msg_frags(HeapFragment* msg_frags)
{
    // Saved messages are linked through their elements; their data's
    // off-heap objects went to the process when they were saved.
    for (qmb_mesg* m = (qmb_mesg*)msg_frags; m;) {
        qmb_mesg* next = m->next;
        qrts_free_message(m);
        m = next;
    }
}

// STAND-IN for the message layer as the collector sees it
// (drux/gc/qrts_gc_deps.h); this file goes when messages exist.
//
// Without messages no signal queue holds anything and no message is saved
// in a process: the queues add no roots and no words, and there is nothing
// to fetch, move or free. A queue that holds something anyway ends the
// runtime.
#include "drux/gc/qrts_gc_deps.h"
#include "sys/posix/qrts_exit.h"

static void gc_no_messages(process* p)
{
    if (p->priv_queues.msgq_first || p->priv_queues.middle_first || p->in_queue.first || p->msg_frags)
        QRTS_INTERNAL_ERROR("messages are not implemented");
}

void qrts_gc_msgq_roots(process* p, QrtsGcRootFn, void*) { gc_no_messages(p); }

Uint qrts_gc_msgq_young_words(process* p)
{
    gc_no_messages(p);
    return 0;
}

Uint qrts_gc_msgq_count(process* p, Uint)
{
    gc_no_messages(p);
    return 0;
}

void qrts_gc_fetch_signals(process* p) { gc_no_messages(p); }

void qrts_gc_move_msgq_to_heap(process* p) { gc_no_messages(p); }

void qrts_gc_free_msg_frags(HeapFragment* msg_frags)
{
    if (msg_frags)
        QRTS_INTERNAL_ERROR("messages are not implemented");
}

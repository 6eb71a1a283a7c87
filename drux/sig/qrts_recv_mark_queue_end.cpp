// The receive position for a reply that a timer request gets later: a file
// of its own, so that the timers can be tested without signal queues.
#include "drux/proc/qrts_timer_owner.h"
#include "drux/sig/qrts_recv_marker.h"

void qrts_timer_recv_mark_queue_end(process* p)
{
    QrtsSigPrivQueues* q = &p->priv_queues;
    qrts_proc_sig_fetch(p);
    if (!q->middle_first || !qrts_msgq_recv_marker_create_insert_set_save(p, NIL)) {
        // Nothing waits to be handled, or no marker is free: the receive
        // starts at the end of the message queue.
        q->save = q->msgq_last;
        q->sigq_flags &= ~QRTS_SIGQ_PRIO_SAVE_BACK;
    }
}

// The signal queues of an exiting or freed process.
#include "drux/sig/qrts_proc_sig_exit.h"

#include "drux/proc/qrts_proc_exit.h"
#include "drux/sig/qrts_monitor_link.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/sig/qrts_signal_senders.h"
#include "drux/term/qrts_atom_list.h"
#include "sys/posix/qrts_exit.h"

// Takes the first non-message signal out of the middle queue (there is
// one). The messages before it stay; its preceding-message count goes to
// the next signal, or to the queue's count of trailing messages.
static QrtsSignal* take_first_nmsig(QrtsSigPrivQueues* pq)
{
    qmb_mesg** link = pq->middle_nmsig_next;
    QrtsSignal* sig = qrts_proc_sig(*link);
    qmb_mesg** next_nmsig = sig->next_nmsig;
    *link = sig->next;
    if (pq->middle_last == &sig->next)
        pq->middle_last = link;
    if (next_nmsig == &sig->next)
        next_nmsig = link;
    if (next_nmsig) {
        qrts_proc_sig(*next_nmsig)->prev_msgs += sig->prev_msgs;
    } else {
        pq->middle_len += sig->prev_msgs;
        pq->middle_nmsig_last = nullptr;
    }
    pq->middle_nmsig_next = next_nmsig;
    sig->next = nullptr;
    sig->next_nmsig = nullptr;
    return sig;
}

// A local exit context: the process and the reason its late partners get.
static QrtsProcExitContext local_context(process* p, Term reason)
{
    return QrtsProcExitContext{p, reason, nullptr, nullptr, nullptr, nullptr, NIL, 0};
}

// Releases the half that an exit, link-exit or monitor-down carried.
static void release_carried(QrtsSignal* sig, Uint type)
{
    switch (type) {
    case QRTS_MON_TYPE_PROCESS:
    case QRTS_MON_TYPE_PORT:
    case QRTS_MON_TYPE_DIST_PROCESS:
    case QRTS_MON_TYPE_DIST_PORT:
    case QRTS_MON_TYPE_NODE:
    case QRTS_MON_TYPE_NODES:
    case QRTS_MON_TYPE_SUSPEND:
        qrts_monitor_release((QrtsMonitor*)sig);
        break;
    case QRTS_LINK_TYPE_PROCESS:
    case QRTS_LINK_TYPE_PORT:
    case QRTS_LINK_TYPE_DIST_PROCESS:
    case QRTS_LINK_TYPE_DIST_PORT:
        qrts_link_release((QrtsLink*)sig);
        break;
    case QRTS_SIG_TYPE_EXIT_DATA:
        qrts_free_message(qrts_proc_sig_mesg(sig));
        break;
    default:
        QRTS_INTERNAL_ERROR("Unexpected sig type");
    }
}

int qrts_proc_sig_handle_exit(process* p, Sint* reds, QrtsProcExitContext* ctx)
{
    QrtsSigPrivQueues* pq = &p->priv_queues;
    const Sint limit = 4 * *reds;
    *reds = 1;
    if (!pq->middle_nmsig_next)
        return 1;

    Sint count = 0;
    do {
        QrtsSignal* sig = take_first_nmsig(pq);
        count++;
        Uint op = qrts_proc_sig_op(sig->tag);
        Uint type = qrts_proc_sig_type(sig->tag);
        switch (op) {
        case QRTS_SIG_OP_EXIT:
        case QRTS_SIG_OP_LINK_EXIT:
        case QRTS_SIG_OP_MONITOR_DOWN:
            release_carried(sig, type);
            break;
        case QRTS_SIG_OP_MONITOR: {
            QrtsProcExitContext noproc = local_context(p, am_noproc);
            count += 4;
            qrts_proc_exit_handle_monitor((QrtsMonitor*)sig, &noproc, 0);
            break;
        }
        case QRTS_SIG_OP_LINK: {
            QrtsProcExitContext noproc = local_context(p, am_noproc);
            qrts_proc_exit_handle_link((QrtsLink*)sig, &noproc, 0);
            break;
        }
        default:
            if (op >= QRTS_SIG_OP_COUNT)
                QRTS_INTERNAL_ERROR("Unknown signal");
            QRTS_INTERNAL_ERROR("signal %u needs the signal senders", (unsigned)op);
        }
    } while (count <= limit && pq->middle_nmsig_next);

    *reds = 1 + count / 4;
    if (pq->middle_nmsig_next)
        return 0;
    pq->middle_nmsig_last = nullptr;
    // Acquire and release: as every change of the state word.
    qthr_atomic32_read_band_mb(&p->state, ~(Sint32)QRTS_PSFLG_SIG_Q);
    return 1;
}

void qrts_proc_sig_cleanup_queues(process* p)
{
    QrtsSigPrivQueues* pq = &p->priv_queues;
    qrts_cleanup_messages(pq->msgq_first);
    pq->msgq_first = nullptr;
    pq->msgq_last = &pq->msgq_first;
    pq->save = &pq->msgq_first;
    pq->msgq_len = 0;
    qrts_cleanup_messages(pq->middle_first);
    pq->middle_first = nullptr;
    pq->middle_last = &pq->middle_first;
    pq->middle_nmsig_next = pq->middle_nmsig_last = nullptr;
    pq->middle_len = 0;
}

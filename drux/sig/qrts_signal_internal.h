// What the signal senders and the signal handling share and nobody else
// needs: the records of requests that travel as combined messages, the
// pending suspends of a process running dirty, and small helpers.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/sig/qrts_message.h"
#include "drux/sig/qrts_monitor_link.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/sig/qrts_signal_senders.h"
#include "drux/term/qrts_copy.h"

// The record of an is-alive request: the prepared answer {Ref, false} and
// the requester.
struct QrtsIsAliveRecord {
    Term message;
    Term requester;
};

// The record of a sync-suspend request: the prepared answer {Tag, Reply}.
struct QrtsSyncSuspendRecord {
    Term message;
    Term requester;
    Uint32 no_reply_value;  // nonzero when the requester gave no reply value
};

// The record of a persistent monitor message.
struct QrtsPersistentMonRecord {
    Term message;
    Term key;
};

// The record of a spawn reply from another node: the prepared message
// {Tag, ReqRef, ok | error, Result} (Tag a placeholder for the requester's
// tag), the request reference and the result in it, and the sequential-trace
// token (its word only there when the tag word's extra field is set).
struct QrtsDistSpawnReplyRecord {
    Term message;
    Term ref;
    Term result;
    Term* tag_slot;  // the message's first element
    QrtsLink* link;  // the requester's half of the link to the new process, or null
    Term token;
};

// The record of a message-queue adjustment request: the handler's state
// (memory type signal_yield_data, made by the handler), and for a literal
// copy the requester and its reference.
struct QrtsAdjustMsgqRecord {
    void* state;
    Term requester;
    Term ref;
};

// Suspends that arrived while the process ran dirty (process-specific
// data slot QRTS_PSD_SIG_DATA): the suspend monitors to put in effect and
// the sync-suspend requests to answer afterwards.
struct QrtsPendingSuspend {
    QrtsMonitorSuspend* monitors;  // chained through their next field
    qmb_mesg* sync_suspends;       // chained through next
};

// The words a copy of t takes on a heap (0 for an immediate).
QRTS_FORCE_INLINE Uint qrts_sig_term_size(Term t) { return is_immed(t) ? 0 : size_object(t); }
// Copies t into hp (advanced), linking off-heap objects into ohp.
QRTS_FORCE_INLINE Term qrts_sig_copy_term(Term t, Term** hpp, OffHeap* ohp)
{
    return is_immed(t) ? t : copy_struct(t, size_object(t), hpp, ohp);
}

// The separate fragment of an alias or priority message of type
// QRTS_SIG_TYPE_ALTACT_FRAG, from the last two elements of its tuple.
HeapFragment* qrts_proc_sig_altact_frag(qmb_mesg* sig);

// Answers a sync-suspend request received by c_p (the reply depends on
// whether c_p is suspended, or exiting); consumes the signal.
void qrts_proc_sig_sync_suspend_reply(process* c_p, qmb_mesg* sig);

// The common form of the persistent monitor messages (type
// QRTS_MON_TYPE_NODES or QRTS_MON_TYPE_TIME_OFFSET).
void qrts_proc_sig_send_persistent_mon_msg(Uint type, Term key, Term to, Term message, Uint size);

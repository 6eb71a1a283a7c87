// Outer-queue buffers: the 64 sender-indexed buffer slots that a contended
// process keeping its message data off the heap gets in front of its
// in-queue (process field in_queue_buffers). The signal queues call these;
// the buffers themselves are a module of their own.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/sig/qrts_message.h"

struct QrtsSigQueueBuffers;

// Offers a chain to a buffer slot of the receiver (from picks the slot):
// first..last with last_nmsig the link of its last non-message signal (or
// null) and msg_count messages. Non-zero when a buffer took it.
int qrts_proc_sig_queue_try_enqueue_to_buffer(Term from, process* receiver, Uint32 receiver_locks, qmb_mesg* first,
                                              qmb_mesg** last, qmb_mesg** last_nmsig, Uint msg_count);
// Under the receiver's QRTS_PROC_LOCK_MSGQ: installs buffers when the
// receiver is off_heap and its in-queue lock is contended enough.
void qrts_proc_sig_queue_maybe_install_buffers(process* p, Uint32 state);
// Under QRTS_PROC_LOCK_MSGQ: moves everything buffered into the in-queue.
void qrts_proc_sig_queue_flush_buffers(process* p);
// The same, then removes the buffers (a switch to on_heap).
void qrts_proc_sig_queue_flush_and_deinstall_buffers(process* p);

// For the owner's fetch: moves every buffer slot's content into the
// in-queue; afterwards, the state flags (QRTS_PSFLG_MSG_SIG_IN_Q,
// QRTS_PSFLG_NMSG_SIG_IN_Q) for what senders buffered meanwhile.
void qrts_proc_sig_queue_buffers_flush_all(process* p, QrtsSigQueueBuffers* buffers);
Uint32 qrts_proc_sig_queue_buffers_content(QrtsSigQueueBuffers* buffers);
// A reference on installed buffers, and its release (the last frees them).
void qrts_proc_sig_queue_buffers_refc_inc(QrtsSigQueueBuffers* buffers);
void qrts_proc_sig_queue_buffers_refc_dec(QrtsSigQueueBuffers* buffers);
// Calls fn for every element in the queue of every active buffer slot;
// the caller keeps senders out.
void qrts_proc_sig_queue_buffers_foreach(QrtsSigQueueBuffers* buffers, void (*fn)(qmb_mesg*));

// Outer-queue buffers: the 64 sender-indexed buffer slots that a contended
// process keeping its message data off the heap gets in front of its
// in-queue (process field in_queue_buffers). Senders that find them append
// to the slot of their own identity under that slot's mutex instead of
// queueing for the receiver's QRTS_PROC_LOCK_MSGQ; the owner's fetch moves
// every slot into the in-queue before it takes the in-queue.
//
// Life of an array: installed by a sender holding QRTS_PROC_LOCK_MSGQ when
// the receiver is off_heap and its in-queue lock was contended often enough
// (inq_contention, see qrts_proc_sig_queue_lock); kept while it is used;
// removed, after its contents went to the in-queue, when a usage period
// shows too little use, on a switch to on_heap and at exit. Every element
// put into a slot reaches the in-queue, in per-slot order, at the latest
// with the first fetch that starts after its enqueue finished; one sender
// always uses one slot, so its order is kept.
#pragma once

#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_process.h"
#include "drux/sig/qrts_message.h"

struct QrtsSigQueueBuffers;

// Install when the contention counter reaches this.
#define QRTS_SIGQ_BUFFERS_INSTALL_CONTENTION 51

// Takes p's QRTS_PROC_LOCK_MSGQ and keeps the contention counter: an
// acquisition that found the lock free lowers it by one (not below 0), one
// that had to wait raises it by one. Inline: every send and every fetch
// takes it.
// What an acquisition of QRTS_PROC_LOCK_MSGQ that did not wait counts.
QRTS_FORCE_INLINE void qrts_proc_sig_queue_lock_uncontended(process* p)
{
    if (p->inq_contention > 0)
        p->inq_contention--;
}

QRTS_FORCE_INLINE void qrts_proc_sig_queue_lock(process* p)
{
    if (qrts_proc_trylock(p, QRTS_PROC_LOCK_MSGQ) == 0) {
        qrts_proc_sig_queue_lock_uncontended(p);
        return;
    }
    qrts_proc_lock(p, QRTS_PROC_LOCK_MSGQ);
    p->inq_contention++;
}

// Offers a chain to a buffer slot of the receiver (from picks the slot):
// first..last with last_nmsig the link of its last non-message signal (null
// when the chain holds at most a leading one) and msg_count messages.
// Non-zero when a slot took it (the receiver is notified then); 0 when the
// caller must append to the in-queue itself.
int qrts_proc_sig_queue_try_enqueue_to_buffer(Term from, process* receiver, Uint32 receiver_locks, qmb_mesg* first,
                                              qmb_mesg** last, qmb_mesg** last_nmsig, Uint msg_count);
// Under the receiver's QRTS_PROC_LOCK_MSGQ: installs buffers when the
// receiver is off_heap and its in-queue lock is contended enough.
void qrts_proc_sig_queue_maybe_install_buffers(process* p, Uint32 state);
// Installs buffers at once (when p is off_heap) and keeps them however
// little they are used; non-zero when p has buffers afterwards. Takes
// QRTS_PROC_LOCK_MSGQ itself.
int qrts_proc_sig_queue_force_buffers(process* p);
// Under QRTS_PROC_LOCK_MSGQ: moves everything buffered into the in-queue.
void qrts_proc_sig_queue_flush_buffers(process* p);
// The same, then removes the buffers (a switch to on_heap, exit).
void qrts_proc_sig_queue_flush_and_deinstall_buffers(process* p);

// For the owner's fetch (QRTS_PROC_LOCK_MSGQ held): moves every buffer
// slot's content into the in-queue. Afterwards the state flags
// (QRTS_PSFLG_MSG_SIG_IN_Q, QRTS_PSFLG_NMSG_SIG_IN_Q) of what senders
// buffered meanwhile, for the fetch to raise.
void qrts_proc_sig_queue_buffers_flush_all(process* p, QrtsSigQueueBuffers* buffers);
Uint32 qrts_proc_sig_queue_buffers_content(QrtsSigQueueBuffers* buffers);
// A reference on installed buffers for a thread outside thread progress,
// and its release (the last frees them).
void qrts_proc_sig_queue_buffers_refc_inc(QrtsSigQueueBuffers* buffers);
void qrts_proc_sig_queue_buffers_refc_dec(QrtsSigQueueBuffers* buffers);
// Calls fn for every element in the queue of every active buffer slot;
// the caller keeps senders out.
void qrts_proc_sig_queue_buffers_foreach(QrtsSigQueueBuffers* buffers, void (*fn)(qmb_mesg*));

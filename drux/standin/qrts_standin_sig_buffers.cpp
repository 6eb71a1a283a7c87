// STAND-IN for the outer-queue buffers (drux/sig/qrts_sig_queue_buffers.h);
// this file goes when the buffers exist.
//
// No buffers are ever installed here, so every process's in_queue_buffers
// stays null: nothing is taken into a buffer and there is nothing to flush.
// The calls that take installed buffers cannot be reached and end the
// runtime.
#include "drux/sig/qrts_sig_queue_buffers.h"
#include "sys/posix/qrts_exit.h"

int qrts_proc_sig_queue_try_enqueue_to_buffer(Term from, process* receiver, Uint32 receiver_locks, qmb_mesg* first,
                                              qmb_mesg** last, qmb_mesg** last_nmsig, Uint msg_count)
{
    return 0;
}

void qrts_proc_sig_queue_maybe_install_buffers(process* p, Uint32 state) {}

void qrts_proc_sig_queue_flush_buffers(process* p) {}

void qrts_proc_sig_queue_flush_and_deinstall_buffers(process* p) {}

#define QRTS_NO_BUFFERS() QRTS_INTERNAL_ERROR("outer-queue buffers are never installed yet")

void qrts_proc_sig_queue_buffers_flush_all(process* p, QrtsSigQueueBuffers* buffers) { QRTS_NO_BUFFERS(); }

Uint32 qrts_proc_sig_queue_buffers_content(QrtsSigQueueBuffers* buffers) { QRTS_NO_BUFFERS(); }

void qrts_proc_sig_queue_buffers_refc_inc(QrtsSigQueueBuffers* buffers) { QRTS_NO_BUFFERS(); }

void qrts_proc_sig_queue_buffers_refc_dec(QrtsSigQueueBuffers* buffers) { QRTS_NO_BUFFERS(); }

void qrts_proc_sig_queue_buffers_foreach(QrtsSigQueueBuffers* buffers, void (*fn)(qmb_mesg*)) { QRTS_NO_BUFFERS(); }

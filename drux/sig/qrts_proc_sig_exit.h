// The signal queues of a process that exits or is freed: the signals still
// queued to an exiting process are answered as its death requires (every
// sender that waits for an answer gets one, every monitor or link a signal
// carried is answered as if the process were already dead), the queues are
// freed with the record, and the walks over every queued element that
// sequential tracing, memory accounting and reference scans need.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/sig/qrts_message.h"

struct QrtsProcExitContext;

// Handles the non-message signals of the middle queue of an exiting process
// (main lock held, in-queue already fetched, links and monitors released).
// *reds: in the reductions the call may use, out the reductions used.
// Returns 1 when no non-message signal remains, 0 when it must be called
// again.
int qrts_proc_sig_handle_exit(process* p, Sint* reds, QrtsProcExitContext* ctx);

// Frees every element of the message queue and the middle queue, and the
// receive-marker block: the last thing done to the queues of a process.
void qrts_proc_sig_cleanup_queues(process* p);

// Sets the sequential-trace token of every queued message and signal to [].
// The system is blocked through thread progress and the process's main and
// message-queue locks are held.
void qrts_proc_sig_clear_seq_trace_tokens(process* p);

// Bytes that one queued non-message signal takes with its heap data.
Uint qrts_proc_sig_signal_size(qmb_mesg* sig);

// Calls one of the functions for each queued element (message queue, middle
// queue, in-queue); the caller keeps senders out. ext_fn gets the
// distribution-external data of a signal still in external form.
struct QrtsMonitor;
struct QrtsLink;
void qrts_proc_sig_debug_foreach_sig(process* p, void (*msg_fn)(qmb_mesg*, void*),
                                     void (*oh_fn)(QrtsOffHeapHeader*, void*),
                                     int (*mon_fn)(QrtsMonitor*, void*, Sint), int (*lnk_fn)(QrtsLink*, void*, Sint),
                                     void (*ext_fn)(void*, void*), void* arg);
// For the same walks (drux/sig/qrts_monitor_link.cpp): the off-heap list
// of the copies an extended monitor pair holds; null for a pair that is not
// extended and for node monitors, which copy nothing.
OffHeap* qrts_monitor_off_heap(QrtsMonitor* mon);

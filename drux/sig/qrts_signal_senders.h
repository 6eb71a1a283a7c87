// Signal senders that the message and queue code calls: the monitor-down
// answer for a monitor whose target is gone, the move of a process's
// message data off its heap, the release of a dropped signal's data, and the
// message of a time-offset monitor.
// The senders are a module of their own (every kind of signal is built
// there).
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/sig/qrts_message.h"

struct QrtsMonitor;

// Sends the monitor-down signal of monitor (a half whose other party is
// the receiver) with reason, from `from`.
void qrts_proc_sig_send_monitor_down(process* sender, Term from, QrtsMonitor* monitor, Term reason);
// Sends the process with that pid the signal that moves its queued message
// data off its heap.
void qrts_proc_sig_send_move_msgq_off_heap(Term pid);
// Releases the data of a non-message signal being dropped and leaves in
// its data word how the element itself is freed (QRTS_MSG_DATA_INLINE: a
// combined message).
void qrts_proc_sig_cleanup_non_msg_signal(qmb_mesg* sig);

// Sends the persistent message of a time-offset monitor (key: the monitor
// reference) to the process `to`; the message (size words) is copied.
void qrts_proc_sig_send_monitor_time_offset_msg(Term key, Term to, Term message, Uint size);

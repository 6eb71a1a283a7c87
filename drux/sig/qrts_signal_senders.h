// Signal senders that the message and queue code calls: the monitor-down
// answer for a monitor whose target is gone, the move of a process's
// message data off its heap, the release of a dropped signal's data, the
// message of a time-offset monitor; and those that suspending another
// process sends: the monitor and demonitor of a suspend monitor and the
// synchronous suspend request.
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

// Sends the target half of monitor to the process `to`; false when `to`
// does not exist (the caller still owns the half).
bool qrts_proc_sig_send_monitor(process* sender, Term from, QrtsMonitor* monitor, Term to);
// Sends the demonitor signal of monitor (an origin half) to its other
// party; when that party is gone the pair's count drops.
void qrts_proc_sig_send_demonitor(process* sender, Term from, int flag, QrtsMonitor* monitor);
// Asks `to` to answer {Tag, Reply} (Reply: reply, or suspended when reply
// is THE_NON_VALUE) to the sender once its suspends are in effect.
void qrts_proc_sig_send_sync_suspend(process* sender, Term to, Term tag, Term reply);

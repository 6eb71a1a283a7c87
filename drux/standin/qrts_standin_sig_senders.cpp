// STAND-IN for the signal senders (drux/sig/qrts_signal_senders.h); this
// file goes when they exist.
//
// Answering a monitor, moving message data, releasing signal data and the
// signals of suspend monitors need the senders' signal layouts: reaching
// them ends the runtime.
#include "drux/sig/qrts_signal_senders.h"
#include "sys/posix/qrts_exit.h"

#define QRTS_NO_SENDERS() QRTS_INTERNAL_ERROR("the signal senders are not implemented")

void qrts_proc_sig_send_monitor_down(process* sender, Term from, QrtsMonitor* monitor, Term reason)
{
    QRTS_NO_SENDERS();
}

void qrts_proc_sig_send_move_msgq_off_heap(Term pid) { QRTS_NO_SENDERS(); }

void qrts_proc_sig_cleanup_non_msg_signal(qmb_mesg* sig) { QRTS_NO_SENDERS(); }

bool qrts_proc_sig_send_monitor(process* sender, Term from, QrtsMonitor* monitor, Term to) { QRTS_NO_SENDERS(); }

void qrts_proc_sig_send_demonitor(process* sender, Term from, int flag, QrtsMonitor* monitor) { QRTS_NO_SENDERS(); }

void qrts_proc_sig_send_sync_suspend(process* sender, Term to, Term tag, Term reply) { QRTS_NO_SENDERS(); }

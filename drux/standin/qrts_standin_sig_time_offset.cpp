// STAND-IN for the message of a time-offset monitor (a signal sender, see
// drux/sig/qrts_signal_senders.h); this file goes when the signal senders
// exist. A group of its own, so that a test can send the message itself.
//
// Only a process can set a time-offset monitor, and no process runs code
// yet: reaching this ends the runtime.
#include "drux/sig/qrts_signal_senders.h"
#include "sys/posix/qrts_exit.h"

void qrts_proc_sig_send_monitor_time_offset_msg(Term key, Term to, Term message, Uint size)
{
    QRTS_INTERNAL_ERROR("time-offset monitor messages need the signal senders");
}

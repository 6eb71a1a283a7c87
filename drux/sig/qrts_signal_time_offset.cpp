// The message of a time-offset monitor: a sender of its own, so that the
// time keeping can be tested without signal queues.
#include "drux/sig/qrts_signal_internal.h"

void qrts_proc_sig_send_monitor_time_offset_msg(Term key, Term to, Term message, Uint size)
{
    qrts_proc_sig_send_persistent_mon_msg(QRTS_MON_TYPE_TIME_OFFSET, key, to, message, size);
}

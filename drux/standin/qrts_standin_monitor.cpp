// STAND-IN for the monitor pairs and persistent-monitor messages of the
// signal layer (drux/sig/qrts_monitor.h); this file goes when monitors land.
//
// No monitor can exist before then, so none can be released or sent to.
#include "drux/sig/qrts_monitor.h"
#include "sys/posix/qrts_exit.h"

void qrts_monitor_destroy__(QrtsMonitorData* mdp)
{
    QRTS_INTERNAL_ERROR("monitors are not implemented");
}

void qrts_proc_sig_send_monitor_time_offset_msg(Term key, Term to, Term message, Uint size)
{
    QRTS_INTERNAL_ERROR("monitor messages are not implemented");
}

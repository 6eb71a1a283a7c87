// STAND-IN for the system monitor's long_schedule event; this file goes when
// tracing exists.
//
// Only system_monitor/2 turns the monitoring on, and it does not exist yet:
// the limit is 0 (off), and reaching the message ends the runtime there.
#include "drux/trace/qrts_sys_monitor.h"
#include "sys/posix/qrts_exit.h"

Uint qrts_system_monitor_long_schedule = 0;

void monitor_long_schedule_proc(process* p, const QrtsCodeMFA_* in, const QrtsCodeMFA_* out, Uint time)
{
    QRTS_INTERNAL_ERROR("the system monitor is not implemented");
}

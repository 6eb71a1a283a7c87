// STAND-IN for the system monitor's long_schedule and busy_port events; this
// file goes when tracing exists.
//
// Only system_monitor/2 turns the monitoring on, and it does not exist yet:
// both are off, and reaching a message ends the runtime there.
#include "drux/trace/qrts_sys_monitor.h"
#include "sys/posix/qrts_exit.h"

Uint qrts_system_monitor_long_schedule = 0;
int qrts_system_monitor_busy_port = 0;

void monitor_long_schedule_proc(process* p, const QrtsCodeMFA_* in, const QrtsCodeMFA_* out, Uint time)
{
    QRTS_INTERNAL_ERROR("the system monitor is not implemented");
}

void monitor_busy_port(process* p, Port* port) { QRTS_INTERNAL_ERROR("the system monitor is not implemented"); }

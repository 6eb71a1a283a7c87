// The system monitor, as the schedulers use it: the long-schedule limit and
// its message.
//
// The tracing subsystem owns these and completes this header (the other
// monitored events, setting the monitor through system_monitor/2).
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/term/qrts_code_info.h"

struct Port;

// The long_schedule limit in milliseconds; 0 when long-schedule monitoring
// is off. Set by the system monitor's owner, read by every scheduler loop
// without a lock (a stale value only delays the start or end of monitoring
// by one time slice).
extern Uint qrts_system_monitor_long_schedule;

// Sends the long_schedule message for p, which ran for time milliseconds
// from function in (where it was scheduled in) to function out (where it was
// scheduled out); either may be null when unknown.
void monitor_long_schedule_proc(process* p, const QrtsCodeMFA_* in, const QrtsCodeMFA_* out, Uint time);

// Non-zero while busy_port monitoring is on; the busy_port message for p,
// suspended on the busy port.
extern int qrts_system_monitor_busy_port;
void monitor_busy_port(process* p, Port* port);

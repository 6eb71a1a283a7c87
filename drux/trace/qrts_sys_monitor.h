// The system monitor and the system profile as the hot paths use them.
//
// The system monitor tells one receiver per trace session about processes
// and ports that behave badly: a long garbage collection, a long
// scheduling slice or port task, a large heap, a long message queue (and
// its end), a process suspended on a busy port or a busy distribution
// connection. The system profile tells one global receiver when processes
// and ports become runnable or stop being runnable and when schedulers go
// active or inactive. Both send their messages through the system-message
// dispatcher (qrts_sys_msg.h); a receiver that exits takes its settings
// with it.
//
// Every hot path tests one global word and calls the producer only when a
// limit is exceeded; the producer walks the sessions. The globals summarise
// the sessions' settings and are written only while thread progress is
// blocked (system_monitor/3, system_profile/2), so the hot paths read them
// without a lock: a scheduler that passes a thread-progress point sees the
// new value, and one racing with the change reports or misses one event.
// The settings and the built-in functions are drux/tracing/.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/term/qrts_code_info.h"

struct Port;

// A session's monitor settings (a field of QrtsTraceSession). Written only
// while thread progress is blocked; read by the producers under the session
// list's read lock.
struct QrtsSysMonitorSettings {
    Term receiver = NIL;     // a local pid; NIL: no monitor
    Uint long_gc = 0;        // milliseconds; 0: off
    Uint long_schedule = 0;  // milliseconds; 0: off
    Uint large_heap = 0;     // words; 0: off
    Sint long_msgq_on = 0;   // queue length; 0: off
    Sint long_msgq_off = -1; // queue length; -1: off
    bool busy_port = false;
    bool busy_dist_port = false;
};

// The summaries of all sessions: the smallest non-zero limit (0: nobody
// watches), the largest off length (-1: nobody watches; 0 before the first
// change) and the number of sessions with each switch on.
extern Uint qrts_system_monitor_long_gc;
extern Uint qrts_system_monitor_long_schedule;
extern Uint qrts_system_monitor_large_heap;
extern Sint qrts_system_monitor_long_msgq_on_len;
extern Sint qrts_system_monitor_long_msgq_off_len;
extern int qrts_system_monitor_busy_port;
extern int qrts_system_monitor_busy_dist_port;

// The producers: one message per session whose limit is set and exceeded
// (whose switch is on). Sizes are read from p, which the caller runs or
// holds the main lock of.
void monitor_long_gc(process* p, Uint ms);
void monitor_large_heap(process* p);
// p ran for time milliseconds from function in (where it was scheduled in)
// to function out (where it was scheduled out); either may be null.
void monitor_long_schedule_proc(process* p, const QrtsCodeMFA_* in, const QrtsCodeMFA_* out, Uint time);
// A task of the given type (0..4: input, output, timeout, dist_cmd,
// proc_sig) ran on port for time milliseconds.
void monitor_long_schedule_port(Port* port, int task_type, Uint time);
// p was suspended on the busy port port; on the busy distribution
// connection of controller (a port or a process).
void monitor_busy_port(process* p, Port* port);
void monitor_busy_dist_port(process* p, Term controller);

// Long message queues, with hysteresis per session. A process whose
// signal-queue flags have QRTS_SIGQ_LONG_MSGQ_ON is watched for growth: the
// message code calls monitor_long_msgq_on once its queue length reaches
// qrts_system_monitor_long_msgq_on_len; one with QRTS_SIGQ_LONG_MSGQ_OFF
// (some session was told its queue is long) is watched for shrinking:
// monitor_long_msgq_off once the length is at most
// qrts_system_monitor_long_msgq_off_len. Each session hears one true, then
// one false once the queue has shrunk to its off length. The list of
// sessions told lives in process-specific data (QRTS_PSD_LONG_MSGQ_TRACE)
// and, like the flags, is changed only by the process itself (except that
// system_monitor/3 sets every process's growth flag, under all its locks,
// when a session starts watching queue lengths).
void monitor_long_msgq_on(process* p);
void monitor_long_msgq_off(process* p);
// Whether a queue of len messages has grown long enough to ask.
QRTS_FORCE_INLINE bool qrts_long_msgq_grown(Sint len)
{
    return qrts_system_monitor_long_msgq_on_len != 0 && len >= qrts_system_monitor_long_msgq_on_len;
}
// The signal-queue flags a new process starts with: watched for growth
// while some session watches queue lengths.
Uint32 qrts_long_msgq_spawn_flags(void);
// At process exit: frees the list of sessions told.
void qrts_clear_all_msgq_low_sessions(process* p);
// At process exit, p's main lock held: when p receives some session's
// monitor messages or the system profile, those settings are cleared (so a
// pid used again later hears nothing). Blocks thread progress only then,
// its main lock let go meanwhile.
void qrts_trace_check_exiting(process* p);

// The system profile: the flags (QRTS_PROFILE_*) and the reports.
#define QRTS_PROFILE_SCHEDULER 0x1
#define QRTS_PROFILE_RUNNABLE_PROCS 0x2
#define QRTS_PROFILE_RUNNABLE_PORTS 0x4
#define QRTS_PROFILE_EXCLUSIVE 0x8
extern Uint32 qrts_system_profile_flags;
// p became runnable (status am_active) or stopped being runnable
// (am_inactive).
void profile_runnable_proc(process* p, Term status);
// port became runnable (am_active) or stopped being runnable (am_inactive).
void profile_runnable_port(Port* port, Term status);
// The scheduler numbered id went active or inactive.
void profile_scheduler(Uint id, Term status);

// Tracing, as far as processes, messages, signal queues and generated code
// call it: the events of traced processes, sequential tracing of sends and
// the record of a process's calls. Each
// event site tests the process's trace_flags summary first.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/qmb_term.h"
#include "drux/term/qrts_code_info.h"
#include "drux/trace/qrts_sys_monitor.h"
#include "drux/trace/qrts_trace_flags.h"

#define QRTS_SEQ_TRACE_SEND 1
#define QRTS_SEQ_TRACE_RECEIVE 2
#define QRTS_SEQ_TRACE_PRINT 4

// Before a traced send by the running process p: advances its
// sequential-trace clock and stamps Serial, From and LastCnt into a new copy
// of its token (unless the system seq tracer does not want its events).
void seq_trace_update_serial(process* p);
// Delivers one sequential-trace event of kind for message to receiver
// (sender: the sending process or null; exit_from: NIL or an exit's from).
void seq_trace_output_generic(Term token, Term message, Uint kind, Term receiver, process* sender, Term exit_from);

// The system's sequential tracer as programs see it (on p's heap): false
// when there is none.
Term qrts_system_seq_tracer_term(process* p);

// Emits the process event what (register, unregister, ...) of t_p with
// data to t_p's tracers; c_p (may be null) holds c_p_locks.
void trace_proc(process* c_p, Uint32 c_p_locks, process* t_p, Term what, Term data);
// The number of trace sessions whose default for new processes has a
// tracer: spawns look at the defaults only while it is not 0.
extern qthr_atomic qrts_new_procs_trace_cnt;
// child was spawned by parent (null at boot), which has trace flags or
// qrts_new_procs_trace_cnt is not 0, and linked to it when linked: the
// child inherits the tracing set_on_spawn (and, linked, set_on_link) asks
// for, and both report their procs events. The caller holds all the
// child's locks and the parent's.
void trace_spawn(process* parent, process* child, bool linked);
// The process p, traced for receive and holding its main lock, took msg
// from its signal queue into its message queue.
void trace_receive(process* p, Term from, Term msg);
// The process p, traced for running, is scheduled in or out (what).
void trace_sched(process* p, Term what);
// The process p, which measures call time (its process-specific data has
// call-time clocks), is scheduled out (how 1) or in (0): its clocks stop
// and start again.
void qrts_schedule_time_break(process* p, int how);

// Appends the called export to the saved-calls buffer of a process that
// records its calls (nothing for a sensitive process).
void save_calls(process* p, const export_* e);

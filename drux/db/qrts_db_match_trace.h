// The special forms of trace patterns that act on tracing itself: what a
// match program asks of the tracing subsystem while it runs. The tracing
// subsystem defines them (drux/tracing/qrts_trace_match_forms.cpp), but
// process_dump, which stands in drux/standin/qrts_standin_process_dump.cpp
// until the crash dump lands.
//
// Every function runs on the thread that runs the program, for the traced
// process p (its main lock held, as trace events are run), and builds what
// it returns on `build` (the pseudo process or p). A function that cannot
// do its work returns THE_NON_VALUE: in a guard the clause then fails, in a
// body the form's value becomes 'EXIT'. None ever stops the runtime.
//
// session: the trace session the program was compiled for
// (qrts_match_set_compile_trace), null for programs compiled without one
// (match_spec_test), where the flag-changing forms change nothing.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/qmb_term.h"

// process_dump: p's crash-dump description as a binary.
Term qrts_ms_trace_process_dump(process* p, process* build);
// is_seq_trace: true or false; get_seq_token: [] or a copy of p's token.
Term qrts_ms_trace_is_seq_trace(process* p);
Term qrts_ms_trace_get_seq_token(process* p, process* build);
// set_seq_token(Field, Value), or with dryrun only the current value of
// Field (programs compiled without side effects).
Term qrts_ms_trace_set_seq_token(process* p, Term field, Term value, int dryrun, process* build);
// caller (with_line 0) and caller_line (1): of the call being traced.
Term qrts_ms_trace_caller(process* p, int with_line, process* build);
// current_stacktrace with at most depth entries.
Term qrts_ms_trace_current_stacktrace(process* p, Sint depth, process* build);
// enable_trace/disable_trace (enable 1/0) of one flag on target (p itself
// when target is THE_NON_VALUE); true.
Term qrts_ms_trace_enable(process* p, void* session, Term target, Term flag, int enable);
// trace(Disable, Enable) on p (target THE_NON_VALUE) or on target: true or
// false as the flags changed.
Term qrts_ms_trace_flags(process* p, void* session, Term target, Term disable, Term enable);
// silent(Bool): the silent flag of p's tracing in the session.
void qrts_ms_trace_silent(process* p, void* session, Term on);

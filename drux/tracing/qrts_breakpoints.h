// Breakpoints: what trace patterns attach to loaded functions (call trace on
// a function's own entry or on its export entry, meta trace, call counting,
// call time and call memory, the debug breakpoint),
// and what generated code calls when it enters one or returns through the
// frames call tracing pushes.
//
// Each function's code information heads a chain of records, one per trace
// session that set something on it. A record keeps two copies of its
// settings, indexed by the breakpoint index: running code reads the active
// copy, trace_pattern writes the staging copy, and a commit swaps the
// indexes. A change runs while thread progress is blocked (no scheduler
// runs a process meanwhile), under the code modification permission.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/term/qrts_code_info.h"
#include "drux/tracing/qrts_tracing.h"

// The kinds of a record copy.
#define QRTS_BP_LOCAL_TRACE 0x1
#define QRTS_BP_META_TRACE 0x2
#define QRTS_BP_CALL_COUNT 0x4
#define QRTS_BP_CALL_COUNT_ACTIVE 0x8
#define QRTS_BP_DEBUG 0x10
#define QRTS_BP_CALL_TIME 0x20
#define QRTS_BP_CALL_TIME_ACTIVE 0x40
#define QRTS_BP_GLOBAL_TRACE 0x80
#define QRTS_BP_CALL_MEMORY 0x100
#define QRTS_BP_CALL_MEMORY_ACTIVE 0x200

// The answer of qrts_generic_breakpoint that asks for the debugger's
// breakpoint function in place of the call: a function with the debug
// breakpoint (kind QRTS_BP_DEBUG) runs its process's error handler's
// breakpoint(Module, Function, Args) instead.
#define QRTS_BP_DEBUG_ANSWER 101

// Runs, for every session with a record on ci, the active kinds of its
// record for the call of p with the arguments in reg: call events, return-to
// and accounting frames pushed under the call's return address (the
// process's stop moves), the count, the call time. Answers the record
// chain's saved word: for an export entry the code address the call goes
// on at.
UWord qrts_generic_breakpoint(process* p, QrtsCodeInfo* ci, Term* reg);

// The return through an accounting frame of the session weak_id: the time
// and the words allocated since the last measured call or return are
// charged to the function the process's clocks stand in, which becomes ci
// (null: none).
void qrts_call_trace_return(process* p, const QrtsCodeInfo* ci, Term flags, Term weak_id);

// The return of a function traced with return_trace ({trace, P,
// return_from, {M, F, A}, Value}) to tracer (true: the process's own in the
// session weak_id; else the meta tracer that traced the call).
void qrts_trace_return(process* p, const QrtsCodeMFA_* mfa, Term value, Term tracer, Term weak_id);

// An exception passing the frame of a function traced with
// exception_trace ({trace, P, exception_from, {M, F, A}, {Class, Value}})
// to the frame's tracer, as for qrts_trace_return.
void qrts_trace_exception(process* p, const QrtsCodeMFA_* mfa, Term exc_class, Term value, Term tracer,
                          Term weak_id);

// The return through a return-to frame of the session weak_id: the first
// code address above the tracing frames at stack is reported as
// {trace, P, return_to, {M, F, A}} when the process is traced for return_to.
void qrts_return_to_trace(process* p, Term weak_id, const Term* stack);

// Removes every breakpoint of the session s (destroyed by the caller p, in
// the built-in function bif with args, which is called again when the code
// modification permission is busy). Answers true.
Term qrts_clear_session_breakpoints(process* p, QrtsTraceSession* s, int bif, const Term* args);

// The trace_info item of {M, F, A} (a tuple of two atoms and a small
// integer) for session: {Item, Value}, {Item, undefined} for a function
// that is not loaded; THE_NON_VALUE for an unknown item.
Term qrts_trace_info_function(process* p, QrtsTraceSession* session, Term mfa, Term item);

// The trace_info item of on_load for session: {Item, Value} with the
// pattern kept for modules loaded later; THE_NON_VALUE for an unknown item.
Term qrts_trace_info_on_load(process* p, QrtsTraceSession* session, Term item);

// trace_pattern(MFA, MatchSpec, Flags) and trace_pattern(Session, MFA,
// MatchSpec, Flags): the number of functions matched. Full BIFs, as the
// table forms of trace/3 (drux/tracing/qrts_trace_bifs.h).
Term qrts_internal_trace_pattern_3(process* p, Term* args, QrtsCodePtr I);
Term qrts_internal_trace_pattern_4(process* p, Term* args, QrtsCodePtr I);

// breakpoint({M, F, A}, Bool) of qrts_debug: sets (true) or clears (false)
// the debug breakpoint on the loaded functions the pattern matches (not
// built-in ones; wildcards '_' only after the specified elements) and
// answers their number.
Term qrts_debug_breakpoint_2(process* p, Term* args, QrtsCodePtr I);

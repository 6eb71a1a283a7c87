// STAND-IN for the special forms of trace patterns that act on tracing
// (drux/db/qrts_db_match_trace.h); this file goes when tracing lands.
//
// Without tracing no trace pattern is set on any event; only
// match_spec_test/3 runs trace-dialect programs, and there each of these
// forms fails: its value becomes 'EXIT' (a failed clause in a guard).
#include "drux/db/qrts_db_match_trace.h"

Term qrts_ms_trace_process_dump(process* p, process* build) { return THE_NON_VALUE; }
Term qrts_ms_trace_is_seq_trace(process* p) { return THE_NON_VALUE; }
Term qrts_ms_trace_get_seq_token(process* p, process* build) { return THE_NON_VALUE; }
Term qrts_ms_trace_set_seq_token(process* p, Term field, Term value, int dryrun, process* build)
{
    return THE_NON_VALUE;
}
Term qrts_ms_trace_caller(process* p, int with_line, process* build) { return THE_NON_VALUE; }
Term qrts_ms_trace_current_stacktrace(process* p, Sint depth, process* build) { return THE_NON_VALUE; }
Term qrts_ms_trace_enable(process* p, void* session, Term target, Term flag, int enable) { return THE_NON_VALUE; }
Term qrts_ms_trace_flags(process* p, void* session, Term target, Term disable, Term enable) { return THE_NON_VALUE; }
void qrts_ms_trace_silent(process* p, void* session, Term on) {}

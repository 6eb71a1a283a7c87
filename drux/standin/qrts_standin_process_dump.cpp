// STAND-IN for the process_dump special form of trace patterns
// (drux/db/qrts_db_match_trace.h); it goes when the crash dump lands, whose
// process descriptions it returns.
//
// Until then the form fails: its value becomes 'EXIT' (a failed clause in a
// guard).
#include "drux/db/qrts_db_match_trace.h"

Term qrts_ms_trace_process_dump(process* p, process* build) { return THE_NON_VALUE; }

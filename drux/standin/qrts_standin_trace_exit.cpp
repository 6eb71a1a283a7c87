// STAND-IN for the trace-state change signals at process exit (see
// drux/proc/qrts_proc_exit_deps.h); this file goes when the trace-state
// change signal exists.
//
// Only that signal's sender could have sent one: the exit calls these only
// then, and reaching them ends the runtime.
#include "drux/proc/qrts_proc_exit_deps.h"
#include "sys/posix/qrts_exit.h"

#define QRTS_NO_TRACE() QRTS_INTERNAL_ERROR("tracing is not implemented")

void qrts_trace_change_state_drop(qmb_mesg* sig) { QRTS_NO_TRACE(); }

Uint qrts_trace_change_state_size(qmb_mesg* sig) { QRTS_NO_TRACE(); }

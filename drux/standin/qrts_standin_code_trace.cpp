// STAND-IN for the breakpoints and on_load tracing of loaded code (see
// drux/code/qrts_code_deps.h); this file goes when tracing exists.
//
// Without tracing no trace session exists, so none traces newly loaded
// modules and there is no pattern to set; breakpoints are set only by
// tracing, so clearing one cannot be reached and ends the runtime.
#include "drux/code/qrts_code_deps.h"
#include "sys/posix/qrts_exit.h"

void qrts_clear_all_export_break(QrtsModule* modp, export_* ep)
{
    QRTS_INTERNAL_ERROR("export breakpoints are not implemented");
}

void qrts_clear_module_break(QrtsModule* modp) { QRTS_INTERNAL_ERROR("breakpoints are not implemented"); }

bool qrts_is_on_load_trace_enabled(void) { return false; }

void qrts_set_on_load_trace_patterns(Term module) {}

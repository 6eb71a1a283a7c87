// STAND-IN for the line breakpoints of the debugger interface; this file goes
// when tracing and debugging exist.
//
// Sites are switched on only by that interface, so no generated code can
// reach these before it exists: reaching one ends the runtime there.
#include "drux/trace/qrts_debug_bp.h"
#include "sys/posix/qrts_exit.h"

const export_* qrts_line_breakpoint_hit__prepare_call(process* p, QrtsCodePtr site, Uint live, Term* x, Term* save)
{
    QRTS_INTERNAL_ERROR("line breakpoints are not implemented");
}

Uint qrts_line_breakpoint_hit__cleanup(Term* x, Term* save)
{
    QRTS_INTERNAL_ERROR("line breakpoints are not implemented");
}

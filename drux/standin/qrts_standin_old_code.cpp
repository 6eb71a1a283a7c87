// STAND-IN for making current code old (the purge of old code) and for
// export breakpoints (tracing), see drux/code/qrts_code_deps.h; this file
// goes when purging and tracing exist.
//
// Only finishing a load reaches these. A module loaded for the first time
// has no current code to make old; replacing loaded code, and breakpoints,
// end the runtime.
#include "drux/code/qrts_code_deps.h"
#include "drux/code/qrts_module.h"
#include "sys/posix/qrts_exit.h"

Term drux_make_current_old(process* c_p, Uint32 c_p_locks, Term module)
{
    if (qrts_put_module(module)->curr.code_hdr)
        QRTS_INTERNAL_ERROR("old code is not implemented");
    return NIL;
}

void qrts_clear_all_export_break(QrtsModule* modp, export_* ep)
{
    QRTS_INTERNAL_ERROR("export breakpoints are not implemented");
}

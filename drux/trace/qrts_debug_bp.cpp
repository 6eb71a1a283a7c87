// Line breakpoints as generated code reaches them: the call of the
// debugger's handler qrts_internal:breakpoint/4 with the site's module,
// function, arity and line, the live X registers saved around it.
#include "drux/trace/qrts_debug_bp.h"

#include "drux/code/qrts_code_ix.h"
#include "drux/code/qrts_export.h"
#include "drux/code/qrts_ranges.h"
#include "drux/term/qrts_atom_list.h"

const export_* qrts_line_breakpoint_hit__prepare_call(process* p, QrtsCodePtr site, Uint live, Term* x, Term* save)
{
    const export_* handler = qrts_find_function(am_qrts_internal, am_breakpoint, 4, qrts_active_code_ix());
    if (!handler)
        return nullptr;
    FunctionInfo fi;
    qrts_lookup_function_info(&fi, site, 1);
    if (!fi.mfa || (fi.mfa->module == am_qrts_internal && fi.mfa->function == am_breakpoint && fi.mfa->arity == 4))
        return nullptr;
    for (Uint i = 0; i < live; i++)
        save[i] = x[i];
    x[0] = fi.mfa->module;
    x[1] = fi.mfa->function;
    x[2] = make_small((Sint)fi.mfa->arity);
    // The line: the low 24 bits of the location.
    x[3] = make_small((Sint)(fi.loc & 0xFFFFFF));
    return handler;
}

Uint qrts_line_breakpoint_hit__cleanup(Term* x, Term* save)
{
    // The save area ends at the return address the trampoline pushed: the
    // first word whose two low bits are 0.
    Uint n = 0;
    while ((save[n] & 3) != 0) {
        x[n] = save[n];
        n++;
    }
    return n;
}

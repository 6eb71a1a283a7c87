// Line breakpoints of the debugger interface, as generated code reaches them:
// a switched-on line-breakpoint site calls the debugger's handler function
// (qrts_internal:breakpoint/4) with the site's live X registers saved around
// the call.
//
// Switching sites on and off belongs to the debugger interface.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/term/qrts_code_info.h"

// At a switched-on site with live X registers live in x: null when there is
// no handler (or the site lies inside the handler itself); otherwise copies
// the live registers into save (live words), sets X0 .. X3 to the site's
// module, function, arity and line, and returns the handler's export.
const export_* qrts_line_breakpoint_hit__prepare_call(process* p, QrtsCodePtr site, Uint live, Term* x, Term* save);

// After the handler returned: copies the saved words back into X0, X1, ...
// until the first word whose two low bits are 0 (the return address that
// ends the save area) and returns how many it copied.
Uint qrts_line_breakpoint_hit__cleanup(Term* x, Term* save);

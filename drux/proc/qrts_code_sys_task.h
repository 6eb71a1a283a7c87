// What system tasks and signal handling run in a process, its main lock
// held, for code loading: the check whether it still uses a module's old
// code, and the check and the copy of the literals it uses in the literal
// area being released (drux/load/qrts_literal_area.h).
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/term/qrts_code_info.h"

// Whether p still uses module's old code: its next instruction, the saved
// addresses of its native-function record or a return address on its stack
// lies in that code (true), or not (false). A reference only from the raw
// stack trace of its last exception does not count and clears the
// exception state. Funs are not looked at: the purge redirects them
// instead. Adds the reductions spent to *reds; the check always runs to its
// end (budget is not used: the cost is bounded by the stack's size).
Term qrts_check_process_code(process* p, Term module, int* reds, int budget);

// The area whose literals processes are copying out, or null.
QrtsLiteralArea* qrts_copy_literals_area(void);
// Whether p refers into [start, start + size bytes) anywhere but from its
// exception state, which a reference there clears: 1 or 0, always 1 for a
// process with collection disabled. Adds its cost to *reds: one reduction
// per 512 words looked at, at most 4000.
int qrts_check_copy_literals_gc_need(process* p, int* reds, char* start, Uint size);
// The most reductions that check can cost p (4001 for huge processes).
int qrts_check_copy_literals_gc_need_max_reds(process* p);
// Copies the literals p refers to in the copy area onto its heap: ok
// (nothing to do without a copy area), or the non-value when it must wait
// (collection disabled) or go on on a dirty scheduler (F_DIRTY_COPY_LITERALS
// set). Adds its cost to *reds.
Term qrts_copy_literals_gc(process* p, int* reds, int budget);

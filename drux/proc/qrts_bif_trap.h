// How a built-in function (BIF) of any layer fails, continues later and
// yields: the failure reason word on the process, a trap to an export with
// the arguments in the running scheduler's X registers, and the rest of the
// time slice given up. What they touch is the process and its scheduler's
// registers and reductions.
#pragma once

#include "drux/qmb_process.h"
#include "drux/term/qrts_code_info.h"

// Fails the BIF with reason (a QRTS_FREASON_* word); the non-value it
// returns.
QRTS_FORCE_INLINE Term qrts_bif_fail(process* p, Uint reason)
{
    p->fail_reason = reason;
    return THE_NON_VALUE;
}
// Fails with badarg and cause (badopt, badtype, ...) for the exception's
// error_info map.
QRTS_FORCE_INLINE Term qrts_bif_badarg_cause(process* p, Term cause)
{
    p->fvalue = cause;
    return qrts_bif_fail(p, QRTS_FREASON_BADARG | QRTS_FREASON_F_CAUSE);
}

// Traps to the export ep: stores the arity arguments in X registers 0
// onwards of the running scheduler and sets the process to continue at ep
// (next instruction bif_export_trap, its current function ep's, the trap's
// argument count) with fail_reason TRAP. Returns THE_NON_VALUE for the BIF
// to return. Costs no reductions.
Term qrts_bif_trap(process* p, const export_* ep, const Term* args, Uint arity);

// Gives the rest of the time slice to the scheduler's virtual reductions:
// the process is scheduled out at its next reduction check.
void qrts_bif_yield_reds(process* p);

// Yields (qrts_bif_yield_reds) and traps to ep (qrts_bif_trap).
Term qrts_bif_yield_trap(process* p, const export_* ep, const Term* args, Uint arity);

// quimbo:bif_return_trap/2, the trap export through which a BIF that had
// to wait answers once its process runs again: with arguments {Value, _}
// it returns Value, with {_, multi_scheduling} the multi-scheduling block
// state (blocked or blocked_normal). Made by qrts_init_bif.
extern export_ bif_return_trap_export;
Term qrts_bif_return_trap(process* p, Term* args, QrtsCodePtr I);

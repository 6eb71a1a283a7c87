// Trapping and yielding of built-in functions.
#include "drux/proc/qrts_bif_trap.h"

#include "drux/code/drux_shared_code.h"
#include "drux/proc/qrts_sched_registers.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/term/qrts_atom_list.h"
#include "sys/posix/qrts_exit.h"

Term qrts_bif_trap(process* p, const export_* ep, const Term* args, Uint arity)
{
    Term* x = qrts_proc_sched_data(p)->registers->x_reg_array;
    for (Uint i = 0; i < arity; i++)
        x[i] = args[i];
    p->pc = drux_shared_code.bif_export_trap;
    // The count is stored in a byte, so arity must not exceed 255.
    p->live_args = (byte)arity;
    p->current_mfa = &ep->info;
    p->fail_reason = QRTS_FREASON_TRAP;
    return THE_NON_VALUE;
}

void qrts_bif_yield_reds(process* p)
{
    // Only a positive rest is moved, so a process that has already used up its slice adds nothing
    // and a second call changes nothing.
    if (p->reds_left > 0) {
        qrts_proc_sched_data(p)->virtual_reds += p->reds_left;
        p->reds_left = 0;
    }
}

Term qrts_bif_yield_trap(process* p, const export_* ep, const Term* args, Uint arity)
{
    // Yielding first costs nothing in the trap itself: the process keeps its new continuation and
    // resumes at ep when it is next scheduled.
    qrts_bif_yield_reds(p);
    return qrts_bif_trap(p, ep, args, arity);
}

export_ bif_return_trap_export;

Term qrts_bif_return_trap(process* p, Term* args, QrtsCodePtr I)
{
    if (args[1] != am_multi_scheduling)
        return args[0];
    // The sign selects the answer: above zero is blocked, below zero blocked_normal. Zero would
    // mean no block at all, which ends in an internal error.
    int state = qrts_is_multi_scheduling_blocked();
    if (state == 0)
        QRTS_INTERNAL_ERROR("Unexpected multi scheduling block state");
    return state > 0 ? am_blocked : am_blocked_normal;
}

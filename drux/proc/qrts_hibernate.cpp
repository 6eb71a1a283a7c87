// Hibernation: the preparation both hibernate forms share, and hibernate/3.
#include "drux/proc/qrts_hibernate.h"

#include "drux/code/drux_shared_code.h"
#include "drux/gc/qrts_gc.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_bif_trap.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/term/qrts_term_build.h"

// Whether the process has nothing to handle: no message or signal fetched,
// none waiting in its in-queue. The caller holds QRTS_PROC_LOCK_MSGQ, under
// which senders enqueue.
static bool nothing_to_handle(process* p)
{
    return !p->priv_queues.msgq_first && !p->priv_queues.middle_first && !p->in_queue.first &&
           !(qrts_proc_read_state(p) & QRTS_PSFLG_SIG_IN_Q_MASK);
}

void qrts_hibernate(process* c_p, Term* reg, int arity)
{
    QRTS_ASSERT(arity >= 0 && arity <= 6);
    if (c_p->arg_regs != c_p->default_arg_regs) {
        qrts_free(QRTS_ALC_T_ARG_REG, c_p->arg_regs);
        c_p->arg_regs = c_p->default_arg_regs;
        c_p->arg_capacity = 6;
    }
    for (int i = 0; i < arity; i++)
        c_p->arg_regs[i] = reg[i];
    c_p->live_args = (byte)arity;

    // Only a process with nothing to do sleeps: signals that are pending go
    // to its queues first, and any that arrive during the compaction keep it
    // awake.
    qrts_proc_sig_fetch(c_p);
    qrts_proc_lock(c_p, QRTS_PROC_LOCK_MSGQ | QRTS_PROC_LOCK_STATUS);
    bool idle = nothing_to_handle(c_p);
    qrts_proc_unlock(c_p, QRTS_PROC_LOCK_MSGQ | QRTS_PROC_LOCK_STATUS);
    if (idle) {
        c_p->fvalue = NIL;
        qrts_garbage_collect_hibernate(c_p);
        qrts_proc_sig_fetch(c_p);
        qrts_proc_lock(c_p, QRTS_PROC_LOCK_MSGQ | QRTS_PROC_LOCK_STATUS);
        if (nothing_to_handle(c_p))
            qthr_atomic32_read_band_mb(&c_p->state, ~(Sint32)QRTS_PSFLG_ACTIVE);
        qrts_proc_unlock(c_p, QRTS_PROC_LOCK_MSGQ | QRTS_PROC_LOCK_STATUS);
    }
    c_p->flags |= F_HIBERNATING;
}

// The longest argument list hibernate/3 takes: one more than the largest
// function arity (255), so that the applied function is the one to refuse
// 256 arguments; a list that reaches a 257th element is too long whether
// it ends properly or not.
#define HIBERNATE_MAX_ARGS 256

Term hibernate_3(process* c_p, Term* args, QrtsCodePtr I)
{
    if (!is_atom(args[0]) || !is_atom(args[1]))
        return qrts_bif_fail(c_p, QRTS_FREASON_BADARG);
    Term tail = args[2];
    for (Uint n = 0; is_list(tail); tail = CDR(list_val(tail)))
        if (++n > HIBERNATE_MAX_ARGS)
            return qrts_bif_fail(c_p, QRTS_FREASON_SYSTEM_LIMIT);
    if (!is_nil(tail))
        return qrts_bif_fail(c_p, QRTS_FREASON_BADARG);
    // Every frame goes: the stack keeps only the word its initial call
    // returns to, so that the applied function ends the process as the
    // initial call would.
    c_p->stop = c_p->hend - 1;
    c_p->catch_count = 0;
    c_p->return_trace_count = 0;
    qrts_hibernate(c_p, args, 3);
    c_p->live_args = 3;
    c_p->pc = drux_shared_code.run_process;
    return qrts_bif_fail(c_p, QRTS_FREASON_TRAP);
}

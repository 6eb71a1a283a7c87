// The loop of the dirty schedulers. A dirty scheduler runs no generated code:
// it takes a process from its dirty run queue and runs either the process's
// dirty system task or the one dirty BIF or NIF call the process waits at
// (its pc is the trampoline word of its native-function record), then hands
// the process back to the scheduler, which moves it on.
#include <climits>
#include <cstring>

#include "drux/code/drux_ops.h"
#include "drux/proc/qrts_sched_loop.h"
#include "drux/proc/qrts_sched_registers.h"
#include "drux/proc/qrts_time_sup.h"
#include "drux/sig/qrts_proc_sig_suspend.h"

// The budget of every time slice.
#define QRTS_CONTEXT_REDS 4000

QrtsDirtyCallHooks qrts_dirty_call_hooks QRTS_LOW_WRITE;

Sint64 qrts_dirty_call_reductions(int sched_type, Sint64 elapsed, Uint32 virtual_reds)
{
    Sint64 reds;
    if (sched_type == QRTS_SCHED_TYPE_DIRTY_IO)
        reds = 1;
    else if (elapsed < 1000)
        reds = 1;  // under a microsecond, or a clock that went back
    else
        reds = (elapsed / 1000) * 4;
    reds += virtual_reds;
    return reds > INT_MAX ? INT_MAX : reds;
}

// The native-function record at pc: the word before its instruction word
// holds the arity of its MFA, the three words before that the MFA.
static const QrtsCodeMFA_* record_mfa(QrtsCodePtr pc) { return (const QrtsCodeMFA_*)pc - 1; }
static byte record_arity(QrtsCodePtr pc) { return *((const byte*)pc - sizeof(Uint)); }

void qrts_dirty_process_main(QrtsSchedulerData* esdp)
{
    const bool dirty_cpu = esdp->type == QRTS_SCHED_TYPE_DIRTY_CPU;
    Term* x = esdp->registers->x_reg_array;
    Sint64 start = dirty_cpu ? qrts_get_monotonic_time(esdp) : 0;
    process* p = nullptr;

    for (;;) {
        int reds = 0;
        if (p) {
            Sint64 elapsed = dirty_cpu ? qrts_get_monotonic_time(esdp) - start : 0;
            reds = (int)qrts_dirty_call_reductions(esdp->type, elapsed, esdp->virtual_reds);
            qrts_proc_sig_handle_pending_suspend(p);
        }

        p = qrts_schedule(esdp, p, reds);
        if (dirty_cpu)
            start = qrts_get_monotonic_time(esdp);
        p->reds_left = QRTS_CONTEXT_REDS;

        if (qrts_proc_read_state(p) & QRTS_PSFLG_DIRTY_RUNNING_SYS) {
            qrts_execute_dirty_system_task(p);
            continue;
        }

        // The call's arguments from the process into the register block.
        copy_in_registers(p, x);
        p->current_mfa = record_mfa(p->pc);

        UWord op;
        memcpy(&op, p->pc, sizeof op);
        int exiting = op == (UWord)DRUX_OP_call_bif_W ? qrts_dirty_call_hooks.bif(esdp, p, p->pc, x)
                                                      : qrts_dirty_call_hooks.nif(esdp, p, p->pc, x);
        if (exiting)
            continue;

        // Switched out as the normal loop would: the call may have moved pc.
        p->current_mfa = record_mfa(p->pc);
        p->live_args = record_arity(p->pc);
        copy_out_registers(p, x);
    }
}

// A process's argument registers across a switch, the long-schedule check and
// the reductions of the running time slice.
#include <cstring>

#include "drux/code/qrts_ranges.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_sched_loop.h"
#include "drux/term/qrts_utils.h"
#include "drux/trace/qrts_sys_monitor.h"

// Makes room for p's live arguments: arg_regs stays the six default slots
// until more are needed, then is an array of exactly the largest count seen.
static void grow_arg_regs(process* p)
{
    if (p->live_args <= p->arg_capacity)
        return;
    Uint size = p->live_args * sizeof(Term);
    if (p->arg_regs == p->default_arg_regs)
        p->arg_regs = (Term*)qrts_alloc(QRTS_ALC_T_ARG_REG, size);
    else
        p->arg_regs = (Term*)qrts_realloc(QRTS_ALC_T_ARG_REG, p->arg_regs, size);
    p->arg_capacity = p->live_args;
}

void copy_out_registers(process* p, const Term* x)
{
    grow_arg_regs(p);
    memcpy(p->arg_regs, x, p->live_args * sizeof(Term));
}

void copy_in_registers(process* p, Term* x) { memcpy(x, p->arg_regs, p->live_args * sizeof(Term)); }

void check_monitor_long_schedule(process* p, Uint64 start, QrtsCodePtr start_pc)
{
    Uint64 elapsed = (Uint64)qrts_timestamp_millis() - start;
    // The limit is read once: system_monitor/2 may change it meanwhile.
    Uint limit = qrts_system_monitor_long_schedule;
    if (elapsed >= 1 && elapsed > limit) {
        monitor_long_schedule_proc(p, qrts_find_function_from_pc(start_pc), qrts_find_function_from_pc(p->pc),
                                   (Uint)elapsed);
    }
}

Uint qrts_current_reductions(process* c, process* p)
{
    if (c != p || !(qrts_proc_read_state(p) & QRTS_PSFLG_RUNNING))
        return 0;
    QrtsSchedulerData* esdp = qrts_proc_sched_data(p);
    Sint64 used = (Sint64)qrts_proc_slice_start(p) - p->reds_left - (esdp ? (Sint64)esdp->virtual_reds : 0);
    return (Uint)used;
}

Uint32 catchlevel(process* p) { return (Uint32)p->catch_count; }

// What the scheduler loops share: moving a process's argument registers
// between the process and a scheduler's register block at each switch, the
// long-schedule check, the reductions of the running time slice, and the
// loop of the dirty schedulers, which run no generated code.
//
// The normal schedulers' loop is generated code (the process_main fragment
// of the JIT); it calls copy_in_registers, copy_out_registers and
// check_monitor_long_schedule by address.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/proc/qrts_scheduler.h"

// While a process runs, the reductions its time slice started with, in the
// last default argument-register word (its low 32 bits; read by generated
// code at a fixed offset, drux/jit/arm/drux_asm.h). The word is free while
// the process runs because its arguments are then in the register block.
QRTS_FORCE_INLINE Sint32 qrts_proc_slice_start(const process* p)
{
    Sint32 reds;
    memcpy(&reds, &p->default_arg_regs[5], sizeof reds);
    return reds;
}
QRTS_FORCE_INLINE void qrts_proc_set_slice_start(process* p, Sint32 reds)
{
    memcpy(&p->default_arg_regs[5], &reds, sizeof reds);
}

// Saves p's live_args argument registers from x into p (growing arg_regs
// beyond the six default slots as needed), and loads them back into x.
void copy_out_registers(process* p, const Term* x);
void copy_in_registers(process* p, Term* x);

// After p ran from start (milliseconds, the scheduled-in time) with
// start_pc its resume address then: reports a run longer than the system
// monitor's long_schedule limit.
void check_monitor_long_schedule(process* p, Uint64 start, QrtsCodePtr start_pc);

// The reductions p has used in its running time slice, as c asks: 0 unless c
// is p and p is running.
Uint qrts_current_reductions(process* c, process* p);

// The number of p's active catch and try handlers.
Uint32 catchlevel(process* p);

// The loop of a dirty CPU or dirty I/O scheduler thread: takes processes
// from its dirty run queue and runs their dirty system task or dirty BIF or
// NIF call. Never returns.
QRTS_NORETURN void qrts_dirty_process_main(QrtsSchedulerData* esdp);

// Upward hooks into the built-in functions (drux/bif/qrts_bif_dirty.h,
// qrts_call_dirty_bif) and the native functions (drux/nif/qrts_nif_dirty.h,
// qrts_call_dirty_nif), filled by start-up (sys/start/qrts_layers.cpp, the
// processes' step): the dirty loop runs the call armed at the process's next
// instruction I, a BIF's or a NIF's, with the arguments in reg. Each returns
// non-zero when the process was found exiting.
struct QrtsDirtyCallHooks {
    int (*bif)(QrtsSchedulerData* esdp, process* p, QrtsCodePtr I, Term* reg);
    int (*nif)(QrtsSchedulerData* esdp, process* p, QrtsCodePtr I, Term* reg);
};
extern QrtsDirtyCallHooks qrts_dirty_call_hooks;

// The reductions a dirty call is charged: on a dirty CPU scheduler 4 per
// microsecond of elapsed (nanoseconds; 1 below a microsecond either way), on
// a dirty I/O scheduler 1; plus the scheduler's virtual reductions, at most
// 2147483647 in all.
Sint64 qrts_dirty_call_reductions(int sched_type, Sint64 elapsed, Uint32 virtual_reds);

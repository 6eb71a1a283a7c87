// Tracing and hibernation: the bodies of the internal functions whose code
// addresses head the frames call tracing pushes below a traced call's
// return address (a traced function returns into them), and hibernate/0
// compiled inline.
#include "drux/jit/arm/drux_asm.h"
#include "drux/proc/qrts_hibernate.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/tracing/qrts_breakpoints.h"

using namespace asmjit;

// Each body below is entered by the traced function's return: the frame's
// first word was popped as the return address, so Y0 is its second word,
// and the real return address lies above the rest of the frame.

// Frame: the MFA, the tracer, the session's weak id. Reports the return
// with the value in X0.
void DruxModuleAssembler::emit_return_trace()
{
    a.ldr(CARG2, getYRef(0));
    a.mov(CARG3, XREG0);
    a.ldp(CARG4, CARG5, getYRef(1));
    a.stp(HTOP, STOP, getProcRef(DRUX_PROC_HTOP_OFFSET));
    a.mov(CARG1, CUR_PROC);
    emit_fragment_call((const void*)qrts_trace_return);
    a.ldp(HTOP, STOP, getProcRef(DRUX_PROC_HTOP_OFFSET));
    add_imm(STOP, STOP, 3 * sizeof(Term));
    emit_return_do(true);
}

// Frame: the code information + 40 (NIL when none), the flags, the
// session's weak id. Charges the call time.
void DruxModuleAssembler::emit_i_call_trace_return()
{
    a.ldr(CARG2, getYRef(0));
    a.mov(CARG4, imm(0));
    a.tst(CARG2, imm(3));
    a.sub(CARG2, CARG2, imm(40));
    a.csel(CARG2, CARG2, CARG4, arm::CondCode::kEQ);
    a.ldp(CARG3, CARG4, getYRef(1));
    a.stp(HTOP, STOP, getProcRef(DRUX_PROC_HTOP_OFFSET));
    a.mov(CARG1, CUR_PROC);
    emit_fragment_call((const void*)qrts_call_trace_return);
    a.ldp(HTOP, STOP, getProcRef(DRUX_PROC_HTOP_OFFSET));
    add_imm(STOP, STOP, 3 * sizeof(Term));
    emit_return_do(true);
}

// Frame: the session's weak id. Reports where the call returns to.
void DruxModuleAssembler::emit_i_return_to_trace()
{
    a.ldr(CARG2, getYRef(0));
    a.add(CARG3, STOP, imm(8));
    a.stp(HTOP, STOP, getProcRef(DRUX_PROC_HTOP_OFFSET));
    a.mov(CARG1, CUR_PROC);
    emit_fragment_call((const void*)qrts_return_to_trace);
    a.ldp(HTOP, STOP, getProcRef(DRUX_PROC_HTOP_OFFSET));
    add_imm(STOP, STOP, sizeof(Term));
    emit_return_do(true);
}

// hibernate/0: sleeps until a message arrives (the heap compacted when none
// is waiting), then goes on with X0 = ok.
void DruxModuleAssembler::emit_i_hibernate()
{
    spill_for_runtime_call_with_reductions(0);
    a.mov(CARG1, CUR_PROC);
    a.add(CARG2, SCHED_REGS, imm(getXRef(0).offset()));
    a.mov(CARG3, imm(0));
    emit_fragment_call((const void*)qrts_hibernate);
    reload_after_runtime_call_with_reductions(0);
    // The process leaves the scheduler below, through the return switch,
    // not through the BIF epilogue that clears the mark otherwise.
    a.ldr(SCRATCH1.w(), getProcRef(DRUX_PROC_FLAGS_OFFSET));
    a.and_(SCRATCH1.w(), SCRATCH1.w(), imm(~(Uint32)F_HIBERNATING));
    a.str(SCRATCH1.w(), getProcRef(DRUX_PROC_FLAGS_OFFSET));
    mov_small_imm(XREG0, am_ok);
    emit_fragment_call(fragment(DruxGlobalLabel::dispatch_return));
}

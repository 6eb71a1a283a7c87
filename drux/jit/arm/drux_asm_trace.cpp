// Tracing and hibernation: the bodies of the internal functions whose code
// addresses head the frames call tracing pushes below a traced call's
// return address (a traced function returns into them), and hibernate/0
// compiled inline.
#include "drux/jit/arm/drux_asm.h"
#include "drux/proc/qrts_hibernate.h"
#include "drux/term/qrts_atom_list.h"

using namespace asmjit;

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

// NIF calls. A function implemented by a native library keeps its place in
// the module; its stub (call_nif) is a branch over three data words and a
// far jump to the shared fragments, which count a reduction, call the NIF
// through drux_jit_call_nif and finish in the epilogue that full BIFs share
// (return, trap, hibernate or raise). A NIF record at a process's pc (a
// rescheduled NIF) has the same shape seen from its instruction word.
//
// Seen from a stub's entry I (its function's code start):
//   I-24 .. I-1  the module/function/arity; I-8 the arity word
//   I+0          the function prologue (the breakpoint switch)
//   I+4          the return address pushed (the stub leaves its leaf path)
//   I+8          b over the data (and a padding word)
//   I+16         the native function (for a dirty NIF, the routine that
//                reschedules it)
//   I+24         the library record
//   I+32         the real NIF of a dirty NIF, else 0
//   I+40         CARG3 = I, then a far jump to call_nif_yield_helper
#include "drux/jit/arm/drux_asm_global.h"
#include "drux/jit/drux_jit_runtime.h"
#include "drux/nif/qrts_nif_module.h"
#include "drux/term/qrts_atom_list.h"

using namespace asmjit;

static constexpr int NIF_STUB_FUNC = 16;
static constexpr int NIF_STUB_MODULE = 24;
static constexpr int NIF_STUB_TAIL = 40;

// ---------------------------------------------------------------------------
// Module side

// Emitted right behind the push, at I+8 (I 8-byte aligned).
void DruxModuleAssembler::emit_call_nif(const ArgWord& func, const ArgWord& nif_mod, const ArgWord& dirty)
{
    Label tail = a.newLabel();
    a.b(tail);
    a.embedUInt32(0);
    a.embedUInt64(func.value);
    a.embedUInt64(nif_mod.value);
    a.embedUInt64(dirty.value);
    a.bind(tail);
    a.adr(CARG3, currLabel);
    // Absolute: the loader generates stubs apart from any module's code.
    mov_address(ADDR_SCRATCH, (UWord)fragment(DruxGlobalLabel::call_nif_yield_helper));
    a.br(ADDR_SCRATCH);
    lastNoFallthroughOffset = offset();
}

void DruxModuleAssembler::emit_nif_start() {}

// quimbo:call_on_load_function(Module) in X0: calls the on_load function of
// the module's pending code (a normal call returning here), or raises
// badarg when there is none.
static const QrtsCodeMFA_ call_on_load_mfa = {am_quimbo, am_call_on_load_function, 1};

void DruxModuleAssembler::emit_i_call_on_load_function()
{
    Label entry = a.newLabel(), found = a.newLabel();
    a.bind(entry);
    a.mov(CARG2, XREG0);
    spill_for_runtime_call(1);
    a.mov(CARG1, CUR_PROC);
    emit_fragment_call((const void*)drux_jit_find_on_load_function);
    reload_after_runtime_call(1);
    a.cbnz(CARG1, found);
    emit_raise_exception(entry, &call_on_load_mfa);
    a.bind(found);
    a.blr(CARG1);
}

// ---------------------------------------------------------------------------
// Fragments

// CARG3 = I. One reduction; with none left the process is switched out
// before the call and runs the stub's tail again when scheduled.
void DruxGlobalAssembler::emit_call_nif_yield_helper()
{
    Label yield = a.newLabel();
    a.subs(REDS_LEFT, REDS_LEFT, imm(1));
    a.b_le(yield);
    a.b(labels[(int)DruxGlobalLabel::call_nif_shared]);

    a.bind(yield);
    a.ldur(SCRATCH1.w(), arm::ptr(CARG3, -(int)sizeof(UWord)));
    a.strb(SCRATCH1.w(), getProcRef(DRUX_PROC_ARITY_OFFSET));
    a.sub(SCRATCH1, CARG3, imm(sizeof(QrtsCodeMFA_)));
    a.str(SCRATCH1, getProcRef(DRUX_PROC_CURRENT_OFFSET));
    a.add(CARG3, CARG3, imm(NIF_STUB_TAIL));
    a.b(labels[(int)DruxGlobalLabel::context_switch_simplified]);
}

// CARG3 = I of a stub or NIF record; the caller's return address on top of
// the process stack.
void DruxGlobalAssembler::emit_call_nif_shared()
{
    a.stp(a64::x29, a64::x30, arm::ptr_pre(a64::sp, -16));
    a.mov(a64::x29, a64::sp);
    spill_for_runtime_call_with_reductions(DRUX_X_REGS_IN_MACHINE);
    a.mov(CARG1, CUR_PROC);
    a.mov(CARG2, CARG3);
    add_imm(CARG3, SCHED_REGS, QRTS_SCHED_REGS_X_REG_OFFSET);
    a.ldr(CARG4, arm::ptr(CARG2, NIF_STUB_FUNC));
    a.ldr(CARG5, arm::ptr(CARG2, NIF_STUB_MODULE));
    runtime_call((const void*)drux_jit_call_nif);
    a.ldp(a64::x29, a64::x30, arm::ptr_post(a64::sp, 16));
    emit_bif_nif_epilogue();
}

// A process that rescheduled a NIF continues at its NIF record.
void DruxGlobalAssembler::emit_dispatch_nif()
{
    a.ldr(CARG3, getProcRef(DRUX_PROC_PC_OFFSET));
    a.b(labels[(int)DruxGlobalLabel::call_nif_shared]);
}

// Reached from the breakpoint switch of a function whose NIF is being
// installed (flag bit 0), with LR the function's information block: the
// stub the library's loader registered for it is called instead of the
// function's own code.
void DruxGlobalAssembler::emit_call_nif_early()
{
    a.mov(CARG2, a64::x30);
    a.stp(XREG4, XREG5, getXRef(4));
    a.stp(a64::x29, a64::x30, arm::ptr_pre(a64::sp, -16));
    a.mov(a64::x29, a64::sp);
    a.mov(CARG1, CUR_PROC);
    runtime_call((const void*)qrts_call_nif_early);
    a.ldp(a64::x29, a64::x30, arm::ptr_post(a64::sp, 16));
    a.ldp(XREG4, XREG5, getXRef(4));
    a.mov(CARG3, CARG1);
    a.b(labels[(int)DruxGlobalLabel::call_nif_shared]);
}

// Breakpoint switches: the prologue of every function, a word that tracing
// and the NIF loader rewrite between a nop (off) and a branch to the pad in
// front of the function's information block (on), which pushes the return
// address and calls the breakpoint fragment,
// and the line-breakpoint sites, a word that the debugger rewrites between
// "b +8" (off: skip the call behind it) and "b +4" (on: make it); the two
// shared fragments those calls reach, and the fragments that enter a
// function's or an export's breakpoints.
#include "drux/jit/arm/drux_asm_global.h"
#include "drux/jit/drux_jit_runtime.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/trace/qrts_debug_bp.h"
#include "drux/tracing/qrts_breakpoints.h"

using namespace asmjit;

// Bits of the breakpoint flag byte of an information block.
static constexpr int BP_FLAG_CALL_NIF_EARLY = 0;  // bit number
static constexpr int BP_FLAG_BREAKPOINT = 1;

// ---------------------------------------------------------------------------
// Module side

// A straight line into the body while the switch is off: under an emulator a
// branch here would end a translation block on every call. The body starts
// on the function's leaf path.
void DruxModuleAssembler::emit_i_breakpoint_trampoline()
{
    const Label info = functions.empty() ? Label() : rawLabels.at(functions.back());
    const bool behind_info = info.isValid() && code.isLabelBound(info) &&
                             (Sint64)code.labelEntry(info)->offset() + DRUX_FUNC_INFO_SIZE == offset();
    switchOffset = behind_info ? offset() : -1;
    a.nop();  // DRUX_BP_SWITCH_OFF
    raInLR = true;
    yieldDeferred = false;
}

// The target of a prologue's switch, right in front of the information
// block: the return address goes to the stack, where the breakpoint code
// expects it, and the call of the shared fragment leaves the information
// block's address in LR.
void DruxModuleAssembler::emit_breakpoint_pad()
{
    push_return_address();
    a.bl(resolve_fragment(fragment(DruxGlobalLabel::i_breakpoint_trampoline_shared), disp128MB));
}

void DruxModuleAssembler::emit_i_line_breakpoint_trampoline()
{
    Label next = a.newLabel();
    a.b(next);
    a.bl(resolve_fragment(fragment(DruxGlobalLabel::i_line_breakpoint_trampoline_shared), disp128MB));
    a.bind(next);
}

// ---------------------------------------------------------------------------
// Fragments

// Called from the breakpoint pad, with the function's return address pushed:
// the return address is the information block. Both flags: the
// breakpoint, then the early NIF call; one flag: that one; none (switched
// on but cleared meanwhile): the body, behind the switch, with the return
// address back in LR and the reduction counted that the switch counts
// while off.
void DruxGlobalAssembler::emit_i_breakpoint_trampoline_shared()
{
    Label call_nif_early = labels[(int)DruxGlobalLabel::call_nif_early];
    Label generic_bp_local = labels[(int)DruxGlobalLabel::generic_bp_local];
    Label not_both = a.newLabel(), no_bp = a.newLabel();

    auto call_breakpoint = [&] {
        a.stp(a64::x29, a64::x30, arm::ptr_pre(a64::sp, -16));
        a.mov(a64::x29, a64::sp);
        a.bl(generic_bp_local);
        a.ldp(a64::x29, a64::x30, arm::ptr_post(a64::sp, 16));
    };

    a.ldrb(CARG1.w(), arm::ptr(a64::x30, DRUX_FUNC_INFO_FLAGS_BYTE));
    a.cmp(CARG1.w(), imm(3));
    a.b_ne(not_both);
    call_breakpoint();
    a.b(call_nif_early);

    a.bind(not_both);
    a.tbnz(CARG1, BP_FLAG_CALL_NIF_EARLY, call_nif_early);
    a.tbz(CARG1, BP_FLAG_BREAKPOINT, no_bp);
    call_breakpoint();
    a.bind(no_bp);
    a.ldrb(SCRATCH1.w(), arm::ptr(a64::x30, DRUX_FUNC_INFO_COUNTING_BYTE));
    a.sub(REDS_LEFT, REDS_LEFT, SCRATCH1.w());
    a.add(ADDR_SCRATCH, a64::x30, imm(DRUX_FUNC_INFO_SIZE + DRUX_FUNC_PROLOGUE_SIZE));
    a.ldr(a64::x30, arm::ptr_post(STOP, 8));
    a.br(ADDR_SCRATCH);
}

// Called from a line site with the number n of live X registers in
// SCRATCH1. Saves them below the return address on the process stack, calls
// the debugger's handler with the site in X0 .. X3, restores them, returns
// behind the site.
void DruxGlobalAssembler::emit_i_line_breakpoint_trampoline_shared()
{
    Label heap_ok = a.newLabel(), call_handler = a.newLabel(), release = a.newLabel();
    const Mem x_array = getXRef(0);
    auto store_x = [&] {
        for (int i = 0; i < DRUX_X_REGS_IN_MACHINE; i += 2)
            a.stp(XREG[i], XREG[i + 1], getXRef(i));
    };
    auto load_x = [&] {
        for (int i = 0; i < DRUX_X_REGS_IN_MACHINE; i += 2)
            a.ldp(XREG[i], XREG[i + 1], getXRef(i));
    };

    a.str(a64::x30, arm::ptr_pre(STOP, -8));
    a.str(SCRATCH1, TMP_MEM1);
    a.sub(SCRATCH2, a64::x30, imm(8));
    a.str(SCRATCH2, TMP_MEM2);
    a.mov(CARG4, SCRATCH1);
    a.lsl(SCRATCH1, SCRATCH1, imm(3));
    a.str(SCRATCH1, TMP_MEM3);

    // Room for the save area and the headroom every heap test keeps.
    a.add(SCRATCH2, HTOP, SCRATCH1);
    a.add(SCRATCH2, SCRATCH2, imm(32));
    a.cmp(SCRATCH2, STOP);
    a.b_ls(heap_ok);
    a.bl(labels[(int)DruxGlobalLabel::garbage_collect]);
    a.ldr(SCRATCH1, TMP_MEM3);
    a.bind(heap_ok);

    a.sub(STOP, STOP, SCRATCH1);
    store_x();
    a.mov(CARG1, CUR_PROC);
    a.ldr(CARG2, TMP_MEM2);
    a.ldr(CARG3, TMP_MEM1);
    a.add(CARG4, SCHED_REGS, imm(x_array.offset()));
    a.mov(CARG5, STOP);
    runtime_call((const void*)qrts_line_breakpoint_hit__prepare_call);
    load_x();
    a.cbnz(CARG1, call_handler);
    a.ldr(CARG1, TMP_MEM3);
    a.b(release);

    a.bind(call_handler);
    static_assert(offsetof(export_, addresses) == 0);
    a.ldr(SCRATCH1, arm::ptr(CARG1, CODE_IX, arm::lsl(3)));
    a.blr(SCRATCH1);
    a.bind(labels[(int)DruxGlobalLabel::i_line_breakpoint_cleanup]);
    store_x();
    a.add(CARG1, SCHED_REGS, imm(x_array.offset()));
    a.mov(CARG2, STOP);
    runtime_call((const void*)qrts_line_breakpoint_hit__cleanup);
    load_x();
    a.lsl(CARG1, CARG1, imm(3));

    a.bind(release);
    a.add(STOP, STOP, CARG1);
    a.ldr(a64::x30, arm::ptr_post(STOP, 8));
    a.ret(a64::x30);
}

// ---------------------------------------------------------------------------
// Entering a breakpoint

// From the export trampoline: CARG1 the export entry, LR the caller's return
// address. The breakpoint code may push tracing frames in place of that
// address; the call goes on at the address it answers (the function's
// code) with LR popped back, which is then the return address or a tracing
// frame's code.
void DruxGlobalAssembler::emit_generic_bp_global()
{
    a.str(a64::x30, arm::ptr_pre(STOP, -8));
    add_imm(CARG2, CARG1, offsetof(export_, code_info));
    spill_for_runtime_call_with_reductions(DRUX_X_REGS_IN_MACHINE);
    a.mov(CARG1, CUR_PROC);
    add_imm(CARG3, SCHED_REGS, QRTS_SCHED_REGS_X_REG_OFFSET);
    runtime_call((const void*)qrts_generic_breakpoint);
    reload_after_runtime_call_with_reductions(DRUX_X_REGS_IN_MACHINE);
    a.ldr(a64::x30, arm::ptr_post(STOP, 8));
    a.br(CARG1);
}

// From the breakpoint trampoline fragment, whose native frame holds the
// function's information block as its saved LR; TMP_MEM1 gets the body
// (behind the switch). Returns into the fragment, or runs the debugger's
// breakpoint function in the function's place.
void DruxGlobalAssembler::emit_generic_bp_local()
{
    a.ldr(CARG2, arm::ptr(a64::sp, 8));
    a.add(CARG3, CARG2, imm(DRUX_FUNC_INFO_SIZE + DRUX_FUNC_PROLOGUE_SIZE));
    a.str(CARG3, TMP_MEM1);
    a.stp(a64::x29, a64::x30, arm::ptr_pre(a64::sp, -16));
    a.mov(a64::x29, a64::sp);
    spill_for_runtime_call_with_reductions(DRUX_X_REGS_IN_MACHINE);
    a.mov(CARG1, CUR_PROC);
    add_imm(CARG3, SCHED_REGS, QRTS_SCHED_REGS_X_REG_OFFSET);
    runtime_call((const void*)qrts_generic_breakpoint);
    reload_after_runtime_call_with_reductions(DRUX_X_REGS_IN_MACHINE);
    a.cmp(CARG1, imm(QRTS_BP_DEBUG_ANSWER));
    a.b_eq(labels[(int)DruxGlobalLabel::debug_bp]);
    a.mov(a64::sp, a64::x29);
    a.ldp(a64::x29, a64::x30, arm::ptr_post(a64::sp, 16));
    a.ret(a64::x30);
}

// The debugger's breakpoint: the error handler's breakpoint/3 runs in place
// of the function, with its arguments as a list, and returns to the
// function's caller.
void DruxGlobalAssembler::emit_debug_bp()
{
    Label error = a.newLabel();
    a.ldr(CARG2, TMP_MEM1);
    a.sub(CARG2, CARG2, imm(DRUX_FUNC_INFO_SIZE - DRUX_FUNC_INFO_MFA + DRUX_FUNC_PROLOGUE_SIZE));
    spill_for_runtime_call_with_reductions(DRUX_X_REGS_IN_MACHINE);
    a.mov(CARG1, CUR_PROC);
    add_imm(CARG3, SCHED_REGS, QRTS_SCHED_REGS_X_REG_OFFSET);
    a.mov(CARG4, imm(am_breakpoint));
    runtime_call((const void*)call_error_handler);
    reload_after_runtime_call_with_reductions(DRUX_X_REGS_IN_MACHINE);
    for (int frame = 0; frame < 2; frame++) {
        a.mov(a64::sp, a64::x29);
        a.ldp(a64::x29, a64::x30, arm::ptr_post(a64::sp, 16));
    }
    a.cbz(CARG1, error);
    a.ldr(a64::x30, arm::ptr_post(STOP, 8));
    a.ldr(ADDR_SCRATCH, arm::ptr(CARG1, CODE_IX, arm::lsl(3)));
    a.br(ADDR_SCRATCH);
    a.bind(error);
    a.ldr(CARG2, TMP_MEM1);
    a.mov(CARG4, imm(0));
    a.b(labels[(int)DruxGlobalLabel::raise_exception_shared]);
}

// Calls of built-in functions. Guards and operators reach theirs by number:
// the arguments go to the X-register array, a shared fragment makes the
// native call, and the result comes back in CARG1; in a guard a failure
// jumps to the fail label, in a body it raises, naming the BIF and its
// arguments. Light BIFs are called straight from the call site, counting a
// reduction and diverting to the export entry while they are traced. Full
// BIFs run from their export stub, recording where the process stands,
// through a common epilogue that returns, traps, hibernates or raises.
#include "base/qrts_printf.h"
#include "drux/bif/qrts_bif.h"
#include "drux/bif/qrts_bif_guard.h"
#include "drux/bif/qrts_bif_process.h"
#include "drux/code/qrts_code_ix.h"
#include "drux/code/qrts_export.h"
#include "drux/gc/qrts_gc.h"
#include "drux/jit/arm/drux_asm_global.h"
#include "drux/jit/drux_jit_runtime.h"

using namespace asmjit;

void DruxModuleAssembler::ubif_comment(const ArgWord& bif)
{
    if (!hasListing())
        return;
    const QrtsCodeMFA_* mfa = ubif2mfa((QrtsBifFunction)bif.value);
    char text[1024];
    qrts_snprintf(text, sizeof text, "UBIF: %T/%d", mfa->function, (int)mfa->arity);
    comment("%s", text);
}

void DruxModuleAssembler::emit_i_bif1(const ArgSource& src, const ArgLabel& fail, const ArgWord& bif,
                                      const ArgRegister& dst)
{
    FetchedArg s = fetch_arg(src);
    a.str(s.reg, getXRef(0));
    emit_i_bif(fail, bif, dst);
}

void DruxModuleAssembler::emit_i_bif2(const ArgSource& src1, const ArgSource& src2, const ArgLabel& fail,
                                      const ArgWord& bif, const ArgRegister& dst)
{
    auto [s1, s2] = fetch_two_args(src1, SCRATCH1, src2, SCRATCH2);
    a.stp(s1.reg, s2.reg, getXRef(0));
    emit_i_bif(fail, bif, dst);
}

void DruxModuleAssembler::emit_i_bif3(const ArgSource& src1, const ArgSource& src2, const ArgSource& src3,
                                      const ArgLabel& fail, const ArgWord& bif, const ArgRegister& dst)
{
    auto [s1, s2] = fetch_two_args(src1, SCRATCH1, src2, SCRATCH2);
    FetchedArg s3 = fetch_arg_into(src3, SCRATCH3);
    a.stp(s1.reg, s2.reg, getXRef(0));
    a.str(s3.reg, getXRef(2));
    emit_i_bif(fail, bif, dst);
}

void DruxModuleAssembler::emit_i_bif(const ArgLabel& fail, const ArgWord& bif, const ArgRegister& dst)
{
    ubif_comment(bif);
    fetch_arg_into(bif, CARG4);
    if (fail.value != 0) {
        emit_fragment_call(fragment(DruxGlobalLabel::i_bif_guard_shared));
        a.cbz(CARG1, resolve_drux_label(fail, disp1MB));
    } else {
        emit_fragment_call(fragment(DruxGlobalLabel::i_bif_body_shared));
    }
    store_to_register(dst, CARG1);
}

void DruxModuleAssembler::emit_nofail_bif1(const ArgSource& src, const ArgWord& bif, const ArgRegister& dst)
{
    FetchedArg s = fetch_arg(src);
    a.str(s.reg, getXRef(0));
    ubif_comment(bif);
    fetch_arg_into(bif, CARG4);
    emit_fragment_call(fragment(DruxGlobalLabel::i_bif_guard_shared));
    store_to_register(dst, CARG1);
}

void DruxModuleAssembler::emit_nofail_bif2(const ArgSource& src1, const ArgSource& src2, const ArgWord& bif,
                                           const ArgRegister& dst)
{
    auto [s1, s2] = fetch_two_args(src1, SCRATCH1, src2, SCRATCH2);
    a.stp(s1.reg, s2.reg, getXRef(0));
    ubif_comment(bif);
    fetch_arg_into(bif, CARG4);
    emit_fragment_call(fragment(DruxGlobalLabel::i_bif_guard_shared));
    store_to_register(dst, CARG1);
}

void DruxModuleAssembler::emit_call_bif(const ArgWord& bif) { emit_nyi("emit_call_bif"); }

// ---------------------------------------------------------------------------
// The native call, with CARG4 = the BIF and its arguments in the X array.
// Such BIFs build their results in heap fragments, so neither the heap top
// nor the stack top is handed over; the reductions are, as a BIF may use
// some, and X4 and X5, which live in registers the call may clobber.

void DruxGlobalAssembler::emit_ubif_call()
{
    a.stp(a64::x29, a64::x30, arm::ptr_pre(a64::sp, -16));
    a.mov(a64::x29, a64::sp);
    a.str(REDS_LEFT, getProcRef(DRUX_PROC_REDS_LEFT_OFFSET));
    a.stp(XREG4, XREG5, getXRef(4));
    a.mov(CARG1, CUR_PROC);
    add_imm(CARG2, SCHED_REGS, QRTS_SCHED_REGS_X_REG_OFFSET);
    a.mov(CARG3, ZERO);
    a.blr(CARG4);
}

void DruxGlobalAssembler::emit_ubif_return()
{
    a.ldr(REDS_LEFT, getProcRef(DRUX_PROC_REDS_LEFT_OFFSET));
    a.ldp(XREG4, XREG5, getXRef(4));
    a.ldp(a64::x29, a64::x30, arm::ptr_post(a64::sp, 16));
    a.ret(a64::x30);
}

void DruxGlobalAssembler::emit_i_bif_guard_shared()
{
    emit_ubif_call();
    emit_ubif_return();
}

void DruxGlobalAssembler::emit_i_bif_body_shared()
{
    Label error = a.newLabel();
    a.str(CARG4, TMP_MEM1);
    emit_ubif_call();
    a.cbz(CARG1, error);
    emit_ubif_return();

    // The exception names the BIF and shows its arguments in X0 .. X2.
    a.bind(error);
    a.ldr(CARG1, TMP_MEM1);
    runtime_call((const void*)ubif2mfa);
    a.ldr(REDS_LEFT, getProcRef(DRUX_PROC_REDS_LEFT_OFFSET));
    a.ldp(XREG0, XREG1, getXRef(0));
    a.ldr(XREG2, getXRef(2));
    a.ldp(a64::x29, a64::x30, arm::ptr_post(a64::sp, 16));
    a.mov(CARG4, CARG1);
    a.b(labels[(int)DruxGlobalLabel::raise_exception]);
}

// ---------------------------------------------------------------------------
// length/1: counts a slice of the list per call of the runtime and, when the
// slice runs out, switches the process out to repeat the instruction with
// the state it left in the X registers.

void DruxModuleAssembler::emit_i_length_setup(const ArgLabel& fail, const ArgWord& live, const ArgSource& src)
{
    const int n = (int)live.value;
    FetchedArg list = fetch_arg(src);
    store_to_register(ArgVal(ArgValKind::XReg, (UWord)n), list.reg);
    if (fail.value == 0)
        store_to_register(ArgVal(ArgValKind::XReg, (UWord)n + 2), list.reg);
    mov_small_imm(SCRATCH2, make_small(0));
    store_to_register(ArgVal(ArgValKind::XReg, (UWord)n + 1), SCRATCH2);
}

void DruxModuleAssembler::emit_i_length(const ArgLabel& fail, const ArgWord& live, const ArgRegister& dst)
{
    // Where the process continues after a slice: this instruction again.
    Label resume = a.newLabel();
    a.bind(resume);
    mov_small_imm(CARG2, live.value);
    a.adr(CARG3, resume);
    if (fail.value != 0) {
        emit_fragment_call(fragment(DruxGlobalLabel::i_length_guard_shared));
        a.cbz(CARG1, resolve_drux_label(fail, disp1MB));
    } else {
        emit_fragment_call(fragment(DruxGlobalLabel::i_length_body_shared));
    }
    store_to_register(dst, CARG1);
}

// CARG2 = the first state register, CARG3 = the instruction's start.
void DruxGlobalAssembler::emit_i_length_common(Label fail, int state_regs)
{
    Label check = a.newLabel();
    a.str(CARG2, TMP_MEM1);
    a.str(CARG3, TMP_MEM2);
    a.stp(a64::x29, a64::x30, arm::ptr_pre(a64::sp, -16));
    a.mov(a64::x29, a64::sp);
    a.str(REDS_LEFT, getProcRef(DRUX_PROC_REDS_LEFT_OFFSET));
    for (int i = 0; i < DRUX_X_REGS_IN_MACHINE; i += 2)
        a.stp(XREG[i], XREG[i + 1], getXRef(i));
    a.mov(CARG1, CUR_PROC);
    add_imm(SCRATCH1, SCHED_REGS, QRTS_SCHED_REGS_X_REG_OFFSET);
    a.add(CARG2, SCRATCH1, CARG2, arm::lsl(3));
    runtime_call((const void*)qrts_trapping_length_1);
    a.cbz(CARG1, check);
    reload_length_state();
    a.ret(a64::x30);

    // Out of budget: switched out with the state registers live, to count
    // on from them.
    a.bind(check);
    a.ldr(CARG2, TMP_MEM1);
    a.ldr(CARG3, TMP_MEM2);
    a.ldr(SCRATCH1, getProcRef(DRUX_PROC_FREASON_OFFSET));
    a.cmp(SCRATCH1, imm(QRTS_FREASON_TRAP));
    a.b_ne(fail);
    reload_length_state();
    a.add(CARG2, CARG2, imm(state_regs));
    a.str(ZERO, getProcRef(DRUX_PROC_CURRENT_OFFSET));
    a.strb(CARG2.w(), getProcRef(DRUX_PROC_ARITY_OFFSET));
    a.b(labels[(int)DruxGlobalLabel::context_switch_simplified]);
}

// The reductions and X registers back, the native frame down.
void DruxGlobalAssembler::reload_length_state()
{
    a.ldr(REDS_LEFT, getProcRef(DRUX_PROC_REDS_LEFT_OFFSET));
    for (int i = 0; i < DRUX_X_REGS_IN_MACHINE; i += 2)
        a.ldp(XREG[i], XREG[i + 1], getXRef(i));
    a.ldp(a64::x29, a64::x30, arm::ptr_post(a64::sp, 16));
}

void DruxGlobalAssembler::emit_i_length_guard_shared()
{
    Label fail = a.newLabel();
    emit_i_length_common(fail, 2);
    a.bind(fail);
    reload_length_state();
    a.mov(CARG1, ZERO);
    a.ret(a64::x30);
}

// A failure names length/1 with the list as given, not the rest of it.
void DruxGlobalAssembler::emit_i_length_body_shared()
{
    static const QrtsCodeMFA_ length_mfa = {am_quimbo, am_length, 1};
    Label fail = a.newLabel();
    emit_i_length_common(fail, 3);
    a.bind(fail);
    add_imm(SCRATCH1, SCHED_REGS, QRTS_SCHED_REGS_X_REG_OFFSET + 2 * sizeof(Term));
    a.ldr(SCRATCH1, arm::ptr(SCRATCH1, CARG2, arm::lsl(3)));
    reload_length_state();
    a.mov(XREG0, SCRATCH1);
    mov_address(CARG4, (UWord)&length_mfa);
    emit_raise_exception();
}

// ---------------------------------------------------------------------------
// Light BIFs: CARG4 the export entry, CARG8 the native function, CARG3 the
// start of the call site, where the call is repeated after a yield.

void DruxModuleAssembler::emit_call_light_bif(const ArgWord& bif, const ArgExport& exp)
{
    Label entry = a.newLabel();
    a.bind(entry);
    fetch_arg_into(exp, CARG4);
    fetch_arg_into(bif, CARG8);
    a.adr(CARG3, entry);
    if (hasListing() && druxFile) {
        const DruxFileImport& import = druxFile->imports.entries[exp.value];
        char text[1024];
        qrts_snprintf(text, sizeof text, "BIF: %T:%T/%d", import.module, import.function, import.arity);
        comment("%s", text);
    }
    emit_fragment_call(fragment(DruxGlobalLabel::call_light_bif_shared));
}

// To a local pid, with send/2 untraced, calls not recorded and a reduction
// left for the call, the message goes through one call of its own;
// anything else is the light BIF call of send/2.
void DruxModuleAssembler::emit_send()
{
    Label entry = a.newLabel(), generic = a.newLabel(), done = a.newLabel();
    auto send_export = [&] {
        return embed_constant(ArgVal(ArgValKind::Word, (UWord)&bif_trap_exports__[BIF_quimbo_send_2]), disp32K);
    };
    a.bind(entry);
    a.and_(SCRATCH1, XREG0, imm(TAG_IMMED1_MASK));
    a.cmp(SCRATCH1, imm(TAG_IMMED1_PID));
    a.b_ne(generic);
    a.cmp(CODE_IX, imm(QRTS_SAVE_CALLS_CODE_IX));
    a.b_eq(generic);
    load_pooled_word(SCRATCH1, send_export());
    a.ldr(SCRATCH1.w(), arm::ptr(SCRATCH1, offsetof(export_, is_bif_traced)));
    a.cbnz(SCRATCH1.w(), generic);
    // The BIF call's reduction; at the last one the light BIF call yields.
    a.cmp(REDS_LEFT, imm(1));
    a.b_le(generic);
    a.sub(REDS_LEFT, REDS_LEFT, imm(1));
    // Only X0 lives after a send. A message to the process itself may be
    // built on its heap; the send charges the reductions in the process.
    spill_for_runtime_call_with_reductions(0);
    a.mov(CARG1, CUR_PROC);
    a.mov(CARG2, XREG0);
    a.mov(CARG3, XREG1);
    emit_fragment_call((const void*)qrts_send_to_local_pid);
    reload_after_runtime_call_with_reductions(0);
    a.mov(XREG0, XREG1);
    a.cbz(CARG1.w(), done);
    // No reductions left: the process yields and goes on after the send
    // with the message in X0.
    a.mov(SCRATCH1.w(), imm(1));
    a.strb(SCRATCH1.w(), getProcRef(DRUX_PROC_ARITY_OFFSET));
    a.str(ZERO, getProcRef(DRUX_PROC_CURRENT_OFFSET));
    a.adr(CARG3, done);
    emit_fragment_jump(fragment(DruxGlobalLabel::context_switch_simplified));

    a.bind(generic);
    load_pooled_word(CARG4, send_export());
    load_pooled_word(CARG8,
                     embed_constant(ArgVal(ArgValKind::Word, (UWord)bif_table[BIF_quimbo_send_2].f), disp32K));
    a.adr(CARG3, entry);
    emit_fragment_call(fragment(DruxGlobalLabel::call_light_bif_shared));
    a.bind(done);
}

// The code-index register after a call that may have committed a code
// change: the active index again, unless the process records its calls.
void DruxGlobalAssembler::refresh_code_index()
{
    Label keep = a.newLabel();
    a.cmp(CODE_IX, imm(QRTS_SAVE_CALLS_CODE_IX));
    a.b_eq(keep);
    load_active_code_index(CODE_IX);
    a.bind(keep);
}

void DruxGlobalAssembler::load_active_code_index(const GpX& reg)
{
    mov_address(SCRATCH1, (UWord)&the_active_code_index);
    // Acquire: pairs with the commit's release of the new index, so that
    // the export addresses it published are seen with it.
    a.ldar(reg.w(), arm::ptr(SCRATCH1));
}

void DruxGlobalAssembler::emit_call_light_bif_shared()
{
    Label trace = a.newLabel(), yield = a.newLabel(), gc = a.newLabel(), after = a.newLabel(),
          check = a.newLabel(), error = a.newLabel();
    const int traced = offsetof(export_, is_bif_traced), mfa = offsetof(export_, info);

    a.ldr(SCRATCH1, getProcRef(DRUX_PROC_MBUF_OFFSET));
    a.str(CARG3, TMP_MEM1);
    a.str(CARG4, TMP_MEM2);
    a.str(SCRATCH1, TMP_MEM3);

    // Traced, or the process records its calls: through the export entry.
    a.ldr(SCRATCH1.w(), arm::ptr(CARG4, traced));
    a.cmp(SCRATCH1.w(), imm(0));
    // Traced: Z forced, as if CODE_IX were the save-calls index.
    a.ccmp(CODE_IX, imm(QRTS_SAVE_CALLS_CODE_IX), imm(4), arm::CondCode::kEQ);
    a.b_eq(trace);

    a.subs(REDS_LEFT, REDS_LEFT, imm(1));
    a.b_le(yield);

    a.stp(a64::x29, a64::x30, arm::ptr_pre(a64::sp, -16));
    a.mov(a64::x29, a64::sp);
    spill_for_runtime_call_with_reductions(4);
    a.mov(CARG1, CUR_PROC);
    add_imm(CARG2, SCHED_REGS, QRTS_SCHED_REGS_X_REG_OFFSET);
    a.blr(CARG8);
    reload_after_runtime_call_with_reductions(4);
    refresh_code_index();
    a.ldp(a64::x29, a64::x30, arm::ptr_post(a64::sp, 16));

    // The heap fragments the BIF left are collected when a collection is
    // due anyway, the binaries outgrow their limit, or the fragments
    // outgrow the free heap: one branch decides.
    a.ldr(SCRATCH1.w(), getProcRef(DRUX_PROC_FLAGS_OFFSET));
    a.ldr(SCRATCH2, getProcRef(DRUX_PROC_OVERHEAD_OFFSET));
    a.ldr(SCRATCH3, getProcRef(DRUX_PROC_VHEAP_LIMIT_OFFSET));
    a.sub(SCRATCH4, STOP, HTOP);
    a.asr(SCRATCH4, SCRATCH4, imm(3));
    a.ldr(SCRATCH5, getProcRef(DRUX_PROC_MBUF_WORDS_OFFSET));
    a.tst(SCRATCH1, imm(F_GC_PENDING | F_DISABLE_GC));
    // Flags clear: overhead above the limit? (A flag set forces C, "above".)
    a.ccmp(SCRATCH2, SCRATCH3, imm(2), arm::CondCode::kEQ);
    // Not above: fewer free words than fragment words? (Else N forces "less".)
    a.ccmp(SCRATCH4, SCRATCH5, imm(8), arm::CondCode::kLS);
    a.b_lt(gc);

    a.bind(after);
    a.cbz(CARG1, check);
    a.mov(XREG0, CARG1);
    a.ret(a64::x30);

    // A trap continues at the BIF's trap target, which returns to the call
    // site like any called function.
    a.bind(check);
    a.ldr(SCRATCH1, getProcRef(DRUX_PROC_FREASON_OFFSET));
    a.cmp(SCRATCH1, imm(QRTS_FREASON_TRAP));
    a.b_ne(error);
    a.str(a64::x30, arm::ptr_pre(STOP, -8));
    a.ldr(CARG3, getProcRef(DRUX_PROC_PC_OFFSET));
    a.b(labels[(int)DruxGlobalLabel::context_switch_simplified]);

    a.bind(error);
    a.ldr(CARG2, TMP_MEM1);
    a.ldr(CARG4, TMP_MEM2);
    a.add(CARG4, CARG4, imm(mfa));
    a.b(labels[(int)DruxGlobalLabel::raise_exception_shared]);

    a.bind(gc);
    a.stp(a64::x29, a64::x30, arm::ptr_pre(a64::sp, -16));
    a.mov(a64::x29, a64::sp);
    spill_for_runtime_call_with_reductions(4);
    a.mov(CARG3, CARG1);
    a.mov(CARG1, CUR_PROC);
    a.ldr(CARG2, TMP_MEM3);
    add_imm(CARG4, SCHED_REGS, QRTS_SCHED_REGS_X_REG_OFFSET);
    a.ldr(CARG5, TMP_MEM2);
    a.ldrb(CARG5.w(), arm::ptr(CARG5, mfa + offsetof(QrtsCodeMFA_, arity)));
    runtime_call((const void*)qrts_gc_after_bif_call_lhf);
    reload_after_runtime_call_with_reductions(4);
    a.ldp(a64::x29, a64::x30, arm::ptr_post(a64::sp, 16));
    a.b(after);

    a.bind(trace);
    a.mov(CARG1, CARG4);
    a.ldr(ADDR_SCRATCH, arm::ptr(CARG1, CODE_IX, arm::lsl(3)));
    a.br(ADDR_SCRATCH);

    // Out of reductions: switched out before the call, which runs again
    // from the start of the call site.
    a.bind(yield);
    a.ldrb(CARG2.w(), arm::ptr(CARG4, mfa + offsetof(QrtsCodeMFA_, arity)));
    a.add(CARG4, CARG4, imm(mfa));
    a.strb(CARG2.w(), getProcRef(DRUX_PROC_ARITY_OFFSET));
    a.str(CARG4, getProcRef(DRUX_PROC_CURRENT_OFFSET));
    a.b(labels[(int)DruxGlobalLabel::context_switch_simplified]);
}

// ---------------------------------------------------------------------------
// Full BIFs

void DruxModuleAssembler::emit_call_bif_mfa(const ArgAtom& mod, const ArgAtom& fun, const ArgWord& arity)
{
    const export_* ep = qrts_find_export_entry(mod.value, fun.value, arity.value, qrts_active_code_ix());
    QRTS_ASSERT_ALWAYS(ep && ep->bif_number >= 0);
    a.adr(CARG3, currLabel);
    a.sub(CARG2, CARG3, imm(sizeof(QrtsCodeMFA_)));
    if (hasListing()) {
        char text[1024];
        qrts_snprintf(text, sizeof text, "HBIF: %T:%T/%d", mod.value, fun.value, (int)arity.value);
        comment("%s", text);
    }
    mov_address(CARG4, (UWord)bif_table[ep->bif_number].f);
    // The stub's prologue has pushed the return address already.
    emit_fragment_jump(fragment(DruxGlobalLabel::call_bif_shared));
    lastNoFallthroughOffset = offset();
}

// CARG2 the BIF's MFA, CARG3 the instruction address, CARG4 the BIF; the
// caller's return address on top of the process stack.
void DruxGlobalAssembler::emit_call_bif_shared()
{
    a.stp(a64::x29, a64::x30, arm::ptr_pre(a64::sp, -16));
    a.mov(a64::x29, a64::sp);
    a.str(CARG2, getProcRef(DRUX_PROC_CURRENT_OFFSET));
    a.ldr(CARG5, arm::ptr(CARG2, offsetof(QrtsCodeMFA_, arity)));
    a.strb(CARG5.w(), getProcRef(DRUX_PROC_ARITY_OFFSET));
    a.str(CARG3, getProcRef(DRUX_PROC_PC_OFFSET));
    spill_for_runtime_call_with_reductions(DRUX_X_REGS_IN_MACHINE);
    a.mov(CARG1, CUR_PROC);
    add_imm(CARG2, SCHED_REGS, QRTS_SCHED_REGS_X_REG_OFFSET);
    runtime_call((const void*)drux_jit_call_bif);
    a.ldp(a64::x29, a64::x30, arm::ptr_post(a64::sp, 16));
    emit_bif_nif_epilogue();
}

// The process continues at a native-function record that calls a BIF: its
// MFA in the three words before the record, the function in its third word.
void DruxGlobalAssembler::emit_dispatch_bif()
{
    a.ldr(CARG3, getProcRef(DRUX_PROC_PC_OFFSET));
    a.sub(CARG2, CARG3, imm(sizeof(QrtsCodeMFA_)));
    a.ldr(CARG4, arm::ptr(CARG3, 2 * sizeof(UWord)));
    a.b(labels[(int)DruxGlobalLabel::call_bif_shared]);
}

// CARG1 the result of a full BIF or a NIF.
void DruxGlobalAssembler::emit_bif_nif_epilogue()
{
    Label failed = a.newLabel(), error = a.newLabel(), normal_trap = a.newLabel();
    reload_after_runtime_call_with_reductions(DRUX_X_REGS_IN_MACHINE);
    refresh_code_index();
    a.cbz(CARG1, failed);
    comment("Do return and dispatch to it");
    a.mov(XREG0, CARG1);
    a.ldr(a64::x30, arm::ptr_post(STOP, 8));
    a.ret(a64::x30);

    a.bind(failed);
    a.ldr(SCRATCH1, getProcRef(DRUX_PROC_FREASON_OFFSET));
    a.cmp(SCRATCH1, imm(QRTS_FREASON_TRAP));
    a.b_ne(error);
    comment("yield");
    comment("test trap to hibernate");
    a.ldr(SCRATCH1.w(), getProcRef(DRUX_PROC_FLAGS_OFFSET));
    a.tbz(SCRATCH1.w(), 0, normal_trap);
    comment("do hibernate trap");
    a.and_(SCRATCH1.w(), SCRATCH1.w(), imm(~(Uint32)F_HIBERNATING));
    a.str(SCRATCH1.w(), getProcRef(DRUX_PROC_FLAGS_OFFSET));
    a.b(labels[(int)DruxGlobalLabel::do_schedule]);
    a.bind(normal_trap);
    comment("do normal trap");
    a.ldr(CARG3, getProcRef(DRUX_PROC_PC_OFFSET));
    a.b(labels[(int)DruxGlobalLabel::context_switch_simplified]);

    // The exception is reported in the BIF, called from the innermost
    // real return address.
    a.bind(error);
    a.mov(CARG2, STOP);
    a.stp(XREG4, XREG5, getXRef(4));
    a.mov(CARG1, CUR_PROC);
    runtime_call((const void*)qrts_printable_return_address);
    a.ldp(XREG4, XREG5, getXRef(4));
    a.mov(CARG2, CARG1);
    a.ldr(CARG4, getProcRef(DRUX_PROC_CURRENT_OFFSET));
    a.b(labels[(int)DruxGlobalLabel::raise_exception_shared]);
}

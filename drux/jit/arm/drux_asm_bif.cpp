// Calls of the BIFs that guards and operators reach by number: the arguments
// go to the X-register array, a shared fragment makes the native call, and
// the result comes back in CARG1. In a guard a failure jumps to the fail
// label; in a body it raises, naming the BIF and its arguments.
#include "drux/jit/arm/drux_asm_global.h"
#include "drux/print/qrts_printf.h"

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

// Emitters of the float instructions and their shared fragments.
//
// Floats the compiler proved to be floats live unboxed in F registers while
// a chain of operations runs: F register n (the loader's operand value is
// 8n) in the machine register FRn (d8 .. d15, which calls into the runtime
// preserve) for n < 8, else in word n of the scheduler's F array. Every
// arithmetic result is checked before it is stored, so no infinity or NaN
// ever becomes a term and a failing operation leaves its destination as it
// was. d0 .. d2 are the temporaries of one instruction; the checking
// fragment uses d30 and d31.
#include "drux/jit/arm/drux_asm_global.h"
#include "drux/num/qrts_big_conv.h"

using namespace asmjit;

// A float term: the header, then the double (the term's address + 6).
static_assert(HEADER_FLONUM == 0x58 && FLOAT_SIZE_OBJECT == 2);
static constexpr int FLOAT_VALUE_OFFSET = 8 - TAG_PRIMARY_BOXED;

// ---------------------------------------------------------------------------
// F registers

DruxAssembler::VecD DruxModuleAssembler::fetch_float(const ArgFRegister& src, const VecD& scratch)
{
    int n = fRegNumber(src);
    if (n < FREGS_IN_MACHINE)
        return FREG[n];
    a.ldr(scratch, getFRef(n));
    return scratch;
}

void DruxModuleAssembler::store_float(const ArgFRegister& dst, const VecD& value)
{
    int n = fRegNumber(dst);
    if (n < FREGS_IN_MACHINE) {
        if (FREG[n] != value)
            a.fmov(FREG[n], value);
    } else {
        a.str(value, getFRef(n));
    }
}

// ---------------------------------------------------------------------------
// Arithmetic

void DruxModuleAssembler::emit_float_instr(InstId op, const ArgFRegister& lhs, const ArgFRegister& rhs,
                                           const ArgFRegister& dst)
{
    VecD l = fetch_float(lhs, a64::d0), r = fetch_float(rhs, a64::d1);
    a.emit(op, a64::d0, l, r);
    emit_fragment_call(fragment(DruxGlobalLabel::check_float_error));
    store_float(dst, a64::d0);
}

void DruxModuleAssembler::emit_i_fadd(const ArgFRegister& lhs, const ArgFRegister& rhs, const ArgFRegister& dst)
{
    emit_float_instr(a64::Inst::kIdFadd_v, lhs, rhs, dst);
}

void DruxModuleAssembler::emit_i_fsub(const ArgFRegister& lhs, const ArgFRegister& rhs, const ArgFRegister& dst)
{
    emit_float_instr(a64::Inst::kIdFsub_v, lhs, rhs, dst);
}

void DruxModuleAssembler::emit_i_fmul(const ArgFRegister& lhs, const ArgFRegister& rhs, const ArgFRegister& dst)
{
    emit_float_instr(a64::Inst::kIdFmul_v, lhs, rhs, dst);
}

void DruxModuleAssembler::emit_i_fdiv(const ArgFRegister& lhs, const ArgFRegister& rhs, const ArgFRegister& dst)
{
    emit_float_instr(a64::Inst::kIdFdiv_v, lhs, rhs, dst);
}

void DruxModuleAssembler::emit_i_fnegate(const ArgFRegister& src, const ArgFRegister& dst)
{
    // The negation of a finite double is finite: no check.
    VecD s = fetch_float(src, a64::d0);
    a.fneg(a64::d0, s);
    store_float(dst, a64::d0);
}

// ---------------------------------------------------------------------------
// Moving floats between terms and F registers

void DruxModuleAssembler::emit_fload(const ArgSource& src, const ArgFRegister& dst)
{
    // Generated only for a source known to hold a float: no type test.
    FetchedArg s = fetch_arg(src);
    int n = fRegNumber(dst);
    VecD target = n < FREGS_IN_MACHINE ? FREG[n] : a64::d0;
    a.ldur(target, arm::ptr(s.reg, FLOAT_VALUE_OFFSET));
    if (n >= FREGS_IN_MACHINE)
        a.str(target, getFRef(n));
}

void DruxModuleAssembler::emit_fstore(const ArgFRegister& src, const ArgRegister& dst)
{
    // The two words come from the heap test before the instruction.
    VecD value = fetch_float(src, a64::d0);
    FetchedArg term = value_register(dst, SCRATCH1);
    preserve_cache(
        [&] {
            a.add(term.reg, HTOP, imm(TAG_PRIMARY_BOXED));
            a.mov(SCRATCH2, imm(HEADER_FLONUM));
            a.str(SCRATCH2, arm::ptr_post(HTOP, 8));
            a.str(value, arm::ptr_post(HTOP, 8));
        },
        term.reg, SCRATCH2);
    flush_one(term);
}

void DruxModuleAssembler::emit_fconv(const ArgSource& src, const ArgFRegister& dst)
{
    int n = fRegNumber(dst);
    VecD target = n < FREGS_IN_MACHINE ? FREG[n] : a64::d0;
    FetchedArg s = fetch_arg_into(src, CARG1);
    if (always_small(src)) {
        comment("skipped test for small operand since it is always small");
        a.asr(SCRATCH1, s.reg, imm(TAG_IMMED1_SIZE));
        a.scvtf(target, SCRATCH1);
    } else {
        Label done = a.newLabel(), not_small = a.newLabel(), call = a.newLabel();
        a.and_(SCRATCH1, s.reg, imm(TAG_IMMED1_MASK));
        a.cmp(SCRATCH1, imm(TAG_IMMED1_SMALL));
        a.b_ne(not_small);
        a.asr(SCRATCH1, s.reg, imm(TAG_IMMED1_SIZE));
        a.scvtf(target, SCRATCH1);
        a.b(done);

        a.bind(not_small);
        Uint32 u = getTypeUnion(src);
        if (u & DRUX_TYPE_FLOAT) {
            if (union_inside(u, DRUX_TYPE_INTEGER | DRUX_TYPE_FLOAT))
                comment("skipped box test since source is always a number");
            else
                emit_box_test(s.reg, src, call);
            a.and_(SCRATCH1, s.reg, imm(~(Uint64)7));
            a.ldr(SCRATCH2, arm::ptr(SCRATCH1));
            a.cmp(SCRATCH2, imm(HEADER_FLONUM));
            a.b_ne(call);
            a.ldr(target, arm::ptr(SCRATCH1, 8));
            a.b(done);
        } else {
            comment("skipped float path since source cannot be a float");
        }

        a.bind(call);
        if (s.reg != CARG1)
            a.mov(CARG1, s.reg);
        emit_fragment_call(fragment(DruxGlobalLabel::fconv_shared));
        if (target != a64::d0)
            a.fmov(target, a64::d0);
        a.bind(done);
    }
    if (n >= FREGS_IN_MACHINE)
        a.str(target, getFRef(n));
}

// ---------------------------------------------------------------------------
// The fragments

void DruxGlobalAssembler::emit_badarith_tail()
{
    a.mov(CARG4, ZERO);
    a.mov(SCRATCH1, imm(QRTS_FREASON_BADARITH));
    a.str(SCRATCH1, getProcRef(DRUX_PROC_FREASON_OFFSET));
    a.b(labels[(int)DruxGlobalLabel::raise_exception]);
}

// d0: returns when it is finite, else raises badarith at the instruction
// that called (no function named). NaN compares unordered, which is HI too.
void DruxGlobalAssembler::emit_check_float_error()
{
    Label error = a.newLabel();
    a.fabs(a64::d30, a64::d0);
    a.mov(SCRATCH1, imm(0x7FEFFFFFFFFFFFFFull));  // the largest finite double
    a.fmov(a64::d31, SCRATCH1);
    a.fcmp(a64::d30, a64::d31);
    a.b_hi(error);
    a.ret(a64::x30);
    a.bind(error);
    emit_badarith_tail();
}

// CARG1: a term that is not a small integer nor a float; d0 = its value
// when it is a bignum that a double holds, else badarith.
void DruxGlobalAssembler::emit_fconv_shared()
{
    Label error = a.newLabel();
    a.tbnz(CARG1, 0, error);
    // Bignums of either sign (a header's own tag bits are clear).
    a.ldur(SCRATCH1, arm::ptr(CARG1, -TAG_PRIMARY_BOXED));
    a.and_(SCRATCH2, SCRATCH1, imm(DRUX_HEADER_KIND_BITS));
    a.cmp(SCRATCH2, imm(_TAG_HEADER_POS_BIG));
    a.b_ne(error);
    a.stp(a64::x29, a64::x30, arm::ptr_pre(a64::sp, -16));
    a.mov(a64::x29, a64::sp);
    a.stp(XREG4, XREG5, getXRef(4));
    add_imm(CARG2, SCHED_REGS, QRTS_SCHED_REGS_TMP_MEM_OFFSET);
    runtime_call((const void*)big_to_double);
    a.ldp(XREG4, XREG5, getXRef(4));
    a.ldp(a64::x29, a64::x30, arm::ptr_post(a64::sp, 16));
    a.tbnz(CARG1.w(), 31, error);
    a.ldr(a64::d0, TMP_MEM1);
    a.ret(a64::x30);
    a.bind(error);
    emit_badarith_tail();
}

// Bitwise operations and shifts: and, or, exclusive or and not of small
// integers computed inline on the tagged words, the tag restored by one or
// where the operation disturbs it; shifts inline when a run-time test shows
// the result stays small; bignums, other types and large shifts through
// the term layer (directly in guards, through body fragments that raise
// otherwise).
#include <asmjit/arm/a64utils.h>

#include <bit>

#include "drux/jit/arm/drux_asm_global.h"
#include "drux/num/qrts_arith.h"
#include "drux/term/qrts_atom_list.h"

using namespace asmjit;

// On tagged small integers (tag 0xF): a and b, a or b are tagged already;
// a eor b has tag 0 and needs the tag or'ed back; a eor ~0xF is not a.
static_assert(TAG_IMMED1_SMALL == TAG_IMMED1_MASK);
static constexpr UWord NOT_TAG = ~(UWord)TAG_IMMED1_MASK;

// The operations as exception reports name them.
static const QrtsCodeMFA_ band_mfa = {am_quimbo, am_band, 2};
static const QrtsCodeMFA_ bor_mfa = {am_quimbo, am_bor, 2};
static const QrtsCodeMFA_ bxor_mfa = {am_quimbo, am_bxor, 2};
static const QrtsCodeMFA_ bnot_mfa = {am_quimbo, am_bnot, 1};
static const QrtsCodeMFA_ bsl_mfa = {am_quimbo, am_bsl, 2};
static const QrtsCodeMFA_ bsr_mfa = {am_quimbo, am_bsr, 2};

// Largest shift count taken inline: a right shift by more is one by 63.
static constexpr UWord MAX_SHIFT = 63;
// Largest constant left shift worth a try inline.
static constexpr Sint MAX_INLINE_LEFT_SHIFT = 58;

static bool is_logical_immediate(UWord value) { return a64::Utils::isLogicalImm(value, 64); }

// ---------------------------------------------------------------------------
// Operand facts

bool DruxModuleAssembler::number_only(const ArgVal& arg) const
{
    return union_inside(getTypeUnion(arg), DRUX_TYPE_INTEGER | DRUX_TYPE_FLOAT);
}

bool DruxModuleAssembler::shift_left_always_small(const ArgVal& lhs, const ArgVal& rhs) const
{
    if (!always_small(lhs) || !always_small(rhs))
        return false;
    auto [lmin, lmax] = getIntRange(lhs);
    auto [rmin, rmax] = getIntRange(rhs);
    return lmin >= 0 && rmin >= 0 && lmax != 0 && rmax < std::countl_zero((Uint64)lmax) - 4;
}

// ---------------------------------------------------------------------------
// and, or, exclusive or

// The three share one shape. Both operands always small: the instruction
// alone (with a constant in it where it can be encoded). Otherwise the
// instruction runs on the tagged words and a test sends anything but two
// smalls to the routine; for and, the result has the small tag exactly when
// both operands do, so the test reads the result.
void DruxModuleAssembler::emit_logical_op(LogicalOp op, const ArgLabel& fail, const ArgWord& live,
                                          const ArgSource& lhs, const ArgSource& rhs, const ArgRegister& dst)
{
    auto combine = [&](const Gp& d, const Gp& l, const auto& r) {
        switch (op) {
        case LogicalOp::And:
            a.and_(d, l, r);
            break;
        case LogicalOp::Or:
            a.orr(d, l, r);
            break;
        case LogicalOp::Xor:
            a.eor(d, l, r);
            a.orr(d, d, imm(TAG_IMMED1_SMALL));
            break;
        }
    };
    static const char* const all_small[] = {"skipped test for small operands since they are always small",
                                            "skipped test for small operands since they are always small",
                                            "skipped test for small operands because they are always small"};
    // A constant keeps its tag bits for and, loses them for or (to leave a
    // small's tag alone); exclusive or of a constant is not taken inline.
    const UWord constant = op == LogicalOp::And ? rhs.value : rhs.value & NOT_TAG;
    if (op != LogicalOp::Xor && always_small(lhs) && rhs.isSmall() && constant != 0 &&
        is_logical_immediate(constant)) {
        comment(all_small[(int)op]);
        FetchedArg l = fetch_arg(lhs);
        FetchedArg result = value_register(dst, CARG1);
        combine(result.reg, l.reg, imm(constant));
        flush_one(result);
        return;
    }
    auto [l, r] = fetch_two_args(lhs, CARG2, rhs, CARG3);
    if (always_small(lhs) && always_small(rhs)) {
        comment(all_small[(int)op]);
        FetchedArg result = value_register(dst, CARG1);
        combine(result.reg, l.reg, r.reg);
        flush_one(result);
        return;
    }
    Label next = a.newLabel();
    if (op != LogicalOp::And) {
        combine(CARG1, l.reg, r.reg);
        emit_are_both_small(lhs, l.reg, rhs, r.reg, next);
    } else if (rhs.isLiteral()) {
        comment("skipped test for small because one operand is never small");
    } else {
        combine(CARG1, l.reg, r.reg);
        if (is_integer_or_boxed(lhs) && is_integer_or_boxed(rhs)) {
            comment("simplified test for small operands since other types are boxed");
            a.tbnz(CARG1, 0, next);
        } else {
            a.and_(SCRATCH1, CARG1, imm(TAG_IMMED1_MASK));
            a.cmp(SCRATCH1, imm(TAG_IMMED1_SMALL));
            a.b_eq(next);
        }
    }
    static const struct {
        const void* routine;
        DruxGlobalLabel body;
    } slow[] = {{(const void*)qrts_band, DruxGlobalLabel::i_band_body_shared},
                {(const void*)qrts_bor, DruxGlobalLabel::i_bor_body_shared},
                {(const void*)qrts_bxor, DruxGlobalLabel::i_bxor_body_shared}};
    move_pair(CARG2, CARG3, l.reg, r.reg);
    emit_arith_slow_path(fail, live, slow[(int)op].routine, slow[(int)op].body);
    a.bind(next);
    store_to_register(dst, CARG1);
}

void DruxModuleAssembler::emit_i_band(const ArgLabel& fail, const ArgWord& live, const ArgSource& lhs,
                                      const ArgSource& rhs, const ArgRegister& dst)
{
    emit_logical_op(LogicalOp::And, fail, live, lhs, rhs, dst);
}

void DruxModuleAssembler::emit_i_bor(const ArgLabel& fail, const ArgWord& live, const ArgSource& lhs,
                                     const ArgSource& rhs, const ArgRegister& dst)
{
    emit_logical_op(LogicalOp::Or, fail, live, lhs, rhs, dst);
}

void DruxModuleAssembler::emit_i_bxor(const ArgLabel& fail, const ArgWord& live, const ArgSource& lhs,
                                      const ArgSource& rhs, const ArgRegister& dst)
{
    emit_logical_op(LogicalOp::Xor, fail, live, lhs, rhs, dst);
}

void DruxGlobalAssembler::emit_i_band_body_shared() { emit_arith_body_shared((const void*)qrts_band, &band_mfa); }
void DruxGlobalAssembler::emit_i_bor_body_shared() { emit_arith_body_shared((const void*)qrts_bor, &bor_mfa); }
void DruxGlobalAssembler::emit_i_bxor_body_shared() { emit_arith_body_shared((const void*)qrts_bxor, &bxor_mfa); }
void DruxGlobalAssembler::emit_i_bsr_body_shared() { emit_arith_body_shared((const void*)qrts_bsr, &bsr_mfa); }
void DruxGlobalAssembler::emit_i_bsl_body_shared() { emit_arith_body_shared((const void*)qrts_bsl, &bsl_mfa); }

// ---------------------------------------------------------------------------
// not

void DruxModuleAssembler::emit_i_bnot(const ArgLabel& fail, const ArgWord& live, const ArgSource& src,
                                      const ArgRegister& dst)
{
    Label next = a.newLabel();
    FetchedArg s = fetch_arg_into(src, SCRATCH2);
    a.eor(CARG1, s.reg, imm(NOT_TAG));
    if (!number_only(src)) {
        a.and_(SCRATCH1, s.reg, imm(TAG_IMMED1_MASK));
        a.cmp(SCRATCH1, imm(TAG_IMMED1_SMALL));
        a.b_eq(next);
    } else {
        comment("simplified test for small operand since it is a number");
        if (getTypeUnion(src) & DRUX_TYPE_INTEGER)
            a.tbnz(s.reg, 0, next);
        else
            comment("skipped box test since argument is always boxed");
    }
    // The fragments get the operand back from CARG1.
    save_x45(live);
    if (fail.value != 0) {
        emit_fragment_call(fragment(DruxGlobalLabel::i_bnot_guard_shared));
        reload_x45(live);
        a.cbz(CARG1, resolve_drux_label(fail, disp1MB));
    } else {
        emit_fragment_call(fragment(DruxGlobalLabel::i_bnot_body_shared));
        reload_x45(live);
    }
    a.bind(next);
    store_to_register(dst, CARG1);
}

// CARG1 the operand with its bits 4-63 flipped; the result in CARG1, 0 for
// a failure (guard) or the failure raised (body).
void DruxGlobalAssembler::emit_i_bnot_shared(bool body)
{
    Label error = a.newLabel();
    a.stp(a64::x29, a64::x30, arm::ptr_pre(a64::sp, -16));
    a.mov(a64::x29, a64::sp);
    a.eor(CARG2, CARG1, imm(NOT_TAG));
    if (body)
        a.str(CARG2, TMP_MEM1);
    a.mov(CARG1, CUR_PROC);
    runtime_call((const void*)qrts_bnot);
    a.ldp(a64::x29, a64::x30, arm::ptr_post(a64::sp, 16));
    if (body)
        a.cbz(CARG1, error);
    a.ret(a64::x30);
    if (body) {
        a.bind(error);
        a.ldr(XREG0, TMP_MEM1);
        a.mov(CARG4, imm((UWord)&bnot_mfa));
        a.b(labels[(int)DruxGlobalLabel::raise_exception]);
    }
}

void DruxGlobalAssembler::emit_i_bnot_guard_shared() { emit_i_bnot_shared(false); }
void DruxGlobalAssembler::emit_i_bnot_body_shared() { emit_i_bnot_shared(true); }

// ---------------------------------------------------------------------------
// Shifts

// Jumps to generic unless lhs (in reg) is small; reg's tag word (0xF) in
// SCRATCH1 afterwards when the test leaves it there. Writes comments of
// the simplified forms.
void DruxModuleAssembler::emit_small_operand_test(const ArgVal& lhs, const Gp& reg, Label generic, bool tag_wanted)
{
    if (always_small(lhs)) {
        comment("skipped test for small operand since it is always small");
        if (tag_wanted)
            a.mov(SCRATCH1, imm(TAG_IMMED1_SMALL));
    } else if (!number_only(lhs)) {
        a.and_(SCRATCH1, reg, imm(TAG_IMMED1_MASK));
        a.cmp(SCRATCH1, imm(TAG_IMMED1_SMALL));
        a.b_ne(generic);
    } else {
        comment("simplified test for small operand since it is a number");
        a.tbz(reg, 0, generic);
        if (tag_wanted)
            a.mov(SCRATCH1, imm(TAG_IMMED1_SMALL));
    }
}

void DruxModuleAssembler::emit_i_bsr(const ArgLabel& fail, const ArgWord& live, const ArgSource& lhs,
                                     const ArgSource& rhs, const ArgRegister& dst)
{
    Label generic = a.newLabel(), next = a.newLabel();
    FetchedArg l = fetch_arg_into(lhs, CARG2);

    if (!rhs.isSmall()) {
        FetchedArg r = fetch_arg_into(rhs, CARG3);
        // One test for a small LHS and a small, non-negative RHS: the and
        // keeps RHS's sign bit and tag (the flags tell the sign); compared
        // only when RHS is not negative, else every flag is cleared.
        a.ands(SCRATCH1, r.reg, imm(((UWord)1 << 63) | TAG_IMMED1_MASK));
        a.and_(SCRATCH1, l.reg, SCRATCH1);
        a.ccmp(SCRATCH1, imm(TAG_IMMED1_SMALL), imm(0), imm((int)arm::CondCode::kPL));
        a.b_ne(generic);
        // Counts above 63 act as 63.
        a.asr(SCRATCH1, r.reg, imm(TAG_IMMED1_SIZE));
        a.mov(SCRATCH2, imm(MAX_SHIFT));
        a.cmp(SCRATCH1, imm(MAX_SHIFT));
        a.csel(SCRATCH1, SCRATCH1, SCRATCH2, arm::CondCode::kLE);
        a.asr(CARG1, l.reg, SCRATCH1);
        a.orr(CARG1, CARG1, imm(TAG_IMMED1_SMALL));
        a.b(next);
    } else if (signed_val(rhs.value) >= 0) {
        UWord count = std::min((UWord)signed_val(rhs.value), MAX_SHIFT);
        if (always_small(lhs)) {
            comment("skipped test for small left operand because it is always small");
            FetchedArg result = value_register(dst, CARG1);
            a.mov(SCRATCH1, imm(TAG_IMMED1_SMALL));
            a.orr(result.reg, SCRATCH1, l.reg, arm::asr(count));
            flush_one(result);
            return;
        }
        emit_small_operand_test(lhs, l.reg, generic, true);
        a.orr(CARG1, SCRATCH1, l.reg, arm::asr(count));
        a.b(next);
    }

    a.bind(generic);
    if (l.reg != CARG2)
        mov_and_forget(CARG2, l.reg);
    FetchedArg r = fetch_arg_into(rhs, CARG3);
    if (r.reg != CARG3)
        mov_and_forget(CARG3, r.reg);
    emit_arith_slow_path(fail, live, (const void*)qrts_bsr, DruxGlobalLabel::i_bsr_body_shared);
    a.bind(next);
    store_to_register(dst, CARG1);
}

void DruxModuleAssembler::emit_i_bsl(const ArgLabel& fail, const ArgWord& live, const ArgSource& lhs,
                                     const ArgSource& rhs, const ArgRegister& dst)
{
    if (shift_left_always_small(lhs, rhs)) {
        comment("skipped tests because operands and result are always small");
        if (rhs.isSmall()) {
            FetchedArg l = fetch_arg(lhs);
            a.and_(SCRATCH1, l.reg, imm(NOT_TAG));
            a.lsl(SCRATCH1, SCRATCH1, imm(signed_val(rhs.value)));
        } else {
            auto [l, r] = fetch_two_args(lhs, CARG2, rhs, CARG3);
            a.and_(SCRATCH1, l.reg, imm(NOT_TAG));
            a.lsr(SCRATCH2, r.reg, imm(TAG_IMMED1_SIZE));
            a.lsl(SCRATCH1, SCRATCH1, SCRATCH2);
        }
        FetchedArg result = value_register(dst, CARG1);
        a.orr(result.reg, SCRATCH1, imm(TAG_IMMED1_SMALL));
        flush_one(result);
        return;
    }

    auto [l, r] = fetch_two_args(lhs, CARG2, rhs, CARG3);
    Label generic = a.newLabel(), next = a.newLabel();
    // The inline path, when tried, shifts by at most max: the redundant
    // sign bits of LHS above the tag, a constant for a constant LHS, else
    // counted at run time into CARG4.
    bool inline_path = false;
    Sint64 max = -1;
    if (lhs.isLiteral()) {
        inline_path = false;
    } else if (lhs.isSmall()) {
        inline_path = rhs.isRegister();
        UWord word = (Sint64)lhs.value < 0 ? lhs.value ^ NOT_TAG : lhs.value;
        max = std::countl_zero((Uint64)word) - 1;
    } else {
        // A negative constant count shifts right: the routine's.
        inline_path = !rhs.isLiteral() && (!rhs.isSmall() || (signed_val(rhs.value) >= 0 &&
                                                                signed_val(rhs.value) <= MAX_INLINE_LEFT_SHIFT));
        if (inline_path) {
            // The tag bits of a negative value no longer look like sign
            // bits once flipped by its top bits.
            a.eor(SCRATCH1, l.reg, l.reg, arm::lsr(SMALL_BITS));
            a.cls(CARG4, SCRATCH1);
            emit_small_operand_test(lhs, l.reg, generic, false);
        }
    }

    if (inline_path) {
        if (rhs.isRegister()) {
            // A small count >= 0 becomes its value; a negative count or any
            // other term a huge unsigned number.
            a.eor(CARG5, r.reg, imm(TAG_IMMED1_SMALL));
            a.ror(CARG5, CARG5, imm(TAG_IMMED1_SIZE));
            if (max >= 0)
                cmp_imm(CARG5, max);
            else
                a.cmp(CARG5, CARG4);
            a.b_hi(generic);
        } else {
            cmp_imm(CARG4, signed_val(rhs.value));
            a.b_lo(generic);
        }
        a.and_(SCRATCH1, l.reg, imm(NOT_TAG));
        if (rhs.isRegister())
            a.lsl(SCRATCH1, SCRATCH1, CARG5);
        else
            a.lsl(SCRATCH1, SCRATCH1, imm(signed_val(rhs.value)));
        a.orr(CARG1, SCRATCH1, imm(TAG_IMMED1_SMALL));
        a.b(next);
    }

    a.bind(generic);
    move_pair(CARG2, CARG3, l.reg, r.reg);
    emit_arith_slow_path(fail, live, (const void*)qrts_bsl, DruxGlobalLabel::i_bsl_body_shared);
    a.bind(next);
    store_to_register(dst, CARG1);
}

// Integer addition, subtraction and negation: the inline path for small
// integers, with every test the operand types prove redundant dropped, and
// the slow path through the term layer's arithmetic for bignums, floats and
// type errors; also the body fragments that raise its failures.
#include "drux/jit/arm/drux_asm_global.h"
#include "drux/num/qrts_arith.h"
#include "drux/term/qrts_atom_list.h"

using namespace asmjit;

// A small integer is v << 4 | 0xF: adding or subtracting another one with
// its tag cleared gives the tagged result, which overflows the word exactly
// when the result leaves the small range; bit 0 is set in a small
// integer and clear in a boxed term.
static_assert(TAG_IMMED1_MASK == 0xF && TAG_IMMED1_SMALL == 0xF);

// The operations as exception reports name them.
static const QrtsCodeMFA_ plus_mfa = {am_quimbo, am_plus, 2};
static const QrtsCodeMFA_ minus_mfa = {am_quimbo, am_minus, 2};
static const QrtsCodeMFA_ unary_minus_mfa = {am_quimbo, am_minus, 1};

static bool in_small_range(__int128 v) { return v >= MIN_SMALL && v <= MAX_SMALL; }

// ---------------------------------------------------------------------------
// Operand facts

bool DruxModuleAssembler::is_small_constant(const ArgVal& arg)
{
    // 0 .. 255: the tagged word with its tag cleared is a 12-bit immediate.
    return arg.isSmall() && (arg.value & ~(UWord)0xFF0) == 0xF;
}

bool DruxModuleAssembler::is_integer_or_boxed(const ArgVal& arg) const
{
    return (getTypeUnion(arg) & ~DRUX_INTEGER_OR_BOXED) == 0;
}

bool DruxModuleAssembler::always_small(const ArgVal& arg) const
{
    if (arg.isSmall())
        return true;
    if (!arg.isRegister() || getTypeUnion(arg) != DRUX_TYPE_INTEGER)
        return false;
    const DruxFileType* t = typeEntry(arg);
    const Uint16 bounded = DRUX_TYPE_FLAG_LOWER | DRUX_TYPE_FLAG_UPPER;
    return (t->flags & bounded) == bounded && in_small_range(t->min) && in_small_range(t->max);
}

bool DruxModuleAssembler::sum_always_small(const ArgVal& lhs, const ArgVal& rhs) const
{
    auto [lmin, lmax] = getIntRange(lhs);
    auto [rmin, rmax] = getIntRange(rhs);
    return in_small_range((__int128)lmin + rmin) && in_small_range((__int128)lmax + rmax);
}

bool DruxModuleAssembler::difference_always_small(const ArgVal& lhs, const ArgVal& rhs) const
{
    auto [lmin, lmax] = getIntRange(lhs);
    auto [rmin, rmax] = getIntRange(rhs);
    return in_small_range((__int128)lmin - rmax) && in_small_range((__int128)lmax - rmin);
}

// ---------------------------------------------------------------------------
// Tests for small operands

void DruxModuleAssembler::tbnz_keeping_cache(const Gp& reg, Label label)
{
    bool valid = cache.validAt(offset());
    a.tbnz(reg, 0, label);
    if (valid)
        cache.consolidate(offset());
}

// SCRATCH1 = the low four bits of the tag that decides whether both
// operands are small (the flags are left alone).
void DruxModuleAssembler::tag_of_both(const ArgVal& lhs, const Gp& lreg, const ArgVal& rhs, const Gp& rreg)
{
    if (always_small(rhs)) {
        a.and_(SCRATCH1, lreg, imm(TAG_IMMED1_MASK));
    } else if (always_small(lhs)) {
        a.and_(SCRATCH1, rreg, imm(TAG_IMMED1_MASK));
    } else {
        a.and_(SCRATCH1, lreg, rreg);
        a.and_(SCRATCH1, SCRATCH1, imm(TAG_IMMED1_MASK));
    }
}

void DruxModuleAssembler::emit_are_both_small(const ArgVal& lhs, const Gp& lreg, const ArgVal& rhs, const Gp& rreg,
                                              Label next)
{
    if (rhs.isLiteral()) {
        comment("skipped test for small because one operand is never small");
        return;
    }
    if (always_small(rhs) && is_integer_or_boxed(lhs)) {
        comment("simplified test for small operand since other types are boxed");
        tbnz_keeping_cache(lreg, next);
        return;
    }
    if (always_small(lhs) && is_integer_or_boxed(rhs)) {
        comment("simplified test for small operand since other types are boxed");
        tbnz_keeping_cache(rreg, next);
        return;
    }
    if (is_integer_or_boxed(lhs) && is_integer_or_boxed(rhs)) {
        comment("simplified test for small operands since other types are boxed");
        a.and_(SCRATCH1, lreg, rreg);
        tbnz_keeping_cache(SCRATCH1, next);
        return;
    }
    tag_of_both(lhs, lreg, rhs, rreg);
    a.eor(SCRATCH1, SCRATCH1, imm(TAG_IMMED1_SMALL));
    a.cbz(SCRATCH1, next);
}

// out = lhs + or - constant (a small constant with its tag cleared), going
// to next when lhs is small and the result stays small, all without setting
// flags (an emulator pays for every flag an instruction sets). Adding a
// constant of at least 0 overflows exactly when the sign goes from clear to
// set, subtracting it when the sign goes from set to clear; the result has
// lhs's tag. One word holds both tests, and is 0 when both pass: in bit 63
// the overflow, in the tag bits those clear in the result (none for a small
// integer), as (lhs | 0xF) & ~out when subtracting and (out | 0xF) & ~lhs
// when adding. out may be lhs's own register.
void DruxModuleAssembler::add_sub_constant_tested(const Gp& out, const Gp& lhs, UWord constant, bool subtract,
                                                  Label next)
{
    constexpr UWord SIGN_AND_TAG = ((UWord)1 << 63) | TAG_IMMED1_MASK;
    if (subtract) {
        a.orr(SCRATCH1, lhs, imm(TAG_IMMED1_MASK));
        a.sub(out, lhs, imm(constant));
        a.bic(SCRATCH1, SCRATCH1, out);
    } else if (out == lhs) {
        a.mvn(SCRATCH1, lhs);
        a.add(out, lhs, imm(constant));
        a.orr(SCRATCH2, out, imm(TAG_IMMED1_MASK));
        a.and_(SCRATCH1, SCRATCH1, SCRATCH2);
    } else {
        a.add(out, lhs, imm(constant));
        a.orr(SCRATCH1, out, imm(TAG_IMMED1_MASK));
        a.bic(SCRATCH1, SCRATCH1, lhs);
    }
    a.and_(SCRATCH1, SCRATCH1, imm(SIGN_AND_TAG));
    a.cbz(SCRATCH1, next);
}

// ---------------------------------------------------------------------------
// The slow path

void DruxModuleAssembler::save_x45(const ArgWord& live)
{
    if (live.value >= 6)
        a.stp(XREG4, XREG5, getXRef(4));
    else if (live.value == 5)
        a.str(XREG4, getXRef(4));
}

void DruxModuleAssembler::reload_x45(const ArgWord& live)
{
    if (live.value >= 6)
        a.ldp(XREG4, XREG5, getXRef(4));
    else if (live.value == 5)
        a.ldr(XREG4, getXRef(4));
}

void DruxModuleAssembler::emit_arith_slow_path(const ArgLabel& fail, const ArgWord& live, const void* routine,
                                               DruxGlobalLabel body)
{
    // X0 .. X3 are in registers a call preserves; X4 and X5 are saved when
    // live. The routines allocate only in heap fragments and never collect,
    // so no other process state is published.
    save_x45(live);
    if (fail.value != 0) {
        a.mov(CARG1, CUR_PROC);
        emit_fragment_call(routine);
    } else {
        emit_fragment_call(fragment(body));
    }
    reload_x45(live);
    if (fail.value != 0)
        a.cbz(CARG1, resolve_drux_label(fail, disp1MB));
}

// ---------------------------------------------------------------------------
// The emitters

void DruxModuleAssembler::emit_add_sub(const ArgLabel& fail, const ArgWord& live, const ArgSource& lhs,
                                       const ArgSource& rhs, const ArgRegister& dst, bool subtract)
{
    bool result_small = subtract ? difference_always_small(lhs, rhs) : sum_always_small(lhs, rhs);
    bool constant = is_small_constant(rhs);
    UWord untagged = rhs.value & ~(UWord)TAG_IMMED1_MASK;

    if (always_small(lhs) && always_small(rhs) && result_small) {
        FetchedArg result;
        if (constant) {
            FetchedArg l = fetch_arg(lhs);
            result = value_register(dst, CARG1);
            comment(subtract ? "subtract small constant without overflow check"
                             : "add small constant without overflow check");
            preserve_cache(
                [&] {
                    if (subtract)
                        a.sub(result.reg, l.reg, imm(untagged));
                    else
                        a.add(result.reg, l.reg, imm(untagged));
                },
                result.reg, result.reg);
        } else {
            auto [l, r] = fetch_two_args(lhs, CARG2, rhs, CARG3);
            result = value_register(dst, CARG1);
            comment(subtract ? "subtraction without overflow check" : "addition without overflow check");
            a.and_(SCRATCH1, r.reg, imm(~(UWord)TAG_IMMED1_MASK));
            if (subtract)
                a.sub(result.reg, l.reg, SCRATCH1);
            else
                a.add(result.reg, l.reg, SCRATCH1);
        }
        flush_one(result);
        return;
    }

    Label next = a.newLabel();
    // A small constant is an immediate of the fast path; only the slow path
    // needs it in a register.
    auto [l, r] = constant ? std::pair{fetch_arg_into(lhs, CARG2), FetchedArg{CARG3, arm::Mem()}}
                           : fetch_two_args(lhs, CARG2, rhs, CARG3);
    // The fast path writes its result straight into the left operand's
    // machine register when that is the destination (x = x - 1), sparing a
    // move; the slow path first takes the right operand back out, so that
    // every register holds its old term while the slow path runs and at the
    // fail label. The result has the left operand's tag bits (the right
    // operand's are cleared before it is added), so the tag tests read it in
    // the left operand's place.
    const bool in_place = !rhs.isLiteral() && dst.isRegisterBacked() && XREG[dst.regNumber()] == l.reg &&
                          (constant || r.reg != l.reg);
    // Without a fail label the destination's old term is dead whatever
    // happens, so a register-backed destination that holds neither operand
    // takes the result straight away too; the slow path gives it the left
    // operand first, so that no register holds a half-made term while the
    // slow path runs.
    const bool direct = !in_place && fail.value == 0 && dst.isRegisterBacked() &&
                        XREG[dst.regNumber()] != l.reg && (constant || XREG[dst.regNumber()] != r.reg);
    const Gp out = in_place ? l.reg : direct ? Gp(XREG[dst.regNumber()]) : Gp(CARG1);
    // l and r are copied in: a structured binding cannot be captured by
    // every compiler that builds the code generator (the fuzzing build).
    // With set_flags (register operands only), the overflow flag tells
    // whether the result left the small range.
    auto add_sub = [&, l = l, r = r](const Gp& to, bool minus, bool set_flags = false) {
        if (constant) {
            if (minus)
                a.sub(to, l.reg, imm(untagged));
            else
                a.add(to, l.reg, imm(untagged));
        } else {
            a.and_(SCRATCH1, r.reg, imm(~(UWord)TAG_IMMED1_MASK));
            if (set_flags)
                a.emit(minus ? a64::Inst::kIdSubs : a64::Inst::kIdAdds, to, l.reg, SCRATCH1);
            else if (minus)
                a.sub(to, l.reg, SCRATCH1);
            else
                a.add(to, l.reg, SCRATCH1);
        }
    };
    if (rhs.isLiteral()) {
        comment("skipped test for small because one operand is never small");
    } else if (constant && !result_small) {
        comment("test for not overflow and small operands");
        add_sub_constant_tested(out, l.reg, untagged, subtract, next);
    } else if (!result_small) {
        // Register operands keep the flag-setting form: the flag-free one
        // costs five more instructions on the fast path.
        add_sub(out, subtract, true);
        tag_of_both(lhs, l.reg, rhs, r.reg);
        comment("test for not overflow and small operands");
        // Compared only without overflow; after one, all flags are cleared.
        a.ccmp(SCRATCH1, imm(TAG_IMMED1_SMALL), imm(0), imm((int)arm::CondCode::kVC));
        a.b_eq(next);
    } else {
        add_sub(out, subtract);
        comment("skipped overflow test because the result is always small");
        emit_are_both_small(lhs, l.reg, rhs, r.reg, next);
    }

    if (in_place)
        add_sub(l.reg, !subtract);
    else if (direct && !rhs.isLiteral())
        mov_and_forget(out, l.reg);
    if (l.reg != CARG2)
        mov_and_forget(CARG2, l.reg);
    if (constant)
        mov_small_imm(CARG3, rhs.value);
    else if (r.reg != CARG3)
        mov_and_forget(CARG3, r.reg);
    if (subtract)
        emit_arith_slow_path(fail, live, (const void*)qrts_mixed_minus, DruxGlobalLabel::minus_body_shared);
    else
        emit_arith_slow_path(fail, live, (const void*)qrts_mixed_plus, DruxGlobalLabel::plus_body_shared);
    if (out != CARG1)
        a.mov(out, CARG1);
    a.bind(next);
    store_to_register(dst, out);
}

void DruxModuleAssembler::emit_i_plus(const ArgLabel& fail, const ArgWord& live, const ArgSource& lhs,
                                      const ArgSource& rhs, const ArgRegister& dst)
{
    emit_add_sub(fail, live, lhs, rhs, dst, false);
}

void DruxModuleAssembler::emit_i_minus(const ArgLabel& fail, const ArgWord& live, const ArgSource& lhs,
                                       const ArgSource& rhs, const ArgRegister& dst)
{
    emit_add_sub(fail, live, lhs, rhs, dst, true);
}

void DruxModuleAssembler::emit_i_unary_minus(const ArgLabel& fail, const ArgWord& live, const ArgSource& src,
                                             const ArgRegister& dst)
{
    // 0 - Src on tagged words.
    FetchedArg s = fetch_arg_into(src, CARG2);
    const ArgVal zero(ArgValKind::Immediate, make_small(0));
    bool result_small = difference_always_small(zero, src);
    a.mov(SCRATCH1, imm(make_small(0)));
    a.and_(SCRATCH2, s.reg, imm(~(UWord)TAG_IMMED1_MASK));

    if (always_small(src) && result_small) {
        comment("no overflow test because result is always small");
        FetchedArg result = value_register(dst, CARG1);
        a.sub(result.reg, SCRATCH1, SCRATCH2);
        flush_one(result);
        return;
    }

    Label next = a.newLabel();
    a.subs(CARG1, SCRATCH1, SCRATCH2);
    // Only MIN_SMALL overflows; the tag compare runs only without overflow.
    a.and_(SCRATCH1, s.reg, imm(TAG_IMMED1_MASK));
    a.ccmp(SCRATCH1, imm(TAG_IMMED1_SMALL), imm(0), imm((int)arm::CondCode::kVC));
    a.b_eq(next);
    if (s.reg != CARG2)
        mov_and_forget(CARG2, s.reg);
    emit_arith_slow_path(fail, live, (const void*)qrts_unary_minus, DruxGlobalLabel::unary_minus_body_shared);
    a.bind(next);
    store_to_register(dst, CARG1);
}

// ---------------------------------------------------------------------------
// Body fragments: entered by bl with the operands in CARG2 (and CARG3); return
// the result in CARG1, or raise the failure the routine stored, reporting
// the operation and its operands.

void DruxGlobalAssembler::emit_arith_body_shared(const void* routine, const QrtsCodeMFA_* mfa)
{
    Label error = a.newLabel();
    if (mfa->arity == 2)
        a.stp(CARG2, CARG3, TMP_MEM1);
    else
        a.str(CARG2, TMP_MEM1);
    a.stp(a64::x29, a64::x30, arm::ptr_pre(a64::sp, -16));
    a.mov(a64::x29, a64::sp);
    a.mov(CARG1, CUR_PROC);
    a.mov(SCRATCH1, imm((UWord)routine));
    a.blr(SCRATCH1);
    a.mov(a64::sp, a64::x29);
    a.ldp(a64::x29, a64::x30, arm::ptr_post(a64::sp, 16));
    a.cbz(CARG1, error);
    a.ret(a64::x30);

    a.bind(error);
    if (mfa->arity == 2)
        a.ldp(XREG0, XREG1, TMP_MEM1);
    else
        a.ldr(XREG0, TMP_MEM1);
    a.mov(CARG4, imm((UWord)mfa));
    a.b(labels[(int)DruxGlobalLabel::raise_exception]);
}

void DruxGlobalAssembler::emit_plus_body_shared() { emit_arith_body_shared((const void*)qrts_mixed_plus, &plus_mfa); }

void DruxGlobalAssembler::emit_minus_body_shared()
{
    emit_arith_body_shared((const void*)qrts_mixed_minus, &minus_mfa);
}

void DruxGlobalAssembler::emit_unary_minus_body_shared()
{
    emit_arith_body_shared((const void*)qrts_unary_minus, &unary_minus_mfa);
}

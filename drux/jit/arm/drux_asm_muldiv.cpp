// Multiplication (with an addition fused in), integer division and
// remainder, and float division: small integers multiplied inline on the
// full 128-bit product, division by a constant inline with shifts, masks or
// one hardware division, and everything else through shared fragments and
// the term layer's arithmetic.
#include <bit>

#include "drux/jit/arm/drux_asm_global.h"
#include "drux/jit/drux_jit_runtime.h"
#include "drux/num/qrts_arith.h"
#include "drux/term/qrts_atom_list.h"

using namespace asmjit;

// The operations as exception reports name them.
static const QrtsCodeMFA_ times_mfa = {am_quimbo, am_times, 2};
static const QrtsCodeMFA_ plus_mfa = {am_quimbo, am_plus, 2};
static const QrtsCodeMFA_ div_mfa = {am_quimbo, am_div, 2};
static const QrtsCodeMFA_ rem_mfa = {am_quimbo, am_rem, 2};
static const QrtsCodeMFA_ slash_mfa = {am_quimbo, am_slash, 2};

// (a << 4) * b + (c << 4 | 0xF) = (a * b + c) << 4 | 0xF: the tagged result
// from one untagged and one shifted operand, the tag from the addend.
static constexpr UWord SMALL_ZERO = make_small(0);
// For example 3 * 5 + 2: 48 * 5 + 47 = 287, which is 17 << 4 | 0xF. The fragments also compare
// whole words with this constant to recognise a zero addend or divisor.
static_assert(SMALL_ZERO == 0xF);
// The slots the fragments keep operands and results in, pairwise adjacent.
static_assert(QRTS_SCHED_REGS_TMP_MEM_COUNT == 5);

// ---------------------------------------------------------------------------
// Operand facts

static Uint64 magnitude(Sint64 v) { return v < 0 ? (Uint64)0 - (Uint64)v : (Uint64)v; }

// Multiplies the largest magnitudes of the two ranges: -3..10 and -7..2 give 10 and 7, so no
// product exceeds 70 in size. Dividing MAX_SMALL instead of multiplying avoids overflow, and a
// zero mb is accepted before it could be a divisor. The answer concerns the product alone; callers
// must check separately that the operands are smalls.
bool DruxModuleAssembler::product_always_small(const ArgVal& a, const ArgVal& b) const
{
    auto [amin, amax] = getIntRange(a);
    auto [bmin, bmax] = getIntRange(b);
    Uint64 ma = std::max(magnitude(amin), magnitude(amax));
    Uint64 mb = std::max(magnitude(bmin), magnitude(bmax));
    return mb == 0 || ma <= (Uint64)MAX_SMALL / mb;
}

// The shift of a small-immediate multiplier that is a positive power of
// two, or -1.
static int power_of_two_shift(const ArgVal& arg)
{
    if (!arg.isSmall())
        return -1;
    Sint n = signed_val(arg.value);
    // 8 gives 3 and 1 gives 0, while 0, 6 and -4 give -1. Callers must keep 0 apart from -1: it is
    // a multiplication by one, not a missing shift.
    return n > 0 && std::has_single_bit((Uint64)n) ? std::countr_zero((Uint64)n) : -1;
}

// ---------------------------------------------------------------------------
// Multiplication and addition

void DruxModuleAssembler::emit_i_mul_add(const ArgLabel& fail, const ArgSource& src1, const ArgSource& src2,
                                         const ArgSource& src3, const ArgSource& src4, const ArgRegister& dst)
{
    const bool product_small = product_always_small(src1, src2);
    // src3 stands for the product and is used for its range here; its value is not fetched
    // anywhere in this emitter.
    const bool sum_small = sum_always_small(src3, src4);
    const bool adding_zero = src4.isImmed() && src4.value == SMALL_ZERO;
    const int shift = power_of_two_shift(src2);
    const bool literal_operand = src2.isLiteral() || src4.isLiteral();
    if (adding_zero)
        comment("(adding zero)");

    // Everything is known at this point, so neither a test nor a slow path is emitted and the
    // result can be formed directly in the destination's register. For 5 * 6 + 2 the masked
    // operand is 80, and 80 * 6 + 47 = 527, which is 32 << 4 | 0xF.
    if (always_small(src1) && src2.isSmall() && always_small(src4) && product_small && sum_small) {
        auto [x, add] = fetch_two_args(src1, CARG2, src4, CARG3);
        FetchedArg result = value_register(dst, CARG1);
        comment("multiplication and addition without overflow check");
        a.and_(SCRATCH1, x.reg, imm(~(UWord)TAG_IMMED1_MASK));
        // A shift of 0 goes to the multiplication with the other constants, where the factor is
        // simply 1.
        if (shift >= 1) {
            comment("optimized multiplication by replacing with left shift");
            a.add(result.reg, add.reg, SCRATCH1, arm::lsl(shift));
        } else {
            Sint n = signed_val(src2.value);
            Gp factor = ZERO;
            // For a zero factor the zero register is used, so the result is the addend alone.
            if (n != 0) {
                a.mov(SCRATCH2, imm(n));
                factor = SCRATCH2;
            }
            a.madd(result.reg, SCRATCH1, factor, add.reg);
        }
        flush_one(result);
        return;
    }

    Label small = a.newLabel(), done = a.newLabel();
    // A constant small factor that no shift replaces is moved untagged into
    // the multiply's register where the product is made, and tagged into
    // CARG3 only on the slow path.
    const bool constant_factor = src2.isSmall() && shift < 0;
    // With a constant factor r just names CARG3 and nothing is loaded yet; the slow path fills it
    // before its call.
    FetchedArg l, r{CARG3, arm::Mem()};
    if (constant_factor)
        l = fetch_arg_into(src1, CARG2);
    else
        std::tie(l, r) = fetch_two_args(src1, CARG2, src2, CARG3);
    auto untagged_factor = [&] {
        if (constant_factor)
            a.mov(SCRATCH4, imm(signed_val(src2.value)));
        else
            a.asr(SCRATCH4, r.reg, imm(TAG_IMMED1_SIZE));
    };
    // When adding zero, this register is named but not loaded. The zero is put there after the
    // small label, in the one form that reads it.
    Gp addend = SCRATCH1;
    if (!adding_zero)
        addend = fetch_arg_into(src4, CARG4).reg;

    const char* inline_text = adding_zero ? "multiply smalls" : "multiply and add smalls";
    bool slow_path = true;
    // Chooses the weakest test that still proves all three operands small. If none is needed the
    // slow path is dropped too, and a fragment is called just for a result too large for a small.
    if (always_small(src1) && always_small(src2) && always_small(src4)) {
        comment("skipped test for small operands since they are always small");
        slow_path = false;
    } else if (always_small(src4)) {
        emit_are_both_small(src1, l.reg, src2, r.reg, small);
    } else if (always_small(src2)) {
        emit_are_both_small(src1, l.reg, src4, addend, small);
    } else if (literal_operand) {
        comment("skipped test for small because one operand is never small");
    } else {
        // A small has all four tag bits set, so the AND of the three words ends in 0xF exactly
        // when each of them does. If each is known to be an integer or boxed, testing a single bit
        // of it is enough.
        a.and_(SCRATCH1, l.reg, r.reg);
        a.and_(SCRATCH1, SCRATCH1, addend);
        if (is_integer_or_boxed(src1) && is_integer_or_boxed(src2) && is_integer_or_boxed(src4)) {
            tbnz_keeping_cache(SCRATCH1, small);
        } else {
            a.and_(SCRATCH1, SCRATCH1, imm(TAG_IMMED1_MASK));
            a.cmp(SCRATCH1, imm(TAG_IMMED1_SMALL));
            a.b_eq(small);
        }
    }

    if (slow_path) {
        // The operands go to the registers the fragments expect. The constant is fetched after the
        // pair has moved, so that its tagged form is what remains in CARG3.
        move_pair(CARG2, CARG3, l.reg, r.reg);
        if (constant_factor)
            fetch_arg_into(src2, CARG3);
        if (!adding_zero && addend != CARG4)
            a.mov(CARG4, addend);
        // A guard fragment reports failure as 0 in CARG1, which leads to the fail label. The body
        // fragment raises instead of returning, so no test follows its call.
        if (fail.value != 0) {
            emit_fragment_call(fragment(adding_zero ? DruxGlobalLabel::mul_guard_shared
                                                    : DruxGlobalLabel::mul_add_guard_shared));
            a.cbz(CARG1, resolve_drux_label(fail, disp1MB));
        } else {
            emit_fragment_call(fragment(adding_zero ? DruxGlobalLabel::mul_body_shared
                                                    : DruxGlobalLabel::mul_add_body_shared));
        }
        // With a literal operand the fragment call is the whole operation, so the inline
        // multiplication is left out.
        if (literal_operand) {
            a.bind(done);
            store_to_register(dst, CARG1);
            return;
        }
        a.b(done);
    }
    a.bind(small);
    comment("%s", inline_text);

    // The operands are where they were fetched, before any slow path.
    a.and_(SCRATCH3, l.reg, imm(~(UWord)TAG_IMMED1_MASK));
    // The ranges rule out overflow, so one 64-bit operation gives the tagged result: the masked
    // factor has zero tag bits and the addend supplies the tag.
    if (product_small && sum_small) {
        if (adding_zero)
            a.mov(SCRATCH1, imm(SMALL_ZERO));
        if (shift >= 1) {
            comment("optimized multiplication by replacing with left shift");
            a.add(CARG1, addend, SCRATCH3, arm::lsl(shift));
        } else {
            untagged_factor();
            a.madd(CARG1, SCRATCH3, SCRATCH4, addend);
        }
        comment("skipped test for small result");
    } else {
        // The 128-bit product: low word CARG1, high word SCRATCH2.
        if (shift >= 1) {
            comment("optimized multiplication by replacing with left shift");
            a.lsl(CARG1, SCRATCH3, imm(shift));
            // The high word receives the bits shifted out of the low one, with the sign: for a
            // shift of 3 it is the operand shifted right by 61. A shift of 0 would need a right
            // shift by 64, which cannot be encoded, hence the separate case below.
            a.asr(SCRATCH2, SCRATCH3, imm(64 - shift));
        } else if (shift == 0) {
            comment("optimized multiplication by one");
            a.mov(CARG1, SCRATCH3);
            a.asr(SCRATCH2, SCRATCH3, imm(63));
        } else {
            untagged_factor();
            a.mul(CARG1, SCRATCH3, SCRATCH4);
            a.smulh(SCRATCH2, SCRATCH3, SCRATCH4);
        }
        if (adding_zero) {
            // The low four bits are zero: no carry.
            a.add(CARG1, CARG1, imm(SMALL_ZERO));
        } else {
            // The addend must be widened to 128 bits before the addition. Its high word is the
            // sign, which is known to be zero when the range starts at 1 or more.
            auto [amin, amax] = getIntRange(src4);
            Gp high = ZERO;
            if (amin < 1) {
                a.asr(SCRATCH3, addend, imm(63));
                high = SCRATCH3;
            }
            // The carry out of the low word goes into the high one through the flags, so nothing
            // that sets flags may come between these two.
            a.adds(CARG1, CARG1, addend);
            a.adc(SCRATCH2, SCRATCH2, high);
        }
        comment("test whether the result fits in a small");
        // The result fits when the high word is just the sign extension of the low one. Since the
        // low word is already shifted and tagged, fitting 64 bits here is the same as fitting a
        // small. A low word with a clear top bit and a high word of 1 goes to the bignum fragment,
        // which reads both registers as they stand.
        a.asr(SCRATCH3, CARG1, imm(63));
        a.cmp(SCRATCH2, SCRATCH3);
        a.b_eq(done);
        emit_fragment_call(fragment(DruxGlobalLabel::int128_to_big_shared));
    }
    a.bind(done);
    store_to_register(dst, CARG1);
}

// CARG2, CARG3 the factors, CARG4 the addend. The result in CARG1, or
// raises: naming + with the product and the addend when the product was
// made and the addition failed, else * with the factors.
void DruxGlobalAssembler::emit_mul_add_body_shared()
{
    // The frame record keeps the return address across the runtime call, and XREG4 and XREG5 wait
    // in their memory slots. Each path restores all of these before it returns or raises. The
    // factors are kept in TMP_MEM1 and the slot after it for the exception's arguments.
    Label multiply_only = a.newLabel(), add_error = a.newLabel(), mul_error = a.newLabel(), raise = a.newLabel();
    a.stp(a64::x29, a64::x30, arm::ptr_pre(a64::sp, -16));
    a.mov(a64::x29, a64::sp);
    a.stp(XREG4, XREG5, getXRef(4));
    a.stp(CARG2, CARG3, TMP_MEM1);
    a.mov(CARG1, CUR_PROC);
    // A zero addend is not added at all, so a failure is reported as one of the multiplication.
    a.cmp(CARG4, imm(SMALL_ZERO));
    a.b_eq(multiply_only);

    // The addend sits right after the product slot, so that the error path can load both as the
    // arguments of + with one pair load.
    a.str(CARG4, TMP_MEM4);
    // The product slot starts as the non-value, so that a failure before
    // any product reads as one of the multiplication.
    a.str(ZERO, TMP_MEM3);
    // CARG5 is the address of the third temporary slot, 16 bytes in, through which the product is
    // reported.
    add_imm(CARG5, SCHED_REGS, QRTS_SCHED_REGS_TMP_MEM_OFFSET + 16);
    runtime_call((const void*)qrts_mul_add);
    a.ldp(XREG4, XREG5, getXRef(4));
    a.ldp(a64::x29, a64::x30, arm::ptr_post(a64::sp, 16));
    a.cbz(CARG1, add_error);
    a.ret(a64::x30);

    a.bind(multiply_only);
    runtime_call((const void*)qrts_mixed_times);
    a.ldp(XREG4, XREG5, getXRef(4));
    a.ldp(a64::x29, a64::x30, arm::ptr_post(a64::sp, 16));
    a.cbz(CARG1, mul_error);
    a.ret(a64::x30);

    a.bind(add_error);
    // A nonzero product means the addition failed, so + is raised with product and addend. With
    // zero there the code falls through, and both the arguments and the function are replaced by
    // those of the multiplication.
    a.ldp(XREG0, XREG1, TMP_MEM3);
    a.mov(CARG4, imm((UWord)&plus_mfa));
    a.cbnz(XREG0, raise);

    a.bind(mul_error);
    a.ldp(XREG0, XREG1, TMP_MEM1);
    a.mov(CARG4, imm((UWord)&times_mfa));

    a.bind(raise);
    a.b(labels[(int)DruxGlobalLabel::raise_exception]);
}

// The same entry; the result in CARG1, or 0 for a failure. Multiplies and
// adds in two steps, adding even 0.
void DruxGlobalAssembler::emit_mul_add_guard_shared()
{
    Label done = a.newLabel();
    // The addend has to survive the first runtime call, so it waits in memory.
    a.str(CARG4, TMP_MEM1);
    a.stp(a64::x29, a64::x30, arm::ptr_pre(a64::sp, -16));
    a.mov(a64::x29, a64::sp);
    a.stp(XREG4, XREG5, getXRef(4));
    a.mov(CARG1, CUR_PROC);
    runtime_call((const void*)qrts_mixed_times);
    // A failed multiplication leaves 0 in CARG1, which is already the fragment's failure result,
    // so the shared exit needs no further work.
    a.cbz(CARG1, done);
    // The product must leave CARG1 before the process pointer is loaded there for the second call.
    a.mov(CARG2, CARG1);
    a.ldr(CARG3, TMP_MEM1);
    a.mov(CARG1, CUR_PROC);
    runtime_call((const void*)qrts_mixed_plus);
    a.bind(done);
    a.ldp(XREG4, XREG5, getXRef(4));
    a.ldp(a64::x29, a64::x30, arm::ptr_post(a64::sp, 16));
    a.ret(a64::x30);
}

void DruxGlobalAssembler::emit_mul_body_shared()
{
    // A zero addend sends the shared body down its multiply-only way. The plain branch leaves x30
    // alone, so that fragment returns directly to this one's caller.
    a.mov(CARG4, imm(SMALL_ZERO));
    a.b(labels[(int)DruxGlobalLabel::mul_add_body_shared]);
}

void DruxGlobalAssembler::emit_mul_guard_shared()
{
    // The guard variant still performs the addition, with this zero. It too is entered by a branch
    // and returns to the original caller.
    a.mov(CARG4, imm(SMALL_ZERO));
    a.b(labels[(int)DruxGlobalLabel::mul_add_guard_shared]);
}

// The tagged 128-bit value in SCRATCH2 (high) and CARG1 (low), which does
// not fit a small: the bignum in CARG1.
void DruxGlobalAssembler::emit_int128_to_big_shared()
{
    Label positive = a.newLabel();
    // Shifts the 128-bit value right by the four tag bits: the low word takes its top four bits
    // from SCRATCH2. This must be done before CARG1 is overwritten with the process pointer.
    a.extr(CARG3, SCRATCH2, CARG1, imm(TAG_IMMED1_SIZE));
    a.asr(CARG4, SCRATCH2, imm(TAG_IMMED1_SIZE));
    a.mov(CARG1, CUR_PROC);
    // The sign is passed separately as 1 or 0, and the two words carry the magnitude.
    a.lsr(CARG2, CARG4, imm(63));
    a.tbz(CARG4, 63, positive);
    // The magnitude of a negative value.
    a.negs(CARG3, CARG3);
    // Uses the carry of the low word's negation. For -2^64 the words are -1 and 0; the low word
    // stays 0 and the high one becomes 1.
    a.ngc(CARG4, CARG4);
    a.bind(positive);
    a.stp(a64::x29, a64::x30, arm::ptr_pre(a64::sp, -16));
    a.mov(a64::x29, a64::sp);
    a.stp(XREG4, XREG5, getXRef(4));
    runtime_call((const void*)drux_jit_int128_to_big);
    a.ldp(XREG4, XREG5, getXRef(4));
    a.ldp(a64::x29, a64::x30, arm::ptr_post(a64::sp, 16));
    a.ret(a64::x30);
}

// ---------------------------------------------------------------------------
// Integer division

void DruxModuleAssembler::emit_div_rem_literal(Sint64 divisor, const ArgVal& lhs, Gp src, const Gp& quotient,
                                               const Gp& remainder, const Label* not_small, bool need_quotient,
                                               bool need_remainder)
{
    // SCRATCH6 holds the tag for the final or.
    bool tag_loaded = false;
    // A caller that has proved the dividend small passes null. Otherwise a passed test leaves
    // exactly the small tag in SCRATCH6, so it need not be loaded again. The jump is taken before
    // a result register is written, so the caller's operands are still intact at its label.
    if (not_small) {
        a.and_(SCRATCH6, src, imm(TAG_IMMED1_MASK));
        a.cmp(SCRATCH6, imm(TAG_IMMED1_SMALL));
        a.b_ne(*not_small);
        tag_loaded = true;
    }
    auto load_tag = [&] {
        if (!tag_loaded)
            a.mov(SCRATCH6, imm(TAG_IMMED1_SMALL));
        tag_loaded = true;
    };
    // The quotient is written first, and the remainder still needs the dividend afterwards. A
    // remainder register equal to the source needs no copy, as it is written last.
    if (need_quotient && need_remainder && quotient == src) {
        a.mov(SCRATCH5, src);
        src = SCRATCH5;
    }

    if (divisor > 0 && std::has_single_bit((Uint64)divisor)) {
        const int k = std::countr_zero((Uint64)divisor);
        auto [min, max] = getIntRange(lhs);
        // The minimum counts when it is really known: from a constant or a type with a lower
        // bound.
        bool non_negative = (lhs.isSmall() || has_lower_bound(lhs)) && min >= 0;
        if (non_negative) {
            if (need_quotient) {
                comment("optimized div by replacing with right shift");
                load_tag();
                // Shifts the tagged word as it is and lets the or restore the tag bits: 29 div 4
                // is 479 >> 2 = 119, and 119 | 15 = 127, the small 7.
                a.orr(quotient, SCRATCH6, src, arm::lsr(k));
            }
            if (need_remainder) {
                comment("optimized rem by replacing with masking");
                // The mask keeps the tag and the low k bits of the value: for 29 rem 4, 479 & 63 =
                // 31, the small 1.
                a.and_(remainder, src, imm(((UWord)1 << (k + TAG_IMMED1_SIZE)) - 1));
            }
            return;
        }
        if (need_quotient)
            comment("optimized div by replacing with right shift");
        // Negative dividends are biased so that the shift rounds towards zero.
        if (divisor == 2) {
            // Adding the sign bit is enough here, because the tag bits are all ones and the carry
            // runs through them into the value. For -3 the word -33 becomes -32, which is -2
            // untagged, and halving gives -1.
            a.add(SCRATCH3, src, src, arm::lsr(63));
        } else {
            // The bias is the divisor less one, scaled past the tag, and is selected for negative
            // words. For -7 div 4, -97 + 48 = -49; shifted right by 2 and tagged, that is the
            // small -1.
            add_imm(SCRATCH1, src, (Sint64)16 * (divisor - 1));
            a.cmp(src, imm(0));
            a.csel(SCRATCH3, SCRATCH1, src, arm::CondCode::kLT);
        }
        if (need_quotient) {
            load_tag();
            a.orr(quotient, SCRATCH6, SCRATCH3, arm::asr(k));
        }
        if (need_remainder) {
            comment("optimized rem by replacing with subtraction");
            // Clears the tag and the low k value bits, leaving the multiple of the divisor without
            // a tag, so the subtraction keeps the tag of src. For -7 rem 4, -49 masks to -64, and
            // -97 + 64 = -33, the small -3.
            a.and_(SCRATCH1, SCRATCH3, imm((UWord)-16 << k));
            a.sub(remainder, src, SCRATCH1);
        }
        return;
    }

    // No overflow: the divisor is neither 0 nor -1.
    a.asr(SCRATCH1, src, imm(TAG_IMMED1_SIZE));
    a.mov(SCRATCH2, imm(divisor));
    // The remainder is computed from the untagged quotient, so the tagging has to wait until after
    // it. For -7 and 3 the quotient is -2 and the remainder -7 + 6 = -1. The quotient register is
    // written even if just the remainder is wanted.
    a.sdiv(quotient, SCRATCH1, SCRATCH2);
    if (need_remainder)
        a.msub(remainder, quotient, SCRATCH2, SCRATCH1);
    load_tag();
    if (need_quotient)
        a.orr(quotient, SCRATCH6, quotient, arm::lsl(TAG_IMMED1_SIZE));
    if (need_remainder)
        a.orr(remainder, SCRATCH6, remainder, arm::lsl(TAG_IMMED1_SIZE));
}

// Two operands that name one register (whatever types they carry).
static bool same_register(const ArgVal& x, const ArgVal& y) { return x.kind == y.kind && x.regNumber() == y.regNumber(); }

// A divisor taken inline: a small immediate but 0 and -1.
static bool literal_divisor(const ArgVal& rhs, Sint64* divisor)
{
    if (!rhs.isSmall())
        return false;
    *divisor = signed_val(rhs.value);
    // Zero must reach the fragment to fail there, and MIN_SMALL divided by -1 is not a small. The
    // output is meaningful when this returns true.
    return *divisor != 0 && *divisor != -1;
}

// Common to the four integer division emitters. A small dividend with an inline divisor is divided
// entirely in place; otherwise the shared fragment does the work, preceded by an inline attempt if
// the divisor allows one. The flags tell which results are stored, and mfa is the function named
// if a body call fails.
void DruxModuleAssembler::emit_div_rem(const ArgLabel& fail, const ArgSource& lhs, const ArgSource& rhs,
                                       const QrtsCodeMFA_* mfa, const ArgVal& quotient, const ArgVal& remainder,
                                       bool need_quotient, bool need_remainder)
{
    Sint64 divisor;
    const bool literal = literal_divisor(rhs, &divisor);
    if (always_small(lhs) && literal) {
        FetchedArg l = fetch_arg_into(lhs, CARG2);
        auto result_register = [&](bool needed, const ArgVal& dst, const Gp& scratch) -> Gp {
            return needed && dst.isRegisterBacked() ? Gp(XREG[dst.regNumber()]) : scratch;
        };
        // Results go straight to register-backed destinations. One that is not needed, or that
        // lives in memory, is produced in CARG1 or CARG2.
        Gp q = result_register(need_quotient, quotient, CARG1);
        Gp r = result_register(need_remainder, remainder, CARG2);
        comment("skipped test for smalls operands and overflow");
        emit_div_rem_literal(divisor, lhs, l.reg, q, r, nullptr, need_quotient, need_remainder);
        auto settle = [&](const ArgVal& dst, const Gp& reg) {
            // The value is already in place, so all that remains is to drop what the cache knew
            // about the register.
            if (dst.isRegisterBacked())
                cache.forget(reg);
            else
                store_to_register(ArgRegister(dst), reg);
        };
        if (need_quotient)
            settle(quotient, q);
        if (need_remainder)
            settle(remainder, r);
        return;
    }

    Label generic = a.newLabel(), done = a.newLabel();
    auto [l, r] = fetch_two_args(lhs, CARG2, rhs, CARG3);
    if (literal) {
        // The inline results are placed in CARG1 and CARG2, just where the fragment leaves its
        // own, so both ways can join at done.
        emit_div_rem_literal(divisor, lhs, l.reg, CARG1, CARG2, &generic, need_quotient, need_remainder);
        a.b(done);
    }
    a.bind(generic);
    move_pair(CARG2, CARG3, l.reg, r.reg);
    if (fail.value != 0) {
        emit_fragment_call(fragment(DruxGlobalLabel::int_div_rem_guard_shared));
        // The fragment reports failure in the flags, so the branch must follow the call directly.
        a.b_eq(resolve_drux_label(fail, disp1MB));
    } else {
        load_pooled_word(CARG4, embed_constant(ArgVal(ArgValKind::Word, (UWord)mfa), disp32K));
        emit_fragment_call(fragment(DruxGlobalLabel::int_div_rem_body_shared));
    }
    a.bind(done);
    if (need_quotient)
        store_to_register(ArgRegister(quotient), CARG1);
    if (need_remainder)
        store_to_register(ArgRegister(remainder), CARG2);
}

void DruxModuleAssembler::emit_i_int_div(const ArgLabel& fail, const ArgWord& live, const ArgSource& lhs,
                                         const ArgSource& rhs, const ArgRegister& dst)
{
    emit_div_rem(fail, lhs, rhs, &div_mfa, dst, dst, true, false);
}

void DruxModuleAssembler::emit_i_rem(const ArgLabel& fail, const ArgWord& live, const ArgSource& lhs,
                                     const ArgSource& rhs, const ArgRegister& dst)
{
    emit_div_rem(fail, lhs, rhs, &rem_mfa, dst, dst, false, true);
}

void DruxModuleAssembler::emit_i_div_rem(const ArgLabel& fail, const ArgWord& live, const ArgSource& lhs,
                                         const ArgSource& rhs, const ArgRegister& quotient,
                                         const ArgRegister& remainder)
{
    // If both results name one register, the remainder is the one kept and the quotient is not
    // stored. A failure is reported as one of div.
    emit_div_rem(fail, lhs, rhs, &div_mfa, quotient, remainder, !same_register(quotient, remainder), true);
}

void DruxModuleAssembler::emit_i_rem_div(const ArgLabel& fail, const ArgWord& live, const ArgSource& lhs,
                                         const ArgSource& rhs, const ArgRegister& remainder,
                                         const ArgRegister& quotient)
{
    // The mirror case: with a shared destination the quotient is kept, and a failure names rem.
    emit_div_rem(fail, lhs, rhs, &rem_mfa, quotient, remainder, true, !same_register(remainder, quotient));
}

// The dividend in CARG2, the divisor in CARG3: quotient in CARG1 and
// remainder in CARG2, the flags NE; EQ for a failure (guard), or the
// failure raised naming CARG4's function (body).
void DruxGlobalAssembler::emit_int_div_rem_common(bool body)
{
    Label zero = a.newLabel(), generic = a.newLabel(), error = a.newLabel();
    // Computed before any test: the common case runs straight through. A
    // zero divisor gives 0 without a trap.
    a.asr(SCRATCH1, CARG2, imm(TAG_IMMED1_SIZE));
    a.asr(SCRATCH2, CARG3, imm(TAG_IMMED1_SIZE));
    a.sdiv(SCRATCH3, SCRATCH1, SCRATCH2);
    a.msub(SCRATCH4, SCRATCH3, SCRATCH2, SCRATCH1);

    a.cmp(CARG3, imm(SMALL_ZERO));
    a.b_eq(zero);
    // The tag bits of the AND are all set when both operands are smalls; otherwise the results
    // above are meaningless and are discarded.
    a.and_(SCRATCH1, CARG2, CARG3);
    a.and_(SCRATCH1, SCRATCH1, imm(TAG_IMMED1_MASK));
    a.cmp(SCRATCH1, imm(TAG_IMMED1_SMALL));
    a.b_ne(generic);
    // Only MIN_SMALL div -1 leaves the small range.
    a.asr(SCRATCH1, SCRATCH3, imm(SMALL_BITS - 1));
    // The shifted quotient is 0 or -1 when it fits and 1 for that single overflow. Falling through
    // also leaves the flags NE, which is the success signal; the moves and ors up to the return do
    // not change them.
    a.cmp(SCRATCH1, imm(1));
    a.b_ge(generic);
    a.mov(SCRATCH1, imm(TAG_IMMED1_SMALL));
    a.orr(CARG1, SCRATCH1, SCRATCH3, arm::lsl(TAG_IMMED1_SIZE));
    a.orr(CARG2, SCRATCH1, SCRATCH4, arm::lsl(TAG_IMMED1_SIZE));
    a.ret(a64::x30);

    a.bind(zero);
    if (body) {
        a.mov(SCRATCH1, imm(QRTS_FREASON_BADARITH));
        a.str(SCRATCH1, getProcRef(DRUX_PROC_FREASON_OFFSET));
        // The operands become the arguments of the report, and CARG4 still holds the function
        // passed by the caller.
        a.mov(XREG0, CARG2);
        a.mov(XREG1, CARG3);
        a.b(labels[(int)DruxGlobalLabel::raise_exception]);
    } else {
        // The flags are still EQ from the divisor test.
        a.ret(a64::x30);
    }

    a.bind(generic);
    a.stp(a64::x29, a64::x30, arm::ptr_pre(a64::sp, -16));
    a.mov(a64::x29, a64::sp);
    a.stp(XREG4, XREG5, getXRef(4));
    // The body variant needs the operands and the function again if the call fails. They take the
    // first three temporary slots, leaving the last two for the results.
    if (body) {
        a.stp(CARG2, CARG3, TMP_MEM1);
        a.str(CARG4, TMP_MEM3);
    }
    a.mov(CARG1, CUR_PROC);
    // The addresses of the fourth and fifth slots, where the runtime function stores quotient and
    // remainder.
    add_imm(CARG4, SCHED_REGS, QRTS_SCHED_REGS_TMP_MEM_OFFSET + 24);
    add_imm(CARG5, SCHED_REGS, QRTS_SCHED_REGS_TMP_MEM_OFFSET + 32);
    runtime_call((const void*)qrts_int_div_rem);
    a.ldp(XREG4, XREG5, getXRef(4));
    a.ldp(a64::x29, a64::x30, arm::ptr_post(a64::sp, 16));
    // The status must be compared before CARG1 is reloaded with the quotient. The load leaves the
    // flags alone, so the guard variant can return them as its answer: EQ for a status of 0.
    a.cmp(CARG1.w(), imm(0));
    a.ldp(CARG1, CARG2, TMP_MEM4);
    if (!body) {
        a.ret(a64::x30);
        return;
    }
    a.b_eq(error);
    a.ret(a64::x30);
    a.bind(error);
    a.ldp(XREG0, XREG1, TMP_MEM1);
    a.ldr(CARG4, TMP_MEM3);
    a.b(labels[(int)DruxGlobalLabel::raise_exception]);
}

void DruxGlobalAssembler::emit_int_div_rem_guard_shared() { emit_int_div_rem_common(false); }
void DruxGlobalAssembler::emit_int_div_rem_body_shared() { emit_int_div_rem_common(true); }

// ---------------------------------------------------------------------------
// Float division: always the term layer's.

void DruxModuleAssembler::emit_i_m_div(const ArgLabel& fail, const ArgWord& live, const ArgSource& lhs,
                                       const ArgSource& rhs, const ArgRegister& dst)
{
    Label next = a.newLabel();
    auto [l, r] = fetch_two_args(lhs, CARG2, rhs, CARG3);
    move_pair(CARG2, CARG3, l.reg, r.reg);
    // XREG4 and XREG5 are saved around the call as far as live requires, and reloaded before the
    // result is tested, so the success and failure ways both find them restored.
    save_x45(live);
    a.mov(CARG1, CUR_PROC);
    emit_fragment_call((const void*)qrts_mixed_div);
    reload_x45(live);
    if (fail.value != 0) {
        a.cbz(CARG1, resolve_drux_label(fail, disp1MB));
    } else {
        a.cbnz(CARG1, next);
        // The argument registers do not survive the call, so the operands are fetched afresh from
        // their sources for the exception.
        auto [l2, r2] = fetch_two_args(lhs, CARG2, rhs, CARG3);
        move_pair(XREG0, XREG1, l2.reg, r2.reg);
        emit_raise_exception(&slash_mfa);
    }
    a.bind(next);
    store_to_register(dst, CARG1);
}

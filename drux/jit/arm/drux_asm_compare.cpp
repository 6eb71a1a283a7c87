// Equality, ordering and range tests: inline word and tag tests where the
// operands' types or a literal decide, small integers compared as words,
// and shared fragments for the rest (floats and atoms settled inside the
// fragment, everything else by the term layer's comparison).
#include <bit>

#include "drux/jit/arm/drux_asm_global.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_map.h"

using namespace asmjit;

// Bit 2 of a bignum's header is its sign.
static_assert(_BIG_SIGN_BIT == 4);

void DruxModuleAssembler::move_pair(const Gp& d1, const Gp& d2, const Gp& r1, const Gp& r2)
{
    if (r2 == d1) {
        if (r1 == d2) {
            a.mov(ADDR_SCRATCH, d1);
            mov_and_forget(d1, d2);
            mov_and_forget(d2, ADDR_SCRATCH);
            return;
        }
        mov_and_forget(d2, d1);
        if (r1 != d1)
            mov_and_forget(d1, r1);
        return;
    }
    if (r1 != d1)
        mov_and_forget(d1, r1);
    if (r2 != d2)
        mov_and_forget(d2, r2);
}

// ---------------------------------------------------------------------------
// Ordering

void DruxModuleAssembler::emit_compare_terms(const ArgVal& x, const Gp& xr, const ArgVal& y, const Gp& yr,
                                             bool identical)
{
    const void* compare = fragment(DruxGlobalLabel::arith_compare_shared);
    Label done = a.newLabel();
    if (x.isLiteral() || y.isLiteral()) {
        comment("skipped test for small because one operand is never small");
        if (identical) {
            a.cmp(xr, yr);
            a.b_eq(done);
        }
        move_to_cargs(xr, yr);
        emit_fragment_call(compare);
        a.bind(done);
        return;
    }

    bool xs = always_small(x), ys = always_small(y);
    // The word whose tag shows that both are small (SCRATCH1 when both
    // need testing), the flags left alone.
    auto both_word = [&]() -> Gp {
        if (ys)
            return xr;
        if (xs)
            return yr;
        a.and_(SCRATCH1, xr, yr);
        return SCRATCH1;
    };
    if (!union_inside(getTypeUnion(x), DRUX_INTEGER_OR_BOXED) || !union_inside(getTypeUnion(y), DRUX_INTEGER_OR_BOXED)) {
        // Two smalls branch over the call to their own compare, which
        // falls into the caller's branch on the flags: the fast path takes
        // one branch before that one. (The call first and the compare of
        // smalls behind a branch around it took two.)
        Label smalls = a.newLabel();
        if (!xs && !ys) {
            a.cmp(xr, yr);
            a.b_eq(done);
        }
        Gp word = both_word();
        a.and_(SCRATCH1, word, imm(TAG_IMMED1_MASK));
        a.cmp(SCRATCH1, imm(TAG_IMMED1_SMALL));
        a.b_eq(smalls);
        move_to_cargs(xr, yr);
        emit_fragment_call(compare);
        a.b(done);
        a.bind(smalls);
        a.cmp(xr, yr);
        a.bind(done);
        return;
    } else {
        // A term that is not boxed can only be a small integer.
        a.cmp(xr, yr);
        comment("simplified small test since all other types are boxed");
        branch_if_not_boxed(done, both_word());
    }
    move_to_cargs(xr, yr);
    emit_fragment_call(compare);
    a.bind(done);
}

void DruxModuleAssembler::emit_ordering_test(const ArgLabel& fail, const ArgSource& x, const ArgSource& y, bool ge)
{
    // The test fails on this condition of comparing X with Y.
    const arm::CondCode fails = ge ? arm::CondCode::kLT : arm::CondCode::kGE;
    auto branch_fail = [&] { a.b(fails, resolve_drux_label(fail, disp1MB)); };

    bool xs = always_small(x), ys = always_small(y);
    if (ge && xs && y.isSmall()) {
        FetchedArg xa = fetch_arg(x);
        comment("simplified compare because one operand is an immediate small");
        cmp_imm(xa.reg, (Sint64)y.value);
        branch_fail();
        return;
    }
    if (ge && x.isSmall() && ys) {
        FetchedArg ya = fetch_arg(y);
        comment("simplified compare because one operand is an immediate small");
        cmp_imm(ya.reg, (Sint64)x.value);
        a.b_gt(resolve_drux_label(fail, disp1MB));
        return;
    }

    // A small immediate against a register that may hold any term: the
    // word comparison and the register's tag test share the branch to the
    // failure, taken by a small that fails; a small that passes takes one
    // more branch, over the general comparison, which alone needs the
    // immediate in a register.
    bool imm_right = y.isSmall() && x.isRegister() && !xs && !known_integer(x);
    if (against_natural(x, y)) {
        emit_register_against_natural(fail, x, y.value, ge);
        return;
    }
    if (imm_right || (x.isSmall() && y.isRegister() && !ys && !known_integer(y))) {
        // When the test fails for comparing the register with the immediate.
        const arm::CondCode reg_fails = imm_right ? fails : ge ? arm::CondCode::kGT : arm::CondCode::kLE;
        const UWord literal = imm_right ? y.value : x.value;
        FetchedArg other = fetch_arg_into(imm_right ? x : y, CARG1);
        Label passes = a.newLabel();
        a.and_(SCRATCH1, other.reg, imm(TAG_IMMED1_MASK));
        cmp_imm(other.reg, (Sint64)literal);
        a.ccmp(SCRATCH1, imm(TAG_IMMED1_SMALL), imm(0), imm((int)reg_fails));
        a.b_eq(resolve_drux_label(fail, disp1MB));
        a.cmp(SCRATCH1, imm(TAG_IMMED1_SMALL));
        a.b_eq(passes);
        if (imm_right) {
            if (other.reg != CARG1)
                mov_and_forget(CARG1, other.reg);
            mov_small_imm(CARG2, literal);
        } else {
            mov_and_forget(CARG2, other.reg);
            mov_small_imm(CARG1, literal);
        }
        emit_fragment_call(fragment(DruxGlobalLabel::arith_compare_shared));
        branch_fail();
        a.bind(passes);
        return;
    }

    auto [xa, ya] = fetch_two_args(x, CARG1, y, CARG2);
    const Gp xr = xa.reg, yr = ya.reg;
    if (xs && ys) {
        comment("skipped test for small operands since they are always small");
        a.cmp(xr, yr);
        branch_fail();
        return;
    }

    // A known integer that is boxed is a bignum, of the sign its bound
    // allows: above every small with a lower bound, below with an upper.
    // The test's outcome for it is then known without a call.
    auto sign_shortcut = [&](const Gp& big, bool big_is_rhs, bool positive) {
        bool big_greater = positive;
        bool holds = (big_is_rhs == big_greater) != ge;
        const char* side = big_is_rhs ? "RHS" : "LHS";
        if (holds) {
            comment("simplified test because it always succeeds when %s is a bignum", side);
            Label next = a.newLabel();
            a.tbz(big, 0, next);
            a.cmp(xr, yr);
            branch_fail();
            a.bind(next);
        } else {
            comment("simplified test because it always fails when %s is a bignum", side);
            a.tbz(big, 0, resolve_drux_label(fail, disp32K));
            a.cmp(xr, yr);
            branch_fail();
        }
    };
    if (xs && known_integer(y) && has_lower_bound(y))
        return sign_shortcut(yr, true, true);
    if (xs && known_integer(y) && has_upper_bound(y))
        return sign_shortcut(yr, true, false);
    if (ys && known_integer(x)) {
        bool lower = has_lower_bound(x), upper = has_upper_bound(x);
        // Either bound decides; the order only matters with both.
        if (ge && upper)
            return sign_shortcut(xr, false, false);
        if (lower)
            return sign_shortcut(xr, false, true);
        if (upper)
            return sign_shortcut(xr, false, false);
    }
    if (ge && ((known_integer(x) && ys) || (xs && known_integer(y)))) {
        // A bignum's sign decides against a small.
        comment("simplified small test for known integer");
        bool big_x = known_integer(x) && ys;
        const Gp& big = big_x ? xr : yr;
        Label bignum = a.newLabel(), next = a.newLabel();
        a.tbz(big, 0, bignum);
        a.cmp(xr, yr);
        a.b_ge(next);
        a.b(resolve_drux_label(fail, disp128MB));
        a.bind(bignum);
        a.ldur(SCRATCH1, arm::ptr(big, -TAG_PRIMARY_BOXED));
        if (big_x)
            a.tbnz(SCRATCH1, 2, resolve_drux_label(fail, disp32K));  // a negative bignum is less
        else
            a.tbz(SCRATCH1, 2, resolve_drux_label(fail, disp32K));  // a positive bignum is greater
        a.bind(next);
        return;
    }

    emit_compare_terms(x, xr, y, yr, !(ge && (x.isLiteral() || y.isLiteral())));
    branch_fail();
}

bool DruxModuleAssembler::against_natural(const ArgSource& x, const ArgSource& y)
{
    return y.isSmall() && x.isRegister() && !always_small(x) && !known_integer(x) && (Sint64)y.value >= 0;
}

// A register that may hold any term against a small immediate of at least
// 0, without setting flags (an emulator pays for every flag an instruction
// sets). D = X - Literal has a zero low nibble exactly when X is small, and
// is then 16 times the difference of the values, unless X is negative,
// where it may overflow: X's sign, spread over the word and or-ed in, makes
// such an X below the literal whatever D is. So D | X >> 63 (arithmetic)
// with only its sign and low nibble kept is 0 exactly for a small at or
// above the literal; of the others, the smalls are those with a zero
// nibble in D. The rest go through the general comparison.
void DruxModuleAssembler::emit_register_against_natural(const ArgLabel& fail, const ArgSource& x, UWord literal,
                                                         bool ge)
{
    constexpr UWord SIGN_AND_TAG = ((UWord)1 << 63) | TAG_IMMED1_MASK;
    FetchedArg other = fetch_arg_into(x, CARG1);
    const int sole_label = raInLR && !leafPads.count((int)fail.value) ? (int)fail.value : -1;
    Label fails = raInLR ? resolve_label(leaf_target(fail), disp1MB, nullptr) : resolve_drux_label(fail, disp1MB);
    sub_imm(SCRATCH1, other.reg, (Sint64)literal);
    a.orr(SCRATCH2, SCRATCH1, other.reg, arm::asr(63));
    a.and_(SCRATCH2, SCRATCH2, imm(SIGN_AND_TAG));
    if (!ge) {
        a.cbz(SCRATCH2, fails);
        belowNatural = {true, other.reg, literal, fails, x, sole_label};
        if (!deferBelowNatural)
            finish_below_natural();
        return;
    }
    Label passes = a.newLabel();
    a.cbz(SCRATCH2, passes);
    a.and_(SCRATCH2, SCRATCH1, imm(TAG_IMMED1_MASK));
    a.cbz(SCRATCH2, fails);
    if (other.reg != CARG1)
        mov_and_forget(CARG1, other.reg);
    mov_small_imm(CARG2, literal);
    emit_fragment_call(fragment(DruxGlobalLabel::arith_compare_shared));
    a.b(arm::CondCode::kLT, fails);
    a.bind(passes);
}

// On a leaf path the call keeps the return address on the stack meanwhile.
void DruxModuleAssembler::compare_below_natural()
{
    if (belowNatural.reg != CARG1)
        mov_and_forget(CARG1, belowNatural.reg);
    mov_small_imm(CARG2, belowNatural.literal);
    if (raInLR)
        a.str(a64::x30, arm::ptr_pre(STOP, -8));
    emit_fragment_call(fragment(DruxGlobalLabel::arith_compare_shared));
    if (raInLR)
        a.ldr(a64::x30, arm::ptr_post(STOP, 8));
    a.b(arm::CondCode::kGE, belowNatural.fails);
}

void DruxModuleAssembler::finish_below_natural()
{
    Label passes = a.newLabel();
    belowNatural.pending = false;
    a.and_(SCRATCH2, SCRATCH1, imm(TAG_IMMED1_MASK));
    a.cbz(SCRATCH2, passes);
    compare_below_natural();
    a.bind(passes);
}

void DruxModuleAssembler::emit_is_lt(const ArgLabel& fail, const ArgSource& x, const ArgSource& y)
{
    emit_ordering_test(fail, x, y, false);
}

void DruxModuleAssembler::emit_is_ge(const ArgLabel& fail, const ArgSource& x, const ArgSource& y)
{
    emit_ordering_test(fail, x, y, true);
}

// Flags of comparing CARG1 with CARG2 in term order, numbers by value: EQ,
// LT, or GE otherwise. Two floats and two atoms are settled here; X4 and
// X5 are kept across the calls of the others.
void DruxGlobalAssembler::emit_arith_compare_shared()
{
    Label not_both = a.newLabel(), generic = a.newLabel();
    a.orr(SCRATCH1, CARG1, CARG2);
    a.tbnz(SCRATCH1, 0, not_both);

    a.ldur(SCRATCH2, arm::ptr(CARG1, -TAG_PRIMARY_BOXED));
    a.ldur(SCRATCH3, arm::ptr(CARG2, -TAG_PRIMARY_BOXED));
    a.mov(SCRATCH5, imm(HEADER_FLONUM));
    a.cmp(SCRATCH2, SCRATCH5);
    a.ccmp(SCRATCH3, SCRATCH5, imm(0), imm((int)arm::CondCode::kEQ));
    a.b_ne(generic);
    a.ldur(a64::d0, arm::ptr(CARG1, DRUX_BOXED_WORD1));
    a.ldur(a64::d1, arm::ptr(CARG2, DRUX_BOXED_WORD1));
    a.fcmpe(a64::d0, a64::d1);
    a.ret(a64::x30);

    a.bind(not_both);
    a.and_(SCRATCH1, CARG1, imm(TAG_IMMED2_MASK));
    a.sub(SCRATCH1, SCRATCH1, imm(TAG_IMMED2_ATOM));
    a.and_(SCRATCH2, CARG2, imm(TAG_IMMED2_MASK));
    a.sub(SCRATCH2, SCRATCH2, imm(TAG_IMMED2_ATOM));
    a.orr(SCRATCH1, SCRATCH1, SCRATCH2);
    a.cbnz(SCRATCH1, generic);
    emit_light_call([&] { runtime_call((const void*)qrts_cmp_atoms); });
    a.ret(a64::x30);

    a.bind(generic);
    emit_light_call([&] { cmp_compound_call("qrts_cmp_compound(X, Y, 0, 0);"); });
    a.ret(a64::x30);
}

void DruxGlobalAssembler::emit_light_call(const std::function<void()>& call)
{
    a.stp(a64::x29, a64::x30, arm::ptr_pre(a64::sp, -16));
    a.mov(a64::x29, a64::sp);
    a.stp(XREG4, XREG5, getXRef(4));
    call();
    a.ldp(XREG4, XREG5, getXRef(4));
    a.ldp(a64::x29, a64::x30, arm::ptr_post(a64::sp, 16));
    a.tst(CARG1, CARG1);
}

// ---------------------------------------------------------------------------
// Exact equality

void DruxModuleAssembler::emit_exact_equality(const ArgLabel& fail, const ArgSource& x, const ArgSource& y, bool equal)
{
    // Where the test goes when X and Y differ: fail for =:=, on for =/=.
    Label next = a.newLabel();
    auto differ = [&](Displacement d) { return equal ? resolve_drux_label(fail, d) : next; };
    // The final verdict from flags that are EQ exactly when they are equal.
    auto branch_on_eq_flags = [&] {
        if (equal)
            a.b_ne(resolve_drux_label(fail, disp1MB));
        else
            a.b_eq(resolve_drux_label(fail, disp1MB));
    };
    Uint32 ux = getTypeUnion(x), uy = getTypeUnion(y);

    if (y.isLiteral()) {
        Term lit = druxfile_get_literal(druxFile, (Sint)y.value);
        if (is_list(lit) && is_immed(CAR(list_val(lit))) && CDR(list_val(lit)) == NIL) {
            comment(equal ? "inlined equality test with %T" : "inlined non-equality test with %T", lit);
            FetchedArg xa = fetch_arg_into(x, CARG1);
            if (!union_inside(ux, DRUX_TYPE_CONS))
                a.tbnz(xa.reg, 1, differ(disp32K));
            a.sub(SCRATCH1, xa.reg, imm(TAG_PRIMARY_LIST));
            a.ldp(SCRATCH2, SCRATCH3, arm::ptr(SCRATCH1));
            cmp_imm(SCRATCH2, (Sint64)CAR(list_val(lit)));
            a.mov(SCRATCH4, imm(NIL));
            a.ccmp(SCRATCH3, SCRATCH4, imm(0), imm((int)arm::CondCode::kEQ));
            branch_on_eq_flags();
            a.bind(next);
            return;
        }
        bool list = drux_jit_is_list_of_immediates(lit);
        if (list || drux_jit_is_shallow_boxed(lit)) {
            comment(equal ? "optimized equality test with %T" : "optimized non-equality test with %T", lit);
            auto [xa, ya] = fetch_two_args(x, CARG1, y, CARG2);
            move_to_cargs(xa.reg, ya.reg);
            emit_fragment_call(fragment(list ? DruxGlobalLabel::is_eq_exact_list_shared
                                             : DruxGlobalLabel::is_eq_exact_shallow_boxed_shared));
            branch_on_eq_flags();
            return;
        }
        if (is_bitstring(lit) && ((header_subtag(boxed_header(lit)) == HEAP_BITS_SUBTAG &&
                                    ((HeapBits*)boxed_val(lit))->size == 0) ||
                                   (header_subtag(boxed_header(lit)) == SUB_BITS_SUBTAG &&
                                    ((SubBits*)boxed_val(lit))->start == ((SubBits*)boxed_val(lit))->end))) {
            comment("simplified non-equality test with empty binary");
            FetchedArg xa = fetch_arg_into(x, CARG1);
            emit_box_test(xa.reg, x, differ(disp32K));
            untag_pointer(CARG1, xa.reg);
            load_bitstring_size(CARG1);
            if (boxed_part(ux) == DRUX_TYPE_BITSTRING) {
                comment("skipped header test since we know it's a bitstring when boxed");
                if (equal)
                    a.cbnz(SCRATCH2, resolve_drux_label(fail, disp1MB));
                else
                    a.cbz(SCRATCH2, resolve_drux_label(fail, disp1MB));
            } else {
                a.and_(SCRATCH1, SCRATCH1, imm(DRUX_HEADER_KIND_BITS));
                a.cmp(SCRATCH1, imm(_TAG_HEADER_HEAP_BITS));
                a.ccmp(SCRATCH2, imm(0), imm(0), imm((int)arm::CondCode::kEQ));
                branch_on_eq_flags();
            }
            a.bind(next);
            return;
        }
        if (is_map(lit) && qrts_map_size(lit) == 0) {
            comment(equal ? "optimized equality test with empty map" : "optimized non-equality test with empty map");
            FetchedArg xa = fetch_arg_into(x, CARG1);
            emit_box_test(xa.reg, x, differ(disp32K));
            untag_pointer(CARG1, xa.reg);
            a.ldp(SCRATCH1, SCRATCH2, arm::ptr(CARG1));
            cmp_imm(SCRATCH1, (Sint64)boxed_header(lit));
            a.ccmp(SCRATCH2, imm(0), imm(0), imm((int)arm::CondCode::kEQ));
            branch_on_eq_flags();
            a.bind(next);
            return;
        }
    }

    if (always_immediate(x) || always_immediate(y)) {
        // An immediate equals only the identical word.
        if (!x.isImmed() && !y.isImmed())
            comment("simplified check since one argument is an immediate");
        FetchedArg xa = fetch_arg_into(x, CARG1);
        preserve_cache(
            [&] {
                if (y.isImmed() || y.isWord()) {
                    cmp_imm(xa.reg, (Sint64)y.value);
                } else {
                    FetchedArg ya = fetch_arg_into(y, ADDR_SCRATCH);
                    a.cmp(xa.reg, ya.reg);
                }
                branch_on_eq_flags();
            },
            ADDR_SCRATCH, ADDR_SCRATCH);
        return;
    }

    auto [xa, ya] = fetch_two_args(x, CARG1, y, CARG2);
    const Gp xr = xa.reg, yr = ya.reg;
    Label same = a.newLabel();
    a.cmp(xr, yr);
    if (equal)
        a.b_eq(same);
    else
        a.b_eq(resolve_drux_label(fail, disp1MB));

    // Different words can be equal only when both are lists or both boxed.
    if (union_inside(ux, DRUX_TYPE_INTEGER) && union_inside(uy, DRUX_TYPE_INTEGER)) {
        a.orr(SCRATCH1, xr, yr);
        a.tbnz(SCRATCH1, 0, differ(disp32K));
    } else if (std::popcount(ux) == 1 && ux == uy) {
        comment("skipped tag test since they are always equal");
    } else if (union_inside(ux, DRUX_ALWAYS_BOXED)) {
        a.tbnz(yr, 0, differ(disp32K));
    } else if (union_inside(uy, DRUX_ALWAYS_BOXED)) {
        a.tbnz(xr, 0, differ(disp32K));
    } else if (union_inside(ux, DRUX_TYPE_CONS)) {
        a.tbnz(yr, 1, differ(disp32K));
    } else if (union_inside(uy, DRUX_TYPE_CONS)) {
        a.tbnz(xr, 1, differ(disp32K));
    } else {
        a.orr(ADDR_SCRATCH, xr, yr);
        bool both_cons = (ux & DRUX_TYPE_CONS) && (uy & DRUX_TYPE_CONS);
        if (both_cons && (ux & DRUX_MAYBE_BOXED) && (uy & DRUX_MAYBE_BOXED)) {
            a.and_(ADDR_SCRATCH, ADDR_SCRATCH, imm(3));
            a.cmp(ADDR_SCRATCH, imm(3));
            a.b_eq(differ(disp1MB));
        } else if (both_cons) {
            a.tbnz(ADDR_SCRATCH, 1, differ(disp32K));
        } else {
            a.tbnz(ADDR_SCRATCH, 0, differ(disp32K));
        }
    }

    move_to_cargs(xr, yr);
    const Uint32 numbers = DRUX_TYPE_INTEGER | DRUX_TYPE_FLOAT;
    if (!union_inside(ux, numbers) && !union_inside(uy, numbers)) {
        call_light_runtime((const void*)eq);
        if (equal)
            a.cbz(CARG1.w(), resolve_drux_label(fail, disp1MB));
        else
            a.cbnz(CARG1.w(), resolve_drux_label(fail, disp1MB));
    } else {
        // One side is a number: equal only word for word.
        emit_fragment_call(fragment(DruxGlobalLabel::is_eq_exact_shallow_boxed_shared));
        branch_on_eq_flags();
    }
    a.bind(same);
    a.bind(next);
}

void DruxModuleAssembler::emit_is_eq_exact(const ArgLabel& fail, const ArgSource& x, const ArgSource& y)
{
    emit_exact_equality(fail, x, y, true);
}

void DruxModuleAssembler::emit_is_ne_exact(const ArgLabel& fail, const ArgSource& x, const ArgSource& y)
{
    emit_exact_equality(fail, x, y, false);
}

// Arithmetic equality: as exact equality, except that an integer and a
// float of the same value are equal, which the comparison fragment decides.
void DruxModuleAssembler::emit_arith_equality(const ArgLabel& fail, const ArgSource& x, const ArgSource& y,
                                              bool equal)
{
    Label next = a.newLabel();
    auto [xa, ya] = fetch_two_args(x, CARG1, y, CARG2);
    a.cmp(xa.reg, ya.reg);
    a.b_eq(equal ? next : resolve_drux_label(fail, disp1MB));
    if (!union_inside(getTypeUnion(x), DRUX_ALWAYS_BOXED | DRUX_TYPE_CONS) &&
        !union_inside(getTypeUnion(y), DRUX_ALWAYS_BOXED | DRUX_TYPE_CONS)) {
        // Two different immediates are never equal.
        if (always_immediate(x)) {
            a.and_(ADDR_SCRATCH, ya.reg, imm(3));
        } else if (always_immediate(y)) {
            a.and_(ADDR_SCRATCH, xa.reg, imm(3));
        } else {
            a.and_(ADDR_SCRATCH, xa.reg, ya.reg);
            a.and_(ADDR_SCRATCH, ADDR_SCRATCH, imm(3));
        }
        a.cmp(ADDR_SCRATCH, imm(3));
        a.b_eq(equal ? resolve_drux_label(fail, disp1MB) : next);
    } else {
        comment("skipped test for immediate because one operand never is");
    }
    move_to_cargs(xa.reg, ya.reg);
    emit_fragment_call(fragment(DruxGlobalLabel::arith_compare_shared));
    if (equal)
        a.b_ne(resolve_drux_label(fail, disp1MB));
    else
        a.b_eq(resolve_drux_label(fail, disp1MB));
    a.bind(next);
}

void DruxModuleAssembler::emit_is_eq(const ArgLabel& fail, const ArgSource& x, const ArgSource& y)
{
    emit_arith_equality(fail, x, y, true);
}

void DruxModuleAssembler::emit_is_ne(const ArgLabel& fail, const ArgSource& x, const ArgSource& y)
{
    emit_arith_equality(fail, x, y, false);
}

// Flags EQ when CARG1 =:= CARG2, where CARG2 is a proper list of immediates:
// heads compare by word, the walk ends at the first difference or at a
// common tail.
void DruxGlobalAssembler::emit_is_eq_exact_list_shared()
{
    Label loop = a.newLabel(), check = a.newLabel(), done = a.newLabel();
    a.b(check);
    a.bind(loop);
    a.and_(CARG1, CARG1, imm(~(UWord)7));
    a.and_(CARG2, CARG2, imm(~(UWord)7));
    a.ldp(SCRATCH1, CARG1, arm::ptr(CARG1));
    a.ldp(SCRATCH2, CARG2, arm::ptr(CARG2));
    a.cmp(SCRATCH1, SCRATCH2);
    a.b_ne(done);
    a.bind(check);
    a.cmp(CARG1, CARG2);
    a.b_eq(done);
    a.orr(SCRATCH1, CARG1, CARG2);
    a.tbz(SCRATCH1, 1, loop);
    a.cmp(SCRATCH1, imm(0));  // non-zero: NE
    a.bind(done);
    a.ret(a64::x30);
}

// Flags EQ when CARG1 =:= CARG2, one of them a float, a bignum or a tuple of
// immediates: both boxed, and X's header and words equal to Y's. The header
// is compared first, so no word beyond X's object is read.
void DruxGlobalAssembler::emit_is_eq_exact_shallow_boxed_shared()
{
    Label not_both = a.newLabel(), pairs = a.newLabel(), last = a.newLabel(), done = a.newLabel();
    a.orr(SCRATCH1, CARG1, CARG2);
    a.tbnz(SCRATCH1, 0, not_both);
    a.and_(SCRATCH1, CARG1, imm(~(UWord)7));
    a.and_(SCRATCH2, CARG2, imm(~(UWord)7));
    // CARG3 = the words left: the header and those after it.
    a.ldr(CARG3, arm::ptr(SCRATCH1));
    a.lsr(CARG3, CARG3, imm(_HEADER_ARITY_OFFS));
    a.add(CARG3, CARG3, imm(1));
    a.bind(pairs);
    a.subs(CARG3, CARG3, imm(2));
    a.b_lt(last);
    a.ldp(SCRATCH3, SCRATCH4, arm::ptr_post(SCRATCH1, 16));
    a.ldp(SCRATCH5, SCRATCH6, arm::ptr_post(SCRATCH2, 16));
    a.cmp(SCRATCH3, SCRATCH5);
    a.ccmp(SCRATCH4, SCRATCH6, imm(0), imm((int)arm::CondCode::kEQ));
    a.b_ne(done);
    // With no word left, the flags of the last pair (EQ) stand.
    a.cbnz(CARG3, pairs);
    a.b(done);
    a.bind(last);
    a.ldr(SCRATCH3, arm::ptr(SCRATCH1));
    a.ldr(SCRATCH5, arm::ptr(SCRATCH2));
    a.cmp(SCRATCH3, SCRATCH5);
    a.b(done);
    a.bind(not_both);
    a.cmp(SCRATCH1, imm(0));
    a.bind(done);
    a.ret(a64::x30);
}

// ---------------------------------------------------------------------------
// Range tests. The constants are small integers: the difference of two
// small words is 16 times the difference of their values (the tags
// cancel), so one unsigned compare of Src - Low with High - Low tests both
// ends, and the difference has a zero low nibble only for a small Src.

// High - Low of two small words as the immediate of that unsigned compare:
// the smalls span nearly the whole 64-bit range, so the difference is
// taken modulo 2^64 (as a signed difference it would overflow).
static Sint64 word_distance(UWord low, UWord high) { return (Sint64)(high - low); }

void DruxModuleAssembler::emit_is_in_range(const ArgLabel& fail_low, const ArgLabel& fail_high, const ArgRegister& src,
                                           const ArgConstant& low, const ArgConstant& high)
{
    const Sint64 lw = (Sint64)low.value, hw = (Sint64)high.value;
    const bool same = fail_low.value == fail_high.value;
    Uint32 u = getTypeUnion(src);
    FetchedArg s = fetch_arg_into(src, CARG1);
    Label generic = a.newLabel(), next = a.newLabel();
    bool need_generic = true, compared = false;

    if (always_small(src)) {
        comment("skipped test for small operand since it always small");
        need_generic = false;
    } else if (!union_inside(u, DRUX_INTEGER_OR_BOXED)) {
        if (same) {
            comment("simplified small & range tests since failure labels are equal");
            sub_imm(SCRATCH1, s.reg, lw);
            a.tst(SCRATCH1, imm(TAG_IMMED1_MASK));
            a.b_ne(generic);
            cmp_imm(SCRATCH1, word_distance(lw, hw));
            a.b_hi(resolve_drux_label(fail_low, disp1MB));
            compared = true;
        } else {
            a.and_(SCRATCH1, s.reg, imm(TAG_IMMED1_MASK));
            a.cmp(SCRATCH1, imm(TAG_IMMED1_SMALL));
            a.b_ne(generic);
        }
    } else {
        comment("simplified small test since all other types are boxed");
        if (!same || (u & DRUX_TYPE_FLOAT)) {
            a.tbz(s.reg, 0, generic);
        } else {
            // A boxed Src is then a bignum, outside every small range.
            a.tbz(s.reg, 0, resolve_drux_label(fail_low, disp32K));
            need_generic = false;
        }
    }

    if (!compared) {
        if (same) {
            comment("simplified range test since failure labels are equal");
            sub_imm(SCRATCH1, s.reg, lw);
            cmp_imm(SCRATCH1, word_distance(lw, hw));
            a.b_hi(resolve_drux_label(fail_low, disp1MB));
        } else {
            cmp_imm(s.reg, lw);
            a.b_lt(resolve_drux_label(fail_low, disp1MB));
            cmp_imm(s.reg, hw);
            a.b_gt(resolve_drux_label(fail_high, disp1MB));
        }
    }

    if (need_generic) {
        a.b(next);
        a.bind(generic);
        if (s.reg != CARG1)
            mov_and_forget(CARG1, s.reg);
        mov_small_imm(CARG2, (UWord)lw);
        mov_small_imm(CARG3, (UWord)hw);
        emit_fragment_call(fragment(DruxGlobalLabel::is_in_range_shared));
        if (same) {
            a.b_ne(resolve_drux_label(fail_low, disp1MB));
        } else {
            a.b_lt(resolve_drux_label(fail_low, disp1MB));
            a.b_gt(resolve_drux_label(fail_high, disp1MB));
        }
    } else {
        comment("skipped generic comparison because it is not needed");
    }
    a.bind(next);
}

void DruxModuleAssembler::emit_is_ge_lt(const ArgLabel& fail1, const ArgLabel& fail2, const ArgRegister& src,
                                        const ArgConstant& lo, const ArgConstant& hi)
{
    // Src >= A else fail1, and B < Src else fail2.
    FetchedArg s = fetch_arg_into(src, CARG1);
    Label generic = a.newLabel(), next = a.newLabel();
    mov_small_imm(CARG2, lo.value);
    mov_small_imm(CARG3, hi.value);
    a.and_(SCRATCH1, s.reg, imm(TAG_IMMED1_MASK));
    a.cmp(SCRATCH1, imm(TAG_IMMED1_SMALL));
    a.b_ne(generic);
    a.cmp(s.reg, CARG2);
    a.b_lt(resolve_drux_label(fail1, disp1MB));
    a.cmp(CARG3, s.reg);
    a.b_ge(resolve_drux_label(fail2, disp1MB));
    a.b(next);
    a.bind(generic);
    if (s.reg != CARG1)
        mov_and_forget(CARG1, s.reg);
    emit_fragment_call(fragment(DruxGlobalLabel::is_ge_lt_shared));
    a.b_lt(resolve_drux_label(fail1, disp1MB));
    a.b_gt(resolve_drux_label(fail2, disp1MB));
    a.bind(next);
}

void DruxModuleAssembler::emit_is_ge_ge(const ArgLabel& fail1, const ArgLabel& fail2, const ArgRegister& src,
                                        const ArgConstant& lo, const ArgConstant& hi)
{
    if (!always_small(src)) {
        emit_is_ge(fail1, src, lo);
        emit_is_ge(fail2, src, hi);
        return;
    }
    // The constants come with lo =< hi: an unsigned Src - lo < hi - lo
    // then means Src < hi.
    const Sint64 lw = (Sint64)lo.value, hw = (Sint64)hi.value;
    FetchedArg s = fetch_arg_into(src, CARG1);
    if (lw >= 0 && lw <= 4095) {
        a.subs(SCRATCH1, s.reg, imm(lw));
    } else if (lw < 0 && lw >= -4095) {
        a.adds(SCRATCH1, s.reg, imm(-lw));
    } else {
        a.mov(ADDR_SCRATCH, imm(lw));
        a.subs(SCRATCH1, s.reg, ADDR_SCRATCH);
    }
    a.b_lt(resolve_drux_label(fail1, disp1MB));
    cmp_imm(SCRATCH1, word_distance(lw, hw));
    a.b_lo(resolve_drux_label(fail2, disp1MB));
}

void DruxModuleAssembler::emit_is_int_in_range(const ArgLabel& fail, const ArgRegister& src, const ArgConstant& low,
                                               const ArgConstant& high)
{
    // A bignum lies outside every small range.
    FetchedArg s = fetch_arg_into(src, CARG1);
    sub_imm(SCRATCH1, s.reg, (Sint64)low.value);
    a.tst(SCRATCH1, imm(TAG_IMMED1_MASK));
    a.b_ne(resolve_drux_label(fail, disp1MB));
    cmp_imm(SCRATCH1, word_distance(low.value, high.value));
    a.b_hi(resolve_drux_label(fail, disp1MB));
}

void DruxModuleAssembler::emit_is_int_ge(const ArgLabel& fail, const ArgRegister& src, const ArgConstant& low)
{
    FetchedArg s = fetch_arg_into(src, CARG1);
    Label small = a.newLabel(), next = a.newLabel();
    if (!union_inside(getTypeUnion(src), DRUX_INTEGER_OR_BOXED)) {
        a.and_(SCRATCH2, s.reg, imm(TAG_IMMED1_MASK));
        a.cmp(SCRATCH2, imm(TAG_IMMED1_SMALL));
        a.b_eq(small);
        emit_box_test(SCRATCH2, src, resolve_drux_label(fail, disp32K));
    } else {
        comment("simplified small test since all other types are boxed");
        emit_box_test(s.reg, src, small);
    }
    // Only a positive bignum is above every small Low.
    a.ldur(SCRATCH1, arm::ptr(s.reg, -TAG_PRIMARY_BOXED));
    a.and_(SCRATCH1, SCRATCH1, imm(_TAG_HEADER_MASK));
    a.cmp(SCRATCH1, imm(_TAG_HEADER_POS_BIG));
    a.b_ne(resolve_drux_label(fail, disp1MB));
    a.b(next);
    a.bind(small);
    cmp_imm(s.reg, (Sint64)low.value);
    a.b_lt(resolve_drux_label(fail, disp1MB));
    a.bind(next);
}

// Flags for CARG1 = Src against CARG2 = Low and CARG3 = High (small
// integers): LT below Low, GT above High, EQ (neither) in range.
void DruxGlobalAssembler::emit_is_in_range_shared()
{
    Label not_boxed = a.newLabel(), generic = a.newLabel(), done = a.newLabel(), restore = a.newLabel();
    a.tbnz(CARG1, 0, not_boxed);
    a.ldur(SCRATCH1, arm::ptr(CARG1, -TAG_PRIMARY_BOXED));
    a.cmp(SCRATCH1, imm(HEADER_FLONUM));
    a.b_ne(generic);
    a.ldur(a64::d0, arm::ptr(CARG1, DRUX_BOXED_WORD1));
    a.asr(SCRATCH1, CARG2, imm(TAG_IMMED1_SIZE));
    a.scvtf(a64::d1, SCRATCH1);
    a.fcmpe(a64::d0, a64::d1);
    a.b_mi(done);
    a.asr(SCRATCH1, CARG3, imm(TAG_IMMED1_SIZE));
    a.scvtf(a64::d1, SCRATCH1);
    a.fcmpe(a64::d0, a64::d1);
    a.b_gt(done);
    a.tst(ZERO, ZERO);
    a.bind(done);
    a.ret(a64::x30);

    // An immediate or a list that is not a small integer is above every
    // number.
    a.bind(not_boxed);
    a.mov(SCRATCH1, imm(1));
    a.cmp(SCRATCH1, imm(0));
    a.ret(a64::x30);

    a.bind(generic);
    a.stp(a64::x29, a64::x30, arm::ptr_pre(a64::sp, -16));
    a.mov(a64::x29, a64::sp);
    a.stp(XREG4, XREG5, getXRef(4));
    a.stp(CARG1, CARG3, TMP_MEM1);
    cmp_compound_call("qrts_cmp_compound(X, Y, 0, 0);");
    a.tst(CARG1, CARG1);
    a.b_mi(restore);
    a.ldp(CARG1, CARG2, TMP_MEM1);
    cmp_compound_call("qrts_cmp_compound(X, Y, 0, 0);");
    a.tst(CARG1, CARG1);
    a.bind(restore);
    a.ldp(XREG4, XREG5, getXRef(4));
    a.ldp(a64::x29, a64::x30, arm::ptr_post(a64::sp, 16));
    a.ret(a64::x30);
}

// Flags for CARG1 = Src, CARG2 = A, CARG3 = B: LT when Src < A, GT when
// B >= Src, neither when the test holds.
void DruxGlobalAssembler::emit_is_ge_lt_shared()
{
    Label done = a.newLabel();
    a.stp(a64::x29, a64::x30, arm::ptr_pre(a64::sp, -16));
    a.mov(a64::x29, a64::sp);
    a.stp(XREG4, XREG5, getXRef(4));
    a.stp(CARG1, CARG3, TMP_MEM1);
    cmp_compound_call("qrts_cmp_compound(Src, A, 0, 0);");
    a.tst(CARG1, CARG1);
    a.b_mi(done);
    a.ldp(CARG2, CARG1, TMP_MEM1);
    cmp_compound_call("qrts_cmp_compound(B, Src, 0, 0);");
    // The sign of the result plus one: 0 (the test holds) when B < Src,
    // else 1 or 2 (GT).
    a.cmp(CARG1, imm(0));
    a.cset(CARG1, imm((int)arm::CondCode::kNE));
    a.csinv(CARG1, CARG1, ZERO, imm((int)arm::CondCode::kGE));
    a.adds(CARG1, CARG1, imm(1));
    a.bind(done);
    a.ldp(XREG4, XREG5, getXRef(4));
    a.ldp(a64::x29, a64::x30, arm::ptr_post(a64::sp, 16));
    a.ret(a64::x30);
}

void DruxGlobalAssembler::cmp_compound_call(const char* text)
{
    // Not exact (numbers by value), the full order.
    comment("%s", text);
    a.mov(CARG3, ZERO);
    a.mov(CARG4, ZERO);
    runtime_call((const void*)qrts_cmp_compound);
}

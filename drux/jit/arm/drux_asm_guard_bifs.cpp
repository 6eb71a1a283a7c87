// Guard BIFs compiled inline: exact (in)equality, ordering, the boolean
// operators, min and max, and the BIFs that take a term apart (sizes,
// element, hd, tl, map_get, is_map_key, node). In a guard a bad argument
// jumps to the fail label; in a body it raises the exception the native
// BIF would raise, naming it and its arguments. The longer checks live in
// shared fragments, a body one that raises and a guard one that answers 0.
#include "drux/jit/arm/drux_asm_global.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_compare.h"

using namespace asmjit;

// Bit 6 is all that tells true from false.
static constexpr UWord BOOLEAN_BIT = am_true ^ am_false;
// The second half says false is true with bit 6 cleared. That lets the boolean operators work on
// whole words: and, orr and eor of valid operands give a valid boolean without decoding the atoms.
static_assert(BOOLEAN_BIT == 0x40 && (am_true & am_false) == am_false);


// A map of either kind has its pair count in word 1.
static_assert(offsetof(Flatmap, size) == 8);

// The BIFs as their exceptions name them.
static const QrtsCodeMFA_ and_mfa = {am_quimbo, am_and, 2};
// Static storage is needed: emit_raise_tail builds the address of the record into the fragment, so
// it has to outlive the assembly.
static const QrtsCodeMFA_ or_mfa = {am_quimbo, am_or, 2};
static const QrtsCodeMFA_ not_mfa = {am_quimbo, am_not, 1};
static const QrtsCodeMFA_ tuple_size_mfa = {am_quimbo, am_tuple_size, 1};
static const QrtsCodeMFA_ element_mfa = {am_quimbo, am_element, 2};
static const QrtsCodeMFA_ hd_mfa = {am_quimbo, am_hd, 1};
static const QrtsCodeMFA_ tl_mfa = {am_quimbo, am_tl, 1};
static const QrtsCodeMFA_ bit_size_mfa = {am_quimbo, am_bit_size, 1};
static const QrtsCodeMFA_ byte_size_mfa = {am_quimbo, am_byte_size, 1};
static const QrtsCodeMFA_ map_size_mfa = {am_quimbo, am_map_size, 1};
static const QrtsCodeMFA_ map_get_mfa = {am_quimbo, am_map_get, 2};
static const QrtsCodeMFA_ node_mfa = {am_quimbo, am_node, 1};

// ---------------------------------------------------------------------------
// Booleans from flags

void DruxModuleAssembler::emit_cond_to_bool(arm::CondCode cc, const ArgRegister& dst)
{
    // The flags must still be those of the caller's compare when csel runs, so nothing emitted
    // here may set them. If dst lives in memory the value is made in SCRATCH2 and flush_one stores
    // it.
    FetchedArg d = value_register(dst, SCRATCH2);
    a.mov(SCRATCH3, imm(am_true));
    a.mov(SCRATCH4, imm(am_false));
    a.csel(d.reg, SCRATCH3, SCRATCH4, imm((int)cc));
    flush_one(d);
}

// Compares whole words. This answers exact equality only when at least one side is an immediate,
// which the two callers check first.
void DruxModuleAssembler::emit_cmp_immed_to_bool(arm::CondCode cc, const ArgSource& lhs, const ArgSource& rhs,
                                                 const ArgRegister& dst)
{
    // A constant on the right is folded into the compare. A constant on the left goes through the
    // two-operand path, which loads it into a register.
    if (rhs.isImmed()) {
        FetchedArg l = fetch_arg(lhs);
        cmp_imm(l.reg, (Sint64)rhs.value);
    } else {
        auto [l, r] = fetch_two_args(lhs, SCRATCH1, rhs, SCRATCH2);
        a.cmp(l.reg, r.reg);
    }
    emit_cond_to_bool(cc, dst);
}

// ---------------------------------------------------------------------------
// Comparisons

void DruxModuleAssembler::emit_bif_is_eq_exact(const ArgRegister& src1, const ArgSource& src2, const ArgRegister& dst)
{
    if (always_immediate(src1) || always_immediate(src2)) {
        // An immediate is exactly equal only to the identical word.
        if (!src1.isImmed() && !src2.isImmed())
            comment("simplified check since one argument is an immediate");
        emit_cmp_immed_to_bool(arm::CondCode::kEQ, src1, src2, dst);
        return;
    }
    auto [s1, s2] = fetch_two_args(src1, CARG1, src2, CARG2);
    // The fetch may leave an operand in the register it already lives in, while the fragment takes
    // its operands in CARG1 and CARG2.
    move_to_cargs(s1.reg, s2.reg);
    emit_fragment_call(fragment(DruxGlobalLabel::bif_is_eq_exact_shared));
    store_to_register(dst, CARG1);
}

// Mirrors emit_bif_is_eq_exact with NE and the negated fragment. The two must keep the same
// shortcut condition, or =:= and =/= could disagree on a pair of terms.
void DruxModuleAssembler::emit_bif_is_ne_exact(const ArgRegister& src1, const ArgSource& src2, const ArgRegister& dst)
{
    if (always_immediate(src1) || always_immediate(src2)) {
        if (!src1.isImmed() && !src2.isImmed())
            comment("simplified check since one argument is an immediate");
        emit_cmp_immed_to_bool(arm::CondCode::kNE, src1, src2, dst);
        return;
    }
    auto [s1, s2] = fetch_two_args(src1, CARG1, src2, CARG2);
    move_to_cargs(s1.reg, s2.reg);
    emit_fragment_call(fragment(DruxGlobalLabel::bif_is_ne_exact_shared));
    store_to_register(dst, CARG1);
}

// Every path reaches done with the flags of lhs compared with rhs, and cc is applied only there.
// The callers pass GE or LT; both are signed conditions, so the generic fragment has to leave its
// answer in signed form too.
void DruxModuleAssembler::emit_bif_is_ge_lt(arm::CondCode cc, const ArgSource& lhs, const ArgSource& rhs,
                                            const ArgRegister& dst)
{
    auto [l, r] = fetch_two_args(lhs, CARG1, rhs, CARG2);
    Label generic = a.newLabel(), done = a.newLabel();
    // These say what is proven at load time. A side known to be small needs no test, so the code
    // below checks only the other one.
    bool ls = always_small(lhs), rs = always_small(rhs);
    if (union_inside(getTypeUnion(lhs), DRUX_INTEGER_OR_BOXED) && union_inside(getTypeUnion(rhs), DRUX_INTEGER_OR_BOXED)) {
        // Bit 0 alone tells a small integer from a boxed term.
        comment("simplified small test since all other types are boxed");
        // The left side is proven small, so only bit 0 of the right one is in doubt. A clear bit
        // means a boxed term and the generic compare.
        if (ls) {
            a.tbz(r.reg, 0, generic);
        } else if (rs) {
            a.tbz(l.reg, 0, generic);
        } else {
            // Bit 0 of the and is set only when it is set in both words, so one branch covers both
            // operands.
            a.and_(SCRATCH1, l.reg, r.reg);
            a.tbz(SCRATCH1, 0, generic);
        }
    } else {
        // Without that type knowledge the whole immediate tag has to be looked at, since other
        // immediates also have bit 0 set.
        if (rs) {
            a.and_(SCRATCH1, l.reg, imm(TAG_IMMED1_MASK));
        } else if (ls) {
            a.and_(SCRATCH1, r.reg, imm(TAG_IMMED1_MASK));
        } else {
            // The small tag has all four bits set, so the and of two words shows the full tag only
            // if both carry it. One compare then checks both.
            a.and_(SCRATCH1, l.reg, r.reg);
            a.and_(SCRATCH1, SCRATCH1, imm(TAG_IMMED1_MASK));
        }
        a.cmp(SCRATCH1, imm(TAG_IMMED1_SMALL));
        a.b_ne(generic);
    }
    // Both words carry the same tag below the number, so comparing them as signed words orders the
    // integers without untagging: 3 is 0x3F and 4 is 0x4F.
    a.cmp(l.reg, r.reg);
    a.b(done);
    a.bind(generic);
    // Identical words are equal terms. The EQ flags give true for GE and false for LT, and the
    // call is skipped.
    a.cmp(l.reg, r.reg);
    a.b_eq(done);
    move_to_cargs(l.reg, r.reg);
    // The fragment answers in the flags, not in a register, so nothing that sets flags may come
    // between this call and emit_cond_to_bool.
    emit_fragment_call(fragment(DruxGlobalLabel::arith_compare_shared));
    a.bind(done);
    emit_cond_to_bool(cc, dst);
}

void DruxModuleAssembler::emit_bif_is_ge(const ArgSource& lhs, const ArgSource& rhs, const ArgRegister& dst)
{
    // Two small integers, one of them constant, need neither a tag test nor a slow path. The
    // comparison is of tagged words, so rhs.value is used as it stands.
    if (rhs.isSmall() && always_small(lhs)) {
        FetchedArg l = fetch_arg_into(lhs, CARG1);
        comment("simplified compare because one operand is an immediate small");
        cmp_imm(l.reg, (Sint64)rhs.value);
        emit_cond_to_bool(arm::CondCode::kGE, dst);
    } else if (lhs.isSmall() && always_small(rhs)) {
        // Compared the other way round: LHS >= RHS is RHS =< LHS.
        FetchedArg r = fetch_arg_into(rhs, CARG2);
        comment("simplified compare because one operand is an immediate small");
        // For 5 >= X this compares X with 5 and asks for LE: with X = 4 the flags say less and the
        // result is true, with X = 6 it is false.
        cmp_imm(r.reg, (Sint64)lhs.value);
        emit_cond_to_bool(arm::CondCode::kLE, dst);
    } else {
        emit_bif_is_ge_lt(arm::CondCode::kGE, lhs, rhs, dst);
    }
}

void DruxModuleAssembler::emit_bif_is_lt(const ArgSource& lhs, const ArgSource& rhs, const ArgRegister& dst)
{
    // Takes the general path for constants too; always_small there already drops the test of the
    // constant side.
    emit_bif_is_ge_lt(arm::CondCode::kLT, lhs, rhs, dst);
}

// Picks src2 when cc holds for src1 against src2, and src1 otherwise. At done, r1 and r2 must hold
// the operands and the flags their comparison, whichever path was taken.
void DruxModuleAssembler::emit_bif_min_max(arm::CondCode cc, const ArgSource& src1, const ArgSource& src2,
                                           const ArgRegister& dst)
{
    auto [s1, s2] = fetch_two_args(src1, CARG1, src2, CARG2);
    const Gp r1 = s1.reg, r2 = s2.reg;
    Label generic = a.newLabel(), done = a.newLabel();
    bool small1 = always_small(src1), small2 = always_small(src2);
    Uint32 u1 = getTypeUnion(src1), u2 = getTypeUnion(src2);
    // The only case with no generic path at all, so the two labels are bound with nothing jumping
    // to generic.
    if (small1 && small2) {
        comment("skipped test for small operands since they are always small");
        a.cmp(r1, r2);
    } else {
        // One side is known small and the other is a small integer or boxed, so bit 0 of the other
        // side decides alone.
        if (small2 && union_inside(u1, DRUX_INTEGER_OR_BOXED)) {
            comment("simplified test for small operand");
            a.tbz(r1, 0, generic);
        } else if (small1 && union_inside(u2, DRUX_INTEGER_OR_BOXED)) {
            comment("simplified test for small operand");
            a.tbz(r2, 0, generic);
        } else if (union_inside(u1, DRUX_INTEGER_OR_BOXED) && union_inside(u2, DRUX_INTEGER_OR_BOXED)) {
            comment("simplified test for small operands");
            a.and_(SCRATCH1, r1, r2);
            a.tbz(SCRATCH1, 0, generic);
        } else {
            // Here the types tell nothing useful. A constant small operand still leaves only the
            // other word to check.
            if (src2.isSmall()) {
                a.and_(SCRATCH1, r1, imm(TAG_IMMED1_MASK));
            } else if (src1.isSmall()) {
                a.and_(SCRATCH1, r2, imm(TAG_IMMED1_MASK));
            } else {
                // Identical words: the result is Src1.
                a.cmp(r1, r2);
                // The EQ flags satisfy neither GT nor LT, so the csel at done keeps r1. This also
                // spares the call for two identical terms that are not small.
                a.b_eq(done);
                a.and_(SCRATCH1, r1, r2);
                a.and_(SCRATCH1, SCRATCH1, imm(TAG_IMMED1_MASK));
            }
            a.cmp(SCRATCH1, imm(TAG_IMMED1_SMALL));
            a.b_ne(generic);
        }
        // Tagged small integers order like their values, so no untagging is needed before the
        // csel.
        a.cmp(r1, r2);
        a.b(done);
        a.bind(generic);
        move_to_cargs(r1, r2);
        emit_fragment_call(fragment(DruxGlobalLabel::arith_compare_shared));
        // The call clobbered the argument and scratch registers: the
        // operands again, into the registers the fast path has them in.
        cache.reset(-1);
        // These reloads run between the comparison and the csel that reads its flags, so they must
        // be plain loads or moves. They go into r1 and r2 because the csel is shared with the fast
        // path.
        fetch_arg_into(src1, r1);
        fetch_arg_into(src2, r2);
    }
    a.bind(done);
    FetchedArg d = value_register(dst, CARG1);
    // On a tie neither GT nor LT holds and src1 is the result. That matters for terms that compare
    // equal but differ, such as 1 and 1.0.
    a.csel(d.reg, r2, r1, imm((int)cc));
    flush_one(d);
}

void DruxModuleAssembler::emit_bif_min(const ArgSource& src1, const ArgSource& src2, const ArgRegister& dst)
{
    // GT selects src2 when src1 is the greater: for 7 and 3 the flags say greater, so 3 is the
    // minimum.
    emit_bif_min_max(arm::CondCode::kGT, src1, src2, dst);
}

void DruxModuleAssembler::emit_bif_max(const ArgSource& src1, const ArgSource& src2, const ArgRegister& dst)
{
    // LT selects src2 when src1 is the smaller: for 3 and 7 the flags say less, so 7 is the
    // maximum.
    emit_bif_min_max(arm::CondCode::kLT, src1, src2, dst);
}

// ---------------------------------------------------------------------------
// Boolean operators: only true and false are accepted.

void DruxModuleAssembler::emit_bif_and_or(const ArgLabel& fail, const ArgSource& src1, const ArgSource& src2,
                                          const ArgRegister& dst, bool is_and)
{
    // Both ways of checking leave EQ when the two operands are booleans and NE otherwise, so the
    // branches after them are shared. The operands stay unchanged for the result and for the error
    // call.
    auto [s1, s2] = fetch_two_args(src1, SCRATCH1, src2, SCRATCH2);
    Label next = a.newLabel();
    if (union_inside(getTypeUnion(src1), DRUX_TYPE_ATOM) && union_inside(getTypeUnion(src2), DRUX_TYPE_ATOM)) {
        // The atom with index 2 already has bit 7.
        comment("simplified type check because operands are atoms");
        // Both operands are atoms, so only bits above bit 6 can rule them out. Or-ing the words
        // first lets one test cover both, and a stray bit in either gives NE.
        a.orr(SCRATCH3, s1.reg, s2.reg);
        a.tst(SCRATCH3, imm(~(UWord)0x7F));
    } else {
        // Clearing bit 6 turns true into false and leaves false as it is, so a valid operand ends
        // up as exactly am_false.
        a.and_(SCRATCH3, s1.reg, imm(~BOOLEAN_BIT));
        a.and_(SCRATCH4, s2.reg, imm(~BOOLEAN_BIT));
        a.cmp(SCRATCH3, imm(am_false));
        // If the first operand passed, the two masked words are compared, and equality means that
        // the second one is false as well. If it did not pass, the flags are set to 0, which reads
        // as NE.
        a.ccmp(SCRATCH3, SCRATCH4, imm(0), imm((int)arm::CondCode::kEQ));
    }
    // A fail label of 0 means a body, where the error is raised; anything else is a guard and the
    // label to jump to.
    if (fail.value != 0) {
        a.b_ne(resolve_drux_label(fail, disp1MB));
    } else {
        a.b_eq(next);
        // The error fragments expect the operands in X0 and X1. They end in a branch to
        // raise_exception rather than a return, so the code at next is reached only by the branch
        // above.
        move_pair(XREG0, XREG1, s1.reg, s2.reg);
        emit_fragment_call(fragment(is_and ? DruxGlobalLabel::handle_and_error : DruxGlobalLabel::handle_or_error));
    }
    a.bind(next);
    // The operands are now known to differ in bit 6 at most, so the bitwise result is the boolean:
    // true and false gives the word of false, true or false that of true.
    FetchedArg d = value_register(dst, SCRATCH3);
    if (is_and)
        a.and_(d.reg, s1.reg, s2.reg);
    else
        a.orr(d.reg, s1.reg, s2.reg);
    flush_one(d);
}

void DruxModuleAssembler::emit_bif_and(const ArgLabel& fail, const ArgSource& src1, const ArgSource& src2,
                                       const ArgRegister& dst)
{
    emit_bif_and_or(fail, src1, src2, dst, true);
}

void DruxModuleAssembler::emit_bif_or(const ArgLabel& fail, const ArgSource& src1, const ArgSource& src2,
                                      const ArgRegister& dst)
{
    emit_bif_and_or(fail, src1, src2, dst, false);
}

void DruxModuleAssembler::emit_bif_not(const ArgLabel& fail, const ArgRegister& src, const ArgRegister& dst)
{
    FetchedArg s = fetch_arg_into(src, SCRATCH1);
    Label next = a.newLabel();
    // The source is masked into a separate register, because its original word is needed both for
    // the error and for the final eor.
    a.and_(SCRATCH3, s.reg, imm(~BOOLEAN_BIT));
    a.cmp(SCRATCH3, imm(am_false));
    if (fail.value != 0) {
        a.b_ne(resolve_drux_label(fail, disp1MB));
    } else {
        // Only an operand that is no boolean falls through; it goes to X0, where raise_exception
        // is to find the argument of not/1.
        a.b_eq(next);
        if (s.reg != XREG0)
            mov_and_forget(XREG0, s.reg);
        emit_fragment_call(fragment(DruxGlobalLabel::handle_not_error));
    }
    a.bind(next);
    FetchedArg d = value_register(dst, SCRATCH2);
    // Flipping bit 6 swaps the two atoms, which is correct only because the check above has let
    // nothing else through.
    a.eor(d.reg, s.reg, imm(BOOLEAN_BIT));
    flush_one(d);
}

// ---------------------------------------------------------------------------
// Sizes

void DruxModuleAssembler::emit_bif_tuple_size(const ArgLabel& fail, const ArgRegister& src, const ArgRegister& dst)
{
    // Three forms: inline with no check when the type is exactly a tuple, the guard fragment, or
    // the body fragment. The inline form serves guards and bodies alike, since it cannot fail.
    FetchedArg s = fetch_arg_into(src, CARG1);
    if (getTypeUnion(src) == DRUX_TYPE_TUPLE) {
        comment("simplifed tuple_size/1 because the argument is always a tuple");
        FetchedArg d = value_register(dst, CARG1);
        // The header holds the arity above its tag. Shifting it down to just above the small tag,
        // instead of to bit 0 and back up, takes one shift: arity 3 becomes 0x30, and or-ing in
        // the tag gives 0x3F, the small integer 3.
        a.ldur(SCRATCH1, arm::ptr(s.reg, -TAG_PRIMARY_BOXED));
        a.lsr(SCRATCH1, SCRATCH1, imm(_HEADER_ARITY_OFFS - TAG_IMMED1_SIZE));
        a.orr(d.reg, SCRATCH1, imm(TAG_IMMED1_SMALL));
        flush_one(d);
        return;
    }
    if (s.reg != CARG1)
        mov_and_forget(CARG1, s.reg);
    if (fail.value != 0) {
        emit_fragment_call(fragment(DruxGlobalLabel::bif_tuple_size_guard));
        // The guard fragment answers 0 for a term that is no tuple. A small integer always has its
        // tag bits set, so even size 0 is a nonzero word. dst is written only after this branch.
        a.cbz(CARG1, resolve_drux_label(fail, disp1MB));
    } else {
        emit_fragment_call(fragment(DruxGlobalLabel::bif_tuple_size_body));
    }
    store_to_register(dst, CARG1);
}

void DruxModuleAssembler::emit_bif_size(const ArgLabel& fail, const ArgSource& src, const ArgRegister& dst, bool bytes)
{
    FetchedArg s = fetch_arg_into(src, CARG1);
    Uint32 u = getTypeUnion(src);
    bool guard = fail.value != 0;
    // A body without a proven type leaves here. A body that goes on has a type that is exactly a
    // bitstring, so neither the box test nor the header test is emitted and the fail label, which
    // is 0, is not resolved.
    if (!guard && u != DRUX_TYPE_BITSTRING) {
        if (s.reg != CARG1)
            mov_and_forget(CARG1, s.reg);
        emit_fragment_call(fragment(bytes ? DruxGlobalLabel::bif_byte_size_body : DruxGlobalLabel::bif_bit_size_body));
        store_to_register(dst, CARG1);
        return;
    }
    if (guard)
        emit_box_test(s.reg, src, resolve_drux_label(fail, disp32K));
    // SCRATCH2 = the size in bits, for either kind of bitstring.
    a.and_(CARG1, s.reg, imm(~(UWord)7));
    // Also leaves the header word in SCRATCH1, which the kind test below masks. CARG1 may have
    // been the source register, but the source is not needed again since the inline form raises
    // nothing.
    load_bitstring_size(CARG1);
    if (boxed_part(u) == DRUX_TYPE_BITSTRING) {
        comment("skipped header test since we know it's a bitstring when boxed");
    } else {
        a.and_(SCRATCH1, SCRATCH1, imm(DRUX_HEADER_KIND_BITS));
        a.cmp(SCRATCH1, imm(_TAG_HEADER_HEAP_BITS));
        a.b_ne(resolve_drux_label(fail, disp1MB));
    }
    FetchedArg d = value_register(dst, CARG1);
    if (bytes) {
        // (bits + 7) << 1 has (bits + 7) / 8 from bit 4 up; the tag
        // overwrites what lies below.
        a.add(SCRATCH2, SCRATCH2, imm(7));
        // For 12 bits: 12 + 7 is 19, shifted 38 or 0x26, and the tag makes it 0x2F, the small
        // integer 2. Shifting right by 3 and left by 4 would need a second instruction.
        a.lsl(SCRATCH2, SCRATCH2, imm(1));
    } else {
        // The bit count goes directly above the tag: 12 bits become 0xC0 and then 0xCF.
        a.lsl(SCRATCH2, SCRATCH2, imm(TAG_IMMED1_SIZE));
    }
    a.orr(d.reg, SCRATCH2, imm(TAG_IMMED1_SMALL));
    flush_one(d);
}

void DruxModuleAssembler::emit_bif_bit_size(const ArgLabel& fail, const ArgSource& src, const ArgRegister& dst)
{
    emit_bif_size(fail, src, dst, false);
}

void DruxModuleAssembler::emit_bif_byte_size(const ArgLabel& fail, const ArgSource& src, const ArgRegister& dst)
{
    emit_bif_size(fail, src, dst, true);
}

void DruxModuleAssembler::emit_bif_map_size(const ArgLabel& fail, const ArgSource& src, const ArgRegister& dst)
{
    FetchedArg s = fetch_arg_into(src, SCRATCH1);
    Uint32 u = getTypeUnion(src);
    bool guard = fail.value != 0;
    Label bad = a.newLabel(), ok = a.newLabel();
    // A term that is not boxed leaves at once, before its header is read. A guard goes to the fail
    // label, a body to the error call at bad.
    emit_box_test(s.reg, src, guard ? resolve_drux_label(fail, disp32K) : bad);
    if (u != DRUX_TYPE_MAP) {
        // An inner hashmap node has the map subtag too, but no size word.
        a.ldur(SCRATCH4, arm::ptr(s.reg, -TAG_PRIMARY_BOXED));
        // This mask keeps enough of the header to tell an inner node from a flatmap or the root of
        // a hashmap, so nodes are turned away before the general test for the map tag.
        a.and_(SCRATCH4, SCRATCH4, imm(_HEADER_MAP_SUBTAG_MASK));
        a.cmp(SCRATCH4, imm(HAMT_SUBTAG_NODE_BITMAP));
        if (guard)
            a.b_eq(resolve_drux_label(fail, disp1MB));
        else
            a.b_eq(bad);
        // Works on the value already masked above, saving a second load of the header; the first
        // mask therefore has to keep the bits that identify a map header.
        a.and_(SCRATCH4, SCRATCH4, imm(_TAG_HEADER_MASK));
        a.cmp(SCRATCH4, imm(_TAG_HEADER_MAP));
        if (guard) {
            a.b_ne(resolve_drux_label(fail, disp1MB));
        } else {
            // A wrong header falls through into the error call, which the box test reaches at bad.
            // The fragment takes the term from X0, both as the argument and as the value of the
            // badmap error.
            a.b_eq(ok);
            a.bind(bad);
            if (s.reg != XREG0)
                mov_and_forget(XREG0, s.reg);
            emit_fragment_call(fragment(DruxGlobalLabel::handle_map_size_error));
        }
    } else {
        comment("skipped type check because the argument is always a map");
    }
    a.bind(ok);
    FetchedArg d = value_register(dst, SCRATCH2);
    // The count is read into a scratch register before d.reg is written, because dst may be the
    // very register that holds the map.
    a.ldur(SCRATCH1, arm::ptr(s.reg, DRUX_BOXED_WORD1));
    a.mov(d.reg, imm(TAG_IMMED1_SMALL));
    // Inserts the count above the four tag bits already in d.reg: 3 pairs turn 0xF into 0x3F. No
    // shift and or are needed.
    a.bfi(d.reg, SCRATCH1, imm(TAG_IMMED1_SIZE), imm(64 - TAG_IMMED1_SIZE));
    flush_one(d);
}

// ---------------------------------------------------------------------------
// element/2

void DruxModuleAssembler::emit_bif_element(const ArgLabel& fail, const ArgSource& pos, const ArgSource& tuple,
                                           const ArgRegister& dst)
{
    // Four strategies, from the most to the least known at load time: a literal tuple, a constant
    // position, a fragment that checks everything, and a body where only the position is in doubt.
    // Each of the first two returns when it has emitted its code.
    const bool guard = fail.value != 0;
    const Uint32 tuple_type = getTypeUnion(tuple);
    const void* error = fragment(DruxGlobalLabel::handle_element_error_shared);

    // A literal tuple: its arity is known here.
    if (tuple.isLiteral() && union_inside(getTypeUnion(pos), DRUX_TYPE_INTEGER) &&
        is_tuple(druxfile_get_literal(druxFile, (Sint)tuple.value))) {
        // The literal is read while the module is being assembled, so its arity becomes a constant
        // in the code and the header is not loaded at run time.
        Sint64 arity = (Sint64)arityval(boxed_header(druxfile_get_literal(druxFile, (Sint)tuple.value)));
        auto [p, t] = fetch_two_args(pos, CARG3, tuple, CARG4);
        Label bad = a.newLabel(), next = a.newLabel();
        bool checked = false;
        if (always_small(pos)) {
            comment("skipped test for small position since it is always small");
        } else {
            comment("simplified test for small position since it is an integer");
            // An integer with bit 0 clear is boxed, that is, too large for a small integer, and so
            // beyond the end of any tuple.
            a.tbz(p.reg, 0, bad);
            checked = true;
        }
        comment("skipped tuple test since source is always a literal tuple");
        a.sub(SCRATCH1, t.reg, imm(TAG_PRIMARY_BOXED));
        // An arithmetic shift keeps the sign, so a negative position stays negative and is caught
        // by the unsigned compare below.
        a.asr(SCRATCH3, p.reg, imm(TAG_IMMED1_SIZE));
        auto [low, high] = getIntRange(pos);
        if (low >= 1 && high <= arity) {
            comment("skipped check for known safe position");
        } else {
            // One unsigned compare checks both ends. With arity 3, position 3 gives 2 and passes,
            // 4 gives 3 and fails, and 0 gives the largest unsigned number and fails too.
            a.sub(SCRATCH2, SCRATCH3, imm(1));
            cmp_imm(SCRATCH2, arity);
            a.b_hs(bad);
            checked = true;
        }
        FetchedArg d = value_register(dst, CARG1);
        // Word 0 of the tuple is its header, so the 1-based position is already the word index:
        // element 1 is at offset 8.
        a.ldr(d.reg, arm::ptr(SCRATCH1, SCRATCH3, arm::lsl(3)));
        flush_one(d);
        // The error path is emitted only if some check can jump to it; with a proven position the
        // load is all there is.
        if (checked) {
            a.b(next);
            a.bind(bad);
            if (guard) {
                // The checks above use short-range branches to the local label bad, and this one
                // jump carries on to the fail label, which may be far away.
                a.b(resolve_drux_label(fail, disp128MB));
            } else {
                move_to_cargs(p.reg, t.reg);
                emit_fragment_call(error);
            }
            a.bind(next);
        }
        return;
    }

    // A constant position: one compare of the header with the header of a
    // tuple of that arity.
    const Sint64 max_constant = (1 << 24) - 1;
    // Positions below 1 or above the limit go on to the general code, which finds them out of
    // range at run time.
    if (pos.isSmall() && signed_val(pos.value) >= 1 && signed_val(pos.value) <= max_constant) {
        Sint64 n = signed_val(pos.value);
        // A tuple header is the arity above tag bits that are all zero, so headers order like
        // arities: one at or above this word has at least n elements.
        UWord header = make_arityval((Uint)n);
        bool known = tuple_type == DRUX_TYPE_TUPLE;
        comment(known ? "simplified element/2 because arguments are known types"
                      : "simplified element/2 because position is constant");
        FetchedArg t = fetch_arg_into(tuple, CARG2);
        Label bad = a.newLabel(), next = a.newLabel();
        if (!known) {
            emit_box_test(t.reg, tuple, guard ? resolve_drux_label(fail, disp32K) : bad);
            a.ldur(SCRATCH2, arm::ptr(t.reg, -TAG_PRIMARY_BOXED));
            mov_small_imm(SCRATCH3, header);
            // A non-tuple leaves all flags clear, which reads as lower.
            a.tst(SCRATCH2, imm(_TAG_HEADER_MASK));
            // The compare happens only if the tag bits were zero. The clear carry otherwise left
            // behind makes lo true, so a wrong type and a short tuple share the one branch that
            // follows.
            a.ccmp(SCRATCH2, SCRATCH3, imm(0), imm((int)arm::CondCode::kEQ));
        } else {
            a.ldur(SCRATCH2, arm::ptr(t.reg, -TAG_PRIMARY_BOXED));
            cmp_imm(SCRATCH2, (Sint64)header);
        }
        if (guard) {
            a.b_lo(resolve_drux_label(fail, disp1MB));
        } else {
            // A tuple that is large enough skips the error call. Until here the position was only
            // a constant in the compare; it is loaded into CARG1 solely for the exception.
            a.b_hs(next);
            a.bind(bad);
            if (t.reg != CARG2)
                mov_and_forget(CARG2, t.reg);
            mov_small_imm(CARG1, pos.value);
            emit_fragment_call(error);
            a.bind(next);
        }
        FetchedArg d = value_register(dst, CARG1);
        Sint64 offset = 8 * n - TAG_PRIMARY_BOXED;
        // ldur reaches at most 255 bytes forward, which covers positions up to 32. For position 33
        // and beyond the address is computed first. Taking the tag off is folded into the offset
        // in both cases.
        if (offset <= 255) {
            a.ldur(d.reg, arm::ptr(t.reg, offset));
        } else {
            add_imm(ADDR_SCRATCH, t.reg, offset);
            a.ldr(d.reg, arm::ptr(ADDR_SCRATCH));
        }
        flush_one(d);
        return;
    }

    auto [p, t] = fetch_two_args(pos, CARG1, tuple, CARG2);
    // A guard uses the fragment even for a known tuple, as only the body form has the inline check
    // below.
    if (guard || tuple_type != DRUX_TYPE_TUPLE) {
        move_to_cargs(p.reg, t.reg);
        if (guard) {
            emit_fragment_call(fragment(DruxGlobalLabel::bif_element_guard_shared));
            // The fragment answers 0 for any bad argument, a word that is no valid term, so an
            // element cannot be mistaken for failure.
            a.cbz(CARG1, resolve_drux_label(fail, disp1MB));
        } else {
            emit_fragment_call(fragment(DruxGlobalLabel::bif_element_body_shared));
        }
        store_to_register(dst, CARG1);
        return;
    }
    // A body with a known tuple: only the position needs checking.
    Label ok = a.newLabel();
    // SCRATCH1, the untagged address, and SCRATCH3, the position, are set before the branch to ok
    // and used after it; the code in between must leave them alone.
    a.sub(SCRATCH1, t.reg, imm(TAG_PRIMARY_BOXED));
    a.ldr(SCRATCH2, arm::ptr(SCRATCH1));
    if (!union_inside(getTypeUnion(pos), DRUX_INTEGER_OR_BOXED)) {
        a.and_(SCRATCH3, p.reg, imm(TAG_IMMED1_MASK));
        a.cmp(SCRATCH3, imm(TAG_IMMED1_SMALL));
        // EQ means a bad position here. A word without the small tag gets the Z flag forced by the
        // 4, and a small integer is compared with small 0, so both cases take the same branch.
        a.ccmp(p.reg, imm(make_small(0)), imm(4), imm((int)arm::CondCode::kEQ));
    } else {
        // With only small integers and boxed terms possible, bit 0 replaces the full tag test. NE
        // now means small, hence the opposite condition on the ccmp.
        a.tst(p.reg, imm(1));
        a.ccmp(p.reg, imm(make_small(0)), imm(4), imm((int)arm::CondCode::kNE));
    }
    Label bad = a.newLabel();
    a.b_eq(bad);
    a.asr(SCRATCH3, p.reg, imm(TAG_IMMED1_SIZE));
    // Unsigned, against the arity taken from the header in the same instruction. Position -1
    // becomes the largest unsigned number and falls through to the error; 0 was excluded above
    // because it would pass here and load the header.
    a.cmp(SCRATCH3, SCRATCH2, arm::lsr(_HEADER_ARITY_OFFS));
    a.b_ls(ok);
    a.bind(bad);
    move_to_cargs(p.reg, t.reg);
    emit_fragment_call(error);
    a.bind(ok);
    FetchedArg d = value_register(dst, CARG1);
    a.ldr(d.reg, arm::ptr(SCRATCH1, SCRATCH3, arm::lsl(3)));
    flush_one(d);
}

// ---------------------------------------------------------------------------
// hd/1 and tl/1 (bodies only)

void DruxModuleAssembler::emit_bif_hd(const ArgSource& src, const ArgRegister& dst)
{
    FetchedArg s = fetch_arg_into(src, SCRATCH1);
    Label ok = a.newLabel();
    // A cons pointer has bit 1 clear, while boxed terms and immediates have it set. The empty list
    // is an immediate, so it raises as well.
    a.tbz(s.reg, 1, ok);
    if (s.reg != XREG0)
        mov_and_forget(XREG0, s.reg);
    emit_fragment_call(fragment(DruxGlobalLabel::handle_hd_error));
    a.bind(ok);
    FetchedArg d = value_register(dst, SCRATCH2);
    // The head is the first word of the cell. The tag is removed through the load offset, so no
    // separate untagging is needed.
    a.ldur(d.reg, arm::ptr(s.reg, -TAG_PRIMARY_LIST));
    flush_one(d);
}

void DruxModuleAssembler::emit_bif_tl(const ArgSource& src, const ArgRegister& dst)
{
    FetchedArg s = fetch_arg_into(src, SCRATCH1);
    Label ok = a.newLabel();
    // The same one-bit test as in hd/1, with its own error fragment so that the exception names
    // tl/1.
    a.tbz(s.reg, 1, ok);
    if (s.reg != XREG0)
        mov_and_forget(XREG0, s.reg);
    emit_fragment_call(fragment(DruxGlobalLabel::handle_tl_error));
    a.bind(ok);
    FetchedArg d = value_register(dst, SCRATCH2);
    // The tail is the second word of the cell, hence the extra 8.
    a.ldur(d.reg, arm::ptr(s.reg, 8 - TAG_PRIMARY_LIST));
    flush_one(d);
}

// ---------------------------------------------------------------------------
// Maps

void DruxModuleAssembler::emit_bif_map_get(const ArgLabel& fail, const ArgSource& key, const ArgSource& map,
                                           const ArgRegister& dst)
{
    const bool guard = fail.value != 0;
    const Uint32 u = getTypeUnion(map);
    // Used twice, before the lookup and again before the badkey error, since the lookup overwrites
    // the argument registers. The map goes first, in the order get_map_element takes; the error
    // fragments put the two back into the order of map_get/2.
    auto load_args = [&] {
        auto [m, k] = fetch_two_args(map, CARG1, key, CARG2);
        move_to_cargs(m.reg, k.reg);
    };
    load_args();
    Label done = a.newLabel(), bad = a.newLabel(), is_map = a.newLabel();
    if (u == DRUX_TYPE_MAP) {
        comment("skipped test for map for known map argument");
    } else {
        // An unboxed term cannot be a map. In a body it goes to the badmap call below, in a guard
        // directly to the fail label.
        emit_box_test(CARG1, map, guard ? resolve_drux_label(fail, disp32K) : bad);
        if (boxed_part(u) == DRUX_TYPE_MAP) {
            comment("skipped header test since we know it's a map when boxed");
            // The body has to jump over the error call that is emitted next; a guard has no such
            // call and simply falls through to the lookup.
            if (!guard)
                a.b(is_map);
        } else {
            a.ldur(SCRATCH1, arm::ptr(CARG1, -TAG_PRIMARY_BOXED));
            a.and_(SCRATCH1, SCRATCH1, imm(_TAG_HEADER_MASK));
            a.cmp(SCRATCH1, imm(_TAG_HEADER_MAP));
            if (guard)
                a.b_ne(resolve_drux_label(fail, disp1MB));
            else
                a.b_eq(is_map);
        }
        if (!guard) {
            // Reached from the box test or by falling through from a wrong header. CARG1 and CARG2
            // still hold map and key, as the fragment needs them.
            a.bind(bad);
            emit_fragment_call(fragment(DruxGlobalLabel::handle_map_get_badmap));
        }
    }
    a.bind(is_map);
    // The lookup neither allocates nor collects.
    call_light_runtime((const void*)get_map_element);
    if (guard) {
        // The lookup answers 0 when the key is missing, which in a guard is an ordinary failure.
        a.cbz(CARG1, resolve_drux_label(fail, disp1MB));
    } else {
        a.cbnz(CARG1, done);
        // The registers were overwritten by the lookup, so what the cache remembers of them is
        // stale. Without the reset load_args could take an operand from a register that no longer
        // holds it.
        cache.reset(-1);
        load_args();
        emit_fragment_call(fragment(DruxGlobalLabel::handle_map_get_badkey));
    }
    a.bind(done);
    store_to_register(dst, CARG1);
}

void DruxModuleAssembler::emit_bif_is_map_key(const ArgWord& bif, const ArgLabel& fail, const ArgSource& key,
                                              const ArgSource& map, const ArgRegister& dst)
{
    // Without proof that the second argument is a map the ordinary BIF call is used, which is
    // given the fail label. The inline form below has no failing case and does not use it.
    if (getTypeUnion(map) != DRUX_TYPE_MAP) {
        emit_i_bif2(key, map, fail, bif, dst);
        return;
    }
    comment("inlined BIF is_map_key/2");
    auto [m, k] = fetch_two_args(map, CARG1, key, CARG2);
    move_to_cargs(m.reg, k.reg);
    call_light_runtime((const void*)get_map_element);
    // Only the presence of a value counts: a nonzero answer gives NE and so true, 0 gives false.
    a.cmp(CARG1, imm(0));
    emit_cond_to_bool(arm::CondCode::kNE, dst);
}

// ---------------------------------------------------------------------------
// node/1: the name of the node an identifier belongs to.

void DruxModuleAssembler::emit_bif_node(const ArgLabel& fail, const ArgRegister& src, const ArgRegister& dst)
{
    const bool guard = fail.value != 0;
    const Uint32 u = getTypeUnion(src);
    const Uint32 identifiers = DRUX_TYPE_PID | DRUX_TYPE_PORT | DRUX_TYPE_REFERENCE;
    // When the type proves an identifier, the tests of the other kinds are left out and no error
    // path is emitted.
    const bool may_be_bad = !union_inside(u, identifiers);
    FetchedArg s = fetch_arg_into(src, CARG2);
    Label immediate = a.newLabel(), local = a.newLabel(), done = a.newLabel(), bad = a.newLabel();
    auto fail_target = [&](Displacement d) { return guard ? resolve_drux_label(fail, d) : bad; };

    // Immediates branch off and are handled apart: a pid or port that is an immediate is local,
    // and one that is boxed is external.
    emit_box_test(s.reg, src, immediate);
    // If the term can only be a pid or a port, a boxed one must be external, and its header need
    // not be read.
    if (!union_inside(u, DRUX_TYPE_PID | DRUX_TYPE_PORT)) {
        a.ldur(SCRATCH2, arm::ptr(s.reg, -TAG_PRIMARY_BOXED));
        a.and_(SCRATCH2, SCRATCH2, imm(_TAG_HEADER_MASK));
        if (u & DRUX_TYPE_REFERENCE) {
            a.cmp(SCRATCH2, imm(_TAG_HEADER_REF));
            // The plain reference header marks a reference made on this node; external ones have a
            // header of their own and go on below.
            a.b_eq(local);
        }
    }
    // SCRATCH2 holds the masked header here: a type that is not inside the three identifiers is
    // not inside pid and port either, so the load above was emitted.
    if (may_be_bad) {
        // External pid, port or reference: subtags 0x30, 0x34, 0x38.
        Label external = a.newLabel();
        // Subtracting the lowest subtag turns a range test into one unsigned compare: 0x30, 0x34
        // and 0x38 become 0, 4 and 8, while anything lower wraps round to a huge number and fails.
        a.sub(SCRATCH3, SCRATCH2, imm(_TAG_HEADER_EXTERNAL_PID));
        a.cmp(SCRATCH3, imm(_TAG_HEADER_EXTERNAL_REF - _TAG_HEADER_EXTERNAL_PID));
        if (guard) {
            a.b_hi(resolve_drux_label(fail, disp1MB));
        } else {
            a.b_ls(external);
            a.bind(bad);
            if (s.reg != XREG0)
                mov_and_forget(XREG0, s.reg);
            emit_fragment_call(fragment(DruxGlobalLabel::handle_node_error));
        }
        a.bind(external);
        // An external identifier keeps its node entry in word 1. At done SCRATCH1 must point to a
        // node entry, whichever path led there.
        a.ldur(SCRATCH1, arm::ptr(s.reg, DRUX_BOXED_WORD1));
        a.b(done);
        a.bind(immediate);
        a.and_(SCRATCH1, s.reg, imm(TAG_IMMED1_MASK));
        a.cmp(SCRATCH1, imm(TAG_IMMED1_PID));
        // If the tag was not that of a pid it is compared with that of a port; if it was, the 4
        // forces EQ. NE therefore means neither of the two.
        a.ccmp(SCRATCH1, imm(TAG_IMMED1_PORT), imm(4), imm((int)arm::CondCode::kNE));
        a.b_ne(fail_target(disp1MB));
    } else {
        // The type leaves only external identifiers on this path, since immediates and local
        // references have already branched away.
        a.ldur(SCRATCH1, arm::ptr(s.reg, DRUX_BOXED_WORD1));
        a.b(done);
        a.bind(immediate);
    }
    a.bind(local);
    // The constant is the address of the variable, and a second load fetches the node entry from
    // it. The code thus sees the value current when it runs, not the one at load time.
    a.ldr(SCRATCH1, embed_constant(ArgVal(ArgValKind::Word, (UWord)&qrts_this_node), disp32K));
    a.ldr(SCRATCH1, arm::ptr(SCRATCH1));
    a.bind(done);
    load_memory_to_register(dst, arm::ptr(SCRATCH1, DRUX_NODE_SYSNAME_OFFSET));
}

// ---------------------------------------------------------------------------
// Fragments

void DruxGlobalAssembler::emit_raise_tail(UWord reason, const QrtsCodeMFA_* mfa, const Gp* value)
{
    // SCRATCH1 is overwritten first, so value must not be passed in that register.
    a.mov(SCRATCH1, imm(reason));
    // With a value the pair store fills the reason and the word right after it in the process
    // structure, so those two fields must stay adjacent.
    if (value)
        a.stp(SCRATCH1, *value, getProcRef(DRUX_PROC_FREASON_OFFSET));
    else
        a.str(SCRATCH1, getProcRef(DRUX_PROC_FREASON_OFFSET));
    if (mfa)
        a.mov(CARG4, imm((UWord)mfa));
    else
        a.mov(CARG4, ZERO);
    // A plain branch, so the link register still holds the address in the module code that called
    // the fragment. No code after it is reached.
    a.b(labels[(int)DruxGlobalLabel::raise_exception]);
}

// true or false in CARG1 for CARG1 =:= CARG2 (equal) or =/=. Only the X
// registers in registers the call clobbers are kept: eq neither allocates
// nor looks at the heap or stack tops.
void DruxGlobalAssembler::emit_bif_eq_exact_shared(bool equal)
{
    // The labels name the answer, not the equality, so for =/= the early exits and the test of the
    // result are swapped while the code that loads the atoms is shared.
    Label yes = a.newLabel(), no = a.newLabel();
    a.cmp(CARG1, CARG2);
    a.b_eq(equal ? yes : no);
    // Different words with an immediate or a list against a boxed term.
    a.orr(ADDR_SCRATCH, CARG1, CARG2);
    // The low two bits are 3 for an immediate, and or-ing a list with a boxed term gives 3 as
    // well. Two lists or two boxed terms do not, and only those pairs need the deep comparison.
    a.and_(ADDR_SCRATCH, ADDR_SCRATCH, imm(3));
    a.cmp(ADDR_SCRATCH, imm(3));
    a.b_eq(equal ? no : yes);
    a.stp(a64::x29, a64::x30, arm::ptr_pre(a64::sp, -16));
    a.mov(a64::x29, a64::sp);
    // These two X registers live in machine registers that a native call may overwrite, so they
    // are parked in their own slots of the X array and reloaded right after it.
    a.stp(XREG4, XREG5, getXRef(4));
    a.mov(SCRATCH1, imm((UWord)eq));
    a.blr(SCRATCH1);
    a.ldp(XREG4, XREG5, getXRef(4));
    a.ldp(a64::x29, a64::x30, arm::ptr_post(a64::sp, 16));
    // Only the low 32 bits of the returned int are defined, hence the w register. Falling through
    // means the answer is true.
    if (equal)
        a.cbz(CARG1.w(), no);
    else
        a.cbnz(CARG1.w(), no);
    a.bind(yes);
    a.mov(CARG1, imm(am_true));
    a.ret(a64::x30);
    a.bind(no);
    a.mov(CARG1, imm(am_false));
    a.ret(a64::x30);
}

void DruxGlobalAssembler::emit_bif_is_eq_exact_shared() { emit_bif_eq_exact_shared(true); }
void DruxGlobalAssembler::emit_bif_is_ne_exact_shared() { emit_bif_eq_exact_shared(false); }

// The boolean operators' failures: the operands are in X0 (and X1).
void DruxGlobalAssembler::emit_handle_and_error() { emit_raise_tail(QRTS_FREASON_BADARG, &and_mfa); }
void DruxGlobalAssembler::emit_handle_or_error() { emit_raise_tail(QRTS_FREASON_BADARG, &or_mfa); }
void DruxGlobalAssembler::emit_handle_not_error() { emit_raise_tail(QRTS_FREASON_BADARG, &not_mfa); }

void DruxGlobalAssembler::emit_tuple_size_check(Label fail)
{
    // On success this code returns to the module itself, so what the caller emits after binding
    // fail is the failure path alone. CARG1 is not changed until the checks have passed, since the
    // body fragment still needs the argument.
    a.tbnz(CARG1, 0, fail);
    a.ldur(SCRATCH1, arm::ptr(CARG1, -TAG_PRIMARY_BOXED));
    a.tst(SCRATCH1, imm(_TAG_HEADER_MASK));
    // A tuple header has zero tag bits, so any bit left by the mask means another kind of boxed
    // term.
    a.b_ne(fail);
    a.lsr(SCRATCH1, SCRATCH1, imm(_HEADER_ARITY_OFFS - TAG_IMMED1_SIZE));
    a.orr(CARG1, SCRATCH1, imm(TAG_IMMED1_SMALL));
    a.ret(a64::x30);
}

void DruxGlobalAssembler::emit_bif_tuple_size_body()
{
    Label fail = a.newLabel();
    emit_tuple_size_check(fail);
    a.bind(fail);
    // The exception takes its arguments from the X registers, so the offending term is put back in
    // X0.
    a.mov(XREG0, CARG1);
    emit_raise_tail(QRTS_FREASON_BADARG, &tuple_size_mfa);
}

void DruxGlobalAssembler::emit_bif_tuple_size_guard()
{
    Label fail = a.newLabel();
    emit_tuple_size_check(fail);
    a.bind(fail);
    // 0 is the failure answer that the module code tests with cbz.
    a.mov(CARG1, ZERO);
    a.ret(a64::x30);
}

// CARG1 = the position, CARG2 = the tuple.
void DruxGlobalAssembler::emit_element_check(Label fail)
{
    // The tuple is checked before the position, but a failure of either gives the same badarg.
    // Both arguments stay untouched until the final load, as the body fragment passes them on.
    a.tbnz(CARG2, 0, fail);
    a.sub(SCRATCH1, CARG2, imm(TAG_PRIMARY_BOXED));
    a.ldr(SCRATCH2, arm::ptr(SCRATCH1));
    a.tst(SCRATCH2, imm(_TAG_HEADER_MASK));
    a.b_ne(fail);
    // EQ when the position is no small integer, or 0.
    a.and_(SCRATCH3, CARG1, imm(TAG_IMMED1_MASK));
    a.cmp(SCRATCH3, imm(TAG_IMMED1_SMALL));
    a.ccmp(CARG1, imm(make_small(0)), imm(4), imm((int)arm::CondCode::kEQ));
    a.b_eq(fail);
    // Negative positions are above the arity as unsigned numbers.
    a.asr(SCRATCH3, CARG1, imm(TAG_IMMED1_SIZE));
    // For a tuple of 3, position 3 is not higher and passes, 4 fails. Position 0 would pass too,
    // which is why it is excluded before.
    a.cmp(SCRATCH3, SCRATCH2, arm::lsr(_HEADER_ARITY_OFFS));
    a.b_hi(fail);
    a.ldr(CARG1, arm::ptr(SCRATCH1, SCRATCH3, arm::lsl(3)));
    a.ret(a64::x30);
}

void DruxGlobalAssembler::emit_bif_element_body_shared()
{
    Label fail = a.newLabel();
    emit_element_check(fail);
    a.bind(fail);
    a.mov(XREG0, CARG1);
    a.mov(XREG1, CARG2);
    emit_raise_tail(QRTS_FREASON_BADARG, &element_mfa);
}

void DruxGlobalAssembler::emit_bif_element_guard_shared()
{
    Label fail = a.newLabel();
    emit_element_check(fail);
    a.bind(fail);
    a.mov(CARG1, ZERO);
    a.ret(a64::x30);
}

void DruxGlobalAssembler::emit_handle_element_error_shared()
{
    // For code that made the checks inline and found them failing; it passes position and tuple in
    // the same registers as the checking fragments.
    a.mov(XREG0, CARG1);
    a.mov(XREG1, CARG2);
    emit_raise_tail(QRTS_FREASON_BADARG, &element_mfa);
}

// The size of the bitstring in CARG1 as a small integer in CARG1: bits, or
// bytes rounded up.
void DruxGlobalAssembler::emit_bit_size_check(Label fail, bool bytes)
{
    a.tbnz(CARG1, 0, fail);
    // Masks into SCRATCH3 rather than in place, unlike the inline form, because the body fragments
    // still need the term in CARG1 to raise badarg.
    a.and_(SCRATCH3, CARG1, imm(~(UWord)7));
    load_bitstring_size(SCRATCH3);
    a.and_(SCRATCH1, SCRATCH1, imm(DRUX_HEADER_KIND_BITS));
    a.cmp(SCRATCH1, imm(_TAG_HEADER_HEAP_BITS));
    // The size in SCRATCH2 counts only once this test has passed; for another kind of boxed term
    // it is thrown away.
    a.b_ne(fail);
    if (bytes) {
        a.add(SCRATCH2, SCRATCH2, imm(7));
        a.lsl(SCRATCH2, SCRATCH2, imm(1));
    } else {
        a.lsl(SCRATCH2, SCRATCH2, imm(TAG_IMMED1_SIZE));
    }
    a.orr(CARG1, SCRATCH2, imm(TAG_IMMED1_SMALL));
    a.ret(a64::x30);
}

void DruxGlobalAssembler::emit_bif_bit_size_body()
{
    Label fail = a.newLabel();
    emit_bit_size_check(fail, false);
    a.bind(fail);
    // The check left the argument in CARG1 unchanged, so it can be handed to the exception as it
    // was.
    a.mov(XREG0, CARG1);
    emit_raise_tail(QRTS_FREASON_BADARG, &bit_size_mfa);
}

void DruxGlobalAssembler::emit_bif_byte_size_body()
{
    Label fail = a.newLabel();
    emit_bit_size_check(fail, true);
    a.bind(fail);
    a.mov(XREG0, CARG1);
    emit_raise_tail(QRTS_FREASON_BADARG, &byte_size_mfa);
}

// For hd, tl and node the module code has already put the operand in X0, so there is nothing to
// move first.
void DruxGlobalAssembler::emit_handle_hd_error() { emit_raise_tail(QRTS_FREASON_BADARG, &hd_mfa); }
void DruxGlobalAssembler::emit_handle_tl_error() { emit_raise_tail(QRTS_FREASON_BADARG, &tl_mfa); }
void DruxGlobalAssembler::emit_handle_node_error() { emit_raise_tail(QRTS_FREASON_BADARG, &node_mfa); }
// Unlike badarg, badmap carries the offending term, here the same X0 that serves as the argument.
void DruxGlobalAssembler::emit_handle_map_size_error() { emit_raise_tail(QRTS_FREASON_BADMAP, &map_size_mfa, &XREG0); }

// CARG1 = the map, CARG2 = the key; the arguments in the BIF's order.
void DruxGlobalAssembler::emit_handle_map_get_badmap()
{
    a.mov(XREG0, CARG2);
    a.mov(XREG1, CARG1);
    // The value stored with the reason is the map, still in CARG1 after the moves.
    emit_raise_tail(QRTS_FREASON_BADMAP, &map_get_mfa, &CARG1);
}

void DruxGlobalAssembler::emit_handle_map_get_badkey()
{
    a.mov(XREG0, CARG2);
    a.mov(XREG1, CARG1);
    // Here the stored value is the key, so the error names what was not found rather than the map.
    emit_raise_tail(QRTS_FREASON_BADKEY, &map_get_mfa, &CARG2);
}

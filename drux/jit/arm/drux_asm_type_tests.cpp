// Type tests: inline tag and header tests that fall through when the operand
// has the type and jump to the fail label otherwise. Each drops the parts
// that the operand's known types make unnecessary and says so in the
// listing. Only is_function/2 with a computed arity calls the runtime.
#include "drux/bif/qrts_bif_guard.h"
#include "drux/jit/arm/drux_asm_global.h"
#include "drux/term/qrts_atom_list.h"

using namespace asmjit;

// Term facts the tests compare with (the layout is the term layer's).
static_assert(TAG_IMMED1_SMALL == 0xF && TAG_IMMED1_PID == 0x3 && TAG_IMMED1_PORT == 0x7);
// The tests below rely on these exact bit patterns: false and true differ in the single bit 0x40,
// and NIL has bit 1 set, which a list cell has clear. With other values the folded compares would
// accept the wrong terms.
static_assert(NIL == 0x3B && am_false == 0x0B && am_true == 0x4B);
// 0x24 here and 0x20 on the next line, the headers of the two kinds of bitstring, differ in bit 2
// alone, so one masked compare can accept both.
static_assert(HEADER_FLONUM == 0x58 && _TAG_HEADER_MAP == 0x2C && _TAG_HEADER_SUB_BITS == 0x24);
static_assert(_TAG_HEADER_HEAP_BITS == 0x20 && _TAG_HEADER_FUN == 0x14 && _TAG_HEADER_REF == 0x10);
static_assert(_TAG_HEADER_EXTERNAL_PID == 0x30 && _TAG_HEADER_EXTERNAL_PORT == 0x34 &&
              _TAG_HEADER_EXTERNAL_REF == 0x38);

// ---------------------------------------------------------------------------
// Operand facts

Uint32 DruxModuleAssembler::boxed_part(Uint32 type_union) { return type_union & DRUX_MAYBE_BOXED; }

// False means no more than "not proven". Pids and ports do not count although their local forms
// are immediates, since an external one is boxed.
bool DruxModuleAssembler::always_immediate(const ArgVal& arg) const
{
    return union_inside(getTypeUnion(arg), DRUX_TYPE_ATOM | DRUX_TYPE_NIL) || always_small(arg);
}

// True for small integers and bignums alike, so the operand may still be boxed. An operand that is
// not a register, even an integer literal, gets false.
bool DruxModuleAssembler::known_integer(const ArgVal& arg) const
{
    return arg.isRegister() && union_inside(getTypeUnion(arg), DRUX_TYPE_INTEGER);
}

// The register test comes first, so the type entry is looked up for registers alone; a literal
// operand reports no bound here, nor in has_upper_bound.
bool DruxModuleAssembler::has_lower_bound(const ArgVal& arg) const
{
    return arg.isRegister() && (typeEntry(arg)->flags & DRUX_TYPE_FLAG_LOWER);
}

bool DruxModuleAssembler::has_upper_bound(const ArgVal& arg) const
{
    return arg.isRegister() && (typeEntry(arg)->flags & DRUX_TYPE_FLAG_UPPER);
}

// Falls through when the term is boxed and jumps to target when it is not. The type comes from arg
// but the bit tested from reg, so a caller may pass a masked copy of the term. The target need not
// be a failure: emit_immediate_or_boxed also passes its success label. A known boxed operand emits
// no branch at all.
void DruxModuleAssembler::emit_box_test(const Gp& reg, const ArgVal& arg, Label target)
{
    if (union_inside(getTypeUnion(arg), DRUX_ALWAYS_BOXED)) {
        comment("skipped box test since argument is always boxed");
        return;
    }
    branch_if_not_boxed(target, reg);
}

// ---------------------------------------------------------------------------
// Immediates

void DruxModuleAssembler::emit_is_atom(const ArgLabel& fail, const ArgSource& src)
{
    FetchedArg s = fetch_arg(src);
    // The sequence writes SCRATCH1 and no other register, and SCRATCH1 is what preserve_cache is
    // given; keep the two in step when changing the code inside.
    preserve_cache(
        [&] {
            // Six bits are needed because nil and the atoms share the low four, 0xB. True, 0x4B,
            // masks to 0x0B and passes; nil stays 0x3B and fails.
            a.and_(SCRATCH1, s.reg, imm(TAG_IMMED2_MASK));
            a.cmp(SCRATCH1, imm(TAG_IMMED2_ATOM));
            a.b_ne(resolve_drux_label(fail, disp1MB));
        },
        SCRATCH1, SCRATCH1);
}

void DruxModuleAssembler::emit_is_boolean(const ArgLabel& fail, const ArgSource& src)
{
    // false and true differ only in bit 6.
    FetchedArg s = fetch_arg(src);
    // Clearing bit 6 turns true, 0x4B, into false, 0x0B, so one compare covers both. The next
    // atom, 0x8B, keeps its bit 7 and fails.
    a.and_(SCRATCH1, s.reg, imm(~(UWord)(am_true ^ am_false)));
    a.cmp(SCRATCH1, imm(am_false));
    a.b_ne(resolve_drux_label(fail, disp1MB));
}

void DruxModuleAssembler::emit_is_list(const ArgLabel& fail, const ArgSource& src)
{
    // A list cell passes on bit 1; anything else must be nil.
    FetchedArg s = fetch_arg(src);
    preserve_cache(
        [&] {
            a.tst(s.reg, imm(2));
            // NIL, 59, is beyond the 0 to 31 that a conditional compare takes as an immediate,
            // hence the register. The move leaves the flags of the test above intact.
            a.mov(ADDR_SCRATCH, imm(NIL));
            // If bit 1 was clear, the compare is skipped and the flags are set to 4, which is Z,
            // so a list cell counts as equal. Otherwise the whole word is compared with nil.
            a.ccmp(s.reg, ADDR_SCRATCH, imm(4), imm((int)arm::CondCode::kNE));
            a.b_ne(resolve_drux_label(fail, disp1MB));
        },
        ADDR_SCRATCH, ADDR_SCRATCH);
}

void DruxModuleAssembler::emit_is_nil(const ArgLabel& fail, const ArgRegister& src)
{
    FetchedArg s = fetch_arg(src);
    preserve_cache(
        [&] {
            // Between a list cell and nil, bit 1 alone decides: set in nil, clear in a cell. Any
            // further type in the union calls for the compare of the whole word.
            if (union_inside(getTypeUnion(src), DRUX_TYPE_CONS | DRUX_TYPE_NIL)) {
                // A test-bit branch reaches only 32 KB either way, so its label is resolved for a
                // shorter distance than that of a conditional branch, which reaches 1 MB.
                a.tbz(s.reg, 1, resolve_drux_label(fail, disp32K));
            } else {
                a.cmp(s.reg, imm(NIL));
                a.b_ne(resolve_drux_label(fail, disp1MB));
            }
        },
        ADDR_SCRATCH, ADDR_SCRATCH);
}

// ---------------------------------------------------------------------------
// Boxed terms

// Jumps to fail unless the header of the boxed term in reg, masked, is
// value; left out with the comment when the boxed part of the union is
// exactly the tested type.
static const char* const HEADER_SKIPPED = "skipped header test since we know it's a %s when boxed";

void DruxModuleAssembler::emit_is_float(const ArgLabel& fail, const ArgSource& src)
{
    FetchedArg s = fetch_arg(src);
    emit_box_test(s.reg, src, resolve_drux_label(fail, disp32K));
    // The box test has already sent immediates and list cells to fail. For a union of atom and
    // float, say, whatever is left must be a float, and the header need not be read.
    if (boxed_part(getTypeUnion(src)) == DRUX_TYPE_FLOAT) {
        comment(HEADER_SKIPPED, "float");
        return;
    }
    // The load follows the box test because it dereferences the term; the negative offset cancels
    // the pointer's tag.
    a.ldur(SCRATCH2, arm::ptr(s.reg, -TAG_PRIMARY_BOXED));
    // The whole header word is compared without a mask, since every float has the same header.
    a.cmp(SCRATCH2, imm(HEADER_FLONUM));
    a.b_ne(resolve_drux_label(fail, disp1MB));
}

void DruxModuleAssembler::emit_is_function(const ArgLabel& fail, const ArgRegister& src)
{
    FetchedArg s = fetch_arg(src);
    emit_box_test(s.reg, src, resolve_drux_label(fail, disp32K));
    if (boxed_part(getTypeUnion(src)) == DRUX_TYPE_FUN) {
        comment(HEADER_SKIPPED, "fun");
        return;
    }
    // The low byte alone is loaded, as the fun's arity lies above it in the header (see
    // emit_is_function2) and must not affect the compare. The byte load clears the rest of the
    // register, so the 64-bit compare is exact.
    a.ldurb(SCRATCH1.w(), arm::ptr(s.reg, -TAG_PRIMARY_BOXED));
    a.cmp(SCRATCH1, imm(_TAG_HEADER_FUN));
    a.b_ne(resolve_drux_label(fail, disp1MB));
}

void DruxModuleAssembler::emit_is_map(const ArgLabel& fail, const ArgSource& src)
{
    FetchedArg s = fetch_arg(src);
    emit_box_test(s.reg, src, resolve_drux_label(fail, disp32K));
    if (boxed_part(getTypeUnion(src)) == DRUX_TYPE_MAP) {
        comment(HEADER_SKIPPED, "map");
        return;
    }
    preserve_cache(
        [&] {
            a.ldur(SCRATCH3, arm::ptr(s.reg, -TAG_PRIMARY_BOXED));
            // The bits above the header tag vary from map to map and are masked off before the
            // compare.
            a.and_(SCRATCH3, SCRATCH3, imm(_TAG_HEADER_MASK));
            a.cmp(SCRATCH3, imm(_TAG_HEADER_MAP));
            a.b_ne(resolve_drux_label(fail, disp1MB));
        },
        SCRATCH3, SCRATCH3);
}

void DruxModuleAssembler::emit_is_bitstring(const ArgLabel& fail, const ArgSource& src)
{
    FetchedArg s = fetch_arg(src);
    emit_box_test(s.reg, src, resolve_drux_label(fail, disp32K));
    if (boxed_part(getTypeUnion(src)) == DRUX_TYPE_BITSTRING) {
        comment(HEADER_SKIPPED, "bitstring");
        return;
    }
    a.ldur(SCRATCH1, arm::ptr(s.reg, -TAG_PRIMARY_BOXED));
    // The compare with 0x20 also accepts 0x24 as long as this mask leaves out bit 2, the one in
    // which the two headers differ.
    a.and_(SCRATCH1, SCRATCH1, imm(DRUX_HEADER_KIND_BITS));
    a.cmp(SCRATCH1, imm(_TAG_HEADER_HEAP_BITS));
    a.b_ne(resolve_drux_label(fail, disp1MB));
}

void DruxModuleAssembler::emit_is_binary(const ArgLabel& fail, const ArgSource& src)
{
    FetchedArg s = fetch_arg(src);
    emit_box_test(s.reg, src, resolve_drux_label(fail, disp32K));
    // SCRATCH2 = the size in bits, for either kind of bitstring.
    untag_pointer(CARG1, s.reg);
    // Leaves the header in SCRATCH1 as well, which the code below uses without loading it. The
    // size is read before the term is known to be a bitstring, so for another boxed term SCRATCH2
    // means nothing until the header has been checked.
    load_bitstring_size(CARG1);
    if (boxed_part(getTypeUnion(src)) == DRUX_TYPE_BITSTRING) {
        comment(HEADER_SKIPPED, "bitstring");
        a.tst(SCRATCH2, imm(7));
        a.b_ne(resolve_drux_label(fail, disp1MB));
        return;
    }
    // The three low bits of the size land in bits 61 .. 63: the compare
    // passes exactly for a bitstring header with a whole number of bytes.
    a.and_(SCRATCH1, SCRATCH1, imm(DRUX_HEADER_KIND_BITS));
    // A size of 12 bits has low bits 4, which land in bit 63 and spoil the compare; 16 bits shift
    // out to zero. Only the top three bits can change, so a wrong header cannot be turned into a
    // matching one.
    a.orr(SCRATCH1, SCRATCH1, SCRATCH2, arm::lsl(61));
    a.cmp(SCRATCH1, imm(_TAG_HEADER_HEAP_BITS));
    a.b_ne(resolve_drux_label(fail, disp1MB));
}

void DruxModuleAssembler::emit_is_reference(const ArgLabel& fail, const ArgSource& src)
{
    FetchedArg s = fetch_arg(src);
    emit_box_test(s.reg, src, resolve_drux_label(fail, disp32K));
    if (boxed_part(getTypeUnion(src)) == DRUX_TYPE_REFERENCE) {
        comment(HEADER_SKIPPED, "ref");
        return;
    }
    a.ldur(SCRATCH1, arm::ptr(s.reg, -TAG_PRIMARY_BOXED));
    a.and_(SCRATCH1, SCRATCH1, imm(_TAG_HEADER_MASK));
    // The external header goes first because 0x38 is too large for the immediate of a conditional
    // compare, while 0x10 fits. A match here skips the second compare and leaves Z set.
    a.cmp(SCRATCH1, imm(_TAG_HEADER_EXTERNAL_REF));
    a.ccmp(SCRATCH1, imm(_TAG_HEADER_REF), imm(4), imm((int)arm::CondCode::kNE));
    a.b_ne(resolve_drux_label(fail, disp1MB));
}

// ---------------------------------------------------------------------------
// Numbers and identifiers: an immediate form or a boxed one

void DruxModuleAssembler::emit_immediate_or_boxed(const ArgLabel& fail, const ArgSource& src, Uint32 type, UWord tag,
                                                  const char* simplified, Uint32 boxed_types, const char* skipped,
                                                  const std::function<void(const Gp&)>& header_test)
{
    FetchedArg s = fetch_arg(src);
    Uint32 u = getTypeUnion(src);
    Label ok = a.newLabel();
    // When every possible type is either always boxed or the tested one, an unboxed term must be
    // the wanted immediate, and the tag compare can go. An atom in the union of an integer test,
    // for example, rules that out.
    if (!union_inside(u, DRUX_ALWAYS_BOXED | type)) {
        a.and_(SCRATCH2, s.reg, imm(TAG_IMMED1_MASK));
        a.cmp(SCRATCH2, imm(tag));
        a.b_eq(ok);
        // SCRATCH2 keeps bit 0 of the term.
        emit_box_test(SCRATCH2, src, resolve_drux_label(fail, disp32K));
    } else {
        // A term that is not boxed can then only be the immediate form.
        comment("%s", simplified);
        // Here the box test jumps to ok, not to fail: not being boxed is the proof of the type.
        emit_box_test(s.reg, src, ok);
    }
    // The match must be exact. An integer alone in emit_is_number is narrower than integer or
    // float, so it still gets the header test, which costs code but does not change the result.
    if (boxed_part(u) == boxed_types) {
        comment("%s", skipped);
    } else {
        a.ldur(SCRATCH1, arm::ptr(s.reg, -TAG_PRIMARY_BOXED));
        // The callback must leave the flags equal for a match, as the branch below reads them. It
        // may overwrite SCRATCH1, and SCRATCH2 too, whose masked tag is no longer needed.
        header_test(SCRATCH1);
        a.b_ne(resolve_drux_label(fail, disp1MB));
    }
    a.bind(ok);
}

void DruxModuleAssembler::emit_is_integer(const ArgLabel& fail, const ArgSource& src)
{
    // Without a boxed form there is no header to consider: the tag separates smalls from atoms and
    // nil, and the term is never dereferenced.
    if (always_immediate(src)) {
        FetchedArg s = fetch_arg(src);
        comment("skipped test for boxed since the value is always immediate");
        a.and_(SCRATCH2, s.reg, imm(TAG_IMMED1_MASK));
        a.cmp(SCRATCH2, imm(TAG_IMMED1_SMALL));
        a.b_ne(resolve_drux_label(fail, disp1MB));
        return;
    }
    emit_immediate_or_boxed(fail, src, DRUX_TYPE_INTEGER, TAG_IMMED1_SMALL,
                            "simplified small test since all other types are boxed", DRUX_TYPE_INTEGER,
                            "skipped header test since we know it's a bignum when boxed", [&](const Gp& header) {
                                // Masking in place is fine with a single compare to follow;
                                // emit_is_number masks a copy because it needs the whole header
                                // again.
                                a.and_(header, header, imm(DRUX_HEADER_KIND_BITS));
                                a.cmp(header, imm(_TAG_HEADER_POS_BIG));
                            });
}

void DruxModuleAssembler::emit_is_number(const ArgLabel& fail, const ArgSource& src)
{
    // Integer is the only immediate form of a number, so it alone is passed as the type; floats
    // are always boxed. For a union of just integer and float both tests drop out and no path
    // leads to fail.
    emit_immediate_or_boxed(fail, src, DRUX_TYPE_INTEGER, TAG_IMMED1_SMALL,
                            "simplified small test since all other types are boxed",
                            DRUX_TYPE_INTEGER | DRUX_TYPE_FLOAT,
                            "skipped header test since we know it's a number when boxed", [&](const Gp& header) {
                                // A bignum of either sign, or a float.
                                a.and_(SCRATCH2, header, imm(DRUX_HEADER_KIND_BITS));
                                a.cmp(SCRATCH2, imm(_TAG_HEADER_POS_BIG));
                                // 0x58 exceeds the immediate range of a conditional compare. The
                                // unmasked header is compared with it only if the bignum compare
                                // failed.
                                a.mov(SCRATCH3, imm(HEADER_FLONUM));
                                a.ccmp(header, SCRATCH3, imm(4), imm((int)arm::CondCode::kNE));
                            });
}

void DruxModuleAssembler::emit_is_pid(const ArgLabel& fail, const ArgSource& src)
{
    // A local pid is an immediate with tag 0x3, an external one a boxed term with header tag 0x30;
    // either passes. emit_is_port does the same with 0x7 and 0x34.
    emit_immediate_or_boxed(fail, src, DRUX_TYPE_PID, TAG_IMMED1_PID,
                            "simplified local pid test since all other types are boxed", DRUX_TYPE_PID,
                            "skipped header test since we know it's a pid when boxed", [&](const Gp& header) {
                                a.and_(header, header, imm(_TAG_HEADER_MASK));
                                a.cmp(header, imm(_TAG_HEADER_EXTERNAL_PID));
                            });
}

void DruxModuleAssembler::emit_is_port(const ArgLabel& fail, const ArgSource& src)
{
    emit_immediate_or_boxed(fail, src, DRUX_TYPE_PORT, TAG_IMMED1_PORT,
                            "simplified local port test since all other types are boxed", DRUX_TYPE_PORT,
                            "skipped header test since we know it's a port when boxed", [&](const Gp& header) {
                                a.and_(header, header, imm(_TAG_HEADER_MASK));
                                a.cmp(header, imm(_TAG_HEADER_EXTERNAL_PORT));
                            });
}

// ---------------------------------------------------------------------------
// Funs of an arity

void DruxModuleAssembler::emit_is_function2(const ArgLabel& fail, const ArgSource& fun, const ArgSource& arity)
{
    if (arity.isSmall()) {
        Sint n = signed_val(arity.value);
        // This check also keeps the arity within the upper byte of the 16-bit header compare
        // below; a larger or negative value would spill out of it.
        if (n < 0 || n > 255) {
            // No fun has such an arity.
            a.b(resolve_drux_label(fail, disp128MB));
            // Records that nothing falls through to this point, so that code placed here, such as
            // the copy in place_small_copy, needs no branch around it.
            lastNoFallthroughOffset = offset();
            return;
        }
        FetchedArg f = fetch_arg(fun);
        emit_box_test(f.reg, fun, resolve_drux_label(fail, disp32K));
        // The subtag and the arity in one 16-bit compare.
        a.ldurh(SCRATCH2.w(), arm::ptr(f.reg, -TAG_PRIMARY_BOXED));
        // The header is needed for the arity even when the operand is known to be a fun, so unlike
        // in emit_is_function no type information drops this compare.
        cmp_imm(SCRATCH2, (Sint64)((n << _HEADER_FUN_ARITY_OFFS) + _TAG_HEADER_FUN));
        a.b_ne(resolve_drux_label(fail, disp1MB));
        return;
    }
    // Operands may come back in registers other than the ones offered. CARG1 is written only after
    // both have been moved, since either might be in it.
    auto [f, n] = fetch_two_args(fun, CARG2, arity, CARG3);
    // With the fun in CARG3 or the arity in CARG2, plain moves could overwrite one operand before
    // it is read. Parking the arity in ADDR_SCRATCH handles even a full swap.
    if (f.reg == CARG3 || n.reg == CARG2) {
        a.mov(ADDR_SCRATCH, n.reg);
        mov_and_forget(CARG2, f.reg);
        mov_and_forget(CARG3, ADDR_SCRATCH);
    } else {
        if (f.reg != CARG2)
            mov_and_forget(CARG2, f.reg);
        if (n.reg != CARG3)
            mov_and_forget(CARG3, n.reg);
    }
    // qmb_is_function neither allocates nor collects: only the X registers
    // in registers a call clobbers are saved. A bad arity (the non-value)
    // fails the test like false.
    a.mov(CARG1, CUR_PROC);
    call_light_runtime((const void*)qmb_is_function);
    a.cmp(CARG1, imm(am_true));
    a.b_ne(resolve_drux_label(fail, disp1MB));
}

// ---------------------------------------------------------------------------
// Tuples

void DruxModuleAssembler::emit_i_is_tuple(const ArgLabel& fail, const ArgSource& src)
{
    FetchedArg s = fetch_arg(src);
    emit_box_test(s.reg, src, resolve_drux_label(fail, disp32K));
    // Done before the early return, so CARG1 points at the header whenever the test passes,
    // whether or not the header was read.
    untag_pointer(CARG1, s.reg);
    if (boxed_part(getTypeUnion(src)) == DRUX_TYPE_TUPLE) {
        comment(HEADER_SKIPPED, "tuple");
        return;
    }
    a.ldr(SCRATCH1, arm::ptr(CARG1));
    // A tuple's header is its arity shifted left by 6 with zero tag bits, so arity 3, 0xC0, gives
    // zero here, while a map's 0x2C does not.
    a.tst(SCRATCH1, imm(_TAG_HEADER_MASK));
    a.b_ne(resolve_drux_label(fail, disp1MB));
}

void DruxModuleAssembler::emit_i_is_tuple_of_arity(const ArgLabel& fail, const ArgSource& src, const ArgWord& arity)
{
    FetchedArg s = fetch_arg(src);
    emit_box_test(s.reg, src, resolve_drux_label(fail, disp32K));
    untag_pointer(CARG1, s.reg);
    a.ldr(SCRATCH1, arm::ptr(CARG1));
    // The operand holds the complete header word, not a count: 0xC0 for arity 3. As the tag bits
    // are part of it, this one compare checks for a tuple and for its size.
    cmp_imm(SCRATCH1, (Sint64)arity.value);
    a.b_ne(resolve_drux_label(fail, disp1MB));
}

// Precondition: the operand is already known to be a tuple. There is no box test, and the term is
// dereferenced at once.
void DruxModuleAssembler::emit_i_test_arity(const ArgLabel& fail, const ArgSource& src, const ArgWord& arity)
{
    FetchedArg s = fetch_arg(src);
    untag_pointer(CARG1, s.reg);
    a.ldr(SCRATCH1, arm::ptr(CARG1));
    cmp_imm(SCRATCH1, (Sint64)arity.value);
    a.b_ne(resolve_drux_label(fail, disp1MB));
}

void DruxModuleAssembler::emit_i_is_tuple_of_arity_ff(const ArgLabel& not_tuple, const ArgLabel& bad_arity,
                                                      const ArgSource& src, const ArgWord& arity)
{
    FetchedArg s = fetch_arg(src);
    emit_box_test(s.reg, src, resolve_drux_label(not_tuple, disp32K));
    untag_pointer(CARG1, s.reg);
    a.ldr(SCRATCH1, arm::ptr(CARG1));
    if (boxed_part(getTypeUnion(src)) == DRUX_TYPE_TUPLE) {
        comment(HEADER_SKIPPED, "tuple");
    } else {
        // The tuple test must come before the arity compare, which cannot tell another boxed term
        // from a tuple of the wrong size; the two go to different labels.
        a.tst(SCRATCH1, imm(_TAG_HEADER_MASK));
        a.b_ne(resolve_drux_label(not_tuple, disp1MB));
    }
    cmp_imm(SCRATCH1, (Sint64)arity.value);
    a.b_ne(resolve_drux_label(bad_arity, disp1MB));
}

void DruxModuleAssembler::emit_i_is_tagged_tuple(const ArgLabel& fail, const ArgSource& src, const ArgWord& arity,
                                                 const ArgAtom& tag)
{
    FetchedArg s = fetch_arg(src);
    emit_box_test(s.reg, src, resolve_drux_label(fail, disp32K));
    untag_pointer(CARG1, s.reg);
    // The tag first; the header only when the tag matched. Reading the
    // first element of a non-tuple reads inside the object (every boxed
    // term has at least two words) and the header test then fails.
    a.ldp(SCRATCH1, SCRATCH2, arm::ptr(CARG1));
    cmp_imm(SCRATCH2, (Sint64)tag.value);
    mov_small_imm(SCRATCH3, arity.value);
    // The flags value is 0 here, not 4 as in the either-or tests: a wrong tag skips this compare
    // with Z clear and fails, so both must match. The header goes through a register because even
    // arity 1, 0x40, is too large an immediate.
    a.ccmp(SCRATCH1, SCRATCH3, imm(0), imm((int)arm::CondCode::kEQ));
    a.b_ne(resolve_drux_label(fail, disp1MB));
}

void DruxModuleAssembler::emit_i_is_tagged_tuple_ff(const ArgLabel& not_tuple, const ArgLabel& bad_arity,
                                                    const ArgSource& src, const ArgWord& arity, const ArgAtom& tag)
{
    FetchedArg s = fetch_arg(src);
    Label match = a.newLabel();
    emit_box_test(s.reg, src, resolve_drux_label(not_tuple, disp32K));
    untag_pointer(CARG1, s.reg);
    a.ldp(SCRATCH1, SCRATCH2, arm::ptr(CARG1));
    // The header comes first, unlike in emit_i_is_tagged_tuple, because the failure label depends
    // on it. A match proves tuple and arity together, leaving just the tag to check.
    cmp_imm(SCRATCH1, (Sint64)arity.value);
    a.b_eq(match);
    // A tuple of another arity, or no tuple at all.
    a.tst(SCRATCH1, imm(_TAG_HEADER_MASK));
    // With arity 2, 0x80, expected, a header of 0xC0 has zero tag bits and goes to bad_arity; a
    // map's 0x2C goes on to not_tuple.
    a.b_eq(resolve_drux_label(bad_arity, disp1MB));
    a.b(resolve_drux_label(not_tuple, disp128MB));
    a.bind(match);
    cmp_imm(SCRATCH2, (Sint64)tag.value);
    // A tuple of the right size with the wrong tag shares the label for a wrong arity; not_tuple
    // is left to terms that are no tuples.
    a.b_ne(resolve_drux_label(bad_arity, disp1MB));
}

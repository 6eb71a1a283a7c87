// Match contexts and single-segment matching: starting a match, literal bit
// strings, saving and restoring the position, integer, binary, float and
// tail segments, skips and the unit test of the remaining bits. Most call a
// runtime routine for the segment; what the operands' literals and types
// prove decides which checks, spills and heap tests the call needs.
#include "drux/bits/qrts_bits.h"
#include "drux/bits/qrts_bs_construct.h"
#include "drux/bits/qrts_bs_match.h"
#include "drux/jit/arm/drux_asm_global.h"
#include "drux/jit/drux_jit_bits.h"
#include "drux/term/qrts_atom_list.h"

using namespace asmjit;

// Match context fields from the tagged term (unscaled offsets).
static constexpr int TAGGED_START = offsetof(SubBits, start) - TAG_PRIMARY_BOXED;
// The boxed tag makes these offsets unaligned, so single fields go through ldur and stur; code
// that wants start and end in one ldp strips the tag into SCRATCH5 first.
static constexpr int TAGGED_END = offsetof(SubBits, end) - TAG_PRIMARY_BOXED;
// A match context's header with its base flags merged in.
static constexpr UWord MATCH_CONTEXT_HEADER = HEADER_SUB_BITS | QRTS_SUB_BITS_MATCH_CONTEXT;
// 0x125 is 293, which fits the 12-bit immediate of the cmp in emit_i_bs_start_match3.
static_assert(MATCH_CONTEXT_HEADER == 0x125);

// Heap words before each routine that builds a term.
static constexpr Uint START_MATCH_WORDS = SUB_BITS_SIZE;
static constexpr Uint BINARY_WORDS = 10;
// Covers the binary and the tail together (10 + 10), so emit_i_bs_get_bin_and_tail needs one heap
// test for both terms.
static constexpr Uint BINARY_AND_TAIL_WORDS = 20;
static constexpr Uint TAIL_WORDS = 10;
static constexpr Uint FLOAT_WORDS = FLOAT_SIZE_OBJECT;

// The largest segment in bits.
static constexpr Sint64 MAX_SEGMENT_BITS = ((Sint64)1 << 59) - 1;

// Guarantees that src ends up in reg itself, where fetch_arg_into may hand back another register
// that already holds the value. Callers use it to fill argument registers.
void DruxModuleAssembler::load_into(const Gp& reg, const ArgVal& src)
{
    FetchedArg f = fetch_arg_into(src, reg);
    if (f.reg != reg)
        mov_and_forget(reg, f.reg);
}

// A register whose size is known: an integer of both bounds, 0 <= size <
// 2^52.
static bool size_known(const DruxModuleAssemblerCommon& ma, const ArgVal& size, bool always_small)
{
    // The range is consulted only for a term proved to be a small, because the simplified paths
    // drop the tag without testing it.
    if (!always_small)
        return false;
    auto [min, max] = ma.getIntRange(size);
    return min >= 0 && max < ((Sint64)1 << 52);
}

// out (holding value x 16) times unit, leaving the flags alone.
static void scale_size(a64::Assembler& a, const a64::Gp& out, UWord unit, const a64::Gp& scratch)
{
    // The input still carries the factor 16 of an untagged small, so the shift for a power of two
    // folds both steps into one. For unit 8, k is 3: size 5 arrives as 80 and 80 >> 1 gives 40
    // bits. Unit 16 needs no instruction at all.
    if (unit == 0) {
        a.mov(out, a64::xzr);
    } else if ((unit & (unit - 1)) == 0) {
        int k = __builtin_ctzll(unit);
        if (k < 4)
            a.lsr(out, out, imm(4 - k));
        else if (k > 4)
            a.lsl(out, out, imm(k - 4));
    } else {
        // Other units first drop the factor 16 and then multiply: size 5 with unit 3 goes 80, 5,
        // 15. Neither lsr, mov nor mul sets the flags, which emit_bs_get_field_size tests only
        // after this.
        a.lsr(out, out, imm(4));
        a.mov(scratch, imm(unit));
        a.mul(out, out, scratch);
    }
}

// Leaves size x unit, in bits, in out. Returns 0 if the emitted code cannot fail, 1 if it tests
// the size at run time, and -1 if the size can never match; then only a jump to fail has been
// emitted, out is unset and the caller must stop emitting the segment. SCRATCH1 and SCRATCH2 may
// be overwritten.
int DruxModuleAssembler::emit_bs_get_field_size(const ArgVal& size, UWord unit, Label fail, const Gp& out)
{
    if (size.isConstant()) {
        if (size.isSmall()) {
            Sint64 v = signed_val(size.value);
            // Dividing the limit by the unit avoids overflow in the product: for unit 8 the
            // largest accepted literal is 2^56 - 1. Unit 0 is handled apart to avoid a division by
            // zero.
            if (v >= 0 && (unit == 0 ? v == 0 : v <= MAX_SEGMENT_BITS / (Sint64)unit)) {
                mov_small_imm(out, (UWord)v * unit);
                return 0;
            }
        }
        // A negative or oversized literal, or a constant that is no small, fails whatever the
        // input, so the choice is made while the code is generated.
        a.b(fail);
        return -1;
    }
    FetchedArg reg = fetch_arg_into(size, SCRATCH2);
    if (size_known(*this, size, always_small(size))) {
        comment("simplified segment size checks because the types are known");
        if (unit == 1) {
            // For unit 1 a single shift removes the tag and the factor 16 together, so no eor is
            // needed.
            a.lsr(out, reg.reg, imm(4));
        } else {
            a.eor(out, reg.reg, imm(make_small(0)));
            scale_size(a, out, unit, SCRATCH1);
        }
        return 0;
    }
    // Clearing a small's tag leaves any other term a low nibble; the test
    // passes exactly the non-negative smalls below 2^48.
    a.eor(out, reg.reg, imm(make_small(0)));
    // The low nibble must be clear (a small) and so must bits 52 to 63 (value below 2^48, since
    // the value starts at bit 4). A negative small has its top bits set and fails the same test.
    a.tst(out, imm(0xfff000000000000fULL));
    scale_size(a, out, unit, SCRATCH1);
    a.b_ne(fail);
    return 1;
}

// ---------------------------------------------------------------------------
// Starting a match

void DruxModuleAssembler::emit_i_bs_start_match3(const ArgRegister& src, const ArgWord& live, const ArgLabel& fail,
                                                 const ArgRegister& dst)
{
    // Label 0 means there is nowhere to fail to: the box and header tests are then left out, and
    // src must already be known to be a bitstring or a match context.
    const bool has_fail = fail.value != 0;
    Label done = a.newLabel();
    load_into(CARG2, src);
    if (has_fail)
        emit_box_test(CARG2, src, resolve_drux_label(fail, disp32K));
    // Clearing the low three bits gives the address, from which the header and the word after it
    // are read as a pair.
    a.and_(SCRATCH1, CARG2, imm(~(Uint64)7));
    a.ldp(SCRATCH2, SCRATCH3, arm::ptr(SCRATCH1));
    // The two lowest bits of the second word replace those of the header, so one compare checks
    // both that this is a sub-bitstring and that its flags mark it as a match context.
    a.bfi(SCRATCH2, SCRATCH3, imm(0), imm(2));
    a.cmp(SCRATCH2, imm(MATCH_CONTEXT_HEADER));
    // An existing context is reused as it is: the jump skips the heap test and the call, and dst
    // receives the same term.
    a.b_eq(done);
    if (has_fail) {
        // Anything that is neither a sub-bitstring nor a heap bitstring goes to the fail label.
        a.and_(SCRATCH2, SCRATCH2, imm(DRUX_HEADER_KIND_BITS));
        a.cmp(SCRATCH2, imm(HEAP_BITS_SUBTAG));
        a.b_ne(resolve_drux_label(fail, disp1MB));
    }
    // A collection here may move the source, so CARG2 is handed over to be kept up to date. The
    // spill comes afterwards, just before the runtime call.
    emit_gc_test_preserve(ArgWord(ArgVal(ArgValKind::Word, START_MATCH_WORDS)), live, src, CARG2);
    spill_volatile_for_runtime_call((int)live.value);
    a.mov(CARG1, CUR_PROC);
    emit_fragment_call((const void*)qrts_bs_start_match_3);
    reload_volatile_after_runtime_call((int)live.value);
    // The routine returns an untagged pointer. Tagging it into CARG2 makes both paths reach done
    // with the context in the same register.
    a.add(CARG2, CARG1, imm(TAG_PRIMARY_BOXED));
    a.bind(done);
    store_to_register(dst, CARG2);
}

// ---------------------------------------------------------------------------
// Literal bit strings and positions

void DruxModuleAssembler::emit_i_bs_match_string(const ArgRegister& ctx, const ArgLabel& fail, const ArgWord& bits,
                                                 const ArgBytePtr& string)
{
    // Compares the next bits of the context with a literal and advances the position only if they
    // are equal, so after a failure the context still stands where it was.
    FetchedArg c = fetch_arg(ctx);
    a.sub(SCRATCH5, c.reg, imm(TAG_PRIMARY_BOXED));
    a.ldp(SCRATCH2, SCRATCH3, arm::ptr(SCRATCH5, offsetof(SubBits, start)));
    // The length is checked before any data is read: start + bits may equal end but not exceed it.
    add_imm(SCRATCH4, SCRATCH2, (Sint64)bits.value);
    a.cmp(SCRATCH4, SCRATCH3);
    a.b_hi(resolve_drux_label(fail, disp1MB));
    // The data pointer shares its word with the flags, which are masked off. The bit position is
    // then split into a byte address and a bit offset: start 12 gives byte 1, offset 4.
    a.ldr(CARG3, arm::ptr(SCRATCH5, offsetof(SubBits, base_flags)));
    a.and_(CARG3, CARG3, imm(~(Uint64)QRTS_SUB_BITS_FLAGS_MASK));
    a.add(CARG3, CARG3, SCRATCH2, arm::lsr(3));
    a.and_(CARG4, SCRATCH2, imm(7));
    // The instruction has no live count: X4 and X5 are always kept.
    a.stp(XREG4, XREG5, getXRef(4));
    load_into(CARG1, string);
    a.mov(CARG2, ZERO);
    mov_small_imm(CARG5, bits.value);
    emit_fragment_call((const void*)match_string_compare);
    a.ldp(XREG4, XREG5, getXRef(4));
    // Any nonzero result means the bits differ. X4 and X5 are reloaded before this branch so that
    // the fail path also finds them intact.
    a.cbnz(CARG1, resolve_drux_label(fail, disp1MB));
    // The call may have overwritten the scratch registers, so the context and its position are
    // fetched again.
    c = fetch_arg(ctx);
    a.ldur(SCRATCH2, arm::ptr(c.reg, TAGGED_START));
    add_imm(SCRATCH2, SCRATCH2, (Sint64)bits.value);
    a.stur(SCRATCH2, arm::ptr(c.reg, TAGGED_START));
}

// Turns the bit position into a small by shifting it left by four and setting the tag, so that it
// can live in an ordinary register until emit_bs_set_position takes it back.
void DruxModuleAssembler::emit_i_bs_get_position(const ArgRegister& ctx, const ArgRegister& dst)
{
    FetchedArg c = fetch_arg(ctx);
    a.ldur(SCRATCH2, arm::ptr(c.reg, TAGGED_START));
    a.lsl(SCRATCH2, SCRATCH2, imm(4));
    a.orr(SCRATCH2, SCRATCH2, imm(make_small(0)));
    store_to_register(dst, SCRATCH2);
}

// The position must be a non-negative small such as emit_i_bs_get_position produces: the shift
// simply drops its tag, and neither type nor bounds are tested.
void DruxModuleAssembler::emit_bs_set_position(const ArgRegister& ctx, const ArgRegister& position)
{
    auto [c, pos] = fetch_two_args(ctx, SCRATCH1, position, SCRATCH2);
    a.lsr(SCRATCH3, pos.reg, imm(4));
    a.stur(SCRATCH3, arm::ptr(c.reg, TAGGED_START));
}

// ---------------------------------------------------------------------------
// Integer segments

void DruxModuleAssembler::emit_bs_get_small(Label fail, const ArgRegister& ctx, const ArgWord& live,
                                            const ArgVal& size, UWord unit, UWord flags)
{
    // The size goes to CARG2 before the context is fetched, and the remaining arguments are set
    // around it.
    if (emit_bs_get_field_size(size, unit, fail, CARG2) < 0)
        return;
    FetchedArg c = fetch_arg(ctx);
    comment("simplified helper call because the result is a known small");
    a.sub(CARG4, c.reg, imm(TAG_PRIMARY_BOXED));
    mov_small_imm(CARG3, flags);
    // The result needs no heap, so there is no heap test and only X4 and X5 are saved, as far as
    // live requires.
    save_x45(live);
    emit_fragment_call((const void*)qrts_bs_get_integer_2);
    reload_x45(live);
    // Zero can only mean failure, because even the small 0 has tag bits set. On success the caller
    // stores CARG1.
    a.cbz(CARG1, fail);
}

// Handles results that may be bignums. The routine receives the process, the X register array and
// the live count, and the full spill with reductions lets it work on the saved state.
void DruxModuleAssembler::emit_bs_get_any_int(Label fail, const ArgRegister& ctx, const ArgWord& live,
                                              const ArgVal& size, UWord unit, UWord flags)
{
    if (emit_bs_get_field_size(size, unit, fail, CARG5) < 0)
        return;
    load_into(CARG3, ctx);
    a.mov(CARG1, CUR_PROC);
    add_imm(CARG2, SCHED_REGS, QRTS_SCHED_REGS_X_REG_OFFSET);
    mov_small_imm(CARG4, flags);
    mov_small_imm(CARG6, live.value);
    spill_for_runtime_call_with_reductions((int)live.value);
    emit_fragment_call((const void*)drux_jit_bs_get_integer);
    reload_after_runtime_call_with_reductions((int)live.value);
    // This test must come first: a failed match returns 0, which also has bit 1 clear and would
    // otherwise be taken for an exiting process.
    a.cbz(CARG1, fail);
    // 1 (the process is exiting) is the one result with bit 1 clear.
    a.tbz(CARG1, imm(1), resolve_fragment(fragment(DruxGlobalLabel::do_schedule), disp32K));
}

// Picks one of three ways by what is known of size x unit: a literal of at most 63 bits becomes a
// command list for emit_i_bs_match, a bound of at most 59 bits uses the call without heap, and
// everything else the general call.
void DruxModuleAssembler::emit_bs_get_integer2(const ArgLabel& fail, const ArgRegister& ctx, const ArgWord& live,
                                               const ArgSource& size, const ArgWord& unit, const ArgWord& flags,
                                               const ArgRegister& dst)
{
    UWord f = flags.value;
    if (f & 16)
        f = (f & ~(UWord)16) | QRTS_BSF_LITTLE;
    const UWord u = unit.value;
    // The division tests the product without computing it: size 3 allows units up to 21, as 3 x 21
    // is 63.
    if (size.isSmall() && signed_val(size.value) >= 0 && signed_val(size.value) <= 63 &&
        (signed_val(size.value) == 0 || u <= 63 / (UWord)signed_val(size.value))) {
        const ArgVal bits(ArgValKind::Word, (UWord)signed_val(size.value) * u);
        const ArgVal commands[] = {ArgVal(ArgValKind::Immediate, am_ensure_at_least),
                                   bits,
                                   ArgVal(ArgValKind::Word, 1),
                                   ArgVal(ArgValKind::Immediate, am_integer),
                                   live,
                                   ArgVal(ArgValKind::Word, f),
                                   bits,
                                   ArgVal(ArgValKind::Word, 1),
                                   dst};
        emit_i_bs_match(fail, ctx, commands);
        return;
    }

    Label fail_label = resolve_drux_label(fail, disp1MB);
    bool bounded = size.isSmall() || has_upper_bound(size);
    Sint64 bound = size.isSmall() ? signed_val(size.value) : getIntRange(size).second;
    // A result of at most 59 bits: bound x unit <= 59, without overflow.
    const bool small = bounded && bound >= 0 && bound <= 59 && (bound == 0 || u <= (UWord)(59 / bound));
    // With unit 8, a size known to be at most 7 takes the small path (59 / 7 is 8, so at most 56
    // bits), while a bound of 8 does not (59 / 8 is 7).
    if (small)
        emit_bs_get_small(fail_label, ctx, live, size, u, f);
    else
        emit_bs_get_any_int(fail_label, ctx, live, size, u, f);
    store_to_register(dst, CARG1);
}

// ---------------------------------------------------------------------------
// Binary, tail and float segments

void DruxModuleAssembler::emit_bs_get_binary(Uint words, const ArgRegister& ctx, const ArgLabel& fail,
                                             const ArgWord& live, const ArgVal& size, UWord unit,
                                             const ArgRegister& dst)
{
    Label fail_label = resolve_drux_label(fail, disp1MB);
    if (emit_bs_get_field_size(size, unit, fail_label, CARG2) < 0)
        return;
    // The computed size has to outlive the heap test, so it is parked in TMP_MEM1 and reloaded
    // just before the call. Working it out first means a bad size fails before any heap is
    // claimed.
    a.str(CARG2, TMP_MEM1);
    load_into(CARG4, ctx);
    emit_gc_test_preserve(ArgWord(ArgVal(ArgValKind::Word, words)), live, ArgSource(ctx), CARG4);
    // The tag is removed only after the heap test, which expects a proper term in CARG4 and may
    // change it.
    a.sub(CARG3, CARG4, imm(TAG_PRIMARY_BOXED));
    spill_volatile_for_runtime_call((int)live.value);
    a.mov(CARG1, CUR_PROC);
    a.ldr(CARG2, TMP_MEM1);
    emit_fragment_call((const void*)qrts_bs_get_binary_2);
    reload_volatile_after_runtime_call((int)live.value);
    a.cbz(CARG1, resolve_drux_label(fail, disp1MB));
    store_to_register(dst, CARG1);
}

void DruxModuleAssembler::emit_i_bs_get_binary2(const ArgRegister& ctx, const ArgLabel& fail, const ArgWord& live,
                                                const ArgSource& size, const ArgWord& unit, const ArgRegister& dst)
{
    emit_bs_get_binary(BINARY_WORDS, ctx, fail, live, size, unit.value, dst);
}

// The heap test inside emit_bs_get_binary reserves room for both terms, so the tail fragment
// follows without one. The context is read again after dst is written, so dst must not be the
// register of ctx.
void DruxModuleAssembler::emit_i_bs_get_bin_and_tail(const ArgRegister& ctx, const ArgLabel& fail,
                                                     const ArgWord& live, const ArgRegister& size,
                                                     const ArgWord& unit, const ArgRegister& dst,
                                                     const ArgRegister& tail)
{
    emit_bs_get_binary(BINARY_AND_TAIL_WORDS, ctx, fail, live, size, unit.value, dst);
    load_into(CARG1, ctx);
    emit_fragment_call(fragment(DruxGlobalLabel::bs_get_tail_shared));
    store_to_register(tail, CARG1);
}

// Has no fail label and tests no result, since what remains may be of any length, even empty. The
// fragment takes the context in CARG1 and returns the tail there.
void DruxModuleAssembler::emit_bs_get_tail(const ArgRegister& ctx, const ArgRegister& dst, const ArgWord& live)
{
    load_into(CARG1, ctx);
    emit_gc_test_preserve(ArgWord(ArgVal(ArgValKind::Word, TAIL_WORDS)), live, ArgSource(ctx), CARG1);
    emit_fragment_call(fragment(DruxGlobalLabel::bs_get_tail_shared));
    store_to_register(dst, CARG1);
}

void DruxModuleAssembler::emit_i_bs_get_float2(const ArgRegister& ctx, const ArgLabel& fail, const ArgWord& live,
                                               const ArgSource& size, const ArgWord& flags, const ArgRegister& dst)
{
    Label fail_label = resolve_drux_label(fail, disp1MB);
    load_into(CARG4, ctx);
    // Here the heap test precedes the size computation, unlike in emit_bs_get_binary, so the size
    // needs no temporary slot. CARG4 survives the computation, which writes only CARG2 and scratch
    // registers.
    emit_gc_test_preserve(ArgWord(ArgVal(ArgValKind::Word, FLOAT_WORDS)), live, ArgSource(ctx), CARG4);
    // The operand packs the unit above the three lowest bits: a value of 8 means unit 1 with those
    // bits clear.
    if (emit_bs_get_field_size(size, flags.value >> 3, fail_label, CARG2) < 0)
        return;
    a.sub(CARG4, CARG4, imm(TAG_PRIMARY_BOXED));
    spill_volatile_for_runtime_call((int)live.value);
    a.mov(CARG1, CUR_PROC);
    mov_small_imm(CARG3, flags.value);
    emit_fragment_call((const void*)qrts_bs_get_float_2);
    reload_volatile_after_runtime_call((int)live.value);
    a.cbz(CARG1, resolve_drux_label(fail, disp1MB));
    store_to_register(dst, CARG1);
}

// ---------------------------------------------------------------------------
// Skips and the unit test

void DruxModuleAssembler::emit_bs_skip_bits(Label fail, const ArgRegister& ctx)
{
    // Expects the number of bits in CARG1. The new position is stored only after the bounds check,
    // so a failed skip leaves the context unchanged.
    FetchedArg c = fetch_arg(ctx);
    a.sub(SCRATCH5, c.reg, imm(TAG_PRIMARY_BOXED));
    a.ldp(SCRATCH3, SCRATCH4, arm::ptr(SCRATCH5, offsetof(SubBits, start)));
    a.add(SCRATCH3, SCRATCH3, CARG1);
    a.cmp(SCRATCH3, SCRATCH4);
    a.b_hi(fail);
    a.str(SCRATCH3, arm::ptr(SCRATCH5, offsetof(SubBits, start)));
}

void DruxModuleAssembler::emit_i_bs_skip_bits2(const ArgRegister& ctx, const ArgSource& size, const ArgLabel& fail,
                                               const ArgWord& unit)
{
    Label fail_label = resolve_drux_label(fail, disp1MB);
    bool literal = size.isSmall() && signed_val(size.value) >= 0 && signed_val(size.value) < ((Sint64)1 << 52);
    // Only unit 1 qualifies, since the short path adds the size without scaling it. A negative
    // literal falls through to emit_bs_get_field_size, which turns it into a plain jump to fail.
    if (unit.value == 1 && (literal || (size.isRegister() && size_known(*this, size, always_small(size))))) {
        comment("simplified skipping because the types are known");
        auto [c, s] = fetch_two_args(ctx, SCRATCH1, size, SCRATCH2);
        a.sub(SCRATCH5, c.reg, imm(TAG_PRIMARY_BOXED));
        a.ldp(SCRATCH3, SCRATCH4, arm::ptr(SCRATCH5, offsetof(SubBits, start)));
        // The shift within the add strips the tag and yields the size in bits, saving a separate
        // untagging step.
        a.add(SCRATCH3, SCRATCH3, s.reg, arm::lsr(4));
        a.cmp(SCRATCH3, SCRATCH4);
        a.b_hi(fail_label);
        a.str(SCRATCH3, arm::ptr(SCRATCH5, offsetof(SubBits, start)));
        return;
    }
    if (emit_bs_get_field_size(size, unit.value, fail_label, CARG1) < 0)
        return;
    emit_bs_skip_bits(fail_label, ctx);
}

// Checks that the number of bits left is a multiple of unit, without moving the position.
void DruxModuleAssembler::emit_bs_test_unit(const ArgLabel& fail, const ArgRegister& ctx, const ArgWord& unit)
{
    const UWord u = unit.value;
    FetchedArg c = fetch_arg(ctx);
    a.ldur(SCRATCH2, arm::ptr(c.reg, TAGGED_START));
    a.ldur(SCRATCH3, arm::ptr(c.reg, TAGGED_END));
    a.sub(SCRATCH1, SCRATCH3, SCRATCH2);
    if (u <= 1)
        return;
    if ((u & (u - 1)) == 0) {
        // For a power of two the low bits are the remainder: with unit 8 and 20 bits left, 20 & 7
        // is 4 and the match fails.
        a.tst(SCRATCH1, imm(u - 1));
        a.b_ne(resolve_drux_label(fail, disp1MB));
    } else {
        a.mov(SCRATCH2, imm(u));
        // The remainder comes from a division and a multiply-subtract: 20 bits with unit 3 give
        // quotient 6 and remainder 2, which fails.
        a.udiv(SCRATCH3, SCRATCH1, SCRATCH2);
        a.msub(SCRATCH1, SCRATCH3, SCRATCH2, SCRATCH1);
        a.cbnz(SCRATCH1, resolve_drux_label(fail, disp1MB));
    }
}

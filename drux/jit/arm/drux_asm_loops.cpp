// Second loop entries: the entry of a function's cloned loop, which its self
// tail call reaches without popping and pushing the return address, the
// entry of a match loop's clone, and the switches for the appends and the
// matches in the clones.
#include "drux/bits/qrts_bits.h"
#include "drux/jit/arm/drux_asm.h"
#include "drux/jit/drux_jit_main.h"

using namespace asmjit;

// The breakpoint switch of a function, its entry's first word, is a nop
// while off and a b while on (tracing, breakpoints, an early native
// function): bit 30 is set in the nop (and in the entry's counting off
// word) alone.
static constexpr Uint32 SWITCH_OFF_WORD = 0xD503201F;
static constexpr Uint32 SWITCH_ON_WORD = 0x14000000;
static constexpr int SWITCH_OFF_BIT = 30;
static_assert((SWITCH_OFF_WORD >> SWITCH_OFF_BIT & 1) == 1 && (SWITCH_ON_WORD >> SWITCH_OFF_BIT & 1) == 0 &&
              (DRUX_BP_SWITCH_OFF_COUNTING >> SWITCH_OFF_BIT & 1) == 1);

// Entered with the return address still pushed. While the switch is on the
// clone is left for the function's entry, which takes the switch with the
// address popped back; so is it to yield. Either way the clone's reduction
// is given back: the entry counts it again and yields, or takes the
// switch, in the function's normal code.
void DruxModuleAssembler::emit_loop_entry(const ArgLabel& clone, const ArgLabel& entry)
{
    loopEntry = rawLabels.at((int)entry.value);
    loopExit = a.newLabel();
    loopBody = a.newLabel();
    comment("loop entry clone: the function's entry while its switch is on or to yield");
    a.bind(loopExit);
    a.add(REDS_LEFT, REDS_LEFT, imm(1));
    pop_return_address();
    a.b(resolve_label(loopEntry, disp128MB, nullptr));
    bind_veneer_target(rawLabels.at((int)clone.value));
    cache.reset(-1);
    emit_loop_test();
    a.tbnz(SCRATCH1.w(), imm(31), loopExit);
    a.bind(loopBody);
}

// Counts the pass's reduction and sets bit 31 of SCRATCH1 when the clone
// is to be left: the switch on (bit 30 of its word clear) or the count
// down to 0 (the count less one negative, as emit_yield_check tests it).
// One branch then tests both. The switch is read as data; a change reaches
// the next pass at the latest, as the entry itself sees it only after its
// cache flush.
void DruxModuleAssembler::emit_loop_test()
{
    cache.forget(SCRATCH1);
    cache.forget(SCRATCH2);
    a.ldr(SCRATCH1.w(), arm::ptr(loopEntry));
    a.sub(REDS_LEFT, REDS_LEFT, imm(1));
    a.sub(SCRATCH2.w(), REDS_LEFT, imm(1));
    static_assert(SWITCH_OFF_BIT == 30, "the shift brings the switch's bit to bit 31");
    a.orn(SCRATCH1.w(), SCRATCH2.w(), SCRATCH1.w(), arm::lsl(1));
}

// The end of a loop clone's pass: the next pass's test at the bottom, so
// that a pass takes one branch for the test and none for the jump back.
void DruxModuleAssembler::emit_loop_back()
{
    comment("loop clone: the next pass unless its switch is on or to yield");
    emit_loop_test();
    a.tbz(SCRATCH1.w(), imm(31), resolve_label(loopBody, disp32K, nullptr));
    a.b(resolve_label(loopExit, disp128MB, nullptr));
    lastNoFallthroughOffset = offset();
}

// Reached from the original self tail call with the return address still
// pushed: loads the loop's registers from the context, leaves for the
// function's entry while its switch is on, and falls into the first copy
// (or branches to the second for a position off the byte boundary). Nothing
// in the clone collects, so the data address stays valid until the clone
// is left.
//
// The switch is tested here alone, not on every pass. Tracing turns it on
// with thread progress blocked, which a scheduler confirms only between
// processes: a process then inside a clone is switched out first, and it
// can only have yielded, to resume at the function's entry, which sees the
// switch, and comes back through this test. An early native call turns it
// on without the block, but a process in a clone takes in nothing (no
// message, no call) that could order its passes after that write.
//
// With an accumulator the clone is left too while it holds no small: the
// copies then add fields to a small, and as a pass whose sum leaves the
// small range is done again outside them, it stays a small in the copies.
void DruxModuleAssembler::emit_match_loop_entry(const ArgLabel& clone, const ArgLabel& entry, const ArgRegister& ctx,
                                                const ArgLabel& unaligned, Sint64 accumulator)
{
    const Label entry_label = rawLabels.at((int)entry.value);
    matchLoopLeave = a.newLabel();
    matchLoopCtx = (Sint64)ctx.regNumber();
    matchLoopAccumulator = accumulator;
    comment("match loop: the context's position, end and data address to registers");
    FetchedArg c = fetch_arg(ctx);
    a.sub(SCRATCH6, c.reg, imm(TAG_PRIMARY_BOXED));
    a.ldp(MATCH_LOOP_POS, MATCH_LOOP_END, arm::ptr(SCRATCH6, offsetof(SubBits, start)));
    a.ldr(MATCH_LOOP_DATA, arm::ptr(SCRATCH6, offsetof(SubBits, base_flags)));
    static_assert(offsetof(SubBits, end) == offsetof(SubBits, start) + 8, "start and end load as one pair");
    a.ldr(SCRATCH1.w(), arm::ptr(entry_label));
    a.tbz(SCRATCH1.w(), imm(SWITCH_OFF_BIT), matchLoopLeave);
    if (accumulator >= 0) {
        FetchedArg acc = fetch_arg(ArgRegister(ArgVal(ArgValKind::XReg, (UWord)accumulator)));
        a.and_(SCRATCH1, acc.reg, imm(TAG_IMMED1_MASK));
        a.cmp(SCRATCH1, imm(TAG_IMMED1_SMALL));
        a.b_ne(matchLoopLeave);
    }
    if (unaligned.value != clone.value) {
        a.tst(MATCH_LOOP_POS, imm(7));
        a.b_ne(rawLabels.at((int)unaligned.value));
    }
}

// The start of a copy: the pass's reduction and yield test on the way in
// from the entry, then the body, where the copy's loop back comes in.
void DruxModuleAssembler::emit_match_pass(const ArgLabel& clone)
{
    bind_veneer_target(rawLabels.at((int)clone.value));
    cache.reset(-1);
    matchLoopYield = a.newLabel();
    matchLoopOverflow = a.newLabel();
    a.sub(REDS_LEFT, REDS_LEFT, imm(1));
    emit_yield_check(matchLoopYield);
    matchLoopBody = a.newLabel();
    a.bind(matchLoopBody);
    cache.reset(-1);
}

// acc +/- field, both smalls, with the overflow flag for the one test: the
// field's tag cleared, the sum has the accumulator's. An emulator pays for
// each flag an instruction sets, and the flag-free forms take more
// instructions than the overflow flag saves.
void DruxModuleAssembler::emit_match_loop_accumulate(const ArgRegister& acc, const ArgRegister& field, bool subtract)
{
    QRTS_ASSERT(acc.isRegisterBacked() && field.isRegisterBacked());
    const Gp sum = XREG[acc.regNumber()];
    comment("match loop: a small field %s the small accumulator", subtract ? "from" : "to");
    cache.forget(SCRATCH1);
    a.and_(SCRATCH1, XREG[field.regNumber()], imm(~(UWord)TAG_IMMED1_MASK));
    a.emit(subtract ? a64::Inst::kIdSubs : a64::Inst::kIdAdds, sum, sum, SCRATCH1);
    a.b_vs(matchLoopOverflow);
    matchLoopSubtract = subtract;
}

// The next pass's reduction and yield test at the end of the body, so that
// a pass ends in one taken branch; a yield gives the reduction back and
// leaves for the function's entry, which counts it again and yields in the
// function's normal code, as the entry's switch test leaves while the
// switch is on, the return address popped back.
void DruxModuleAssembler::emit_match_loop_back(const ArgLabel& entry)
{
    const Label entry_label = rawLabels.at((int)entry.value);
    cache.reset(-1);
    a.sub(REDS_LEFT, REDS_LEFT, imm(1));
    cache.forget(SCRATCH1);
    a.sub(SCRATCH1.w(), REDS_LEFT, imm(1));
    a.tbz(SCRATCH1.w(), imm(31), matchLoopBody);
    bind_veneer_target(matchLoopYield);
    a.add(REDS_LEFT, REDS_LEFT, imm(1));
    if (!code.isLabelBound(matchLoopLeave))
        a.bind(matchLoopLeave);
    pop_return_address();
    a.b(resolve_label(entry_label, disp128MB, nullptr));
    if (matchLoopAccumulator >= 0) {
        // The sum left the small range: the accumulator and the context's
        // position back as they were before the pass, whose reduction the
        // way out gives back; the function's normal code does it again.
        comment("match loop: the pass undone for the function's code to do again");
        a.bind(matchLoopOverflow);
        const Gp sum = XREG[matchLoopAccumulator];
        if (matchLoopSubtract)
            a.add(sum, sum, SCRATCH1);
        else
            a.sub(sum, sum, SCRATCH1);
        sub_imm(MATCH_LOOP_POS, MATCH_LOOP_POS, (Sint64)matchLoopStep);
        FetchedArg c = fetch_arg(ArgRegister(ArgVal(ArgValKind::XReg, (UWord)matchLoopCtx)));
        a.stur(MATCH_LOOP_POS, arm::ptr(c.reg, offsetof(SubBits, start) - TAG_PRIMARY_BOXED));
        a.b(matchLoopYield);
    }
    lastNoFallthroughOffset = offset();
}

void druxasm_emit_loop_entry(DruxModuleAssembler* ma, Uint clone_label, Uint entry_label)
{
    ma->emit_loop_entry(ArgVal(ArgValKind::Label, clone_label), ArgVal(ArgValKind::Label, entry_label));
}

void druxasm_emit_loop_back(DruxModuleAssembler* ma) { ma->emit_loop_back(); }

void druxasm_set_append_alone(DruxModuleAssembler* ma, bool alone) { ma->appendSourceAlone = alone; }

void druxasm_emit_match_loop_entry(DruxModuleAssembler* ma, Uint clone_label, Uint entry_label, Uint ctx,
                                   Uint unaligned_label, Sint64 accumulator)
{
    ma->emit_match_loop_entry(ArgVal(ArgValKind::Label, clone_label), ArgVal(ArgValKind::Label, entry_label),
                              ArgVal(ArgValKind::XReg, ctx), ArgVal(ArgValKind::Label, unaligned_label),
                              accumulator);
}

void druxasm_emit_match_loop_accumulate(DruxModuleAssembler* ma, Uint acc, Uint field, bool subtract)
{
    ma->emit_match_loop_accumulate(ArgVal(ArgValKind::XReg, acc), ArgVal(ArgValKind::XReg, field), subtract);
}

void druxasm_emit_match_pass(DruxModuleAssembler* ma, Uint clone_label)
{
    ma->emit_match_pass(ArgVal(ArgValKind::Label, clone_label));
}

void druxasm_emit_match_loop_back(DruxModuleAssembler* ma, Uint entry_label)
{
    ma->emit_match_loop_back(ArgVal(ArgValKind::Label, entry_label));
}

void druxasm_set_match_loop(DruxModuleAssembler* ma, Sint64 ctx, bool aligned)
{
    ma->matchLoopContext = ctx;
    ma->matchLoopAligned = aligned;
}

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
//
// A counted clone's pass starts where the function's compare of the counter
// with stop failed, and the counter is a small integer beyond stop on the
// side that step moves it from: stepping it once cannot overflow and keeps
// it there or makes it stop. The entry makes sure of that, else the
// function's normal code runs the pass (a bignum or a float counter, or a
// small on the other side, never enters the clone); the end of each pass
// leaves at stop, for the function's entry to take its compare's way.
void DruxModuleAssembler::emit_loop_entry(const ArgLabel& clone, const ArgLabel& entry, Sint64 counter, Sint64 stop,
                                          int step)
{
    loopEntry = rawLabels.at((int)entry.value);
    loopExit = a.newLabel();
    loopBody = a.newLabel();
    loopBack = a.newLabel();
    loopCounter = counter;
    loopStop = stop;
    loopStep = step;
    comment("loop entry clone: the function's entry while its switch is on or to yield");
    a.bind(loopExit);
    a.add(REDS_LEFT, REDS_LEFT, imm(1));
    pop_return_address();
    a.b(resolve_label(loopEntry, disp128MB, nullptr));
    bind_veneer_target(rawLabels.at((int)clone.value));
    cache.reset(-1);
    emit_loop_test();
    a.tbnz(SCRATCH1.w(), imm(31), loopExit);
    if (counter >= 0) {
        comment("counted loop clone: the counter a small integer beyond its stop");
        const Gp c = fetch_arg_into(ArgVal(ArgValKind::XReg, (UWord)counter), CARG1).reg;
        // Small and counting down: the counter above stop, else the flags
        // read as equal; counting up: below, else as equal. Tagged smalls
        // compare as their values do.
        a.and_(SCRATCH1, c, imm(TAG_IMMED1_MASK));
        a.cmp(SCRATCH1, imm(TAG_IMMED1_SMALL));
        a.mov(SCRATCH2, imm(make_small(stop)));
        a.ccmp(c, SCRATCH2, imm(4), imm((int)arm::CondCode::kEQ));
        if (step < 0)
            a.b_le(loopExit);
        else
            a.b_ge(loopExit);
        cache.reset(-1);
    }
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
    a.bind(loopBack);
    cache.reset(-1);
    if (loopCounter >= 0) {
        // The counter at stop leaves too: emit_loop_test sets no flags.
        const Gp c = fetch_arg_into(ArgVal(ArgValKind::XReg, (UWord)loopCounter), CARG1).reg;
        cmp_imm(c, (Sint64)make_small(loopStop));
        emit_loop_test();
        a.csinv(SCRATCH1.w(), SCRATCH1.w(), a64::wzr, arm::CondCode::kNE);
    } else {
        emit_loop_test();
    }
    a.tbz(SCRATCH1.w(), imm(31), resolve_label(loopBody, disp32K, nullptr));
    a.b(resolve_label(loopExit, disp128MB, nullptr));
    lastNoFallthroughOffset = offset();
}

// At the start of a counted clone's pass, its reduction counted (REDS_LEFT
// at least 1) and the counter c a small beyond stop: the run's passes, n =
// the least of REDS_LEFT (the passes after the first count one each and
// leave at least 1, as emit_loop_test does), the passes to stop and the
// passes the Binary's room holds. The view is the one the clone's append
// made (emit_i_bs_create_bin): a writable Binary's appendable view of u
// bits, a multiple of the unit, which divides by 8 (the loader's). The
// run then leaves the Binary as n passes of that append would: u + n *
// bits appended, the growth counted, the appending flag set (the pass's
// append sets only that; a collection clears it).
//
// A run tests the breakpoint switch only at its end (emit_loop_back): a
// run takes in nothing (no message, no call) that could order its passes
// after a write of the switch, and tracing turns the switch on only while
// the process is switched out (drux_asm_loops.cpp's match loops), which
// leaves it at the function's entry.
void DruxModuleAssembler::emit_append_run(const ArgRegister& view, Uint bits)
{
    QRTS_ASSERT_ALWAYS(loopCounter >= 0 && bits > 0 && bits % 8 == 0);
    appendRunTop = a.newLabel();
    appendRunNormal = a.newLabel();
    const Uint bytes = bits / 8;
    comment("append run: the passes the reductions, the counter and the room allow");
    const Gp term = fetch_arg_into(view, CARG2).reg;
    // CARG5 = the view, SCRATCH3 = its bits u, SCRATCH4 = its BinRef
    // (tagged), SCRATCH5 = the Binary.
    a.sub(CARG5, term, imm(TAG_PRIMARY_BOXED));
    a.ldp(SCRATCH3, SCRATCH4, arm::ptr(CARG5, offsetof(SubBits, end)));
    a.ldur(SCRATCH5, arm::ptr(SCRATCH4, offsetof(BinRef, val) - TAG_PRIMARY_BOXED));
    // SCRATCH1 = the passes the room holds.
    a.ldr(SCRATCH1, arm::ptr(SCRATCH5, offsetof(Binary, orig_size)));
    a.sub(SCRATCH1, SCRATCH1, SCRATCH3, arm::lsr(3));
    if ((bytes & (bytes - 1)) == 0) {
        if (bytes > 1)
            a.lsr(SCRATCH1, SCRATCH1, imm(__builtin_ctzll(bytes)));
    } else {
        a.mov(SCRATCH2, imm(bytes));
        a.udiv(SCRATCH1, SCRATCH1, SCRATCH2);
    }
    // SCRATCH2 = the passes to stop: the counter's distance from it (the
    // tags cancel).
    const Gp c = fetch_arg_into(ArgVal(ArgValKind::XReg, (UWord)loopCounter), CARG1).reg;
    a.mov(SCRATCH2, imm(make_small(loopStop)));
    if (loopStep < 0)
        a.sub(SCRATCH2, c, SCRATCH2);
    else
        a.sub(SCRATCH2, SCRATCH2, c);
    a.lsr(SCRATCH2, SCRATCH2, imm(TAG_IMMED1_SIZE));
    a.cmp(SCRATCH1, SCRATCH2);
    a.csel(SCRATCH1, SCRATCH1, SCRATCH2, arm::CondCode::kLO);
    a.mov(SCRATCH2.w(), REDS_LEFT);
    a.cmp(SCRATCH1, SCRATCH2);
    a.csel(SCRATCH1, SCRATCH1, SCRATCH2, arm::CondCode::kLO);
    a.cbz(SCRATCH1, appendRunNormal);

    comment("append run: the view, the Binary and the counts as the run leaves them");
    // The passes after the first count their reductions.
    a.sub(REDS_LEFT, REDS_LEFT, SCRATCH1.w());
    a.add(REDS_LEFT, REDS_LEFT, imm(1));
    // The counter after the last pass.
    if (loopStep < 0)
        a.sub(APPEND_RUN_LIMIT, c, SCRATCH1, arm::lsl(TAG_IMMED1_SIZE));
    else
        a.add(APPEND_RUN_LIMIT, c, SCRATCH1, arm::lsl(TAG_IMMED1_SIZE));
    // CARG3 = v = u + n * bits, whole bytes as u is.
    a.mov(SCRATCH2, imm(bits));
    a.madd(CARG3, SCRATCH1, SCRATCH2, SCRATCH3);
    // SCRATCH1 = minus the words grown, (u >> 6) - (v >> 6) (the passes'
    // own counts add up to it), mostly 0.
    Label counted = a.newLabel();
    a.lsr(SCRATCH1, SCRATCH3, imm(6));
    a.subs(SCRATCH1, SCRATCH1, CARG3, arm::lsr(6));
    a.b_eq(counted);
    count_binary_growth(SCRATCH4, SCRATCH1);
    a.bind(counted);
    // A writable Binary has no flags but writable and appending.
    a.mov(SCRATCH1, imm(QRTS_BIN_WRITABLE | QRTS_BIN_APPENDING));
    a.lsr(SCRATCH2, CARG3, imm(3));
    a.stp(SCRATCH1, SCRATCH2, arm::ptr(SCRATCH5, offsetof(Binary, flags)));
    a.str(CARG3, arm::ptr(CARG5, offsetof(SubBits, end)));
    // The fields go at byte u / 8 of the data, less the data's offset in
    // the Binary, which the stores add.
    a.add(CARG7, SCRATCH5, SCRATCH3, arm::lsr(3));
    cache.reset(-1);
    a.bind(appendRunTop);
}

// The run's next pass until the counter is at its value after the last.
void DruxModuleAssembler::emit_append_run_back()
{
    comment("append run: the next pass");
    const Gp c = fetch_arg_into(ArgVal(ArgValKind::XReg, (UWord)loopCounter), CARG1).reg;
    a.cmp(c, APPEND_RUN_LIMIT);
    a.b_ne(appendRunTop);
    a.b(loopBack);
    a.bind(appendRunNormal);
    cache.reset(-1);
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
// A unit that divides the step divides the bits left before every pass
// when it divides them here: a unit the entry finds wrong leaves too.
//
// The limit. Pass i from here (0, 1, ...) counts its reduction first and
// yields instead while REDS_LEFT less i + 1 is below 1, that is from i =
// REDS_LEFT - 1 on. Its check passes while its end, the position plus
// i * step + check, is at most the context's end; so the lower of the end
// and the position plus (REDS_LEFT - 2) * step + check fails the check of
// the first pass that is to yield or fail, and no pass counts anything.
void DruxModuleAssembler::emit_match_loop_entry(const ArgLabel& clone, const ArgLabel& entry,
                                                const ArgLabel& unaligned)
{
    const Label entry_label = rawLabels.at((int)entry.value);
    matchLoopLeave = a.newLabel();
    comment("match loop: the context's position, end and data address to registers");
    FetchedArg c = fetch_arg(ArgRegister(ArgVal(ArgValKind::XReg, matchLoopCtx)));
    a.sub(SCRATCH6, c.reg, imm(TAG_PRIMARY_BOXED));
    a.ldp(MATCH_LOOP_POS, MATCH_LOOP_END, arm::ptr(SCRATCH6, offsetof(SubBits, start)));
    a.ldr(MATCH_LOOP_DATA, arm::ptr(SCRATCH6, offsetof(SubBits, base_flags)));
    static_assert(offsetof(SubBits, end) == offsetof(SubBits, start) + 8, "start and end load as one pair");
    a.ldr(SCRATCH1.w(), arm::ptr(entry_label));
    a.tbz(SCRATCH1.w(), imm(SWITCH_OFF_BIT), matchLoopLeave);
    if (matchLoopAccumulator >= 0) {
        const ArgVal acc(ArgValKind::XReg, (UWord)matchLoopAccumulator);
        emit_small_operand_test(acc, fetch_arg(ArgRegister(acc)).reg, matchLoopLeave, false);
    }
    if (matchLoopUnit > 1) {
        a.sub(SCRATCH5, MATCH_LOOP_END, MATCH_LOOP_POS);
        if ((matchLoopUnit & (matchLoopUnit - 1)) == 0) {
            a.tst(SCRATCH5, imm(matchLoopUnit - 1));
            a.b_ne(matchLoopLeave);
        } else {
            a.mov(SCRATCH4, imm(matchLoopUnit));
            a.udiv(SCRATCH3, SCRATCH5, SCRATCH4);
            a.msub(SCRATCH5, SCRATCH3, SCRATCH4, SCRATCH5);
            a.cbnz(SCRATCH5, matchLoopLeave);
        }
    }
    comment("match loop: its limit, the end or the reductions'");
    a.sxtw(SCRATCH1, REDS_LEFT);
    sub_imm(SCRATCH1, SCRATCH1, 2);
    a.mov(SCRATCH2, imm(matchLoopStep));
    a.madd(SCRATCH1, SCRATCH1, SCRATCH2, MATCH_LOOP_POS);
    add_imm(SCRATCH1, SCRATCH1, (Sint64)matchLoopCheck);
    a.cmp(SCRATCH1, MATCH_LOOP_END);
    a.csel(MATCH_LOOP_END, SCRATCH1, MATCH_LOOP_END, arm::CondCode::kLT);
    if (unaligned.value != clone.value) {
        a.tst(MATCH_LOOP_POS, imm(7));
        a.b_ne(rawLabels.at((int)unaligned.value));
    }
}

// The start of a copy; the copy's first pass checks at the top, the others
// at the bottom (emit_match_loop_back). CARG5 holds the small tag that the
// bs_match puts on its integers throughout the copy: nothing in the loop
// calls or uses it otherwise.
void DruxModuleAssembler::emit_match_pass(const ArgLabel& clone)
{
    bind_veneer_target(rawLabels.at((int)clone.value));
    cache.reset(-1);
    a.mov(CARG5, imm(make_small(0)));
    matchLoopChecked = a.newLabel();
    matchLoopCheckFail = a.newLabel();
    matchLoopOverflow = a.newLabel();
    matchLoopFails.clear();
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

// The next pass's check at the end of the body, so that a pass ends in one
// taken branch, back behind the check at the top; then the ways out of the
// copy. Each works out, from the position register and the position at the
// entry still in the context, the pass it leaves, i = (its start - that
// position) / step, counts the i passes before it and its own where it
// ran, and stores its position:
//   a failed check: the pass yields when i >= REDS_LEFT - 1 (the reduction
//     not counted, resuming at the function's entry, which counts it
//     again), else fails to the bs_match's label, the position its start;
//   a failed comparison: fails, the position where the comparison was;
//   an overflow: the pass undone (the accumulator as it was, the position
//     its start, its reduction not counted) for the function's entry.
void DruxModuleAssembler::emit_match_loop_back(const ArgLabel& entry)
{
    const Label entry_label = rawLabels.at((int)entry.value);
    const Label fail = resolve_drux_label(ArgLabel(ArgVal(ArgValKind::Label, matchLoopFailLabel)), disp128MB);
    const Gp ctx = fetch_arg(ArgRegister(ArgVal(ArgValKind::XReg, matchLoopCtx))).reg;
    const arm::Mem start = arm::ptr(ctx, offsetof(SubBits, start) - TAG_PRIMARY_BOXED);
    cache.reset(-1);
    comment("match loop: the next pass's check");
    add_imm(MATCH_LOOP_POS, MATCH_LOOP_POS, (Sint64)matchLoopCheck);
    a.sub(SCRATCH5, MATCH_LOOP_END, MATCH_LOOP_POS);
    a.tbz(SCRATCH5, imm(63), matchLoopChecked);

    // REDS_LEFT less the passes before the one whose start is to_start bits
    // below the position register; the position to_position bits below it.
    auto leave_pass = [&](Uint to_start, Uint to_position) {
        sub_imm(SCRATCH2, MATCH_LOOP_POS, (Sint64)to_start);
        a.ldr(SCRATCH1, start);
        a.sub(SCRATCH2, SCRATCH2, SCRATCH1);
        if ((matchLoopStep & (matchLoopStep - 1)) == 0) {
            a.lsr(SCRATCH2, SCRATCH2, imm(__builtin_ctzll(matchLoopStep)));
        } else {
            a.mov(SCRATCH1, imm(matchLoopStep));
            a.udiv(SCRATCH2, SCRATCH2, SCRATCH1);
        }
        a.sub(REDS_LEFT, REDS_LEFT, SCRATCH2.w());
        sub_imm(SCRATCH2, MATCH_LOOP_POS, (Sint64)to_position);
        a.str(SCRATCH2, start);
    };
    comment("match loop: a failed check: to yield or the end");
    a.bind(matchLoopCheckFail);
    leave_pass(matchLoopCheck, matchLoopCheck);
    a.sub(SCRATCH1.w(), REDS_LEFT, imm(2));
    a.tbnz(SCRATCH1.w(), imm(31), matchLoopLeave);
    a.sub(REDS_LEFT, REDS_LEFT, imm(1));
    a.b(fail);
    for (const MatchLoopFail& f : matchLoopFails) {
        comment("match loop: a failed comparison");
        a.bind(f.label);
        leave_pass(f.lag + f.advanced, f.lag);
        a.sub(REDS_LEFT, REDS_LEFT, imm(1));
        a.b(fail);
    }
    if (matchLoopAccumulator >= 0) {
        comment("match loop: the pass undone for the function's code to do again");
        a.bind(matchLoopOverflow);
        const Gp sum = XREG[matchLoopAccumulator];
        if (matchLoopSubtract)
            a.add(sum, sum, SCRATCH1);
        else
            a.sub(sum, sum, SCRATCH1);
        leave_pass(matchLoopStep, matchLoopStep);
    }
    // The way out to the function's entry, the return address popped back,
    // one for both copies.
    if (code.isLabelBound(matchLoopLeave)) {
        if (matchLoopAccumulator >= 0)
            a.b(matchLoopLeave);
    } else {
        a.bind(matchLoopLeave);
        pop_return_address();
        a.b(resolve_label(entry_label, disp128MB, nullptr));
    }
    lastNoFallthroughOffset = offset();
}

void druxasm_emit_loop_entry(DruxModuleAssembler* ma, Uint clone_label, Uint entry_label, Sint64 counter,
                             Sint64 stop, int step)
{
    ma->emit_loop_entry(ArgVal(ArgValKind::Label, clone_label), ArgVal(ArgValKind::Label, entry_label), counter,
                        stop, step);
}

void druxasm_emit_loop_back(DruxModuleAssembler* ma) { ma->emit_loop_back(); }

void druxasm_emit_append_run(DruxModuleAssembler* ma, Uint view, Uint bits)
{
    ma->emit_append_run(ArgVal(ArgValKind::XReg, view), bits);
}

void druxasm_emit_append_run_back(DruxModuleAssembler* ma) { ma->emit_append_run_back(); }

void druxasm_set_append_run(DruxModuleAssembler* ma, bool on) { ma->appendRun = on; }

void druxasm_set_append_alone(DruxModuleAssembler* ma, bool alone) { ma->appendSourceAlone = alone; }

void druxasm_set_proven_range(DruxModuleAssembler* ma, Uint xreg, Sint64 min, Sint64 max)
{
    ma->setProvenRange(ArgVal(ArgValKind::XReg, xreg), min, max);
}

void druxasm_drop_proven_range(DruxModuleAssembler* ma, Uint xreg)
{
    ma->dropProvenRange(ArgVal(ArgValKind::XReg, xreg));
}

void druxasm_emit_match_loop_entry(DruxModuleAssembler* ma, Uint clone_label, Uint entry_label,
                                   Uint unaligned_label, const DruxMatchLoop* loop)
{
    ma->matchLoopCtx = loop->ctx;
    ma->matchLoopAccumulator = loop->accumulator;
    ma->matchLoopCheck = loop->check;
    ma->matchLoopUnit = loop->unit;
    ma->matchLoopStep = loop->step;
    ma->emit_match_loop_entry(ArgVal(ArgValKind::Label, clone_label), ArgVal(ArgValKind::Label, entry_label),
                              ArgVal(ArgValKind::Label, unaligned_label));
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

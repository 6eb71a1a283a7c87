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
// function): bit 30 is set in the nop alone.
static constexpr Uint32 SWITCH_OFF_WORD = 0xD503201F;
static constexpr Uint32 SWITCH_ON_WORD = 0x14000000;
static constexpr int SWITCH_OFF_BIT = 30;
static_assert((SWITCH_OFF_WORD >> SWITCH_OFF_BIT & 1) == 1 && (SWITCH_ON_WORD >> SWITCH_OFF_BIT & 1) == 0);

// Entered with the return address still pushed. While the switch is on the
// clone is left for the function's entry, which takes the switch with the
// address popped back; so is it to yield, with the clone's reduction given
// back: the entry counts it again and yields in the function's normal code.
void DruxModuleAssembler::emit_loop_entry(const ArgLabel& clone, const ArgLabel& entry)
{
    const Label entry_label = rawLabels.at((int)entry.value);
    Label switched_on = a.newLabel(), yield = a.newLabel();
    comment("loop entry clone: the function's entry while its switch is on or to yield");
    a.bind(yield);
    a.add(REDS_LEFT, REDS_LEFT, imm(1));
    a.bind(switched_on);
    pop_return_address();
    a.b(resolve_label(entry_label, disp128MB, nullptr));
    bind_veneer_target(rawLabels.at((int)clone.value));
    cache.reset(-1);
    // The switch is read as data; a change reaches the next pass at the
    // latest, as the entry itself sees it only after its cache flush.
    a.ldr(SCRATCH1.w(), arm::ptr(entry_label));
    a.tbz(SCRATCH1.w(), imm(SWITCH_OFF_BIT), switched_on);
    a.sub(REDS_LEFT, REDS_LEFT, imm(1));
    emit_yield_check(yield);
}

// Reached from the original self tail call with the return address still
// pushed: loads the loop's registers from the context, then enters the
// clone as emit_loop_entry does. Nothing in the clone collects, so the data
// address stays valid until the clone is left.
void DruxModuleAssembler::emit_match_loop_entry(const ArgLabel& clone, const ArgLabel& entry, const ArgRegister& ctx,
                                                const ArgLabel& unaligned)
{
    comment("match loop: the context's position, end and data address to registers");
    FetchedArg c = fetch_arg(ctx);
    a.sub(SCRATCH6, c.reg, imm(TAG_PRIMARY_BOXED));
    a.ldp(MATCH_LOOP_POS, MATCH_LOOP_END, arm::ptr(SCRATCH6, offsetof(SubBits, start)));
    a.ldr(MATCH_LOOP_DATA, arm::ptr(SCRATCH6, offsetof(SubBits, base_flags)));
    static_assert(offsetof(SubBits, end) == offsetof(SubBits, start) + 8, "start and end load as one pair");
    if (unaligned.value != clone.value) {
        a.tst(MATCH_LOOP_POS, imm(7));
        a.b_ne(rawLabels.at((int)unaligned.value));
    }
    a.b(rawLabels.at((int)clone.value));
    emit_loop_entry(clone, entry);
}

void druxasm_emit_loop_entry(DruxModuleAssembler* ma, Uint clone_label, Uint entry_label)
{
    ma->emit_loop_entry(ArgVal(ArgValKind::Label, clone_label), ArgVal(ArgValKind::Label, entry_label));
}

void druxasm_set_append_alone(DruxModuleAssembler* ma, bool alone) { ma->appendSourceAlone = alone; }

void druxasm_emit_match_loop_entry(DruxModuleAssembler* ma, Uint clone_label, Uint entry_label, Uint ctx,
                                   Uint unaligned_label)
{
    ma->emit_match_loop_entry(ArgVal(ArgValKind::Label, clone_label), ArgVal(ArgValKind::Label, entry_label),
                              ArgVal(ArgValKind::XReg, ctx), ArgVal(ArgValKind::Label, unaligned_label));
}

void druxasm_set_match_loop(DruxModuleAssembler* ma, Sint64 ctx, bool aligned)
{
    ma->matchLoopContext = ctx;
    ma->matchLoopAligned = aligned;
}

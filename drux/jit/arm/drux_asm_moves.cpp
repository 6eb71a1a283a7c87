// Emitters of register moves and swaps: plain moves, moves fused with a
// trim of the frame, paired moves, and rotations of two to five registers.
// Fused stack forms move STOP by the 9-bit immediate of a pre- or
// post-indexed access, so they are used only for N <= 31.
#include "drux/jit/arm/drux_asm.h"

using namespace asmjit;

// The signed 9-bit immediate ends at 255 bytes: 31 slots need 248 and still fit, while 32 would
// need 256.
static bool fusable(UWord n) { return 8 * n + 256 <= 511; }

void DruxModuleAssembler::emit_i_move(const ArgSource& src, const ArgRegister& dst)
{
    // With a frame pending, a value bound for y0 is handed to open_frame_with, so one step opens
    // the frame and fills the slot. A move with a Y source does not take this way. Any other move
    // finishes the frame first, so that copy_to_register finds the Y slots in place.
    if (pendingFrameBytes) {
        if (dst.isYRegister() && dst.regNumber() == 0 && !src.isYRegister()) {
            open_frame_with(fetch_arg_into(src, SCRATCH1).reg, nullptr);
            return;
        }
        finish_pending_frame();
    }
    copy_to_register(dst, src);
}

// Picks the register in which the value for dst is to be produced and, for a memory destination,
// the home it must be flushed to afterwards. A register-backed destination is its own value
// register and has an empty home. Pass as trimmed the slots already dropped from the frame when
// the flush runs: after a trim by 2, y3 is addressed as y1.
FetchedArg DruxModuleAssembler::value_register(const ArgRegister& dst, const Gp& scratch, UWord trimmed)
{
    if (dst.isRegisterBacked())
        return {XREG[dst.regNumber()], arm::Mem()};
    return {scratch, dst.isXRegister() ? getXRef(dst.regNumber()) : getYRef(dst.regNumber() - (int)trimmed)};
}

void DruxModuleAssembler::emit_move_trim(const ArgSource& src, const ArgRegister& dst, const ArgWord& n)
{
    UWord trim = n.value;
    // Source y0 lies at STOP itself, so a post-indexed load reads it and then drops the frame's
    // lowest slots. STOP has moved by the time of the flush, which is why the home was computed
    // with the trimmed numbering.
    if (fusable(trim) && src.isYRegister() && src.regNumber() == 0) {
        FetchedArg value = value_register(dst, SCRATCH1, trim);
        a.ldr(value.reg, arm::ptr_post(STOP, 8 * (Sint64)trim));
        // The load was emitted directly, so whatever the cache held about this register is stale.
        cache.forget(value.reg);
        // The reverse case: with n = 2 and destination y2, the pre-indexed store first moves STOP
        // up 16 bytes and then writes at STOP, which is the old y2 and the new y0.
        flush_one(value);
    } else if (fusable(trim) && dst.isYRegister() && (UWord)dst.regNumber() == trim) {
        FetchedArg value = fetch_arg_into(src, SCRATCH1);
        a.str(value.reg, arm::ptr_pre(STOP, 8 * (Sint64)trim));
    } else {
        // The destination is numbered in the old frame, so the move must come before the trim.
        copy_to_register(dst, src);
        trim_stack(trim);
    }
}

// Loads two stack slots as one pair and trims the frame. Both load forms take their address from
// y1 alone, so y2 must be the slot right after it.
void DruxModuleAssembler::emit_move_two_trim(const ArgYRegister& y1, const ArgRegister& dst1,
                                             const ArgYRegister& y2, const ArgRegister& dst2, const ArgWord& n)
{
    UWord trim = n.value;
    if (fusable(trim) && y1.regNumber() == 0) {
        FetchedArg v1 = value_register(dst1, SCRATCH1, trim);
        FetchedArg v2 = value_register(dst2, SCRATCH2, trim);
        a.ldp(v1.reg, v2.reg, arm::ptr_post(STOP, 8 * (Sint64)trim));
        slot_cache_forget_pair(v1.reg, v2.reg);
        flush_two(v1, v2);
        return;
    }

    // No trim has happened yet, so both homes use the old numbering. If one destination is the
    // slot that becomes y0, its store can carry the trim, but the other value must be flushed
    // first, while STOP still matches its home.
    FetchedArg v1 = value_register(dst1, SCRATCH1, 0);
    FetchedArg v2 = value_register(dst2, SCRATCH2, 0);
    load_pair(v1.reg, v2.reg, getHome(y1));
    if (fusable(trim) && dst1.isYRegister() && (UWord)dst1.regNumber() == trim) {
        flush_one(v2);
        a.str(v1.reg, arm::ptr_pre(STOP, 8 * (Sint64)trim));
    } else if (fusable(trim) && dst2.isYRegister() && (UWord)dst2.regNumber() == trim) {
        flush_one(v1);
        a.str(v2.reg, arm::ptr_pre(STOP, 8 * (Sint64)trim));
    } else {
        flush_two(v1, v2);
        trim_stack(trim);
    }
}

void DruxModuleAssembler::emit_store_two_values(const ArgSource& src1, const ArgRegister& dst1,
                                                const ArgSource& src2, const ArgRegister& dst2)
{
    // Both values can go in with the opening of the frame if they are bound for y0 and y1 in that
    // order and neither comes from a Y register.
    if (pendingFrameBytes) {
        // The loader pairs the lower destination first.
        if (dst1.isYRegister() && dst1.regNumber() == 0 && dst2.isYRegister() && dst2.regNumber() == 1 &&
            !src1.isYRegister() && !src2.isYRegister()) {
            auto [v1, v2] = fetch_two_args(src1, SCRATCH1, src2, SCRATCH2);
            open_frame_with(v1.reg, &v2.reg);
            return;
        }
        finish_pending_frame();
    }
    auto [v1, v2] = fetch_two_args(src1, SCRATCH1, src2, SCRATCH2);
    // Passing the source's own register as scratch means a memory destination is stored straight
    // from it, with no copy.
    FetchedArg w1 = value_register(dst1, v1.reg);
    FetchedArg w2 = value_register(dst2, v2.reg);
    // Memory destinations first, as one pair when their homes are adjacent:
    // a store changes no source. Then the register-backed ones by a move,
    // keeping the second source when the first move would overwrite it.
    if (w1.hasHome() && w2.hasHome())
        flush_two(w1, w2);
    else if (w1.hasHome())
        flush_one(w1);
    else if (w2.hasHome())
        flush_one(w2);
    // Takes care of an exchange such as x1 to x0 together with x0 to x1: moving x1 into x0 first
    // would destroy the second source, so that is saved in SCRATCH2. A second destination in
    // memory needs no saving, as it has been stored already.
    if (!w1.hasHome() && !w2.hasHome() && w1.reg == v2.reg && w1.reg != v1.reg) {
        mov_and_forget(SCRATCH2, v2.reg);
        v2.reg = SCRATCH2;
    }
    if (!w1.hasHome() && w1.reg != v1.reg)
        mov_and_forget(w1.reg, v1.reg);
    if (!w2.hasHome() && w2.reg != v2.reg)
        mov_and_forget(w2.reg, v2.reg);
}

// The pair is read from the home of src1, so src2 must be the next slot in memory; its number is
// not checked here.
void DruxModuleAssembler::emit_load_two_xregs(const ArgRegister& src1, const ArgXRegister& x1,
                                              const ArgRegister& src2, const ArgXRegister& x2)
{
    FetchedArg v1 = value_register(x1, SCRATCH1, 0);
    FetchedArg v2 = value_register(x2, SCRATCH2, 0);
    load_pair(v1.reg, v2.reg, getHome(src1));
    flush_two(v1, v2);
}

void DruxModuleAssembler::emit_swap(const ArgRegister& r1, const ArgRegister& r2)
{
    if (r1.isRegisterBacked() || r2.isRegisterBacked()) {
        const ArgRegister& in_machine = r1.isRegisterBacked() ? r1 : r2;
        const ArgRegister& other = r1.isRegisterBacked() ? r2 : r1;
        const Gp& machine = XREG[in_machine.regNumber()];
        FetchedArg o = fetch_arg_into(other, SCRATCH1);
        // A fetch may return the operand's own register, which the copy below overwrites, so the
        // old value must be in SCRATCH1 before that.
        if (o.reg != SCRATCH1)
            mov_and_forget(SCRATCH1, o.reg);
        copy_to_register(other, in_machine);
        mov_and_forget(machine, SCRATCH1);
        return;
    }
    // Both values are in registers, so exchanging the homes and flushing completes the swap
    // without a move.
    auto [v1, v2] = fetch_two_args(r1, SCRATCH1, r2, SCRATCH2);
    flush_two(FetchedArg{v1.reg, v2.home}, FetchedArg{v2.reg, v1.home});
}

// Rotates k registers: each takes the value of the next, the last the first's.
static void rotate(DruxModuleAssembler* as, FetchedArg* v, int k, const a64::Gp& temp,
                   void (DruxModuleAssembler::*mov)(const a64::Gp&, const a64::Gp&))
{
    (as->*mov)(temp, v[0].reg);
    for (int i = 0; i + 1 < k; i++) {
        if (v[i].reg != v[i + 1].reg)
            (as->*mov)(v[i].reg, v[i + 1].reg);
    }
    (as->*mov)(v[k - 1].reg, temp);
}

void DruxModuleAssembler::emit_swap2(const ArgRegister& r1, const ArgRegister& r2, const ArgRegister& r3)
{
    // Each operand has its own scratch register and the rotation a further one as temporary, so no
    // fetched value is lost. The registers are rotated first, and the flush then writes the new
    // values to the homes recorded by the fetches.
    FetchedArg v[3];
    std::tie(v[0], v[1]) = fetch_two_args(r1, SCRATCH1, r2, SCRATCH2);
    v[2] = fetch_arg_into(r3, SCRATCH3);
    rotate(this, v, 3, SCRATCH4, &DruxModuleAssembler::mov_and_forget);
    flush_three(v[0], v[1], v[2]);
}

void DruxModuleAssembler::emit_swap3(const ArgRegister& r1, const ArgRegister& r2, const ArgRegister& r3,
                                     const ArgRegister& r4)
{
    FetchedArg v[4];
    std::tie(v[0], v[1]) = fetch_two_args(r1, SCRATCH1, r2, SCRATCH2);
    std::tie(v[2], v[3]) = fetch_two_args(r3, SCRATCH3, r4, SCRATCH4);
    rotate(this, v, 4, SCRATCH5, &DruxModuleAssembler::mov_and_forget);
    flush_three(v[0], v[1], v[2]);
    flush_one(v[3]);
}

void DruxModuleAssembler::emit_swap4(const ArgRegister& r1, const ArgRegister& r2, const ArgRegister& r3,
                                     const ArgRegister& r4, const ArgRegister& r5)
{
    FetchedArg v[5];
    std::tie(v[0], v[1]) = fetch_two_args(r1, SCRATCH1, r2, SCRATCH2);
    std::tie(v[2], v[3]) = fetch_two_args(r3, SCRATCH3, r4, SCRATCH4);
    v[4] = fetch_arg_into(r5, SCRATCH5);
    rotate(this, v, 5, SCRATCH6, &DruxModuleAssembler::mov_and_forget);
    flush_three(v[0], v[1], v[2]);
    flush_two(v[3], v[4]);
}

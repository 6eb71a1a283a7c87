// The arm64 layer shared by every assembler: construction, immediates and the
// register traffic around calls into the runtime.
#include "drux/jit/arm/drux_asm.h"

#include "drux/jit/drux_jit_settings.h"

using namespace asmjit;

// The base class is constructed before the member a, so its constructor may only keep the
// reference; lateInit runs once a is attached to the code holder.
DruxAssembler::DruxAssembler() : DruxAssemblerCommon(a)
{
    Error err = code.attach(&a);
    QRTS_ASSERT_ALWAYS(err == kErrorOk && "Failed to attach codeHolder");
    lateInit();
}

DruxAssembler::DruxAssembler(std::string_view listing_name) : DruxAssembler()
{
    if (drux_jit_asm_dump())
        setLogger(listingFileName(listing_name).c_str());
}

// These forms leave the condition flags alone. An immediate of 2^24 or more goes through
// ADDR_SCRATCH, so src must not be that register then. For example, 0x12345 is split into 0x345
// and 0x12000, two instructions.
void DruxAssembler::add_sub_imm(const Gp& dst, const Gp& src, Uint64 imm, bool add)
{
    auto op = [&](const Gp& d, const Gp& s, const Operand_& o) {
        if (add)
            a.emit(a64::Inst::kIdAdd, d, s, o);
        else
            a.emit(a64::Inst::kIdSub, d, s, o);
    };
    if (imm == 0) {
        if (dst != src)
            a.mov(dst, src);
        return;
    }
    if (imm < (1u << 24)) {
        // At most two twelve-bit immediates, the second shifted by 12.
        Uint64 low = imm & 0xFFF, high = imm & 0xFFF000;
        if (low)
            op(dst, src, asmjit::imm(low));
        // With a zero low part nothing has reached dst yet, so this instruction must read src
        // itself.
        if (high)
            op(dst, low ? dst : src, asmjit::imm(high));
        return;
    }
    Gp scratch = dst.isGpW() ? Gp(ADDR_SCRATCH.w()) : Gp(ADDR_SCRATCH);
    a.mov(scratch, asmjit::imm(imm));
    op(dst, src, scratch);
}

void DruxAssembler::add_imm(const Gp& dst, const Gp& src, Sint64 imm)
{
    // The most negative value has no positive counterpart; as an unsigned
    // immediate it goes through a register either way.
    if (imm < 0 && imm != INT64_MIN)
        add_sub_imm(dst, src, (Uint64)-imm, false);
    else
        add_sub_imm(dst, src, (Uint64)imm, true);
}

// A negative immediate turns into an addition of its magnitude: subtracting -5 adds 5, which fits
// the short encoding.
void DruxAssembler::sub_imm(const Gp& dst, const Gp& src, Sint64 imm)
{
    if (imm < 0 && imm != INT64_MIN)
        add_sub_imm(dst, src, (Uint64)-imm, true);
    else
        add_sub_imm(dst, src, (Uint64)imm, false);
}

void DruxAssembler::move_state(int live, bool reductions, bool store)
{
    auto pair = [&](const Gp& r1, const Gp& r2, const Mem& at) { store ? a.stp(r1, r2, at) : a.ldp(r1, r2, at); };
    auto single = [&](const Gp& r, const Mem& at) { store ? a.str(r, at) : a.ldr(r, at); };

    pair(HTOP, STOP, getProcRef(DRUX_PROC_HTOP_OFFSET));
    if (reductions)
        single(REDS_LEFT, getProcRef(DRUX_PROC_REDS_LEFT_OFFSET));
    // X registers from 6 up already live in memory, so a larger live count is cut to 6.
    int n = live < DRUX_X_REGS_IN_MACHINE ? live : DRUX_X_REGS_IN_MACHINE;
    int i = 0;
    // With live 3, X0 and X1 move as a pair and X2 alone below.
    for (; i + 1 < n; i += 2)
        pair(XREG[i], XREG[i + 1], getXRef(i));
    if (i < n)
        single(XREG[i], getXRef(i));
}

void DruxAssembler::spill_for_runtime_call(int live) { move_state(live, false, true); }
void DruxAssembler::reload_after_runtime_call(int live) { move_state(live, false, false); }
void DruxAssembler::spill_for_runtime_call_with_reductions(int live) { move_state(live, true, true); }
void DruxAssembler::reload_after_runtime_call_with_reductions(int live) { move_state(live, true, false); }

// STOP is not written to the process, so the routine must not rely on the stack top stored there.
void DruxAssembler::spill_volatile_for_runtime_call(int live)
{
    // X0 .. X3 live in callee-saved registers; only X4 and X5 need saving.
    a.str(HTOP, getProcRef(DRUX_PROC_HTOP_OFFSET));
    if (live >= 6)
        a.stp(XREG4, XREG5, getXRef(4));
    else if (live == 5)
        a.str(XREG4, getXRef(4));
}

void DruxAssembler::reload_volatile_after_runtime_call(int live)
{
    // HTOP survives the call, but the routine may have moved the process's heap top, so the
    // register would be stale.
    a.ldr(HTOP, getProcRef(DRUX_PROC_HTOP_OFFSET));
    if (live >= 6)
        a.ldp(XREG4, XREG5, getXRef(4));
    else if (live == 5)
        a.ldr(XREG4, getXRef(4));
}

void DruxAssembler::mov_address(const GpX& reg, UWord address)
{
    bool first = true;
    for (int part = 0; part < 4; part++) {
        UWord bits = (address >> (16 * part)) & 0xFFFF;
        if (bits == 0)
            continue;
        // movz clears the rest of the register, which makes skipping zero parts correct; movk
        // keeps the parts already written.
        if (first)
            a.movz(reg, imm(bits), imm(16 * part));
        else
            a.movk(reg, imm(bits), imm(16 * part));
        first = false;
    }
    // Address 0 has emitted nothing so far, and reg would keep its old value.
    if (first)
        a.mov(reg, a64::xzr);
}

// base is read again after the first load, so it must be neither SCRATCH1 nor SCRATCH2. The
// compare changes the flags.
void DruxAssembler::load_bitstring_size(const Gp& base)
{
    asmjit::Label sized = a.newLabel();
    a.ldp(SCRATCH1, SCRATCH2, arm::ptr(base));
    a.cmp(SCRATCH1, imm(DRUX_SUB_BITS_HEADER));
    a.b_ne(sized);
    // A sub-bitstring's size is its end less its start: 16 and 40 give 24 bits.
    a.ldp(SCRATCH2, SCRATCH3, arm::ptr(base, 16));
    a.sub(SCRATCH2, SCRATCH3, SCRATCH2);
    a.bind(sized);
}

// What the code of binary construction relies on besides the term layer's
// bit-syntax routines: the construction state in the register block (the
// data pointer of the bitstring being built and the bits written so far),
// its update and zero-filled segments, the spills around bitstring copies,
// and the shared fragments that allocate, store unaligned fields, take an
// integer's low 64 bits and raise the error of a failed segment.
#include "drux/bits/qrts_bs_construct.h"
#include "drux/jit/arm/drux_asm_global.h"
#include "drux/jit/drux_jit_bits.h"

using namespace asmjit;

static constexpr int STATE_DATA = QRTS_SCHED_REGS_BITS_STATE_OFFSET + offsetof(qmb_bits_state, data);
static constexpr int STATE_OFFSET = QRTS_SCHED_REGS_BITS_STATE_OFFSET + offsetof(qmb_bits_state, offset);

// ---------------------------------------------------------------------------
// The construction state

void DruxModuleAssembler::update_bin_state(const Gp& reg, Sint64 position, Sint64 size, const Gp& size_reg)
{
    const arm::Mem data(SCHED_REGS, STATE_DATA), offset(SCHED_REGS, STATE_OFFSET);
    if (position >= 0 && position % 8 == 0) {
        comment("optimized updating of binary construction state");
        a.ldr(SCRATCH1, data);
        if (size < 0) {
            if (position == 0) {
                a.str(size_reg, offset);
            } else {
                add_imm(SCRATCH2, size_reg, position);
                a.str(SCRATCH2, offset);
            }
        } else {
            a.mov(SCRATCH2, imm(position + size));
            a.str(SCRATCH2, offset);
        }
        if (position != 0)
            add_imm(SCRATCH1, SCRATCH1, position / 8);
        return;
    }
    a.ldp(SCRATCH2, reg, data);
    if (size < 0)
        a.add(SCRATCH1, reg, size_reg);
    else
        add_imm(SCRATCH1, reg, size);
    a.str(SCRATCH1, offset);
    a.add(SCRATCH1, SCRATCH2, reg, arm::lsr(3));
}

void DruxModuleAssembler::set_zero(Sint64 size)
{
    update_bin_state(CARG2, -1, -1, CARG3);
    Label done = a.newLabel();
    if (size < 0) {
        // Words while a word's worth is left, then bytes.
        Label loop = a.newLabel(), tail = a.newLabel(), bytes = a.newLabel();
        a.cmp(CARG3, imm(64));
        a.b_lo(tail);
        a.bind(loop);
        a.str(ZERO, arm::ptr_post(SCRATCH1, 8));
        a.sub(CARG3, CARG3, imm(64));
        a.cmp(CARG3, imm(64));
        a.b_hs(loop);
        a.bind(tail);
        a.cbz(CARG3, done);
        a.bind(bytes);
        a.strb(a64::wzr, arm::ptr_post(SCRATCH1, 1));
        a.subs(CARG3, CARG3, imm(8));
        a.b_gt(bytes);
        a.bind(done);
        return;
    }

    const Sint64 chunk = size > 255 ? 256 : size >= 128 ? 128 : 64;
    if (size >= chunk) {
        Label loop = a.newLabel();
        if (chunk == 256)
            a.movi(a64::v0.d2(), imm(0));
        a.bind(loop);
        if (chunk == 256)
            a.stp(a64::q0, a64::q0, arm::ptr_post(SCRATCH1, 32));
        else if (chunk == 128)
            a.stp(ZERO, ZERO, arm::ptr_post(SCRATCH1, 16));
        else
            a.str(ZERO, arm::ptr_post(SCRATCH1, 8));
        a.sub(CARG3, CARG3, imm(chunk));
        a.cmp(CARG3, imm(chunk));
        a.b_hs(loop);
    }
    // The rest, one store per bit of it; a partial last byte is zeroed
    // whole (its bits past the segment belong to no later segment yet).
    const Sint64 rest = size % chunk;
    if (rest & 128)
        a.stp(ZERO, ZERO, arm::ptr_post(SCRATCH1, 16));
    if (rest & 64)
        a.str(ZERO, arm::ptr_post(SCRATCH1, 8));
    if (rest & 32)
        a.str(a64::wzr, arm::ptr_post(SCRATCH1, 4));
    if (rest & 16)
        a.strh(a64::wzr, arm::ptr_post(SCRATCH1, 2));
    if (rest & 8)
        a.strb(a64::wzr, arm::ptr_post(SCRATCH1, 1));
    if (rest & 7)
        a.strb(a64::wzr, arm::ptr(SCRATCH1));
    a.bind(done);
}

void DruxModuleAssembler::spill_for_segment_copy(const ArgWord& live)
{
    a.str(REDS_LEFT, getProcRef(DRUX_PROC_REDS_LEFT_OFFSET));
    save_x45(live);
}

void DruxModuleAssembler::reload_after_segment_copy(const ArgWord& live)
{
    a.ldr(REDS_LEFT, getProcRef(DRUX_PROC_REDS_LEFT_OFFSET));
    reload_x45(live);
}

// ---------------------------------------------------------------------------
// Fragments

// SCRATCH1 the byte address, CARG3 the bit offset in it (1 .. 7), CARG4 the
// size (1 .. 64), CARG8 the field's bytes in memory order (the first
// lowest). The bits before the offset stay; the last byte may carry bits
// past the field, which the next segment, starting in that byte, keeps
// only before its own offset.
void DruxGlobalAssembler::emit_store_unaligned()
{
    Label loop = a.newLabel(), done = a.newLabel();
    a.ldrb(SCRATCH2.w(), arm::ptr(SCRATCH1));
    a.lsl(SCRATCH2, SCRATCH2, CARG3);
    a.and_(SCRATCH2, SCRATCH2, imm(~(Uint64)0xFF));
    a.lsr(SCRATCH2, SCRATCH2, CARG3);
    a.and_(SCRATCH3, CARG8, imm(0xFF));
    a.lsr(SCRATCH3, SCRATCH3, CARG3);
    a.orr(SCRATCH2, SCRATCH2, SCRATCH3);
    a.strb(SCRATCH2.w(), arm::ptr_post(SCRATCH1, 1));
    a.mov(SCRATCH6, imm(8));
    a.sub(SCRATCH6, SCRATCH6, CARG3);
    a.rev(CARG8, CARG8);
    a.lsl(CARG8, CARG8, SCRATCH6);
    a.subs(CARG4, CARG4, SCRATCH6);
    a.b_le(done);
    a.bind(loop);
    a.ror(CARG8, CARG8, imm(56));
    a.strb(CARG8.w(), arm::ptr_post(SCRATCH1, 1));
    a.subs(CARG4, CARG4, imm(8));
    a.b_gt(loop);
    a.bind(done);
    a.ret(a64::x30);
}

// CARG1 a term that is no small: a bignum's value modulo 2^64 in CARG1 with
// the flags NE; anything else unchanged with the flags EQ.
void DruxGlobalAssembler::emit_get_sint64_shared()
{
    Label not_integer = a.newLabel(), negative = a.newLabel(), integer = a.newLabel();
    a.tbnz(CARG1, imm(0), not_integer);
    a.and_(SCRATCH1, CARG1, imm(~(Uint64)7));
    a.ldp(SCRATCH2, SCRATCH3, arm::ptr(SCRATCH1));
    a.and_(SCRATCH4, SCRATCH2, imm(_TAG_HEADER_MASK & ~(Uint64)TAG_PRIMARY_MASK));
    a.cmp(SCRATCH4, imm(NEG_BIG_SUBTAG));
    a.b_eq(negative);
    a.cmp(SCRATCH4, imm(POS_BIG_SUBTAG));
    a.b_ne(not_integer);
    a.mov(CARG1, SCRATCH3);
    a.b(integer);
    a.bind(negative);
    a.neg(CARG1, SCRATCH3);
    a.bind(integer);
    a.tst(SCRATCH4, SCRATCH4);  // NE: the subtag is not 0
    a.ret(a64::x30);
    a.bind(not_integer);
    a.cmp(ZERO, ZERO);
    a.ret(a64::x30);
}

// CARG4 the size in bits, CARG5 the words to leave free, CARG6 the live X
// registers: CARG1 = the new bitstring, the construction state at its data.
void DruxGlobalAssembler::emit_bs_init_bits_shared()
{
    Label alive = a.newLabel();
    a.stp(a64::x29, a64::x30, arm::ptr_pre(a64::sp, -16));
    a.mov(a64::x29, a64::sp);
    add_imm(CARG3, SCHED_REGS, QRTS_SCHED_REGS_BITS_STATE_OFFSET);
    add_imm(CARG2, SCHED_REGS, QRTS_SCHED_REGS_X_REG_OFFSET);
    a.mov(CARG1, CUR_PROC);
    // The live count is known only at run time: all six go out and back.
    spill_for_runtime_call_with_reductions(DRUX_X_REGS_IN_MACHINE);
    runtime_call((const void*)drux_jit_bs_init_bits);
    reload_after_runtime_call_with_reductions(DRUX_X_REGS_IN_MACHINE);
    a.ldp(a64::x29, a64::x30, arm::ptr_post(a64::sp, 16));
    a.ldr(SCRATCH1.w(), getProcRef(DRUX_PROC_STATE_OFFSET));
    a.tbz(SCRATCH1, imm(Support::ctz(QRTS_PSFLG_EXITING)), alive);
    a.b(labels[(int)DruxGlobalLabel::do_schedule]);
    a.bind(alive);
    a.ret(a64::x30);
}

// Entered by the bl of a construction's error block: CARG4 the segment's
// error-information word, CARG3 and CARG1 the values it may report. Raises
// at the error block.
void DruxGlobalAssembler::emit_bs_create_bin_error_shared()
{
    a.stp(a64::x29, a64::x30, arm::ptr_pre(a64::sp, -16));
    a.mov(a64::x29, a64::sp);
    a.stp(HTOP, STOP, getProcRef(DRUX_PROC_HTOP_OFFSET));
    a.stp(XREG4, XREG5, getXRef(4));
    a.mov(CARG2, CARG4);
    a.mov(CARG4, CARG1);
    a.mov(CARG1, CUR_PROC);
    runtime_call((const void*)drux_jit_bs_construct_fail_info);
    a.ldp(HTOP, STOP, getProcRef(DRUX_PROC_HTOP_OFFSET));
    a.ldp(XREG4, XREG5, getXRef(4));
    a.ldp(a64::x29, a64::x30, arm::ptr_post(a64::sp, 16));
    a.mov(CARG4, ZERO);
    a.mov(CARG2, a64::x30);
    a.b(labels[(int)DruxGlobalLabel::raise_exception_shared]);
}

// CARG2 a bad segment size: raises system_limit for a non-negative integer,
// else badarg.
void DruxGlobalAssembler::emit_bs_size_check_shared()
{
    a.stp(a64::x29, a64::x30, arm::ptr_pre(a64::sp, -16));
    a.mov(a64::x29, a64::sp);
    a.stp(XREG4, XREG5, getXRef(4));
    a.mov(CARG1, CUR_PROC);
    runtime_call((const void*)drux_jit_bs_field_size_argument_error);
    a.ldp(XREG4, XREG5, getXRef(4));
    a.ldp(a64::x29, a64::x30, arm::ptr_post(a64::sp, 16));
    a.mov(CARG4, ZERO);
    a.b(labels[(int)DruxGlobalLabel::raise_exception]);
}

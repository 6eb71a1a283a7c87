// UTF segments: UTF-8 decoded in generated code (one-byte characters inline,
// longer ones by a decoder without data-dependent branches), UTF-16 through
// the term layer's routine, the code-point check of UTF-32 segments, and
// the UTF-8 encoding of construction. Only Unicode scalar values (0 ..
// 0x10FFFF without the surrogates) match or are built.
#include "drux/bits/qrts_bs_match.h"
#include "drux/jit/arm/drux_asm_global.h"

using namespace asmjit;

static constexpr int CTX_BASE = offsetof(SubBits, base_flags);
static constexpr int CTX_START = offsetof(SubBits, start);
static constexpr int TAGGED_START = CTX_START - TAG_PRIMARY_BOXED;

// ---------------------------------------------------------------------------
// Matching

void DruxModuleAssembler::emit_bs_get_utf8(const ArgRegister& ctx, const ArgLabel& fail)
{
    Label short_data = a.newLabel(), multi = a.newLabel(), test = a.newLabel(), done = a.newLabel();
    FetchedArg c = fetch_arg(ctx);
    a.sub(CARG1, c.reg, imm(TAG_PRIMARY_BOXED));
    a.ldp(CARG3, CARG5, arm::ptr(CARG1, CTX_START));
    a.ldr(CARG4, arm::ptr(CARG1, CTX_BASE));
    a.and_(CARG4, CARG4, imm(~(Uint64)QRTS_SUB_BITS_FLAGS_MASK));
    a.sub(CARG2, CARG5, CARG3);
    a.cmp(CARG2, imm(32));
    a.b_lo(short_data);
    emit_read_bits(32, CARG4, CARG3, CARG2);
    a.tbnz(CARG2, imm(63), multi);
    // One byte: the bits behind it in the small's value are covered by the
    // tag.
    a.add(CARG3, CARG3, imm(8));
    a.str(CARG3, arm::ptr(CARG1, CTX_START));
    a.mov(CARG1, imm(make_small(0)));
    a.orr(CARG1, CARG1, CARG2, arm::lsr(52));
    a.b(done);

    a.bind(short_data);
    emit_fragment_call(fragment(DruxGlobalLabel::bs_get_utf8_short_shared));
    a.b(test);
    a.bind(multi);
    emit_fragment_call(fragment(DruxGlobalLabel::bs_get_utf8_shared));
    a.bind(test);
    a.tbz(CARG1, imm(0), resolve_drux_label(fail, disp32K));
    a.bind(done);
}

void DruxModuleAssembler::emit_i_bs_get_utf8(const ArgRegister& ctx, const ArgLabel& fail, const ArgRegister& dst)
{
    emit_bs_get_utf8(ctx, fail);
    store_to_register(dst, CARG1);
}

void DruxModuleAssembler::emit_i_bs_skip_utf8(const ArgRegister& ctx, const ArgLabel& fail)
{
    emit_bs_get_utf8(ctx, fail);
}

void DruxModuleAssembler::emit_bs_get_utf16(const ArgRegister& ctx, const ArgLabel& fail, const ArgWord& flags)
{
    FetchedArg c = fetch_arg(ctx);
    a.sub(CARG1, c.reg, imm(TAG_PRIMARY_BOXED));
    a.stp(XREG4, XREG5, getXRef(4));
    mov_small_imm(CARG2, flags.value);
    emit_fragment_call((const void*)qrts_bs_get_utf16);
    a.ldp(XREG4, XREG5, getXRef(4));
    a.cbz(CARG1, resolve_drux_label(fail, disp1MB));
}

void DruxModuleAssembler::emit_i_bs_get_utf16(const ArgRegister& ctx, const ArgLabel& fail, const ArgWord& flags,
                                              const ArgRegister& dst)
{
    emit_bs_get_utf16(ctx, fail, flags);
    store_to_register(dst, CARG1);
}

void DruxModuleAssembler::emit_i_bs_skip_utf16(const ArgRegister& ctx, const ArgLabel& fail, const ArgWord& flags)
{
    emit_bs_get_utf16(ctx, fail, flags);
}

void DruxModuleAssembler::emit_validate_unicode(Label ok, Label fail, const Gp& value)
{
    // Tagged words compared as unsigned numbers: a negative small is huge.
    a.and_(SCRATCH2, value, imm(0xF));
    a.cmp(SCRATCH2, imm(make_small(0)));
    a.b_ne(fail);
    a.mov(SCRATCH2, imm(make_small(0xD800)));
    a.cmp(value, SCRATCH2);
    a.b_lo(ok);
    a.mov(SCRATCH2, imm(make_small(0xDFFF)));
    a.cmp(value, SCRATCH2);
    a.b_ls(fail);
    a.mov(SCRATCH2, imm(make_small(0x10FFFF)));
    a.cmp(value, SCRATCH2);
    a.b_hi(fail);
    a.b(ok);
}

void DruxModuleAssembler::emit_i_bs_validate_unicode_retract(const ArgLabel& fail, const ArgSource& src,
                                                             const ArgRegister& ctx)
{
    Label ok = a.newLabel(), bad = a.newLabel();
    FetchedArg v = fetch_arg(src);
    emit_validate_unicode(ok, bad, v.reg);
    a.bind(bad);
    // Gives back the 32 bits the integer segment took.
    FetchedArg c = fetch_arg(ctx);
    a.ldur(SCRATCH2, arm::ptr(c.reg, TAGGED_START));
    a.sub(SCRATCH2, SCRATCH2, imm(32));
    a.stur(SCRATCH2, arm::ptr(c.reg, TAGGED_START));
    a.b(resolve_drux_label(fail, disp128MB));
    a.bind(ok);
}

// The decoder: CARG1 the context's address, CARG2 the next 32 bits
// left-aligned, CARG3 the position. The sequence length N is the count of
// leading ones of the first byte; validity folds into N (0 when invalid)
// and the tag. CARG1 = the small, or a word with bit 0 clear.
void DruxGlobalAssembler::emit_bs_get_utf8_shared()
{
    const GpX n = SCRATCH1, bytes = SCRATCH2, shift = SCRATCH3, pattern = SCRATCH4, mask = SCRATCH5,
              cp = SCRATCH6, ok = CARG5, tmp = CARG6;
    a.cls(n, CARG2);
    a.add(n, n, imm(1));
    // The N bytes as a number, the first byte's length prefix removed.
    a.lsl(bytes, CARG2, n);
    a.lsr(bytes, bytes, n);
    a.mov(shift, imm(64));
    a.sub(shift, shift, n, arm::lsl(3));
    a.lsr(bytes, bytes, shift);
    // Each continuation byte is 10xxxxxx.
    a.mov(pattern, imm(0x0080808000000000ULL));
    a.lsr(pattern, pattern, shift);
    a.orr(mask, pattern, pattern, arm::lsr(1));
    a.and_(tmp, bytes, mask);
    a.cmp(tmp, pattern);
    a.cset(ok, arm::CondCode::kEQ);
    // The payload: 6 bits of each byte, 3 of a fourth from the end.
    a.and_(cp, bytes, imm(0x3F));
    a.ubfx(tmp, bytes, imm(8), imm(6));
    a.orr(cp, cp, tmp, arm::lsl(6));
    a.ubfx(tmp, bytes, imm(16), imm(6));
    a.orr(cp, cp, tmp, arm::lsl(12));
    a.ubfx(tmp, bytes, imm(24), imm(3));
    a.orr(cp, cp, tmp, arm::lsl(18));
    // Above 0x10FFFF, a surrogate, a length outside 2 .. 4, an overlong form.
    a.mov(tmp, imm(0x10FFFF));
    a.cmp(cp, tmp);
    a.csel(ok, ok, a64::xzr, arm::CondCode::kLS);
    a.lsr(tmp, cp, imm(11));
    a.cmp(tmp, imm(0x1B));
    a.csel(ok, a64::xzr, ok, arm::CondCode::kEQ);
    a.sub(tmp, n, imm(2));
    a.cmp(tmp, imm(2));
    a.csel(ok, ok, a64::xzr, arm::CondCode::kLS);
    // The least code point of each length: 0x80, 0x800, 0x10000.
    a.lsl(tmp, n, imm(2));
    a.sub(tmp, tmp, imm(1));
    a.mov(shift, imm(16));
    a.cmp(n, imm(4));
    a.csel(tmp, shift, tmp, arm::CondCode::kEQ);
    a.lsr(tmp, cp, tmp);
    a.cmp(tmp, imm(0));
    a.csel(ok, a64::xzr, ok, arm::CondCode::kEQ);

    a.cmp(ok, imm(0));
    a.csel(n, n, a64::xzr, arm::CondCode::kNE);
    a.add(CARG3, CARG3, n, arm::lsl(3));
    a.str(CARG3, arm::ptr(CARG1, CTX_START));
    a.mov(tmp, imm(make_small(0)));
    a.csel(tmp, tmp, a64::xzr, arm::CondCode::kNE);
    a.orr(CARG1, tmp, cp, arm::lsl(4));
    a.ret(a64::x30);
}

// Fewer than 32 bits left: CARG1 the context's address, CARG2 the bits left,
// CARG3 the position, CARG4 the data address. Loads only the bytes that hold
// the bits left; the bytes beyond read as zero, which no continuation byte
// is.
void DruxGlobalAssembler::emit_bs_get_utf8_short_shared()
{
    Label none = a.newLabel(), one = a.newLabel(), two = a.newLabel(), three = a.newLabel(),
          loaded = a.newLabel(), multi = a.newLabel();
    const GpX count = SCRATCH1, at = SCRATCH2, offset = SCRATCH3, mask = SCRATCH4, tmp = SCRATCH5;
    a.lsr(count, CARG2, imm(3));
    a.cbz(count, none);
    // The whole bytes left, as the top bits.
    a.mov(tmp, imm(64));
    a.sub(tmp, tmp, count, arm::lsl(3));
    a.mov(mask, imm(~(Uint64)0));
    a.lsl(mask, mask, tmp);
    a.ands(offset, CARG3, imm(7));
    a.cset(tmp, arm::CondCode::kNE);
    a.add(count, count, tmp);
    a.add(at, CARG4, CARG3, arm::lsr(3));
    a.cmp(count, imm(2));
    a.b_lo(one);
    a.b_eq(two);
    a.cmp(count, imm(3));
    a.b_eq(three);
    a.ldr(CARG2.w(), arm::ptr(at));
    a.b(loaded);
    a.bind(one);
    a.ldrb(CARG2.w(), arm::ptr(at));
    a.b(loaded);
    a.bind(two);
    a.ldrh(CARG2.w(), arm::ptr(at));
    a.b(loaded);
    a.bind(three);
    a.ldrh(CARG2.w(), arm::ptr(at));
    a.ldrb(tmp.w(), arm::ptr(at, 2));
    a.orr(CARG2, CARG2, tmp, arm::lsl(16));
    a.bind(loaded);
    a.rev(CARG2, CARG2);
    a.lsl(CARG2, CARG2, offset);
    a.and_(CARG2, CARG2, mask);
    a.tbnz(CARG2, imm(63), multi);
    a.add(CARG3, CARG3, imm(8));
    a.str(CARG3, arm::ptr(CARG1, CTX_START));
    a.mov(CARG1, imm(make_small(0)));
    a.orr(CARG1, CARG1, CARG2, arm::lsr(52));
    a.ret(a64::x30);
    a.bind(multi);
    a.b(labels[(int)DruxGlobalLabel::bs_get_utf8_shared]);
    a.bind(none);
    a.mov(CARG1, ZERO);
    a.ret(a64::x30);
}

// ---------------------------------------------------------------------------
// Construction

// CARG1 = the UTF-8 bytes of the code point CARG1 (at least 0x80), the
// first in the lowest byte; CARG4 = their length in bits.
void DruxGlobalAssembler::emit_construct_utf8_shared()
{
    Label three = a.newLabel(), four = a.newLabel();
    const GpX out = SCRATCH1, tmp = SCRATCH2;
    a.cmp(CARG1, imm(0x800));
    a.b_hs(three);
    a.mov(out, imm(0x80C0));
    a.and_(tmp, CARG1, imm(0x3F));
    a.orr(out, out, tmp, arm::lsl(8));
    a.orr(CARG1, out, CARG1, arm::lsr(6));
    a.mov(CARG4, imm(16));
    a.ret(a64::x30);

    a.bind(three);
    a.cmp(CARG1, imm(0x10000));
    a.b_hs(four);
    a.mov(out, imm(0x8080E0));
    a.and_(tmp, CARG1, imm(0x3F));
    a.orr(out, out, tmp, arm::lsl(16));
    a.ubfx(tmp, CARG1, imm(6), imm(6));
    a.orr(out, out, tmp, arm::lsl(8));
    a.orr(CARG1, out, CARG1, arm::lsr(12));
    a.mov(CARG4, imm(24));
    a.ret(a64::x30);

    a.bind(four);
    a.mov(out, imm(0x808080F0));
    a.and_(tmp, CARG1, imm(0x3F));
    a.orr(out, out, tmp, arm::lsl(24));
    a.ubfx(tmp, CARG1, imm(6), imm(6));
    a.orr(out, out, tmp, arm::lsl(16));
    a.ubfx(tmp, CARG1, imm(12), imm(6));
    a.orr(out, out, tmp, arm::lsl(8));
    a.orr(CARG1, out, CARG1, arm::lsr(18));
    a.mov(CARG4, imm(32));
    a.ret(a64::x30);
}

void DruxModuleAssembler::emit_construct_utf8(const ArgVal& src, Sint64 position, bool aligned)
{
    Label encoded = a.newLabel(), store = a.newLabel(), done = a.newLabel();
    comment("construct utf8 segment");
    FetchedArg v = fetch_arg(src);
    a.lsr(CARG1, v.reg, imm(4));
    a.mov(CARG4, imm(8));
    a.cmp(CARG1, imm(0x80));
    a.b_lo(encoded);
    emit_fragment_call(fragment(DruxGlobalLabel::construct_utf8_shared));
    a.bind(encoded);
    update_bin_state(CARG3, position, -1, CARG4);

    if (!aligned) {
        // Into a partly written byte: the bytes move right by the bit offset
        // in memory order, under the bits already there.
        a.ands(SCRATCH2, CARG3, imm(7));
        a.b_eq(store);
        a.rev(CARG1, CARG1);
        a.lsr(CARG1, CARG1, SCRATCH2);
        a.rev(CARG1, CARG1);
        a.ldrb(SCRATCH3.w(), arm::ptr(SCRATCH1));
        a.lsl(SCRATCH3, SCRATCH3, SCRATCH2);
        a.and_(SCRATCH3, SCRATCH3, imm(~(Uint64)0xFF));
        a.lsr(SCRATCH3, SCRATCH3, SCRATCH2);
        a.orr(CARG1, CARG1, SCRATCH3);
        a.add(CARG4, CARG4, imm(8));
    }
    a.bind(store);
    if (aligned && position >= 0 && position % 32 == 0) {
        // Every bitstring under construction has 4 bytes at a 32-bit position
        // inside it.
        a.str(CARG1.w(), arm::ptr(SCRATCH1));
        return;
    }
    Label s8 = a.newLabel(), s16 = a.newLabel(), s24 = a.newLabel(), s32 = a.newLabel();
    a.cmp(CARG4, imm(16));
    a.b_lo(s8);
    a.b_eq(s16);
    a.cmp(CARG4, imm(32));
    a.b_lo(s24);
    a.b_eq(s32);
    a.str(CARG1.w(), arm::ptr(SCRATCH1));
    a.lsr(SCRATCH2, CARG1, imm(32));
    a.strb(SCRATCH2.w(), arm::ptr(SCRATCH1, 4));
    a.b(done);
    a.bind(s8);
    a.strb(CARG1.w(), arm::ptr(SCRATCH1));
    a.b(done);
    a.bind(s16);
    a.strh(CARG1.w(), arm::ptr(SCRATCH1));
    a.b(done);
    a.bind(s24);
    a.strh(CARG1.w(), arm::ptr(SCRATCH1));
    a.lsr(SCRATCH2, CARG1, imm(16));
    a.strb(SCRATCH2.w(), arm::ptr(SCRATCH1, 2));
    a.b(done);
    a.bind(s32);
    a.str(CARG1.w(), arm::ptr(SCRATCH1));
    a.bind(done);
}

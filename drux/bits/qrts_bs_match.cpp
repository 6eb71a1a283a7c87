// Bit-syntax matching.
#include "drux/bits/qrts_bs_match.h"

#include <cmath>
#include <cstring>

#include "drux/bits/qrts_bits.h"
#include "drux/bits/qrts_bs_construct.h"
#include "drux/bits/qrts_float16.h"
#include "drux/num/qrts_big.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/term/qrts_term_build.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "fields are assembled as native little-endian bytes");

// The data address of a match context: its base word without the flag.
static const byte* bs_ctx_base(const SubBits* ctx)
{
    return (const byte*)(ctx->base_flags & ~(Uint)QRTS_SUB_BITS_FLAGS_MASK);
}

static Uint bs_ctx_left(const SubBits* ctx) { return ctx->end - ctx->start; }

SubBits* qrts_bs_start_match_3(process* p, Term bitstring)
{
    const byte* base;
    Uint start, size;
    Term orig;
    Term* obj = boxed_val(bitstring);
    if (header_subtag(obj[0]) == SUB_BITS_SUBTAG) {
        SubBits* sb = (SubBits*)obj;
        if (is_bin_ref(sb->orig))
            qrts_pin_writable_binary(sb, bin_ref_val(sb->orig));
        base = (const byte*)(sb->base_flags & ~(Uint)QRTS_SUB_BITS_FLAGS_MASK);
        start = sb->start;
        size = sb->end - sb->start;
        // The view itself is the original: it keeps the data alive through
        // its own, and it is the bitstring as it was passed, which a
        // function_clause reports although the match has moved on.
        orig = bitstring;
    } else {
        HeapBits* hb = (HeapBits*)obj;
        base = qrts_heap_bits_data(hb);
        start = 0;
        size = hb->size;
        orig = bitstring;
    }
    QRTS_ASSERT(p->stop - p->htop >= (Sint)SUB_BITS_SIZE);
    SubBits* ctx = (SubBits*)p->htop;
    p->htop += SUB_BITS_SIZE;
    ctx->thing_word = HEADER_SUB_BITS;
    ctx->base_flags = (Uint)base | QRTS_SUB_BITS_MATCH_CONTEXT;
    ctx->start = start;
    ctx->end = start + size;
    ctx->orig = orig;
    return ctx;
}

// ---------------------------------------------------------------------------
// Integers

// The field's n bits (at most 64) as an unsigned value, its first bit the
// most significant. Reads only the bytes the field touches.
static Uint64 bs_read_be_word(const byte* base, Uint pos, Uint n)
{
    const byte* p = base + pos / 8;
    unsigned s = pos & 7;
    Uint nbytes = (s + n + 7) / 8;  // at most 9
    unsigned __int128 acc = 0;
    for (Uint i = 0; i < nbytes; i++)
        acc = (acc << 8) | p[i];
    acc >>= 8 * nbytes - s - n;
    return (Uint64)acc & (n == 64 ? ~Uint64(0) : (Uint64(1) << n) - 1);
}

// A little-endian field of n bits, read as its bit sequence f: its bytes
// come least significant first, the last one holding only the top bits.
static Uint64 bs_le_value(Uint64 f, Uint n)
{
    Uint64 v = 0;
    unsigned done = 0;
    while (n > 8) {
        n -= 8;
        v |= ((f >> n) & 0xFF) << done;
        done += 8;
    }
    return v | ((f & ((Uint64(1) << n) - 1)) << done);
}

// An integer of at most 64 bits: a small, or a one-digit bignum at the heap
// top.
static Term bs_get_word_integer(process* p, Uint n, Uint flags, const byte* base, Uint pos)
{
    Uint64 v = bs_read_be_word(base, pos, n);
    if (flags & QRTS_BSF_LITTLE)
        v = bs_le_value(v, n);
    if (flags & QRTS_BSF_SIGNED) {
        if (n < 64 && (v >> (n - 1)) & 1)
            v |= ~Uint64(0) << n;
        Sint64 sv = (Sint64)v;
        if (is_small_value(sv))
            return make_small(sv);
        return qrts_bld_sint64(&p->htop, nullptr, sv);
    }
    if (v <= (Uint64)MAX_SMALL)
        return make_small((Sint)v);
    return qrts_bld_uint64(&p->htop, nullptr, v);
}

// An integer of more than 64 bits, through a little-endian byte buffer of
// its two's complement.
static Term bs_get_big_integer(process* p, Uint n, Uint flags, const byte* base, Uint pos)
{
    byte local[QRTS_HEAP_BITS_LIMIT_BYTES];
    Uint nb = (n + 7) / 8;
    byte* buf = n <= QRTS_HEAP_BITS_LIMIT ? local : (byte*)qrts_alloc(QRTS_ALC_T_TMP, nb);
    unsigned top_bits = (unsigned)(n - 8 * (nb - 1));  // bits of the top byte, 1 to 8
    buf[nb - 1] = 0;
    if (flags & QRTS_BSF_LITTLE) {
        qrts_copy_bits_fwd(base, pos, buf, 0, n);
        buf[nb - 1] >>= 8 - top_bits;
    } else {
        // Backwards from the top byte, so the field's leading bits end up
        // right-aligned in it and the rest in little-endian order below.
        qrts_copy_bits_rev(base, pos, buf + nb - 1, 8 - top_bits, n);
    }
    bool negative = (flags & QRTS_BSF_SIGNED) && ((buf[nb - 1] >> (top_bits - 1)) & 1);
    if (negative) {
        buf[nb - 1] |= (byte)(0xFF << top_bits);
        unsigned carry = 1;
        for (Uint i = 0; i < nb; i++) {
            unsigned t = (byte)~buf[i] + carry;
            buf[i] = (byte)t;
            carry = t >> 8;
        }
    }
    Term result = bytes_to_big(buf, nb, negative, p->htop);
    if (buf != local)
        qrts_free(QRTS_ALC_T_TMP, buf);
    if (result == NIL)
        return THE_NON_VALUE;
    if (is_big(result))
        p->htop += big_size(result);
    return result;
}

Term qrts_bs_get_integer_2(process* p, Uint n, Uint flags, SubBits* ctx)
{
    if (bs_ctx_left(ctx) < n)
        return THE_NON_VALUE;
    if (n == 0)
        return make_small(0);
    Term result = n <= 64 ? bs_get_word_integer(p, n, flags, bs_ctx_base(ctx), ctx->start)
                          : bs_get_big_integer(p, n, flags, bs_ctx_base(ctx), ctx->start);
    if (is_value(result))
        ctx->start += n;
    return result;
}

// ---------------------------------------------------------------------------
// Sub-bitstrings

Term qrts_bs_get_binary_2(process* p, Uint n, SubBits* ctx)
{
    if (bs_ctx_left(ctx) < n)
        return THE_NON_VALUE;
    Term result = qrts_build_sub_bitstring(&p->htop, primary_tag(ctx->orig), ptr_val(ctx->orig), bs_ctx_base(ctx),
                                           ctx->start, n);
    ctx->start += n;
    return result;
}

Term qrts_bs_get_binary_all_2(process* p, SubBits* ctx) { return qrts_bs_get_binary_2(p, bs_ctx_left(ctx), ctx); }

// ---------------------------------------------------------------------------
// Floats

Term qrts_bs_get_float_2(process* p, Uint n, Uint flags, SubBits* ctx)
{
    if (n == 0) {
        Term f = make_float(p->htop, 0.0);
        p->htop += FLOAT_SIZE_OBJECT;
        return f;
    }
    if (bs_ctx_left(ctx) < n || (n != 16 && n != 32 && n != 64))
        return THE_NON_VALUE;
    byte native[8];  // least significant byte first
    Uint nb = n / 8;
    if (flags & QRTS_BSF_LITTLE)
        qrts_copy_bits_fwd(bs_ctx_base(ctx), ctx->start, native, 0, n);
    else
        qrts_copy_bits_rev(bs_ctx_base(ctx), ctx->start, native + nb - 1, 0, n);
    double d;
    if (n == 16) {
        Uint16 h;
        memcpy(&h, native, sizeof h);
        d = qrts_half_to_double(h);
    } else if (n == 32) {
        float f;
        memcpy(&f, native, sizeof f);
        d = f;
    } else {
        memcpy(&d, native, sizeof d);
    }
    if (!std::isfinite(d))
        return THE_NON_VALUE;
    ctx->start += n;
    Term f = make_float(p->htop, d);
    p->htop += FLOAT_SIZE_OBJECT;
    return f;
}

Uint32 qrts_bs_get_unaligned_uint32(SubBits* ctx)
{
    byte native[4];
    qrts_copy_bits_rev(bs_ctx_base(ctx), ctx->start, native + 3, 0, 32);
    Uint32 v;
    memcpy(&v, native, sizeof v);
    return v;
}

// ---------------------------------------------------------------------------
// UTF-8 and UTF-16

// count whole bytes at the context's position, in place when it is on a
// byte boundary, else copied to buf.
static const byte* bs_ctx_bytes(const SubBits* ctx, byte* buf, Uint count)
{
    if ((ctx->start & 7) == 0)
        return bs_ctx_base(ctx) + ctx->start / 8;
    qrts_copy_bits_fwd(bs_ctx_base(ctx), ctx->start, buf, 0, 8 * count);
    return buf;
}

static bool bs_utf8_cont(byte b) { return (b & 0xC0) == 0x80; }

Term qrts_bs_get_utf8(SubBits* ctx)
{
    Uint avail = bs_ctx_left(ctx) / 8;
    if (avail == 0)
        return THE_NON_VALUE;
    if (avail > 4)
        avail = 4;
    byte buf[4];
    const byte* s = bs_ctx_bytes(ctx, buf, avail);
    byte lead = s[0];
    Uint len;
    Uint32 cp;
    if (lead < 0x80) {
        len = 1;
        cp = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
        len = 4;
        cp = lead & 0x07;
    } else {
        return THE_NON_VALUE;
    }
    if (len > avail)
        return THE_NON_VALUE;
    for (Uint i = 1; i < len; i++) {
        if (!bs_utf8_cont(s[i]))
            return THE_NON_VALUE;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    // No overlong forms, no surrogates, nothing past U+10FFFF.
    if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)))
        return THE_NON_VALUE;
    if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))
        return THE_NON_VALUE;
    ctx->start += 8 * len;
    return make_small(cp);
}

Term qrts_bs_get_utf16(SubBits* ctx, Uint flags)
{
    Uint left = bs_ctx_left(ctx);
    if (left < 16)
        return THE_NON_VALUE;
    Uint count = left >= 32 ? 4 : 2;
    byte buf[4];
    const byte* s = bs_ctx_bytes(ctx, buf, count);
    bool little = flags & QRTS_BSF_LITTLE;
    auto unit = [&](Uint i) -> Uint32 {
        return little ? (Uint32)s[i] | (Uint32)s[i + 1] << 8 : (Uint32)s[i] << 8 | (Uint32)s[i + 1];
    };
    Uint32 w1 = unit(0);
    if (w1 < 0xD800 || w1 > 0xDFFF) {
        ctx->start += 16;
        return make_small(w1);
    }
    if (w1 > 0xDBFF || count < 4)
        return THE_NON_VALUE;
    Uint32 w2 = unit(2);
    if (w2 < 0xDC00 || w2 > 0xDFFF)
        return THE_NON_VALUE;
    ctx->start += 32;
    return make_small(0x10000 + ((w1 & 0x3FF) << 10) + (w2 & 0x3FF));
}

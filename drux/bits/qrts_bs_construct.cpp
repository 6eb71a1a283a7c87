// Bit-syntax construction and appending.
#include "drux/bits/qrts_bs_construct.h"

#include <cstring>

#include "drux/bits/qrts_bits.h"
#include "drux/bits/qrts_float16.h"
#include "drux/num/qrts_big.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_term_build.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "float segments store native bytes as little-endian");

// ---------------------------------------------------------------------------
// Shared pieces

// Copying data costs one reduction per 8192 bits.
static void bs_charge_copy(process* p, Uint bits) { qrts_charge_reds(p, bits / 8192); }

// Copies n bits to bit offset dst_off of dst; a memory copy when both
// offsets and the size are whole bytes.
static void bs_copy(const byte* src, Uint src_off, byte* dst, Uint dst_off, Uint n)
{
    if (((src_off | dst_off | n) & 7) == 0)
        memcpy(dst + dst_off / 8, src + src_off / 8, n / 8);
    else
        qrts_copy_bits_fwd(src, src_off, dst, dst_off, n);
}

// ---------------------------------------------------------------------------
// Integer segments

// The bytes of an integer's two's complement, least significant first,
// extended with its sign for ever. A negative bignum is negated on the fly
// from its magnitude.
struct BsIntBytes {
    const BigDigit* digits;  // a bignum's magnitude; null for a small
    Uint ndigits;
    Uint64 small;  // a small's bits
    bool negative;
    unsigned carry;  // of the negation: 1 until a non-zero magnitude byte
    Uint next;       // index of the next byte
};

static BsIntBytes bs_int_bytes(Term value)
{
    BsIntBytes it{};
    if (is_small(value)) {
        it.small = (Uint64)signed_val(value);
        it.negative = signed_val(value) < 0;
    } else {
        it.digits = big_digits(value);
        it.ndigits = big_arity(value);
        it.negative = big_sign(value);
        it.carry = 1;
    }
    return it;
}

static unsigned bs_int_next(BsIntBytes* it)
{
    Uint k = it->next++;
    if (!it->digits)
        return k < 8 ? (byte)(it->small >> (8 * k)) : it->negative ? 0xFF : 0;
    Uint d = k / 8;
    unsigned m = d < it->ndigits ? (byte)(it->digits[d] >> (8 * (k % 8))) : 0;
    if (!it->negative)
        return m;
    unsigned t = (byte)~m + it->carry;
    it->carry = t >> 8;
    return (byte)t;
}

// The field's nb bytes have been written byte-aligned at p (its first bit
// at bit 0 of p[0], the last byte left-aligned); moves them to bit s of p
// and restores the destination bits outside the n-bit field from the
// original first and last bytes of its span.
static void bs_place(byte* p, Uint nb, unsigned s, Uint n, byte first, byte last)
{
    Uint span = (s + n + 7) / 8;
    if (s) {
        if (span > nb)
            p[nb] = 0;
        for (Uint i = span - 1; i > 0; i--)
            p[i] = (byte)((p[i] >> s) | (p[i - 1] << (8 - s)));
        byte lead = (byte)(0xFF << (8 - s));
        p[0] = (byte)((first & lead) | ((p[0] >> s) & ~lead));
    }
    unsigned end = (s + n) & 7;
    if (end) {
        byte trail = (byte)(0xFF >> end);
        p[span - 1] = (byte)((last & trail) | (p[span - 1] & ~trail));
    }
}

// Writes an n-bit field (n > 0) at the state's offset from the integer's
// two's complement bytes, big- or little-endian, and advances the offset.
static void bs_put_integer(qmb_bits_state* st, Term value, Uint n, bool little)
{
    byte* p = st->data + st->offset / 8;
    unsigned s = st->offset & 7;
    Uint nb = (n + 7) / 8;
    byte first = p[0];
    byte last = p[(s + n - 1) / 8];
    BsIntBytes it = bs_int_bytes(value);
    if (little) {
        // Least significant byte first; the last byte's bits are the top ones.
        unsigned r = (unsigned)(n - 8 * (nb - 1));
        for (Uint k = 0; k + 1 < nb; k++)
            p[k] = (byte)bs_int_next(&it);
        p[nb - 1] = (byte)(bs_int_next(&it) << (8 - r));
    } else {
        // The value shifted left so the field's lowest bit ends the last
        // byte's used part, written from the end backwards.
        unsigned shift = (unsigned)(8 * nb - n);
        unsigned prev = 0;
        for (Uint k = 0; k < nb; k++) {
            unsigned b = bs_int_next(&it);
            p[nb - 1 - k] = (byte)((b << shift) | (prev >> (8 - shift)));
            prev = b;
        }
    }
    bs_place(p, nb, s, n, first, last);
    st->offset += n;
}

int qrts_bs_put_integer_be(qmb_bits_state* st, Term value, Uint n)
{
    if (!is_integer(value))
        return 0;
    if (n)
        bs_put_integer(st, value, n, false);
    return 1;
}

int qrts_bs_put_integer_le(qmb_bits_state* st, Term value, Uint n)
{
    if (!is_integer(value))
        return 0;
    if (n)
        bs_put_integer(st, value, n, true);
    return 1;
}

// ---------------------------------------------------------------------------
// UTF-16, binaries, floats and strings

// Stores bytes that are already in the field's order.
static void bs_put_bytes(qmb_bits_state* st, const byte* bytes, Uint count)
{
    bs_copy(bytes, 0, st->data, st->offset, 8 * count);
    st->offset += 8 * count;
}

int qrts_bs_put_utf16(qmb_bits_state* st, Term value, Uint flags)
{
    if (!is_small(value))
        return 0;
    Sint cp = signed_val(value);
    if (cp < 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    Uint16 units[2];
    Uint count = 1;
    if (cp < 0x10000) {
        units[0] = (Uint16)cp;
    } else {
        units[0] = (Uint16)(0xD800 + ((cp - 0x10000) >> 10));
        units[1] = (Uint16)(0xDC00 + (cp & 0x3FF));
        count = 2;
    }
    byte buf[4];
    for (Uint i = 0; i < count; i++) {
        byte hi = (byte)(units[i] >> 8), lo = (byte)units[i];
        buf[2 * i] = flags & QRTS_BSF_LITTLE ? lo : hi;
        buf[2 * i + 1] = flags & QRTS_BSF_LITTLE ? hi : lo;
    }
    bs_put_bytes(st, buf, 2 * count);
    return 1;
}

int qrts_bs_put_binary(qmb_bits_state* st, process* p, Term bitstring, Uint n)
{
    byte* base;
    Uint offset, size;
    if (!is_bitstring(bitstring) || (qrts_get_bitstring(bitstring, &base, &offset, &size), size < n)) {
        p->fvalue = bitstring;
        return 0;
    }
    bs_copy(base, offset, st->data, st->offset, n);
    st->offset += n;
    bs_charge_copy(p, n);
    return 1;
}

int qrts_bs_put_binary_all(qmb_bits_state* st, process* p, Term bitstring, Uint unit)
{
    byte* base;
    Uint offset, size;
    if (!is_bitstring(bitstring) || (qrts_get_bitstring(bitstring, &base, &offset, &size), unit > 1 && size % unit)) {
        p->fvalue = bitstring;
        return 0;
    }
    bs_copy(base, offset, st->data, st->offset, size);
    st->offset += size;
    bs_charge_copy(p, size);
    return 1;
}

Term qrts_bs_put_float(qmb_bits_state* st, process* p, Term value, Uint size, Uint flags)
{
    if (size != 16 && size != 32 && size != 64) {
        p->fvalue = am_invalid;
        return make_small(size > (Uint)MAX_SMALL ? MAX_SMALL : (Sint)size);
    }
    // One rounding to the segment's precision: a small directly (as a half
    // through its double, which is exact below 2^53; anything larger is an
    // infinity as a half), a float from its double, a bignum through its
    // double. Values beyond a narrower range become infinities.
    double d;
    float f;
    if (is_small(value)) {
        Sint v = signed_val(value);
        d = (double)v;
        f = (float)v;
    } else {
        if (is_float(value)) {
            d = float_val(value);
        } else if (!is_big(value)) {
            p->fvalue = am_type;
            return value;
        } else if (big_to_double(value, &d) < 0) {
            p->fvalue = am_no_float;
            return value;
        }
        f = (float)d;
    }

    byte native[8];  // least significant byte first
    Uint count = size / 8;
    if (size == 16) {
        Uint16 h = qrts_double_to_half(d);
        memcpy(native, &h, count);
    } else if (size == 32) {
        memcpy(native, &f, count);
    } else {
        memcpy(native, &d, count);
    }
    if (flags & QRTS_BSF_LITTLE) {
        bs_put_bytes(st, native, count);
    } else {
        byte reversed[8];
        for (Uint i = 0; i < count; i++)
            reversed[i] = native[count - 1 - i];
        bs_put_bytes(st, reversed, count);
    }
    return THE_NON_VALUE;
}

void qrts_bs_put_string(qmb_bits_state* st, const byte* bytes, Uint count) { bs_put_bytes(st, bytes, count); }

// ---------------------------------------------------------------------------
// Writable Binaries

// The allocation for n bytes after an append of a total of v bits, never
// past what a Binary can hold (n itself is below that).
static Uint bs_grown_size(Uint v, Uint n)
{
    Uint size = v <= QRTS_BS_DOUBLING_LIMIT_BITS ? 2 * n : n + n / 5;
    return size < QRTS_BIN_MAX_SIZE ? size : QRTS_BIN_MAX_SIZE - 1;
}

// Makes a fresh allocation a writable Binary of size bytes of which n are
// in use (appending, as every append leaves it); null stays null.
static Binary* bs_writable_binary(Binary* bin, Uint size, Uint n)
{
    if (bin) {
        bin->flags = QRTS_BIN_WRITABLE | QRTS_BIN_APPENDING;
        bin->apparent_size = n;
        // Not shared yet: the new BinRef is the only holder.
        bin->refc.store(1, std::memory_order_relaxed);
        bin->orig_size = size;
    }
    return bin;
}

static Binary* bs_alloc_writable(Uint size, Uint n)
{
    return bs_writable_binary((Binary*)qrts_alloc(QRTS_ALC_T_BINARY, QRTS_BINARY_HEAD_SIZE + size), size, n);
}

// The same, or null when the allocator refuses: the size comes from a
// program, which gets an error instead of the out-of-memory stop.
static Binary* bs_try_alloc_writable(Uint size, Uint n)
{
    return bs_writable_binary((Binary*)qrts_try_alloc(QRTS_ALC_T_BINARY, QRTS_BINARY_HEAD_SIZE + size), size, n);
}

// The grown size, else just the n bytes needed; null when neither can be had.
static Binary* bs_try_alloc_append(Uint grown, Uint n)
{
    Binary* bin = bs_try_alloc_writable(grown, n);
    return bin || grown == n ? bin : bs_try_alloc_writable(n, n);
}

// Reallocates a writable Binary to size bytes (a driver binary keeps its
// extra bytes); null, with the Binary untouched, when the allocator refuses.
static Binary* bs_try_realloc(Binary* bin, Uint size)
{
    bool driver = bin->flags & QRTS_BIN_DRIVER;
    Binary* nbin = (Binary*)qrts_try_realloc(driver ? QRTS_ALC_T_DRV_BINARY : QRTS_ALC_T_BINARY, bin,
                                             QRTS_BINARY_HEAD_SIZE + size + (driver ? QRTS_DRV_BINARY_EXTRA : 0));
    if (nbin)
        nbin->orig_size = size;
    return nbin;
}

static Binary* bs_try_realloc_append(Binary* bin, Uint grown, Uint n)
{
    Binary* nbin = bs_try_realloc(bin, grown);
    return nbin || grown == n ? nbin : bs_try_realloc(bin, n);
}

// Links a writable Binary's BinRef first into the process's writable-binary
// list (its words count in the off-heap overhead all the same).
static void bs_link_writable(process* p, BinRef* br)
{
    br->next = p->writable_bins;
    p->writable_bins = (QrtsOffHeapHeader*)br;
}

// Writes the appendable view of v bits of bin (SubBits, then its BinRef) in
// 8 words at hp; returns the view.
static Term bs_build_appendable(process* p, Term* hp, Binary* bin, Uint v)
{
    BinRef* br = (BinRef*)(hp + SUB_BITS_SIZE);
    br->thing_word = HEADER_BIN_REF;
    br->val = bin;
    bs_link_writable(p, br);
    SubBits* sb = (SubBits*)hp;
    qrts_init_sub_bits(sb, QRTS_SUB_BITS_APPENDABLE, bin->orig_bytes, 0, v, make_boxed((Term*)br));
    return make_boxed(hp);
}

static Uint bs_heap_room(const process* p)
{
    if (!p->heap)
        return 0;
    Sint room = (p->stop - p->htop) - QRTS_HEAP_TOP_RESERVE;
    return room < 0 ? 0 : (Uint)room;
}

bool (*qrts_bs_make_heap_room_hook)(process* p, Uint need, Term* roots, int root_count) QRTS_LOW_WRITE;

// need words at the heap top, collecting garbage with regs[0..live) as roots
// when they are not free. false when the process is exiting afterwards.
static bool bs_ensure_heap(process* p, Uint need, Term* regs, Uint live)
{
    return qrts_bs_make_heap_room_hook(p, need, regs, (int)live);
}

static Term* bs_take_heap(process* p, Uint words)
{
    QRTS_ASSERT(bs_heap_room(p) >= words);
    Term* hp = p->htop;
    p->htop = hp + words;
    return hp;
}

static bool bs_in_old_heap(const process* p, const void* ptr)
{
    return p->old_heap && (const Term*)ptr >= p->old_heap && (const Term*)ptr < p->old_top;
}

// Counts the words a Binary grew by from u to v bits against the heap that
// holds its BinRef: the old heap's binary total or the process's overhead.
static void bs_count_growth(process* p, const BinRef* br, Uint u, Uint v)
{
    Uint words = ((v + 7) >> 6) - ((u + 7) >> 6);
    if (bs_in_old_heap(p, br))
        p->bin_old_vheap += words;
    else
        p->off_heap.overhead += words;
}

static Term bs_fail(process* p, Uint reason, Term detail)
{
    p->fail_reason = reason;
    p->fvalue = detail;
    return THE_NON_VALUE;
}

// Whether a bitstring of u bits can grow by k bits: the total must fit a
// word, and its bytes a Binary.
static bool bs_total_fits(Uint u, Uint k)
{
    return k <= ~(Uint)0 - u && (u + k + 7) / 8 < QRTS_BIN_MAX_SIZE;
}

// ---------------------------------------------------------------------------
// Appending

Term qrts_bs_init_writable(process* p, Term size)
{
    Uint bytes = QRTS_BS_WRITABLE_DEFAULT_SIZE;
    if (is_small(size) && signed_val(size) >= 0)
        bytes = (Uint)signed_val(size);
    bs_ensure_heap(p, QRTS_REFC_BITS_SIZE, nullptr, 0);
    // The size is only a first guess at the room the appends need: when it
    // cannot be had, the appends grow a Binary of the default size instead.
    Binary* bin = bs_try_alloc_writable(bytes, bytes);
    if (!bin) {
        bytes = QRTS_BS_WRITABLE_DEFAULT_SIZE;
        bin = bs_alloc_writable(bytes, bytes);
    }
    p->off_heap.overhead += bytes / sizeof(Uint);
    return bs_build_appendable(p, bs_take_heap(p, QRTS_REFC_BITS_SIZE), bin, 0);
}

// An append to the latest appendable view of a Binary that is still
// writable: grows the Binary in place and returns a new view of it.
// Generated code does the same inline when the Binary has room and the heap
// has room for the view (drux/jit/arm/drux_asm_bs_create.cpp): the two
// must change together.
static Term bs_append_in_place(process* p, Term* x_regs, Uint live, Uint k, Uint extra, Uint unit)
{
    qmb_bits_state* st = qrts_bits_state_before(x_regs);
    SubBits* sb = sub_bits_val(x_regs[live]);
    BinRef* br = bin_ref_val(sb->orig);
    Uint u = sb->end;
    st->offset = u;
    if (unit >= 2 && u % unit)
        return bs_fail(p, QRTS_FREASON_BADARG, am_unit);
    if (k == 0) {
        if (!bs_ensure_heap(p, extra, x_regs, live + 1))
            return THE_NON_VALUE;
        Term b = x_regs[live];
        st->data = bin_ref_val(sub_bits_val(b)->orig)->val->orig_bytes;
        return b;
    }
    if (!bs_total_fits(u, k))
        return bs_fail(p, QRTS_FREASON_SYSTEM_LIMIT, am_size);

    Uint v = u + k;
    Uint n = (v + 7) / 8;
    Binary* bin = br->val;
    if (bin->orig_size < n) {
        Binary* nbin = bs_try_realloc_append(bin, bs_grown_size(v, n), n);
        if (!nbin)
            return bs_fail(p, QRTS_FREASON_SYSTEM_LIMIT, am_size);
        bin = nbin;
        br->val = bin;
        bs_charge_copy(p, u);
    }
    // The old view stays a view of the writable data; only the new one may
    // be appended to in place.
    sb->base_flags = (sb->base_flags & ~(Uint)QRTS_SUB_BITS_FLAGS_MASK) | QRTS_SUB_BITS_VOLATILE;
    bs_count_growth(p, br, u, v);
    bin->flags |= QRTS_BIN_APPENDING;
    bin->apparent_size = n;

    // The old view may be dropped by a collection; the BinRef may not.
    x_regs[live] = make_boxed((Term*)br);
    if (!bs_ensure_heap(p, extra + SUB_BITS_SIZE, x_regs, live + 1))
        return THE_NON_VALUE;
    br = bin_ref_val(x_regs[live]);
    bin = br->val;
    st->data = bin->orig_bytes;
    SubBits* view = (SubBits*)bs_take_heap(p, SUB_BITS_SIZE);
    qrts_init_sub_bits(view, QRTS_SUB_BITS_APPENDABLE, bin->orig_bytes, 0, v, x_regs[live]);
    return make_boxed((Term*)view);
}

Term qrts_bs_append_checked(process* p, Term* x_regs, Uint live, Uint bits, Uint extra, Uint unit)
{
    Term b = x_regs[live];
    if (!is_bitstring(b))
        return bs_fail(p, QRTS_FREASON_BADARG, am_type);
    if (is_sub_bits(b)) {
        SubBits* sb = sub_bits_val(b);
        if ((sb->base_flags & QRTS_SUB_BITS_FLAGS_MASK) == QRTS_SUB_BITS_APPENDABLE &&
            (bin_ref_val(sb->orig)->val->flags & QRTS_BIN_WRITABLE))
            return bs_append_in_place(p, x_regs, live, bits, extra, unit);
    }

    // Anything else is copied into a new writable Binary.
    qmb_bits_state* st = qrts_bits_state_before(x_regs);
    if (!bs_ensure_heap(p, extra + QRTS_REFC_BITS_SIZE, x_regs, live + 1))
        return THE_NON_VALUE;
    b = x_regs[live];
    byte* base;
    Uint offset, u;
    qrts_get_bitstring(b, &base, &offset, &u);
    if (unit >= 2 && u % unit)
        return bs_fail(p, QRTS_FREASON_BADARG, am_unit);
    if (bits == 0)
        return b;
    if (!bs_total_fits(u, bits))
        return bs_fail(p, QRTS_FREASON_SYSTEM_LIMIT, am_size);

    Uint v = u + bits;
    Uint n = (v + 7) / 8;
    Uint grown = bs_grown_size(v, n);
    Binary* bin = bs_try_alloc_append(grown > QRTS_BS_APPEND_MIN_SIZE ? grown : QRTS_BS_APPEND_MIN_SIZE, n);
    if (!bin)
        return bs_fail(p, QRTS_FREASON_SYSTEM_LIMIT, am_size);
    Term view = bs_build_appendable(p, bs_take_heap(p, QRTS_REFC_BITS_SIZE), bin, v);
    p->off_heap.overhead += (v + 7) >> 6;
    st->data = bin->orig_bytes;
    st->offset = u;
    bs_copy(base, offset, bin->orig_bytes, 0, u);
    bs_charge_copy(p, u);
    return view;
}

Term qrts_bs_private_append_checked(qmb_bits_state* st, process* p, Term view, Uint bits)
{
    SubBits* sb = sub_bits_val(view);
    BinRef* br = bin_ref_val(sb->orig);
    Uint u = sb->end;
    // Generated code validated the sizes that make up bits, and has no way to
    // report a failure here.
    QRTS_ASSERT_ALWAYS(bs_total_fits(u, bits));
    Uint v = u + bits;
    st->offset = u;
    bs_count_growth(p, br, u, v);
    Uint n = (v + 7) / 8;
    Uint size = bs_grown_size(v, n);
    Binary* bin = br->val;

    if (bin->flags & QRTS_BIN_WRITABLE) {
        if (bin->orig_size < n) {
            bin = qrts_bin_realloc(bin, size);
            br->val = bin;
            bs_charge_copy(p, u);
        }
        sb->end = v;
        bin->flags |= QRTS_BIN_APPENDING;
        bin->apparent_size = n;
        st->data = bin->orig_bytes;
        return view;
    }

    // Made immutable since (a match started on it): continue in a copy.
    Binary* nbin = bs_alloc_writable(size, n);
    Term nview = bs_build_appendable(p, qrts_heap_alloc(p, QRTS_REFC_BITS_SIZE, 512), nbin, v);
    p->off_heap.overhead += (v + 7) >> 6;
    memcpy(nbin->orig_bytes, bin->orig_bytes, bin->orig_size < size ? bin->orig_size : size);
    bs_charge_copy(p, u);
    st->data = nbin->orig_bytes;
    return nview;
}

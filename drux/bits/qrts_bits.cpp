// Bitstring constructors, writable-Binary maintenance, bit copy and compare.
#include "drux/bits/qrts_bits.h"

#include <cstring>

#include "drux/term/qrts_term_build.h"

// ---------------------------------------------------------------------------
// Building blocks

// A HeapBits header and size at hp; its data follow. The last data word is
// cleared so the unspecified bits after the size are at least deterministic.
static HeapBits* qrts_init_heap_bits(Term* hp, Uint bits)
{
    HeapBits* hb = (HeapBits*)hp;
    hb->thing_word = header_heap_bits(bits);
    hb->size = bits;
    Uint w = heap_bits_data_words(bits);
    if (w)
        hb->data[w - 1] = 0;
    return hb;
}

// A view of size bits at bit offset of data, which lies in bin. A view of a
// writable Binary counts its start from the Binary's first byte, where
// readers look it up again; any other view from its rounded-down address.
static Term qrts_init_sub_bits_of_binary(SubBits* sb, Binary* bin, const byte* data, Uint offset, Uint size,
                                         Term orig)
{
    if (bin->flags & QRTS_BIN_WRITABLE) {
        sb->thing_word = HEADER_SUB_BITS;
        sb->base_flags = (Uint)bin->orig_bytes | QRTS_SUB_BITS_VOLATILE;
        sb->start = offset + 8 * (Uint)(data - bin->orig_bytes);
        sb->end = sb->start + size;
        sb->orig = orig;
    } else {
        qrts_init_sub_bits(sb, QRTS_SUB_BITS_PLAIN, data, offset, size, orig);
    }
    return make_boxed((Term*)sb);
}

Term qrts_wrap_refc_bitstring(QrtsOffHeapHeader** oh_first, Uint64* overhead, Term** hpp, Binary* bin,
                              byte* data, Uint offset, Uint size)
{
    Term* hp = *hpp;
    BinRef* br = (BinRef*)hp;
    br->thing_word = HEADER_BIN_REF;
    br->val = bin;
    br->next = *oh_first;
    *oh_first = (QrtsOffHeapHeader*)br;
    *overhead += bin->orig_size / sizeof(Uint);
    *hpp = hp + QRTS_REFC_BITS_SIZE;
    return qrts_init_sub_bits_of_binary((SubBits*)(hp + BIN_REF_SIZE), bin, data, offset, size, make_boxed(hp));
}

// ---------------------------------------------------------------------------
// Constructors

Term qrts_new_bitstring_refc(process* p, Uint bits, Binary** binp, byte** datap)
{
    if (bits <= QRTS_HEAP_BITS_LIMIT) {
        HeapBits* hb = qrts_init_heap_bits(qrts_halloc(p, heap_bits_size(bits), 0), bits);
        *datap = qrts_heap_bits_data(hb);
        return make_boxed((Term*)hb);
    }
    Binary* bin = qrts_bin_nrml_alloc((bits + 7) / 8);
    Term* hp = qrts_halloc(p, QRTS_REFC_BITS_SIZE, 0);
    *binp = bin;
    *datap = bin->orig_bytes;
    return qrts_wrap_refc_bitstring(&p->off_heap.first, &p->off_heap.overhead, &hp, bin, bin->orig_bytes, 0, bits);
}

Term qrts_new_bitstring(process* p, Uint bits, byte** datap)
{
    Binary* unused;
    return qrts_new_bitstring_refc(p, bits, &unused, datap);
}

Term qrts_new_bitstring_from_data(process* p, Uint bits, const byte* src)
{
    byte* data;
    Term t = qrts_new_bitstring(p, bits, &data);
    memcpy(data, src, (bits + 7) / 8);
    return t;
}

Term qrts_new_binary_refc(process* p, Uint bytes, Binary** binp, byte** datap)
{
    return qrts_new_bitstring_refc(p, bytes * 8, binp, datap);
}

Term qrts_new_binary(process* p, Uint bytes, byte** datap) { return qrts_new_bitstring(p, bytes * 8, datap); }

Term qrts_new_binary_from_data(process* p, Uint bytes, const byte* src)
{
    return qrts_new_bitstring_from_data(p, bytes * 8, src);
}

Term qrts_proc_magic_ref(process* p, MagicBinary* mb)
{
    Term* hp = qrts_halloc(p, MAGIC_REF_THING_SIZE, 0);
    Term ref = qrts_mk_magic_ref(&hp, &p->off_heap, mb);
    p->off_heap.overhead += mb->orig_size / sizeof(Uint);
    return ref;
}

// words at the factory's build pointer, with extra slack should a new area
// be needed.
static Term* qrts_hfact_take(QrtsHeapFactory* factory, Uint words, Uint extra)
{
    if (factory->hp + words > factory->hp_end)
        qrts_reserve_heap__(factory, words, extra);
    Term* hp = factory->hp;
    factory->hp = hp + words;
    return hp;
}

Term qrts_hfact_new_bitstring(QrtsHeapFactory* factory, Uint extra, Uint bits, byte** datap)
{
    if (bits <= QRTS_HEAP_BITS_LIMIT) {
        HeapBits* hb = qrts_init_heap_bits(qrts_hfact_take(factory, heap_bits_size(bits), extra), bits);
        *datap = qrts_heap_bits_data(hb);
        return make_boxed((Term*)hb);
    }
    Binary* bin = qrts_bin_nrml_alloc((bits + 7) / 8);
    Term* hp = qrts_hfact_take(factory, QRTS_REFC_BITS_SIZE, extra);
    *datap = bin->orig_bytes;
    OffHeap* oh = factory->off_heap;
    return qrts_wrap_refc_bitstring(&oh->first, &oh->overhead, &hp, bin, bin->orig_bytes, 0, bits);
}

Term qrts_hfact_new_binary_from_data(QrtsHeapFactory* factory, Uint extra, Uint bytes, const byte* src)
{
    byte* data;
    Term t = qrts_hfact_new_bitstring(factory, extra, bytes * 8, &data);
    memcpy(data, src, bytes);
    return t;
}

HeapBits* qrts_heap_bits_copy(Term* hp, const byte* data, Uint offset, Uint size)
{
    HeapBits* hb = qrts_init_heap_bits(hp, size);
    if (((offset | size) & 7) == 0)
        memcpy(qrts_heap_bits_data(hb), data + offset / 8, size / 8);
    else
        qrts_copy_bits_fwd(data, offset, qrts_heap_bits_data(hb), 0, size);
    return hb;
}

Term qrts_build_sub_bitstring(Term** hpp, Uint orig_tag, const Term* orig_ptr, const byte* data, Uint offset,
                              Uint size)
{
    Term* hp = *hpp;
    if (size > QRTS_HEAP_BITS_LIMIT) {
        QRTS_ASSERT(orig_tag == TAG_PRIMARY_BOXED);
        // A match context's original is the view it was started on.
        if (header_subtag(orig_ptr[0]) == SUB_BITS_SUBTAG) {
            const Term view_orig = ((const SubBits*)orig_ptr)->orig;
            orig_tag = primary_tag(view_orig);
            orig_ptr = ptr_val(view_orig);
        }
        QRTS_ASSERT(orig_tag == TAG_PRIMARY_BOXED && header_subtag(orig_ptr[0]) == BIN_REF_SUBTAG);
        *hpp = hp + SUB_BITS_SIZE;
        Binary* bin = ((const BinRef*)orig_ptr)->val;
        return qrts_init_sub_bits_of_binary((SubBits*)hp, bin, data, offset, size, (Uint)orig_ptr | orig_tag);
    }
    qrts_heap_bits_copy(hp, data, offset, size);
    *hpp = hp + heap_bits_size(size);
    return make_boxed(hp);
}

Term qrts_make_sub_bitstring(process* p, Term bitstring, Uint offset, Uint size)
{
    byte* base;
    Uint bs_offset, bs_size;
    qrts_get_bitstring(bitstring, &base, &bs_offset, &bs_size);
    QRTS_ASSERT(offset <= bs_size && size <= bs_size - offset);
    Term orig = qrts_bitstring_orig(bitstring);
    Term* hp = qrts_halloc(p, qrts_sub_bitstring_words(size), 0);
    return qrts_build_sub_bitstring(&hp, primary_tag(orig), ptr_val(orig), base, bs_offset + offset, size);
}

Term qrts_make_sub_binary(process* p, Term bitstring, Uint byte_offset, Uint byte_size)
{
    return qrts_make_sub_bitstring(p, bitstring, byte_offset * 8, byte_size * 8);
}

// ---------------------------------------------------------------------------
// Writable Binaries

void qrts_pin_writable_binary(SubBits* sb, BinRef* br)
{
    if (!(sb->base_flags & QRTS_SUB_BITS_VOLATILE))
        return;
    Binary* bin = br->val;
    if (bin->flags & (QRTS_BIN_WRITABLE | QRTS_BIN_APPENDING)) {
        bin->flags = 0;
        if (bin->orig_size - bin->apparent_size > 7) {
            bin = qrts_bin_realloc(bin, bin->apparent_size);
            br->val = bin;
        }
    }
    // The start already counts from the Binary's first byte.
    sb->base_flags = (Uint)bin->orig_bytes;
}

Term qrts_shrink_binary_term(Term bitstring, Uint bytes)
{
    Term* obj = boxed_val(bitstring);
    if (header_subtag(obj[0]) == HEAP_BITS_SUBTAG) {
        ((HeapBits*)obj)->size = bytes * 8;
        return bitstring;
    }
    SubBits* sb = (SubBits*)obj;
    BinRef* br = bin_ref_val(sb->orig);
    QRTS_ASSERT(sb->start == 0 && br->val->refc.load(std::memory_order_relaxed) == 1);
    Binary* bin = qrts_bin_realloc(br->val, bytes);
    bin->apparent_size = bytes;
    br->val = bin;
    sb->base_flags = (Uint)bin->orig_bytes;
    sb->end = bytes * 8;
    return bitstring;
}

// ---------------------------------------------------------------------------
// Bit copying and comparison

// k (1 to 8) bits of src from bit position pos, in the top k bits of the
// result. Reads the second byte only when the bits reach into it.
QRTS_FORCE_INLINE static unsigned qrts_get_bits(const byte* src, size_t pos, unsigned k)
{
    const byte* p = src + (pos >> 3);
    unsigned s = pos & 7;
    unsigned v = (unsigned)p[0] << s;
    if (s + k > 8)
        v |= (unsigned)p[1] >> (8 - s);
    return v & (0xFF00u >> k) & 0xFF;
}

// Stores the top k bits of v at bit d of *dst (d + k <= 8), keeping the
// other bits of the byte.
QRTS_FORCE_INLINE static void qrts_put_bits(byte* dst, unsigned d, unsigned k, unsigned v)
{
    unsigned mask = (0xFF00u >> k) & 0xFF;
    *dst = (byte)((*dst & ~(mask >> d)) | ((v & mask) >> d));
}

// The forward and reverse copies differ only in the direction the
// destination moves after each byte.
QRTS_FORCE_INLINE static void qrts_copy_bits(const byte* src, size_t src_offset, byte* dst, size_t n, int step,
                                             unsigned d)
{
    size_t pos = src_offset;
    if (d + n <= 8) {
        qrts_put_bits(dst, d, (unsigned)n, qrts_get_bits(src, pos, (unsigned)n));
        return;
    }
    if (d) {
        unsigned k = 8 - d;
        qrts_put_bits(dst, d, k, qrts_get_bits(src, pos, k));
        dst += step;
        pos += k;
        n -= k;
    }
    size_t whole = n >> 3;
    if ((pos & 7) == 0 && step == 1) {
        memcpy(dst, src + (pos >> 3), whole);
        dst += whole;
        pos += 8 * whole;
    } else {
        for (size_t i = 0; i < whole; i++) {
            *dst = (byte)qrts_get_bits(src, pos, 8);
            dst += step;
            pos += 8;
        }
    }
    unsigned rest = n & 7;
    if (rest)
        qrts_put_bits(dst, 0, rest, qrts_get_bits(src, pos, rest));
}

void qrts_copy_bits_fwd(const byte* src, size_t src_offset, byte* dst, size_t dst_offset, size_t n)
{
    if (n)
        qrts_copy_bits(src, src_offset, dst + (dst_offset >> 3), n, 1, dst_offset & 7);
}

void qrts_copy_bits_rev(const byte* src, size_t src_offset, byte* dst, size_t dst_offset, size_t n)
{
    if (n)
        qrts_copy_bits(src, src_offset, dst - (dst_offset >> 3), n, -1, dst_offset & 7);
}

QRTS_FORCE_INLINE static int qrts_get_bit(const byte* p, size_t pos) { return (p[pos >> 3] >> (7 - (pos & 7))) & 1; }

int qrts_cmp_bits__(const byte* a, size_t a_offset, const byte* b, size_t b_offset, size_t n)
{
    size_t pa = a_offset, pb = b_offset;
    // Bit by bit until a reaches a byte boundary.
    for (; n && (pa & 7); n--, pa++, pb++) {
        int diff = qrts_get_bit(a, pa) - qrts_get_bit(b, pb);
        if (diff)
            return diff;
    }
    // Whole bytes: the first differing byte orders by its first differing bit.
    for (; n >= 8; n -= 8, pa += 8, pb += 8) {
        int diff = (int)a[pa >> 3] - (int)qrts_get_bits(b, pb, 8);
        if (diff)
            return diff;
    }
    for (; n; n--, pa++, pb++) {
        int diff = qrts_get_bit(a, pa) - qrts_get_bit(b, pb);
        if (diff)
            return diff;
    }
    return 0;
}

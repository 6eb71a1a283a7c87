// Bitstrings: HeapBits on a heap (at most 512 bits), Binaries outside all
// heaps reached through a BinRef, and SubBits views of a bit range; their
// constructors, the writable-Binary maintenance, and the bit copy and bit
// comparison on which the bit syntax, copying and comparison rest.
//
// Bit numbering: offset 0 is the most significant bit of the first byte;
// offsets grow toward less significant bits, then into the following bytes.
// Sizes and offsets are in bits unless a name says bytes.
//
// Size rule: every bitstring of at most 512 bits that a constructor makes is
// a HeapBits (a copy when taken from other data); a larger one is a Binary
// with a BinRef and a SubBits over it (8 heap words), or a SubBits sharing an
// existing Binary.
#pragma once

#include "drux/bits/qrts_binary.h"
#include "drux/qmb_process.h"
#include "drux/qmb_term.h"
#include "drux/term/qrts_heap_factory.h"

// ---------------------------------------------------------------------------
// Reading bitstrings

// The base address of a SubBits' data (its start offset counts from there).
// A view of a writable Binary reads the address from the Binary, since an
// append may move it; once the Binary is no longer writable the address is
// stored in the view for later readers.
QRTS_FORCE_INLINE byte* qrts_sub_bits_base(SubBits* sb)
{
    if (sb->base_flags & QRTS_SUB_BITS_VOLATILE) {
        Binary* bin = bin_ref_val(sb->orig)->val;
        if (!(bin->flags & QRTS_BIN_WRITABLE))
            sb->base_flags = (Uint)bin->orig_bytes;
        return bin->orig_bytes;
    }
    return (byte*)(sb->base_flags & ~(Uint)QRTS_SUB_BITS_FLAGS_MASK);
}

QRTS_FORCE_INLINE byte* qrts_heap_bits_data(HeapBits* hb) { return (byte*)hb->data; }

// The data address, bit offset and bit size of a bitstring term (a HeapBits
// or a SubBits).
QRTS_FORCE_INLINE void qrts_get_bitstring(Term bs, byte** base, Uint* offset, Uint* size)
{
    Term* obj = boxed_val(bs);
    if (header_subtag(obj[0]) == HEAP_BITS_SUBTAG) {
        HeapBits* hb = (HeapBits*)obj;
        *base = qrts_heap_bits_data(hb);
        *offset = 0;
        *size = hb->size;
    } else {
        SubBits* sb = (SubBits*)obj;
        *base = qrts_sub_bits_base(sb);
        *offset = sb->start;
        *size = sb->end - sb->start;
    }
}

// The size in bits of a bitstring term.
QRTS_FORCE_INLINE Uint qrts_bitstring_size(Term bs)
{
    Term* obj = boxed_val(bs);
    if (header_subtag(obj[0]) == HEAP_BITS_SUBTAG)
        return ((HeapBits*)obj)->size;
    SubBits* sb = (SubBits*)obj;
    return sb->end - sb->start;
}

// A binary: a bitstring of whole bytes.
QRTS_FORCE_INLINE bool qrts_is_binary(Term t) { return is_bitstring(t) && qrts_bitstring_size(t) % 8 == 0; }

// The term that owns a bitstring's data: a SubBits' original (a HeapBits or
// a BinRef), else the bitstring itself.
QRTS_FORCE_INLINE Term qrts_bitstring_orig(Term bs)
{
    Term* obj = boxed_val(bs);
    return header_subtag(obj[0]) == SUB_BITS_SUBTAG ? ((SubBits*)obj)->orig : bs;
}

// Fills a SubBits over size bits at bit offset of data: the base word is the
// address rounded down to a multiple of 4 with the flags, and the bits lost by
// rounding are added to the start.
QRTS_FORCE_INLINE void qrts_init_sub_bits(SubBits* sb, Uint flags, const byte* data, Uint offset, Uint size,
                                          Term orig)
{
    Uint addr = (Uint)data;
    Uint aligned = addr & ~(Uint)QRTS_SUB_BITS_FLAGS_MASK;
    sb->thing_word = HEADER_SUB_BITS;
    sb->base_flags = aligned | flags;
    sb->start = offset + 8 * (addr - aligned);
    sb->end = sb->start + size;
    sb->orig = orig;
}

// ---------------------------------------------------------------------------
// Constructors on a process heap. The words come from the heap top when they
// fit below the stack, else from a heap fragment. A new Binary's BinRef is
// linked first into the process's off-heap list and its size in words added
// to the list's overhead. The data are uninitialised unless copied.

// At most 512 bits: a HeapBits, *binp untouched. More: a new Binary
// (*binp), a BinRef and a SubBits (start 0, end bits). *datap gets the data.
Term qrts_new_bitstring_refc(process* p, Uint bits, Binary** binp, byte** datap);
Term qrts_new_bitstring(process* p, Uint bits, byte** datap);
Term qrts_new_bitstring_from_data(process* p, Uint bits, const byte* src);
Term qrts_new_binary_refc(process* p, Uint bytes, Binary** binp, byte** datap);
Term qrts_new_binary(process* p, Uint bytes, byte** datap);
Term qrts_new_binary_from_data(process* p, Uint bytes, const byte* src);

// A magic reference to mb on the process's heap: linked into its off-heap
// list, the binary's count raised and its size in words added to the list's
// overhead.
Term qrts_proc_magic_ref(process* p, MagicBinary* mb);

// The same in a heap factory: the words are reserved there (extra is the
// slack of a new fragment) and the BinRef goes to the factory's off-heap list.
Term qrts_hfact_new_bitstring(QrtsHeapFactory* factory, Uint extra, Uint bits, byte** datap);
Term qrts_hfact_new_binary_from_data(QrtsHeapFactory* factory, Uint extra, Uint bytes, const byte* src);

// Writes a BinRef of bin (linked first into the list at *oh_first, its
// allocated size / 8 added to *overhead) and a SubBits over size bits at bit
// offset of data at *hpp, advances *hpp by 8 words and returns the SubBits.
// The view is volatile when the Binary is writable. The caller has already
// counted the reference the BinRef holds.
Term qrts_wrap_refc_bitstring(QrtsOffHeapHeader** oh_first, Uint64* overhead, Term** hpp, Binary* bin,
                              byte* data, Uint offset, Uint size);

// A bitstring of size bits at bit offset of data whose original is the
// object at orig_ptr tagged with orig_tag (a BinRef, a HeapBits, or the
// view a match context was started on): more than 512 bits, a SubBits
// (5 words) sharing the original BinRef's Binary; otherwise a HeapBits copy.
// Advances *hpp by the words used.
Term qrts_build_sub_bitstring(Term** hpp, Uint orig_tag, const Term* orig_ptr, const byte* data, Uint offset,
                              Uint size);

// A HeapBits at hp holding a copy of size bits (at most 512) at bit offset of
// data; it takes heap_bits_size(size) words.
HeapBits* qrts_heap_bits_copy(Term* hp, const byte* data, Uint offset, Uint size);

// Words qrts_build_sub_bitstring takes for size bits.
QRTS_FORCE_INLINE Uint qrts_sub_bitstring_words(Uint size)
{
    return size > QRTS_HEAP_BITS_LIMIT ? SUB_BITS_SIZE : heap_bits_size(size);
}

// The part of a bitstring at bit offset (from its first bit) of size bits,
// on the process heap.
Term qrts_make_sub_bitstring(process* p, Term bitstring, Uint offset, Uint size);
Term qrts_make_sub_binary(process* p, Term bitstring, Uint byte_offset, Uint byte_size);

// ---------------------------------------------------------------------------
// Writable Binaries

// Makes the Binary behind a view immutable and exact-sized before it is
// matched or copied to another heap: a writable or appending Binary loses its
// flags and, when it has more than 7 spare bytes, is reallocated to its
// apparent size (br takes the new address); the view then holds the fixed
// data address.
void qrts_pin_writable_binary(SubBits* sb, BinRef* br);

// Shrinks a fresh bitstring to bytes: a HeapBits gets the smaller size; a
// SubBits over a private Binary gets the smaller end and its Binary is
// reallocated to exactly that size. Returns the term.
Term qrts_shrink_binary_term(Term bitstring, Uint bytes);

// ---------------------------------------------------------------------------
// Bit copying and comparison

// Copies n bits; destination bits outside the n copied are left unchanged.
void qrts_copy_bits_fwd(const byte* src, size_t src_offset, byte* dst, size_t dst_offset, size_t n);
// As the forward copy, but the destination moves backwards byte by byte: its
// first byte is dst - dst_offset / 8, the next one the byte before, and so
// on; the bit order within a byte is unchanged.
void qrts_copy_bits_rev(const byte* src, size_t src_offset, byte* dst, size_t dst_offset, size_t n);
// 0 when the n bits are equal; otherwise a value whose sign orders the two
// sequences by their first differing bit.
int qrts_cmp_bits__(const byte* a, size_t a_offset, const byte* b, size_t b_offset, size_t n);

// Sizing and copying terms between heaps.
//
// Processes share no heap, so every term that crosses from one heap to
// another is copied: flat (a subterm reached several times is copied each
// time), or sharing-preserving (copied once and referred to from every
// place). Copies keep the destination's off-heap list exact: every copied
// BinRef, ExternalThing and MagicRefThing is linked into it and takes one
// more count of what it points at. No walk recurses on the machine stack.
#pragma once

#include "drux/mem/qrts_alloc.h"
#include "drux/mem/qrts_literal_range.h"
#include "drux/qmb_process.h"
#include "drux/qmb_term.h"

// A literal area being purged. When a range is given to the flat size and
// copy, literals are shared, except those inside the area, which are copied
// like any other term; without a range every literal is copied.
struct LiteralPurgeRange {
    Term* lit_purge_ptr;  // null when no area is being purged
    Uint lit_purge_sz;    // words
};

// Words a flat copy of the term takes.
Uint size_object_x(Term obj, const LiteralPurgeRange* range);
QRTS_FORCE_INLINE Uint size_object(Term obj) { return size_object_x(obj, nullptr); }

// The flat copy of a term into exactly sz words (size_object_x with the same
// range) at *hpp. Objects that contain terms still to be copied grow up from
// *hpp, objects that never do grow down from the end. Without bsz, *hpp moves
// to the end of the area; with it, *hpp moves past the words used from the
// low end and *bsz gets the words used from the high end.
Term copy_struct_x(Term obj, Uint sz, Term** hpp, OffHeap* off_heap, Uint* bsz, const LiteralPurgeRange* range);
QRTS_FORCE_INLINE Term copy_struct(Term obj, Uint sz, Term** hpp, OffHeap* off_heap)
{
    return copy_struct_x(obj, sz, hpp, off_heap, nullptr, nullptr);
}

// Most messages are a small tuple of immediates ({Tag, Pid}, {ok, N}). For
// such a tuple outside the literal range, its flat size is its arity + 1 and
// its flat copy is its words as they are, which these two give without the
// work stack of the general walk. The size is 0 for any other term (an
// immediate, the empty tuple, a literal, a tuple with a boxed or list
// element, ...), which then takes size_object_x and copy_struct_x.
QRTS_FORCE_INLINE Uint qrts_immed_tuple_size(Term obj)
{
    if (!is_boxed(obj))
        return 0;
    const Term* ptr = boxed_val(obj);
    Term h = ptr[0];
    if (!is_arity_value(h) || qrts_is_literal_ptr(ptr))
        return 0;
    Uint arity = arityval(h);
    for (Uint i = 1; i <= arity; i++)
        if (!is_immed(ptr[i]))
            return 0;
    return arity ? arity + 1 : 0;
}

// The copy of a tuple whose size qrts_immed_tuple_size gave as sz (not 0)
// at *hpp, which moves past it: the same words copy_struct_x would write.
QRTS_FORCE_INLINE Term qrts_copy_immed_tuple(Term obj, Uint sz, Term** hpp)
{
    Term* hp = *hpp;
    const Term* ptr = boxed_val(obj);
    for (Uint i = 0; i < sz; i++)
        hp[i] = ptr[i];
    *hpp = hp + sz;
    return make_boxed(hp);
}

// A flat copy onto the process, literals included: on its heap when the words
// fit, else in a heap fragment with extra spare words.
Term copy_object_x(Term obj, process* to, Uint extra);

// ---------------------------------------------------------------------------
// Sharing-preserving copies. Both passes mark the source term in place, so
// nothing else may read it from copy_shared_calculate to the end of
// copy_shared_perform_x (size_shared restores it before it returns).

#define SHCOPY_DEFAULT_SIZE 16

// State handed from the sizing pass to the copying pass. Set up with
// copy_shared_init_info, released with copy_shared_destroy_info.
struct SharedCopyInfo {
    Term queue_default[SHCOPY_DEFAULT_SIZE];
    Term* queue_start;
    Term* queue_end;
    QrtsAlcType queue_alloc_type;
    Uint bitstore_default[SHCOPY_DEFAULT_SIZE];
    Uint* bitstore_start;
    QrtsAlcType bitstore_alloc_type;
    Uint shtable_default[SHCOPY_DEFAULT_SIZE];
    Uint* shtable_start;
    QrtsAlcType shtable_alloc_type;
    Uint literal_size;  // words of copied literals
    LiteralPurgeRange range;
    Uint32 copy_literals;  // copy every literal
};

void copy_shared_init_info(SharedCopyInfo* info, const LiteralPurgeRange* range, bool copy_literals);
void copy_shared_destroy_info(SharedCopyInfo* info);

// Words of a sharing-preserving copy; literals never count.
Uint size_shared(Term obj);
// Words of a sharing-preserving copy, the literals to be copied included;
// leaves the term marked and fills info.
Uint copy_shared_calculate(Term obj, SharedCopyInfo* info);
// The copy into exactly size words at *hpp (advanced by size); unmarks the
// term.
Term copy_shared_perform_x(Term obj, Uint size, SharedCopyInfo* info, Term** hpp, OffHeap* off_heap);

// ---------------------------------------------------------------------------
// Flat blocks and single objects

// Copies a flat block of sz words (as the flat copy builds them, referring
// only to itself and to literals) to *hpp, relocating its pointers and
// counting its off-heap objects. Returns the new block's address.
Term* copy_shallow_x(Term* ptr, Uint sz, Term** hpp, OffHeap* off_heap);
// The term at the start of a flat block of sz words, copied and re-tagged;
// an immediate comes back unchanged when sz is 0.
Term copy_shallow_obj_x(Term obj, Uint sz, Term** hpp, OffHeap* off_heap);

// Moves the used words of a chain of heap fragments to *hpp and rewrites the
// nrefs terms of refs that point into them. The fragments' off-heap objects
// join off_heap; no counts change.
void qrts_move_multi_frags(Term** hpp, OffHeap* off_heap, HeapFragment* first, Term* refs, int nrefs);

// A copy of one ExternalThing or internal reference at *hpp; an off-heap one
// takes a count and is linked into off_heap.
Term store_external_or_ref_(Term** hpp, OffHeap* off_heap, Term ns);
Term store_external_or_ref_in_proc_(process* p, Term ns);

// Rebasing terms after a block of heap words moved.
#include "drux/gc/qrts_gc_offset.h"

static bool in_area(const void* p, const Term* low, const Term* high)
{
    return (const Term*)p >= low && (const Term*)p < high;
}

// Whether a header opens an object that lives on an off-heap list.
static bool is_offheap_object(const Term* obj)
{
    Term h = obj[0];
    Uint kind = header_kind(h);
    return kind == BIN_REF_SUBTAG || is_external_header(h) || (kind == REF_SUBTAG && is_magic_ref_thing_with_hdr(obj));
}

static Term offset_term(Term t, Sint offs, const Term* low, const Term* high)
{
    if ((is_list(t) || is_boxed(t)) && in_area(ptr_val(t), low, high))
        return (Term)((Sint)t + offs);
    return t;
}

void qrts_offset_heap_ptr(Term* ptr, Uint count, Sint offs, const Term* low, const Term* high)
{
    for (Uint i = 0; i < count; i++)
        ptr[i] = offset_term(ptr[i], offs, low, high);
}

void qrts_offset_heap(Term* hp, Uint sz, Sint offs, const Term* low, const Term* high)
{
    Term* const end = hp + sz;
    while (hp < end) {
        Term w = *hp;
        if (!is_header(w)) {
            *hp++ = offset_term(w, offs, low, high);
            continue;
        }
        switch (header_kind(w)) {
        case ARITYVAL_SUBTAG:
            hp++;  // the elements follow as terms
            break;
        case SUB_BITS_SUBTAG: {
            // A view of heap bits in the block points into them (just past
            // their last word for a bitstring of no bytes, which may be the
            // block's end): its base moves with its original, which is read
            // where the block now is. A view of a Binary points into the
            // Binary, and one of a writable Binary reads its address from it.
            SubBits* sb = (SubBits*)hp;
            if (!(sb->base_flags & QRTS_SUB_BITS_VOLATILE) && is_boxed(sb->orig) &&
                in_area(boxed_val(sb->orig), low, high) &&
                header_kind(*(const Term*)((const byte*)boxed_val(sb->orig) + offs)) == HEAP_BITS_SUBTAG)
                sb->base_flags = (Uint)((Sint)sb->base_flags + offs);
            hp += SUB_BITS_SIZE - 1;  // the last word, the original, is a term
            break;
        }
        case MAP_SUBTAG:
        case FUN_SUBTAG:
            hp += header_arity(w) + 1;  // the words that are no terms; the rest follow
            break;
        default: {
            // Payload without terms; an off-heap object's list link moves
            // with the block when it points into it.
            if (is_offheap_object(hp)) {
                QrtsOffHeapHeader* oh = (QrtsOffHeapHeader*)hp;
                if (in_area(oh->next, low, high))
                    oh->next = (QrtsOffHeapHeader*)((Sint)oh->next + offs);
            }
            hp += header_arity(w) + 1;
            break;
        }
        }
    }
}

void qrts_offset_off_heap(OffHeap* oh, Sint offs, const Term* low, const Term* high)
{
    if (oh->first && in_area(oh->first, low, high))
        oh->first = (QrtsOffHeapHeader*)((Sint)oh->first + offs);
}

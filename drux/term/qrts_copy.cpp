// Sizing and copying terms.
#include "drux/term/qrts_copy.h"

#include <cstring>

#include "drux/bits/qrts_binary.h"
#include "drux/bits/qrts_bits.h"
#include "drux/term/qrts_global_literals.h"
#include "drux/term/qrts_node_tables.h"
#include "drux/term/qrts_stacks.h"
#include "drux/term/qrts_term_build.h"
#include "sys/posix/qrts_exit.h"

QRTS_FORCE_INLINE static bool qrts_in_purge_area(const Term* p, const LiteralPurgeRange* range)
{
    return range->lit_purge_ptr <= p && p < range->lit_purge_ptr + range->lit_purge_sz;
}

// Whether a list or boxed term is a literal that stays in place.
QRTS_FORCE_INLINE static bool qrts_shared_literal(Term t, const LiteralPurgeRange* range)
{
    if (!range)
        return false;
    Term* p = ptr_val(t);
    return qrts_is_literal_ptr(p) && !qrts_in_purge_area(p, range);
}

// Words of a hashmap node or head: header, non-term words, children.
QRTS_FORCE_INLINE static Uint qrts_hashmap_node_words(Term h)
{
    return 1 + header_arity(h) + hashmap_header_children(h);
}

// The SubBits' original is a BinRef (not a HeapBits); h is the original's
// real header.
QRTS_FORCE_INLINE static bool qrts_is_bin_ref_header(Term h) { return header_subtag(h) == BIN_REF_SUBTAG; }

// The bits of a SubBits over heap bits as a new HeapBits at hp.
static void qrts_sub_bits_to_heap_bits(SubBits* sb, Term* hp)
{
    qrts_heap_bits_copy(hp, qrts_sub_bits_base(sb), sb->start, sb->end - sb->start);
}

// Takes a count of what an off-heap object points at and links it first into
// the list. A BinRef's Binary also counts in the list's overhead when
// add_overhead is set.
static void qrts_link_offheap_copy(Term* obj, OffHeap* off_heap, bool add_overhead)
{
    Term h = obj[0];
    switch (header_kind(h)) {
    case BIN_REF_SUBTAG: {
        Binary* bin = ((BinRef*)obj)->val;
        qrts_bin_inc_refc(bin);
        if (add_overhead)
            off_heap->overhead += bin->orig_size / sizeof(Uint);
        break;
    }
    case REF_SUBTAG: {
        MagicBinary* mb = ((MagicRefThing*)obj)->mb;
        qrts_bin_inc_refc(qrts_magic_binary_as_binary(mb));
        if (add_overhead)
            off_heap->overhead += mb->orig_size / sizeof(Uint);
        break;
    }
    default:
        qrts_ref_node_entry(((ExternalThing*)obj)->node);
        break;
    }
    qrts_offheap_link(off_heap, obj);
}

// Whether a header opens an object that lives on an off-heap list.
QRTS_FORCE_INLINE static bool qrts_is_offheap_object(const Term* obj)
{
    Term h = obj[0];
    Uint kind = header_kind(h);
    return kind == BIN_REF_SUBTAG || is_external_header(h) || (kind == REF_SUBTAG && is_magic_ref_thing_with_hdr(obj));
}

// ---------------------------------------------------------------------------
// Flat size

QRTS_NORETURN static void qrts_size_bad_tag(const char* what, Term word)
{
    qrts_exit(QRTS_EXIT_ABORT, "%s: bad tag for %#lx\n", what, (unsigned long)word);
}

Uint size_object_x(Term obj, const LiteralPurgeRange* range)
{
    Term stack_array[QSTACK_DEFAULT_SIZE];
    QStack s = qstack_on(stack_array);
    Uint sum = 0;
    for (;;) {
        switch (primary_tag(obj)) {
        case TAG_PRIMARY_LIST: {
            if (qrts_shared_literal(obj, range))
                goto pop_next;
            Term* cell = list_val(obj);
            sum += 2;
            if (!is_immed(CAR(cell)))
                qstack_push(&s, CAR(cell));
            obj = CDR(cell);
            continue;
        }
        case TAG_PRIMARY_BOXED: {
            if (qrts_shared_literal(obj, range))
                goto pop_next;
            Term* ptr = boxed_val(obj);
            Term h = ptr[0];
            switch (header_kind(h)) {
            case ARITYVAL_SUBTAG: {
                Uint arity = arityval(h);
                if (arity == 0)
                    goto pop_next;  // the global empty tuple stands for it
                sum += arity + 1;
                for (Uint i = 1; i < arity; i++)
                    if (!is_immed(ptr[i]))
                        qstack_push(&s, ptr[i]);
                obj = ptr[arity];
                continue;
            }
            case FUN_SUBTAG: {
                Uint env = fun_header_env_size(h);
                sum += env + FUN_HEADER_SIZE;
                if (env == 0)
                    goto pop_next;
                Term* e = ptr + FUN_HEADER_SIZE;
                for (Uint i = 1; i < env; i++)
                    if (!is_immed(e[i]))
                        qstack_push(&s, e[i]);
                obj = e[0];
                continue;
            }
            case SUB_BITS_SUBTAG: {
                SubBits* sb = (SubBits*)ptr;
                if (boxed_header(sb->orig) == HEADER_BIN_REF)
                    sum += QRTS_REFC_BITS_SIZE;
                else
                    sum += heap_bits_size(sb->end - sb->start);
                goto pop_next;
            }
            case MAP_SUBTAG: {
                if (is_flatmap_header(h)) {
                    Flatmap* mp = (Flatmap*)ptr;
                    sum += mp->size + FLATMAP_HEAD_SIZE;
                    qstack_push(&s, mp->keys);
                    for (Uint i = 0; i < mp->size; i++)
                        if (!is_immed(mp->values[i]))
                            qstack_push(&s, mp->values[i]);
                    goto pop_next;
                }
                Uint n = hashmap_header_children(h);
                sum += qrts_hashmap_node_words(h);
                if (n == 0)
                    goto pop_next;
                Term* children = ptr + 1 + header_arity(h);
                for (Uint i = 1; i < n; i++)
                    qstack_push(&s, children[i]);
                obj = children[0];
                continue;
            }
            default:
                if (!is_header(h))
                    qrts_size_bad_tag("size_object", h);
                sum += header_arity(h) + 1;
                goto pop_next;
            }
        }
        case TAG_PRIMARY_IMMED1:
        pop_next:
            if (qstack_is_empty(&s)) {
                qstack_destroy(&s);
                return sum;
            }
            obj = qstack_pop(&s);
            continue;
        default:
            qrts_size_bad_tag("size_object", obj);
        }
    }
}

// ---------------------------------------------------------------------------
// Flat copy

namespace {

// The destination area: objects that may hold terms still to be copied grow
// up from the top; leaf objects grow down from the bottom.
struct FlatCopy {
    Term* hstart;
    Term* hend;
    Term* htop;
    Term* hbot;
    OffHeap* off_heap;
    const LiteralPurgeRange* range;
    Term* last_immed_tuple;  // copy of the last tuple of immediates, skipped by the scan

    void copy(Term t, Term* slot);
    void copy_boxed(Term t, Term* slot);
    void scan();
    bool inside(const Term* p) const { return hstart <= p && p < hend; }
};

QRTS_NORETURN void qrts_copy_bad_term(Term word)
{
    QRTS_INTERNAL_ERROR("bad word in copy_struct: 0x%08lx", (unsigned long)word);
}

// Copies t and stores the copy (or t itself, when it stays) in *slot.
void FlatCopy::copy(Term t, Term* slot)
{
    switch (primary_tag(t)) {
    case TAG_PRIMARY_IMMED1:
        *slot = t;
        return;
    case TAG_PRIMARY_BOXED:
        if (qrts_shared_literal(t, range))
            *slot = t;
        else
            copy_boxed(t, slot);
        return;
    case TAG_PRIMARY_LIST:
        break;
    default:
        qrts_copy_bad_term(t);
    }
    // A list: cell by cell along its tails.
    for (;;) {
        if (qrts_shared_literal(t, range)) {
            *slot = t;
            return;
        }
        Term* cell = list_val(t);
        Term head = CAR(cell);
        Term* copy;
        if (is_immed(head)) {
            hbot -= 2;
            copy = hbot;
        } else {
            copy = htop;
            htop += 2;
        }
        CAR(copy) = head;  // a non-immediate head is copied by the scan
        *slot = make_list(copy);
        slot = &CDR(copy);
        Term tail = CDR(cell);
        switch (primary_tag(tail)) {
        case TAG_PRIMARY_LIST:
            t = tail;
            continue;
        case TAG_PRIMARY_IMMED1:
            *slot = tail;
            return;
        case TAG_PRIMARY_BOXED:
            if (qrts_shared_literal(tail, range))
                *slot = tail;
            else
                copy_boxed(tail, slot);
            return;
        default:
            qrts_copy_bad_term(tail);
        }
    }
}

void FlatCopy::copy_boxed(Term t, Term* slot)
{
    Term* ptr = boxed_val(t);
    Term h = ptr[0];
    if (!is_header(h))
        qrts_copy_bad_term(h);
    Uint words;
    Term* copy;
    switch (header_kind(h)) {
    case ARITYVAL_SUBTAG: {
        Uint arity = arityval(h);
        if (arity == 0) {
            *slot = QRTS_GLOBAL_LIT_EMPTY_TUPLE;
            return;
        }
        copy = htop;
        htop += arity + 1;
        bool all_immed = true;
        copy[0] = h;
        for (Uint i = 1; i <= arity; i++) {
            copy[i] = ptr[i];
            all_immed = all_immed && is_immed(ptr[i]);
        }
        if (all_immed)
            last_immed_tuple = copy;
        *slot = make_boxed(copy);
        return;
    }
    case FUN_SUBTAG:
        words = fun_header_env_size(h) + FUN_HEADER_SIZE;
        goto to_top;
    case MAP_SUBTAG:
        words = is_flatmap_header(h) ? ((Flatmap*)ptr)->size + FLATMAP_HEAD_SIZE : qrts_hashmap_node_words(h);
        goto to_top;
    case EXTERNAL_PID_SUBTAG:
    case EXTERNAL_PORT_SUBTAG:
    case EXTERNAL_REF_SUBTAG:
        words = header_arity(h) + 1;
        goto off_heap_to_top;
    case REF_SUBTAG:
        words = header_arity(h) + 1;
        if (is_magic_ref_thing(ptr))
            goto off_heap_to_top;
        goto to_bottom;
    case BIN_REF_SUBTAG:
        // A BinRef reached as a term: its copy holds a count like any other.
        hbot -= BIN_REF_SIZE;
        memcpy(hbot, ptr, BIN_REF_SIZE * sizeof(Term));
        qrts_link_offheap_copy(hbot, off_heap, true);
        *slot = make_boxed(hbot);
        return;
    case SUB_BITS_SUBTAG: {
        SubBits* sb = (SubBits*)ptr;
        if (boxed_header(sb->orig) == HEADER_BIN_REF) {
            BinRef* br = bin_ref_val(sb->orig);
            qrts_pin_writable_binary(sb, br);
            hbot -= QRTS_REFC_BITS_SIZE;
            SubBits* nsb = (SubBits*)hbot;
            Term* nbr = hbot + SUB_BITS_SIZE;
            memcpy(nsb, sb, SUB_BITS_SIZE * sizeof(Term));
            memcpy(nbr, br, BIN_REF_SIZE * sizeof(Term));
            nsb->orig = make_boxed(nbr);
            qrts_link_offheap_copy(nbr, off_heap, true);
            *slot = make_boxed(hbot);
        } else {
            hbot -= heap_bits_size(sb->end - sb->start);
            qrts_sub_bits_to_heap_bits(sb, hbot);
            *slot = make_boxed(hbot);
        }
        return;
    }
    default:
        words = header_arity(h) + 1;
        goto to_bottom;
    }
to_top:
    copy = htop;
    htop += words;
    memcpy(copy, ptr, words * sizeof(Term));
    *slot = make_boxed(copy);
    return;
to_bottom:
    hbot -= words;
    memcpy(hbot, ptr, words * sizeof(Term));
    *slot = make_boxed(hbot);
    return;
off_heap_to_top:
    copy = htop;
    htop += words;
    memcpy(copy, ptr, words * sizeof(Term));
    qrts_link_offheap_copy(copy, off_heap, false);
    *slot = make_boxed(copy);
}

// Walks the top area until it meets the top, copying every term that still
// points at the source.
void FlatCopy::scan()
{
    for (Term* p = hstart; p < htop;) {
        Term w = *p;
        switch (primary_tag(w)) {
        case TAG_PRIMARY_IMMED1:
            p++;
            break;
        case TAG_PRIMARY_LIST:
        case TAG_PRIMARY_BOXED:
            if (!inside(ptr_val(w)) && !qrts_shared_literal(w, range))
                copy(w, p);
            p++;
            break;
        default:
            if (is_arity_value(w))
                p += p == last_immed_tuple ? arityval(w) + 1 : 1;
            else
                p += header_arity(w) + 1;
            break;
        }
    }
}

}  // namespace

Term copy_struct_x(Term obj, Uint sz, Term** hpp, OffHeap* off_heap, Uint* bsz, const LiteralPurgeRange* range)
{
    if (is_immed(obj))
        return obj;
    Term* hstart = *hpp;
    FlatCopy c{hstart, hstart + sz, hstart, hstart + sz, off_heap, range, nullptr};
    Term res;
    c.copy(obj, &res);
    c.scan();
    if (bsz) {
        *hpp = c.htop;
        *bsz = (Uint)(c.hend - c.hbot);
        return res;
    }
    if (c.htop > c.hbot)
        QRTS_INTERNAL_ERROR("htop, hbot overrun in copy_struct");
    QRTS_ASSERT(c.htop == c.hbot);
    *hpp = c.hend;
    return res;
}

Term copy_object_x(Term obj, process* to, Uint extra)
{
    if (is_immed(obj))
        return obj;
    Uint size = size_object_x(obj, nullptr);
    if (size == 0)
        return copy_struct_x(obj, 0, &to->htop, &to->off_heap, nullptr, nullptr);
    Term* hp = qrts_halloc(to, size, extra);
    return copy_struct_x(obj, size, &hp, &to->off_heap, nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Sharing-preserving size and copy
//
// Marks written into the source while the passes run:
//  - a boxed object's header gets primary tag 1 when first reached; when
//    reached again (copy only) it is entered in the shared-object table and
//    the header becomes the entry's word offset << 2 with tag 2, tag 3 once
//    the copy exists;
//  - a cons cell reached once has the tag of one word cleared: with an
//    immediate tail the head's tag is cleared and the tail carries the head's
//    tag bits; with a boxed tail both tags are cleared and the head's tag goes
//    to the tag store; with a list tail only the tail's tag is cleared. A cell
//    reached again (copy only) is entered in the table: its tail becomes 0 and
//    its head the entry's offset << 2 (tag 0; tag 1 once copied).
// The passes walk breadth first in the same order, so the tag store is read
// back in the order it was written. Each table entry is four words: the saved
// header (or the marked head of a cell), the saved marked tail of a cell (0
// for a boxed object), the address of the copy and the address of the source.

#define BOXED_VISITED 0x1
#define BOXED_SHARED_UNPROCESSED 0x2
#define BOXED_SHARED_PROCESSED 0x3
#define LIST_SHARED_UNPROCESSED 0x0
#define LIST_SHARED_PROCESSED 0x1
#define HEAP_ELEM_TO_BE_FILLED ((Term)1)
#define SHTABLE_ENTRY_WORDS 4

namespace {

// 2-bit entries, 32 to a word, filled from bit 0 upwards.
struct BitStoreWriter {
    WStack words;
    Uint current = 0;
    unsigned used = 0;

    void put(Uint tag)
    {
        current |= tag << (2 * used);
        if (++used == 32) {
            qstack_push(&words, current);
            current = 0;
            used = 0;
        }
    }
    // Stores the last partial word.
    void close()
    {
        if (used)
            qstack_push(&words, current);
    }
};

struct BitStoreReader {
    const Uint* next;
    Uint current = 0;
    unsigned left = 0;

    Uint get()
    {
        if (left == 0) {
            current = *next++;
            left = 32;
        }
        Uint tag = current & 3;
        current >>= 2;
        left--;
        return tag;
    }
};

// Restores a cell marked when first reached; reads the tag store for a cell
// with a boxed tail. False when the cell was not marked.
bool qrts_unmark_cell(Term* cell, BitStoreReader* bits)
{
    Term head = CAR(cell), tail = CDR(cell);
    if (primary_tag(tail) == TAG_PRIMARY_HEADER) {
        if (primary_tag(head) == TAG_PRIMARY_HEADER) {
            CAR(cell) = head | bits->get();
            CDR(cell) = tail | TAG_PRIMARY_BOXED;
        } else {
            CDR(cell) = tail | TAG_PRIMARY_LIST;
        }
        return true;
    }
    if (primary_tag(head) == TAG_PRIMARY_HEADER) {
        CAR(cell) = head | primary_tag(tail);
        CDR(cell) = (tail & ~(Term)TAG_PRIMARY_MASK) | TAG_PRIMARY_IMMED1;
        return true;
    }
    return false;
}

// Marks a cell reached for the first time.
void qrts_mark_cell(Term* cell, BitStoreWriter* bits)
{
    Term head = CAR(cell), tail = CDR(cell);
    switch (primary_tag(tail)) {
    case TAG_PRIMARY_LIST:
        CDR(cell) = tail & ~(Term)TAG_PRIMARY_MASK;
        break;
    case TAG_PRIMARY_IMMED1:
        CAR(cell) = head & ~(Term)TAG_PRIMARY_MASK;
        CDR(cell) = (tail & ~(Term)TAG_PRIMARY_MASK) | primary_tag(head);
        break;
    case TAG_PRIMARY_BOXED:
        bits->put(primary_tag(head));
        CAR(cell) = head & ~(Term)TAG_PRIMARY_MASK;
        CDR(cell) = tail & ~(Term)TAG_PRIMARY_MASK;
        break;
    default:
        qrts_size_bad_tag("size_shared", tail);
    }
}

QRTS_FORCE_INLINE bool qrts_cell_is_marked(const Term* cell)
{
    return primary_tag(cell[0]) == TAG_PRIMARY_HEADER || primary_tag(cell[1]) == TAG_PRIMARY_HEADER;
}

// The real header of a reached object, whatever its mark.
QRTS_FORCE_INLINE Term qrts_real_header(Term h, const Uint* table)
{
    switch (primary_tag(h)) {
    case TAG_PRIMARY_HEADER:
        return h;
    case BOXED_VISITED:
        return h & ~(Term)TAG_PRIMARY_MASK;
    default:
        return table[h >> TAG_PRIMARY_SIZE];
    }
}

// What the sharing-preserving passes need of a boxed object: its words in a
// copy and the run of term slots whose contents they walk.
struct ShObject {
    Uint words;
    Term* slots;
    Uint nslots;
};

// h is the object's real header.
ShObject qrts_sh_object(Term* ptr, Term h, const Uint* table)
{
    switch (header_kind(h)) {
    case ARITYVAL_SUBTAG:
        return {arityval(h) + 1, ptr + 1, arityval(h)};
    case FUN_SUBTAG: {
        Uint env = fun_header_env_size(h);
        return {env + FUN_HEADER_SIZE, ptr + FUN_HEADER_SIZE, env};
    }
    case MAP_SUBTAG:
        if (is_flatmap_header(h)) {
            Uint n = ((Flatmap*)ptr)->size;
            return {n + FLATMAP_HEAD_SIZE, &((Flatmap*)ptr)->keys, n + 1};
        }
        return {qrts_hashmap_node_words(h), ptr + 1 + header_arity(h), hashmap_header_children(h)};
    case SUB_BITS_SUBTAG: {
        SubBits* sb = (SubBits*)ptr;
        if (qrts_is_bin_ref_header(qrts_real_header(boxed_header(sb->orig), table)))
            return {SUB_BITS_SIZE, &sb->orig, 1};
        return {heap_bits_size(sb->end - sb->start), nullptr, 0};
    }
    default:
        if (!is_header(h))
            qrts_size_bad_tag("size_shared", h);
        return {header_arity(h) + 1, nullptr, 0};
    }
}

void qrts_enqueue_slots(QQueue* q, Term* default_array, const ShObject& o)
{
    for (Uint i = 0; i < o.nslots; i++)
        if (!is_immed(o.slots[i]))
            qqueue_enqueue(q, default_array, o.slots[i]);
}

}  // namespace

Uint size_shared(Term obj)
{
    if (is_immed(obj))
        return 0;
    Term queue_array[QQUEUE_DEFAULT_SIZE];
    QQueue q = qqueue_on(queue_array);
    Uint bits_array[SHCOPY_DEFAULT_SIZE];
    BitStoreWriter bits{qstack_on(bits_array)};
    const Term saved = obj;
    Uint sum = 0;

    // Count and mark.
    for (;;) {
        switch (primary_tag(obj)) {
        case TAG_PRIMARY_LIST: {
            Term* cell = list_val(obj);
            if (qrts_is_literal_ptr(cell) || qrts_cell_is_marked(cell))
                goto count_next;
            Term head = CAR(cell), tail = CDR(cell);
            qrts_mark_cell(cell, &bits);
            sum += 2;
            if (!is_immed(head))
                qqueue_enqueue(&q, queue_array, head);
            obj = tail;
            continue;
        }
        case TAG_PRIMARY_BOXED: {
            Term* ptr = boxed_val(obj);
            Term h = ptr[0];
            if (qrts_is_literal_ptr(ptr) || h == make_arityval(0) || primary_tag(h) != TAG_PRIMARY_HEADER)
                goto count_next;
            ptr[0] = h | BOXED_VISITED;
            ShObject o = qrts_sh_object(ptr, h, nullptr);
            sum += o.words;
            qrts_enqueue_slots(&q, queue_array, o);
            goto count_next;
        }
        case TAG_PRIMARY_IMMED1:
        count_next:
            if (qqueue_is_empty(&q))
                goto counted;
            obj = qqueue_dequeue(&q);
            continue;
        default:
            qrts_size_bad_tag("size_shared", obj);
        }
    }
counted:
    bits.close();

    // The same walk again, unmarking.
    BitStoreReader reader{bits.words.start};
    obj = saved;
    for (;;) {
        switch (primary_tag(obj)) {
        case TAG_PRIMARY_LIST: {
            Term* cell = list_val(obj);
            if (qrts_is_literal_ptr(cell) || !qrts_unmark_cell(cell, &reader))
                goto clean_next;
            if (!is_immed(CAR(cell)))
                qqueue_enqueue(&q, queue_array, CAR(cell));
            obj = CDR(cell);
            continue;
        }
        case TAG_PRIMARY_BOXED: {
            Term* ptr = boxed_val(obj);
            Term h = ptr[0];
            if (qrts_is_literal_ptr(ptr) || primary_tag(h) != BOXED_VISITED)
                goto clean_next;
            h &= ~(Term)TAG_PRIMARY_MASK;
            ptr[0] = h;
            qrts_enqueue_slots(&q, queue_array, qrts_sh_object(ptr, h, nullptr));
            goto clean_next;
        }
        default:
        clean_next:
            if (qqueue_is_empty(&q)) {
                qqueue_destroy(&q, queue_array);
                qstack_destroy(&bits.words);
                return sum;
            }
            obj = qqueue_dequeue(&q);
            continue;
        }
    }
}

void copy_shared_init_info(SharedCopyInfo* info, const LiteralPurgeRange* range, bool copy_literals)
{
    info->queue_start = info->queue_default;
    info->queue_end = info->queue_default + SHCOPY_DEFAULT_SIZE;
    info->queue_alloc_type = QRTS_ALC_T_QSTACK;
    info->bitstore_start = info->bitstore_default;
    info->bitstore_alloc_type = QRTS_ALC_T_QSTACK;
    info->shtable_start = info->shtable_default;
    info->shtable_alloc_type = QRTS_ALC_T_QSTACK;
    info->literal_size = 0;
    info->range = range ? *range : LiteralPurgeRange{nullptr, 0};
    info->copy_literals = copy_literals;
}

void copy_shared_destroy_info(SharedCopyInfo* info)
{
    if (info->queue_start != info->queue_default)
        qrts_free(info->queue_alloc_type, info->queue_start);
    if (info->bitstore_start != info->bitstore_default)
        qrts_free(info->bitstore_alloc_type, info->bitstore_start);
    if (info->shtable_start != info->shtable_default)
        qrts_free(info->shtable_alloc_type, info->shtable_start);
}

// Whether a literal reached by the shared copy is copied rather than shared.
QRTS_FORCE_INLINE static bool qrts_copies_literal(Term t, const SharedCopyInfo* info)
{
    return t != QRTS_GLOBAL_LIT_EMPTY_TUPLE && (info->copy_literals || qrts_in_purge_area(ptr_val(t), &info->range));
}

// Enters an object reached again in the table; returns its entry's offset.
static Uint qrts_shtable_push(WStack* t, Term x, Term y, Term* source)
{
    Uint e = qstack_count(t);
    qstack_reserve(t, SHTABLE_ENTRY_WORDS);
    qstack_fast_push(t, x);
    qstack_fast_push(t, y);
    qstack_fast_push(t, 0);
    qstack_fast_push(t, (Uint)source);
    return e;
}

Uint copy_shared_calculate(Term obj, SharedCopyInfo* info)
{
    if (is_immed(obj))
        return 0;
    QQueue q = qqueue_on(info->queue_default);
    BitStoreWriter bits{qstack_on(info->bitstore_default)};
    WStack table = qstack_on(info->shtable_default);
    Uint sum = 0;

    for (;;) {
        switch (primary_tag(obj)) {
        case TAG_PRIMARY_LIST: {
            Term* cell = list_val(obj);
            if (qrts_is_literal_ptr(cell)) {
                if (qrts_copies_literal(obj, info))
                    info->literal_size += size_object_x(obj, nullptr);
                goto next;
            }
            Term head = CAR(cell), tail = CDR(cell);
            if (qrts_cell_is_marked(cell)) {
                if (tail != 0) {  // reached a second time
                    Uint e = qrts_shtable_push(&table, head, tail, cell);
                    CAR(cell) = (e << TAG_PRIMARY_SIZE) | LIST_SHARED_UNPROCESSED;
                    CDR(cell) = 0;
                }
                goto next;
            }
            qrts_mark_cell(cell, &bits);
            sum += 2;
            if (!is_immed(head))
                qqueue_enqueue(&q, info->queue_default, head);
            obj = tail;
            continue;
        }
        case TAG_PRIMARY_BOXED: {
            Term* ptr = boxed_val(obj);
            if (qrts_is_literal_ptr(ptr)) {
                if (qrts_copies_literal(obj, info))
                    info->literal_size += size_object_x(obj, nullptr);
                goto next;
            }
            Term h = ptr[0];
            if (h == make_arityval(0))
                goto next;  // the global empty tuple stands for it
            if (primary_tag(h) != TAG_PRIMARY_HEADER) {
                if (primary_tag(h) == BOXED_VISITED) {  // reached a second time
                    Uint e = qrts_shtable_push(&table, h & ~(Term)TAG_PRIMARY_MASK, 0, ptr);
                    ptr[0] = (e << TAG_PRIMARY_SIZE) | BOXED_SHARED_UNPROCESSED;
                }
                goto next;
            }
            ptr[0] = h | BOXED_VISITED;
            if (header_kind(h) == SUB_BITS_SUBTAG) {
                SubBits* sb = (SubBits*)ptr;
                Term* orig = boxed_val(sb->orig);
                if (qrts_is_bin_ref_header(qrts_real_header(orig[0], table.start)))
                    qrts_pin_writable_binary(sb, (BinRef*)orig);
            }
            ShObject o = qrts_sh_object(ptr, h, table.start);
            sum += o.words;
            qrts_enqueue_slots(&q, info->queue_default, o);
            goto next;
        }
        case TAG_PRIMARY_IMMED1:
        next:
            if (qqueue_is_empty(&q))
                goto done;
            obj = qqueue_dequeue(&q);
            continue;
        default:
            qrts_size_bad_tag("copy_shared_calculate", obj);
        }
    }
done:
    qrts_shtable_push(&table, 0, 0, nullptr);  // the all-zero end entry
    bits.close();
    info->queue_start = q.start;
    info->queue_end = q.end;
    info->bitstore_start = bits.words.start;
    info->shtable_start = table.start;
    return sum + info->literal_size;
}

Term copy_shared_perform_x(Term obj, Uint size, SharedCopyInfo* info, Term** hpp, OffHeap* off_heap)
{
    if (is_immed(obj))
        return obj;
    QQueue q = QQueue{info->queue_start, info->queue_start, info->queue_start, 1, info->queue_end,
                      info->queue_alloc_type};
    BitStoreReader bits{info->bitstore_start};
    Uint* table = info->shtable_start;
    Term* hp = *hpp;
    Term* hend = hp + size;
    Term* hbot = hend;
    Term* hscan = hp;
    Uint remaining = 0;  // term slots left in the object the scan is in
    Term result = THE_NON_VALUE;
    Term* resp = &result;

    for (;;) {
        switch (primary_tag(obj)) {
        case TAG_PRIMARY_LIST: {
            Term* ptr = list_val(obj);
            if (qrts_is_literal_ptr(ptr))
                goto literal;
            Term head = CAR(ptr), tail = CDR(ptr);
            if (tail == 0) {  // in the table
                Uint e = head >> TAG_PRIMARY_SIZE;
                if (primary_tag(head) == LIST_SHARED_PROCESSED) {
                    *resp = make_list((Term*)table[e + 2]);
                    goto next;
                }
                CAR(ptr) = (head & ~(Term)TAG_PRIMARY_MASK) | LIST_SHARED_PROCESSED;
                table[e + 2] = (Uint)hp;
                ptr = (Term*)&table[e];  // its words are restored in the entry
            }
            if (!qrts_unmark_cell(ptr, &bits))
                qrts_size_bad_tag("copy_shared_perform", obj);
            head = CAR(ptr);
            tail = CDR(ptr);
            if (is_immed(head)) {
                CAR(hp) = head;
            } else {
                qqueue_enqueue(&q, info->queue_default, head);
                CAR(hp) = HEAP_ELEM_TO_BE_FILLED;
            }
            *resp = make_list(hp);
            resp = &CDR(hp);
            hp += 2;
            obj = tail;
            continue;
        }
        case TAG_PRIMARY_BOXED: {
            Term* ptr = boxed_val(obj);
            if (qrts_is_literal_ptr(ptr))
                goto literal;
            Term h = ptr[0];
            Uint* forward = nullptr;  // the table entry's copy address, for a shared object
            switch (primary_tag(h)) {
            case BOXED_SHARED_PROCESSED:
                *resp = make_boxed((Term*)table[(h >> TAG_PRIMARY_SIZE) + 2]);
                goto next;
            case BOXED_SHARED_UNPROCESSED: {
                Uint e = h >> TAG_PRIMARY_SIZE;
                ptr[0] = (h & ~(Term)TAG_PRIMARY_MASK) | BOXED_SHARED_PROCESSED;
                forward = &table[e + 2];
                h = table[e];
                break;
            }
            case BOXED_VISITED:
                h &= ~(Term)TAG_PRIMARY_MASK;
                ptr[0] = h;
                break;
            default:
                if (h != make_arityval(0))
                    qrts_size_bad_tag("copy_shared_perform", h);
                *resp = QRTS_GLOBAL_LIT_EMPTY_TUPLE;
                goto next;
            }
            if (header_kind(h) == SUB_BITS_SUBTAG &&
                !qrts_is_bin_ref_header(qrts_real_header(boxed_header(((SubBits*)ptr)->orig), table))) {
                // A view of heap bits becomes a HeapBits of just those bits.
                SubBits* sb = (SubBits*)ptr;
                hbot -= heap_bits_size(sb->end - sb->start);
                qrts_sub_bits_to_heap_bits(sb, hbot);
                if (forward)
                    *forward = (Uint)hbot;
                *resp = make_boxed(hbot);
                goto next;
            }
            ShObject o = qrts_sh_object(ptr, h, table);
            Term* copy = hp;
            hp += o.words;
            if (forward)
                *forward = (Uint)copy;
            memcpy(copy, ptr, o.words * sizeof(Term));
            copy[0] = h;
            *resp = make_boxed(copy);
            for (Uint i = 0; i < o.nslots; i++) {
                Term* slot = copy + (o.slots - ptr) + i;
                if (!is_immed(*slot)) {
                    qqueue_enqueue(&q, info->queue_default, *slot);
                    *slot = HEAP_ELEM_TO_BE_FILLED;
                }
            }
            if (qrts_is_offheap_object(copy))
                qrts_link_offheap_copy(copy, off_heap, header_kind(h) == BIN_REF_SUBTAG);
            goto next;
        }
        case TAG_PRIMARY_IMMED1:
            *resp = obj;
            goto next;
        default:
            qrts_size_bad_tag("copy_shared_perform", obj);
        }

    literal:
        if (qrts_copies_literal(obj, info)) {
            Uint bsz = 0;
            *resp = copy_struct_x(obj, (Uint)(hbot - hp), &hp, off_heap, &bsz, nullptr);
            hbot -= bsz;
        } else {
            *resp = obj;
        }

    next:
        if (qqueue_is_empty(&q))
            break;
        obj = qqueue_dequeue(&q);
        // The next slot to fill: scan the copy from where the last search
        // stopped. Queue and scan meet the slots in the same order.
        for (;;) {
            QRTS_ASSERT(hscan < hp);
            Term w = *hscan;
            if (remaining) {
                remaining--;
                if (w == HEAP_ELEM_TO_BE_FILLED) {
                    resp = hscan++;
                    break;
                }
                hscan++;
                continue;
            }
            if (w == HEAP_ELEM_TO_BE_FILLED) {  // the head of a cell
                resp = hscan;
                hscan += 2;
                break;
            }
            if (primary_tag(w) != TAG_PRIMARY_HEADER) {
                hscan++;
                continue;
            }
            switch (header_kind(w)) {
            case ARITYVAL_SUBTAG:
                remaining = arityval(w);
                hscan++;
                break;
            case FUN_SUBTAG:
                remaining = fun_header_env_size(w);
                hscan += FUN_HEADER_SIZE;
                break;
            case MAP_SUBTAG:
                if (is_flatmap_header(w))
                    remaining = ((Flatmap*)hscan)->size + 1;
                else
                    remaining = hashmap_header_children(w);
                hscan += 1 + header_arity(w);
                break;
            case SUB_BITS_SUBTAG:
                remaining = 1;  // the original
                hscan += SUB_BITS_SIZE - 1;
                break;
            default:
                hscan += header_arity(w) + 1;
                break;
            }
        }
    }

    // Write every saved header and cell back to its source.
    for (Uint e = 0; table[e + 3]; e += SHTABLE_ENTRY_WORDS) {
        Term* source = (Term*)table[e + 3];
        if (table[e + 1]) {
            CAR(source) = table[e];
            CDR(source) = table[e + 1];
        } else {
            source[0] = table[e];
        }
    }
    info->queue_start = q.start;
    info->queue_end = q.end;
    QRTS_ASSERT(hp == hbot);
    *hpp = hend;
    return result;
}

// ---------------------------------------------------------------------------
// Flat blocks

Term* copy_shallow_x(Term* ptr, Uint sz, Term** hpp, OffHeap* off_heap)
{
    Term* tp = ptr;
    Term* const tend = ptr + sz;
    Term* const start = *hpp;
    Term* hp = start;
    const Sint offs = (Sint)((UWord)start - (UWord)ptr);
    while (tp < tend) {
        Term w = *tp;
        switch (primary_tag(w)) {
        case TAG_PRIMARY_IMMED1:
            *hp++ = *tp++;
            break;
        case TAG_PRIMARY_LIST:
        case TAG_PRIMARY_BOXED:
            // Only pointers into the block move; literals stay where they are.
            *hp++ = (ptr <= ptr_val(w) && ptr_val(w) < tend) ? (Term)((Sint)w + offs) : w;
            tp++;
            break;
        default: {
            Uint kind = header_kind(w);
            if (kind == ARITYVAL_SUBTAG) {
                *hp++ = *tp++;  // the elements follow as terms
                break;
            }
            if (kind == SUB_BITS_SUBTAG) {
                // Base, start and end as they are; the original is a term.
                memcpy(hp, tp, (SUB_BITS_SIZE - 1) * sizeof(Term));
                hp += SUB_BITS_SIZE - 1;
                tp += SUB_BITS_SIZE - 1;
                break;
            }
            if (kind == MAP_SUBTAG || kind == FUN_SUBTAG) {
                // The words that are no terms; the rest follow as terms.
                Uint n = header_arity(w) + 1;
                memcpy(hp, tp, n * sizeof(Term));
                hp += n;
                tp += n;
                break;
            }
            Uint n = header_arity(w) + 1;
            memcpy(hp, tp, n * sizeof(Term));
            if (qrts_is_offheap_object(hp))
                qrts_link_offheap_copy(hp, off_heap, kind == BIN_REF_SUBTAG);
            hp += n;
            tp += n;
            break;
        }
        }
    }
    *hpp = hp;
    return start;
}

Term copy_shallow_obj_x(Term obj, Uint sz, Term** hpp, OffHeap* off_heap)
{
    if (sz == 0)
        return obj;
    Term* target = copy_shallow_x(ptr_val(obj), sz, hpp, off_heap);
    return (Term)target | primary_tag(obj);
}

// ---------------------------------------------------------------------------
// Moving heap fragments

// Words of the object opened by header h after the header.
QRTS_FORCE_INLINE static Uint qrts_object_tail_words(const Term* obj, Term h)
{
    switch (header_kind(h)) {
    case MAP_SUBTAG:
        if (is_flatmap_header(h))
            return ((const Flatmap*)obj)->size + 2;
        return header_arity(h) + hashmap_header_children(h);
    case FUN_SUBTAG:
        return fun_header_env_size(h) + 1;
    default:
        return header_arity(h);
    }
}

// The new place of a term whose target was moved, or the term itself.
QRTS_FORCE_INLINE static Term qrts_forwarded(Term t)
{
    if (is_list(t)) {
        Term* cell = list_val(t);
        if (CAR(cell) == 0)
            return CDR(cell);
    } else if (is_boxed(t)) {
        Term h = *boxed_val(t);
        if (primary_tag(h) != TAG_PRIMARY_HEADER)
            return h;
    }
    return t;
}

// A view's base that points into the bits of a moved fragment, moved with
// them: each fragment's words land in order right after the previous
// fragment's, so one distance holds for a whole fragment. A view of a
// writable Binary, or of bits outside the fragments, keeps its base.
static void rebase_moved_sub_bits(SubBits* sb, HeapFragment* first, const Term* hstart)
{
    if (sb->base_flags & QRTS_SUB_BITS_VOLATILE)
        return;
    const Term* base = (const Term*)(sb->base_flags & ~(Uint)QRTS_SUB_BITS_FLAGS_MASK);
    const Term* to = hstart;
    for (HeapFragment* hf = first; hf; hf = hf->next) {
        if (base >= hf->mem && base < hf->mem + hf->used_size) {
            sb->base_flags += (UWord)(to - hf->mem) * sizeof(Term);
            return;
        }
        to += hf->used_size;
    }
}

void qrts_move_multi_frags(Term** hpp, OffHeap* off_heap, HeapFragment* first, Term* refs, int nrefs)
{
    Term* const hstart = *hpp;
    Term* hp = hstart;
    for (HeapFragment* hf = first; hf; hf = hf->next) {
        Term* p = hf->mem;
        Term* end = hf->mem + hf->used_size;
        while (p < end) {
            Term w = *p;
            if (primary_tag(w) != TAG_PRIMARY_HEADER) {
                // The head of a cons cell.
                CAR(hp) = CAR(p);
                CDR(hp) = CDR(p);
                CAR(p) = 0;
                CDR(p) = make_list(hp);
                hp += 2;
                p += 2;
                continue;
            }
            Uint n = 1 + qrts_object_tail_words(p, w);
            memcpy(hp, p, n * sizeof(Term));
            if (qrts_is_offheap_object(hp))
                qrts_offheap_link(off_heap, hp);
            *p = make_boxed(hp);
            hp += n;
            p += n;
        }
        off_heap->overhead += hf->off_heap.overhead;
        hf->off_heap.first = nullptr;
        hf->off_heap.overhead = 0;
    }
    // Forward every pointer of the moved words.
    for (Term* p = hstart; p < hp;) {
        Term w = *p;
        switch (primary_tag(w)) {
        case TAG_PRIMARY_LIST:
        case TAG_PRIMARY_BOXED:
            *p++ = qrts_forwarded(w);
            break;
        case TAG_PRIMARY_IMMED1:
            p++;
            break;
        default:
            if (is_arity_value(w))
                p++;
            else if (header_kind(w) == SUB_BITS_SUBTAG) {
                rebase_moved_sub_bits((SubBits*)p, first, hstart);
                p += SUB_BITS_SIZE - 1;  // the last word, the original, is a term
            }
            else
                p += header_arity(w) + 1;
            break;
        }
    }
    for (int i = 0; i < nrefs; i++)
        refs[i] = qrts_forwarded(refs[i]);
    *hpp = hp;
}

// ---------------------------------------------------------------------------
// Single objects

Term store_external_or_ref_(Term** hpp, OffHeap* off_heap, Term ns)
{
    Term* from = boxed_val(ns);
    Uint n = header_arity(from[0]) + 1;
    Term* to = *hpp;
    memcpy(to, from, n * sizeof(Term));
    *hpp = to + n;
    if (qrts_is_offheap_object(to))
        qrts_link_offheap_copy(to, off_heap, true);
    return make_boxed(to);
}

Term store_external_or_ref_in_proc_(process* p, Term ns)
{
    Term* hp = qrts_halloc(p, header_arity(boxed_header(ns)) + 1, 0);
    return store_external_or_ref_(&hp, &p->off_heap, ns);
}

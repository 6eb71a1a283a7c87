// The root set, moving live objects, the off-heap sweeps and resizing.
#include <cstring>

#include "drux/bits/qrts_binary.h"
#include "drux/gc/qrts_gc.h"
#include "drux/gc/qrts_gc_deps.h"
#include "drux/gc/qrts_gc_internal.h"
#include "drux/gc/qrts_gc_offset.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/mem/qrts_literal_range.h"
#include "drux/proc/qrts_proc_dict.h"
#include "drux/term/qrts_map.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_term_offheap.h"
#include "sys/posix/qrts_exit.h"

// ---------------------------------------------------------------------------
// Root set

static void rootset_add(void* arg, Term* v, Uint sz)
{
    QrtsGcRootSet* rs = (QrtsGcRootSet*)arg;
    if (sz == 0)
        return;
    if (rs->n == rs->size) {
        Uint size = rs->size * 2;
        QrtsGcRoot* roots = (QrtsGcRoot*)qrts_alloc(QRTS_ALC_T_ROOT_SET, size * sizeof(QrtsGcRoot));
        memcpy(roots, rs->roots, rs->n * sizeof(QrtsGcRoot));
        if (rs->roots != rs->def)
            qrts_free(QRTS_ALC_T_ROOT_SET, rs->roots);
        rs->roots = roots;
        rs->size = size;
    }
    rs->roots[rs->n++] = {v, sz};
}

static void rootset_add_field(QrtsGcRootSet* rs, Term* field)
{
    if (!is_immed(*field))
        rootset_add(rs, field, 1);
}

void qrts_gc_setup_rootset(QrtsGcRootSet* rs, process* p, Term* objv, int nobj)
{
    rs->roots = rs->def;
    rs->n = 0;
    rs->size = QRTS_GC_DEFAULT_ROOTS;
    rootset_add(rs, p->stop, qrts_stack_words(p));
    Uint buckets;
    Term* pd = qrts_pd_buckets(p, &buckets);
    rootset_add(rs, pd, buckets);
    rootset_add(rs, objv, (Uint)nobj);
    rootset_add_field(rs, &p->seq_token);
    rootset_add_field(rs, &p->group_leader);
    rootset_add_field(rs, &p->parent);
    rootset_add_field(rs, &p->fvalue);
    rootset_add_field(rs, &p->ftrace);
    qrts_gc_nfunc_roots(p, rootset_add, rs);
    qrts_gc_msgq_roots(p, rootset_add, rs);
}

void qrts_gc_cleanup_rootset(QrtsGcRootSet* rs)
{
    if (rs->roots != rs->def)
        qrts_free(QRTS_ALC_T_ROOT_SET, rs->roots);
    rs->roots = rs->def;
    rs->n = 0;
}

// ---------------------------------------------------------------------------
// Copying

QRTS_FORCE_INLINE static Uint gc_object_words(const Term* obj, Term h)
{
    switch (header_kind(h)) {
    case ARITYVAL_SUBTAG:
        return arityval(h) + 1;
    case FUN_SUBTAG:
        return fun_header_env_size(h) + FUN_HEADER_SIZE;
    case MAP_SUBTAG:
        if (is_flatmap_header(h))
            return ((const Flatmap*)obj)->size + FLATMAP_HEAD_SIZE;
        return 1 + map_header_extra_words(h) + hashmap_header_children(h);
    default:
        return header_arity(h) + 1;
    }
}

Uint qrts_gc_object_words(const Term* obj, Term h) { return gc_object_words(obj, h); }

// A copy's state in locals, for the scan and the root walk: the compiler
// must reload fields and globals after every store into the heap, and a
// scan stores for almost every word. Each area is its start and length in
// bytes, so that a test is one unsigned compare of a word's distance from
// the start; the word need not be untagged first, because its tag (below 8)
// cannot carry a pointer across a word-aligned bound.
struct GcMover {
    Term* htop;
    Term* old_top;
    Uint stay_lo, stay_len;
    // Everything with promote_all.
    Uint mature_lo, mature_len;
    // The literals; with `only` set, everything outside it instead (an area
    // that wraps around the end of the address space, from its end to its
    // start).
    Uint keep_lo, keep_len;
    // qrts_hashmap_bit_counts, where the scan keeps it: in a register.
    const byte* bit_counts;
};

QRTS_FORCE_INLINE static bool gc_in(Term t, Uint lo, Uint len) { return (Uint)t - lo < len; }

QRTS_FORCE_INLINE static GcMover gc_mover(const QrtsGcCopy* c)
{
    auto area = [](const QrtsGcArea& a, Uint* lo, Uint* len) {
        *lo = (Uint)a.lo;
        *len = (Uint)((byte*)a.hi - (byte*)a.lo);
    };
    GcMover m;
    m.bit_counts = qrts_hashmap_bit_counts.data();
    m.htop = c->htop;
    m.old_top = c->old_top;
    area(c->stay, &m.stay_lo, &m.stay_len);
    if (c->promote_all) {
        m.mature_lo = 0;
        m.mature_len = ~Uint(0);
    } else {
        area(c->mature, &m.mature_lo, &m.mature_len);
    }
    if (c->only.lo == c->only.hi && c->only.lo) {
        // Nothing is inside an empty `only`: everything stays.
        m.keep_lo = 0;
        m.keep_len = ~Uint(0);
    } else if (c->only.lo) {
        m.keep_lo = (Uint)c->only.hi;
        m.keep_len = (Uint)c->only.lo - (Uint)c->only.hi;
    } else {
        m.keep_lo = (Uint)qrts_literals_start;
        m.keep_len = qrts_literals_size;
    }
    return m;
}

QRTS_FORCE_INLINE static void gc_mover_done(QrtsGcCopy* c, const GcMover& m)
{
    c->htop = m.htop;
    c->old_top = m.old_top;
}

// Where a move takes an object. Most scans know it in advance: a major
// collection (nothing stays but literals) moves everything to the young
// destination, the scan of what a minor collection promoted everything to
// the old one; only a minor collection's own scan and the root walk choose
// by each object's address. The scan of a minor collection knows more: its
// mature area is not everything and its literals are what stays besides
// the old heap, so a mature object (a third of what it moves) is told
// apart before the test for a literal, which it then skips.
enum GcDest {
    GC_DEST_BY_AGE,  // old heap stays; mature objects to old_top, others to htop
    GC_DEST_MINOR,   // as BY_AGE, the mature area and the literals apart
    GC_DEST_YOUNG,   // no old heap stays; everything to htop
    GC_DEST_OLD,     // old heap stays; everything to old_top
};

// Whether the mover's areas fit destination d: the general choice fits
// every mover.
QRTS_FORCE_INLINE static bool gc_dest_fits(const GcMover& m, GcDest d)
{
    switch (d) {
    case GC_DEST_YOUNG:
        return m.stay_len == 0 && m.mature_len == 0;
    case GC_DEST_OLD:
        return m.mature_len == ~Uint(0);
    case GC_DEST_MINOR:
        return m.mature_len != ~Uint(0) && m.keep_lo == (Uint)qrts_literals_start && m.keep_len == qrts_literals_size;
    default:
        return true;
    }
}

// Whether t refers to an object that is not moved (for MINOR: in the old
// heap; a literal is found by gc_young_stays after the mature test).
template <GcDest D>
QRTS_FORCE_INLINE static bool gc_stays(const GcMover& m, Term t)
{
    return (D != GC_DEST_YOUNG && gc_in(t, m.stay_lo, m.stay_len)) ||
           (D != GC_DEST_MINOR && gc_in(t, m.keep_lo, m.keep_len));
}

// Whether the object t refers to goes to the old destination.
template <GcDest D>
QRTS_FORCE_INLINE static bool gc_to_old(const GcMover& m, Term t)
{
    return D == GC_DEST_OLD || ((D == GC_DEST_BY_AGE || D == GC_DEST_MINOR) && gc_in(t, m.mature_lo, m.mature_len));
}

// Whether t, neither staying by gc_stays nor going to the old destination,
// stays all the same: a literal, for MINOR.
template <GcDest D>
QRTS_FORCE_INLINE static bool gc_young_stays(const GcMover& m, Term t)
{
    return D == GC_DEST_MINOR && gc_in(t, m.keep_lo, m.keep_len);
}

// The move itself, inlined into the scan and the root walk, which make
// every move but a few: of the object that t, a list or boxed term held in
// *slot, refers to.
template <GcDest D>
QRTS_FORCE_INLINE static void gc_move_pointer(GcMover& m, Term* slot, Term t)
{
    // The old heap of a minor collection first, where most references of
    // a grown heap go (with `only` set, `stay` is empty).
    if (gc_stays<D>(m, t))
        return;
    Term* ptr = ptr_val(t);
    const bool old = gc_to_old<D>(m, t);
    if (!old && gc_young_stays<D>(m, t))
        return;
    Term* n = old ? m.old_top : m.htop;
    if (is_list(t)) {
        if (ptr[0] == THE_NON_VALUE) {
            *slot = ptr[1];
            return;
        }
        n[0] = ptr[0];
        n[1] = ptr[1];
        ptr[0] = THE_NON_VALUE;
        ptr[1] = make_list(n);
        *slot = ptr[1];
        n += 2;
    } else {
        Term h = ptr[0];
        if (is_boxed(h)) {
            *slot = h;
            return;
        }
        Term* to = n;
        n = qrts_copy_words(n, ptr, gc_object_words(ptr, h));
        ptr[0] = make_boxed(to);
        *slot = ptr[0];
    }
    if (old)
        m.old_top = n;
    else
        m.htop = n;
}

// The move of a hashmap node's child, which is a leaf (a list cell) or a
// node (an inner node, or a collision node: a tuple), where gc_move_pointer
// tells apart every kind of object. Of the two tags a child can have, bit 1
// is set in the boxed one only; of the first words of an object, a moved
// one's (boxed: the copy) has it, a header never.
static_assert(TAG_PRIMARY_LIST == 1 && TAG_PRIMARY_BOXED == 2 && TAG_PRIMARY_HEADER == 0);

// The words of an inner node: the bitmap's bits and one for the header.
// The bitmap is all of the header above its low half, which an inner node
// always has the same (its kind, and no words that are not terms): no mask
// before the table's load.
static_assert(make_hashmap_node_header(0) == HAMT_SUBTAG_NODE_BITMAP &&
              make_hashmap_node_header(0xFFFF) >> 16 == 0xFFFF);

QRTS_FORCE_INLINE static bool gc_is_inner_node_header(Term h) { return (h & 0xFFFF) == HAMT_SUBTAG_NODE_BITMAP; }

QRTS_FORCE_INLINE static Uint gc_inner_node_words(const GcMover& m, Term h)
{
    QRTS_ASSERT(gc_is_inner_node_header(h) && h >> 32 == 0);
    return (Uint)m.bit_counts[h >> 16] + 1;
}

// The copy of the object a hashmap node's child t (held in *slot) refers
// to at n; the end of the copy, or n when the object was moved already.
// A child node is an inner node or a collision node (a tuple), never a
// head.
QRTS_FORCE_INLINE static Term* gc_copy_child(const GcMover& m, Term* n, Term* slot, Term t)
{
    if (!(t & TAG_PRIMARY_BOXED)) {
        Term* const cell = list_val(t);
        const Term head = cell[0];
        if (QRTS_UNLIKELY(head == THE_NON_VALUE)) {
            *slot = cell[1];
            return n;
        }
        const Term tail = cell[1];
        n[0] = head;
        n[1] = tail;
        cell[0] = THE_NON_VALUE;
        cell[1] = *slot = make_list(n);
        return n + 2;
    }
    Term* const ptr = boxed_val(t);
    const Term h = ptr[0];
    if (QRTS_UNLIKELY(h & TAG_PRIMARY_BOXED)) {
        *slot = h;
        return n;
    }
    const Uint words = is_arity_value(h) ? arityval(h) + 1 : gc_inner_node_words(m, h);
    Term* const end = hashmap_copy_node(n, ptr, words);
    ptr[0] = *slot = make_boxed(n);
    return end;
}

// Choosing by age, each destination has a copy of its own, which moves its
// own top: one branch on the child's age, no choice of the top before the
// copy and after it.
template <GcDest D>
QRTS_FORCE_INLINE static void gc_move_child(GcMover& m, Term* slot, Term t)
{
    if (gc_stays<D>(m, t))
        return;
    if (gc_to_old<D>(m, t))
        m.old_top = gc_copy_child(m, m.old_top, slot, t);
    else if (!gc_young_stays<D>(m, t))
        m.htop = gc_copy_child(m, m.htop, slot, t);
}

// Two children of a hashmap node, tested for the old heap at once: in a
// minor collection both are there more often than not.
template <GcDest D>
QRTS_FORCE_INLINE static void gc_move_child_pair(GcMover& m, Term* child)
{
    const Term a = child[0], b = child[1];
    if (D != GC_DEST_YOUNG && gc_in(a, m.stay_lo, m.stay_len) && gc_in(b, m.stay_lo, m.stay_len))
        return;
    gc_move_child<D>(m, child, a);
    gc_move_child<D>(m, child + 1, b);
}

// The children of a hashmap node from child up to end, an even number of
// them, two pairs a round (a full node's 16 children in four rounds).
template <GcDest D>
QRTS_FORCE_INLINE static void gc_move_child_pairs(GcMover& m, Term* child, const Term* end)
{
    for (; end - child >= 4; child += 4) {
        gc_move_child_pair<D>(m, child);
        gc_move_child_pair<D>(m, child + 2);
    }
    if (child < end)
        gc_move_child_pair<D>(m, child);
}

QRTS_FORCE_INLINE static void gc_move(GcMover& m, Term* slot)
{
    Term t = *slot;
    // Immediates stay; so do words with the header tag, which only a stack
    // holds (continuation pointers) and never refer to a term. Lists (1)
    // and boxed terms (2) are the tags whose value less one is below 2.
    if ((Uint)(primary_tag(t) - 1) < 2)
        gc_move_pointer<GC_DEST_BY_AGE>(m, slot, t);
}

void qrts_gc_move_roots(QrtsGcCopy* c, QrtsGcRootSet* rs)
{
    GcMover m = gc_mover(c);
    for (Uint i = 0; i < rs->n; i++) {
        Term* v = rs->roots[i].v;
        for (Uint j = 0; j < rs->roots[i].sz; j++)
            gc_move(m, v + j);
    }
    gc_mover_done(c, m);
}

// Moves a view's original; a view of heap bits points into them, so its
// base moves by the same distance. The base may lie just past the object's
// last word (the data of a bitstring of no bytes starts there).
QRTS_FORCE_INLINE static void gc_move_sub_bits_orig(GcMover& m, SubBits* sb)
{
    Term* from = boxed_val(sb->orig);
    gc_move(m, &sb->orig);
    Term* to = boxed_val(sb->orig);
    if (to == from || (sb->base_flags & QRTS_SUB_BITS_VOLATILE) || header_kind(to[0]) != HEAP_BITS_SUBTAG)
        return;
    const Term* base = (const Term*)(sb->base_flags & ~(Uint)QRTS_SUB_BITS_FLAGS_MASK);
    if (base >= from && base <= from + header_arity(to[0]) + 1)
        sb->base_flags += (Uint)((byte*)to - (byte*)from);
}

// Of map headers, a hashmap node's or head's has a kind (bits 6 and 7) that
// is not 0, a flatmap's 0.
static constexpr Term GC_HASHMAP_KIND_BITS = 0xC0;
static_assert((MAP_HEADER_FLATMAP & GC_HASHMAP_KIND_BITS) == 0 && (HAMT_SUBTAG_NODE_BITMAP & GC_HASHMAP_KIND_BITS) &&
              (HAMT_SUBTAG_HEAD_ARRAY & GC_HASHMAP_KIND_BITS) && (HAMT_SUBTAG_HEAD_BITMAP & GC_HASHMAP_KIND_BITS));

// What the scan runs up to: the top of the young destination or of the old
// one, which the scan's own moves advance, or a fixed end.
enum GcScanEnd { GC_SCAN_TO_HTOP, GC_SCAN_TO_OLD_TOP, GC_SCAN_TO_FIXED };

// The scan goes object by object, so that a word without the header tag
// where an object starts is the head of a list cell, whose tail follows
// before the end. A cell of two immediates (a map's leaf of an immediate key
// and value) takes one test of both tags; the terms of other cells, tuples,
// funs and flatmaps go through one loop. Each instance is a function of its
// own, so that its registers are allocated for its own loops; it takes and
// returns the mover by value, which keeps its fields in registers (no store
// into the heap can change a local whose address is never taken).
template <GcScanEnd E, GcDest D>
QRTS_NOINLINE static GcMover gc_scan(GcMover m, Term* p, const Term* fixed)
{
    for (;;) {
        const Term* end = E == GC_SCAN_TO_HTOP ? m.htop : E == GC_SCAN_TO_OLD_TOP ? m.old_top : fixed;
        if (p >= end)
            return m;
        Term w = *p;
        Term* terms;  // the object's terms, up to its end, next
        Term* next;
        if (!is_header(w)) {
            if ((w & p[1] & TAG_PRIMARY_MASK) == TAG_PRIMARY_IMMED1) {
                // Such cells come in runs (a node's leaves are copied one
                // after another), stepped over in a loop of their own while
                // a cell's two words lie before the end (the area ends at
                // the end of a block, maybe, and no word past it is read).
                // The test before the step, so that the loop keeps no copy
                // of the cell's address.
                const Term* const last = end - 1;
                for (p += 2; p < last; p += 2) {
                    if ((p[0] & p[1] & TAG_PRIMARY_MASK) != TAG_PRIMARY_IMMED1)
                        break;
                }
                continue;
            }
            terms = p;
            next = p + 2;
        } else if (gc_is_inner_node_header(w) || (is_map_header(w) && (w & GC_HASHMAP_KIND_BITS))) {
            // A hashmap node: its children (after a head's size word) are
            // leaves and nodes, never immediates. Inner nodes, all but one
            // of a map's, have their size from the whole header.
            Term* child;
            if (gc_is_inner_node_header(w)) {
                child = p + 1;
                p += gc_inner_node_words(m, w);
            } else {
                child = p + 1 + header_arity(w);
                p = child + hashmap_header_children(w);
            }
            if ((p - child) & 1) {
                gc_move_child<D>(m, child, *child);
                child++;
            }
            gc_move_child_pairs<D>(m, child, p);
            continue;
        } else if (is_arity_value(w)) {
            terms = p + 1;
            next = terms + arityval(w);
        } else if (header_kind(w) == SUB_BITS_SUBTAG) {
            gc_move_sub_bits_orig(m, (SubBits*)p);
            p += SUB_BITS_SIZE;
            continue;
        } else {
            // The words that are no terms, then those that are (a fun's
            // environment, a flatmap's keys tuple and values).
            terms = p + 1 + header_arity(w);
            next = p + gc_object_words(p, w);
        }
        for (; terms < next; terms++) {
            if (!is_immed(*terms))
                gc_move_pointer<D>(m, terms, *terms);
        }
        p = next;
    }
}

void qrts_gc_scan(QrtsGcCopy* c, Term* start, Term** top)
{
    // A scan of the young destination moves by age, or in a collection
    // where nothing stays everything to it; one of the old destination
    // promotes everything.
    GcMover m = gc_mover(c);
    if (top == &c->htop) {
        if (gc_dest_fits(m, GC_DEST_YOUNG)) {
            m = gc_scan<GC_SCAN_TO_HTOP, GC_DEST_YOUNG>(m, start, nullptr);
        } else {
            QRTS_ASSERT(gc_dest_fits(m, GC_DEST_MINOR));
            m = gc_scan<GC_SCAN_TO_HTOP, GC_DEST_MINOR>(m, start, nullptr);
        }
    } else if (top == &c->old_top) {
        QRTS_ASSERT(gc_dest_fits(m, GC_DEST_OLD));
        m = gc_scan<GC_SCAN_TO_OLD_TOP, GC_DEST_OLD>(m, start, nullptr);
    } else {
        m = gc_scan<GC_SCAN_TO_FIXED, GC_DEST_BY_AGE>(m, start, *top);
    }
    gc_mover_done(c, m);
}

void qrts_gc_move_live_frags(Term** hpp, HeapFragment* first, HeapFragment* end)
{
    Term* hp = *hpp;
    for (HeapFragment* hf = first; hf != end; hf = hf->next) {
        Term* p = hf->mem;
        Term* const stop = hf->mem + hf->used_size;
        while (p < stop) {
            if (!is_header(*p)) {  // a cons cell
                hp[0] = p[0];
                hp[1] = p[1];
                p[0] = THE_NON_VALUE;
                p[1] = make_list(hp);
                hp += 2;
                p += 2;
                continue;
            }
            Uint words = qrts_gc_object_words(p, *p);
            memcpy(hp, p, words * sizeof(Term));
            *p = make_boxed(hp);
            hp += words;
            p += words;
        }
    }
    *hpp = hp;
}

// ---------------------------------------------------------------------------
// Sweeps

void qrts_gc_release_off_heap_object(QrtsOffHeapHeader* u)
{
    u->next = nullptr;
    qrts_cleanup_offheap_list(u);
}

// Words of off-heap data an object counts against the virtual heap.
static Uint64 off_heap_words(const QrtsOffHeapHeader* u)
{
    switch (header_kind(u->thing_word)) {
    case BIN_REF_SUBTAG:
        return ((const BinRef*)u)->val->orig_size / sizeof(Uint);
    case REF_SUBTAG:
        return ((const MagicRefThing*)u)->mb->orig_size / sizeof(Uint);
    default:
        return 0;
    }
}

// A list under construction: head and the link to append at.
struct GcOffHeapList {
    QrtsOffHeapHeader* first = nullptr;
    QrtsOffHeapHeader** tail = &first;
    void append(QrtsOffHeapHeader* u)
    {
        *tail = u;
        tail = &u->next;
    }
};

static void gc_shrink_writable(BinRef* br, Uint size) { br->val = qrts_bin_realloc(br->val, size); }

// Writable binaries that were not appended to since the last collection
// give back their spare room: at once when a writer was active or ten were
// seen already, else in one round at the end that leaves a margin when
// there are few of them.
static Uint64 gc_sweep_writable(process* p, QrtsGcArea old_area)
{
    enum { REMEMBER = 10 };
    BinRef* remembered[REMEMBER];
    int n_remembered = 0;
    Uint candidates = 0;
    bool active = false;
    Uint64 overhead = 0;
    GcOffHeapList live;
    for (QrtsOffHeapHeader* u = p->writable_bins; u;) {
        QrtsOffHeapHeader* next = u->next;
        BinRef* br;
        if (is_boxed(u->thing_word))
            br = (BinRef*)boxed_val(u->thing_word);
        else if (old_area.holds(u))
            br = (BinRef*)u;
        else {
            qrts_bin_release(((BinRef*)u)->val);
            u = next;
            continue;
        }
        live.append((QrtsOffHeapHeader*)br);
        Binary* bin = br->val;
        if (!old_area.holds(br))
            overhead += bin->orig_size / sizeof(Uint);
        if (bin->flags & QRTS_BIN_APPENDING) {
            bin->flags &= ~(Uint)QRTS_BIN_APPENDING;
            active = true;
        } else if ((bin->flags & QRTS_BIN_WRITABLE) && bin->orig_size > bin->apparent_size + 7) {
            candidates++;
            if (active || n_remembered == REMEMBER)
                gc_shrink_writable(br, bin->apparent_size);
            else
                remembered[n_remembered++] = br;
        }
        u = next;
    }
    *live.tail = nullptr;
    p->writable_bins = live.first;
    Uint k = active ? 0 : candidates == 1 ? 10 : candidates <= REMEMBER ? 5 : 0;
    for (int i = 0; i < n_remembered; i++) {
        Binary* bin = remembered[i]->val;
        Uint size = bin->apparent_size + bin->apparent_size * k / 50;
        if (size + 8 <= bin->orig_size)
            gc_shrink_writable(remembered[i], size);
    }
    return overhead;
}

void qrts_gc_sweep_off_heap(process* p, bool fullsweep, QrtsGcArea old_area)
{
    // Young survivors first, then what this collection promoted, then the
    // untouched old part: a later walk may stop at the first old element.
    GcOffHeapList young, promoted;
    QrtsOffHeapHeader* old_rest = nullptr;
    Uint64 overhead = 0;
    for (QrtsOffHeapHeader* u = p->off_heap.first; u;) {
        QrtsOffHeapHeader* next = u->next;
        if (is_boxed(u->thing_word)) {
            QrtsOffHeapHeader* copy = (QrtsOffHeapHeader*)boxed_val(u->thing_word);
            if (old_area.holds(copy)) {
                promoted.append(copy);
                p->bin_old_vheap += off_heap_words(copy);
            } else {
                young.append(copy);
                overhead += off_heap_words(copy);
            }
        } else if (old_area.holds(u)) {
            old_rest = u;
            break;
        } else {
            qrts_gc_release_off_heap_object(u);
        }
        u = next;
    }
    *promoted.tail = old_rest;
    *young.tail = promoted.first;
    p->off_heap.first = young.first;
    overhead += gc_sweep_writable(p, old_area);
    if (fullsweep) {
        p->bin_old_vheap_block = qrts_next_vheap_size(p, p->bin_old_vheap, p->bin_old_vheap_block);
        p->bin_old_vheap = 0;
    }
    p->bin_vheap_block = qrts_next_vheap_size(p, overhead, p->bin_vheap_block);
    p->off_heap.overhead = overhead;
}

Uint64 qrts_next_vheap_size(process* p, Uint64 overhead, Uint64 block)
{
    if (overhead / 3 > block / 4) {
        while (overhead / 3 > block / 4) {
            // A block of 0 or 1 (a minimum size of 0 or 1 allows it) grows
            // by one word at least: otherwise it stayed where it was and
            // every scheduling of the process collected again.
            Uint64 grown = (Uint64)((double)block * 1.618);
            block = grown > block ? grown : block + 1;
        }
    } else if (overhead < block / 4) {
        block /= 2;
    }
    return block < p->min_bin_vheap_size ? p->min_bin_vheap_size : block;
}

void qrts_gc_adopt_frag_off_heap(process* p)
{
    for (HeapFragment* hf = p->heap_frags; hf; hf = hf->next) {
        QrtsOffHeapHeader* first = hf->off_heap.first;
        if (!first)
            continue;
        QrtsOffHeapHeader* last = first;
        while (last->next)
            last = last->next;
        last->next = p->off_heap.first;
        p->off_heap.first = first;
        p->off_heap.overhead += hf->off_heap.overhead;
        hf->off_heap.first = nullptr;
        hf->off_heap.overhead = 0;
    }
}

// ---------------------------------------------------------------------------
// Relocation, resizing and releasing

void qrts_gc_offset_process(process* p, Term* objv, int nobj, Sint offs, const Term* lo, const Term* hi)
{
    qrts_offset_heap(p->heap, (Uint)(p->htop - p->heap), offs, lo, hi);
    QrtsGcRootSet rs;
    qrts_gc_setup_rootset(&rs, p, objv, nobj);
    for (Uint i = 0; i < rs.n; i++)
        qrts_offset_heap_ptr(rs.roots[i].v, rs.roots[i].sz, offs, lo, hi);
    qrts_gc_cleanup_rootset(&rs);
    qrts_offset_off_heap(&p->off_heap, offs, lo, hi);
    OffHeap writable = {p->writable_bins, 0};
    qrts_offset_off_heap(&writable, offs, lo, hi);
    p->writable_bins = writable.first;
}

void qrts_gc_move_stack(process* p, Term* new_heap, Uint new_sz)
{
    Uint stack = qrts_stack_words(p);
    Term* new_stop = new_heap + new_sz - stack;
    if (stack)  // an empty stack may have no block at all yet
        memmove(new_stop, p->stop, stack * sizeof(Term));
    p->stop = new_stop;
    p->hend = new_heap + new_sz;
}

void qrts_gc_resize_young(process* p, Uint new_sz, Term* objv, int nobj)
{
    Term* const old = p->heap;
    const Uint old_sz = p->heap_size;
    const Uint used = (Uint)(p->htop - old);
    const Uint high = (Uint)(p->high_mark - old);
    Term* heap;
    if (new_sz < old_sz) {
        qrts_gc_move_stack(p, old, new_sz);
        heap = (Term*)qrts_realloc(QRTS_ALC_T_HEAP, old, new_sz * sizeof(Term));
        Uint stack = qrts_stack_words(p);
        p->hend = heap + new_sz;
        p->stop = p->hend - stack;
    } else {
        Uint stack_off = (Uint)(p->stop - old);
        heap = (Term*)qrts_realloc(QRTS_ALC_T_HEAP, old, new_sz * sizeof(Term));
        p->stop = heap + stack_off;
        p->hend = heap + old_sz;
        qrts_gc_move_stack(p, heap, new_sz);
    }
    p->heap = heap;
    p->htop = heap + used;
    p->high_mark = heap + high;
    p->heap_size = new_sz;
    if (heap != old)
        qrts_gc_offset_process(p, objv, nobj, (Sint)((byte*)heap - (byte*)old), old, old + old_sz);
}

void qrts_gc_overrun(process* p, const char* file, int line)
{
    qrts_fdprintf(2, "hend=%p\n", (void*)p->hend);
    qrts_fdprintf(2, "stop=%p\n", (void*)p->stop);
    qrts_fdprintf(2, "htop=%p\n", (void*)p->htop);
    qrts_fdprintf(2, "heap=%p\n", (void*)p->heap);
    qrts_exit(QRTS_EXIT_ABORT, "%s, line %d: %T: Overrun stack and heap\n", file, line, p->id);
}

void qrts_deallocate_young_generation(process* p)
{
    if (p->parked_heap) {
        // The current area is the data of a heap fragment of its own.
        HeapFragment* hf = (HeapFragment*)((byte*)p->heap - offsetof(HeapFragment, mem));
        hf->used_size = (Uint)(p->htop - p->heap);
        hf->off_heap.first = nullptr;
        hf->off_heap.overhead = 0;
        hf->next = p->heap_frags;
        p->heap_frags = hf;
        qrts_free(QRTS_ALC_T_HEAP, p->parked_heap);
        p->parked_heap = nullptr;
        p->flags &= ~(Uint32)F_PARKED_HEAP_USED;
    } else if (p->heap) {
        qrts_free(QRTS_ALC_T_HEAP, p->heap);
    }
    free_message_buffer(p->heap_frags);
    p->heap_frags = nullptr;
    qrts_gc_free_msg_frags(p->msg_frags);
    p->msg_frags = nullptr;
    p->heap_frag_words = 0;
}

void qrts_copy_one_frag(Term** hpp, OffHeap* off_heap, HeapFragment* frag, Term* roots, int root_count)
{
    Term* hp = *hpp;
    Term* const lo = frag->mem;
    Term* const hi = frag->mem + frag->used_size;
    const Sint offs = (Sint)((byte*)hp - (byte*)lo);
    memcpy(hp, lo, frag->used_size * sizeof(Term));
    qrts_offset_heap(hp, frag->used_size, offs, lo, hi);
    qrts_offset_heap_ptr(roots, (Uint)root_count, offs, lo, hi);
    if (frag->off_heap.first) {
        // The links inside the copy moved with it; only the head is left.
        QrtsOffHeapHeader* first = (QrtsOffHeapHeader*)((byte*)frag->off_heap.first + offs);
        QrtsOffHeapHeader* last = first;
        while (last->next)
            last = last->next;
        last->next = off_heap->first;
        off_heap->first = first;
        off_heap->overhead += frag->off_heap.overhead;
    }
    frag->off_heap.first = nullptr;
    frag->off_heap.overhead = 0;
    *hpp = hp + frag->used_size;
}

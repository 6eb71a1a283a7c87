// The mechanics every collection shares: the root set, moving live objects
// without recursion, the sweeps of the off-heap lists, and resizing the
// young block in place.
//
// Forwarding marks: a moved cons cell has 0 (the non-value, never a term)
// in its head and the list term of its copy in its tail; a moved boxed
// object has its header replaced by the boxed term of its copy (a header
// is never boxed). Both stay in the source until the source is freed.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/qmb_term.h"

// ---------------------------------------------------------------------------
// Root set: (address, word count) entries, in this order: the stack, the
// dictionary's buckets, the caller's roots, the process's term fields that
// are not immediates, then what the signal queues hold. The first 32
// entries live inside the structure (on the caller's stack).

struct QrtsGcRoot {
    Term* v;
    Uint sz;
};

#define QRTS_GC_DEFAULT_ROOTS 32

struct QrtsGcRootSet {
    QrtsGcRoot def[QRTS_GC_DEFAULT_ROOTS];
    QrtsGcRoot* roots;
    Uint n;
    Uint size;
};

void qrts_gc_setup_rootset(QrtsGcRootSet* rs, process* p, Term* objv, int nobj);
void qrts_gc_cleanup_rootset(QrtsGcRootSet* rs);

// ---------------------------------------------------------------------------
// Copying

// A half-open range of words.
struct QrtsGcArea {
    Term* lo;
    Term* hi;
    bool holds(const void* ptr) const { return (const Term*)ptr >= lo && (const Term*)ptr < hi; }
};

// Where objects go. Objects inside `stay` (the old heap of a minor
// collection) and literals are never moved, nor, when `only` is set,
// objects outside it; objects inside `mature` go to *old_top, every other
// one to *htop; with `promote_all` everything goes to *old_top (the scan of
// what a minor collection promoted, a literal copy).
struct QrtsGcCopy {
    Term* htop;
    Term* old_top;
    QrtsGcArea stay;
    QrtsGcArea mature;
    QrtsGcArea only;
    bool promote_all;
};

// Words of the boxed object whose header is h (at obj), header included.
Uint qrts_gc_object_words(const Term* obj, Term h);

// Moves what every root refers to.
void qrts_gc_move_roots(QrtsGcCopy* c, QrtsGcRootSet* rs);
// Scans a destination from start to its allocation pointer (*top, which the
// scan itself advances), moving every object the scanned words refer to. The
// area holds whole objects and list cells one after another, with no words
// between them: the scan steps from one to the next. A scan of the old
// destination (top is &c->old_top) is one with promote_all set.
void qrts_gc_scan(QrtsGcCopy* c, Term* start, Term** top);

// Moves the objects of the heap fragments from first up to (not including)
// end to *hpp, object by object, leaving forwarding marks and following
// nothing inside them.
void qrts_gc_move_live_frags(Term** hpp, HeapFragment* first, HeapFragment* end);

// ---------------------------------------------------------------------------
// Sweeps

// Relinks the off-heap objects that were moved, releases those that were
// not, and recomputes the overheads and the virtual-heap block sizes
// (old_area: the old heap of a minor collection, where the walk stops at the
// first element that was not moved; empty on a full sweep). Then sweeps the
// writable-binary list.
void qrts_gc_sweep_off_heap(process* p, bool fullsweep, QrtsGcArea old_area);

// Releases the count one off-heap object holds.
void qrts_gc_release_off_heap_object(QrtsOffHeapHeader* u);

// ---------------------------------------------------------------------------
// Relocation and resizing

// After the young block moved from [lo, hi) by offs bytes (heap, htop, stop
// and hend already at their new places): moves every pointer into the old
// block, in the heap, in the root set (with the nobj terms at objv) and in
// the off-heap and writable-binary list heads.
void qrts_gc_offset_process(process* p, Term* objv, int nobj, Sint offs, const Term* lo, const Term* hi);

// Reallocates the young block to new_sz words, moving the stack to its new
// end and every pointer into the block when it moved.
void qrts_gc_resize_young(process* p, Uint new_sz, Term* objv, int nobj);

// Moves the stack to the end of a block of new_sz words at new_heap.
void qrts_gc_move_stack(process* p, Term* new_heap, Uint new_sz);

// Overrun of the stack into the heap: reports and ends the runtime.
#define QRTS_GC_OVERRUN_CHECK(p)                              \
    do {                                                      \
        if (QRTS_UNLIKELY((p)->stop < (p)->htop))             \
            qrts_gc_overrun((p), __FILE__, __LINE__);         \
    } while (0)
QRTS_NORETURN void qrts_gc_overrun(process* p, const char* file, int line);

// Old heap used words (0 without an old heap).
QRTS_FORCE_INLINE Uint qrts_old_heap_used(const process* p) { return p->old_heap ? (Uint)(p->old_top - p->old_heap) : 0; }
QRTS_FORCE_INLINE Uint qrts_stack_words(const process* p) { return (Uint)(p->hend - p->stop); }

// Splices the off-heap lists of the process's heap fragments into its own
// list (they are young), so that only the process's list owns counts.
void qrts_gc_adopt_frag_off_heap(process* p);

// ---------------------------------------------------------------------------
// The collection and its statistics

// A collection of the process with need free words afterwards, the nobj
// terms at objv as extra roots, the fragments before live_hf_end known to
// be entirely live, the budget, and the young generation's size when the
// caller knows it (0: computed). Returns the cost.
Uint qrts_gc_collect(process* p, HeapFragment* live_hf_end, Uint need, Term* objv, int nobj, Sint budget, Uint young);

// The young generation's size as a collection counts it.
Uint qrts_gc_young_gen_size(process* p);

// Counts one collection that reclaimed that many words: on a normal
// scheduler in its own counters, elsewhere in the common pair.
struct QrtsSchedulerData;
void qrts_gc_count(QrtsSchedulerData* esdp, Uint reclaimed);

// Sets or clears GC in the state word.
void qrts_gc_state_set(process* p, bool on);

// ---------------------------------------------------------------------------
// Statistics

// The collections counted for dirty schedulers and other threads, and the
// words they reclaimed.
void qrts_gc_dirty_statistics(Uint64* collections, Uint64* reclaimed);
// Start-up of the GC information requests' pre-allocator.
void qrts_init_gc_info_request(void);

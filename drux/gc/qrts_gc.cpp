// The collector: minor and major collections, postponing, the max_heap_size
// check, and what every collection does when it ends.
#include "drux/gc/qrts_gc.h"

#include <climits>
#include <cstring>

#include "drux/gc/qrts_gc_deps.h"
#include "drux/gc/qrts_gc_internal.h"
#include "drux/gc/qrts_heap_sizes.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_msacc.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_spawn.h"
#include "drux/proc/qrts_time_sup.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_term_offheap.h"
#include "sys/posix/qrts_exit.h"
#include "threads/include/internal/qrts_misc_utils.h"

// Collects a process's heap, or postpones it. The entry points fetch signals, hand the caller's
// roots, need and budget to qrts_gc_collect, and charge or cap the cost that comes back. Below it,
// collect either leaves the work for later through gc_delay or runs gc_minor, going on to gc_major
// when the minor run reports -1. Both copy live terms into a fresh block, sweep the off-heap
// objects, install the block, and then resize it to fit the need. What must survive from one
// attempt to the next sits in the process: the dirty, full-sweep and pending flags, the parked
// block and the fragment boundary.
Uint qrts_test_long_gc_sleep = 0;

// Divisors that turn words into reductions: surviving words divided by 10, plus a hundredth of the
// words held when the block was also resized.
#define GC_COST_LIVE_DIV 10
#define GC_COST_RESIZE_DIV 100
// Extra room of the small area a postponed collection leaves the process on.
#define GC_DELAY_EXTRA 45

// The young generation's size for the collection: heap and fragments, the
// queued message data counted as young, and a parked block.
static bool gc_on_heap_msgq(process* p) { return !(qrts_proc_read_state(p) & QRTS_PSFLG_OFF_HEAP_MSGQ); }

Uint qrts_gc_young_gen_size(process* p)
{
    const bool on_heap_msgq = gc_on_heap_msgq(p);
    Uint size = p->heap_frag_words + (Uint)(p->htop - p->heap);
    if (on_heap_msgq)
        size += qrts_gc_msgq_young_words(p);
    // While a block is parked, heap and htop describe the small area from gc_delay, but heap_size
    // is still the parked block's length. Its last word holds the used count if gc_delay found two
    // free words there; otherwise the whole block counts as used.
    if (p->parked_heap) {
        if (p->flags & F_PARKED_HEAP_USED)
            size += p->parked_heap[p->heap_size - 1];
        else
            size += p->heap_size;
    }
    return size;
}

// Without scheduler data both tests are false, so such a collection is not moved to a dirty
// scheduler and leaves the dirty flags alone.
static bool gc_is_dirty_sched(QrtsSchedulerData* esdp) { return esdp && esdp->type != QRTS_SCHED_TYPE_NORMAL; }
static bool gc_is_normal_sched(QrtsSchedulerData* esdp) { return esdp && esdp->type == QRTS_SCHED_TYPE_NORMAL; }

// With fullsweep_after at 2, the two collections after a major one are minor (counts 0 and 1) and
// the third is major. A value of 0 makes them all major.
static bool gc_will_be_major(process* p) { return (p->flags & F_FULLSWEEP_NEEDED) || p->minor_gcs >= p->fullsweep_after; }

// Whether a collection of that many words belongs on a dirty scheduler;
// when it does, the dirty flag is set and the process asks for one.
static bool gc_move_to_dirty(process* p, Uint young, bool major, bool on_heap_msgq)
{
    // The old heap adds to the work only in a major collection; a minor one leaves its terms where
    // they are.
    Uint size = young + qrts_stack_words(p);
    if (major)
        size += qrts_old_heap_used(p);
    // The queue is asked only for the words still missing to the threshold, and not at all once
    // the size has reached it.
    if (on_heap_msgq && size < QRTS_GC_POTENTIALLY_LONG)
        size += qrts_gc_msgq_count(p, QRTS_GC_POTENTIALLY_LONG - size);
    if (size < QRTS_GC_POTENTIALLY_LONG)
        return false;
    p->flags |= major ? F_DIRTY_MAJOR : F_DIRTY_MINOR;
    qrts_set_dirty_active_sys(p);
    return true;
}

// ---------------------------------------------------------------------------
// Postponing

// Leaves the process on a small fresh area with need words free and
// remembers that it must be collected.
static Uint gc_delay(process* p, QrtsSchedulerData* esdp, Uint need, Sint budget)
{
    // With nothing needed, the process can stay on its present heap. If no dirty flag is set
    // either, the cost is 1 and F_GC_PENDING is left as it was; a process waiting for a dirty
    // scheduler goes on to be marked pending and gives up its budget.
    if (need == 0) {
        if (!(p->flags & (F_DIRTY_MAJOR | F_DIRTY_MINOR)))
            return 1;
    } else {
        Uint stack = qrts_stack_words(p);
        // With 20 stack words and a need of 100, the area has 165 words: hend is at 164, stop at
        // 144, and 144 words are free.
        Uint words = stack + need + GC_DELAY_EXTRA;
        HeapFragment* hf = new_message_buffer(words);
        Term* area = hf->mem;
        Term* hend = area + words - 1;  // the word past hend keeps the high-water mark
        // The mark must be that of the parked block, not of the delay area. A first delay takes it
        // from high_mark; later ones hand it on from the word at hend, where gc_minor reads it.
        Term* high = p->parked_heap ? (Term*)*p->hend : p->high_mark;
        // The stack must be copied out before the block is filled below, because the used count
        // overwrites the block's last word, where the stack lies.
        memcpy(hend - stack, p->stop, stack * sizeof(Term));
        if (!p->parked_heap) {
            // The rest of the abandoned block becomes one dummy object, so
            // that the block stays walkable; its last word keeps its use.
            Term* top = p->htop;
            Term* end = p->hend;
            // Two free words are needed, one for the count and one for the header. With 200 of 233
            // words used, word 232 holds 200 and the header at word 200 spans words 200 to 231.
            // With a single free word there is just a header and no count.
            if (end - top >= 2) {
                end[-1] = (Term)(top - p->heap);
                p->flags |= F_PARKED_HEAP_USED;
                end--;
            }
            if (end > top)
                *top = make_pos_bignum_header((Uint)(end - top - 1));
            p->parked_heap = p->heap;
        } else {
            // The area in use so far becomes an ordinary fragment.
            HeapFragment* old = (HeapFragment*)((byte*)p->heap - offsetof(HeapFragment, mem));
            // On a repeated delay p->heap is the mem array of the fragment the previous delay
            // allocated, so the fragment is found by stepping back over its header. Its words move
            // from the htop count to heap_frag_words, which keeps the young size right.
            old->used_size = (Uint)(p->htop - p->heap);
            old->next = p->heap_frags;
            p->heap_frags = old;
            p->heap_frag_words += old->used_size;
        }
        *hend = (Term)high;
        p->heap = p->htop = area;
        p->hend = hend;
        p->stop = hend - stack;
        p->high_mark = area;
    }
    p->flags |= F_GC_PENDING;
    // The process is charged its whole budget though it did little work, so all but 10 of it is
    // recorded as virtual: a budget of 4000 adds 3990 and returns 4000. A negative budget returns
    // 0.
    if (esdp && budget > 10)
        esdp->virtual_reds += (Uint32)(budget - 10);
    return budget < 0 ? 0 : (Uint)budget;
}

// ---------------------------------------------------------------------------
// Max heap size

static Uint gc_max_heap_words(const process* p) { return p->max_heap_size >> 3; }
// max_heap_size packs the limit in words above three flag bits: 8003 means 1000 words with flags
// 3. A limit of 0 words turns the check off.
static Uint gc_max_heap_flags(const process* p) { return p->max_heap_size & 7; }

// The extra words counted against the limit with include_shared_binaries.
static Uint gc_max_heap_extra(const process* p)
{
    if (gc_max_heap_flags(p) & QRTS_H_MAX_FLAG_INCLUDE_OHEAP_BINS)
        return (Uint)(p->bin_old_vheap + p->off_heap.overhead);
    return 0;
}

// Reports a total above the limit; whether the process is to be killed.
static bool gc_check_heap_limit(process* p, Uint total, Uint extra_young, Uint extra_old)
{
    // Reporting and killing are independent. Without the kill flag the collection goes on above
    // the limit.
    Uint flags = gc_max_heap_flags(p);
    if ((flags & QRTS_H_MAX_FLAG_ERROR_LOGGER) || qrts_gc_is_traced(p))
        qrts_gc_report_max_heap_size(p, total, extra_young, extra_old);
    return (flags & QRTS_H_MAX_FLAG_KILL) != 0;
}

// ---------------------------------------------------------------------------
// Minor and major collections

struct GcRun {
    process* p;
    Uint need;  // with the reserve
    Term* objv;
    int nobj;
    // QRTS_INVALID_HFRAG_PTR here means that no fragments are moved whole.
    HeapFragment* live_hf_end;
    // gc_major adds the used old heap to this, so that its reclaimed count covers both
    // generations.
    Uint young;  // the young generation's size
    Uint reclaimed;
    // Set by the limit check, which comes before any term is moved, so the process still stands on
    // its old heap.
    bool killed;
};

static Uint gc_new_heap_size(process* p, Uint words)
{
    Uint s = qrts_next_heap_size(words, 0);
    return s < p->min_heap_size ? p->min_heap_size : s;
}

// Copies from the roots (and the live fragments) into new_heap; returns its
// top.
static Term* gc_copy_live(GcRun* r, QrtsGcCopy* c, Term* new_heap)
{
    process* p = r->p;
    c->htop = new_heap;
    // Live fragments go in first, then what the roots refer to. The scan then walks the new block
    // from its start and copies whatever those terms reach; it takes the address of htop because
    // the end moves as it copies.
    if (r->live_hf_end != QRTS_INVALID_HFRAG_PTR)
        qrts_gc_move_live_frags(&c->htop, p->heap_frags, r->live_hf_end);
    QrtsGcRootSet rs;
    qrts_gc_setup_rootset(&rs, p, r->objv, r->nobj);
    qrts_gc_move_roots(c, &rs);
    qrts_gc_cleanup_rootset(&rs);
    qrts_gc_scan(c, new_heap, &c->htop);
    return c->htop;
}

// Installs the new young block (the stack moves to its end).
static void gc_install_heap(process* p, Term* heap, Term* htop, Uint size)
{
    // The stack still lies at the end of the old block, so it must move before that block is
    // freed, and the freeing must come before the fields are pointed at the new one.
    qrts_gc_move_stack(p, heap, size);
    qrts_deallocate_young_generation(p);
    p->heap = heap;
    p->htop = htop;
    p->hend = heap + size;
    p->heap_size = size;
}

static void gc_after_install(process* p)
{
    // With an on-heap message queue, queued data is moved into the block just installed, so this
    // must follow gc_install_heap. With an off-heap queue nothing changes here.
    if (gc_on_heap_msgq(p)) {
        qrts_gc_move_msgq_to_heap(p);
        p->bin_vheap_block = qrts_next_vheap_size(p, p->off_heap.overhead, p->bin_vheap_block);
    }
}

// Returns the cost; -1 when the minor collection cannot run and a major
// one must follow.
static Sint gc_minor(GcRun* r)
{
    process* p = r->p;
    // The mature part ends at the high-water mark. While a block is parked, high_mark belongs to
    // the delay area, and the real mark is in the word at hend.
    Term* const mature_lo = p->parked_heap ? p->parked_heap : p->heap;
    Term* const mature_hi = p->parked_heap ? (Term*)*p->hend : p->high_mark;
    const Uint mature = (Uint)(mature_hi - mature_lo);
    const Uint stack = qrts_stack_words(p);
    Uint y = r->young;
    // An estimate for the limit check alone; the size to allocate is worked out again below.
    Uint new_sz = gc_new_heap_size(p, (Uint)(p->hend - p->htop) + (y > r->need ? y : r->need));

    if (gc_max_heap_words(p)) {
        // An old heap that does not exist yet is counted at the size it would get, since it is
        // allocated after the check.
        Uint old_sz = p->old_heap ? (Uint)(p->old_end - p->old_heap) : mature ? qrts_next_heap_size(y, 1) : 0;
        Uint total = y + old_sz + new_sz + gc_max_heap_extra(p);
        if (total > gc_max_heap_words(p) && gc_check_heap_limit(p, total, new_sz, old_sz)) {
            r->killed = true;
            return 0;
        }
    }
    // Made on the first minor collection that has something to promote. If the function then
    // returns -1, the empty old heap stays with the process until a major collection frees it.
    if (!p->old_heap && mature) {
        Uint sz = qrts_next_heap_size(y, 1);
        p->old_heap = p->old_top = (Term*)qrts_alloc(QRTS_ALC_T_OLD_HEAP, sz * sizeof(Term));
        p->old_end = p->old_heap + sz;
    }
    // Without an old heap (the mature area is empty, as in the first
    // collection) the collection is a major one, with its sizing rule.
    if (!p->old_heap || (Uint)(p->old_end - p->old_top) < mature || p->bin_old_vheap >= p->bin_old_vheap_block)
        return -1;

    new_sz = gc_new_heap_size(p, (y > r->need ? y : r->need) + stack);
    Term* heap = (Term*)qrts_alloc(QRTS_ALC_T_HEAP, new_sz * sizeof(Term));
    QrtsGcCopy c = {};
    c.old_top = p->old_top;
    if (p->old_heap)
        c.stay = {p->old_heap, p->old_end};
    // Terms in this range are promoted to old_top instead of going to the new block, while those
    // in stay are left in place.
    c.mature = {mature_lo, mature_hi};
    Term* const promoted_from = p->old_top;
    Term* htop = gc_copy_live(r, &c, heap);
    if (c.old_top != promoted_from) {
        // What the collection promoted may refer to young data: promote it
        // as well.
        c.promote_all = true;
        qrts_gc_scan(&c, promoted_from, &c.old_top);
    }
    p->old_top = c.old_top;
    // Must run before gc_install_heap, which frees the block the off-heap objects were copied
    // from.
    qrts_gc_sweep_off_heap(p, false, c.stay);
    gc_install_heap(p, heap, htop, new_sz);
    // What survived this time becomes the mature part, which the next minor collection promotes.
    p->high_mark = htop;
    gc_after_install(p);
    QRTS_GC_OVERRUN_CHECK(p);
    p->minor_gcs++;

    const Uint used = (Uint)(p->htop - p->heap);
    const Uint promoted = (Uint)(p->old_top - promoted_from);
    const Uint size_after = used + p->heap_frag_words + promoted;
    // Clamped because the subtraction is unsigned and would wrap if more words were held
    // afterwards than were counted before.
    r->reclaimed = y > size_after ? y - size_after : 0;
    const Uint need_after = r->need + stack + used;
    bool resized = false;
    const Uint old_size = p->old_heap ? (Uint)(p->old_end - p->old_heap) : 0;
    // Shrinks a block less than a quarter needed; between 3001 and 8000 words, only if it is also
    // larger than the old heap. With 10000 words and 2000 needed, wanted is 6000; an old heap of
    // 60000 words exceeds 9 * 6000 and raises it to 7500. The block is kept if the rounded target
    // is no smaller.
    if (p->heap_size > 3000 && 4 * need_after < p->heap_size && (p->heap_size > 8000 || p->heap_size > old_size)) {
        Uint wanted = 3 * need_after;
        if (9 * wanted < old_size)
            wanted = old_size / 8;
        Uint target = wanted < p->min_heap_size ? p->min_heap_size : gc_new_heap_size(p, wanted);
        if (target < p->heap_size) {
            qrts_gc_resize_young(p, target, r->objv, r->nobj);
            resized = true;
        }
    } else if (need_after > p->heap_size) {
        qrts_gc_resize_young(p, gc_new_heap_size(p, need_after), r->objv, r->nobj);
        resized = true;
    }
    // With 5000 words left, 3000 of them on the resized block, the cost is 500 + 30 = 530. The
    // floor of 1 also keeps a cost apart from the -1 that asks for a major collection.
    Uint64 cost = size_after / GC_COST_LIVE_DIV + (resized ? used / GC_COST_RESIZE_DIV : 0);
    return (Sint)(cost < 1 ? 1 : cost > INT_MAX ? INT_MAX : cost);
}

static Sint gc_major(GcRun* r)
{
    process* p = r->p;
    const Uint stack = qrts_stack_words(p);
    r->young += qrts_old_heap_used(p);
    Uint y = r->young;
    Uint new_sz = gc_new_heap_size(p, y + stack + QRTS_GC_NEED_RESERVE);
    // The flag comes from an earlier major collection that left the block over three quarters
    // needed. It matters only if the block would otherwise keep its size.
    if (new_sz == p->heap_size && (p->flags & F_GROW_ON_MAJOR))
        new_sz = gc_new_heap_size(p, qrts_next_heap_size(new_sz, 1));

    if (gc_max_heap_words(p)) {
        // y already holds the used part of the old heap, so only its free rest is added, along
        // with the free and stack words of the young block.
        Uint total = y + new_sz + (p->old_heap ? (Uint)(p->old_end - p->old_top) : 0) + (Uint)(p->hend - p->htop) +
                     gc_max_heap_extra(p);
        if (total > gc_max_heap_words(p) && gc_check_heap_limit(p, total, new_sz, 0)) {
            r->killed = true;
            return 0;
        }
    }
    p->flags &= ~(Uint32)(F_FULLSWEEP_NEEDED | F_GROW_ON_MAJOR);
    Term* heap = (Term*)qrts_alloc(QRTS_ALC_T_HEAP, new_sz * sizeof(Term));
    // With no stay and no mature area, live terms of both generations end up in the one new block.
    QrtsGcCopy c = {};
    Term* htop = gc_copy_live(r, &c, heap);
    qrts_gc_sweep_off_heap(p, true, QrtsGcArea{});
    // Freed only after the copy and the sweep, which still work on terms that lay in it.
    if (p->old_heap)
        qrts_free(QRTS_ALC_T_OLD_HEAP, p->old_heap);
    p->old_heap = p->old_top = p->old_end = nullptr;
    gc_install_heap(p, heap, htop, new_sz);
    p->minor_gcs = 0;
    p->high_mark = htop;
    gc_after_install(p);
    QRTS_GC_OVERRUN_CHECK(p);

    const Uint live = (Uint)(p->htop - p->heap);
    const Uint need_after = stack + r->need + live;
    bool resized = false;
    // For a block of 1000 words: a need above 1000 grows it now, 751 to 1000 sets F_GROW_ON_MAJOR
    // for the next major collection, and below 250 it shrinks towards twice the need, if it is
    // above H_MIN_SIZE.
    if (p->heap_size < need_after) {
        qrts_gc_resize_young(p, gc_new_heap_size(p, need_after), r->objv, r->nobj);
        resized = true;
    } else if (3 * p->heap_size < 4 * need_after) {
        p->flags |= F_GROW_ON_MAJOR;
    } else if (4 * need_after < p->heap_size && p->heap_size > H_MIN_SIZE) {
        Uint target = 2 * need_after < p->min_heap_size ? p->min_heap_size : gc_new_heap_size(p, 2 * need_after);
        if (target < p->heap_size) {
            qrts_gc_resize_young(p, target, r->objv, r->nobj);
            resized = true;
        }
    }
    QRTS_GC_OVERRUN_CHECK(p);
    const Uint size_after = p->heap_frag_words + live;
    r->reclaimed = y > size_after ? y - size_after : 0;
    Uint64 cost = size_after / GC_COST_LIVE_DIV + (resized ? size_after / GC_COST_RESIZE_DIV : 0);
    return (Sint)(cost < 1 ? 1 : cost > INT_MAX ? INT_MAX : cost);
}

// ---------------------------------------------------------------------------
// The collection

void qrts_gc_state_set(process* p, bool on)
{
    // Relaxed: only the holder of the main lock changes this bit; readers
    // that need more synchronise through the process locks.
    if (on)
        qthr_atomic32_read_bor(&p->state, (Sint32)QRTS_PSFLG_GC);
    else
        qthr_atomic32_read_band(&p->state, ~(Sint32)QRTS_PSFLG_GC);
}

// Returns the cost in reductions, or what gc_delay returned if the collection was postponed. The
// need is met either way, so a caller that must know whether the process was killed has to look at
// its EXITING state.
static Uint collect(process* p, HeapFragment* live_hf_end, Uint need, Term* objv, int nobj, Sint budget, Uint young)
{
    QrtsSchedulerData* esdp = qrts_proc_sched_data(p);
    if ((qrts_proc_read_state(p) & QRTS_PSFLG_EXITING) || (p->flags & (F_DISABLE_GC | F_GC_POSTPONED)))
        return gc_delay(p, esdp, need, budget);
    const bool on_heap_msgq = gc_on_heap_msgq(p);
    // A young size of 0 means that the caller has not worked it out.
    if (young == 0)
        young = qrts_gc_young_gen_size(p);
    // Once a dirty flag is set, further attempts on a normal scheduler are postponed too, until a
    // dirty scheduler has collected and cleared it.
    if (gc_is_normal_sched(esdp)) {
        if ((p->flags & (F_DIRTY_MAJOR | F_DIRTY_MINOR)) || gc_move_to_dirty(p, young, gc_will_be_major(p), on_heap_msgq))
            return gc_delay(p, esdp, need, budget);
    }
    // With a parked block no fragments are moved whole; their live terms are copied from the
    // roots. Otherwise the boundary saved at the first trap takes precedence over the caller's.
    if (p->parked_heap)
        live_hf_end = QRTS_INVALID_HFRAG_PTR;
    else if (p->live_frag_end != QRTS_INVALID_HFRAG_PTR)
        live_hf_end = p->live_frag_end;
    qrts_gc_adopt_frag_off_heap(p);

    // Every return from here on has to clear this state again.
    qrts_gc_state_set(p, true);
    Sint64 start_time = qrts_system_monitor_long_gc ? qrts_get_monotonic_time(esdp) : 0;
    QRTS_GC_OVERRUN_CHECK(p);
    const bool traced = qrts_gc_is_traced(p);
    const Uint set_aside = qrts_gc_set_aside_words(p);
    GcRun r = {p, need + QRTS_GC_NEED_RESERVE, objv, nobj, live_hf_end, young, 0, false};
    bool major = gc_will_be_major(p);
    Sint cost;
    if (!major) {
        if (traced)
            qrts_trace_gc(p, am_gc_minor_start, need);
        cost = gc_minor(&r);
        if (cost < 0) {
            // Closes the minor trace with 0 words reclaimed, so that its start event has an end
            // before a major one starts.
            if (traced)
                qrts_trace_gc(p, am_gc_minor_end, 0);
            // Makes a retry on a dirty scheduler go straight to the major collection. The size is
            // tested again because the old heap now counts and may push it over the threshold.
            p->flags |= F_FULLSWEEP_NEEDED;
            if (gc_is_normal_sched(esdp) && gc_move_to_dirty(p, young, true, on_heap_msgq)) {
                qrts_gc_state_set(p, false);
                return gc_delay(p, esdp, need, budget);
            }
            major = true;
        }
    }
    if (major) {
        if (traced)
            qrts_trace_gc(p, am_gc_major_start, need);
        cost = gc_major(&r);
    }
    if (r.killed) {
        // The process is marked as exiting but still gets the words it asked for from gc_delay, so
        // the caller can run on to where it checks the state.
        qrts_set_self_exiting(p, am_killed);
        qrts_gc_state_set(p, false);
        return gc_delay(p, esdp, need, budget);
    }

    qrts_trace_gc_set_aside(p, set_aside);
    // A major collection satisfies both requests; a minor one leaves a pending request for a major
    // one standing.
    if (gc_is_dirty_sched(esdp))
        p->flags &= ~(Uint32)(major ? (F_DIRTY_MINOR | F_DIRTY_MAJOR) : F_DIRTY_MINOR);
    QRTS_GC_OVERRUN_CHECK(p);
    if (QRTS_UNLIKELY(qrts_test_gc_torture))
        qrts_gc_torture_check(p, objv, nobj);
    qrts_gc_state_set(p, false);
    if (traced)
        qrts_trace_gc(p, major ? am_gc_major_end : am_gc_minor_end, r.reclaimed);
    if (qrts_system_monitor_long_gc) {
        // Sleeps inside the measured time, so a test can provoke the long-collection report.
        if (qrts_test_long_gc_sleep)
            qrts_milli_sleep((long)qrts_test_long_gc_sleep);
        // Cut to whole milliseconds: with a threshold of 50, a run of 50.9 ms counts as 50 and is
        // not reported.
        Uint ms = (Uint)((qrts_get_monotonic_time(esdp) - start_time) / 1000000);
        if (ms && ms > qrts_system_monitor_long_gc)
            monitor_long_gc(p, ms);
    }
    if (qrts_system_monitor_large_heap) {
        Uint size = p->heap_size + (p->old_heap ? (Uint)(p->old_end - p->old_heap) : 0);
        if (size >= qrts_system_monitor_large_heap)
            monitor_large_heap(p);
    }
    qrts_gc_count(esdp, r.reclaimed);
    // Every term now lies below the high-water mark, and terms made from
    // here on refer to older ones only until the next store into a tuple
    // (F_HEAP_STORED, drux/qmb_process.h).
    p->flags &= ~(Uint32)(F_GC_PENDING | F_IS_HIBERNATED | F_HEAP_STORED);
    // Lets the next trap with collection disabled record a new boundary.
    p->live_frag_end = QRTS_INVALID_HFRAG_PTR;
    return (Uint)cost;
}

Uint qrts_gc_collect(process* p, HeapFragment* live_hf_end, Uint need, Term* objv, int nobj, Sint budget, Uint young)
{
    QrtsMsaccState prev = qrts_msacc_set_state(QRTS_MSACC_STATE_GC);
    Uint cost = collect(p, live_hf_end, need, objv, nobj, budget, young);
    qrts_msacc_set_state(prev);
    return cost;
}

Uint qrts_garbage_collect_nobump(process* p, Uint need, Term* roots, int root_count, Sint budget)
{
    // Charges nothing itself. The result is capped for the caller, so a cost of 700 on a budget of
    // 500 returns 500; a negative budget sets no cap.
    qrts_gc_fetch_signals(p);
    Uint cost = qrts_gc_collect(p, QRTS_INVALID_HFRAG_PTR, need, roots, root_count, budget, 0);
    return budget >= 0 && cost > (Uint)budget ? (Uint)budget : cost;
}

Uint qrts_garbage_collect_switched_out(process* p, Sint budget)
{
    // The roots are the argument registers saved in the process, of which the first live_args hold
    // terms.
    return qrts_garbage_collect_nobump(p, 0, p->arg_regs, p->live_args, budget);
}

Uint qrts_garbage_collect(process* p, Uint need, Term* roots, int root_count)
{
    qrts_gc_fetch_signals(p);
    Uint cost = qrts_gc_collect(p, QRTS_INVALID_HFRAG_PTR, need, roots, root_count, p->reds_left, 0);
    qrts_charge_reds(p, cost);
    return cost;
}

bool qrts_gc_make_heap_room(process* p, Uint need, Term* roots, int root_count)
{
    // A process without a heap, or with less free than the reserve, counts as having no room.
    // Terms the caller still holds must be among the roots, since a collection moves them.
    Sint room = p->heap ? (p->stop - p->htop) - QRTS_HEAP_TOP_RESERVE : 0;
    if (!qrts_gc_needed(room < 0 ? 0 : (Uint)room, need))
        return true;
    qrts_garbage_collect(p, need, roots, root_count);
    // Read with acquire: another thread that set EXITING did so after its
    // own writes to the process, which the exit path reads.
    return !(qrts_proc_read_state(p) & QRTS_PSFLG_EXITING);
}

Term qrts_gc_after_bif_call_lhf(process* p, HeapFragment* live_hf_end, Term result, Term* regs, Uint arity)
{
    if (p->flags & (F_HIBERNATING | F_DISABLE_GC)) {
        if ((p->flags & F_DISABLE_GC) && is_non_value(result) && p->fail_reason == QRTS_FREASON_TRAP &&
            p->live_frag_end == QRTS_INVALID_HFRAG_PTR)
            p->live_frag_end = live_hf_end;  // the first trap remembers which fragments are live
        return result;
    }
    if (!p->heap_frags)
        live_hf_end = QRTS_INVALID_HFRAG_PTR;
    qrts_gc_fetch_signals(p);
    Uint cost;
    if (is_non_value(result)) {
        // After a trap the live registers are those set up for the continuation; after a failure
        // they are the call's own arguments.
        int live = p->fail_reason == QRTS_FREASON_TRAP ? p->live_args : (int)arity;
        cost = qrts_gc_collect(p, live_hf_end, 0, regs, live, p->reds_left, 0);
    } else {
        // Once the call has returned a value, that value is the only extra root. Passing its
        // address lets the collection update it to the term's new place.
        cost = qrts_gc_collect(p, live_hf_end, 0, &result, 1, p->reds_left, 0);
        if (qrts_proc_read_state(p) & QRTS_PSFLG_EXITING)
            result = THE_NON_VALUE;
    }
    qrts_charge_reds(p, cost);
    return result;
}

Term qrts_gc_after_bif_call(process* p, Term result, Term* regs, Uint arity)
{
    return qrts_gc_after_bif_call_lhf(p, QRTS_INVALID_HFRAG_PTR, result, regs, arity);
}

// The collector's start-up, statistics and information: the GC information
// list of a process, the max_heap_size map and the heap-size list.
#include "drux/bits/qrts_binary.h"
#include "drux/gc/qrts_gc.h"
#include "drux/gc/qrts_gc_deps.h"
#include "drux/gc/qrts_gc_internal.h"
#include "drux/gc/qrts_heap_sizes.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/proc/qrts_run_queue.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_heap_factory.h"
#include "drux/term/qrts_map.h"
#include "drux/term/qrts_term_build.h"
#include "sys/posix/qrts_exit.h"
#include "threads/include/internal/qthr_mutex.h"

// Collections run on dirty schedulers (and on threads that are no
// scheduler), counted together under the mutex.
static qthr_mutex gc_stats_mtx;
static Uint64 gc_dirty_collections;
static Uint64 gc_dirty_reclaimed;

// Must run once qrts_no_schedulers and the scheduler data array are set up, since it clears each
// scheduler's pair, and before the first collection is counted, since qrts_gc_count may lock the
// mutex made here.
void qrts_init_gc(void)
{
    qrts_test_long_gc_sleep = 0;
    qrts_init_heap_sizes();
    for (int i = 0; i < qrts_no_schedulers; i++)
        qrts_aligned_scheduler_data[i].gc_stats = {0, 0};
    const qthr_mutex_opt opt = {QTHR_LOCK_RANK_GC_STATS};
    int res = qthr_mutex_init_opt(&gc_stats_mtx, &opt);
    if (res != 0)
        qrts_thr_fatal_error(res, "initialize mutex");
    gc_dirty_collections = 0;
    gc_dirty_reclaimed = 0;
    qrts_init_gc_info_request();
}

// A normal scheduler adds to its own pair with no lock, so esdp must belong to the calling thread:
// two writers on one pair would lose counts. A null esdp takes the locked path.
void qrts_gc_count(QrtsSchedulerData* esdp, Uint reclaimed)
{
    if (esdp && esdp->type == QRTS_SCHED_TYPE_NORMAL) {
        esdp->gc_stats.collections++;
        esdp->gc_stats.reclaimed += reclaimed;
        return;
    }
    qthr_mutex_lock(&gc_stats_mtx);
    gc_dirty_collections++;
    gc_dirty_reclaimed += reclaimed;
    qthr_mutex_unlock(&gc_stats_mtx);
}

// Both counters are read under one lock, so the pair belongs together: no collection is counted in
// one and missing from the other.
void qrts_gc_dirty_statistics(Uint64* collections, Uint64* reclaimed)
{
    qthr_mutex_lock(&gc_stats_mtx);
    *collections = gc_dirty_collections;
    *reclaimed = gc_dirty_reclaimed;
    qthr_mutex_unlock(&gc_stats_mtx);
}

// Starts from the locked dirty pair and adds each scheduler's own. The totals are no snapshot, as
// collections may be counted while the loop runs.
void qrts_gc_statistics(Uint64* collections, Uint64* reclaimed)
{
    Uint64 c, r;
    qrts_gc_dirty_statistics(&c, &r);
    // The per-scheduler pairs are each written by one scheduler only; a
    // reader off that scheduler sees a recent value, which is all a sum of
    // statistics promises.
    for (int i = 0; i < qrts_no_schedulers; i++) {
        c += __atomic_load_n(&qrts_aligned_scheduler_data[i].gc_stats.collections, __ATOMIC_RELAXED);
        r += __atomic_load_n(&qrts_aligned_scheduler_data[i].gc_stats.reclaimed, __ATOMIC_RELAXED);
    }
    *collections = c;
    *reclaimed = r;
}

// ---------------------------------------------------------------------------
// GC information

Term qrts_process_gc_info(process* p, Uint* szp, Term** hpp, Uint extra_young, Uint extra_old)
{
    // Serves both the sizing pass (szp) and the building pass (hpp). Large values may take heap
    // words of their own, so the process's figures must not change between the two passes.
    enum { ITEMS = 11 };
    Uint recent = (Uint)(p->high_mark - p->heap);
    Uint heap_used = (Uint)(p->htop - p->heap);
    // While the heap is parked, sizes are measured from parked_heap instead of p->heap. The word
    // at hend then holds the high-water address, and with F_PARKED_HEAP_USED the block's last word
    // holds the used count: for a heap_size of 233 that is word 232. Without the flag the whole
    // 233 counts as used.
    if (p->parked_heap) {
        recent = (Uint)((Term*)*p->hend - p->parked_heap);
        heap_used = (p->flags & F_PARKED_HEAP_USED) ? p->parked_heap[p->heap_size - 1] : p->heap_size;
    }
    Uint mbuf = p->heap_frag_words;
    if (!(qrts_proc_read_state(p) & QRTS_PSFLG_OFF_HEAP_MSGQ))
        mbuf += qrts_gc_msgq_young_words(p);
    // Values pair with atoms by index, so both arrays must keep one order; the last four take the
    // keys filled in at 7 to 10. The extra words enlarge only the block sizes, not the used sizes:
    // heap_size 233 with extra_young 100 gives 333.
    const UWord values[ITEMS] = {
        (p->old_heap ? (Uint)(p->old_end - p->old_heap) : 0) + extra_old,
        p->heap_size + extra_young,
        mbuf,
        recent,
        qrts_stack_words(p),
        qrts_old_heap_used(p),
        heap_used,
        (UWord)p->off_heap.overhead,
        (UWord)p->bin_vheap_block,
        (UWord)p->bin_old_vheap,
        (UWord)p->bin_old_vheap_block,
    };
    // The four virtual-heap keys are made from their texts (only when
    // building: a sizing pass makes no atoms).
    Term atoms[ITEMS] = {am_old_heap_block_size, am_heap_block_size, am_mbuf_size, am_recent_size, am_stack_size,
                         am_old_heap_size, am_heap_size, 0, 0, 0, 0};
    const char* vheap_keys[4] = {"bin_vheap_size", "bin_vheap_block_size", "bin_old_vheap_size",
                                 "bin_old_vheap_block_size"};
    for (int i = 0; i < 4; i++)
        atoms[7 + i] = qrts_bld_atom(hpp, szp, vheap_keys[i]);
    return qrts_bld_atom_uword_2tup_list(hpp, szp, ITEMS, atoms, values);
}

Term qrts_max_heap_size_map(QrtsHeapFactory* factory, Uint size, Uint flags)
{
    const Term keys[4] = {am_error_logger, am_include_shared_binaries, am_kill, am_size};
    const Term values[4] = {
        (flags & QRTS_H_MAX_FLAG_ERROR_LOGGER) ? am_true : am_false,
        (flags & QRTS_H_MAX_FLAG_INCLUDE_OHEAP_BINS) ? am_true : am_false,
        (flags & QRTS_H_MAX_FLAG_KILL) ? am_true : am_false,
        qrts_make_integer_fact(size, factory),
    };
    return qrts_map_from_ks_and_vs(factory, keys, values, 4);
}

Term qrts_heap_sizes(process* p)
{
    // The first pass only adds up words: two for each list cell, plus whatever an integer too
    // large for an immediate needs.
    Uint sz = 0;
    for (Uint32 i = 0; i < num_heap_sizes; i++) {
        qrts_bld_uint(nullptr, &sz, heap_sizes[i]);
        sz += 2;
    }
    Term* hp = qrts_halloc(p, sz, 0);
    Term list = NIL;
    // Consing puts each element in front, so walking from the last index down leaves the list in
    // table order. Testing before the decrement stops the unsigned index at 0, and an empty table
    // gives NIL.
    for (Uint32 i = num_heap_sizes; i-- > 0;) {
        Term v = qrts_bld_uint(&hp, nullptr, heap_sizes[i]);
        list = qrts_bld_cons(&hp, nullptr, v, list);
    }
    return list;
}

// What the framework's own files share: statistics updates, carrier creation
// and destruction, the carrier pool, and the free paths.
#pragma once

#include "drux/mem/qrts_alloc_util.h"

// ---------------------------------------------------------------------------
// Statistics

QRTS_FORCE_INLINE void qrts_alcu_raise_max(QrtsAlcuCountSize* max, const QrtsAlcuCountSize* curr)
{
    if (max->no < curr->no)
        max->no = curr->no;
    if (max->size < curr->size)
        max->size = curr->size;
}

// Every word is read before any is written, so that no store forces the
// compiler to reload one; a maximum is written only when it rises.
QRTS_FORCE_INLINE void qrts_alcu_blk_stats_alloc(QrtsAlcuBlockStats* b, UWord sz)
{
    const UWord no = b->curr.no + 1, size = b->curr.size + sz;
    const QrtsAlcuCountSize max = b->max;
    b->curr = QrtsAlcuCountSize{no, size};
    if (max.no < no)
        b->max.no = no;
    if (max.size < size)
        b->max.size = size;
}

QRTS_FORCE_INLINE void qrts_alcu_blk_stats_free(QrtsAlcuBlockStats* b, UWord sz)
{
    b->curr.no--;
    b->curr.size -= sz;
}

QRTS_FORCE_INLINE void qrts_alcu_stat_blk_alloc(QrtsCarriersStats* cs, int ix, UWord sz)
{
    qrts_alcu_blk_stats_alloc(&cs->blocks[ix], sz);
}

QRTS_FORCE_INLINE void qrts_alcu_stat_blk_free(QrtsCarriersStats* cs, int ix, UWord sz)
{
    qrts_alcu_blk_stats_free(&cs->blocks[ix], sz);
}

QRTS_FORCE_INLINE QrtsAlcuCountSize qrts_alcu_crr_totals(const QrtsCarriersStats* cs)
{
    return QrtsAlcuCountSize{cs->mseg.no + cs->sys_alloc.no, cs->mseg.size + cs->sys_alloc.size};
}

void qrts_alcu_stat_crr_add(QrtsCarriersStats* cs, int mseg, UWord sz);
void qrts_alcu_stat_crr_remove(QrtsCarriersStats* cs, int mseg, UWord sz);

// Recomputes the instance's abandon limit (acul percent of its mbc sizes).
void qrts_alcu_set_abandon_limit(QrtsAllctr* allctr);
// pct percent of size, without overflow.
UWord qrts_alcu_percent(UWord size, UWord pct);

// ---------------------------------------------------------------------------
// Locking

QRTS_FORCE_INLINE void qrts_alcu_lock(QrtsAllctr* a)
{
    if (a->thread_safe)
        qthr_mutex_lock(&a->mutex);
}

QRTS_FORCE_INLINE void qrts_alcu_unlock(QrtsAllctr* a)
{
    if (a->thread_safe)
        qthr_mutex_unlock(&a->mutex);
}

// ---------------------------------------------------------------------------
// Carriers (drux/mem/qrts_alloc_carrier.cpp)

// A new carrier for a block of at least size bytes of payload (QRTS_CFLG_*).
// Returns the carrier's block: an sbc's allocated block, or an mbc block
// that is free and unlinked (the new carrier's only block, or a block of a
// carrier fetched from the pool). Null when no carrier can be had.
QrtsBlock* qrts_alcu_create_carrier(QrtsAllctr* allctr, UWord size, UWord flags);
// Destroys the carrier of blk: an sbc's block, or the only, free, block of an
// mbc. busy_pcrr_pp: the caller's busy pooled carrier (or null).
void qrts_alcu_destroy_carrier(QrtsAllctr* allctr, QrtsBlock* blk, QrtsCarrier** busy_pcrr_pp);
// Whether the thread progress a carrier waits for (before its release) has
// come.
QRTS_FORCE_INLINE int qrts_alcu_crr_thr_prgr_reached(const QrtsCarrier* c)
{
    return c->cpool.thr_prgr == QRTS_THR_PRGR_WAITING || qrts_thr_progress_has_reached(c->cpool.thr_prgr);
}
// Releases the carriers of the pending-dealloc list whose thread progress
// has come (10 at most); outputs as qrts_alcu_check_delayed_dealloc's.
int qrts_alcu_check_pending_dealloc_carrier(QrtsAllctr* allctr, int* need_thr_prgr, QrtsThrPrgrVal* thr_prgr_p,
                                            int* more_work);
// An own empty carrier that was pooled or sent home: released now or once
// its thread-progress value is reached.
void qrts_alcu_schedule_dealloc_carrier(QrtsAllctr* allctr, QrtsCarrier* crr);

void qrts_alcu_link_carrier(QrtsCarrier** first, QrtsCarrier** last, QrtsCarrier* crr);
void qrts_alcu_unlink_carrier(QrtsCarrier** first, QrtsCarrier** last, QrtsCarrier* crr);

// ---------------------------------------------------------------------------
// Carrier pool (drux/mem/qrts_alloc_pool.cpp)

// The pools: 0 for the test allocator, 1-12 by pool index. Each is a
// sentinel carrier header.
extern QrtsCarrier qrts_alcu_pool_sentinels[QRTS_ALC_A_COUNT];

void qrts_alcu_pool_init(void);
// A pooled carrier with a free block of at least size, now owned by allctr.
QrtsCarrier* qrts_alcu_cpool_fetch(QrtsAllctr* allctr, UWord size);
void qrts_alcu_cpool_insert(QrtsAllctr* allctr, QrtsCarrier* crr);
void qrts_alcu_cpool_delete(QrtsAllctr* allctr, QrtsCarrier* crr);
// The list operations alone, without the pool statistics: a block scan's
// place mark (a carrier header of size 0 that no fetch takes) goes into the
// list right after pred, which the caller holds busy, and out again. An
// unlinked element is not reused before thread progress has passed.
void qrts_alcu_cpool_link_after(QrtsCarrier* pred, QrtsCarrier* crr);
void qrts_alcu_cpool_unlink(QrtsCarrier* crr);
// Gives the memory of a range of free pages back (madvise).
void qrts_alcu_discard_range(byte* start, byte* end);
// Free in a busy pooled carrier: discard what the freed block allows and
// enlarge the carrier's key in its creator's pooled tree.
void qrts_alcu_busy_pooled_free_followup(QrtsAllctr* allctr, QrtsCarrier* crr, QrtsBlock* fblk, UWord freed_start,
                                         UWord freed_end, int merged_prev, int merged_next);

QRTS_FORCE_INLINE int qrts_alcu_cpool_enabled(const QrtsAllctr* a) { return a->cpool.sentinel != nullptr; }

// Abandons crr, whose block fblk a free or an in-place shrink left free, to
// the pool when the instance and the carrier are used little enough.
void qrts_alcu_abandon_if_due(QrtsAllctr* allctr, QrtsBlock* fblk, QrtsCarrier* crr);
// After a free or an in-place shrink left fblk free in crr: the instance's
// own tests inline, as most frees end at them.
QRTS_FORCE_INLINE void qrts_alcu_check_abandon_carrier(QrtsAllctr* a, QrtsBlock* fblk, QrtsCarrier* crr)
{
    if (!qrts_alcu_cpool_enabled(a) || a->cpool.disable_abandon)
        return;
    if (a->mbc_stats->curr.size > a->cpool.abandon_limit)
        return;
    qrts_alcu_abandon_if_due(a, fblk, crr);
}

// Marks crr busy for allctr when allctr holds it as a pooled carrier.
int qrts_alcu_mark_busy(QrtsAllctr* allctr, QrtsCarrier* crr);
void qrts_alcu_clear_busy(QrtsAllctr* allctr, QrtsCarrier* crr);

// The instance that currently owns the block of p; marks its carrier busy
// (*busy_pcrr_pp) when pref holds it as a pooled carrier. With pref_lock,
// a thread-safe pref is locked when it is the owner.
QrtsAllctr* qrts_alcu_get_used_allctr(QrtsAllctr* pref, int pref_lock, void* p, QrtsCarrier** busy_pcrr_pp);

// ---------------------------------------------------------------------------
// Blocks (drux/mem/qrts_alloc_ops.cpp)

// Frees a multi-block block (merging with free neighbours; the carrier goes
// when it empties). busy_pcrr_pp: the busy pooled carrier holding it.
void qrts_alcu_mbc_free(QrtsAllctr* allctr, QrtsBlock* blk, QrtsCarrier** busy_pcrr_pp);
// The same for a block of crr that the counts already took as freed (the
// small-block cache's blocks).
void qrts_alcu_mbc_free_layout(QrtsAllctr* allctr, QrtsBlock* blk, QrtsCarrier* crr);
// Turns a free, unlinked block of crr of size >= want into an allocated
// block of size want, the rest (when large enough) into a linked free block.
void qrts_alcu_mbc_alloc_finalize(QrtsAllctr* allctr, QrtsBlock* blk, UWord want, QrtsCarrier* crr);
// Queues p on the owner's delayed-dealloc queue.
void qrts_alcu_enqueue_dealloc(QrtsAllctr* from, QrtsAllctr* owner, QrtsAlcType type, Uint32 flags, void* p);
// Queues a carrier that goes home on its creator's queue.
void qrts_alcu_enqueue_homecoming(QrtsAllctr* from, QrtsAllctr* orig, QrtsCarrier* crr);

// Scheduler-specific pre-allocators.
//
// For a small object that schedulers allocate and free at a high rate, one
// permanent, cache-aligned area is cut into one pool of fixed-size blocks
// per scheduler (or per thread of a named pre-allocator). The owner of a
// pool allocates and frees without any atomic operation; a block freed by
// another thread goes onto the owning pool's lock-free remote-free queue,
// which the owner drains while it allocates. When a pool is empty the caller
// falls back to the ordinary allocator with the object's memory type, so a
// pre-allocator never fails; its memory is never returned.
//
//   void* p = qrts_sspa_alloc(sspa, ix);
//   if (!p) p = qrts_alloc(type, size);
//   ...
//   qrts_sspa_free(sspa, my_ix_or_minus_1, p, type);
//
// The remote-free queue. Enqueuers link a block behind the queue's last
// pointer, a hint that may lag (blocks may be inserted anywhere after it);
// nobody waits for anybody. The owner takes blocks from `first` up to the
// unreferenced end only: the unreferenced end moves to an end candidate
// (the last pointer when the candidate was taken) once thread progress has
// reached the later value taken with it and the counter of unmanaged
// enqueuers in use then has drained, so no enqueuer can still be linking
// behind a block the owner takes. The marker, an element owning no block at
// the start of each pool, keeps the queue non-empty: the last real block can
// be taken once the marker has been put back behind it.
#pragma once

#include "base/qrts_base.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/thr/qrts_thr_progress.h"
#include "threads/include/internal/qthr_atomic.h"
#include "threads/include/internal/qthread.h"

// A block: its first word links it in the local free list (owner only) or in
// the remote-free queue (atomic).
struct QrtsSspaBlock {
    qthr_atomic next;  // QrtsSspaBlock*
};

struct QRTS_CACHE_ALIGNED QrtsSspaTailShared {
    QrtsSspaBlock marker;  // first in the pool: a pool pointer is a marker pointer
    qthr_atomic last;      // QrtsSspaBlock*; a hint, behind which enqueuers link
    qthr_atomic um_refc[2];  // unmanaged enqueuers active, per counter
    qthr_atomic32 um_refc_ix;  // the counter new unmanaged enqueuers use
};

// Written by the owner only.
struct QRTS_CACHE_ALIGNED QrtsSspaHead {
    int no_thr_progress_check;  // allocations since the last progress check, up to 10
    int used_marker;            // the marker is in the queue
    QrtsSspaBlock* first;       // oldest element not yet taken
    QrtsSspaBlock* unref_end;   // elements before it are out of enqueuers' reach
    struct {
        QrtsThrPrgrVal thr_progress;  // value to reach before unref_end moves
        int thr_progress_reached;
        int um_refc_ix;               // counter that must drain first
        QrtsSspaBlock* unref_end;     // end candidate
    } next;
};

// Written by the owner only.
struct QRTS_CACHE_ALIGNED QrtsSspaLocalFreeList {
    QrtsSspaBlock* first;
    QrtsSspaBlock* last;
    int cnt;
    int lim;  // at or below it the remote queue is examined
};

struct QrtsSspaPool {
    QrtsSspaTailShared tail;
    QrtsSspaHead head;
    QrtsSspaLocalFreeList local;
    // the blocks follow
};
static_assert(sizeof(QrtsSspaPool) == 3 * QRTS_CACHE_LINE_SIZE, "a pool header takes three cache lines");

// Fixed after creation.
struct QRTS_CACHE_ALIGNED QrtsSspa {
    char* first_blk;  // start of the first pool
    char* last_blk;   // end of the last pool
    Uint size;        // bytes from one pool to the next
    int nthreads;     // pools
    // Named pre-allocators only: the key under which a thread keeps its
    // pool index, and the source of pool indices.
    qthr_tsd_key tsd_key;
    qthr_atomic id_generator;
};
static_assert(sizeof(QrtsSspa) == QRTS_CACHE_LINE_SIZE, "the header takes one cache line");

// Without a name: one pool per scheduler (`nthreads` is ignored), pool i
// for scheduler i + 1. With a name: `nthreads` pools, the key of that name
// and an id generator at 0; each thread takes the next id as its pool index
// and keeps it under the key itself.
QrtsSspa* qrts_sspa_create(Uint blk_sz, int pa_size, int nthreads, const char* name);

// Blocks per pool and bytes per block of `blk_sz`-byte blocks.
int qrts_sspa_blocks_per_pool(int pa_size, int nthreads);
Uint qrts_sspa_aligned_block_size(Uint blk_sz);

QRTS_FORCE_INLINE QrtsSspaPool* qrts_sspa_pool(QrtsSspa* sspa, int ix)
{
    return (QrtsSspaPool*)(sspa->first_blk + (Uint)ix * sspa->size);
}

void qrts_sspa_remote_free(QrtsSspaPool* pool, QrtsSspaBlock* blk, int cinit);
QrtsSspaBlock* qrts_sspa_process_remote_frees(QrtsSspaPool* pool, QrtsSspaBlock* blk);

// A block of pool `ix`, or null. Only the pool's owner calls it.
QRTS_FORCE_INLINE void* qrts_sspa_alloc(QrtsSspa* sspa, int ix)
{
    QrtsSspaPool* pool = qrts_sspa_pool(sspa, ix);
    QrtsSspaBlock* blk = pool->local.first;
    if (blk) {
        // Relaxed: the local list is the owner's alone.
        pool->local.first = (QrtsSspaBlock*)qthr_atomic_read(&blk->next);
        pool->local.cnt--;
        if (!pool->local.first)
            pool->local.last = nullptr;
    }
    if (pool->local.cnt > pool->local.lim) {
        if (pool->head.no_thr_progress_check < 10)
            pool->head.no_thr_progress_check++;
    } else {
        blk = qrts_sspa_process_remote_frees(pool, blk);
    }
    return blk;
}

// Gives a block back: one outside the area to the ordinary allocator (as
// `type`), one of pool `ix` (the caller's own, -1 for none) to that pool's
// list, any other to its owner's remote-free queue.
QRTS_FORCE_INLINE void qrts_sspa_free(QrtsSspa* sspa, int ix, void* vblk, QrtsAlcType type)
{
    char* p = (char*)vblk;
    if (p < sspa->first_blk || p >= sspa->last_blk) {
        qrts_free(type, vblk);
        return;
    }
    int owner = (int)((Uint)(p - sspa->first_blk) / sspa->size);
    QrtsSspaPool* pool = qrts_sspa_pool(sspa, owner);
    QrtsSspaBlock* blk = (QrtsSspaBlock*)vblk;
    if (owner == ix) {
        qthr_atomic_set(&blk->next, (Sint)pool->local.first);
        if (!pool->local.first)
            pool->local.last = blk;
        pool->local.first = blk;
        pool->local.cnt++;
    } else {
        qrts_sspa_remote_free(pool, blk, owner - ix);
    }
}

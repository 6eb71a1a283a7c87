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
// The remote-free queue is the allocators' delayed-dealloc queue
// (drux/mem/qrts_alloc_dd.h): lock-free for the freeing threads, and the
// owner takes blocks from it only once thread progress guarantees that no
// freer still links behind them.
#pragma once

#include "base/qrts_base.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/mem/qrts_alloc_dd.h"
#include "drux/thr/qrts_thr_progress.h"
#include "threads/include/internal/qthr_atomic.h"
#include "threads/include/internal/qthread.h"

// A block: its first word links it in the local free list (owner only) or,
// as a delayed-dealloc element, in the remote-free queue.
struct QrtsSspaBlock {
    qthr_atomic next;  // QrtsSspaBlock*
};

// Written by the owner only.
struct QRTS_CACHE_ALIGNED QrtsSspaLocalFreeList {
    QrtsSspaBlock* first;
    QrtsSspaBlock* last;
    int cnt;
    int lim;  // at or below it the remote queue is examined
    int no_thr_progress_check;  // allocations since the last progress check, up to 10
};

// The remote-free queue is the allocators' delayed-dealloc queue
// (drux/mem/qrts_alloc_dd.h): its shared tail (with the marker first, so
// that a pool pointer is a marker pointer), the owner's head, then the
// local free list, one cache line each.
struct QrtsSspaPool {
    QrtsAlcDdQueue remote;
    QrtsSspaLocalFreeList local;
    // the blocks follow
};
static_assert(sizeof(QrtsSspaPool) == 3 * QRTS_CACHE_LINE_SIZE, "a pool header takes three cache lines");
static_assert(offsetof(QrtsSspaPool, remote.tail.marker) == 0, "the marker starts the pool");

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
    QRTS_ASSERT(ix >= 0 && ix < sspa->nthreads);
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
        if (pool->local.no_thr_progress_check < 10)
            pool->local.no_thr_progress_check++;
    } else {
        blk = qrts_sspa_process_remote_frees(pool, blk);
    }
    return blk;
}

// Whether the block lies in the pre-allocator's area (came from a pool).
QRTS_FORCE_INLINE int qrts_sspa_owns(const QrtsSspa* sspa, const void* vblk)
{
    const char* p = (const char*)vblk;
    return p >= sspa->first_blk && p < sspa->last_blk;
}

// Gives a block back: one outside the area to the ordinary allocator (as
// `type`), one of pool `ix` (the caller's own, -1 for none) to that pool's
// list, any other to its owner's remote-free queue.
QRTS_FORCE_INLINE void qrts_sspa_free(QrtsSspa* sspa, int ix, void* vblk, QrtsAlcType type)
{
    char* p = (char*)vblk;
    if (!qrts_sspa_owns(sspa, p)) {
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

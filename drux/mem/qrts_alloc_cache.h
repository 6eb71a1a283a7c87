// The small-block cache of an instance (QrtsAlcuCache): a free of a small
// block of the main carrier pushes the block on the list of its exact block
// size instead of merging it with its neighbours and indexing it, and the
// next request of that block size pops it again. The statistics count a
// cached block as freed (the caller updates them exactly as a free and an
// allocation do), so the numbers an instance reports never show the cache;
// what differs is placement: a request of a cached size gets the block freed
// last of that size rather than the block the strategy would choose.
//
// The cache is the owner's alone, like the rest of the instance. It is
// emptied (every cached block freed for good) before the instance creates a
// carrier because no free block fits, and before a block scan walks the main
// carrier; the instance's stop drops it with the main carrier.
#pragma once

#include "drux/mem/qrts_alloc_util.h"

// The cache class of a block size; QRTS_ALCU_CACHE_CLASSES and above when
// the cache does not keep blocks of that size. Block sizes are 8-byte units
// of at least min_block_size, so each class holds one size.
QRTS_FORCE_INLINE UWord qrts_alcu_cache_class(const QrtsAllctr* a, UWord blk_sz)
{
    return (blk_sz - a->min_block_size) >> 3;
}

// A cached block of exactly blk_sz bytes, taken off the cache; null when
// there is none.
QRTS_FORCE_INLINE QrtsBlock* qrts_alcu_cache_take(QrtsAllctr* a, UWord blk_sz)
{
    QrtsAlcuCache* cache = a->cache;
    UWord c = qrts_alcu_cache_class(a, blk_sz);
    if (!cache || c >= QRTS_ALCU_CACHE_CLASSES)
        return nullptr;
    QrtsBlock* blk = cache->head[c];
    if (blk) {
        cache->head[c] = *(QrtsBlock**)qrts_blk2umem(blk);
        cache->count[c]--;
        cache->blocks--;
    }
    return blk;
}

// Keeps the allocated block blk (of blk_sz bytes, in crr) in the cache;
// returns 0, leaving it alone, when the cache does not take it: a block of
// another carrier than the main one, of a size without class, or of a full
// class.
QRTS_FORCE_INLINE int qrts_alcu_cache_put(QrtsAllctr* a, QrtsBlock* blk, UWord blk_sz, QrtsCarrier* crr)
{
    QrtsAlcuCache* cache = a->cache;
    UWord c = qrts_alcu_cache_class(a, blk_sz);
    if (!cache || crr != a->main_carrier || c >= QRTS_ALCU_CACHE_CLASSES || cache->count[c] >= QRTS_ALCU_CACHE_DEPTH)
        return 0;
    *(QrtsBlock**)qrts_blk2umem(blk) = cache->head[c];
    cache->head[c] = blk;
    cache->count[c]++;
    cache->blocks++;
    return 1;
}

// Whether the instance holds cached blocks.
QRTS_FORCE_INLINE int qrts_alcu_cache_used(const QrtsAllctr* a) { return a->cache && a->cache->blocks; }

// Frees every cached block for good (merging and indexing it as a free
// does; the statistics counted it freed already).
void qrts_alcu_cache_flush(QrtsAllctr* a);

// Emptying the small-block cache of an instance.
#include "drux/mem/qrts_alloc_cache.h"

#include "drux/mem/qrts_alloc_internal.h"

void qrts_alcu_cache_flush(QrtsAllctr* a)
{
    if (!qrts_alcu_cache_used(a))
        return;
    QrtsAlcuCache* cache = a->cache;
    for (int c = 0; c < QRTS_ALCU_CACHE_CLASSES; c++) {
        while (QrtsBlock* blk = cache->head[c]) {
            // The link to the next cached block lies in this block's own user memory, so it is
            // read before the free, which may overwrite it.
            cache->head[c] = *(QrtsBlock**)qrts_blk2umem(blk);
            qrts_alcu_mbc_free_layout(a, blk, a->main_carrier);
        }
        cache->count[c] = 0;
    }
    cache->blocks = 0;
}

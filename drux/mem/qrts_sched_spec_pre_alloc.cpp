// Scheduler-specific pre-allocators: creation and the remote-free queue.
#include "drux/mem/qrts_sched_spec_pre_alloc.h"

#include "drux/thr/qrts_sched_counts.h"
#include "sys/posix/qrts_exit.h"

// Builds pools of fixed-size blocks in one permanent area and moves blocks freed by other threads
// back into their owner's pool. qrts_sspa_create rounds the block size up to a multiple of 8 (20
// becomes 24), lays out the pools and links each one's blocks into its local list. Other threads
// then put blocks on the pool's remote queue, and the owner drains it in small batches as it
// allocates. The local list has no lock, so only the owner may touch it.
Uint qrts_sspa_aligned_block_size(Uint blk_sz)
{
    return ((blk_sz - 1) & ~(Uint)7) + 8;
}

// Several pools get extra blocks: a quarter of the request each (at least
// one), shared out over the pools.
int qrts_sspa_blocks_per_pool(int pa_size, int nthreads)
{
    if (nthreads <= 0)
        return 0;
    if (nthreads == 1)
        return pa_size;
    // For pa_size 10 and 4 pools, extra is 9 / 4 + 1 = 3, and (10 + 12) / 4 gives 5 blocks per
    // pool, 20 in all.
    int extra = (pa_size - 1) / 4 + 1;
    return (pa_size + extra * nthreads) / nthreads;
}

static Uint line_round(Uint size)
{
    return (size + QRTS_CACHE_LINE_SIZE - 1) & ~(Uint)(QRTS_CACHE_LINE_SIZE - 1);
}

QrtsSspa* qrts_sspa_create(Uint blk_sz, int pa_size, int nthreads, const char* name)
{
    if (!name)
        nthreads = qrts_no_schedulers;
    Uint bsz = qrts_sspa_aligned_block_size(blk_sz);
    int blocks = qrts_sspa_blocks_per_pool(pa_size, nthreads);
    // Rounding to whole cache lines keeps neighbouring pools from sharing a line, so their owners
    // do not slow each other down.
    Uint pool_size = line_round(sizeof(QrtsSspaPool) + (Uint)blocks * bsz);
    char* p = (char*)qrts_alloc_permanent_cache_aligned(QRTS_ALC_T_PRE_ALLOC_DATA,
                                                        sizeof(QrtsSspa) + (Uint)nthreads * pool_size);
    QrtsSspa* sspa = (QrtsSspa*)p;
    sspa->first_blk = p + sizeof(QrtsSspa);
    // One past the last pool; ownership tests use it as an exclusive bound.
    sspa->last_blk = sspa->first_blk + (Uint)nthreads * pool_size;
    sspa->size = pool_size;
    sspa->nthreads = nthreads;
    // Without a name tsd_key stays unset and must not be used.
    if (name) {
        int res = qthr_tsd_key_create(&sspa->tsd_key, name);
        if (res != 0)
            qrts_thr_fatal_error(res, "create thread specific data key");
    }
    qthr_atomic_init(&sspa->id_generator, 0);

    for (int ix = 0; ix < nthreads; ix++) {
        QrtsSspaPool* pool = qrts_sspa_pool(sspa, ix);
        qrts_alc_dd_queue_init(&pool->remote);
        pool->local.no_thr_progress_check = 0;

        char* blk = (char*)pool + sizeof(QrtsSspaPool);
        pool->local.first = blocks > 0 ? (QrtsSspaBlock*)blk : nullptr;
        pool->local.last = nullptr;
        // Links the blocks in address order, with 0 ending the list. After the loop, last is the
        // final block, or null if there are none.
        for (int i = 0; i < blocks; i++, blk += bsz) {
            QrtsSspaBlock* b = (QrtsSspaBlock*)blk;
            qthr_atomic_init(&b->next, i + 1 < blocks ? (Sint)(blk + bsz) : 0);
            pool->local.last = b;
        }
        pool->local.cnt = blocks;
        // With 5 blocks the limit is 1, so the owner starts looking at the remote queue while it
        // still has a block in hand.
        pool->local.lim = blocks / 3;
    }
    // Everything above is written before any thread can find the area.
    qthr_full_barrier();
    return sspa;
}

void qrts_sspa_remote_free(QrtsSspaPool* pool, QrtsSspaBlock* blk, int cinit)
{
    qrts_alc_dd_enqueue(&pool->remote, (QrtsAlcDdElement*)blk, cinit);
}

// blk is the block the caller already took from the local list, or null if that was empty; it is
// returned unchanged unless null.
QrtsSspaBlock* qrts_sspa_process_remote_frees(QrtsSspaPool* pool, QrtsSspaBlock* blk)
{
    // Thread progress is checked on one call after ten that only count, which spreads its cost.
    // Allocations above the limit advance the same counter.
    if (pool->local.no_thr_progress_check < 10) {
        pool->local.no_thr_progress_check++;
    } else {
        pool->local.no_thr_progress_check = 0;
        qrts_alc_dd_check_incoming(&pool->remote);
    }

    // Move up to five blocks from the queue to the local list.
    QrtsSspaBlock* chain_first = nullptr;
    QrtsSspaBlock* chain_last = nullptr;
    int n = 0;
    // The cap bounds the work one allocation can do, however long the queue is.
    for (; n < 5; n++) {
        QrtsSspaBlock* b = (QrtsSspaBlock*)qrts_alc_dd_dequeue(&pool->remote);
        if (!b)
            break;
        if (chain_last)
            qthr_atomic_set(&chain_last->next, (Sint)b);
        else
            chain_first = b;
        chain_last = b;
    }
    if (chain_last) {
        // The last block's link must be cleared before the chain joins the local list, or the list
        // would run on into a stale pointer.
        qthr_atomic_set(&chain_last->next, 0);
        if (pool->local.last)
            qthr_atomic_set(&pool->local.last->next, (Sint)chain_first);
        else
            pool->local.first = chain_first;
        pool->local.last = chain_last;
        pool->local.cnt += n;
    }

    // Serves a caller that came with nothing from the blocks just moved; null is returned if the
    // queue gave none either.
    if (!blk && pool->local.first) {
        blk = pool->local.first;
        pool->local.first = (QrtsSspaBlock*)qthr_atomic_read(&blk->next);
        pool->local.cnt--;
        // first and last must become null together, because the append above tests last to tell
        // whether the list is empty.
        if (!pool->local.first)
            pool->local.last = nullptr;
    }
    return blk;
}

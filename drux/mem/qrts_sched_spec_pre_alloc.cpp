// Scheduler-specific pre-allocators: creation and the remote-free queue.
#include "drux/mem/qrts_sched_spec_pre_alloc.h"

#include "drux/proc/qrts_sched_settings.h"
#include "sys/posix/qrts_exit.h"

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
    Uint pool_size = line_round(sizeof(QrtsSspaPool) + (Uint)blocks * bsz);
    char* p = (char*)qrts_alloc_permanent_cache_aligned(QRTS_ALC_T_PRE_ALLOC_DATA,
                                                        sizeof(QrtsSspa) + (Uint)nthreads * pool_size);
    QrtsSspa* sspa = (QrtsSspa*)p;
    sspa->first_blk = p + sizeof(QrtsSspa);
    sspa->last_blk = sspa->first_blk + (Uint)nthreads * pool_size;
    sspa->size = pool_size;
    sspa->nthreads = nthreads;
    if (name) {
        int res = qthr_tsd_key_create(&sspa->tsd_key, name);
        if (res != 0)
            qrts_thr_fatal_error(res, "create thread specific data key");
    }
    qthr_atomic_init(&sspa->id_generator, 0);

    for (int ix = 0; ix < nthreads; ix++) {
        QrtsSspaPool* pool = qrts_sspa_pool(sspa, ix);
        QrtsSspaBlock* marker = &pool->tail.marker;
        qthr_atomic_init(&marker->next, 0);
        qthr_atomic_init(&pool->tail.last, (Sint)marker);
        qthr_atomic_init(&pool->tail.um_refc[0], 0);
        qthr_atomic_init(&pool->tail.um_refc[1], 0);
        qthr_atomic32_init(&pool->tail.um_refc_ix, 0);

        pool->head.no_thr_progress_check = 0;
        pool->head.used_marker = 1;
        pool->head.first = marker;
        pool->head.unref_end = marker;
        pool->head.next.thr_progress = qrts_thr_progress_current();
        pool->head.next.thr_progress_reached = 1;
        pool->head.next.um_refc_ix = 1;
        pool->head.next.unref_end = marker;

        char* blk = (char*)pool + sizeof(QrtsSspaPool);
        pool->local.first = blocks > 0 ? (QrtsSspaBlock*)blk : nullptr;
        pool->local.last = nullptr;
        for (int i = 0; i < blocks; i++, blk += bsz) {
            QrtsSspaBlock* b = (QrtsSspaBlock*)blk;
            qthr_atomic_init(&b->next, i + 1 < blocks ? (Sint)(blk + bsz) : 0);
            pool->local.last = b;
        }
        pool->local.cnt = blocks;
        pool->local.lim = blocks / 3;
    }
    // Everything above is written before any thread can find the area.
    qthr_full_barrier();
    return sspa;
}

void qrts_sspa_remote_free(QrtsSspaPool* pool, QrtsSspaBlock* blk, int cinit)
{
    // A thread that thread progress does not track announces itself on the
    // counter in use, so that the owner does not take blocks it may still
    // link behind.
    int um_refc_ix = qrts_thr_progress_um_enter(pool->tail.um_refc, &pool->tail.um_refc_ix);

    qthr_atomic_set(&blk->next, 0);
    // Acquire: the links of the element found are seen.
    QrtsSspaBlock* last = (QrtsSspaBlock*)qthr_atomic_read_acqb(&pool->tail.last);
    // Full barrier and release: the block's link is written before it is
    // linked in.
    Sint found = qthr_atomic_cmpxchg_mb(&last->next, (Sint)blk, 0);
    if (found == 0) {
        // Release: enqueuers that read the new last see its link.
        qthr_atomic_set_relb(&pool->tail.last, (Sint)blk);
    } else {
        // Something follows last: insert the block right behind it, moving
        // along the chain on every other failed attempt so that two
        // enqueuers do not keep colliding at the same link.
        int cnt = cinit;
        Sint exp = found;
        for (;;) {
            qthr_atomic_set(&blk->next, exp);
            found = qthr_atomic_cmpxchg_mb(&last->next, (Sint)blk, exp);
            if (found == exp)
                break;
            exp = found;
            if (cnt++ & 1) {
                last = (QrtsSspaBlock*)exp;
                exp = qthr_atomic_read_acqb(&last->next);
            }
        }
    }

    if (um_refc_ix >= 0) {
        // Release: the block is linked before the owner sees the count drop.
        qthr_atomic_dec_relb(&pool->tail.um_refc[um_refc_ix]);
    }
}

// The owner's thread-progress check: moves the unreferenced end when its
// candidate's conditions hold, puts the marker back behind the last block,
// and takes a new candidate.
static void sspa_progress_step(QrtsSspaPool* pool)
{
    QrtsSspaHead* head = &pool->head;
    QrtsSspaBlock* marker = &pool->tail.marker;
    // Acquire: the links up to the last element are seen.
    QrtsSspaBlock* last = (QrtsSspaBlock*)qthr_atomic_read_acqb(&pool->tail.last);
    if (last == marker && head->first == marker)
        return;  // empty
    if (!head->next.thr_progress_reached) {
        if (!qrts_thr_progress_has_reached(head->next.thr_progress))
            return;
        head->next.thr_progress_reached = 1;
    }
    // Acquire: every unmanaged enqueuer counted there has finished linking.
    if (qthr_atomic_read_acqb(&pool->tail.um_refc[head->next.um_refc_ix]) != 0)
        return;
    head->unref_end = head->next.unref_end;

    if (!head->used_marker && last == head->unref_end) {
        qthr_atomic_set(&marker->next, 0);
        // Full barrier and release: the marker's link is written first.
        if (qthr_atomic_cmpxchg_mb(&last->next, (Sint)marker, 0) == 0) {
            head->used_marker = 1;
            qthr_atomic_set_relb(&pool->tail.last, (Sint)marker);
        }
    }

    last = (QrtsSspaBlock*)qthr_atomic_read_acqb(&pool->tail.last);
    if (last != head->unref_end) {
        head->next.unref_end = last;
        head->next.thr_progress = qrts_thr_progress_later(nullptr);
        // Release: new unmanaged enqueuers count themselves on the counter
        // just seen at zero; the step waits for the other one.
        qthr_atomic32_set_relb(&pool->tail.um_refc_ix, head->next.um_refc_ix);
        head->next.thr_progress_reached = 0;
        head->next.um_refc_ix ^= 1;
    }
}

QrtsSspaBlock* qrts_sspa_process_remote_frees(QrtsSspaPool* pool, QrtsSspaBlock* blk)
{
    QrtsSspaHead* head = &pool->head;
    QrtsSspaBlock* marker = &pool->tail.marker;

    if (head->no_thr_progress_check < 10) {
        head->no_thr_progress_check++;
    } else {
        head->no_thr_progress_check = 0;
        sspa_progress_step(pool);
    }

    // Move up to five blocks from the queue to the local list.
    if (head->first != head->unref_end) {
        QrtsSspaBlock* b = head->first;
        QrtsSspaBlock* chain_first = nullptr;
        QrtsSspaBlock* chain_last = nullptr;
        int n = 0;
        while (b != head->unref_end && n < 5) {
            // Acquire: the link was written before the block was linked in.
            QrtsSspaBlock* next = (QrtsSspaBlock*)qthr_atomic_read_acqb(&b->next);
            if (b == marker) {
                head->used_marker = 0;
            } else {
                if (chain_last)
                    qthr_atomic_set(&chain_last->next, (Sint)b);
                else
                    chain_first = b;
                chain_last = b;
                n++;
            }
            b = next;
        }
        head->first = b;
        if (chain_last) {
            qthr_atomic_set(&chain_last->next, 0);
            if (pool->local.last)
                qthr_atomic_set(&pool->local.last->next, (Sint)chain_first);
            else
                pool->local.first = chain_first;
            pool->local.last = chain_last;
            pool->local.cnt += n;
        }
    }

    if (!blk && pool->local.first) {
        blk = pool->local.first;
        pool->local.first = (QrtsSspaBlock*)qthr_atomic_read(&blk->next);
        pool->local.cnt--;
        if (!pool->local.first)
            pool->local.last = nullptr;
    }
    return blk;
}

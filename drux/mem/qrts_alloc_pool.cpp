// The carrier pool: instances of one pool give poorly used multi-block
// carriers away (abandon) and take them over (fetch) instead of creating new
// ones. A carrier keeps its creator, which alone releases it.
//
// Each pool is a circular doubly linked list of carriers (their pool data)
// with a sentinel, shared without a lock. Every link change is made under
// the link's modification mark, set by compare-and-swap, in the fixed order
// predecessor's next, own next, successor's previous, own previous; a
// thread that finds a link marked by another backs off and reads again. A
// removed element gets deletion marks and a thread-progress value: threads
// still walking through it are done before it is reused or released, which
// is why only managed threads walk the pool.
//
// The owner word decides who touches a pooled carrier's blocks: a thread
// that marks it busy may free into it; no fetch takes a busy carrier.
#include <cerrno>
#include <sys/mman.h>

#include "drux/mem/qrts_alloc_internal.h"
#include "drux/mem/qrts_alloc_strategies.h"
#include "drux/mem/qrts_sys_malloc.h"

QrtsCarrier qrts_alcu_pool_sentinels[QRTS_ALC_A_COUNT];

#define MOD_MARK ((Sint)1)
#define DEL_MARK ((Sint)2)
#define MARKS (MOD_MARK | DEL_MARK)

// Carriers a fetch inspects at most.
#define QRTS_CPOOL_FETCH_LIMIT 100
// Free blocks of an abandoned carrier whose pages are given back at most.
#define QRTS_CPOOL_DISCARD_LIMIT 100

static inline QrtsCarrier* unmarked(Sint v) { return (QrtsCarrier*)(v & ~MARKS); }

void qrts_alcu_pool_init(void)
{
    for (QrtsCarrier& s : qrts_alcu_pool_sentinels) {
        qthr_atomic_init(&s.cpool.next, (Sint)&s);
        qthr_atomic_init(&s.cpool.prev, (Sint)&s);
    }
}

// Waits 1, 2, 4 ... 256 spins between reads.
struct Backoff {
    int n = 1;
    void wait()
    {
        for (int i = 0; i < n; i++)
            qthr_spin_body();
        if (n < 256)
            n <<= 1;
    }
};

// Sets the modification mark on a link that holds exactly `expect`.
static void mark_link(qthr_atomic* link, Sint expect)
{
    Backoff b;
    // Acquire: what the holder of the previous mark wrote is seen.
    while (qthr_atomic_cmpxchg_acqb(link, expect | MOD_MARK, expect) != expect)
        b.wait();
}

// ---------------------------------------------------------------------------
// The list

static void pool_stat_add(QrtsCarrier* crr, int sign)
{
    QrtsAllctr* orig = crr->cpool.orig_allctr;
    // Relaxed: statistics only; readers retry until two reads agree.
    for (int i = 0; i < QRTS_ALCU_NO_ALLOCATORS; i++) {
        if (crr->cpool.blocks[i]) {
            qthr_atomic_add(&orig->cpool.stat.no_blocks[i], sign * (Sint)crr->cpool.blocks[i]);
            qthr_atomic_add(&orig->cpool.stat.blocks_size[i], sign * (Sint)crr->cpool.blocks_size[i]);
        }
    }
    qthr_atomic_add(&orig->cpool.stat.carriers_size, sign * (Sint)qrts_crr_sz(crr));
}

// Links crr between pred and the successor pred_next names; pred's next link
// carries this thread's modification mark.
static void link_after_marked(QrtsCarrier* pred, Sint pred_next, QrtsCarrier* crr)
{
    QrtsCarrier* succ = unmarked(pred_next);
    // Relaxed: published by the release stores below.
    qthr_atomic_set(&crr->cpool.next, (Sint)succ);
    qthr_atomic_set(&crr->cpool.prev, (Sint)pred);
    mark_link(&succ->cpool.prev, (Sint)pred);
    // Release: the carrier's links and pool data are written before a
    // walker can step onto it.
    qthr_atomic_set_relb(&pred->cpool.next, (Sint)crr);
    qthr_atomic_set_relb(&succ->cpool.prev, (Sint)crr);
}

void qrts_alcu_cpool_insert(QrtsAllctr* a, QrtsCarrier* crr)
{
    pool_stat_add(crr, 1);
    // Relaxed: counted with the sizes above.
    qthr_atomic_inc(&crr->cpool.orig_allctr->cpool.stat.no_carriers);

    QrtsCarrier* sentinel = a->cpool.sentinel;
    // Find a predecessor past the first element, away from the fetchers that
    // start at the sentinel's previous end.
    QrtsCarrier* pred;
    Sint pred_next;
    // Acquire: the element's links are seen.
    QrtsCarrier* e = unmarked(qthr_atomic_read_acqb(&sentinel->cpool.next));
    for (;;) {
        if (e == sentinel) {
            Backoff b;
            for (;;) {
                pred_next = qthr_atomic_read_acqb(&sentinel->cpool.next);
                if (!(pred_next & MARKS) &&
                    qthr_atomic_cmpxchg_acqb(&sentinel->cpool.next, pred_next | MOD_MARK, pred_next) == pred_next)
                    break;
                b.wait();
            }
            pred = sentinel;
            break;
        }
        pred_next = qthr_atomic_read_acqb(&e->cpool.next);
        // Acquire: as mark_link.
        if (!(pred_next & MARKS) &&
            qthr_atomic_cmpxchg_acqb(&e->cpool.next, pred_next | MOD_MARK, pred_next) == pred_next) {
            pred = e;
            break;
        }
        e = unmarked(pred_next);
    }

    link_after_marked(pred, pred_next, crr);
}

void qrts_alcu_cpool_link_after(QrtsCarrier* pred, QrtsCarrier* crr)
{
    Backoff b;
    for (;;) {
        // Acquire: as mark_link.
        Sint pred_next = qthr_atomic_read_acqb(&pred->cpool.next);
        if (!(pred_next & MARKS) &&
            qthr_atomic_cmpxchg_acqb(&pred->cpool.next, pred_next | MOD_MARK, pred_next) == pred_next) {
            link_after_marked(pred, pred_next, crr);
            return;
        }
        b.wait();
    }
}

void qrts_alcu_cpool_delete(QrtsAllctr* a, QrtsCarrier* crr)
{
    qrts_alcu_cpool_unlink(crr);
    pool_stat_add(crr, -1);
    // Release: the sizes drop before the count does.
    qthr_atomic_dec_relb(&crr->cpool.orig_allctr->cpool.stat.no_carriers);
    (void)a;
}

void qrts_alcu_cpool_unlink(QrtsCarrier* crr)
{
    QrtsCarrier* pred;
    Backoff b;
    for (;;) {
        // Acquire: the predecessor's links are seen.
        pred = unmarked(qthr_atomic_read_acqb(&crr->cpool.prev));
        Sint found = qthr_atomic_cmpxchg_acqb(&pred->cpool.next, (Sint)crr | MOD_MARK, (Sint)crr);
        if (found == (Sint)crr)
            break;
        if (unmarked(found) == crr)
            b.wait();  // marked by another thread: wait for it
    }
    Sint next;
    Backoff b2;
    for (;;) {
        next = qthr_atomic_read_acqb(&crr->cpool.next);
        if (!(next & MARKS) && qthr_atomic_cmpxchg_acqb(&crr->cpool.next, next | MOD_MARK, next) == next)
            break;
        b2.wait();
    }
    QrtsCarrier* succ = unmarked(next);
    mark_link(&succ->cpool.prev, (Sint)crr);
    mark_link(&crr->cpool.prev, (Sint)pred);

    // Release: the neighbours' new links become visible with the unmarking.
    qthr_atomic_set_relb(&pred->cpool.next, (Sint)succ);
    qthr_atomic_set_relb(&succ->cpool.prev, (Sint)pred);
    // Relaxed: walkers that are on the element follow the old links, which
    // stay valid until thread progress has passed.
    qthr_atomic_set(&crr->cpool.next, (Sint)succ | DEL_MARK);
    qthr_atomic_set(&crr->cpool.prev, (Sint)pred | DEL_MARK);

    crr->cpool.thr_prgr = qrts_thr_progress_later(nullptr);
}

// ---------------------------------------------------------------------------
// Busy marks and owners

int qrts_alcu_mark_busy(QrtsAllctr* a, QrtsCarrier* crr)
{
    // Relaxed first read: the compare-and-swap decides.
    Sint w = qthr_atomic_read(&crr->allctr);
    for (;;) {
        if ((w & ~(Sint)(QRTS_CRR_BUSY | QRTS_CRR_HOMECOMING)) != ((Sint)a | (Sint)QRTS_CRR_IN_POOL) ||
            (w & QRTS_CRR_BUSY))
            return 0;
        // Acquire: blocks freed into the carrier by its last user are seen.
        Sint found = qthr_atomic_cmpxchg_acqb(&crr->allctr, w | (Sint)QRTS_CRR_BUSY, w);
        if (found == w)
            return 1;
        w = found;
    }
}

void qrts_alcu_clear_busy(QrtsAllctr* a, QrtsCarrier* crr)
{
    // Relaxed: a hint for fetchers, who re-check under the owner word.
    qthr_atomic_set(&crr->cpool.max_size, (Sint)a->largest_free_in_mbc(a, crr));
    // Release: the blocks freed in the carrier are written before another
    // instance can take it.
    qthr_atomic_read_band_relb(&crr->allctr, ~(Sint)QRTS_CRR_BUSY);
}

QrtsAllctr* qrts_alcu_get_used_allctr(QrtsAllctr* pref, int pref_lock, void* p, QrtsCarrier** busy_pcrr_pp)
{
    QrtsBlock* blk = qrts_umem2blk(p);
    if (busy_pcrr_pp)
        *busy_pcrr_pp = nullptr;
    if (qrts_is_sbc_blk(blk)) {
        // Single-block carriers never move.
        QrtsAllctr* owner = qrts_crr_owner(qrts_blk2sbc(blk), nullptr);
        if (owner == pref && pref_lock)
            qrts_alcu_lock(pref);
        return owner;
    }
    QrtsCarrier* crr = qrts_ablk2mbc(blk);
    for (;;) {
        UWord flags;
        QrtsAllctr* owner = qrts_crr_owner(crr, &flags);
        if (flags & QRTS_CRR_IN_POOL) {
            if (owner == pref && busy_pcrr_pp) {
                if (pref_lock)
                    qrts_alcu_lock(pref);
                if (qrts_alcu_mark_busy(pref, crr)) {
                    *busy_pcrr_pp = crr;
                    return pref;
                }
                if (pref_lock)
                    qrts_alcu_unlock(pref);
                continue;  // it changed meanwhile
            }
            return owner;
        }
        if (owner != pref)
            return owner;
        if (!pref_lock || !pref->thread_safe)
            return owner;
        // A shared instance may have given the carrier away while we were
        // not holding its lock: check again under it.
        qrts_alcu_lock(pref);
        if (qrts_crr_owner(crr, &flags) == pref && !(flags & QRTS_CRR_IN_POOL))
            return pref;
        qrts_alcu_unlock(pref);
    }
}

// ---------------------------------------------------------------------------
// Giving pages back

// Linux: MADV_FREE (the default advice) takes pages lazily; kernels without
// it refuse it with EINVAL, and MADV_DONTNEED is used from then on.
static qthr_atomic32 discard_advice_fallback;

void qrts_alcu_discard_range(byte* start, byte* end)
{
    UWord p = sys_page_size;
    if (end <= start || (UWord)(end - start) <= p)
        return;
    UWord s = ((UWord)start | (p - 1)) + 1;  // the first page boundary above start
    UWord e = (UWord)end & ~(p - 1);
    if (e <= s)
        return;
    // Relaxed: a once-only switch; any thread may see it late and retry.
    int advice = qthr_atomic32_read(&discard_advice_fallback) ? MADV_DONTNEED : qrts_madvise_discard_advice;
    if (madvise((void*)s, e - s, advice) != 0 && errno == EINVAL && advice != MADV_DONTNEED) {
        qthr_atomic32_set(&discard_advice_fallback, 1);
        madvise((void*)s, e - s, MADV_DONTNEED);
    }
}

static void discard_fblk(QrtsAllctr* a, QrtsBlock* fblk)
{
    UWord sz = qrts_mbc_fblk_sz(fblk);
    qrts_alcu_discard_range((byte*)fblk + a->min_block_size, (byte*)fblk + sz - sizeof(UWord));
}

void qrts_alcu_busy_pooled_free_followup(QrtsAllctr* a, QrtsCarrier* crr, QrtsBlock* fblk, UWord freed_start,
                                         UWord freed_end, int merged_prev, int merged_next)
{
    UWord p = sys_page_size;
    UWord fsz = qrts_mbc_fblk_sz(fblk);
    if (crr->cpool.total_blocks_size <= crr->cpool.discard_limit) {
        UWord start = freed_start + a->min_block_size;
        UWord end = freed_end - sizeof(UWord);
        if (merged_prev) {
            // The lower neighbour's pages may go too, below its node words.
            UWord lower = (start & ~(p - 1)) - p;
            if (lower >= (UWord)fblk + a->min_block_size && lower < start) {
                start = lower;
                end -= sizeof(UWord);
            }
        }
        if (merged_next) {
            UWord upper = (end | (p - 1)) + 1;
            if (upper < (UWord)fblk + fsz - sizeof(UWord))
                end = upper;
        }
        qrts_alcu_discard_range((byte*)start, (byte*)end);
    }
    if (crr->cpool.orig_allctr == a && crr->cpool.state == QRTS_CRR_STATE_WAS_POOLED &&
        fsz > qrts_rb_key(&crr->cpool.pooled)) {
        crr->cpool.pooled.hdr = fsz;
        qrts_aoff_larger_max_size(&crr->cpool.pooled);
    }
}

// ---------------------------------------------------------------------------
// Abandon

static void abandon_carrier(QrtsAllctr* a, QrtsCarrier* crr)
{
    qrts_alcu_stat_crr_remove(&a->mbcs, qrts_is_mseg_crr(crr), qrts_crr_sz(crr));
    for (int i = 0; i < QRTS_ALCU_NO_ALLOCATORS; i++) {
        a->mbcs.blocks[i].curr.no -= crr->cpool.blocks[i];
        a->mbcs.blocks[i].curr.size -= crr->cpool.blocks_size[i];
    }
    qrts_alcu_set_abandon_limit(a);
    qrts_alcu_unlink_carrier(&a->mbc_list.first, &a->mbc_list.last, crr);
    a->remove_mbc(a, crr);

    if (crr->cpool.total_blocks_size <= crr->cpool.discard_limit && a->first_free_in_mbc) {
        QrtsBlock* b = a->first_free_in_mbc(a, crr);
        for (int n = 0; b && n < QRTS_CPOOL_DISCARD_LIMIT; n++) {
            discard_fblk(a, b);
            b = a->next_free_in_mbc(a, crr, b);
        }
    }

    qrts_alcu_cpool_insert(a, crr);

    QrtsAllctr* orig = crr->cpool.orig_allctr;
    if (orig == a) {
        // Release: the carrier's blocks and the pool links are written
        // before a fetcher can take it; homecoming stays.
        qthr_atomic_read_bor_relb(&crr->allctr, (Sint)QRTS_CRR_IN_POOL);
        // Relaxed: max_size was published for this pooling just before.
        crr->cpool.pooled.hdr = (UWord)qthr_atomic_read(&crr->cpool.max_size);
        qrts_aoff_add_pooled_mbc(a, crr);
        crr->cpool.state = QRTS_CRR_STATE_WAS_POOLED;
    } else {
        Sint old = qthr_atomic_read(&crr->allctr);
        Sint want = (Sint)orig | (Sint)(QRTS_CRR_IN_POOL | QRTS_CRR_HOMECOMING);
        for (;;) {
            // Release: as above.
            Sint found = qthr_atomic_cmpxchg_relb(&crr->allctr, want, old);
            if (found == old)
                break;
            old = found;
        }
        if (!(old & QRTS_CRR_HOMECOMING))
            qrts_alcu_enqueue_homecoming(a, orig, crr);
    }
}

void qrts_alcu_abandon_if_due(QrtsAllctr* a, QrtsBlock* fblk, QrtsCarrier* crr)
{
    // Relaxed: a limit, checked again next time.
    if ((UWord)qthr_atomic_read(&a->cpool.stat.no_carriers) >= a->cpool.carrier_limit)
        return;
    if (crr == a->main_carrier || crr->cpool.total_blocks_size > crr->cpool.abandon_limit)
        return;
    if (crr->cpool.thr_prgr != QRTS_THR_PRGR_WAITING && !qrts_thr_progress_has_reached(crr->cpool.thr_prgr))
        return;
    UWord largest = a->largest_free_in_mbc(a, crr);
    if (largest < a->cpool.fblk_min_limit)
        return;
    // Relaxed: published by the owner word's release in abandon_carrier.
    qthr_atomic_set(&crr->cpool.max_size, (Sint)largest);
    abandon_carrier(a, crr);
    (void)fblk;
}

// ---------------------------------------------------------------------------
// Fetch

static inline UWord max_size_of(QrtsCarrier* crr)
{
    // Relaxed: a hint, re-checked by whoever takes the carrier.
    return (UWord)qthr_atomic_read(&crr->cpool.max_size);
}

// Clears in-pool of a carrier owned by a; the owner stays a.
static int take_own_pooled(QrtsAllctr* a, QrtsCarrier* crr, Sint w)
{
    // Full barrier: the carrier as its last user left it is seen, and no
    // fetcher takes it after this.
    return qthr_atomic_cmpxchg_mb(&crr->allctr, w & ~(Sint)QRTS_CRR_IN_POOL, w) == w;
}

QrtsCarrier* qrts_alcu_cpool_fetch(QrtsAllctr* a, UWord size)
{
    int budget = QRTS_CPOOL_FETCH_LIMIT;
    int spent = 0;
    QrtsCarrier* aside[QRTS_CPOOL_FETCH_LIMIT];
    int n_aside = 0;
    QrtsCarrier* found = nullptr;
    QrtsCarrier* sentinel = a->cpool.sentinel;

    // 1. The instance's own pooled carriers, the best one first.
    while (budget > 0) {
        QrtsCarrier* crr = qrts_aoff_lookup_pooled_mbc(a, size);
        if (!crr)
            break;
        qrts_aoff_remove_pooled_mbc(a, crr);
        budget--;
        spent = 1;
        // Acquire: the max size published with the owner word is seen.
        Sint w = qthr_atomic_read_acqb(&crr->allctr);
        if (w & QRTS_CRR_IN_POOL) {
            if (max_size_of(crr) < size) {
                // Used meanwhile by another instance: key it by what it has.
                crr->cpool.pooled.hdr = max_size_of(crr);
                qrts_aoff_add_pooled_mbc(a, crr);
                a->cpool.stat.skip_size++;
                continue;
            }
            if (w & QRTS_CRR_BUSY) {
                aside[n_aside++] = crr;
                a->cpool.stat.skip_busy++;
                continue;
            }
            if (take_own_pooled(a, crr, w)) {
                qrts_alcu_cpool_delete(a, crr);
                crr->cpool.state = QRTS_CRR_STATE_HOME;
                found = crr;
                break;
            }
            a->cpool.stat.skip_race++;
        } else {
            a->cpool.stat.skip_not_pooled++;
        }
        crr->cpool.state = QRTS_CRR_STATE_WAS_TRAITOR;
    }
    for (int i = 0; i < n_aside; i++)
        qrts_aoff_add_pooled_mbc(a, aside[i]);
    if (found)
        return found;
    if (budget == 0) {
        a->cpool.stat.fail_pooled++;
        return nullptr;
    }

    // 2. The entrance into the shared list: an own pooled carrier, or the
    //    sentinel's previous end.
    QrtsCarrier* entrance = nullptr;
    while (QrtsAlcuRbNode* root = a->cpool.pooled_tree) {
        QrtsCarrier* crr = (QrtsCarrier*)((byte*)root - offsetof(QrtsCarrier, cpool.pooled));
        // Acquire: as above.
        if (qthr_atomic_read_acqb(&crr->allctr) & QRTS_CRR_IN_POOL) {
            entrance = crr;
            break;
        }
        qrts_aoff_remove_pooled_mbc(a, crr);
        crr->cpool.state = QRTS_CRR_STATE_WAS_TRAITOR;
        spent = 1;
        if (--budget == 0) {
            a->cpool.stat.fail_pooled++;
            return nullptr;
        }
    }
    if (!entrance) {
        // Acquire: the element's links are seen.
        entrance = unmarked(qthr_atomic_read_acqb(&sentinel->cpool.prev));
        if (entrance == sentinel)
            entrance = nullptr;
    }

    // 3. The shared list, backwards from the entrance.
    if (entrance) {
        QrtsCarrier* crr = entrance;
        int sentinels_passed = 0;
        for (;;) {
            if (crr == sentinel) {
                if (++sentinels_passed == 2) {
                    a->cpool.stat.entrance_removed++;
                    break;
                }
            } else {
                spent = 1;
                if (max_size_of(crr) < size) {
                    a->cpool.stat.skip_size++;
                } else {
                    // Acquire: as above.
                    Sint w = qthr_atomic_read_acqb(&crr->allctr);
                    if ((w & QRTS_CRR_IN_POOL) && !(w & QRTS_CRR_BUSY)) {
                        // Full barrier: as take_own_pooled.
                        Sint want = (Sint)a | (w & (Sint)QRTS_CRR_HOMECOMING);
                        if (qthr_atomic_cmpxchg_mb(&crr->allctr, want, w) == w) {
                            qrts_alcu_cpool_delete(a, crr);
                            if (crr->cpool.orig_allctr == a) {
                                if (crr->cpool.state == QRTS_CRR_STATE_WAS_POOLED)
                                    qrts_aoff_remove_pooled_mbc(a, crr);
                                crr->cpool.state = QRTS_CRR_STATE_HOME;
                            }
                            return crr;
                        }
                        a->cpool.stat.skip_race++;
                    } else if (w & QRTS_CRR_BUSY) {
                        a->cpool.stat.skip_busy++;
                    } else {
                        a->cpool.stat.skip_race++;
                    }
                }
                if (--budget == 0) {
                    a->cpool.stat.fail_shared++;
                    return nullptr;
                }
            }
            // Acquire: the previous element's links are seen.
            crr = unmarked(qthr_atomic_read_acqb(&crr->cpool.prev));
            if (crr == entrance)
                break;
        }
    }

    // 4. Own empty carriers still waiting for thread progress.
    for (QrtsCarrier* crr = a->cpool.dc_list.last; crr; crr = crr->prev) {
        spent = 1;
        if (max_size_of(crr) >= size) {
            qrts_alcu_unlink_carrier(&a->cpool.dc_list.first, &a->cpool.dc_list.last, crr);
            a->link_free_block(a, qrts_mbc2first_blk(a, crr));
            return crr;
        }
        if (--budget == 0) {
            a->cpool.stat.fail_pend_dealloc++;
            return nullptr;
        }
    }
    if (spent)
        a->cpool.stat.fail++;
    return nullptr;
}

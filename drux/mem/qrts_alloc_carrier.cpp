// Carrier creation and destruction: the origin of a carrier, its size and
// header, pooled carriers fetched instead of new ones, carriers sent home to
// their creators, and own carriers whose release waits for thread progress.
#include "drux/mem/qrts_alloc_aux_work.h"
#include "drux/mem/qrts_alloc_internal.h"
#include "drux/mem/qrts_alloc_strategies.h"

// Sizes above this could overflow later size computations.
#define QRTS_ALCU_MAX_CARRIER_REQUEST (~(UWord)0 - ~(UWord)0 / 100)

// Appends at the tail, so a list runs from the carrier linked first to the one linked last. The
// carrier list, the single-block list and the pending-release list all use the same next and prev
// fields, so a carrier can be on only one of them at a time.
void qrts_alcu_link_carrier(QrtsCarrier** first, QrtsCarrier** last, QrtsCarrier* crr)
{
    crr->next = nullptr;
    crr->prev = *last;
    if (*last)
        (*last)->next = crr;
    else
        *first = crr;
    *last = crr;
}

// The carrier must be on the list given: a null prev or next is taken to mean the first or last
// place, and the list's end is overwritten accordingly. Removing the sole element leaves both ends
// null.
void qrts_alcu_unlink_carrier(QrtsCarrier** first, QrtsCarrier** last, QrtsCarrier* crr)
{
    if (crr->prev)
        crr->prev->next = crr->next;
    else
        *first = crr->next;
    if (crr->next)
        crr->next->prev = crr->prev;
    else
        *last = crr->prev;
    crr->next = crr->prev = nullptr;
}

// Divides instead of masking, so unit need not be a power of two: round_up(20, 8) is 27 / 8 * 8 =
// 24.
static inline UWord round_up(UWord x, UWord unit) { return (x + unit - 1) / unit * unit; }

// ---------------------------------------------------------------------------
// Creation

static QrtsBlock* fetched_carrier(QrtsAllctr* a, QrtsCarrier* crr, UWord blk_sz)
{
    qrts_alcu_stat_crr_add(&a->mbcs, qrts_is_mseg_crr(crr), qrts_crr_sz(crr));
    qrts_alcu_set_abandon_limit(a);
    // The carrier brought its block counts and sizes with it, by allocator type, so they are added
    // to this instance's figures, and the maxima are raised where the new sums exceed them.
    for (int i = 0; i < QRTS_ALCU_NO_ALLOCATORS; i++) {
        QrtsAlcuBlockStats* b = &a->mbcs.blocks[i];
        b->curr.no += crr->cpool.blocks[i];
        b->curr.size += crr->cpool.blocks_size[i];
        qrts_alcu_raise_max(&b->max, &b->curr);
    }
    a->cpool.stat.fetch++;
    qrts_alcu_link_carrier(&a->mbc_list.first, &a->mbc_list.last, crr);
    // The strategy must know the carrier before the search below, which looks through the
    // instance's carriers and not in crr by name.
    a->add_mbc(a, crr);
    return a->get_free_block(a, blk_sz, nullptr, 0);
}

static void init_pool_data(QrtsAllctr* a, QrtsCarrier* crr, UWord crr_sz)
{
    QrtsCarrierPoolData* p = &crr->cpool;
    p->homecoming_hdr = QRTS_BLK_THIS_FREE | QRTS_BLK_LAST;
    qthr_atomic_init(&p->homecoming_link, 0);
    qthr_atomic_init(&p->next, 0);
    qthr_atomic_init(&p->prev, 0);
    p->orig_allctr = a;
    p->thr_prgr = QRTS_THR_PRGR_WAITING;
    qthr_atomic_init(&p->max_size, 0);
    for (int i = 0; i < QRTS_ALCU_NO_ALLOCATORS; i++)
        p->blocks[i] = p->blocks_size[i] = 0;
    p->total_blocks_size = 0;
    p->state = QRTS_CRR_STATE_HOME;
    // Both limits are shares of the size the carrier really got, which is why this runs after the
    // allocation and not with the wanted size.
    if (qrts_alcu_cpool_enabled(a)) {
        p->abandon_limit = qrts_alcu_percent(crr_sz, a->cpool.util_limit);
        p->discard_limit = qrts_alcu_percent(crr_sz, a->cpool.in_pool_limit);
    } else {
        p->abandon_limit = p->discard_limit = 0;
    }
}

// Gets a carrier from the pool, the segment allocator or the system, in the order the flags and
// limits give, and returns null when none delivers. A new multiblock carrier comes back as one
// free block that is not yet linked in the strategy's index; a single-block carrier comes back
// with its block already marked and counted as allocated; a fetched one yields a block taken by
// the strategy's search.
QrtsBlock* qrts_alcu_create_carrier(QrtsAllctr* a, UWord umem_sz, UWord flags)
{
    if (!qrts_alcu_settings.sac) {
        flags |= QRTS_CFLG_FORCE_MSEG;
        flags &= ~(UWord)QRTS_CFLG_FORCE_SYS_ALLOC;
    }
    // The instance's own flags go on top of the caller's and the cleared ones win: a flag in both
    // sets ends up off.
    flags = (flags | a->crr_set_flgs) & ~a->crr_clr_flgs;
    if (umem_sz > QRTS_ALCU_MAX_CARRIER_REQUEST)
        return nullptr;
    int sbc = (flags & QRTS_CFLG_SBC) != 0;
    int main_crr = (flags & QRTS_CFLG_MAIN_CARRIER) != 0;
    UWord blk_sz = 0;
    // A main carrier is sized by mmbcs alone, so blk_sz stays 0 and umem_sz matters only for the
    // limit check above.
    if (main_crr) {
        if (a->mmbcs < a->min_mbc_size)
            a->mmbcs = a->min_mbc_size;
    } else {
        blk_sz = qrts_alcu_blk_sz(a, umem_sz);
    }

    a->cpool.disable_abandon = 1000;

    if (!sbc && !(flags & QRTS_CFLG_NO_CPOOL) && qrts_alcu_cpool_enabled(a) &&
        qrts_thr_progress_is_managed_thread()) {
        if (QrtsCarrier* crr = qrts_alcu_cpool_fetch(a, blk_sz))
            return fetched_carrier(a, crr, blk_sz);
    }

    // The limits only choose which origin is tried first. With the segment count already at its
    // limit the comparison is false and the system comes first, but if that fails, the loop below
    // still turns to the segment allocator unless system allocation is forced.
    int try_mseg;
    if (flags & QRTS_CFLG_FORCE_SYS_ALLOC)
        try_mseg = 0;
    else if (flags & QRTS_CFLG_FORCE_MSEG)
        try_mseg = 1;
    else
        try_mseg = qrts_mseg_no(&a->mseg_opt) < qrts_alcu_settings.mmc &&
                   (sbc ? a->sbcs.mseg.no < a->mmsbc : a->mbcs.mseg.no < a->mmmbc);

    QrtsCarrier* crr = nullptr;
    UWord crr_sz = 0;
    int mseg_tried = 0, sys_tried = 0;
    // Each origin gets one turn: a failure flips try_mseg, and a failure with the other origin
    // already tried, or with this one forced, returns null.
    while (!crr) {
        if (try_mseg) {
            if (mseg_tried)
                return nullptr;
            mseg_tried = 1;
            if (sbc) {
                crr_sz = blk_sz + QRTS_SBC_HEADER_SIZE;
            } else if (main_crr) {
                crr_sz = a->mmbcs;
            } else {
                crr_sz = a->next_mbc_size(a);
                if (crr_sz < blk_sz + a->mbc_header_size)
                    crr_sz = blk_sz + a->mbc_header_size;
            }
            if (!sbc && crr_sz > QRTS_MBC_MAX_SIZE)
                crr_sz = QRTS_MBC_MAX_SIZE;
            // The size goes in and out through got: the segment allocator may grant another size
            // than asked, and the granted one must go into the header, since release_carrier hands
            // that size back.
            Uint got = crr_sz;
            crr = (QrtsCarrier*)a->mseg_alloc(a, &got, sbc ? 0 : QRTS_MSEG_FLG_2POW);
            if (crr) {
                crr_sz = got;
                crr->chdr = crr_sz | QRTS_CRR_MSEG | (sbc ? QRTS_CRR_SBC : 0);
            } else if (sys_tried || (flags & QRTS_CFLG_FORCE_MSEG)) {
                return nullptr;
            } else {
                try_mseg = 0;
            }
        } else {
            if (sys_tried)
                return nullptr;
            sys_tried = 1;
            UWord want;
            if (sbc)
                want = blk_sz + QRTS_SBC_HEADER_SIZE;
            else if (main_crr)
                want = a->mmbcs;
            else
                want = blk_sz + a->mbc_header_size < a->smbcs ? a->smbcs : blk_sz + a->mbc_header_size;
            // With want 100001 and ycs 4096, exact is 100008 and the rounded size 102400. If the
            // system refuses 102400, the retry below asks for 100008; under QRTS_CFLG_FORCE_SIZE
            // both sizes are equal and there is no retry.
            UWord exact = round_up(want, 8);
            crr_sz = flags & QRTS_CFLG_FORCE_SIZE ? exact : round_up(want, qrts_alcu_settings.ycs);
            // When only the rounding to ycs passes the maximum, the exact size is used instead of
            // the cap.
            if (!sbc && crr_sz > QRTS_MBC_MAX_SIZE)
                crr_sz = exact > QRTS_MBC_MAX_SIZE ? QRTS_MBC_MAX_SIZE : exact;
            Uint got = crr_sz;
            crr = (QrtsCarrier*)a->sys_alloc(a, &got, !sbc);
            if (!crr && crr_sz > exact) {
                crr_sz = got = exact;
                crr = (QrtsCarrier*)a->sys_alloc(a, &got, !sbc);
            }
            if (crr) {
                // No QRTS_CRR_MSEG here: its absence makes release_carrier return the memory
                // through sys_dealloc.
                crr->chdr = crr_sz | (sbc ? QRTS_CRR_SBC : 0);
            } else if (mseg_tried || (flags & QRTS_CFLG_FORCE_SYS_ALLOC)) {
                return nullptr;
            } else {
                try_mseg = 1;
            }
        }
    }

    // Relaxed: no other thread can reach the carrier before it is pooled,
    // which publishes it.
    qthr_atomic_init(&crr->allctr, (Sint)a);

    if (sbc) {
        qrts_alcu_stat_crr_add(&a->sbcs, qrts_is_mseg_crr(crr), crr_sz);
        qrts_alcu_stat_blk_alloc(&a->sbcs, qrts_alcu_stat_ix(a), blk_sz);
        QrtsBlock* blk = qrts_sbc2blk(crr);
        blk->hdr = blk_sz | QRTS_SBC_BLK_FLAGS;
        qrts_alcu_link_carrier(&a->sbc_list.first, &a->sbc_list.last, crr);
        return blk;
    }

    qrts_alcu_stat_crr_add(&a->mbcs, qrts_is_mseg_crr(crr), crr_sz);
    qrts_alcu_set_abandon_limit(a);
    QrtsBlock* blk = qrts_mbc2first_blk(a, crr);
    // Block sizes are multiples of 8, as the low header bits hold flags: 900 bytes after the
    // header give a block of 896, and the last 4 stay unused.
    UWord fsz = (crr_sz - a->mbc_header_size) & ~(UWord)7;
    blk->hdr = fsz | QRTS_BLK_THIS_FREE | QRTS_BLK_LAST;
    // The strategy finds a free block's carrier through this field when it links the block, so it
    // must be set before the block is handed out.
    qrts_fblk_carrier(blk) = crr;
    if (main_crr)
        a->main_carrier = crr;
    init_pool_data(a, crr, crr_sz);
    qrts_alcu_link_carrier(&a->mbc_list.first, &a->mbc_list.last, crr);
    // The hook is optional. Address-order first fit enters the carrier in its tree here with an
    // empty block tree, as the free block is linked only later.
    if (a->creating_mbc)
        a->creating_mbc(a, crr);
    return blk;
}

// ---------------------------------------------------------------------------
// Destruction

static void release_carrier(QrtsAllctr* a, QrtsCarrier* crr, int is_mbc)
{
    // The hook runs first, while the carrier's memory still exists; the size is likewise read from
    // the header before the memory goes.
    if (is_mbc && a->destroying_mbc)
        a->destroying_mbc(a, crr);
    UWord sz = qrts_crr_sz(crr);
    if (qrts_is_mseg_crr(crr))
        a->mseg_dealloc(a, crr, sz, is_mbc ? QRTS_MSEG_FLG_2POW : 0);
    else
        a->sys_dealloc(a, crr, sz, is_mbc);
}

// Releases waiting carriers from the front of the list, at most ten a call, and returns whether it
// released any. need_thr_prgr and more_work may be null, but a caller that passes need_thr_prgr
// must pass thr_prgr_p too.
int qrts_alcu_check_pending_dealloc_carrier(QrtsAllctr* a, int* need_thr_prgr, QrtsThrPrgrVal* thr_prgr_p,
                                            int* more_work)
{
    int released = 0;
    QrtsCarrier* crr = a->cpool.dc_list.first;
    while (crr && released < 10) {
        if (!qrts_alcu_crr_thr_prgr_reached(crr))
            break;
        // Read before the unlink, which clears the field.
        QrtsCarrier* next = crr->next;
        qrts_alcu_unlink_carrier(&a->cpool.dc_list.first, &a->cpool.dc_list.last, crr);
        release_carrier(a, crr, 1);
        released++;
        crr = next;
    }
    // A carrier left over means either that its thread progress is still to come or that the cap
    // of ten was hit: with eleven ready, ten go and the eleventh sets more_work.
    if (crr) {
        if (!qrts_alcu_crr_thr_prgr_reached(crr)) {
            if (need_thr_prgr) {
                QrtsThrPrgrVal v = crr->cpool.thr_prgr;
                if (*thr_prgr_p == QRTS_THR_PRGR_WAITING || qrts_thr_progress_has_reached_this(v, *thr_prgr_p))
                    *thr_prgr_p = v;
                *need_thr_prgr = 1;
            }
        } else if (more_work) {
            *more_work = 1;
        }
    }
    return released > 0;
}

// Run by the carrier's creator, with the carrier empty and off the pool. It is released at once
// when thread progress allows, otherwise queued.
void qrts_alcu_schedule_dealloc_carrier(QrtsAllctr* a, QrtsCarrier* crr)
{
    if (crr->cpool.state != QRTS_CRR_STATE_HOME) {
        // A carrier in the creator's tree of pooled carriers must leave it before its memory can
        // go, or the tree would keep a dangling node.
        if (crr->cpool.state == QRTS_CRR_STATE_WAS_POOLED)
            qrts_aoff_remove_pooled_mbc(a, crr);
        crr->cpool.state = QRTS_CRR_STATE_HOME;
    }
    if (qrts_alcu_crr_thr_prgr_reached(crr)) {
        release_carrier(a, crr, 1);
        return;
    }
    // Threads may still walk the pool through it: release once thread
    // progress has passed. Meanwhile the pool fetch may take it back.
    QrtsBlock* blk = qrts_mbc2first_blk(a, crr);
    // Relaxed: only this instance reads it while the carrier is off the pool.
    qthr_atomic_set(&crr->cpool.max_size, (Sint)qrts_mbc_fblk_sz(blk));
    int was_empty = a->cpool.dc_list.first == nullptr;
    qrts_alcu_link_carrier(&a->cpool.dc_list.first, &a->cpool.dc_list.last, crr);
    // Older entries may be ready by now. The call may also release crr itself, so crr is not
    // touched after it.
    if (!was_empty)
        qrts_alcu_check_pending_dealloc_carrier(a, nullptr, nullptr, nullptr);
    // Makes the owning thread run its delayed-dealloc handling again, so that the queued carrier
    // is looked at even if no further free comes.
    qrts_alloc_aux_work_hooks.ensure_dd_call(a->ix);
}

// The block must be the carrier's first and only one, as the multiblock path finds the header just
// before it. A non-null *busy_pcrr_pp says that the carrier is in the pool and held busy by the
// caller; it is cleared here.
void qrts_alcu_destroy_carrier(QrtsAllctr* a, QrtsBlock* blk, QrtsCarrier** busy_pcrr_pp)
{
    if (qrts_is_sbc_blk(blk)) {
        QrtsCarrier* crr = qrts_blk2sbc(blk);
        qrts_alcu_stat_crr_remove(&a->sbcs, qrts_is_mseg_crr(crr), qrts_crr_sz(crr));
        // Reads the block's header, so it has to come before release_carrier.
        qrts_alcu_stat_blk_free(&a->sbcs, qrts_alcu_stat_ix(a), blk->hdr & QRTS_FBLK_SZ_MASK);
        qrts_alcu_unlink_carrier(&a->sbc_list.first, &a->sbc_list.last, crr);
        release_carrier(a, crr, 0);
        return;
    }

    QrtsCarrier* crr = (QrtsCarrier*)((byte*)blk - a->mbc_header_size);
    if (busy_pcrr_pp && *busy_pcrr_pp) {
        QRTS_ASSERT(*busy_pcrr_pp == crr);
        *busy_pcrr_pp = nullptr;
        // Release: the freed blocks are written before the carrier leaves
        // the pool; homecoming stays.
        qthr_atomic_read_band_relb(&crr->allctr, ~(Sint)(QRTS_CRR_IN_POOL | QRTS_CRR_BUSY));
        qrts_alcu_cpool_delete(a, crr);
    } else {
        // Only a carrier outside the pool is on this instance's list and in its strategy's tree;
        // fetched_carrier enters a pooled one there when it takes it over.
        qrts_alcu_unlink_carrier(&a->mbc_list.first, &a->mbc_list.last, crr);
        qrts_alcu_stat_crr_remove(&a->mbcs, qrts_is_mseg_crr(crr), qrts_crr_sz(crr));
        qrts_alcu_set_abandon_limit(a);
        if (a->remove_mbc)
            a->remove_mbc(a, crr);
    }

    if (!qrts_alcu_cpool_enabled(a)) {
        release_carrier(a, crr, 1);
        return;
    }
    QrtsAllctr* orig = crr->cpool.orig_allctr;
    if (orig != a) {
        // Send it home: its creator alone releases it.
        Sint old = qthr_atomic_read(&crr->allctr);
        for (;;) {
            // Release: the carrier's blocks and pool data are written before
            // the creator can see it come home.
            Sint found = qthr_atomic_cmpxchg_relb(&crr->allctr, (Sint)orig | (Sint)QRTS_CRR_HOMECOMING, old);
            if (found == old)
                break;
            // Another thread changed the word meanwhile: retry with the value found, so that old
            // ends up as the one really replaced.
            old = found;
        }
        // Only the exchange that newly sets the homecoming flag enqueues. With the flag already
        // there the carrier is still on its way home, and a second enqueue would link it twice.
        if (!(old & QRTS_CRR_HOMECOMING))
            qrts_alcu_enqueue_homecoming(a, orig, crr);
    } else if (!(qthr_atomic_read(&crr->allctr) & QRTS_CRR_HOMECOMING)) {
        qrts_alcu_schedule_dealloc_carrier(a, crr);
    }
}

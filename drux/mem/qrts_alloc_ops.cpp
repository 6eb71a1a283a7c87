// Allocation, reallocation and free: the framework's entry points and the
// paths behind them (single-block and multi-block blocks, reallocation in
// place or by moving, fixed-size lists, allocation tags, delayed
// deallocation of blocks freed by other threads).
#include <cstring>

#include "drux/mem/qrts_alloc_aoff_blocks.h"
#include "drux/mem/qrts_alloc_aux_work.h"
#include "drux/mem/qrts_alloc_cache.h"
#include "drux/mem/qrts_alloc_internal.h"
#include "drux/mem/qrts_alloc_strategies.h"
#include "drux/mem/qrts_alloc_thr.h"
#include "sys/posix/qrts_exit.h"

// Delayed-dealloc elements taken inside an allocator call, and per aux-work call.
#define QRTS_DD_OPS_LIMIT 2
#define QRTS_DD_AUX_LIMIT 20
// Fixed-size blocks a shrink pass frees per list.
#define QRTS_FIX_SHRINK_BATCH 30
// Differences at least this large are scaled down before a percentage test.
#define QRTS_ALCU_BIG_DIFF ((UWord)184467440737095516)

static inline UWord umin(UWord a, UWord b) { return a < b ? a : b; }

// The bytes the holder of a block may use.
static inline UWord payload_sz(const QrtsAllctr* a, const QrtsBlock* b)
{
    UWord hdr = qrts_blk_hdr_shared(b);
    UWord sz = (hdr & QRTS_BLK_FLAGS) == QRTS_SBC_BLK_FLAGS ? hdr & QRTS_FBLK_SZ_MASK : hdr & QRTS_MBC_ABLK_SZ_MASK;
    return sz - QRTS_ALCU_BLK_HDR_SZ - (a->atags ? 16 : 0);
}

// Requests that go to a single-block carrier: at or above sbct, or too large
// for any multi-block carrier.
static inline int wants_sbc(const QrtsAllctr* a, UWord size)
{
    return size >= a->sbct || qrts_alcu_blk_sz(a, size) > QRTS_MBC_MAX_SIZE - a->mbc_header_size;
}

// qrts_alcu_blk_sz for a short-path request: its instance keeps no tags.
QRTS_FORCE_INLINE UWord short_path_blk_sz(const QrtsAllctr* a, UWord size)
{
    QRTS_ASSERT(!a->atags);
    return qrts_alcu_blk_sz_tagged(a, size, 0);
}

static inline int fix_index(QrtsAlcType type)
{
    unsigned n = qrts_alc_type_number(type) & 255;
    return n >= QRTS_ALC_FIX_TYPE_FIRST && n < QRTS_ALC_FIX_TYPE_FIRST + QRTS_ALC_NO_FIXED_SIZES
               ? (int)(n - QRTS_ALC_FIX_TYPE_FIRST)
               : -1;
}

// The hold-off stays within 0-1000: an allocation raises it, a free lowers
// it, and each bounds it on its own side alone.
static inline void hold_off_raise(QrtsAllctr* a, int d)
{
    int v = a->cpool.disable_abandon + d;
    a->cpool.disable_abandon = v > 1000 ? 1000 : v;
}

static inline void hold_off_lower(QrtsAllctr* a, int d)
{
    int v = a->cpool.disable_abandon - d;
    a->cpool.disable_abandon = v < 0 ? 0 : v;
}

// ---------------------------------------------------------------------------
// Allocation tags

UWord (*qrts_alloc_tag_origin_hook)(UWord* detail) QRTS_LOW_WRITE;

static void set_alloc_tag(QrtsAllctr* a, void* p, QrtsAlcType type)
{
    QrtsBlock* b = qrts_umem2blk(p);
    UWord* tag = (UWord*)((byte*)b + qrts_blk_sz(b)) - 2;
    UWord detail = 0;
    const UWord origin = qrts_alloc_tag_origin_hook(&detail);
    b->hdr |= QRTS_BLK_TAGGED;
    tag[0] = (origin << 8) | (qrts_alc_type_number(type) & 255);
    tag[1] = detail;
}

// ---------------------------------------------------------------------------
// Multi-block blocks

// The strategy's block hooks. When the slots hold address-order first fit's
// hooks (aoff_blocks; the strategy of every kind in the carrier pool, so of
// most blocks) they are not called through the slots: an indirect call
// costs an emulator a lookup of its target. The search and the link of a
// block, one of which every allocation and free runs, are compiled in (no
// call, no saving of the registers their tree walks use); the unlink and
// the relink, which only splits and merges run, stay direct calls, as
// compiled in they crowded the registers of the common paths and cost more
// than the calls.
QRTS_FORCE_INLINE void link_free_block(QrtsAllctr* a, QrtsBlock* blk)
{
    if (a->aoff_blocks)
        qrts_aoff::link_free_block(a, blk);
    else
        a->link_free_block(a, blk);
}

QRTS_FORCE_INLINE void unlink_free_block(QrtsAllctr* a, QrtsBlock* blk)
{
    if (a->aoff_blocks)
        qrts_aoff_unlink_free_block(a, blk);
    else
        a->unlink_free_block(a, blk);
}

// The linked free block from gives way to the free block to (see
// relink_free_block); strategies without the hook unlink and link.
QRTS_FORCE_INLINE void relink_free_block(QrtsAllctr* a, QrtsBlock* from, QrtsBlock* to, UWord to_hdr)
{
    if (a->aoff_blocks) {
        qrts_aoff_relink_free_block(a, from, to, to_hdr);
        return;
    }
    if (a->relink_free_block) {
        a->relink_free_block(a, from, to, to_hdr);
        return;
    }
    unlink_free_block(a, from);
    to->hdr = to_hdr;
    link_free_block(a, to);
}

// Puts an allocated block into its carrier's and the instance's counts.
// The carrier's words are read before the instance's are written (see
// qrts_alcu_blk_stats_alloc).
QRTS_FORCE_INLINE void stat_mbc_blk_alloc(QrtsAllctr* a, QrtsCarrier* crr, UWord sz)
{
    const int ix = qrts_alcu_stat_ix(a);
    const UWord blocks = crr->cpool.blocks[ix] + 1, blocks_size = crr->cpool.blocks_size[ix] + sz,
                total = crr->cpool.total_blocks_size + sz;
    crr->cpool.blocks[ix] = blocks;
    crr->cpool.blocks_size[ix] = blocks_size;
    crr->cpool.total_blocks_size = total;
    qrts_alcu_blk_stats_alloc(a->mbc_stats, sz);
}

// Turns the free, unlinked block blk of crr (of size >= want) into an
// allocated block of size want, the rest (when large enough) into a linked
// free block. `linked`: a block to be split is still linked (as
// find_free_block leaves it), and the rest takes its index place.
QRTS_FORCE_INLINE void mbc_alloc_finalize(QrtsAllctr* a, QrtsBlock* blk, UWord want, QrtsCarrier* crr, int linked)
{
    UWord f = qrts_mbc_fblk_sz(blk);
    UWord flags = blk->hdr & (QRTS_BLK_PREV_FREE | QRTS_BLK_LAST);
    UWord offset = (((UWord)blk & ~(QRTS_ALCU_CARRIER_ALIGN - 1)) - (UWord)crr) >> QRTS_ALCU_CARRIER_ALIGN_SHIFT;
    QRTS_ASSERT(offset < ((UWord)1 << QRTS_MBC_ABLK_OFFSET_BITS) && f >= want);
    if (f - want >= a->min_block_size) {
        QrtsBlock* rest = qrts_next_blk(blk, want);
        UWord rsz = f - want;
        UWord rhdr = rsz | QRTS_BLK_THIS_FREE | (flags & QRTS_BLK_LAST);
        qrts_fblk_carrier(rest) = crr;
        if (linked) {
            relink_free_block(a, blk, rest, rhdr);
        } else {
            rest->hdr = rhdr;
            link_free_block(a, rest);
        }
        if (!(flags & QRTS_BLK_LAST))
            qrts_set_fblk_footer(rest, rsz);
        blk->hdr = want | (offset << QRTS_MBC_ABLK_OFFSET_SHIFT) | (flags & QRTS_BLK_PREV_FREE);
    } else {
        blk->hdr = f | (offset << QRTS_MBC_ABLK_OFFSET_SHIFT) | flags;
        if (!(flags & QRTS_BLK_LAST))
            qrts_blk_clear_prev_free(qrts_next_blk(blk, f));
        want = f;
    }
    stat_mbc_blk_alloc(a, crr, want);
}

void qrts_alcu_mbc_alloc_finalize(QrtsAllctr* a, QrtsBlock* blk, UWord want, QrtsCarrier* crr)
{
    mbc_alloc_finalize(a, blk, want, crr, 0);
}

// The multi-block allocation path past the cache.
//
// Ending here a search whose block is taken whole and passing any other case
// to a second function, so that the common case needs no stack frame, was
// measured on the allocator benchmark's mixed trace and rejected: the
// erasure of a tree node taken whole still needs saved registers, and a
// split then pays two frames.
static QRTS_NOINLINE void* mbc_alloc_search(QrtsAllctr* a, UWord size, UWord want)
{
    QrtsBlock* blk;
    if (a->aoff_blocks || a->find_free_block) {
        blk = a->aoff_blocks ? qrts_aoff::find_free_block(a, want) : a->find_free_block(a, want);
        if (blk) {
            mbc_alloc_finalize(a, blk, want, qrts_fblk_carrier(blk), 1);
            hold_off_raise(a, 8);
            return qrts_blk2umem(blk);
        }
    } else {
        blk = a->get_free_block(a, want, nullptr, 0);
    }
    if (!blk && qrts_alcu_cache_used(a)) {
        // The cached blocks may make room when merged with their neighbours:
        // no carrier is created for want while they could serve it.
        qrts_alcu_cache_flush(a);
        blk = a->get_free_block(a, want, nullptr, 0);
    }
    if (!blk) {
        blk = qrts_alcu_create_carrier(a, size, QRTS_CFLG_MBC);
        if (!blk) {
            // Last resort: a carrier of just this size from the malloc layer.
            blk = qrts_alcu_create_carrier(a, size,
                                           QRTS_CFLG_SBC | QRTS_CFLG_FORCE_SYS_ALLOC | QRTS_CFLG_FORCE_SIZE);
            return blk ? qrts_blk2umem(blk) : nullptr;
        }
    }
    mbc_alloc_finalize(a, blk, want, qrts_fblk_carrier(blk), 0);
    hold_off_raise(a, 8);
    return qrts_blk2umem(blk);
}

// A cached block of want bytes, counted as an allocation of that size; null
// when the cache has none.
QRTS_FORCE_INLINE void* cached_alloc(QrtsAllctr* a, UWord want)
{
    QrtsBlock* blk = qrts_alcu_cache_take(a, want);
    if (!blk)
        return nullptr;
    stat_mbc_blk_alloc(a, a->main_carrier, want);
    hold_off_raise(a, 8);
    return qrts_blk2umem(blk);
}

QRTS_FORCE_INLINE void* mbc_alloc(QrtsAllctr* a, UWord size)
{
    UWord want = qrts_alcu_blk_sz(a, size);
    if (void* p = cached_alloc(a, want))
        return p;
    return mbc_alloc_search(a, size, want);
}

// Takes an allocated block out of its carrier's and the instance's counts.
QRTS_FORCE_INLINE void stat_mbc_blk_free(QrtsAllctr* a, QrtsCarrier* crr, UWord sz, QrtsCarrier** busy_pcrr_pp)
{
    int ix = qrts_alcu_stat_ix(a);
    crr->cpool.blocks[ix]--;
    crr->cpool.blocks_size[ix] -= sz;
    crr->cpool.total_blocks_size -= sz;
    if (busy_pcrr_pp && *busy_pcrr_pp) {
        QrtsAllctr* orig = crr->cpool.orig_allctr;
        // Relaxed: statistics of the carrier's creator, read with retries.
        qthr_atomic_dec(&orig->cpool.stat.no_blocks[ix]);
        qthr_atomic_add(&orig->cpool.stat.blocks_size[ix], -(Sint)sz);
    } else {
        qrts_alcu_blk_stats_free(a->mbc_stats, sz);
    }
}

// Frees the block blk of crr, taken out of the counts already: merges it with
// its free neighbours and indexes the result, or destroys the carrier when it
// emptied.
static void mbc_free_layout(QrtsAllctr* a, QrtsBlock* blk, QrtsCarrier* crr, QrtsCarrier** busy_pcrr_pp)
{
    UWord sz = qrts_mbc_ablk_sz(blk);
    UWord freed_start = (UWord)blk, freed_end = (UWord)blk + sz;
    UWord last = blk->hdr & QRTS_BLK_LAST;
    QrtsBlock* prev = qrts_is_prev_free_blk(blk) ? qrts_prev_blk(blk) : nullptr;
    QrtsBlock* nxt = nullptr;
    if (!last) {
        QrtsBlock* n = qrts_next_blk(blk, sz);
        if (qrts_is_free_blk(n))
            nxt = n;
        else
            qrts_blk_set_prev_free(n);
    }
    if (prev) {
        sz += qrts_mbc_fblk_sz(prev);
        blk = prev;
    }
    if (nxt) {
        sz += qrts_mbc_fblk_sz(nxt);
        last = nxt->hdr & QRTS_BLK_LAST;
    }
    UWord hdr = sz | QRTS_BLK_THIS_FREE | last;

    if (last && blk == qrts_mbc2first_blk(a, crr) && crr != a->main_carrier) {
        if (prev)
            unlink_free_block(a, prev);
        if (nxt)
            unlink_free_block(a, nxt);
        blk->hdr = hdr;
        qrts_fblk_carrier(blk) = crr;
        qrts_alcu_destroy_carrier(a, blk, busy_pcrr_pp);
        return;
    }
    // The merged block takes the index place of a free neighbour it took in.
    qrts_fblk_carrier(blk) = crr;
    if (prev) {
        if (nxt)
            unlink_free_block(a, nxt);
        relink_free_block(a, prev, blk, hdr);
    } else if (nxt) {
        relink_free_block(a, nxt, blk, hdr);
    } else {
        blk->hdr = hdr;
        link_free_block(a, blk);
    }
    if (!last)
        qrts_set_fblk_footer(blk, sz);
    if (busy_pcrr_pp && *busy_pcrr_pp)
        qrts_alcu_busy_pooled_free_followup(a, crr, blk, freed_start, freed_end, prev != nullptr, nxt != nullptr);
    else
        qrts_alcu_check_abandon_carrier(a, blk, crr);
}

// mbc_free_layout for a carrier that is not a busy pooled one, of the block
// blk whose header reads hdr. A block between two allocated blocks, the most
// common free, is indexed inline: it becomes a free block of its own that its
// successor knows of. Any other block takes the general path.
QRTS_FORCE_INLINE void mbc_free_layout_unpooled(QrtsAllctr* a, QrtsBlock* blk, UWord hdr, QrtsCarrier* crr)
{
    UWord sz = hdr & QRTS_MBC_ABLK_SZ_MASK;
    QrtsBlock* nxt = qrts_next_blk(blk, sz);
    if (hdr & (QRTS_BLK_PREV_FREE | QRTS_BLK_LAST) || qrts_is_free_blk(nxt)) {
        mbc_free_layout(a, blk, crr, nullptr);
        return;
    }
    qrts_blk_set_prev_free(nxt);
    qrts_fblk_carrier(blk) = crr;
    blk->hdr = sz | QRTS_BLK_THIS_FREE;
    link_free_block(a, blk);
    qrts_set_fblk_footer(blk, sz);
    qrts_alcu_check_abandon_carrier(a, blk, crr);
}

// Frees the allocated block blk of crr for good; hdr: its header as read
// (by the carrier's owner, the header's only writer, so it still holds).
QRTS_FORCE_INLINE void mbc_free_in(QrtsAllctr* a, QrtsBlock* blk, UWord hdr, QrtsCarrier* crr,
                                   QrtsCarrier** busy_pcrr_pp)
{
    hold_off_lower(a, 10);
    stat_mbc_blk_free(a, crr, hdr & QRTS_MBC_ABLK_SZ_MASK, busy_pcrr_pp);
    if (busy_pcrr_pp && *busy_pcrr_pp)
        mbc_free_layout(a, blk, crr, busy_pcrr_pp);
    else
        mbc_free_layout_unpooled(a, blk, hdr, crr);
}

void qrts_alcu_mbc_free(QrtsAllctr* a, QrtsBlock* blk, QrtsCarrier** busy_pcrr_pp)
{
    mbc_free_in(a, blk, blk->hdr, qrts_ablk2mbc(blk), busy_pcrr_pp);
}

void qrts_alcu_mbc_free_layout(QrtsAllctr* a, QrtsBlock* blk, QrtsCarrier* crr)
{
    mbc_free_layout(a, blk, crr, nullptr);
}

// Puts the allocated mbc block blk of crr into the cache, counted as a
// free; 0 when the cache does not take it.
QRTS_FORCE_INLINE int cached_free_in(QrtsAllctr* a, QrtsBlock* blk, QrtsCarrier* crr)
{
    UWord sz = qrts_mbc_ablk_sz(blk);
    if (!qrts_alcu_cache_put(a, blk, sz, crr))
        return 0;
    hold_off_lower(a, 10);
    stat_mbc_blk_free(a, crr, sz, nullptr);  // the main carrier is never pooled
    return 1;
}

QRTS_FORCE_INLINE int cached_free(QrtsAllctr* a, QrtsBlock* blk)
{
    return cached_free_in(a, blk, qrts_ablk2mbc(blk));
}

// A free of a block of the instance: the cache keeps the small blocks of the
// main carrier (counted as freed), the rest are freed for good.
QRTS_FORCE_INLINE void mbc_free(QrtsAllctr* a, QrtsBlock* blk, QrtsCarrier** busy_pcrr_pp)
{
    if (!cached_free(a, blk))
        qrts_alcu_mbc_free(a, blk, busy_pcrr_pp);
}

// Moves the block's contents into the free block nblk (unlinked, of at least
// w bytes) and frees the old block.
static void* move_into(QrtsAllctr* a, QrtsBlock* blk, QrtsBlock* nblk, UWord w, UWord size)
{
    qrts_alcu_mbc_alloc_finalize(a, nblk, w, qrts_fblk_carrier(nblk));
    memcpy(qrts_blk2umem(nblk), qrts_blk2umem(blk), umin(payload_sz(a, blk), size));
    qrts_alcu_mbc_free(a, blk, nullptr);
    return qrts_blk2umem(nblk);
}

// Moves the block down into its free predecessor, taking the free successor
// too, and allocates w bytes at the predecessor.
static void* move_down(QrtsAllctr* a, QrtsBlock* blk, UWord o, UWord w)
{
    QrtsCarrier* crr = qrts_ablk2mbc(blk);
    QrtsBlock* prev = qrts_prev_blk(blk);
    UWord total = qrts_mbc_fblk_sz(prev) + o;
    UWord last = blk->hdr & QRTS_BLK_LAST;
    unlink_free_block(a, prev);
    QrtsBlock* nxt = last ? nullptr : qrts_next_blk(blk, o);
    if (nxt && qrts_is_free_blk(nxt)) {
        unlink_free_block(a, nxt);
        total += qrts_mbc_fblk_sz(nxt);
        last = nxt->hdr & QRTS_BLK_LAST;
        nxt = last ? nullptr : qrts_next_blk(nxt, qrts_mbc_fblk_sz(nxt));
    }
    // The ranges overlap: the contents slide down.
    memmove(qrts_blk2umem(prev), qrts_blk2umem(blk), umin(w, o) - QRTS_ALCU_BLK_HDR_SZ);
    stat_mbc_blk_free(a, crr, o, nullptr);
    // A free block of the merged size (its carrier word is payload now).
    prev->hdr = total | QRTS_BLK_THIS_FREE | last;
    if (nxt)
        qrts_blk_set_prev_free(nxt);  // as behind any free block, until the split decides
    qrts_alcu_mbc_alloc_finalize(a, prev, w, crr);
    hold_off_lower(a, 10);
    return qrts_blk2umem(prev);
}

QRTS_FORCE_INLINE void* mbc_realloc(QrtsAllctr* a, void* p, UWord size, QrtsCarrier** busy_pcrr_pp)
{
    QrtsBlock* blk = qrts_umem2blk(p);
    UWord o = qrts_mbc_ablk_sz(blk);
    UWord w = qrts_alcu_blk_sz(a, size);
    QrtsCarrier* crr = qrts_ablk2mbc(blk);
    int ix = qrts_alcu_stat_ix(a);

    if (busy_pcrr_pp && *busy_pcrr_pp) {
        // Never grow into a pooled carrier: move out of it.
        void* np = mbc_alloc(a, size);
        if (!np)
            return nullptr;
        memcpy(np, p, umin(payload_sz(a, blk), size));
        qrts_alcu_mbc_free(a, blk, busy_pcrr_pp);
        return np;
    }
    if (w == o)
        return p;

    UWord last = blk->hdr & QRTS_BLK_LAST;
    QrtsBlock* nxt = last ? nullptr : qrts_next_blk(blk, o);
    int next_free = nxt && qrts_is_free_blk(nxt);

    if (w < o) {
        UWord d = o - w, oo = o, dd = d;
        if (d >= QRTS_ALCU_BIG_DIFF) {
            oo /= 128;
            dd /= 128;
        }
        if (100 * dd > a->rmbcmt * oo) {
            QrtsBlock* cand = blk;
            UWord cand_sz = o;
            if (qrts_is_prev_free_blk(blk)) {
                cand = qrts_prev_blk(blk);
                cand_sz += qrts_mbc_fblk_sz(cand);
            }
            if (next_free)
                cand_sz += qrts_mbc_fblk_sz(nxt);
            QrtsBlock* nblk = a->get_free_block(a, w, cand, cand_sz);
            if (nblk)
                return move_into(a, blk, nblk, w, size);
            if (cand != blk)
                return move_down(a, blk, o, w);
        }
        // Shrink in place.
        if (next_free || d >= a->min_block_size) {
            blk->hdr = (blk->hdr & ~(QRTS_MBC_ABLK_SZ_MASK | QRTS_BLK_LAST)) | w;
            QrtsBlock* rest = qrts_next_blk(blk, w);
            UWord rsz = d;
            UWord rlast = last;
            if (next_free) {
                unlink_free_block(a, nxt);
                rsz += qrts_mbc_fblk_sz(nxt);
                rlast = nxt->hdr & QRTS_BLK_LAST;
            } else if (nxt) {
                qrts_blk_set_prev_free(nxt);
            }
            rest->hdr = rsz | QRTS_BLK_THIS_FREE | rlast;
            qrts_fblk_carrier(rest) = crr;
            if (!rlast)
                qrts_set_fblk_footer(rest, rsz);
            link_free_block(a, rest);
            crr->cpool.blocks_size[ix] -= d;
            crr->cpool.total_blocks_size -= d;
            a->mbcs.blocks[ix].curr.size -= d;
            hold_off_lower(a, 2);
            qrts_alcu_check_abandon_carrier(a, rest, crr);
        }
        return p;
    }

    // Grow in place into the free successor.
    if (next_free && o + qrts_mbc_fblk_sz(nxt) >= w) {
        UWord total = o + qrts_mbc_fblk_sz(nxt);
        UWord nlast = nxt->hdr & QRTS_BLK_LAST;
        unlink_free_block(a, nxt);
        UWord rem = total - w;
        if (rem < a->min_block_size) {
            blk->hdr = (blk->hdr & ~QRTS_MBC_ABLK_SZ_MASK) | total | nlast;
            if (!nlast)
                qrts_blk_clear_prev_free(qrts_next_blk(blk, total));
            w = total;
        } else {
            blk->hdr = (blk->hdr & ~QRTS_MBC_ABLK_SZ_MASK) | w;
            QrtsBlock* rest = qrts_next_blk(blk, w);
            rest->hdr = rem | QRTS_BLK_THIS_FREE | nlast;
            qrts_fblk_carrier(rest) = crr;
            if (!nlast)
                qrts_set_fblk_footer(rest, rem);
            link_free_block(a, rest);
        }
        crr->cpool.blocks_size[ix] += w - o;
        crr->cpool.total_blocks_size += w - o;
        a->mbcs.blocks[ix].curr.size += w - o;
        qrts_alcu_raise_max(&a->mbcs.blocks[ix].max, &a->mbcs.blocks[ix].curr);
        hold_off_lower(a, 2);
        return p;
    }

    // Grow elsewhere: down into a free predecessor when it holds the block.
    if (qrts_is_prev_free_blk(blk)) {
        QrtsBlock* prev = qrts_prev_blk(blk);
        UWord cand_sz = qrts_mbc_fblk_sz(prev) + o + (next_free ? qrts_mbc_fblk_sz(nxt) : 0);
        if (cand_sz >= w) {
            QrtsBlock* nblk = a->get_free_block(a, w, prev, cand_sz);
            if (nblk)
                return move_into(a, blk, nblk, w, size);
            return move_down(a, blk, o, w);
        }
    }
    void* np = mbc_alloc(a, size);
    if (!np)
        return nullptr;
    memcpy(np, p, umin(payload_sz(a, blk), size));
    qrts_alcu_mbc_free(a, blk, nullptr);
    return np;
}

// ---------------------------------------------------------------------------
// Single-block carriers

static UWord round_up(UWord x, UWord unit) { return (x + unit - 1) / unit * unit; }

// Puts a carrier that moved back into its list.
static void relink_moved(QrtsAllctr* a, QrtsCarrier* crr)
{
    if (crr->prev)
        crr->prev->next = crr;
    else
        a->sbc_list.first = crr;
    if (crr->next)
        crr->next->prev = crr;
    else
        a->sbc_list.last = crr;
}

static void* resize_sbc(QrtsAllctr* a, QrtsBlock* blk, UWord size)
{
    QrtsCarrier* crr = qrts_blk2sbc(blk);
    UWord old_crr_sz = qrts_crr_sz(crr);
    UWord old_blk_sz = qrts_blk_sz(blk);
    UWord b = qrts_alcu_blk_sz(a, size);
    UWord want = b + QRTS_SBC_HEADER_SIZE;
    UWord tagged = blk->hdr & QRTS_BLK_TAGGED;
    int mseg = qrts_is_mseg_crr(crr);
    int ix = qrts_alcu_stat_ix(a);
    qrts_alcu_stat_crr_remove(&a->sbcs, mseg, old_crr_sz);
    qrts_alcu_stat_blk_free(&a->sbcs, ix, old_blk_sz);

    Uint got;
    QrtsCarrier* ncrr;
    if (mseg) {
        got = round_up(want, QRTS_ALCU_CARRIER_ALIGN);
        ncrr = (QrtsCarrier*)a->mseg_realloc(a, crr, old_crr_sz, &got);
    } else {
        got = round_up(want, qrts_alcu_settings.ycs);
        ncrr = (QrtsCarrier*)a->sys_realloc(a, crr, &got, old_crr_sz, 0);
        if (!ncrr) {
            got = round_up(want, 8);
            ncrr = (QrtsCarrier*)a->sys_realloc(a, crr, &got, old_crr_sz, 0);
        }
    }
    if (ncrr) {
        ncrr->chdr = got | QRTS_CRR_SBC | (mseg ? QRTS_CRR_MSEG : 0);
        relink_moved(a, ncrr);
        QrtsBlock* nblk = qrts_sbc2blk(ncrr);
        nblk->hdr = b | QRTS_SBC_BLK_FLAGS | tagged;
        qrts_alcu_stat_crr_add(&a->sbcs, mseg, got);
        qrts_alcu_stat_blk_alloc(&a->sbcs, ix, b);
        return qrts_blk2umem(nblk);
    }
    // The other origin, by copying.
    QrtsBlock* nblk =
        qrts_alcu_create_carrier(a, size, QRTS_CFLG_SBC | (mseg ? QRTS_CFLG_FORCE_SYS_ALLOC : QRTS_CFLG_FORCE_MSEG));
    if (!nblk) {
        qrts_alcu_stat_crr_add(&a->sbcs, mseg, old_crr_sz);
        qrts_alcu_stat_blk_alloc(&a->sbcs, ix, old_blk_sz);
        return nullptr;
    }
    memcpy(qrts_blk2umem(nblk), qrts_blk2umem(blk), umin(old_blk_sz - QRTS_ALCU_BLK_HDR_SZ, b - QRTS_ALCU_BLK_HDR_SZ));
    qrts_alcu_unlink_carrier(&a->sbc_list.first, &a->sbc_list.last, crr);
    if (mseg)
        a->mseg_dealloc(a, crr, old_crr_sz, 0);
    else
        a->sys_dealloc(a, crr, old_crr_sz, 0);
    return qrts_blk2umem(nblk);
}

// ---------------------------------------------------------------------------
// Fixed-size lists

QRTS_FORCE_INLINE void* general_alloc(QrtsAllctr* a, UWord size)
{
    if (wants_sbc(a, size)) {
        QrtsBlock* blk = qrts_alcu_create_carrier(a, size, QRTS_CFLG_SBC);
        return blk ? qrts_blk2umem(blk) : nullptr;
    }
    return mbc_alloc(a, size);
}

// Frees a block for good in this instance: its carrier, or its mbc block.
QRTS_FORCE_INLINE void free_blk_for_good(QrtsAllctr* a, void* p, QrtsCarrier** busy_pcrr_pp)
{
    QrtsBlock* blk = qrts_umem2blk(p);
    if (qrts_is_sbc_blk(blk))
        qrts_alcu_destroy_carrier(a, blk, nullptr);
    else
        mbc_free(a, blk, busy_pcrr_pp);
}

static void fix_shrink_free(QrtsAllctr* a, QrtsAlcFixList* f, void* p);

static inline void* fix_pop(QrtsAlcFixList* f)
{
    void* p = f->list;
    f->list = *(void**)p;
    f->list_size--;
    return p;
}

static inline void fix_push(QrtsAlcFixList* f, void* p)
{
    *(void**)p = f->list;
    f->list = p;
    f->list_size++;
}

static void schedule_fix_shrink(QrtsAllctr* a)
{
    if (!a->fix_shrink_scheduled) {
        a->fix_shrink_scheduled = 1;
        qrts_alloc_aux_work_hooks.set_timeout(a->ix, QRTS_SSI_AUX_WORK_FIX_ALLOC_DEALLOC | QRTS_SSI_AUX_WORK_FIX_ALLOC_LOWER_LIM,
                                  1);
    }
}

static void fix_size_error(QrtsAlcType type, UWord size, UWord type_size)
{
    QRTS_INTERNAL_ERROR("%lu bytes asked of the fixed-size type %s of %lu bytes", (unsigned long)size,
                        qrts_alc_n2td[qrts_alc_type_number(type) & 255], (unsigned long)type_size);
}

// The common fixed-size allocation: a listed block when one is there and
// taking it leaves nothing else to do (no pending shrink, no block to free
// beyond the limit); null otherwise, with nothing changed.
QRTS_FORCE_INLINE void* fix_take_listed(QrtsAllctr* a, QrtsAlcFixList* f)
{
    if (!f->list)
        return nullptr;
    if (qrts_alcu_cpool_enabled(a)) {
        if (f->u.cpool.shrink_list > 0)
            return nullptr;
        void* p = fix_pop(f);
        if (f->list_size < f->u.cpool.min_list_size)
            f->u.cpool.min_list_size = (int)f->list_size;
        f->u.cpool.used++;
        return p;
    }
    if (f->u.nocpool.allocated > f->u.nocpool.limit && f->list_size > 1)
        return nullptr;
    f->u.nocpool.used++;
    return fix_pop(f);
}

// The fixed-size allocation fix_take_listed left: an empty list, a pending
// shrink, or a block to free beyond the limit.
static void* fix_alloc(QrtsAllctr* a, QrtsAlcFixList* f)
{
    if (qrts_alcu_cpool_enabled(a)) {
        if (f->list) {
            // A shrink is pending: one more listed block goes with this one.
            void* p = fix_pop(f);
            if (f->list_size < f->u.cpool.min_list_size)
                f->u.cpool.min_list_size = (int)f->list_size;
            f->u.cpool.used++;
            if (f->list) {
                f->u.cpool.shrink_list--;
                fix_shrink_free(a, f, fix_pop(f));
            } else {
                f->u.cpool.shrink_list = 0;
            }
            return p;
        }
        void* p = general_alloc(a, f->type_size);
        if (p) {
            f->u.cpool.allocated++;
            f->u.cpool.used++;
        }
        return p;
    }
    f->u.nocpool.used++;
    if (f->list) {
        void* p = fix_pop(f);
        if (f->list && f->u.nocpool.allocated > f->u.nocpool.limit) {
            free_blk_for_good(a, fix_pop(f), nullptr);
            f->u.nocpool.allocated--;
        }
        return p;
    }
    if (f->u.nocpool.limit < f->u.nocpool.used)
        f->u.nocpool.limit = f->u.nocpool.used;
    if (f->u.nocpool.max_used < f->u.nocpool.used)
        f->u.nocpool.max_used = f->u.nocpool.used;
    f->u.nocpool.allocated++;
    void* p = general_alloc(a, f->type_size);
    if (!p) {
        f->u.nocpool.allocated--;
        f->u.nocpool.used--;
    }
    return p;
}

static void fix_free(QrtsAllctr* a, QrtsAlcType type, Uint32 flags, int k, void* p, QrtsCarrier** busy_pcrr_pp)
{
    QrtsAlcFixList* f = &a->fix[k];
    if (qrts_alcu_cpool_enabled(a)) {
        if (!(flags & QRTS_ALC_DD_FIX_SHRINK))
            f->u.cpool.used--;
        if ((!busy_pcrr_pp || !*busy_pcrr_pp) && f->u.cpool.shrink_list == 0 &&
            f->list_size < QRTS_ALC_FIX_LIST_MAX) {
            fix_push(f, p);
            schedule_fix_shrink(a);
            return;
        }
        free_blk_for_good(a, p, busy_pcrr_pp);
        f->u.cpool.allocated--;
        if (busy_pcrr_pp && *busy_pcrr_pp) {
            qrts_alcu_clear_busy(a, *busy_pcrr_pp);
            *busy_pcrr_pp = nullptr;
        }
        if (f->u.cpool.shrink_list > 0 && f->list) {
            f->u.cpool.shrink_list--;
            fix_shrink_free(a, f, fix_pop(f));
        }
        return;
    }
    f->u.nocpool.used--;
    if (f->u.nocpool.allocated < f->u.nocpool.limit && f->list_size < QRTS_ALC_FIX_LIST_MAX) {
        fix_push(f, p);
        schedule_fix_shrink(a);
        return;
    }
    f->u.nocpool.allocated--;
    if (f->list && f->u.nocpool.allocated > f->u.nocpool.limit) {
        free_blk_for_good(a, fix_pop(f), nullptr);
        f->u.nocpool.allocated--;
    }
    free_blk_for_good(a, p, nullptr);
}

// A listed block of a pool-enabled instance freed for good: here when the
// instance still owns its carrier, else by the carrier's owner.
static void fix_shrink_free(QrtsAllctr* a, QrtsAlcFixList* f, void* p)
{
    QrtsCarrier* busy = nullptr;
    QrtsAllctr* used = qrts_is_sbc_blk(qrts_umem2blk(p)) ? a : qrts_alcu_get_used_allctr(a, 0, p, &busy);
    if (used != a) {
        qrts_alcu_enqueue_dealloc(a, used, f->type, QRTS_ALC_DD_FIX_SHRINK, p);
        return;
    }
    free_blk_for_good(a, p, &busy);
    f->u.cpool.allocated--;
    if (busy)
        qrts_alcu_clear_busy(a, busy);
}

unsigned qrts_alcu_fix_alloc_shrink(QrtsAllctr* a, unsigned flags)
{
    unsigned res = 0;
    qrts_alcu_lock(a);
    int flush = !(flags & QRTS_SSI_AUX_WORK_FIX_ALLOC_LOWER_LIM);
    int all_empty = 1;
    for (int k = 0; k < QRTS_ALC_NO_FIXED_SIZES; k++) {
        QrtsAlcFixList* f = &a->fix[k];
        if (qrts_alcu_cpool_enabled(a)) {
            if (flush) {
                f->u.cpool.shrink_list = (int)f->list_size;
            } else {
                f->u.cpool.shrink_list = f->u.cpool.min_list_size;
                f->u.cpool.min_list_size = (int)f->list_size;
            }
            for (int n = 0; f->list && f->u.cpool.shrink_list > 0 && (flush || n < QRTS_FIX_SHRINK_BATCH); n++) {
                f->u.cpool.shrink_list--;
                fix_shrink_free(a, f, fix_pop(f));
            }
            if (f->list && f->u.cpool.shrink_list > 0)
                res |= QRTS_SSI_AUX_WORK_FIX_ALLOC_DEALLOC;
        } else {
            if (flush) {
                f->u.nocpool.limit = 0;
                f->u.nocpool.max_used = f->u.nocpool.used;
            } else {
                f->u.nocpool.limit =
                    f->u.nocpool.max_used > f->u.nocpool.used ? f->u.nocpool.max_used : f->u.nocpool.used;
                f->u.nocpool.max_used = f->u.nocpool.used;
            }
            for (int n = 0; f->list && (flush || (f->u.nocpool.limit < f->u.nocpool.allocated &&
                                                   n < QRTS_FIX_SHRINK_BATCH));
                 n++) {
                free_blk_for_good(a, fix_pop(f), nullptr);
                f->u.nocpool.allocated--;
            }
            if (f->list && f->u.nocpool.limit < f->u.nocpool.allocated)
                res |= QRTS_SSI_AUX_WORK_FIX_ALLOC_DEALLOC;
        }
        if (f->list)
            all_empty = 0;
    }
    if (all_empty && a->fix_shrink_scheduled) {
        a->fix_shrink_scheduled = 0;
        qrts_alloc_aux_work_hooks.set_timeout(a->ix, QRTS_SSI_AUX_WORK_FIX_ALLOC_DEALLOC | QRTS_SSI_AUX_WORK_FIX_ALLOC_LOWER_LIM,
                                  0);
    }
    qrts_alcu_unlock(a);
    return res;
}

// ---------------------------------------------------------------------------
// The cores (the instance is owned or locked)

QRTS_FORCE_INLINE void* alloc_core(QrtsAllctr* a, QrtsAlcType type, UWord size)
{
    if (a->fix) {
        int k = fix_index(type);
        if (k >= 0) {
            QrtsAlcFixList* f = &a->fix[k];
            // A listed block serves any later request of its type: each must fit.
            if (size > f->type_size)
                fix_size_error(type, size, f->type_size);
            if (void* p = fix_take_listed(a, f))
                return p;
            return fix_alloc(a, f);
        }
    }
    return general_alloc(a, size);
}

QRTS_FORCE_INLINE void* do_alloc(QrtsAllctr* a, QrtsAlcType type, UWord size)
{
    if (size > QRTS_ALCU_MAX_REQUEST)
        return nullptr;
    a->calls.alloc++;
    void* p = alloc_core(a, type, size);
    if (p && a->atags)
        set_alloc_tag(a, p, type);
    return p;
}

QRTS_FORCE_INLINE void free_core(QrtsAllctr* a, QrtsAlcType type, Uint32 flags, void* p, QrtsCarrier** busy_pcrr_pp)
{
    a->calls.free++;
    if (a->fix) {
        int k = fix_index(type);
        if (k >= 0) {
            fix_free(a, type, flags, k, p, busy_pcrr_pp);
            return;
        }
    }
    free_blk_for_good(a, p, busy_pcrr_pp);
}

static void* realloc_core(QrtsAllctr* a, QrtsAlcType type, void* p, UWord size, QrtsCarrier** busy_pcrr_pp)
{
    QrtsBlock* blk = qrts_umem2blk(p);
    if (qrts_is_mbc_blk(blk)) {
        if (!wants_sbc(a, size))
            return mbc_realloc(a, p, size, busy_pcrr_pp);
        QrtsBlock* nblk = qrts_alcu_create_carrier(a, size, QRTS_CFLG_SBC);
        if (!nblk)
            return nullptr;
        memcpy(qrts_blk2umem(nblk), p, umin(payload_sz(a, blk), size));
        qrts_alcu_mbc_free(a, blk, busy_pcrr_pp);
        return qrts_blk2umem(nblk);
    }
    if (!wants_sbc(a, size)) {
        // Into a multi-block carrier when the carrier would waste too much.
        UWord used = size + QRTS_SBC_HEADER_SIZE + QRTS_ALCU_BLK_HDR_SZ;
        UWord unit = qrts_is_mseg_crr(qrts_blk2sbc(blk)) ? QRTS_ALCU_CARRIER_ALIGN : qrts_alcu_settings.ycs;
        UWord c = round_up(used, unit);
        UWord d = c - used;
        if (d >= QRTS_ALCU_BIG_DIFF) {
            c /= 128;
            d /= 128;
        }
        if (100 * d >= a->rsbcmt * c) {
            void* np = mbc_alloc(a, size);
            if (!np)
                return nullptr;
            memcpy(np, p, umin(payload_sz(a, blk), size));
            qrts_alcu_destroy_carrier(a, blk, nullptr);
            return np;
        }
    }
    return resize_sbc(a, blk, size);
}

static void* do_realloc(QrtsAllctr* a, QrtsAlcType type, void* p, UWord size, QrtsCarrier** busy_pcrr_pp)
{
    if (size > QRTS_ALCU_MAX_REQUEST)
        return nullptr;
    a->calls.realloc++;
    void* np = p ? realloc_core(a, type, p, size, busy_pcrr_pp) : alloc_core(a, type, size);
    if (np && a->atags)
        set_alloc_tag(a, np, type);
    return np;
}

// Allocate, copy, free; in place when no new block can be had.
static void* do_realloc_mv(QrtsAllctr* a, QrtsAlcType type, void* p, UWord size)
{
    if (!p)
        return do_realloc(a, type, p, size, nullptr);
    if (size > QRTS_ALCU_MAX_REQUEST)
        return nullptr;
    void* np = alloc_core(a, type, size);
    if (!np)
        return do_realloc(a, type, p, size, nullptr);
    a->calls.realloc++;
    memcpy(np, p, umin(payload_sz(a, qrts_umem2blk(p)), size));
    free_blk_for_good(a, p, nullptr);
    if (a->atags)
        set_alloc_tag(a, np, type);
    return np;
}

// ---------------------------------------------------------------------------
// Delayed deallocation

void qrts_alcu_enqueue_dealloc(QrtsAllctr* from, QrtsAllctr* owner, QrtsAlcType type, Uint32 flags, void* p)
{
    QrtsAlcDdElement* e = (QrtsAlcDdElement*)p;
    e->type = type;
    e->flags = flags;
    if (qrts_alc_dd_enqueue(&owner->dd_queue, e, owner->dd_ix - (from ? from->dd_ix : 0)))
        qrts_alloc_aux_work_hooks.notify_dd(owner->ix);
}

void qrts_alcu_enqueue_homecoming(QrtsAllctr* from, QrtsAllctr* orig, QrtsCarrier* crr)
{
    QrtsAlcDdElement* e = (QrtsAlcDdElement*)&crr->cpool.homecoming_link;
    if (qrts_alc_dd_enqueue(&orig->dd_queue, e, orig->dd_ix - (from ? from->dd_ix : 0)))
        qrts_alloc_aux_work_hooks.notify_dd(orig->ix);
}

// Free routing in the owner's thread: to the block's current owner, which
// may be another instance by now (the block then travels on).
static void dealloc_block(QrtsAllctr* a, QrtsAlcType type, Uint32 flags, void* p)
{
    QrtsBlock* blk = qrts_umem2blk(p);
    if (qrts_is_sbc_blk(blk)) {
        qrts_alcu_destroy_carrier(a, blk, nullptr);
        return;
    }
    QrtsCarrier* busy = nullptr;
    QrtsAllctr* used = qrts_alcu_get_used_allctr(a, 0, p, &busy);
    if (used != a) {
        if (flags & QRTS_ALC_DD_REDIRECTED)
            a->calls.free--;  // counted once, by the instance that frees it
        qrts_alcu_enqueue_dealloc(a, used, type, flags, p);
        return;
    }
    mbc_free(a, blk, &busy);
    if (busy)
        qrts_alcu_clear_busy(a, busy);
}

// A carrier coming home to its creator a.
static void handle_homecoming(QrtsAllctr* a, QrtsCarrier* crr)
{
    // Acquire: the carrier as its last user left it is seen.
    Sint w = qthr_atomic_read_acqb(&crr->allctr);
    if ((w & ~(Sint)QRTS_CRR_OWNER_FLAGS) == (Sint)a && !(w & QRTS_CRR_IN_POOL)) {
        // Home for good. Relaxed: nobody else holds the carrier now.
        qthr_atomic_set(&crr->allctr, (Sint)a);
        QrtsBlock* first = qrts_mbc2first_blk(a, crr);
        if ((first->hdr & QRTS_BLK_FLAGS) == (QRTS_BLK_THIS_FREE | QRTS_BLK_LAST))
            qrts_alcu_schedule_dealloc_carrier(a, crr);
        return;
    }
    for (;;) {
        // Relaxed: only the creator clears homecoming; the carrier's state
        // fields below are the creator's alone.
        Sint found = qthr_atomic_cmpxchg(&crr->allctr, w & ~(Sint)QRTS_CRR_HOMECOMING, w);
        if (found == w)
            break;
        w = found;
    }
    if (crr->cpool.state == QRTS_CRR_STATE_WAS_POOLED)
        qrts_aoff_remove_pooled_mbc(a, crr);
    if (w & QRTS_CRR_IN_POOL) {
        crr->cpool.pooled.hdr = (UWord)qthr_atomic_read(&crr->cpool.max_size);
        qrts_aoff_add_pooled_mbc(a, crr);
        crr->cpool.state = QRTS_CRR_STATE_WAS_POOLED;
    } else {
        crr->cpool.state = QRTS_CRR_STATE_WAS_TRAITOR;
    }
}

static void handle_dd_element(QrtsAllctr* a, QrtsAlcDdElement* e)
{
    if (qrts_blk_hdr_shared((QrtsBlock*)e - 1) == (QRTS_BLK_THIS_FREE | QRTS_BLK_LAST)) {
        handle_homecoming(a, (QrtsCarrier*)((byte*)e - offsetof(QrtsCarrier, cpool.homecoming_link)));
        return;
    }
    QrtsAlcType type = e->type;
    Uint32 flags = e->flags | QRTS_ALC_DD_REDIRECTED;
    a->calls.free++;
    int k = a->fix ? fix_index(type) : -1;
    if (k < 0) {
        dealloc_block(a, type, flags, e);
        return;
    }
    if (!qrts_alcu_cpool_enabled(a)) {
        fix_free(a, type, flags, k, e, nullptr);
        return;
    }
    QrtsCarrier* busy = nullptr;
    QrtsAllctr* used = qrts_alcu_get_used_allctr(a, 0, e, &busy);
    if (used != a) {
        a->calls.free--;
        qrts_alcu_enqueue_dealloc(a, used, type, flags, e);
        return;
    }
    fix_free(a, type, flags, k, e, &busy);
    if (busy)
        qrts_alcu_clear_busy(a, busy);
}

// Notes that the queue waits for thread progress (the earliest value wins).
static void note_thr_prgr(QrtsAllctr* a, int* need_thr_prgr, QrtsThrPrgrVal* thr_prgr_p)
{
    QrtsThrPrgrVal v = a->dd_queue.head.next.thr_progress;
    if (*thr_prgr_p == QRTS_THR_PRGR_WAITING || qrts_thr_progress_has_reached_this(v, *thr_prgr_p))
        *thr_prgr_p = v;
    *need_thr_prgr = 1;
}

// Processes the queue of a locked (or owned) instance: at most `limit`
// elements (no bound when limit is 0).
static int handle_queued(QrtsAllctr* a, int limit, int* need_thr_prgr, QrtsThrPrgrVal* thr_prgr_p, int* more_work)
{
    int done = 0, checked = 0, reported = 0, n = 0;
    while (limit == 0 || n < limit) {
        QrtsAlcDdElement* e = qrts_alc_dd_dequeue(&a->dd_queue);
        if (!e) {
            if (checked || !qrts_alc_dd_check_incoming(&a->dd_queue))
                break;
            checked = 1;
            if (need_thr_prgr && !a->dd_queue.head.next.thr_progress_reached) {
                note_thr_prgr(a, need_thr_prgr, thr_prgr_p);
                reported = 1;
            }
            continue;
        }
        handle_dd_element(a, e);
        n++;
        done = 1;
    }
    if (limit && n >= limit && qrts_alc_dd_has_takeable(&a->dd_queue)) {
        if (more_work)
            *more_work = 1;
        reported = 1;
    }
    if (need_thr_prgr && !reported && qrts_alc_dd_check_incoming(&a->dd_queue)) {
        if (!a->dd_queue.head.next.thr_progress_reached)
            note_thr_prgr(a, need_thr_prgr, thr_prgr_p);
        else if (more_work)
            *more_work = 1;
    }
    if (qrts_alcu_cpool_enabled(a) && qrts_alcu_check_pending_dealloc_carrier(a, need_thr_prgr, thr_prgr_p, more_work))
        done = 1;
    return done;
}

// Nothing queued, no carrier waiting for release.
QRTS_FORCE_INLINE int dd_idle(QrtsAllctr* a)
{
    return qrts_alc_dd_is_empty(&a->dd_queue) && !a->cpool.dc_list.first;
}

// The common case of every allocator call: a pass over the queue and the
// waiting carriers would do nothing. Nothing is takeable from the queue
// (qrts_alc_dd_waits), and no waiting carrier is due: the release check
// stops at the first one whose thread progress has not come. Queued blocks
// and carriers can wait long, while some managed thread passes no safe
// point; their release is left to the aux work that asked for it (which
// also learns from the pass what progress to wait for).
QRTS_FORCE_INLINE int nothing_to_take_back(QrtsAllctr* a)
{
    const QrtsCarrier* waiting = a->cpool.dc_list.first;
    return qrts_alc_dd_waits(&a->dd_queue) && (!waiting || !qrts_alcu_crr_thr_prgr_reached(waiting));
}

// The same, at once done when idle.
QRTS_FORCE_INLINE int handle_delayed_dealloc(QrtsAllctr* a, int limit, int* need_thr_prgr, QrtsThrPrgrVal* thr_prgr_p,
                                             int* more_work)
{
    if (dd_idle(a))
        return 0;
    return handle_queued(a, limit, need_thr_prgr, thr_prgr_p, more_work);
}

int qrts_alcu_check_delayed_dealloc(QrtsAllctr* a, int limited, int* need_thr_prgr, QrtsThrPrgrVal* thr_prgr_p,
                                    int* more_work)
{
    qrts_alcu_lock(a);
    int done = handle_delayed_dealloc(a, limited ? QRTS_DD_AUX_LIMIT : 0, need_thr_prgr, thr_prgr_p, more_work);
    qrts_alcu_unlock(a);
    return done;
}

// ---------------------------------------------------------------------------
// Entry points

void* qrts_alcu_alloc(QrtsAlcType type, void* extra, Uint size)
{
    return do_alloc((QrtsAllctr*)extra, type, size);
}

void* qrts_alcu_realloc(QrtsAlcType type, void* extra, void* ptr, Uint size)
{
    return do_realloc((QrtsAllctr*)extra, type, ptr, size, nullptr);
}

void* qrts_alcu_realloc_mv(QrtsAlcType type, void* extra, void* ptr, Uint size)
{
    return do_realloc_mv((QrtsAllctr*)extra, type, ptr, size);
}

void qrts_alcu_free(QrtsAlcType type, void* extra, void* ptr)
{
    if (ptr)
        free_core((QrtsAllctr*)extra, type, 0, ptr, nullptr);
}

void* qrts_alcu_alloc_ts(QrtsAlcType type, void* extra, Uint size)
{
    QrtsAllctr* a = (QrtsAllctr*)extra;
    qthr_mutex_lock(&a->mutex);
    void* p = do_alloc(a, type, size);
    qthr_mutex_unlock(&a->mutex);
    return p;
}

void* qrts_alcu_realloc_ts(QrtsAlcType type, void* extra, void* ptr, Uint size)
{
    QrtsAllctr* a = (QrtsAllctr*)extra;
    qthr_mutex_lock(&a->mutex);
    void* p = do_realloc(a, type, ptr, size, nullptr);
    qthr_mutex_unlock(&a->mutex);
    return p;
}

void* qrts_alcu_realloc_mv_ts(QrtsAlcType type, void* extra, void* ptr, Uint size)
{
    QrtsAllctr* a = (QrtsAllctr*)extra;
    qthr_mutex_lock(&a->mutex);
    void* p = do_realloc_mv(a, type, ptr, size);
    qthr_mutex_unlock(&a->mutex);
    return p;
}

void qrts_alcu_free_ts(QrtsAlcType type, void* extra, void* ptr)
{
    if (!ptr)
        return;
    QrtsAllctr* a = (QrtsAllctr*)extra;
    qthr_mutex_lock(&a->mutex);
    free_core(a, type, 0, ptr, nullptr);
    qthr_mutex_unlock(&a->mutex);
}

// The calling thread's instance of a kind with several.
static inline QrtsAllctr* thread_allctr(void* extra)
{
    QrtsAllctrThrSpec* tspec = (QrtsAllctrThrSpec*)extra;
    int ix = qrts_thr_alloc_ix();
    return tspec->allctr[ix < tspec->size ? ix : 0];
}

void* qrts_alcu_alloc_thr_spec(QrtsAlcType type, void* extra, Uint size)
{
    QrtsAllctr* a = thread_allctr(extra);
    qrts_alcu_lock(a);
    void* p = do_alloc(a, type, size);
    qrts_alcu_unlock(a);
    return p;
}

void* qrts_alcu_realloc_thr_spec(QrtsAlcType type, void* extra, void* ptr, Uint size)
{
    QrtsAllctr* a = thread_allctr(extra);
    qrts_alcu_lock(a);
    void* p = do_realloc(a, type, ptr, size, nullptr);
    qrts_alcu_unlock(a);
    return p;
}

void* qrts_alcu_realloc_mv_thr_spec(QrtsAlcType type, void* extra, void* ptr, Uint size)
{
    QrtsAllctr* a = thread_allctr(extra);
    qrts_alcu_lock(a);
    void* p = do_realloc_mv(a, type, ptr, size);
    qrts_alcu_unlock(a);
    return p;
}

void qrts_alcu_free_thr_spec(QrtsAlcType type, void* extra, void* ptr)
{
    if (!ptr)
        return;
    QrtsAllctr* a = thread_allctr(extra);
    qrts_alcu_lock(a);
    free_core(a, type, 0, ptr, nullptr);
    qrts_alcu_unlock(a);
}

// The preferred instance serves a request at once from its cache: it is
// owned (not locked), has no fixed-size lists, no tags to write and nothing
// queued. Kept apart from the full paths, which need a stack frame.
QRTS_FORCE_INLINE int pref_takes_cached(QrtsAllctr* pref) { return pref->short_path_limit != 0; }

static QRTS_NOINLINE void* alloc_thr_pref(QrtsAlcType type, QrtsAllctr* pref, Uint size)
{
    qrts_alcu_lock(pref);
    int freed = handle_delayed_dealloc(pref, QRTS_DD_OPS_LIMIT, nullptr, nullptr, nullptr);
    void* p = do_alloc(pref, type, size);
    if (!p && freed) {
        handle_delayed_dealloc(pref, QRTS_DD_OPS_LIMIT, nullptr, nullptr, nullptr);
        p = do_alloc(pref, type, size);
    }
    qrts_alcu_unlock(pref);
    return p;
}

void* qrts_alcu_alloc_thr_pref(QrtsAlcType type, void* extra, Uint size)
{
    QrtsAllctr* pref = thread_allctr(extra);
    if (size < pref->short_path_limit && nothing_to_take_back(pref)) {
        // What do_alloc would do for an mbc block, its other cases ruled out
        // above: the cache, then the search, each tried once.
        UWord want = short_path_blk_sz(pref, size);
        pref->calls.alloc++;
        if (void* p = cached_alloc(pref, want))
            return p;
        return mbc_alloc_search(pref, size, want);
    }
    return alloc_thr_pref(type, pref, size);
}

// The main carrier never changes hands: its blocks are the instance's.
QRTS_FORCE_INLINE int in_main_carrier(const QrtsAllctr* a, QrtsBlock* blk)
{
    return qrts_is_mbc_blk(blk) && qrts_ablk2mbc(blk) == a->main_carrier;
}

// An owned instance's own mbc block outside the pool: what the owner lookup
// would find, read without the call. Only the owner thread changes the owner
// word of a carrier it holds outside the pool, so the word read here stands
// while the block is freed.
QRTS_FORCE_INLINE int owned_outside_pool(const QrtsAllctr* a, QrtsBlock* blk)
{
    UWord flags;
    return !a->thread_safe && qrts_is_mbc_blk(blk) && qrts_crr_owner(qrts_ablk2mbc(blk), &flags) == a &&
           !(flags & QRTS_CRR_IN_POOL);
}

// The carrier crr of an mbc block is the owned instance pref's own: its
// main carrier, or a carrier it holds outside the pool (as in
// owned_outside_pool, the owner word stands while pref's thread uses it).
QRTS_FORCE_INLINE int own_carrier(const QrtsAllctr* pref, QrtsCarrier* crr)
{
    UWord flags;
    return crr == pref->main_carrier || (qrts_crr_owner(crr, &flags) == pref && !(flags & QRTS_CRR_IN_POOL));
}

static QRTS_NOINLINE void free_thr_pref(QrtsAlcType type, QrtsAllctr* pref, void* ptr)
{
    QrtsBlock* blk = qrts_umem2blk(ptr);
    if (in_main_carrier(pref, blk) || owned_outside_pool(pref, blk)) {
        qrts_alcu_lock(pref);
        free_core(pref, type, 0, ptr, nullptr);
        qrts_alcu_unlock(pref);
        return;
    }
    QrtsCarrier* busy = nullptr;
    QrtsAllctr* used = qrts_alcu_get_used_allctr(pref, 1, ptr, &busy);
    if (used != pref) {
        // Not ours: the owner frees it on its own thread.
        qrts_alcu_enqueue_dealloc(pref, used, type, 0, ptr);
        return;
    }
    free_core(pref, type, 0, ptr, &busy);
    if (busy)
        qrts_alcu_clear_busy(pref, busy);
    qrts_alcu_unlock(pref);
}

void qrts_alcu_free_thr_pref(QrtsAlcType type, void* extra, void* ptr)
{
    if (!ptr)
        return;
    QrtsAllctr* pref = thread_allctr(extra);
    QrtsBlock* blk = qrts_umem2blk(ptr);
    // One read of the header tells the block's kind and its carrier.
    const UWord hdr = qrts_blk_hdr_shared(blk);
    if (pref_takes_cached(pref) && !qrts_is_sbc_hdr(hdr)) {
        // What free_thr_pref and free_core would do for an mbc block of the
        // owned instance, its other cases ruled out above, with the carrier
        // found once: the cache for a block of the main carrier, else the
        // free for good in the main carrier or a carrier the instance holds
        // outside the pool.
        QrtsCarrier* crr = qrts_ablk_hdr2mbc(blk, hdr);
        const bool in_main = crr == pref->main_carrier;  // read once, before the owner word
        if (in_main || own_carrier(pref, crr)) {
            pref->calls.free++;
            if (!in_main || !cached_free_in(pref, blk, crr))
                mbc_free_in(pref, blk, hdr, crr, nullptr);
            return;
        }
    }
    free_thr_pref(type, pref, ptr);
}

void qrts_alcu_free_list_thr_pref(QrtsAlcType type, void* extra, void* first)
{
    QrtsAllctr* pref = thread_allctr(extra);
    if (!pref->thread_safe) {
        // An owned instance takes no lock: nothing to share.
        while (void* p = first) {
            first = *(void**)p;
            qrts_alcu_free_thr_pref(type, extra, p);
        }
        return;
    }
    qrts_alcu_lock(pref);
    while (void* p = first) {
        first = *(void**)p;
        QrtsCarrier* busy = nullptr;
        QrtsAllctr* used = in_main_carrier(pref, qrts_umem2blk(p)) ? pref : qrts_alcu_get_used_allctr(pref, 0, p, &busy);
        if (used != pref) {
            // Not ours: queued for its owner, outside our lock as a single
            // free does it.
            qrts_alcu_unlock(pref);
            qrts_alcu_enqueue_dealloc(pref, used, type, 0, p);
            qrts_alcu_lock(pref);
            continue;
        }
        free_core(pref, type, 0, p, &busy);
        if (busy)
            qrts_alcu_clear_busy(pref, busy);
    }
    qrts_alcu_unlock(pref);
}

// A reallocation by the locked (or owned) preferred instance: in place when
// the block is its own, else moved. A failure in place is retried once after
// taking back what other threads freed meanwhile, unless `retried` says that
// was done. Unlocks pref.
static QRTS_NOINLINE void* realloc_locked(QrtsAlcType type, QrtsAllctr* pref, void* ptr, Uint size, int force_move,
                                          int retried)
{
    for (;;) {
        QrtsCarrier* busy = nullptr;
        // The instance's own carriers outside the pool need no owner lookup.
        QrtsBlock* blk = qrts_umem2blk(ptr);
        QrtsAllctr* used = in_main_carrier(pref, blk) || owned_outside_pool(pref, blk)
                               ? pref
                               : qrts_alcu_get_used_allctr(pref, 0, ptr, &busy);
        if (used == pref && !force_move) {
            void* np = do_realloc(pref, type, ptr, size, &busy);
            if (busy)
                qrts_alcu_clear_busy(pref, busy);
            if (!np && !retried) {
                retried = 1;
                if (handle_delayed_dealloc(pref, QRTS_DD_OPS_LIMIT, nullptr, nullptr, nullptr))
                    continue;
            }
            qrts_alcu_unlock(pref);
            return np;
        }
        void* np = do_alloc(pref, type, size);
        if (!np) {
            if (busy)
                qrts_alcu_clear_busy(pref, busy);
            qrts_alcu_unlock(pref);
            return nullptr;
        }
        UWord old = payload_sz(used, qrts_umem2blk(ptr));
        if (used != pref) {
            qrts_alcu_unlock(pref);
            memcpy(np, ptr, umin(old, size));
            qrts_alcu_enqueue_dealloc(pref, used, type, 0, ptr);
            return np;
        }
        memcpy(np, ptr, umin(old, size));
        free_core(pref, type, 0, ptr, &busy);
        if (busy)
            qrts_alcu_clear_busy(pref, busy);
        qrts_alcu_unlock(pref);
        return np;
    }
}

static void* realloc_thr_pref(QrtsAlcType type, void* extra, void* ptr, Uint size, int force_move)
{
    QrtsAllctr* pref = thread_allctr(extra);
    if (!ptr)
        return qrts_alcu_alloc_thr_pref(type, extra, size);
    if (size > QRTS_ALCU_MAX_REQUEST)
        return nullptr;
    qrts_alcu_lock(pref);
    handle_delayed_dealloc(pref, QRTS_DD_OPS_LIMIT, nullptr, nullptr, nullptr);
    return realloc_locked(type, pref, ptr, size, force_move, 0);
}

// mbc_realloc of a block of the owned preferred instance; a failure is
// retried as realloc_locked retries it, after taking back what other
// threads freed meanwhile. Apart from its caller, so that the caller needs
// no stack frame.
static QRTS_NOINLINE void* owned_mbc_realloc(QrtsAlcType type, QrtsAllctr* pref, void* ptr, Uint size)
{
    void* np = mbc_realloc(pref, ptr, size, nullptr);
    if (np || !handle_delayed_dealloc(pref, QRTS_DD_OPS_LIMIT, nullptr, nullptr, nullptr))
        return np;
    return realloc_locked(type, pref, ptr, size, 0, 1);
}

void* qrts_alcu_realloc_thr_pref(QrtsAlcType type, void* extra, void* ptr, Uint size)
{
    QrtsAllctr* pref = thread_allctr(extra);
    if (ptr && size < pref->short_path_limit && nothing_to_take_back(pref)) {
        // What realloc_thr_pref and do_realloc would do for an mbc block of
        // the owned instance resized within multi-block carriers, their other
        // cases ruled out above: nothing queued to take back first, no owner
        // lookup for the main carrier or a carrier held outside the pool. A
        // failure is retried as there, after taking back what other threads
        // freed meanwhile.
        QrtsBlock* blk = qrts_umem2blk(ptr);
        // One read of the header tells the block's kind and its carrier.
        const UWord hdr = qrts_blk_hdr_shared(blk);
        if (!qrts_is_sbc_hdr(hdr) && own_carrier(pref, qrts_ablk_hdr2mbc(blk, hdr))) {
            pref->calls.realloc++;
            return owned_mbc_realloc(type, pref, ptr, size);
        }
    }
    return realloc_thr_pref(type, extra, ptr, size, 0);
}

void* qrts_alcu_realloc_mv_thr_pref(QrtsAlcType type, void* extra, void* ptr, Uint size)
{
    return realloc_thr_pref(type, extra, ptr, size, 1);
}

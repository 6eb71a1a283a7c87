// Allocator instances in test programs: start one of any strategy from
// small carrier sizes, stop it, and check every invariant of its carriers
// and blocks against the strategy's own index of free blocks.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "drux/mem/qrts_alloc_config.h"
#include "drux/mem/qrts_alloc_internal.h"
#include "drux/mem/qrts_alloc_strategies.h"
#include "tests/support/leak_check.h"

// A strategy and its orders, as a test names it.
struct AlcTestStrategy {
    const char* name;
    int strat;
    int ao;          // best fit
    int orders[2];   // address-order first fit: block order, carrier order
};

inline const AlcTestStrategy alc_test_strategies[] = {
    {"gf", QRTS_ALC_STRAT_GF, 0, {0, 0}},
    {"bf", QRTS_ALC_STRAT_BF, 0, {0, 0}},
    {"aobf", QRTS_ALC_STRAT_BF, 1, {0, 0}},
    {"af", QRTS_ALC_STRAT_AF, 0, {0, 0}},
    {"aoff", QRTS_ALC_STRAT_AOFF, 0, {QRTS_ALC_ORDER_ADDRESS, QRTS_ALC_ORDER_ADDRESS}},
    {"aoffcaobf", QRTS_ALC_STRAT_AOFF, 0, {QRTS_ALC_ORDER_ADDRESS_BF, QRTS_ALC_ORDER_ADDRESS}},
    {"aoffcbf", QRTS_ALC_STRAT_AOFF, 0, {QRTS_ALC_ORDER_BF, QRTS_ALC_ORDER_ADDRESS}},
    {"ageffcaoff", QRTS_ALC_STRAT_AOFF, 0, {QRTS_ALC_ORDER_ADDRESS, QRTS_ALC_ORDER_AGE}},
    {"ageffcaobf", QRTS_ALC_STRAT_AOFF, 0, {QRTS_ALC_ORDER_ADDRESS_BF, QRTS_ALC_ORDER_AGE}},
    {"ageffcbf", QRTS_ALC_STRAT_AOFF, 0, {QRTS_ALC_ORDER_BF, QRTS_ALC_ORDER_AGE}},
};

// Start parameters of a locked test instance with small carriers, so that
// tests see many of them: sbct 32 KB, carriers from 32 KB growing to 128 KB,
// no main carrier.
inline QrtsAllctrInit alc_test_init(void)
{
    QrtsAllctrInit in{};
    in.name_prefix = "test_";
    in.alloc_no = QRTS_ALC_A_TEST_ALLOC;
    in.ts = 1;
    in.cp = -1;
    in.sbct = 32768;
    in.asbcst = 0;
    in.rsbcst = 20;
    in.rsbcmt = 80;
    in.rmbcmt = 50;
    in.mmbcs = 0;
    in.mmsbc = 256;
    in.mmmbc = ~(Uint)0;
    in.lmbcs = 131072;
    in.smbcs = 32768;
    in.mbcgs = 4;
    in.acnl = 1000;
    return in;
}

// The instance area, as start-up reserves it.
inline QrtsAllctr* alc_test_start(const AlcTestStrategy& s, QrtsAllctrInit in, UWord mbsd = 3)
{
    // Kept for good, as start-up keeps its instances.
    void* area = aligned_alloc(64, QRTS_ALLCTR_AREA_SIZE);
    drux_test_keep(area);
    in.alloc_strat = s.strat;
    QrtsAllctr* a = nullptr;
    switch (s.strat) {
    case QRTS_ALC_STRAT_GF:
        a = qrts_gfalc_start((QrtsGfAllctr*)area, mbsd, &in);
        break;
    case QRTS_ALC_STRAT_BF:
        a = qrts_bfalc_start((QrtsBfAllctr*)area, s.ao, &in);
        break;
    case QRTS_ALC_STRAT_AF:
        a = qrts_afalc_start((QrtsAfAllctr*)area, &in);
        break;
    default: {
        int orders[2] = {s.orders[0], s.orders[1]};
        a = qrts_aoffalc_start((QrtsAoffAllctr*)area, orders, &in);
    }
    }
    if (!a)
        free(area);
    return a;
}

inline void alc_test_stop(QrtsAllctr* a)
{
    qrts_alcu_stop(a);
    free(a);
}

// A block in use by a test: filled with one byte, checked before it goes.
struct AlcTestBlock {
    byte* p;
    UWord size;
    byte pat;
};

inline void alc_test_fill(const AlcTestBlock& b)
{
    memset(b.p, b.pat, b.size);
}

inline bool alc_test_intact(const AlcTestBlock& b)
{
    // A word at a time (blocks are 8-byte aligned), then the tail.
    UWord word = b.pat * (UWord)0x0101010101010101;
    UWord i = 0;
    for (; i + 8 <= b.size; i += 8)
        if (*(const UWord*)(b.p + i) != word)
            return false;
    for (; i < b.size; i++)
        if (b.p[i] != b.pat)
            return false;
    return true;
}

// Carriers the instance holds: sbc and mbc counts (both origins).
inline UWord alc_test_carriers(const QrtsAllctr* a)
{
    return a->sbcs.mseg.no + a->sbcs.sys_alloc.no + a->mbcs.mseg.no + a->mbcs.sys_alloc.no;
}

// Free blocks the strategy indexes.
inline Sint alc_test_indexed_free_blocks(QrtsAllctr* a)
{
    switch (a->alloc_strat) {
    case QRTS_ALC_STRAT_GF: {
        QrtsGfAllctr* gf = (QrtsGfAllctr*)a;
        Sint n = 0;
        for (int i = 0; i < QRTS_GF_NO_BUCKETS; i++) {
            int in_mask = (gf->bucket_mask_sub[i / 64] >> (i % 64)) & 1;
            if (in_mask != (gf->buckets[i] != nullptr))
                return -1;
            for (UWord* b = (UWord*)gf->buckets[i]; b; b = (UWord*)b[3]) {
                if (qrts_gfalc_bucket_index(gf, b[0] & QRTS_FBLK_SZ_MASK) != i)
                    return -1;
                n++;
            }
        }
        return n;
    }
    case QRTS_ALC_STRAT_BF: {
        QrtsBfAllctr* bf = (QrtsBfAllctr*)a;
        return qrts_rb_check(bf->root, bf->address_order ? QRTS_RB_ORDER_SIZE_ADDRESS : QRTS_RB_ORDER_SIZE, 0);
    }
    case QRTS_ALC_STRAT_AF: {
        Sint n = 0;
        for (UWord* b = (UWord*)((QrtsAfAllctr*)a)->free_list; b; b = (UWord*)b[3])
            n++;
        return n;
    }
    default: {
        QrtsAoffAllctr* aoff = (QrtsAoffAllctr*)a;
        Sint crrs = qrts_rb_check(aoff->mbc_root,
                                  aoff->crr_order == QRTS_ALC_ORDER_AGE ? QRTS_RB_ORDER_AGE : QRTS_RB_ORDER_ADDRESS, 1);
        if (crrs < 0)
            return -1;
        // The searches of the smallest size start at a carrier that no
        // carrier with free blocks comes before.
        if (aoff->first_with_free) {
            QrtsAlcuRbNode* cn = qrts_rb_first(aoff->mbc_root);
            for (; cn && cn != &aoff->first_with_free->crr_node; cn = qrts_rb_neighbour(cn, true))
                if (((QrtsAoffCarrier*)((byte*)cn - offsetof(QrtsAoffCarrier, crr_node)))->root)
                    return -1;
            if (!cn)
                return -1;
        }
        Sint n = 0;
        for (QrtsCarrier* c = a->mbc_list.first; c; c = c->next) {
            QrtsAoffCarrier* ac = (QrtsAoffCarrier*)c;
            int o = ac->blk_order == QRTS_ALC_ORDER_ADDRESS      ? QRTS_RB_ORDER_ADDRESS
                    : ac->blk_order == QRTS_ALC_ORDER_ADDRESS_BF ? QRTS_RB_ORDER_SIZE_ADDRESS
                                                                  : QRTS_RB_ORDER_SIZE;
            Sint k = qrts_rb_check(ac->root, o, o == QRTS_RB_ORDER_ADDRESS);
            UWord key = ac->root ? qrts_aoff_subtree_max(ac->root) : 0;
            if (k < 0 || key > qrts_rb_key(&ac->crr_node) || key != a->largest_free_in_mbc(a, c))
                return -1;
            n += k;
        }
        return n;
    }
    }
}

// The blocks in the instance's small-block cache, after checking each
// class: its length, and every block allocated in the main carrier with the
// class's size. Returns false at the first violation (*why says which).
inline bool alc_test_cached_blocks(QrtsAllctr* a, std::set<QrtsBlock*>* cached, const char** why)
{
    if (!a->cache)
        return true;
    UWord total = 0;
    for (int c = 0; c < QRTS_ALCU_CACHE_CLASSES; c++) {
        UWord n = 0;
        for (QrtsBlock* b = a->cache->head[c]; b; b = *(QrtsBlock**)qrts_blk2umem(b), n++) {
            if (qrts_is_sbc_blk(b) || qrts_is_free_blk(b) || qrts_ablk2mbc(b) != a->main_carrier ||
                qrts_mbc_ablk_sz(b) != a->min_block_size + 8 * (UWord)c || !cached->insert(b).second) {
                *why = "a cached block is not an allocated block of its class in the main carrier";
                return false;
            }
        }
        if (n != a->cache->count[c] || n > QRTS_ALCU_CACHE_DEPTH) {
            *why = "cache class length";
            return false;
        }
        total += n;
    }
    if (total != a->cache->blocks) {
        *why = "cached block total";
        return false;
    }
    return true;
}

// Walks every carrier and block of an instance (not pool-enabled ones'
// pooled carriers) and checks the layout invariants; returns "" or what
// broke. Cached blocks count as free in the statistics: they are left out
// of the allocated ones.
inline std::string alc_test_check(QrtsAllctr* a)
{
    char msg[200];
    std::set<QrtsBlock*> cached;
    const char* why = nullptr;
    if (!alc_test_cached_blocks(a, &cached, &why))
        return why;
    Sint free_blocks = 0;
    UWord alloc_size = 0, alloc_no = 0;
    int ix = qrts_alcu_stat_ix(a);
    UWord mbc_count = 0;
    for (QrtsCarrier* c = a->mbc_list.first; c; c = c->next) {
        mbc_count++;
        if (qrts_is_sbc(c) || ((UWord)c & (QRTS_ALCU_CARRIER_ALIGN - 1)))
            return "an mbc is marked sbc or not 16384-aligned";
        if (qrts_crr_owner(c, nullptr) != a)
            return "an mbc of the list has another owner";
        byte* end = (byte*)c + qrts_crr_sz(c);
        QrtsBlock* b = qrts_mbc2first_blk(a, c);
        int prev_free = 0;
        UWord crr_size = 0, crr_no = 0;
        for (;;) {
            UWord sz = qrts_blk_sz(b);
            if (sz < a->min_block_size || (sz & 7) || (byte*)b + sz > end) {
                snprintf(msg, sizeof msg, "block %p of bad size %lu", (void*)b, (unsigned long)sz);
                return msg;
            }
            if (qrts_is_sbc_blk(b))
                return "flags 7 in an mbc";
            if (qrts_is_prev_free_blk(b) != prev_free)
                return "prev-free flag wrong";
            if (qrts_is_free_blk(b)) {
                if (prev_free)
                    return "two free blocks in a row";
                if (qrts_fblk_carrier(b) != c)
                    return "free block's carrier word";
                if (!qrts_is_last_blk(b) && ((UWord*)((byte*)b + sz))[-1] != sz)
                    return "footer";
                free_blocks++;
            } else {
                if (qrts_ablk2mbc(b) != c)
                    return "allocated block's offset";
                if (!cached.count(b)) {
                    crr_size += sz;
                    crr_no++;
                }
            }
            prev_free = qrts_is_free_blk(b);
            if (qrts_is_last_blk(b))
                break;
            b = qrts_next_blk(b, sz);
        }
        if (crr_size != c->cpool.total_blocks_size || crr_size != c->cpool.blocks_size[ix] ||
            crr_no != c->cpool.blocks[ix])
            return "carrier block counts";
        alloc_size += crr_size;
        alloc_no += crr_no;
    }
    if (mbc_count != a->mbcs.mseg.no + a->mbcs.sys_alloc.no)
        return "mbc count";
    if (!qrts_alcu_cpool_enabled(a) &&
        (alloc_size != a->mbcs.blocks[ix].curr.size || alloc_no != a->mbcs.blocks[ix].curr.no))
        return "instance mbc block statistics";
    UWord sbc_count = 0, sbc_size = 0;
    for (QrtsCarrier* c = a->sbc_list.first; c; c = c->next) {
        QrtsBlock* b = qrts_sbc2blk(c);
        if (!qrts_is_sbc(c) || !qrts_is_sbc_blk(b) || qrts_blk_sz(b) + QRTS_SBC_HEADER_SIZE > qrts_crr_sz(c))
            return "sbc layout";
        sbc_count++;
        sbc_size += qrts_blk_sz(b);
    }
    if (sbc_count != a->sbcs.mseg.no + a->sbcs.sys_alloc.no || sbc_count != a->sbcs.blocks[ix].curr.no ||
        sbc_size != a->sbcs.blocks[ix].curr.size)
        return "sbc statistics";
    Sint indexed = alc_test_indexed_free_blocks(a);
    if (indexed != free_blocks) {
        snprintf(msg, sizeof msg, "the strategy indexes %ld free blocks of %ld", (long)indexed, (long)free_blocks);
        return msg;
    }
    return "";
}

// The small-block cache of an instance: which freed blocks it keeps, that a
// request of a cached block size gets the block freed last, that the
// statistics and the heap checker see cached blocks as free after every
// step, and that the cached blocks are freed for good before a carrier would
// be created for want of a free block.
#include <gtest/gtest.h>

#include <vector>

#include "drux/mem/qrts_alloc_cache.h"
#include "tests/drux/mem/alloc_test_support.h"

namespace {

// A test instance with a main carrier of 64 KB.
QrtsAllctr* start_with_main_carrier(const AlcTestStrategy& s)
{
    QrtsAllctrInit in = alc_test_init();
    in.mmbcs = 65536;
    in.main_carrier = 1;
    return alc_test_start(s, in);
}

UWord cached_total(const QrtsAllctr* a) { return a->cache ? a->cache->blocks : 0; }

// The instance's figures for its live blocks, and the heap checker.
struct Live {
    std::vector<void*> p;
    std::vector<UWord> size;

    ::testing::AssertionResult agree(QrtsAllctr* a) const
    {
        std::string broke = alc_test_check(a);
        if (!broke.empty())
            return ::testing::AssertionFailure() << broke;
        UWord no = 0, sz = 0;
        for (size_t i = 0; i < p.size(); i++)
            if (p[i]) {
                no++;
                sz += qrts_mbc_ablk_sz(qrts_umem2blk(p[i]));
            }
        const QrtsAlcuCountSize curr = a->mbcs.blocks[qrts_alcu_stat_ix(a)].curr;
        if (curr.no != no || curr.size != sz)
            return ::testing::AssertionFailure()
                   << "statistics " << curr.no << "/" << curr.size << ", live " << no << "/" << sz;
        return ::testing::AssertionSuccess();
    }
};

// One step: 'a' allocates size bytes into slot, 'f' frees slot. After it the
// cache holds `cached` blocks; an allocation with `reuses` >= 0 returns the
// block that slot held before it was freed.
struct CacheStep {
    char op;
    int slot;
    UWord size;
    UWord cached;
    int reuses;
};

// Sizes: 100 and 104 bytes make blocks of 112, 120 bytes one of 128, 200
// bytes one of 208 (all cached), 400 bytes one of 408 (above every class).
const CacheStep cache_steps[] = {
    {'a', 0, 100, 0, -1},
    {'a', 1, 100, 0, -1},
    {'f', 0, 0, 1, -1},
    {'a', 2, 104, 0, 0},  // another request of the same block size
    {'a', 3, 120, 0, -1},
    {'f', 1, 0, 1, -1},
    {'f', 2, 0, 2, -1},
    {'a', 4, 100, 1, 2},  // the block freed last of its size
    {'f', 3, 0, 2, -1},
    {'a', 5, 400, 2, -1},
    {'f', 5, 0, 2, -1},  // no class for its size
    // Nine blocks of one size: the class takes eight.
    {'a', 6, 200, 2, -1},
    {'a', 7, 200, 2, -1},
    {'a', 8, 200, 2, -1},
    {'a', 9, 200, 2, -1},
    {'a', 10, 200, 2, -1},
    {'a', 11, 200, 2, -1},
    {'a', 12, 200, 2, -1},
    {'a', 13, 200, 2, -1},
    {'a', 14, 200, 2, -1},
    {'f', 6, 0, 3, -1},
    {'f', 7, 0, 4, -1},
    {'f', 8, 0, 5, -1},
    {'f', 9, 0, 6, -1},
    {'f', 10, 0, 7, -1},
    {'f', 11, 0, 8, -1},
    {'f', 12, 0, 9, -1},
    {'f', 13, 0, 10, -1},
    {'f', 14, 0, 10, -1},
    {'a', 15, 200, 9, 13},
    {'f', 4, 0, 10, -1},
    {'f', 15, 0, 11, -1},
};

TEST(AlcuCache, FreedSmallBlocksServeTheNextRequestOfTheirSize)
{
    for (const auto& s : alc_test_strategies) {
        SCOPED_TRACE(s.name);
        QrtsAllctr* a = start_with_main_carrier(s);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(a->main_carrier, nullptr);
        // Good fit's buckets leave no room for a cache: it frees every block.
        const bool caches = s.strat != QRTS_ALC_STRAT_GF;
        EXPECT_EQ(a->cache != nullptr, caches);
        Live live;
        live.p.assign(16, nullptr);
        std::vector<void*> was(16, nullptr);
        const UWord frees = a->calls.free;
        int n = 0;
        for (const CacheStep& st : cache_steps) {
            SCOPED_TRACE(testing::Message() << "step " << n++);
            if (st.op == 'a') {
                void* p = qrts_alcu_alloc(QRTS_ALC_T_TESTING, a, st.size);
                ASSERT_NE(p, nullptr);
                ASSERT_EQ(qrts_ablk2mbc(qrts_umem2blk(p)), a->main_carrier);
                memset(p, 0xa5, st.size);
                live.p[st.slot] = p;
                if (caches && st.reuses >= 0) {
                    EXPECT_EQ(p, was[st.reuses]);
                }
            } else {
                qrts_alcu_free(QRTS_ALC_T_TESTING, a, live.p[st.slot]);
                was[st.slot] = live.p[st.slot];
                live.p[st.slot] = nullptr;
            }
            EXPECT_EQ(cached_total(a), caches ? st.cached : 0u);
            ASSERT_TRUE(live.agree(a));
        }
        // A cached free is counted as any other.
        EXPECT_EQ(a->calls.free - frees, 16u);
        alc_test_stop(a);
    }
}

// Eight blocks of every class fill most of the main carrier, blocks of the
// smallest class the rest, and the first block that lands outside it goes
// first: a block of another carrier is never cached, so that carrier goes
// with its last block. Then every block goes: the eight of each class into
// the cache, the others (their class is full) for good. A request that fits
// only once the cached blocks are merged again gets the main carrier, not a
// new carrier.
TEST(AlcuCache, CachedBlocksAreFreedBeforeACarrierIsCreated)
{
    for (const auto& s : alc_test_strategies) {
        if (s.strat == QRTS_ALC_STRAT_GF)
            continue;
        SCOPED_TRACE(s.name);
        QrtsAllctr* a = start_with_main_carrier(s);
        ASSERT_NE(a, nullptr);
        Live live;
        for (int c = 0; c < QRTS_ALCU_CACHE_CLASSES; c++)
            for (int k = 0; k < QRTS_ALCU_CACHE_DEPTH; k++)
                live.p.push_back(qrts_alcu_alloc(QRTS_ALC_T_TESTING, a, a->min_block_size + 8 * (UWord)c - 8));
        const size_t classed = live.p.size();
        void* outside = nullptr;
        while (!outside) {
            void* p = qrts_alcu_alloc(QRTS_ALC_T_TESTING, a, a->min_block_size - 8);
            ASSERT_NE(p, nullptr);
            if (qrts_ablk2mbc(qrts_umem2blk(p)) == a->main_carrier)
                live.p.push_back(p);
            else
                outside = p;
        }
        for (void* p : live.p)
            ASSERT_EQ(qrts_ablk2mbc(qrts_umem2blk(p)), a->main_carrier);
        EXPECT_EQ(alc_test_carriers(a), 2u);
        qrts_alcu_free(QRTS_ALC_T_TESTING, a, outside);
        EXPECT_EQ(alc_test_carriers(a), 1u);
        EXPECT_EQ(cached_total(a), 0u);
        ASSERT_TRUE(live.agree(a));

        for (size_t i = 0; i < live.p.size(); i++) {
            qrts_alcu_free(QRTS_ALC_T_TESTING, a, live.p[i]);
            live.p[i] = nullptr;
            EXPECT_EQ(cached_total(a), i < classed ? i + 1 : classed);
        }
        ASSERT_TRUE(live.agree(a));

        void* big = qrts_alcu_alloc(QRTS_ALC_T_TESTING, a, 30000);
        ASSERT_NE(big, nullptr);
        EXPECT_EQ(qrts_ablk2mbc(qrts_umem2blk(big)), a->main_carrier);
        EXPECT_EQ(alc_test_carriers(a), 1u);
        EXPECT_EQ(cached_total(a), 0u);
        live.p.assign(1, big);
        ASSERT_TRUE(live.agree(a));
        qrts_alcu_free(QRTS_ALC_T_TESTING, a, big);
        alc_test_stop(a);
    }
}

}  // namespace

// The allocator framework on one thread: block and carrier layout under
// random traffic for every strategy, the thresholds that choose a carrier,
// reallocation in place and by moving, carrier growth and origins, limits
// that keep the header fields from overflowing, fixed-size lists, each
// strategy's own figures, and the search trees' order by size and their
// subtree maxima.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <sys/mman.h>
#include <vector>

#include "drux/mem/qrts_alloc_aoff_blocks.h"
#include "drux/mem/qrts_sys_malloc.h"
#include "drux/term/qrts_atom.h"
#include "tests/drux/mem/alloc_test_support.h"
#include "tests/support/thr_progress_support.h"

namespace {

const AlcTestStrategy& strategy(const char* name)
{
    for (const auto& s : alc_test_strategies)
        if (strcmp(s.name, name) == 0)
            return s;
    abort();
}

// Random allocations, reallocations and frees of sizes around the single-
// block threshold, with contents checked and the whole heap checked every
// so often; at the end every carrier is gone again.
TEST(AlcuFramework, RandomTrafficKeepsEveryInvariant)
{
    for (const auto& s : alc_test_strategies) {
        SCOPED_TRACE(s.name);
        QrtsAllctr* a = alc_test_start(s, alc_test_init());
        ASSERT_NE(a, nullptr);
        std::mt19937_64 rng(42);
        std::vector<AlcTestBlock> live;
        const int ops = DRUX_TEST_EMULATED ? 6000 : 30000;
        for (int i = 0; i < ops; i++) {
            int what = (int)(rng() % 10);
            UWord size = rng() % 8 == 0 ? rng() % 70000 : rng() % 600;
            if (what < 5 || live.empty()) {
                byte* p = (byte*)qrts_alcu_alloc(QRTS_ALC_T_TESTING, a, size);
                ASSERT_NE(p, nullptr);
                ASSERT_EQ((UWord)p & 7, 0u);
                live.push_back({p, size, (byte)rng()});
                alc_test_fill(live.back());
            } else {
                size_t k = rng() % live.size();
                ASSERT_TRUE(alc_test_intact(live[k])) << "block " << k << " overwritten";
                if (what < 8) {
                    qrts_alcu_free(QRTS_ALC_T_TESTING, a, live[k].p);
                    live[k] = live.back();
                    live.pop_back();
                } else {
                    byte* p = (byte*)qrts_alcu_realloc(QRTS_ALC_T_TESTING, a, live[k].p, size);
                    ASSERT_NE(p, nullptr);
                    UWord keep = size < live[k].size ? size : live[k].size;
                    for (UWord j = 0; j < keep; j++)
                        ASSERT_EQ(p[j], live[k].pat) << "realloc lost byte " << j;
                    live[k] = {p, size, (byte)rng()};
                    alc_test_fill(live[k]);
                }
            }
            if (i % 500 == 0) {
                ASSERT_EQ(alc_test_check(a), "") << "after " << i << " operations";
            }
        }
        for (const AlcTestBlock& l : live) {
            ASSERT_TRUE(alc_test_intact(l));
            qrts_alcu_free(QRTS_ALC_T_TESTING, a, l.p);
        }
        EXPECT_EQ(alc_test_check(a), "");
        EXPECT_EQ(alc_test_carriers(a), 0u) << "every carrier went with its last block";
        alc_test_stop(a);
    }
}

// A split's rest and a merged block take over the index place of the free
// block they grew out of where the order allows: every strategy that does
// so places each block exactly where an instance does that unlinks and
// links,
// under random traffic and under a queue's traffic (three blocks allocated
// per block freed, oldest first, up to 1500 queued). One carrier holds
// everything, so that the offsets in it compare.
TEST(AlcuFramework, RelinkingInPlacePlacesBlocksAsUnlinkingAndLinking)
{
    enum { RANDOM, QUEUE };
    const int ops = DRUX_TEST_EMULATED ? 4000 : 20000;
    for (const auto& s : alc_test_strategies)
        for (int pattern : {RANDOM, QUEUE}) {
            SCOPED_TRACE(testing::Message() << s.name << (pattern == RANDOM ? " random" : " queue"));
            QrtsAllctrInit in = alc_test_init();
            in.smbcs = in.lmbcs = 1 << 20;
            QrtsAllctr* fast = alc_test_start(s, in);
            QrtsAllctr* plain = alc_test_start(s, in);
            ASSERT_TRUE(fast && plain);
            if (!fast->relink_free_block) {
                alc_test_stop(fast);
                alc_test_stop(plain);
                continue;
            }
            plain->aoff_blocks = 0;  // the hooks through the slots
            plain->find_free_block = nullptr;
            plain->relink_free_block = nullptr;
            std::mt19937_64 rng(7);
            std::vector<std::pair<void*, void*>> live;  // fast's block, plain's block
            size_t oldest = 0;
            auto offset = [](void* p) { return (byte*)p - (byte*)qrts_ablk2mbc(qrts_umem2blk(p)); };
            auto free_at = [&](size_t k) {
                qrts_alcu_free(QRTS_ALC_T_TESTING, fast, live[k].first);
                qrts_alcu_free(QRTS_ALC_T_TESTING, plain, live[k].second);
            };
            for (int i = 0; i < ops; i++) {
                bool alloc = pattern == RANDOM ? rng() % 9 < 5 || live.empty()
                                               : i % 4 != 3 && live.size() - oldest < 1500;
                if (alloc) {
                    UWord size = rng() % 300;
                    void* p = qrts_alcu_alloc(QRTS_ALC_T_TESTING, fast, size);
                    void* q = qrts_alcu_alloc(QRTS_ALC_T_TESTING, plain, size);
                    ASSERT_EQ(offset(p), offset(q)) << "allocation " << i << " of " << size << " bytes";
                    live.push_back({p, q});
                } else if (pattern == RANDOM) {
                    size_t k = rng() % live.size();
                    free_at(k);
                    live[k] = live.back();
                    live.pop_back();
                } else {
                    free_at(oldest++);
                }
                if (i % 500 == 0) {
                    ASSERT_EQ(alc_test_check(fast), "") << "after " << i << " operations";
                }
            }
            EXPECT_EQ(alc_test_carriers(fast), 1u);
            for (size_t k = pattern == RANDOM ? 0 : oldest; k < live.size(); k++)
                free_at(k);
            EXPECT_EQ(alc_test_check(fast), "");
            alc_test_stop(fast);
            alc_test_stop(plain);
        }
}

TEST(AlcuFramework, ThresholdChoosesTheCarrier)
{
    QrtsAllctr* a = alc_test_start(strategy("aoffcbf"), alc_test_init());
    ASSERT_NE(a, nullptr);
    struct {
        UWord size;
        bool sbc;
    } cases[] = {{a->sbct, true}, {a->sbct - 1, false}, {1, false}, {0, false}, {5 * a->sbct, true}};
    for (const auto& c : cases) {
        void* p = qrts_alcu_alloc(QRTS_ALC_T_TESTING, a, c.size);
        QrtsBlock* b = qrts_umem2blk(p);
        EXPECT_EQ((b->hdr & 7) == 7, c.sbc) << c.size;
        EXPECT_EQ(qrts_is_sbc_blk(b), c.sbc) << c.size;
        if (c.sbc)
            EXPECT_EQ(qrts_crr_owner(qrts_blk2sbc(b), nullptr), a);
        else
            EXPECT_EQ((b->hdr & 7) & QRTS_BLK_THIS_FREE, 0u);
        qrts_alcu_free(QRTS_ALC_T_TESTING, a, p);
    }
    alc_test_stop(a);
}

TEST(AlcuFramework, DynamicThresholdAndMinimumBlock)
{
    QrtsAllctr* aoff = alc_test_start(strategy("aoff"), alc_test_init());
    struct {
        QrtsAlcuDynParam param;
        UWord value;
        int accepted;
    } cases[] = {{QRTS_ALCU_DYN_SBCT, 3999, 0},
                 {QRTS_ALCU_DYN_SBCT, 4000, 1},
                 {QRTS_ALCU_DYN_SBCT, 1000000, 1},
                 {(QrtsAlcuDynParam)-1, 100000, 0}};  // a parameter no instance knows
    for (const auto& c : cases) {
        UWord before = aoff->sbct;
        EXPECT_EQ(aoff->try_set_dyn_param(aoff, c.param, c.value), c.accepted) << c.value;
        EXPECT_EQ(aoff->sbct, c.accepted ? c.value : before);
    }
    alc_test_stop(aoff);

    QrtsAllctr* gf = alc_test_start(strategy("gf"), alc_test_init());
    EXPECT_EQ(gf->try_set_dyn_param(gf, QRTS_ALCU_DYN_SBCT, 1000000), 0) << "good fit sizes its buckets by sbct once";
    EXPECT_EQ(gf->min_block_size, 40u);
    alc_test_stop(gf);

    // Raw minimum blocks become the next multiple of 8 above raw + 8; a
    // thread-preferred instance takes at least 24 (header and element).
    struct {
        const char* strategy;
        int tpref;
        UWord min_block;
    } mins[] = {{"af", 0, 40}, {"aobf", 0, 56}, {"bf", 0, 64}, {"aoff", 0, 64}, {"aoff", 1, 64}};
    for (const auto& m : mins) {
        QrtsAllctrInit in = alc_test_init();
        in.tpref = m.tpref;
        in.ts = !m.tpref;
        QrtsAllctr* a = alc_test_start(strategy(m.strategy), in);
        EXPECT_EQ(a->min_block_size, m.min_block) << m.strategy;
        alc_test_stop(a);
    }
}

// A strategy of the tests' own whose raw minimum block is 16 bytes: it
// indexes nothing, so every block comes from a new carrier.
QrtsBlock* none_get(QrtsAllctr*, UWord, QrtsBlock*, UWord) { return nullptr; }
void none_link(QrtsAllctr*, QrtsBlock*) {}
int none_options(const QrtsAllctr*, QrtsAlcuOption*) { return 0; }

TEST(AlcuFramework, SmallestRawMinimumBlock)
{
    for (int tpref : {0, 1}) {
        void* area = aligned_alloc(64, QRTS_ALLCTR_AREA_SIZE);
        memset(area, 0, QRTS_ALLCTR_AREA_SIZE);
        QrtsAllctr* a = (QrtsAllctr*)area;
        a->vsn_str = "test";
        a->mbc_header_size = QRTS_ALCU_MBC_HEADER_SIZE;
        a->min_mbc_size = 16384;
        a->min_block_size = tpref ? 8 : 16;
        a->get_free_block = none_get;
        a->link_free_block = none_link;
        a->unlink_free_block = none_link;
        a->strategy_options = none_options;
        QrtsAllctrInit in = alc_test_init();
        in.tpref = tpref;
        ASSERT_EQ(qrts_alcu_start(a, &in), 1);
        EXPECT_EQ(a->min_block_size, 24u) << (tpref ? "raw 8 with tpref" : "raw 16");
        qrts_alcu_stop(a);
        free(area);
    }
}

TEST(AlcuFramework, ReallocShrinksGrowsAndMoves)
{
    QrtsAllctrInit in = alc_test_init();
    QrtsAllctr* a = alc_test_start(strategy("aoff"), in);
    // [x][y][z]... in one carrier: y's neighbours decide.
    byte* x = (byte*)qrts_alcu_alloc(QRTS_ALC_T_TESTING, a, 1000);
    byte* y = (byte*)qrts_alcu_alloc(QRTS_ALC_T_TESTING, a, 1000);
    byte* z = (byte*)qrts_alcu_alloc(QRTS_ALC_T_TESTING, a, 1000);
    memset(y, 0x5a, 1000);
    UWord ysz = qrts_blk_sz(qrts_umem2blk(y));

    // A shrink by less than the minimum block with an allocated successor
    // changes nothing.
    EXPECT_EQ(qrts_alcu_realloc(QRTS_ALC_T_TESTING, a, y, 1000 - 16), y);
    EXPECT_EQ(qrts_blk_sz(qrts_umem2blk(y)), ysz);
    // A small shrink (not above rmbcmt percent) stays and frees the tail.
    EXPECT_EQ(qrts_alcu_realloc(QRTS_ALC_T_TESTING, a, y, 800), y);
    EXPECT_EQ(qrts_blk_sz(qrts_umem2blk(y)), qrts_alcu_blk_sz(a, 800));
    EXPECT_TRUE(qrts_is_free_blk(qrts_next_blk(qrts_umem2blk(y), qrts_alcu_blk_sz(a, 800))));
    // Growing into the free tail and past it, once z is free.
    EXPECT_EQ(qrts_alcu_realloc(QRTS_ALC_T_TESTING, a, y, 1000), y);
    qrts_alcu_free(QRTS_ALC_T_TESTING, a, z);
    EXPECT_EQ(qrts_alcu_realloc(QRTS_ALC_T_TESTING, a, y, 3000), y) << "grows in place into the free successor";
    for (int i = 0; i < 800; i++)
        ASSERT_EQ(y[i], 0x5a);
    EXPECT_EQ(alc_test_check(a), "");

    // With x free, a large shrink moves the block down to the lowest fit.
    qrts_alcu_free(QRTS_ALC_T_TESTING, a, x);
    byte* y2 = (byte*)qrts_alcu_realloc(QRTS_ALC_T_TESTING, a, y, 200);
    EXPECT_LT(y2, y) << "moved down into the free block before it";
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(y2[i], 0x5a);
    EXPECT_EQ(alc_test_check(a), "");

    // Growing with allocated neighbours moves the block.
    byte* w = (byte*)qrts_alcu_alloc(QRTS_ALC_T_TESTING, a, 100);
    byte* v = (byte*)qrts_alcu_alloc(QRTS_ALC_T_TESTING, a, 100);
    memset(w, 0x33, 100);
    byte* w2 = (byte*)qrts_alcu_realloc(QRTS_ALC_T_TESTING, a, w, 5000);
    EXPECT_NE(w2, w);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(w2[i], 0x33);
    // Across the threshold, both ways, with the contents.
    byte* big = (byte*)qrts_alcu_realloc(QRTS_ALC_T_TESTING, a, w2, a->sbct + 100);
    EXPECT_TRUE(qrts_is_sbc_blk(qrts_umem2blk(big)));
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(big[i], 0x33);
    byte* small = (byte*)qrts_alcu_realloc(QRTS_ALC_T_TESTING, a, big, 64);
    EXPECT_FALSE(qrts_is_sbc_blk(qrts_umem2blk(small))) << "a nearly empty sbc moves to an mbc";
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(small[i], 0x33);
    // A null block is an allocation, counted as a realloc.
    UWord allocs = a->calls.alloc, reallocs = a->calls.realloc;
    void* fresh = qrts_alcu_realloc(QRTS_ALC_T_TESTING, a, nullptr, 64);
    EXPECT_NE(fresh, nullptr);
    EXPECT_EQ(a->calls.alloc, allocs);
    EXPECT_EQ(a->calls.realloc, reallocs + 1);
    EXPECT_EQ(alc_test_check(a), "");
    for (void* p : {(void*)y2, (void*)v, (void*)small, fresh})
        qrts_alcu_free(QRTS_ALC_T_TESTING, a, p);
    EXPECT_EQ(alc_test_carriers(a), 0u);
    alc_test_stop(a);
}

// Segment and malloc-layer hooks of the tests: they record what was asked
// and hand out memory of their own, or fail.
struct HookLog {
    int fail;
    std::vector<std::pair<UWord, int>> mseg;  // size asked, multi-block
    std::vector<std::pair<UWord, int>> sys;
};
HookLog hook_log;

void* log_mseg_alloc(QrtsAllctr*, Uint* size, Uint flags)
{
    hook_log.mseg.push_back({*size, (int)(flags & QRTS_MSEG_FLG_2POW)});
    if (hook_log.fail)
        return nullptr;
    Uint sz = (*size + 16383) & ~(Uint)16383;
    void* p = aligned_alloc(16384, sz);
    *size = sz;
    return p;
}
void* log_mseg_realloc(QrtsAllctr*, void*, Uint, Uint*) { return nullptr; }
void log_mseg_dealloc(QrtsAllctr*, void* seg, Uint, Uint) { free(seg); }
void* log_sys_alloc(QrtsAllctr*, Uint* size, int superaligned)
{
    hook_log.sys.push_back({*size, superaligned});
    if (hook_log.fail)
        return nullptr;
    return aligned_alloc(16384, (*size + 16383) & ~(Uint)16383);
}
void* log_sys_realloc(QrtsAllctr*, void*, Uint*, Uint, int) { return nullptr; }
void log_sys_dealloc(QrtsAllctr*, void* p, Uint, int) { free(p); }

QrtsAllctrInit hooked_init(void)
{
    QrtsAllctrInit in = alc_test_init();
    in.mseg_alloc = log_mseg_alloc;
    in.mseg_realloc = log_mseg_realloc;
    in.mseg_dealloc = log_mseg_dealloc;
    in.sys_alloc = log_sys_alloc;
    in.sys_realloc = log_sys_realloc;
    in.sys_dealloc = log_sys_dealloc;
    return in;
}

TEST(AlcuFramework, CarriersGrowFromSmallestToLargest)
{
    QrtsAllctrInit in = hooked_init();
    in.mbcgs = 0;  // behaves as 1
    in.lmbcs = 16384;  // below smbcs: behaves as smbcs
    QrtsAllctr* a = alc_test_start(strategy("aoff"), in);
    EXPECT_EQ(a->mbcgs, 1u);
    EXPECT_EQ(a->lmbcs, a->smbcs);
    alc_test_stop(a);

    in = hooked_init();
    in.sbct = 1 << 20;  // fillers stay in the carriers
    a = alc_test_start(strategy("aoff"), in);
    hook_log = HookLog{};
    // Each carrier filled up at once, so that every block needs a new one.
    std::vector<void*> blocks;
    for (int i = 0; i < 6; i++) {
        blocks.push_back(qrts_alcu_alloc(QRTS_ALC_T_TESTING, a, 20000));
        UWord rest = a->largest_free_in_mbc(a, a->mbc_list.last);
        if (rest >= a->min_block_size)
            blocks.push_back(qrts_alcu_alloc(QRTS_ALC_T_TESTING, a, rest - 8));
        ASSERT_EQ(a->largest_free_in_mbc(a, a->mbc_list.last), 0u);
    }
    ASSERT_EQ(hook_log.mseg.size(), 6u);
    UWord step = (in.lmbcs - in.smbcs) / in.mbcgs;
    for (size_t i = 0; i < 6; i++) {
        UWord want = i < in.mbcgs ? in.smbcs + i * step : in.lmbcs;
        EXPECT_EQ(hook_log.mseg[i].first, want) << "carrier " << i;
        EXPECT_TRUE(hook_log.mseg[i].second) << "multi-block carriers are super-aligned powers of two";
    }
    for (void* p : blocks)
        qrts_alcu_free(QRTS_ALC_T_TESTING, a, p);
    EXPECT_EQ(alc_test_carriers(a), 0u);
    alc_test_stop(a);
}

TEST(AlcuFramework, OriginsAndFallbacks)
{
    QrtsAllctrInit in = hooked_init();
    in.mseg_realloc = nullptr;
    QrtsAllctr* a = alc_test_start(strategy("aoff"), in);
    hook_log = HookLog{};
    UWord mmc = qrts_alcu_settings.mmc;
    void* p = qrts_alcu_alloc(QRTS_ALC_T_TESTING, a, 20000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(hook_log.sys.size(), 0u) << "segments first";
    // Too many segments in use: from the malloc layer, rounded to ycs.
    qrts_alcu_settings.mmc = 0;
    void* q = qrts_alcu_alloc(QRTS_ALC_T_TESTING, a, 40000 - 100);
    void* r = qrts_alcu_alloc(QRTS_ALC_T_TESTING, a, 20000);
    qrts_alcu_settings.mmc = mmc;
    ASSERT_EQ(hook_log.sys.size(), 2u);
    EXPECT_EQ(hook_log.sys[0].first % qrts_alcu_settings.ycs, 0u) << "sbc from the malloc layer rounds to ycs";
    EXPECT_EQ(hook_log.sys[1].first % qrts_alcu_settings.ycs, 0u);
    EXPECT_TRUE(hook_log.sys[1].second) << "an mbc from the malloc layer is super-aligned";
    for (void* x : {p, q, r})
        qrts_alcu_free(QRTS_ALC_T_TESTING, a, x);

    // Nothing anywhere: none, after the emergency sbc was tried.
    hook_log = HookLog{};
    hook_log.fail = 1;
    EXPECT_EQ(qrts_alcu_alloc(QRTS_ALC_T_TESTING, a, 100), nullptr);
    EXPECT_FALSE(hook_log.sys.empty());
    EXPECT_FALSE(hook_log.mseg.empty());
    hook_log.fail = 0;
    EXPECT_EQ(alc_test_carriers(a), 0u);
    alc_test_stop(a);
}

// The size field of an allocated mbc block has 37 bits and its carrier
// offset 23: no mbc exceeds 2^37 bytes, and a block an mbc could not hold
// goes to an sbc whatever the threshold says.
TEST(AlcuFramework, HugeBlocksGoToSingleBlockCarriers)
{
    QrtsAllctrInit in = hooked_init();
    in.sbct = ~(Uint)0;  // never by the threshold
    in.smbcs = in.lmbcs = (Uint)1 << 40;  // carriers asked far too large
    QrtsAllctr* a = alc_test_start(strategy("aobf"), in);
    hook_log = HookLog{};
    hook_log.fail = 1;
    struct {
        UWord size;
        bool sbc;
    } cases[] = {{(UWord)1 << 37, true}, {(UWord)1 << 40, true}, {((UWord)1 << 62), true}, {1000, false}};
    for (const auto& c : cases) {
        hook_log.mseg.clear();
        hook_log.sys.clear();
        EXPECT_EQ(qrts_alcu_alloc(QRTS_ALC_T_TESTING, a, c.size), nullptr);
        ASSERT_FALSE(hook_log.mseg.empty());
        EXPECT_EQ(hook_log.mseg[0].second, c.sbc ? 0 : 1) << c.size;
        for (const auto& m : hook_log.mseg) {
            if (m.second) {
                EXPECT_LE(m.first, QRTS_MBC_MAX_SIZE) << "mbc asked of " << m.first;
            }
        }
        for (const auto& s : hook_log.sys) {
            if (s.second) {
                EXPECT_LE(s.first, QRTS_MBC_MAX_SIZE);
            }
        }
    }
    // Requests beyond what the size field holds are refused outright.
    hook_log.mseg.clear();
    EXPECT_EQ(qrts_alcu_alloc(QRTS_ALC_T_TESTING, a, ~(UWord)0 - 4), nullptr);
    EXPECT_TRUE(hook_log.mseg.empty());
    hook_log.fail = 0;
    alc_test_stop(a);
}

// The largest offset a carrier of the largest size can need fits 23 bits.
TEST(AlcuFramework, CarrierOffsetFieldCoversTheLargestCarrier)
{
    UWord max_offset = (QRTS_MBC_MAX_SIZE - 1) >> QRTS_ALCU_CARRIER_ALIGN_SHIFT;
    EXPECT_LE(max_offset, ((UWord)1 << QRTS_MBC_ABLK_OFFSET_BITS) - 1);
    QrtsBlock b{QRTS_MBC_ABLK_SZ_MASK | (max_offset << QRTS_MBC_ABLK_OFFSET_SHIFT) | QRTS_BLK_TAGGED};
    EXPECT_EQ(qrts_mbc_ablk_sz(&b), QRTS_MBC_MAX_SIZE * 8 - 8) << "sizes up to 2^40 - 8";
    EXPECT_EQ(qrts_mbc_ablk_offset(&b), max_offset);
    // A block several units into its carrier finds the carrier's start.
    QrtsAllctrInit in = hooked_init();
    in.smbcs = in.lmbcs = 1 << 20;
    QrtsAllctr* a = alc_test_start(strategy("aoff"), in);
    std::vector<void*> blocks;
    for (int i = 0; i < 60; i++)
        blocks.push_back(qrts_alcu_alloc(QRTS_ALC_T_TESTING, a, 16000));
    QrtsCarrier* c = a->mbc_list.first;
    int far = 0;
    for (void* p : blocks) {
        QrtsBlock* blk = qrts_umem2blk(p);
        if (qrts_ablk2mbc(blk) != c)
            continue;
        EXPECT_EQ(qrts_mbc_ablk_offset(blk), ((UWord)blk - (UWord)c) >> 14);
        far += qrts_mbc_ablk_offset(blk) > 3;
    }
    EXPECT_GT(far, 10);
    for (void* p : blocks)
        qrts_alcu_free(QRTS_ALC_T_TESTING, a, p);
    alc_test_stop(a);
}

TEST(AlcuFramework, AllocationTags)
{
    QrtsAllctrInit in = alc_test_init();
    in.atags = 1;
    QrtsAllctr* a = alc_test_start(strategy("aoff"), in);
    for (UWord size : {(UWord)10, (UWord)1000, (UWord)a->sbct + 10}) {
        byte* p = (byte*)qrts_alcu_alloc(QRTS_ALC_T_TESTING, a, size);
        memset(p, 0xee, size);  // the tag lies beyond what was asked
        QrtsBlock* b = qrts_umem2blk(p);
        EXPECT_TRUE(b->hdr & QRTS_BLK_TAGGED);
        UWord* tag = (UWord*)((byte*)b + qrts_blk_sz(b)) - 2;
        EXPECT_EQ(tag[0], (atom_val(am_system) << 8) | QRTS_ALC_N_TESTING) << size;
        EXPECT_EQ(tag[1], 0u) << "no scheduler: no origin detail";
        qrts_alcu_free(QRTS_ALC_T_TESTING, a, p);
    }
    alc_test_stop(a);
}

// ---------------------------------------------------------------------------
// Fixed-size lists

Uint fix_sizes[QRTS_ALC_NO_FIXED_SIZES] = {752, 520, 40, 64, 64, 64, 32, 32, 64, 8272, 16, 144, 56, 48, 48};

QrtsAllctr* fix_instance(QrtsAlcFixList* lists)
{
    QrtsAllctrInit in = alc_test_init();
    in.fix = lists;
    in.fix_type_size = fix_sizes;
    return alc_test_start(strategy("aobf"), in);
}

TEST(AlcuFixLists, ListHoldsAtMostAThousandBlocks)
{
    QrtsAlcFixList lists[QRTS_ALC_NO_FIXED_SIZES];
    QrtsAllctr* a = fix_instance(lists);
    QrtsAlcFixList* f = &lists[QRTS_ALC_N_MSG_REF - QRTS_ALC_FIX_TYPE_FIRST];
    EXPECT_EQ(f->type, QRTS_ALC_T_MSG_REF);
    std::vector<void*> blocks;
    for (int i = 0; i < 1200; i++)
        blocks.push_back(qrts_alcu_alloc(QRTS_ALC_T_MSG_REF, a, 40));
    EXPECT_EQ(f->u.nocpool.allocated, 1200);
    for (void* p : blocks)
        qrts_alcu_free(QRTS_ALC_T_MSG_REF, a, p);
    EXPECT_EQ(f->list_size, 1000) << "a free with 1000 listed frees the block";
    EXPECT_EQ(f->u.nocpool.allocated, 1000);
    // Listed blocks come back first, most recent first.
    void* again = qrts_alcu_alloc(QRTS_ALC_T_MSG_REF, a, 40);
    EXPECT_EQ(again, f->list == nullptr ? nullptr : again);
    EXPECT_EQ(f->list_size, 999);
    qrts_alcu_free(QRTS_ALC_T_MSG_REF, a, again);
    // A flush empties every list in one call.
    EXPECT_EQ(qrts_alcu_fix_alloc_shrink(a, 0), 0u);
    EXPECT_EQ(f->list_size, 0);
    EXPECT_EQ(f->list, nullptr);
    EXPECT_EQ(a->fix_shrink_scheduled, 0) << "the shrink timer is off again";
    EXPECT_EQ(alc_test_carriers(a), 0u);
    alc_test_stop(a);
}

TEST(AlcuFixLists, ListedBlocksServeAnySizeOfTheirType)
{
    QrtsAlcFixList lists[QRTS_ALC_NO_FIXED_SIZES];
    QrtsAllctr* a = fix_instance(lists);
    void* p1 = qrts_alcu_alloc(QRTS_ALC_T_MONITOR, a, 100);
    void* p2 = qrts_alcu_alloc(QRTS_ALC_T_MONITOR, a, 100);
    EXPECT_GE(qrts_blk_sz(qrts_umem2blk(p2)) - 8, 144u) << "the type's size, not the request's";
    // Below the high-water mark of two, the first goes and the second is listed.
    qrts_alcu_free(QRTS_ALC_T_MONITOR, a, p1);
    qrts_alcu_free(QRTS_ALC_T_MONITOR, a, p2);
    void* q = qrts_alcu_alloc(QRTS_ALC_T_MONITOR, a, 144);
    EXPECT_EQ(q, p2);
    memset(q, 1, 144);
    qrts_alcu_free(QRTS_ALC_T_MONITOR, a, q);
    qrts_alcu_fix_alloc_shrink(a, 0);
    alc_test_stop(a);
}

TEST(AlcuFixListsDeathTest, RequestLargerThanTheTypeStops)
{
    EXPECT_DEATH(
        {
            static QrtsAlcFixList lists[QRTS_ALC_NO_FIXED_SIZES];
            QrtsAllctr* a = fix_instance(lists);
            qrts_alcu_alloc(QRTS_ALC_T_MONITOR, a, 145);
        },
        "145 bytes asked of the fixed-size type monitor of 144 bytes");
}

// ---------------------------------------------------------------------------
// The strategies' own figures

TEST(AlcGoodFit, BucketsAndIntervals)
{
    QrtsAllctrInit in = alc_test_init();
    in.sbct = 524288;
    QrtsGfAllctr* gf = (QrtsGfAllctr*)alc_test_start(strategy("gf"), in);
    EXPECT_EQ(gf->bkt_intrvl_d, 11112u);
    EXPECT_EQ(gf->bkt_max_size_d, 769063u);
    struct {
        UWord size;
        int bucket;
    } cases[] = {{40, 0},    {551, 63},   {552, 64},   {8743, 127},  {8744, 128},
                 {57895, 191}, {57896, 192}, {769063, 255}, {1000000, 255}};
    for (const auto& c : cases) {
        EXPECT_EQ(qrts_gfalc_bucket_index(gf, c.size), c.bucket) << c.size;
        EXPECT_LE(qrts_gfalc_bucket_size(gf, c.bucket), c.size);
    }
    for (int i = 0; i < 255; i++)
        EXPECT_EQ(qrts_gfalc_bucket_index(gf, qrts_gfalc_bucket_size(gf, i)), i) << "smallest size of bucket " << i;
    alc_test_stop(&gf->a);

    struct {
        UWord sbct;
        UWord interval;
    } intervals[] = {{524288, 11112}, {57000, 768}, {0, 768}, {~(UWord)0, ((~(UWord)0 - 57895) / 64) & ~(UWord)7}};
    for (const auto& c : intervals)
        EXPECT_EQ(qrts_gfalc_last_interval(c.sbct), c.interval) << c.sbct;
}

// Frees blocks of the given sizes between allocated separators, so that
// each stays a free block of its own; returns them in freeing order.
std::vector<byte*> free_blocks_of(QrtsAllctr* a, std::initializer_list<UWord> sizes, std::vector<void*>* keep)
{
    std::vector<byte*> blocks;
    for (UWord s : sizes) {
        blocks.push_back((byte*)qrts_alcu_alloc(QRTS_ALC_T_TESTING, a, s));
        keep->push_back(qrts_alcu_alloc(QRTS_ALC_T_TESTING, a, 16));
    }
    for (byte* b : blocks)
        qrts_alcu_free(QRTS_ALC_T_TESTING, a, b);
    return blocks;
}

TEST(AlcStrategies, WhichFreeBlockServesARequest)
{
    struct {
        const char* strategy;
        UWord mbsd;
        std::initializer_list<UWord> freed;
        UWord request;
        int expect;  // index into the freed blocks, -1: none of them
    } cases[] = {
        // Best fit: the smallest that fits; equal sizes by address (aobf)
        // or the one freed last (bf).
        {"aobf", 3, {300, 200, 200}, 200, 1},
        {"bf", 3, {200, 300, 200}, 200, 2},
        {"bf", 3, {200, 200, 200}, 150, 2},
        {"aoffcaobf", 3, {300, 200, 200}, 200, 1},
        {"aoffcbf", 3, {200, 300, 200}, 200, 2},
        // Address order: the lowest address that fits.
        {"aoff", 3, {500, 200, 300}, 250, 0},
        // Good fit (1000 and 1040 share a bucket) with mbsd 1 takes the
        // bucket's head when it is large enough, with mbsd 3 the exact fit
        // behind it.
        {"gf", 1, {1040, 1000}, 1000, 1},
        {"gf", 1, {1000, 1040}, 1000, 1},
        {"gf", 3, {1000, 1040}, 1000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.strategy << " request " << c.request);
        QrtsAllctrInit in = alc_test_init();
        in.smbcs = in.lmbcs = 1 << 20;  // one carrier holds everything
        QrtsAllctr* a = alc_test_start(strategy(c.strategy), in, c.mbsd);
        std::vector<void*> keep;
        std::vector<byte*> freed = free_blocks_of(a, c.freed, &keep);
        byte* p = (byte*)qrts_alcu_alloc(QRTS_ALC_T_TESTING, a, c.request);
        if (c.expect >= 0)
            EXPECT_EQ(p, freed[c.expect]);
        else
            for (byte* f : freed)
                EXPECT_NE(p, f);
        EXPECT_EQ(alc_test_check(a), "");
        qrts_alcu_free(QRTS_ALC_T_TESTING, a, p);
        for (void* k : keep)
            qrts_alcu_free(QRTS_ALC_T_TESTING, a, k);
        alc_test_stop(a);
    }
}

// The block address-order first fit must choose for want bytes, found the
// long way: the first carrier in the carrier tree's order with a block that
// large (first-fit walk of its block tree), that block, and of a best-fit
// size the member freed last. Null when no carrier has one.
QrtsBlock* aoff_expected_block(QrtsAllctr* a, UWord want)
{
    for (QrtsAlcuRbNode* cn = qrts_rb_first(((QrtsAoffAllctr*)a)->mbc_root); cn; cn = qrts_rb_neighbour(cn, true)) {
        QrtsAoffCarrier* ac = qrts_aoff::ac_of_node(cn);
        QrtsAlcuRbNode* n = qrts_rb_first_fit(ac->root, want, ac->blk_order == QRTS_ALC_ORDER_ADDRESS);
        if (n)
            return (QrtsBlock*)(ac->blk_order == QRTS_ALC_ORDER_BF && n->link ? qrts_rb_list_next(n) : n);
    }
    return nullptr;
}

// Every allocation of address-order first fit takes the block the long
// search chooses, whichever way the search gets there: requests of the
// smallest block size (the most common, served by a block tree's first
// node) mixed with larger ones, over several small carriers, for every
// block order and carrier order.
TEST(AlcStrategies, AddressOrderFirstFitPlacesAsTheFirstFitWalk)
{
    const int ops = DRUX_TEST_EMULATED ? 6000 : 30000;
    for (const auto& s : alc_test_strategies) {
        if (s.strat != QRTS_ALC_STRAT_AOFF)
            continue;
        SCOPED_TRACE(s.name);
        QrtsAllctr* a = alc_test_start(s, alc_test_init());
        ASSERT_NE(a, nullptr);
        std::mt19937_64 rng(11);
        std::vector<void*> live;
        int smallest = 0, checked = 0;
        for (int i = 0; i < ops; i++) {
            if (rng() % 9 < 5 || live.empty()) {
                UWord size = rng() % 2 ? rng() % 60 : rng() % 3000;
                UWord want = qrts_alcu_blk_sz(a, size);
                QrtsBlock* expect = aoff_expected_block(a, want);
                void* p = qrts_alcu_alloc(QRTS_ALC_T_TESTING, a, size);
                ASSERT_NE(p, nullptr);
                if (expect) {
                    ASSERT_EQ(qrts_umem2blk(p), expect) << "allocation " << i << " of " << size << " bytes";
                    checked++;
                    smallest += want == a->min_block_size;
                }
                live.push_back(p);
            } else {
                size_t k = rng() % live.size();
                qrts_alcu_free(QRTS_ALC_T_TESTING, a, live[k]);
                live[k] = live.back();
                live.pop_back();
            }
            if (i % 1000 == 0) {
                ASSERT_EQ(alc_test_check(a), "") << "after " << i << " operations";
            }
        }
        EXPECT_GT(alc_test_carriers(a), 3u) << "several carriers compete";
        EXPECT_GT(smallest, ops / 10) << "requests of the smallest block size were served from free blocks";
        EXPECT_GT(checked - smallest, ops / 10) << "and larger ones";
        for (void* p : live)
            qrts_alcu_free(QRTS_ALC_T_TESTING, a, p);
        alc_test_stop(a);
    }
}

// A fit tries the head only: a 100-byte head fails a 200-byte request
// although a 1000-byte block is free behind it.
TEST(AlcAFit, OnlyTheHeadIsTried)
{
    QrtsAllctrInit in = alc_test_init();
    in.smbcs = in.lmbcs = 32768;
    QrtsAllctr* a = alc_test_start(strategy("af"), in);
    void* big = qrts_alcu_alloc(QRTS_ALC_T_TESTING, a, 1000);
    void* s1 = qrts_alcu_alloc(QRTS_ALC_T_TESTING, a, 16);
    void* small = qrts_alcu_alloc(QRTS_ALC_T_TESTING, a, 100);
    void* s2 = qrts_alcu_alloc(QRTS_ALC_T_TESTING, a, 16);
    QrtsBlock* tail = ((QrtsAfAllctr*)a)->free_list;
    qrts_alcu_free(QRTS_ALC_T_TESTING, a, big);
    qrts_alcu_free(QRTS_ALC_T_TESTING, a, small);  // behind the tail, then the 1000 block
    // Take the whole tail: the 100-byte block becomes the head.
    void* t = qrts_alcu_alloc(QRTS_ALC_T_TESTING, a, qrts_mbc_fblk_sz(tail) - 8);
    EXPECT_EQ(t, qrts_blk2umem(tail));
    EXPECT_EQ(((QrtsAfAllctr*)a)->free_list, qrts_umem2blk(small));
    void* p = qrts_alcu_alloc(QRTS_ALC_T_TESTING, a, 200);
    EXPECT_NE(qrts_ablk2mbc(qrts_umem2blk(p)), a->mbc_list.first) << "a new carrier, not the 1000-byte block";
    EXPECT_EQ(alc_test_check(a), "");
    for (void* x : {s1, s2, t, p})
        qrts_alcu_free(QRTS_ALC_T_TESTING, a, x);
    alc_test_stop(a);
}

// Good fit uses a block of the newest carrier only when no other examined
// block of the bucket fits, so that the newest carrier can empty and go.
TEST(AlcGoodFit, NewestCarrierIsUsedLast)
{
    QrtsAllctrInit in = alc_test_init();
    in.smbcs = in.lmbcs = 32768;
    QrtsAllctr* a = alc_test_start(strategy("gf"), in);
    std::vector<void*> first;
    while (a->mbc_list.first == a->mbc_list.last)
        first.push_back(qrts_alcu_alloc(QRTS_ALC_T_TESTING, a, 1000));
    void* x = qrts_alcu_alloc(QRTS_ALC_T_TESTING, a, 1000);
    void* y = qrts_alcu_alloc(QRTS_ALC_T_TESTING, a, 1000);
    ASSERT_EQ(qrts_ablk2mbc(qrts_umem2blk(x)), a->mbc_list.last);
    qrts_alcu_free(QRTS_ALC_T_TESTING, a, first[3]);
    qrts_alcu_free(QRTS_ALC_T_TESTING, a, x);  // the bucket's head now
    void* p = qrts_alcu_alloc(QRTS_ALC_T_TESTING, a, 1000);
    EXPECT_EQ(p, first[3]) << "the same fit outside the newest carrier";
    first[3] = p;
    first.push_back(y);
    for (void* b : first)
        qrts_alcu_free(QRTS_ALC_T_TESTING, a, b);
    EXPECT_EQ(alc_test_carriers(a), 0u);
    alc_test_stop(a);
}

TEST(AlcAoff, OrdersChosenPerInstanceAndNames)
{
    struct {
        int ix;
        int blk_order;
        int crr_order;
    } cases[] = {{0, 1, 0}, {1, 2, 1}, {2, 3, 0}, {3, 1, 1}};
    for (const auto& c : cases) {
        QrtsAllctrInit in = alc_test_init();
        in.ix = c.ix;
        AlcTestStrategy chaos{"chaosff", QRTS_ALC_STRAT_AOFF, 0, {QRTS_ALC_ORDER_CHAOS, QRTS_ALC_ORDER_CHAOS}};
        QrtsAoffAllctr* aoff = (QrtsAoffAllctr*)alc_test_start(chaos, in);
        EXPECT_EQ(aoff->blk_order, c.blk_order) << c.ix;
        EXPECT_EQ(aoff->crr_order, c.crr_order) << c.ix;
        alc_test_stop(&aoff->a);
    }
    EXPECT_STREQ(qrts_aoff_strategy_name(QRTS_ALC_ORDER_ADDRESS, QRTS_ALC_ORDER_BF), "aoffcbf");
    EXPECT_STREQ(qrts_aoff_strategy_name(QRTS_ALC_ORDER_AGE, QRTS_ALC_ORDER_ADDRESS), "ageffcaoff");
}

// The first carrier by address (or age) whose largest free block fits; a
// carrier whose only large block is taken drops out, and still serves what
// fits its rest. By address- and size-ordered block trees.
TEST(AlcAoff, FirstSuitableCarrier)
{
    for (const char* name : {"aoff", "ageffcaoff", "aoffcbf", "ageffcbf"}) {
        QrtsAllctrInit in = alc_test_init();
        in.smbcs = in.lmbcs = 32768;
        QrtsAllctr* a = alc_test_start(strategy(name), in);
        std::vector<void*> big;
        for (int i = 0; i < 4; i++)
            big.push_back(qrts_alcu_alloc(QRTS_ALC_T_TESTING, a, 20000));
        std::vector<void*> small;
        for (int i = 0; i < 4; i++)
            small.push_back(qrts_alcu_alloc(QRTS_ALC_T_TESTING, a, 9000));
        std::vector<QrtsCarrier*> crrs;
        for (QrtsCarrier* c = a->mbc_list.first; c; c = c->next)
            crrs.push_back(c);
        ASSERT_EQ(crrs.size(), 4u);
        QrtsCarrier* want = crrs[0];
        if (strategy(name).orders[1] == QRTS_ALC_ORDER_ADDRESS)
            for (QrtsCarrier* c : crrs)
                want = c < want ? c : want;
        // Free every big block: each carrier has one 20000-byte hole.
        for (void* p : big)
            qrts_alcu_free(QRTS_ALC_T_TESTING, a, p);
        void* p = qrts_alcu_alloc(QRTS_ALC_T_TESTING, a, 15000);
        EXPECT_EQ(qrts_ablk2mbc(qrts_umem2blk(p)), want) << name;
        EXPECT_LT(a->largest_free_in_mbc(a, want), 15000u) << "its key dropped";
        void* q = qrts_alcu_alloc(QRTS_ALC_T_TESTING, a, 15000);
        EXPECT_NE(qrts_ablk2mbc(qrts_umem2blk(q)), want) << "and the next search skips it";
        void* r = qrts_alcu_alloc(QRTS_ALC_T_TESTING, a, 4000);
        EXPECT_EQ(qrts_ablk2mbc(qrts_umem2blk(r)), want) << "but not for what its rest holds";
        EXPECT_EQ(alc_test_check(a), "");
        qrts_alcu_free(QRTS_ALC_T_TESTING, a, p);
        qrts_alcu_free(QRTS_ALC_T_TESTING, a, q);
        qrts_alcu_free(QRTS_ALC_T_TESTING, a, r);
        for (void* s : small)
            qrts_alcu_free(QRTS_ALC_T_TESTING, a, s);
        EXPECT_EQ(alc_test_carriers(a), 0u);
        alc_test_stop(a);
    }
}

// A request of the smallest block size takes a block of the first carrier
// (by age) that has one: full carriers are passed; a free into an earlier
// full carrier brings the search back to it, and once that block is taken
// again the search passes the carrier once more; a carrier that goes away
// takes nothing with it. Every block order.
TEST(AlcAoff, SmallestRequestsTakeTheFirstCarrierWithAFreeBlock)
{
    for (const char* name : {"ageffcaoff", "ageffcaobf", "ageffcbf"}) {
        SCOPED_TRACE(name);
        QrtsAllctrInit in = alc_test_init();
        in.smbcs = in.lmbcs = 32768;
        QrtsAllctr* a = alc_test_start(strategy(name), in);
        ASSERT_EQ(qrts_alcu_blk_sz(a, 8), a->min_block_size);
        // Smallest blocks until a third carrier comes: the first two are full.
        std::vector<void*> blocks;
        while (alc_test_carriers(a) < 3)
            blocks.push_back(qrts_alcu_alloc(QRTS_ALC_T_TESTING, a, 8));
        std::vector<QrtsCarrier*> crrs;  // by age
        for (QrtsAlcuRbNode* cn = qrts_rb_first(((QrtsAoffAllctr*)a)->mbc_root); cn; cn = qrts_rb_neighbour(cn, true))
            crrs.push_back(&qrts_aoff::ac_of_node(cn)->crr);
        ASSERT_EQ(crrs.size(), 3u);
        ASSERT_EQ(crrs[0], a->mbc_list.first) << "the oldest comes first";
        auto in_crr = [&](int k, int nth) {
            for (void* p : blocks)
                if (qrts_ablk2mbc(qrts_umem2blk(p)) == crrs[k] && nth-- == 0)
                    return p;
            return (void*)nullptr;
        };
        auto free_block = [&](void* p) {
            qrts_alcu_free(QRTS_ALC_T_TESTING, a, p);
            blocks.erase(std::find(blocks.begin(), blocks.end(), p));
        };
        auto alloc_smallest = [&] {
            blocks.push_back(qrts_alcu_alloc(QRTS_ALC_T_TESTING, a, 8));
            return blocks.back();
        };
        void* x1 = in_crr(1, 10);
        free_block(x1);
        EXPECT_EQ(alloc_smallest(), x1) << "the first carrier is full";
        void* y1 = in_crr(1, 20);
        void* x0 = in_crr(0, 30);
        free_block(y1);
        free_block(x0);
        EXPECT_EQ(alloc_smallest(), x0) << "the first carrier has a free block again";
        EXPECT_EQ(alloc_smallest(), y1) << "it is full again";
        EXPECT_EQ(qrts_ablk2mbc(qrts_umem2blk(alloc_smallest())), crrs[2]);
        EXPECT_EQ(alc_test_check(a), "");
        // The second carrier goes with its blocks: the first is still full.
        while (void* p = in_crr(1, 0))
            free_block(p);
        EXPECT_EQ(alc_test_carriers(a), 2u);
        EXPECT_EQ(qrts_ablk2mbc(qrts_umem2blk(alloc_smallest())), crrs[2]);
        EXPECT_EQ(alc_test_check(a), "");
        for (void* p : blocks)
            qrts_alcu_free(QRTS_ALC_T_TESTING, a, p);
        EXPECT_EQ(alc_test_carriers(a), 0u);
        alc_test_stop(a);
    }
}

// Linux advice: MADV_FREE unless madtn asks for MADV_DONTNEED. Only whole
// pages strictly inside the range are given back.
TEST(AlcuFramework, DiscardAdvice)
{
    EXPECT_EQ(qrts_madvise_discard_advice, MADV_FREE);
    drux_test_in_own_process([] {
        QrtsAlcuInit init = qrts_alcu_settings;
        init.madtn = 1;
        qrts_alcu_init(&init);
        EXPECT_EQ(qrts_madvise_discard_advice, MADV_DONTNEED);
        UWord pg = sys_page_size;
        byte* p = (byte*)mmap(nullptr, 4 * pg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        memset(p, 0xab, 4 * pg);
        qrts_alcu_discard_range(p + 100, p + 4 * pg - 8);
        EXPECT_EQ(p[pg - 1], 0xab);
        EXPECT_EQ(p[pg], 0) << "the pages inside are dropped";
        EXPECT_EQ(p[3 * pg - 1], 0);
        EXPECT_EQ(p[3 * pg], 0xab);
        munmap(p, 4 * pg);
    });
}

// Free blocks in a best-fit tree, their headers carrying the this-free flag
// and, on a carrier's last block, the last flag besides the size: they are
// ordered, listed and found by size alone, also between sizes 8 apart.
TEST(AlcRbTree, BestFitTreeTellsFreeBlocksBySizeAlone)
{
    std::mt19937_64 rng(11);
    std::vector<QrtsAlcuRbNode> blocks(150);
    std::map<UWord, int> count;  // blocks by size
    QrtsAlcuRbNode* root = nullptr;
    for (QrtsAlcuRbNode& b : blocks) {
        const UWord size = 56 + 8 * (rng() % 120);
        b = {};
        b.hdr = size | QRTS_BLK_THIS_FREE | (rng() % 2 ? QRTS_BLK_LAST : 0);
        qrts_rb_insert(&root, &b, QRTS_RB_ORDER_SIZE, 0);
        EXPECT_EQ(qrts_rb_is_tree_node(&b), ++count[size] == 1) << "only a new size takes a tree node: " << size;
    }
    ASSERT_EQ(qrts_rb_check(root, QRTS_RB_ORDER_SIZE, 0), (Sint)blocks.size());
    for (UWord size = 8; size <= 56 + 8 * 121; size += 8) {
        auto fit = count.lower_bound(size);
        QrtsAlcuRbNode* n = qrts_rb_first_fit(root, size, 0);
        if (fit == count.end()) {
            EXPECT_EQ(n, nullptr) << size;
        } else {
            ASSERT_NE(n, nullptr) << size;
            EXPECT_EQ(qrts_rb_key(n), fit->first) << size;
        }
    }
}

// A best-fit node whose size changes keeps its tree place exactly when the
// new size lies strictly between the sizes of its in-order neighbours, on
// either side, whether the neighbour is in its subtree or above it; a refused
// change leaves the tree as it was.
TEST(AlcRbTree, ReplaceKeepsThePlaceOnlyBetweenTheNeighbours)
{
    std::mt19937_64 rng(5);
    std::vector<QrtsAlcuRbNode> blocks(40);
    std::map<UWord, QrtsAlcuRbNode*> by_size;
    QrtsAlcuRbNode* root = nullptr;
    for (QrtsAlcuRbNode& b : blocks) {
        UWord size;
        do
            size = 56 + 16 * (rng() % 100);  // room for a size between two
        while (by_size.count(size));
        b = {};
        b.hdr = size | QRTS_BLK_THIS_FREE | (rng() % 2 ? QRTS_BLK_LAST : 0);
        by_size[size] = &b;
        qrts_rb_insert(&root, &b, QRTS_RB_ORDER_SIZE, 0);
    }
    for (auto it = by_size.begin(); it != by_size.end(); ++it) {
        QrtsAlcuRbNode* n = it->second;
        const UWord size = it->first, flags = n->hdr & QRTS_BLK_FLAGS;
        const UWord below = it == by_size.begin() ? 0 : std::prev(it)->first;
        const UWord above = std::next(it) == by_size.end() ? ~(UWord)0 : std::next(it)->first;
        for (UWord to = 48; to <= 56 + 16 * 101; to += 8) {
            if (to == size)
                continue;
            SCOPED_TRACE(testing::Message() << size << " to " << to);
            QrtsAlcuRbNode* parent = qrts_rb_parent(n);
            QrtsAlcuRbNode *left = n->left, *right = n->right;
            n->hdr = to | flags;
            const int kept = qrts_rb_replace(&root, n, size, n, QRTS_RB_ORDER_SIZE, 0);
            EXPECT_EQ(kept, below < to && to < above);
            EXPECT_TRUE(qrts_rb_parent(n) == parent && n->left == left && n->right == right);
            if (kept) {
                EXPECT_EQ(qrts_rb_check(root, QRTS_RB_ORDER_SIZE, 0), (Sint)blocks.size());
            }
            n->hdr = size | flags;
        }
    }
    EXPECT_EQ(qrts_rb_check(root, QRTS_RB_ORDER_SIZE, 0), (Sint)blocks.size());
}

// Keys that only rise, as carriers' keys do when a larger free block comes:
// every subtree maximum stays exact, and first fit by address finds the
// first node whose key admits a size.
TEST(AlcRbTree, RaisedKeysKeepTheSubtreeMaxima)
{
    std::mt19937_64 rng(3);
    std::vector<QrtsAlcuRbNode> nodes(50);
    QrtsAlcuRbNode* root = nullptr;
    for (QrtsAlcuRbNode& n : nodes) {
        n = {};
        n.hdr = 8 * (rng() % 64);
        qrts_rb_insert(&root, &n, QRTS_RB_ORDER_ADDRESS, 1);
    }
    for (int i = 0; i < 300; i++) {
        QrtsAlcuRbNode& n = nodes[rng() % nodes.size()];
        n.hdr += 8 * (rng() % 16);
        qrts_rb_key_raised(&n, n.hdr);
        ASSERT_EQ(qrts_rb_check(root, QRTS_RB_ORDER_ADDRESS, 1), (Sint)nodes.size()) << "raise " << i;
        const UWord size = 8 * (rng() % 200);
        QrtsAlcuRbNode* first = nullptr;
        for (QrtsAlcuRbNode& m : nodes)
            if (!first && m.hdr >= size)
                first = &m;
        EXPECT_EQ(qrts_rb_first_fit(root, size, 1), first) << "size " << size << " after raise " << i;
    }
}

}  // namespace

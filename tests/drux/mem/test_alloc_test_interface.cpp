// The framework's test interface answers about the blocks, carriers and
// pools of a live instance as the instance itself sees them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "drux/mem/qrts_alloc_rbtree.h"
#include "drux/mem/qrts_alloc_test.h"
#include "tests/drux/mem/alloc_thr_test_support.h"
#include "tests/support/thr_progress_support.h"

namespace {

// Checks the allocators' word-based query interface by putting an instance into a known state and
// comparing each answer with what the instance, its blocks or its tree nodes show directly.
// Pointers, sizes and truth values all travel as plain words, so thin wrappers do the casting. The
// first two tests start and stop instances of their own, and their expected answers hold only
// after the allocations and frees that come before the queries. The last works on an owned
// instance in a separate process and moves a hand-made carrier through its pool.
UWord t(QrtsAlcuTestOp op, const void* a1, const void* a2 = nullptr)
{
    return qrts_alcu_test(op, (UWord)a1, (UWord)a2);
}

TEST(AlcuTestInterface, BlocksAndCarriers)
{
    QrtsAllctr* a = alc_test_start(alc_test_strategies[6] /* aoffcbf */, alc_test_init());
    void* p = qrts_alcu_alloc_ts(QRTS_ALC_T_TESTING, a, 100);
    void* q = qrts_alcu_alloc_ts(QRTS_ALC_T_TESTING, a, 200);
    void* big = qrts_alcu_alloc_ts(QRTS_ALC_T_TESTING, a, 100000);  // above sbct
    QrtsBlock* pb = qrts_umem2blk(p);
    QrtsBlock* qb = qrts_umem2blk(q);
    QrtsBlock* bb = qrts_umem2blk(big);
    QrtsCarrier* mbc = a->mbc_list.first;
    QrtsCarrier* sbc = a->sbc_list.first;
    qrts_alcu_free_ts(QRTS_ALC_T_TESTING, a, p);  // p's block is free now, before q's

    // The table is filled after p was freed, so it describes the heap as the queries will find it.
    // Answers are compared as exact words, because not every yes is a 1: a free predecessor and a
    // single-block carrier both answer 2. The argument position matters too: the conversions
    // between single-block carriers and blocks read their second argument, while most queries on
    // one block read the first.
    struct {
        QrtsAlcuTestOp op;
        const void* a1;
        const void* a2;
        UWord expected;
    } cases[] = {
        {QRTS_ALCU_TEST_BLK_SZ, qb, nullptr, qrts_blk_sz(qb)},
        {QRTS_ALCU_TEST_BLK_UMEM_SZ, qb, nullptr, qrts_blk_sz(qb) - 8},
        {QRTS_ALCU_TEST_IS_PREV_FREE, qb, nullptr, 2},
        {QRTS_ALCU_TEST_IS_FREE, qb, nullptr, 0},
        {QRTS_ALCU_TEST_IS_FREE, pb, nullptr, 1},
        {QRTS_ALCU_TEST_IS_LAST, qb, nullptr, 0},
        {QRTS_ALCU_TEST_UMEM2BLK, q, nullptr, (UWord)qb},
        {QRTS_ALCU_TEST_UMEM2BLK_TOO, q, nullptr, (UWord)qb},
        {QRTS_ALCU_TEST_BLK2UMEM, qb, nullptr, (UWord)q},
        {QRTS_ALCU_TEST_IS_SBC, sbc, nullptr, 2},
        {QRTS_ALCU_TEST_IS_SBC, mbc, nullptr, 0},
        {QRTS_ALCU_TEST_IS_SBC_BLK, bb, nullptr, 1},
        {QRTS_ALCU_TEST_IS_SBC_BLK, qb, nullptr, 0},
        {QRTS_ALCU_TEST_IS_MBC, mbc, nullptr, 1},
        {QRTS_ALCU_TEST_IS_MBC, sbc, nullptr, 0},
        {QRTS_ALCU_TEST_CRR_SZ, mbc, nullptr, qrts_crr_sz(mbc)},
        {QRTS_ALCU_TEST_SBC2BLK, nullptr, sbc, (UWord)bb},
        {QRTS_ALCU_TEST_BLK2SBC, nullptr, bb, (UWord)sbc},
        {QRTS_ALCU_TEST_MBC2FBLK, a, mbc, (UWord)pb},
        {QRTS_ALCU_TEST_FBLK2MBC, a, pb, (UWord)mbc},
        {QRTS_ALCU_TEST_MBC_LIST_FIRST, a, nullptr, (UWord)mbc},
        {QRTS_ALCU_TEST_MBC_LIST_LAST, a, nullptr, (UWord)a->mbc_list.last},
        {QRTS_ALCU_TEST_SBC_LIST_FIRST, a, nullptr, (UWord)sbc},
        {QRTS_ALCU_TEST_SBC_LIST_LAST, a, nullptr, (UWord)sbc},
        {QRTS_ALCU_TEST_CRR_NEXT, sbc, nullptr, 0},
        {QRTS_ALCU_TEST_CRR_PREV, sbc, nullptr, 0},
        {QRTS_ALCU_TEST_BLK_HDR_SZ, nullptr, nullptr, 8},
        {QRTS_ALCU_TEST_UNIT_SZ, nullptr, nullptr, 8},
        {QRTS_ALCU_TEST_MIN_BLOCK_SIZE, a, nullptr, a->min_block_size},
        {QRTS_ALCU_TEST_NXT_BLK, pb, nullptr, (UWord)qb},
        {QRTS_ALCU_TEST_PREV_BLK, qb, nullptr, (UWord)pb},
        {QRTS_ALCU_TEST_IS_MBC_FIRST_BLK, a, pb, 1},
        {QRTS_ALCU_TEST_IS_MBC_FIRST_BLK, a, qb, 0},
        {QRTS_ALCU_TEST_BLK2MBC, qb, nullptr, (UWord)mbc},
        {QRTS_ALCU_TEST_BLK2MBC, pb, nullptr, (UWord)mbc},
    };
    for (const auto& c : cases)
        EXPECT_EQ(t(c.op, c.a1, c.a2), c.expected) << "operation " << (int)c.op;
    // A number that names no operation answers with all bits set instead of stopping the program.
    EXPECT_EQ(qrts_alcu_test(38, 0, 0), ~(UWord)0);
    EXPECT_EQ(qrts_alcu_test(1000, 0, 0), ~(UWord)0);
    // The block of p went back before the table was built, so q and big are the last blocks to
    // return before the instance stops.
    qrts_alcu_free_ts(QRTS_ALC_T_TESTING, a, q);
    qrts_alcu_free_ts(QRTS_ALC_T_TESTING, a, big);
    qrts_alcu_stop(a);
}

// The second argument is a word and not a pointer, since the root query passes a request size in
// it; the node queries leave it 0.
UWord aoff(QrtsAoffTestOp op, const void* a1, UWord a2 = 0)
{
    return qrts_aoffalc_test(op, (UWord)a1, a2);
}

// Address-order first fit's trees as its test interface shows them: the
// block tree of the carrier that serves a size, a valid red-black tree whose
// subtree maxima are exact; with best fit, a block freed after another of
// its size hangs in that one's list.
TEST(AlcuTestInterface, AddressOrderFirstFitTrees)
{
    for (const char* name : {"aoff", "aoffcaobf", "aoffcbf"}) {
        SCOPED_TRACE(name);
        // The strategy is found by its name, so its position in the table does not matter here.
        const AlcTestStrategy* st = nullptr;
        for (const AlcTestStrategy& s : alc_test_strategies)
            if (strcmp(s.name, name) == 0)
                st = &s;
        QrtsAllctr* a = alc_test_start(*st, alc_test_init());
        EXPECT_EQ(aoff(QRTS_AOFF_TEST_IS_AOBF, a), (UWord)(st->orders[0] == QRTS_ALC_ORDER_ADDRESS_BF));
        EXPECT_EQ(aoff(QRTS_AOFF_TEST_IS_BF, a), (UWord)(st->orders[0] == QRTS_ALC_ORDER_BF));
        // Every other block of 40 freed: free blocks of one size between
        // blocks in use.
        std::vector<void*> blocks;
        // Every fourth block asks for 128 bytes and the others for 64. Of the even ones freed
        // next, 0, 4, 8 and so on are the larger and 2, 6, 10 and so on the smaller, ten of each,
        // so the free blocks have equal keys as well as different ones.
        for (int i = 0; i < 40; i++)
            blocks.push_back(qrts_alcu_alloc_ts(QRTS_ALC_T_TESTING, a, 64 + 64 * (i % 4 == 0)));
        // The odd blocks stay in use and keep the freed ones apart; free neighbours would merge
        // into fewer, larger blocks.
        for (int i = 0; i < 40; i += 2)
            qrts_alcu_free_ts(QRTS_ALC_T_TESTING, a, blocks[i]);
        const QrtsAlcuRbNode* root = (const QrtsAlcuRbNode*)aoff(QRTS_AOFF_TEST_RBT_ROOT, a, 64);
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(aoff(QRTS_AOFF_TEST_PARENT, root), 0u);
        EXPECT_EQ(aoff(QRTS_AOFF_TEST_PARENT_TOO, root), 0u);
        EXPECT_EQ(aoff(QRTS_AOFF_TEST_IS_BLACK, root), 1u);
        // A null node counts as black, which lets the walk below ask for the colour of a missing
        // child without testing for null first.
        EXPECT_EQ(aoff(QRTS_AOFF_TEST_IS_BLACK, nullptr), 1u);
        EXPECT_EQ(aoff(QRTS_AOFF_TEST_IS_FLAT, root), 0u);
        // Walk the tree: black heights agree, no red node has a red child,
        // each max_sz is its subtree's largest key, and best-fit lists hold
        // members only.
        int members = 0;
        // Returns the black height of the subtree and stores its largest key through max. A
        // missing child counts 1, so a black node without children returns 2 and a red one 1. It
        // is a std::function because the lambda calls itself.
        std::function<int(const QrtsAlcuRbNode*, UWord*)> check = [&](const QrtsAlcuRbNode* n, UWord* max) {
            if (!n)
                return 1;
            EXPECT_EQ(aoff(QRTS_AOFF_TEST_IS_TREE, n), 1u);
            const auto* l = (const QrtsAlcuRbNode*)aoff(QRTS_AOFF_TEST_LEFT, n);
            const auto* r = (const QrtsAlcuRbNode*)aoff(QRTS_AOFF_TEST_RIGHT, n);
            for (const QrtsAlcuRbNode* c : {l, r}) {
                if (c) {
                    EXPECT_EQ(aoff(QRTS_AOFF_TEST_PARENT, c), (UWord)n);
                }
            }
            if (!aoff(QRTS_AOFF_TEST_IS_BLACK, n)) {
                EXPECT_TRUE(aoff(QRTS_AOFF_TEST_IS_BLACK, l) && aoff(QRTS_AOFF_TEST_IS_BLACK, r));
            }
            // A list member has the key of its tree node but is no tree node itself, so the
            // recursion never reaches it and it has to be counted here.
            for (auto* m = (const QrtsAlcuRbNode*)aoff(QRTS_AOFF_TEST_NEXT, n); m;
                 m = (const QrtsAlcuRbNode*)aoff(QRTS_AOFF_TEST_NEXT, m)) {
                EXPECT_EQ(aoff(QRTS_AOFF_TEST_IS_TREE, m), 0u);
                EXPECT_EQ(qrts_rb_key(m), qrts_rb_key(n));
                members++;
            }
            // Both start at 0 because a missing child returns without writing its maximum; a
            // leaf's maximum is then its own key.
            UWord lmax = 0, rmax = 0;
            int lh = check(l, &lmax), rh = check(r, &rmax);
            EXPECT_EQ(lh, rh);
            *max = std::max({qrts_rb_key(n), lmax, rmax});
            EXPECT_EQ(aoff(QRTS_AOFF_TEST_MAX_SZ, n), *max);
            return lh + (int)aoff(QRTS_AOFF_TEST_IS_BLACK, n);
        };
        UWord max = 0;
        check(root, &max);
        // Ten free blocks of a size must share one tree node under best fit, which leaves list
        // members. In the other orders each block is a node of its own, so none may be found.
        EXPECT_EQ(members > 0, st->orders[0] == QRTS_ALC_ORDER_BF);
        EXPECT_EQ(aoff((QrtsAoffTestOp)0x50c, root), ~(UWord)0);
        for (int i = 1; i < 40; i += 2)
            qrts_alcu_free_ts(QRTS_ALC_T_TESTING, a, blocks[i]);
        qrts_alcu_stop(a);
    }
}

// A test carrier goes into an instance's pool and out again.
TEST(AlcuTestInterface, TestCarrierInAndOutOfThePool)
{
    drux_test_in_own_process([] {
        drux_test_main_thread_leads();
        AlcThrPrefSet set(1);
        QrtsAllctr* a = set.allctr[1];
        ASSERT_TRUE(qrts_alcu_cpool_enabled(a));
        // The division rounds down and the extra word makes up for it: a record of 100 bytes gives
        // 12 + 1 words of 8 bytes, or 104. Using words as elements also aligns the record for a
        // carrier.
        std::vector<UWord> area(qrts_alcu_test(QRTS_ALCU_TEST_CPOOL_RECORD_SZ, 0, 0) / sizeof(UWord) + 1);
        QrtsCarrier* crr = (QrtsCarrier*)area.data();
        EXPECT_EQ(t(QRTS_ALCU_TEST_INIT_TEST_CRR, a, crr), (UWord)crr);
        EXPECT_EQ(crr->cpool.orig_allctr, a);
        EXPECT_EQ(crr->cpool.homecoming_hdr, 5u);
        EXPECT_EQ(t(QRTS_ALCU_TEST_CPOOL_IS_EMPTY, a), 1u);
        EXPECT_EQ(t(QRTS_ALCU_TEST_CPOOL_INSERT, a, crr), (UWord)crr);
        EXPECT_EQ(t(QRTS_ALCU_TEST_CPOOL_IS_EMPTY, a), 0u);
        EXPECT_EQ(t(QRTS_ALCU_TEST_CPOOL_IS_IN_POOL, a, crr), 1u);
        // The carrier lives in a local vector that is destroyed before the set, so it has to leave
        // the pool before this block ends.
        EXPECT_EQ(t(QRTS_ALCU_TEST_CPOOL_DELETE, a, crr), (UWord)crr);
        EXPECT_EQ(t(QRTS_ALCU_TEST_CPOOL_IS_IN_POOL, a, crr), 0u);
        EXPECT_EQ(t(QRTS_ALCU_TEST_CPOOL_IS_EMPTY, a), 1u) << "nothing else was pooled";
    });
}

}  // namespace

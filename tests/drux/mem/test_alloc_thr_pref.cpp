// The thread-preferred entry points on an owned instance: a request goes to
// a multi-block or a single-block carrier by the threshold, also after the
// threshold changed at run time, a reallocation of a block of the
// instance's own carriers keeps its contents, its counts and the heap whole,
// and so does a free beside any mix of free and allocated neighbours; a
// thread's binding chooses the instance its calls use.
#include <gtest/gtest.h>

#include <cstring>

#include "drux/mem/qrts_alloc.h"
#include "tests/drux/mem/alloc_thr_test_support.h"
#include "tests/support/thr_progress_support.h"
#include "tests/support/thread_init.h"

namespace {

UWord blocks_of(QrtsAllctr* a) { return a->mbcs.blocks[qrts_alcu_stat_ix(a)].curr.no; }

TEST(AlcuThrPref, ThresholdSetAtRunTimeChoosesTheCarrier)
{
    drux_test_in_own_process([] {
        drux_test_main_thread_leads();
        AlcThrPrefSet set(1);
        alc_test_bind_thread(1);
        QrtsAllctr* a = set.allctr[1];
        const UWord start_sbct = a->sbct;
        // sbct 0: the threshold stays as it is.
        struct {
            UWord sbct;
            UWord size;
            bool sbc;
        } cases[] = {
            {0, start_sbct - 1, false}, {0, start_sbct, true},    {4000, 3999, false},
            {0, 4000, true},            {0, start_sbct - 1, true}, {100000, start_sbct, false},
            {0, 99999, false},          {0, 100000, true},         {0, 1, false},
        };
        for (const auto& c : cases) {
            if (c.sbct) {
                ASSERT_EQ(a->try_set_dyn_param(a, QRTS_ALCU_DYN_SBCT, c.sbct), 1);
            }
            void* p = set.alloc(c.size);
            ASSERT_NE(p, nullptr);
            QrtsBlock* b = qrts_umem2blk(p);
            EXPECT_EQ(qrts_is_sbc_blk(b), c.sbc) << "sbct " << a->sbct << ", size " << c.size;
            QrtsCarrier* crr = c.sbc ? qrts_blk2sbc(b) : qrts_ablk2mbc(b);
            EXPECT_EQ(qrts_crr_owner(crr, nullptr), a) << c.size;
            set.free(p);
            EXPECT_EQ(blocks_of(a), 0u) << c.size;
        }
    });
}

TEST(AlcuThrPref, ReallocOfOwnBlocksKeepsContentsAndCounts)
{
    drux_test_in_own_process([] {
        drux_test_main_thread_leads();
        AlcThrPrefSet set(1);
        alc_test_bind_thread(1);
        QrtsAllctr* a = set.allctr[1];
        // Neighbours around the block, freed or not, decide whether it grows
        // or shrinks in place or moves; the last size leaves for a
        // single-block carrier.
        const UWord sizes[] = {200, 400, 100, 100, 3000, 24, 1000, 8, 5 * a->sbct};
        void* left = set.alloc(500);
        void* p = set.alloc(64);
        void* right = set.alloc(500);
        memset(p, 0x5a, 64);
        UWord valid = 64;
        int step = 0;
        for (UWord size : sizes) {
            SCOPED_TRACE(size);
            if (step == 3)
                set.free(right);  // room to grow into
            if (step == 5)
                set.free(left);  // room to move down into
            UWord reallocs = a->calls.realloc, blocks = blocks_of(a);
            p = set.realloc(p, size);
            ASSERT_NE(p, nullptr);
            UWord kept = valid < size ? valid : size;
            for (UWord i = 0; i < kept; i++)
                ASSERT_EQ(((byte*)p)[i], 0x5a) << i;
            memset(p, 0x5a, size);
            valid = size;
            EXPECT_EQ(a->calls.realloc, reallocs + 1);
            EXPECT_EQ(blocks_of(a), qrts_is_sbc_blk(qrts_umem2blk(p)) ? blocks - 1 : blocks);
            EXPECT_EQ(alc_test_check(a), "");
            step++;
        }
        set.free(p);
        EXPECT_EQ(blocks_of(a), 0u);
        EXPECT_EQ(alc_test_check(a), "");
    });
}

TEST(AlcuThrPref, FreesInEveryNeighbourhoodKeepTheHeapWhole)
{
    drux_test_in_own_process([] {
        drux_test_main_thread_leads();
        AlcThrPrefSet set(1);
        alc_test_bind_thread(1);
        QrtsAllctr* a = set.allctr[1];
        // A row of blocks freed in each order: a block between allocated
        // ones, beside a free one on either side or both, the carrier's first
        // block and the one before its free end.
        const int orders[][8] = {
            {2, 4, 3, 6, 5, 7, 0, 1},
            {0, 1, 2, 3, 4, 5, 6, 7},
            {7, 6, 5, 4, 3, 2, 1, 0},
            {1, 3, 5, 7, 0, 2, 4, 6},
        };
        for (const auto& order : orders) {
            void* row[8];
            for (int i = 0; i < 8; i++) {
                row[i] = set.alloc(24 + 40 * i);
                ASSERT_NE(row[i], nullptr);
            }
            UWord blocks = blocks_of(a);
            for (int i : order) {
                SCOPED_TRACE(i);
                set.free(row[i]);
                EXPECT_EQ(blocks_of(a), --blocks);
                EXPECT_EQ(alc_test_check(a), "");
            }
            EXPECT_EQ(blocks_of(a), 0u);
        }
    });
}

// The instance a thread's calls use follows its binding: a thread never
// bound uses instance 0, a bound one the instance of its index while the
// kind has one, else instance 0, and a binding again moves it.
TEST(AlcuThrPref, BindingChoosesTheInstance)
{
    drux_test_in_own_process([] {
        drux_test_main_thread_leads();
        AlcThrPrefSet set(2);
        auto owner_of_new_block = [&] {
            void* p = set.alloc(40);
            QrtsAllctr* owner = qrts_crr_owner(qrts_ablk2mbc(qrts_umem2blk(p)), nullptr);
            set.free(p);
            return owner;
        };
        DruxTestThread unbound([&] {
            EXPECT_EQ(qrts_thr_alloc_ix(), 0);
            EXPECT_EQ(owner_of_new_block(), set.allctr[0]);
        });
        unbound.join();
        const struct {
            int ix;
            int used;
        } bindings[] = {{2, 2}, {1, 1}, {3, 0}, {0, 0}, {2, 2}};
        for (const auto& b : bindings) {
            SCOPED_TRACE(b.ix);
            alc_test_bind_thread(b.ix);
            EXPECT_EQ(qrts_thr_alloc_ix(), b.ix);
            EXPECT_EQ(owner_of_new_block(), set.allctr[b.used]);
        }
    });
}

}  // namespace

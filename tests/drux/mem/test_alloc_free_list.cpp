// Freeing a chain of blocks at once (qrts_free_list): each block ends as a
// single thread-preferred free would leave it, whether the freeing thread
// shares its instance (locked once for the chain) or owns it, and blocks of
// other instances reach their owners' delayed-dealloc queues. Threads that
// share instance 0 free chains while others allocate from it and hand in
// blocks of another instance.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "drux/mem/qrts_alloc.h"
#include "tests/drux/mem/alloc_thr_test_support.h"
#include "tests/support/thr_progress_support.h"
#include "tests/support/thread_init.h"

namespace {

UWord blocks_of(QrtsAllctr* a) { return a->mbcs.blocks[qrts_alcu_stat_ix(a)].curr.no; }

// Links blocks into a chain through their first words, in the given order.
void* chain_of(const std::vector<void*>& blocks)
{
    void* first = nullptr;
    for (size_t i = blocks.size(); i-- > 0;) {
        *(void**)blocks[i] = first;
        first = blocks[i];
    }
    return first;
}

// The freeing thread on the shared instance 0 or on its own instance 1;
// its chain interleaves its own blocks with blocks of the other instance.
TEST(AlcuFreeList, ChainEndsAsSingleFreesWould)
{
    for (int freer : {0, 1}) {
        SCOPED_TRACE(freer == 0 ? "shared instance 0" : "own instance 1");
        drux_test_in_own_process([freer] {
            QrtsThrPrgrData* tpd = drux_test_main_thread_leads();
            AlcThrPrefSet set(1);
            const int other = 1 - freer;
            QrtsThrAllocData* tad = alc_test_bind_thread(other);
            std::vector<void*> theirs, mine, chain;
            for (int i = 0; i < 3; i++)
                theirs.push_back(set.alloc(24 + 8 * i));
            qrts_alloc_register_delayed_dealloc_handler_thread(tad, freer);
            for (int i = 0; i < 5; i++)
                mine.push_back(set.alloc(24 + 8 * i));
            for (int i = 0; i < 5; i++) {
                chain.push_back(mine[i]);
                if (i < 3)
                    chain.push_back(theirs[i]);
            }
            QrtsAllctr* own = set.allctr[freer];
            QrtsAllctr* owner = set.allctr[other];
            UWord own_blocks = blocks_of(own), owner_blocks = blocks_of(owner);
            UWord own_frees = own->calls.free;

            qrts_alcu_free_list_thr_pref(QRTS_ALC_T_TESTING, set.extra(), chain_of(chain));
            EXPECT_EQ(blocks_of(own), own_blocks - 5);
            EXPECT_EQ(own->calls.free, own_frees + 5) << "each own block counted once";
            EXPECT_EQ(blocks_of(owner), owner_blocks) << "the other instance's blocks wait in its queue";
            EXPECT_EQ((void*)qthr_atomic_read(&owner->dd_queue.tail.last), theirs[2]);
            if (own->thread_safe) {
                EXPECT_EQ(qthr_mutex_trylock(&own->mutex), 0) << "the lock is released";
                qthr_mutex_unlock(&own->mutex);
            }

            // The owner frees them on its own thread after thread progress.
            qrts_alloc_register_delayed_dealloc_handler_thread(tad, other);
            for (int step = 0; step < 100 && blocks_of(owner) != owner_blocks - 3; step++) {
                alc_test_handle_dd(tad);
                drux_test_confirm(tpd);
            }
            EXPECT_EQ(blocks_of(owner), owner_blocks - 3);
            qrts_free_list(QRTS_ALC_T_TESTING, nullptr);  // an empty chain is no work
        });
    }
}

// Three unregistered threads share instance 0: each allocates a few blocks
// at a time, writes them, and frees them as a chain together with blocks a
// managed thread bound to instance 1 handed over. No block is damaged while
// in use, and in the end both instances hold none.
TEST(AlcuFreeList, SharedInstanceUnderRacingChains)
{
    drux_test_in_own_process([] {
#if DRUX_TEST_EMULATED
        const int rounds = 4000;
#else
        const int rounds = 40000;
#endif
        const int sharers = 3;
        qrts_thr_progress_init(0, 1, 0);
        AlcThrPrefSet set(1);
        std::mutex mail_mtx;
        std::vector<AlcTestBlock> mail;
        std::atomic<int> sharing{sharers};
        std::atomic<long> corrupt{0};

        // The bound thread is the only managed one: its confirmations move
        // thread progress.
        DruxTestActor bound;
        bound.post_register_managed(1);
        bound.wait();
        bound.post([&] {
            QrtsThrAllocData* tad = alc_test_bind_thread(1);
            for (int n = 0; sharing.load() > 0; n++) {
                if (n < sharers * rounds / 4) {
                    AlcTestBlock b{(byte*)set.alloc(16 + n % 48), (UWord)(16 + n % 48), (byte)n};
                    alc_test_fill(b);
                    std::lock_guard<std::mutex> l(mail_mtx);
                    mail.push_back(b);
                }
                if (n % 64 == 0) {
                    drux_test_confirm(bound.tpd);
                    alc_test_handle_dd(tad);
                }
            }
            for (int k = 0; k < 1000 && blocks_of(set.allctr[1]) != 0; k++) {
                drux_test_confirm(bound.tpd);
                alc_test_handle_dd(tad);
            }
            drux_test_leave(bound.tpd);
        });

        auto share = [&](int t) {
            for (int r = 0; r < rounds; r++) {
                std::vector<AlcTestBlock> held;
                for (int k = 0; k <= (r + t) % 6; k++) {
                    AlcTestBlock b{(byte*)set.alloc(16 + 8 * k), (UWord)(16 + 8 * k), (byte)(r + k)};
                    alc_test_fill(b);
                    held.push_back(b);
                }
                if (r % 4 == 0) {
                    std::lock_guard<std::mutex> l(mail_mtx);
                    if (!mail.empty()) {
                        held.push_back(mail.back());
                        mail.pop_back();
                    }
                }
                std::vector<void*> blocks;
                for (const AlcTestBlock& b : held) {
                    if (!alc_test_intact(b))
                        corrupt++;
                    blocks.push_back(b.p);
                }
                qrts_alcu_free_list_thr_pref(QRTS_ALC_T_TESTING, set.extra(), chain_of(blocks));
            }
        };
        {
            std::vector<std::unique_ptr<DruxTestThread>> threads;
            for (int t = 0; t < sharers; t++)
                threads.emplace_back(new DruxTestThread([&, t] { share(t); }));
        }
        // Whatever the sharers left in the mail is freed from instance 0 too.
        std::vector<void*> rest;
        for (const AlcTestBlock& b : mail) {
            if (!alc_test_intact(b))
                corrupt++;
            rest.push_back(b.p);
        }
        DruxTestThread([&] { qrts_alcu_free_list_thr_pref(QRTS_ALC_T_TESTING, set.extra(), chain_of(rest)); });
        sharing = 0;
        bound.wait();
        EXPECT_EQ(corrupt.load(), 0);
        EXPECT_EQ(blocks_of(set.allctr[0]), 0u);
        EXPECT_EQ(blocks_of(set.allctr[1]), 0u) << "every handed-over block reached its owner";
    });
}

}  // namespace

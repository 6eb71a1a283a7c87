// Delayed deallocation and the carrier pool, driven from one managed thread
// that acts as each instance in turn (its instance index switched between
// calls) and leads thread progress step by step.
#include <gtest/gtest.h>

#include <vector>

#include "tests/drux/mem/alloc_thr_test_support.h"
#include "tests/support/thr_progress_support.h"
#include "tests/support/thread_init.h"

namespace {

// The test thread leads thread progress and is bound to instance 1 of a
// set of two thread-preferred instances.
struct PoolFixture {
    QrtsThrPrgrData* tpd;
    AlcThrPrefSet set;
    QrtsThrAllocData* tad;

    explicit PoolFixture(void (*adjust)(QrtsAllctrInit*) = nullptr)
        : tpd(drux_test_main_thread_leads()), set(2, adjust), tad(alc_test_bind_thread(1))
    {
    }

    // Everything freed, every queue drained, every carrier released (but
    // main carriers).
    void drain(std::vector<void*>& blocks, UWord main_carriers = 0)
    {
        for (void* p : blocks) {
            QrtsAllctr* creator = qrts_ablk2mbc(qrts_umem2blk(p))->cpool.orig_allctr;
            qrts_alloc_register_delayed_dealloc_handler_thread(tad, creator->ix);  // any instance may free it
            set.free(p);
        }
        blocks.clear();
        for (int i = 0; i < 400; i++) {
            for (int ix = 1; ix <= 2; ix++) {
                qrts_alloc_register_delayed_dealloc_handler_thread(tad, ix);
                alc_test_handle_dd(tad);
            }
            drux_test_confirm(tpd);
        }
        for (int ix = 1; ix <= 2; ix++) {
            QrtsAllctr* a = set.allctr[ix];
            EXPECT_EQ(AlcThrPrefSet::carriers_held(a), main_carriers)
                << "instance " << ix << ": mbcs " << a->mbcs.mseg.no + a->mbcs.sys_alloc.no << " sbcs "
                << a->sbcs.mseg.no + a->sbcs.sys_alloc.no << " pooled " << qthr_atomic_read(&a->cpool.stat.no_carriers)
                << " blocks " << a->mbcs.blocks[qrts_alcu_stat_ix(a)].curr.no;
        }
    }
};

// A block freed by another thread is queued on its owner and freed there
// only once thread progress has passed the point at which the owner saw it
// as the queue's end.
TEST(AlcuDelayedDealloc, FreedByTheOwnerAfterThreadProgress)
{
    drux_test_in_own_process([] {
        PoolFixture f;
        QrtsAllctr* owner = f.set.allctr[1];
        void* p = f.set.alloc(100);
        void* keep = f.set.alloc(100);
        ASSERT_EQ(qrts_ablk2mbc(qrts_umem2blk(p))->cpool.orig_allctr, owner);
        int ix = qrts_alcu_stat_ix(owner);
        UWord blocks = owner->mbcs.blocks[ix].curr.no;
        UWord frees = owner->calls.free;

        // An unregistered thread (instance 0) frees it: queued, not freed.
        DruxTestThread other([&] { f.set.free(p); });
        other.join();
        EXPECT_EQ(owner->mbcs.blocks[ix].curr.no, blocks);
        EXPECT_EQ((void*)qthr_atomic_read(&owner->dd_queue.tail.last), p) << "the block is the queue's last element";
        EXPECT_EQ(f.set.allctr[0]->calls.free, 0u) << "the freeing instance counts nothing";

        QrtsThrPrgrVal seen_at = QRTS_THR_PRGR_WAITING;
        int steps = 0;
        for (; steps < 100 && owner->mbcs.blocks[ix].curr.no == blocks; steps++) {
            int need = 0, more = 0;
            QrtsThrPrgrVal val = QRTS_THR_PRGR_WAITING;
            qrts_alcu_check_delayed_dealloc(owner, 1, &need, &val, &more);
            if (owner->mbcs.blocks[ix].curr.no != blocks) {
                EXPECT_NE(seen_at, QRTS_THR_PRGR_WAITING) << "freed before any wait for thread progress";
                EXPECT_TRUE(qrts_thr_progress_has_reached(seen_at));
                break;
            }
            if (need && seen_at == QRTS_THR_PRGR_WAITING)
                seen_at = val;
            drux_test_confirm(f.tpd);
        }
        EXPECT_EQ(owner->mbcs.blocks[ix].curr.no, blocks - 1);
        EXPECT_EQ(owner->calls.free, frees + 1) << "one free, counted by the owner";
        f.set.free(keep);
        EXPECT_EQ(alc_test_carriers(owner), 0u);
    });
}

// Blocks queued on their owner stay queued through any number of the
// owner's allocations, reallocations and frees while the thread progress
// they wait for has not come; then each call takes at most two, also those
// left takeable while a later step already waits, and none past the end
// the owner has seen.
TEST(AlcuDelayedDealloc, OwnerCallsTakeQueuedBlocksOnlyOnceDue)
{
    drux_test_in_own_process([] {
        PoolFixture f;
        QrtsAllctr* owner = f.set.allctr[1];
        QrtsAlcDdHead* head = &owner->dd_queue.head;
        const int ix = qrts_alcu_stat_ix(owner);
        auto blocks = [&] { return owner->mbcs.blocks[ix].curr.no; };
        std::vector<void*> queued, live;
        for (int i = 0; i < 7; i++)
            queued.push_back(f.set.alloc(64 + 16 * i));
        live.push_back(f.set.alloc(300));
        auto free_elsewhere = [&](int from, int to) {
            DruxTestThread other([&] {
                for (int i = from; i < to; i++)
                    f.set.free(queued[i]);
            });
            other.join();
        };

        // Five queued; the owner's next call makes the last its end candidate.
        free_elsewhere(0, 5);
        live.push_back(f.set.alloc(48));
        ASSERT_FALSE(head->next.thr_progress_reached);
        // Two more queued behind it, not yet seen.
        free_elsewhere(5, 7);
        const UWord all = blocks();

        // No safe point passed: the owner's calls take none.
        for (int i = 0; i < 30; i++) {
            void* p = f.set.alloc(24 + 40 * i);
            p = f.set.realloc(p, 600 - 16 * i);
            live[0] = f.set.realloc(live[0], 100 + 8 * i);
            f.set.free(p);
        }
        EXPECT_EQ(blocks(), all);

        for (int steps = 0; steps < 100 && !qrts_thr_progress_has_reached(head->next.thr_progress); steps++)
            drux_test_confirm(f.tpd);
        ASSERT_TRUE(qrts_thr_progress_has_reached(head->next.thr_progress));
        // The first call makes the first four takeable (the fifth is the end
        // the owner saw) and the two behind them the next end candidate: it
        // takes two, the next call the other two, and the rest wait for the
        // next step.
        const struct {
            bool realloc;
            UWord taken;
        } calls[] = {{false, 2}, {true, 2}, {false, 0}, {true, 0}, {false, 0}};
        UWord expect = all;
        for (const auto& c : calls) {
            if (c.realloc) {
                live[0] = f.set.realloc(live[0], 1000);
            } else {
                live.push_back(f.set.alloc(72));
                expect++;
            }
            expect -= c.taken;
            EXPECT_EQ(blocks(), expect) << (c.realloc ? "realloc" : "alloc") << " after " << all - expect;
        }
        EXPECT_EQ(alc_test_check(owner), "");

        for (void* p : live)
            f.set.free(p);
        for (int i = 0; i < 100 && blocks() != 0; i++) {
            alc_test_handle_dd(f.tad);
            drux_test_confirm(f.tpd);
        }
        EXPECT_EQ(blocks(), 0u);
        EXPECT_EQ(alc_test_check(owner), "");
    });
}

// The test thread acts as one instance after the other: binding it again
// (qrts_alloc_register_delayed_dealloc_handler_thread) switches its
// instances.

// Fills carriers of instance `ix` with blocks of `size`, then frees `keep`
// out of every `per` blocks' complement, carrier by carrier in rounds, so
// that the carriers become poorly used together. Returns what is kept.
std::vector<void*> fill_and_thin(AlcThrPrefSet& set, QrtsThrAllocData* tad, int ix, int count, Uint size,
                                 int per, int keep)
{
    qrts_alloc_register_delayed_dealloc_handler_thread(tad, ix);
    std::vector<void*> blocks;
    for (int i = 0; i < count; i++)
        blocks.push_back(set.alloc(size));
    std::vector<void*> kept;
    for (int round = 0; round < per; round++)
        for (int i = round; i < count; i += per) {
            if (round < per - keep)
                set.free(blocks[i]);
            else
                kept.push_back(blocks[i]);
        }
    return kept;
}


// The first carrier holding one of the blocks that is owned by a and in
// the pool, or null.
static QrtsCarrier* pooled_carrier_of(const std::vector<void*>& blocks, QrtsAllctr* a)
{
    for (void* p : blocks) {
        QrtsCarrier* c = qrts_ablk2mbc(qrts_umem2blk(p));
        UWord flags;
        if (qrts_crr_owner(c, &flags) == a && (flags & QRTS_CRR_IN_POOL))
            return c;
    }
    return nullptr;
}

// A poorly used carrier goes to the pool; another instance of the pool
// takes it over instead of creating a carrier; frees of the creator's
// blocks in it reach the new owner; emptied, it goes home and its creator
// releases it.
TEST(AlcuPool, AbandonedCarrierFetchedByAnotherInstance)
{
    drux_test_in_own_process([] {
        PoolFixture f;
        QrtsAllctr* a = f.set.allctr[1];
        QrtsAllctr* b = f.set.allctr[2];
        std::vector<void*> kept = fill_and_thin(f.set, f.tad, 1, 300, 1000, 10, 3);
        UWord pooled = (UWord)qthr_atomic_read(&a->cpool.stat.no_carriers);
        ASSERT_GT(pooled, 0u) << "poorly used carriers were abandoned";
        EXPECT_EQ(a->cpool.stat.fetch, 0u);
        QrtsCarrier* in_pool = pooled_carrier_of(kept, a);
        ASSERT_NE(in_pool, nullptr);
        EXPECT_EQ(in_pool->cpool.state, QRTS_CRR_STATE_WAS_POOLED);

        // B needs a carrier: it fetches one of A's.
        qrts_alloc_register_delayed_dealloc_handler_thread(f.tad, 2);
        UWord b_carriers = b->mbcs.mseg.no + b->mbcs.sys_alloc.no;
        void* pb = f.set.alloc(1000);
        QrtsCarrier* fetched = qrts_ablk2mbc(qrts_umem2blk(pb));
        EXPECT_EQ(b->cpool.stat.fetch, 1u);
        EXPECT_EQ(fetched->cpool.orig_allctr, a) << "a carrier of A";
        EXPECT_EQ(qrts_crr_owner(fetched, nullptr), b);
        EXPECT_EQ(b->mbcs.mseg.no + b->mbcs.sys_alloc.no, b_carriers + 1);
        EXPECT_EQ((UWord)qthr_atomic_read(&a->cpool.stat.no_carriers), pooled - 1);
        EXPECT_EQ(alc_test_check(b), "");

        // A frees its blocks in the fetched carrier: they travel to B.
        qrts_alloc_register_delayed_dealloc_handler_thread(f.tad, 1);
        std::vector<void*> rest;
        for (void* p : kept) {
            if (qrts_ablk2mbc(qrts_umem2blk(p)) == fetched) {
                f.set.free(p);
                EXPECT_EQ(qrts_crr_owner(fetched, nullptr), b) << "still B's";
            } else {
                rest.push_back(p);
            }
        }
        qrts_alloc_register_delayed_dealloc_handler_thread(f.tad, 2);
        f.set.free(pb);
        for (int i = 0; i < 50; i++) {
            alc_test_handle_dd(f.tad);
            drux_test_confirm(f.tpd);
        }
        UWord flags;
        QrtsAllctr* now = qrts_crr_owner(fetched, &flags);
        if (b->mbc_list.first != fetched && b->mbc_list.last != fetched) {
            // Emptied in B: on its way home to A (or already released).
            EXPECT_TRUE(now == a);
        }
        f.drain(rest);
    });
}

// An emptied carrier back from the pool waits for thread progress before its
// release. Meanwhile the owner's allocations, reallocations and frees go on
// beside it and leave it waiting; once its thread progress has come, the
// owner's next allocation releases it.
TEST(AlcuPool, WaitingCarrierReleasedByTheFirstCallOnceDue)
{
    drux_test_in_own_process([] {
        PoolFixture f;
        QrtsAllctr* a = f.set.allctr[1];
        std::vector<void*> kept = fill_and_thin(f.set, f.tad, 1, 300, 1000, 10, 3);
        QrtsCarrier* in_pool = pooled_carrier_of(kept, a);
        ASSERT_NE(in_pool, nullptr);
        std::vector<void*> rest;
        for (void* p : kept) {
            if (qrts_ablk2mbc(qrts_umem2blk(p)) == in_pool)
                f.set.free(p);
            else
                rest.push_back(p);
        }
        ASSERT_EQ(a->cpool.dc_list.first, in_pool) << "emptied, it waits for thread progress";
        ASSERT_FALSE(qrts_alcu_crr_thr_prgr_reached(in_pool));
        UWord held = AlcThrPrefSet::carriers_held(a);

        // No safe point passed: it waits whatever the owner does.
        for (int i = 0; i < 20; i++) {
            void* p = f.set.alloc(100 + 8 * i);
            p = f.set.realloc(p, 200 + 8 * i);
            rest.push_back(f.set.alloc(40));
            f.set.free(p);
        }
        EXPECT_EQ(a->cpool.dc_list.first, in_pool);
        EXPECT_EQ(AlcThrPrefSet::carriers_held(a), held);
        EXPECT_EQ(alc_test_check(a), "");

        for (int steps = 0; steps < 100 && !qrts_alcu_crr_thr_prgr_reached(in_pool); steps++)
            drux_test_confirm(f.tpd);
        ASSERT_TRUE(qrts_alcu_crr_thr_prgr_reached(in_pool));
        EXPECT_EQ(a->cpool.dc_list.first, in_pool) << "released by an allocator call, none made yet";
        rest.push_back(f.set.alloc(100));
        EXPECT_EQ(a->cpool.dc_list.first, nullptr) << "released by the first call";
        EXPECT_EQ(AlcThrPrefSet::carriers_held(a), held - 1);
        EXPECT_EQ(alc_test_check(a), "");
        f.drain(rest);
    });
}

void low_abandon_limit(QrtsAllctrInit* in) { in->acul = 10; }
void one_in_pool(QrtsAllctrInit* in) { in->acnl = 1; }

TEST(AlcuPool, AbandonLimits)
{
    // The instance as a whole is above its limit (10 percent of its
    // carriers): nothing is abandoned, however empty a carrier is.
    drux_test_in_own_process([] {
        PoolFixture f(low_abandon_limit);
        std::vector<void*> kept = fill_and_thin(f.set, f.tad, 1, 300, 1000, 10, 3);
        EXPECT_EQ(qthr_atomic_read(&f.set.allctr[1]->cpool.stat.no_carriers), 0);
        f.drain(kept);
    });
    // At most acnl carriers of an instance in the pool.
    drux_test_in_own_process([] {
        PoolFixture f(one_in_pool);
        std::vector<void*> kept = fill_and_thin(f.set, f.tad, 1, 300, 1000, 10, 3);
        EXPECT_EQ(qthr_atomic_read(&f.set.allctr[1]->cpool.stat.no_carriers), 1);
        f.drain(kept);
    });
}

void with_main_carrier(QrtsAllctrInit* in)
{
    in->mmbcs = 65536;
    in->main_carrier = 1;
}

TEST(AlcuPool, MainCarrierStays)
{
    drux_test_in_own_process([] {
        PoolFixture f(with_main_carrier);
        QrtsAllctr* a = f.set.allctr[1];
        ASSERT_NE(a->main_carrier, nullptr);
        std::vector<void*> kept = fill_and_thin(f.set, f.tad, 1, 600, 1000, 10, 1);
        UWord flags;
        EXPECT_EQ(qrts_crr_owner(a->main_carrier, &flags), a);
        EXPECT_EQ(flags, 0u) << "the main carrier was never pooled";
        f.drain(kept, 1);
        EXPECT_EQ(a->mbc_list.first, a->main_carrier);
    });
}

void small_carriers(QrtsAllctrInit* in) { in->smbcs = in->lmbcs = 32768; }

// A fetch looks at 100 carriers at most: when none of them will do, it
// gives up and the instance creates a carrier of its own.
TEST(AlcuPool, FetchInspectsAtMostAHundredCarriers)
{
    drux_test_in_own_process([] {
        PoolFixture f(small_carriers);
        QrtsAllctr* a = f.set.allctr[1];
        QrtsAllctr* b = f.set.allctr[2];
        // 32 KB carriers of ten 3000-byte blocks, four kept in each.
        std::vector<void*> kept = fill_and_thin(f.set, f.tad, 1, 1500, 3000, 10, 4);
        ASSERT_GT(qthr_atomic_read(&a->cpool.stat.no_carriers), 100);
        qrts_alloc_register_delayed_dealloc_handler_thread(f.tad, 2);
        void* big = f.set.alloc(25000);  // more than any pooled carrier holds in one piece
        EXPECT_EQ(b->cpool.stat.fail_shared, 1u);
        EXPECT_EQ(b->cpool.stat.skip_size, 100u);
        EXPECT_EQ(b->cpool.stat.fetch, 0u);
        EXPECT_EQ(qrts_ablk2mbc(qrts_umem2blk(big))->cpool.orig_allctr, b) << "a new carrier of its own";
        kept.push_back(big);
        f.drain(kept);
    });
}

}  // namespace

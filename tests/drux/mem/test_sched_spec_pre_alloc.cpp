// Scheduler-specific pre-allocators: pool sizes, the owner's own list (no
// shared line touched), frees by other threads reaching the owner only
// after thread progress, the fallback when a pool runs dry, and pools owned
// by several threads that free each other's blocks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "drux/mem/qrts_sched_spec_pre_alloc.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/thr/qrts_thr_progress.h"
#include "tests/support/thr_progress_support.h"

namespace {

// Pre-allocators live for the life of the process.
QrtsSspa* make(Uint blk_sz, int pa_size, int nthreads, const char* name)
{
    static std::vector<QrtsSspa*>* all = new std::vector<QrtsSspa*>;  // never destroyed
    all->push_back(qrts_sspa_create(blk_sz, pa_size, nthreads, name));
    return all->back();
}

Uint line_round(Uint n)
{
    return (n + 63) / 64 * 64;
}

TEST(SspaSizes, BlocksAndPools)
{
    struct {
        Uint requested_size, block_size;
    } blocks[] = {{1, 8}, {8, 8}, {9, 16}, {16, 16}, {17, 24}, {40, 40}, {41, 48}, {168, 168}};
    for (const auto& b : blocks)
        EXPECT_EQ(qrts_sspa_aligned_block_size(b.requested_size), b.block_size) << b.requested_size;

    struct {
        int requested, pools, per_pool;
    } pools[] = {{1000, 1, 1000}, {1000, 3, 583}, {1000, 8, 375}, {5, 4, 3}, {500, 2, 375}, {1, 2, 1}};
    for (const auto& p : pools)
        EXPECT_EQ(qrts_sspa_blocks_per_pool(p.requested, p.pools), p.per_pool)
            << p.requested << " over " << p.pools;
}

TEST(SspaSizes, LayoutOfTheArea)
{
    // Without a name: one pool per scheduler, whatever the pools argument.
    int saved = qrts_no_schedulers;
    qrts_no_schedulers = 3;
    QrtsSspa* sspa = make(40, 500, 17, nullptr);
    qrts_no_schedulers = saved;
    int per_pool = qrts_sspa_blocks_per_pool(500, 3);
    EXPECT_EQ(sspa->nthreads, 3);
    EXPECT_EQ(sspa->size, line_round(192 + per_pool * 40));
    EXPECT_EQ((UWord)sspa % 64, 0u);
    EXPECT_EQ(sspa->first_blk, (char*)sspa + 64);
    EXPECT_EQ(sspa->last_blk, sspa->first_blk + 3 * sspa->size);
    for (int ix = 0; ix < 3; ix++) {
        QrtsSspaPool* pool = qrts_sspa_pool(sspa, ix);
        EXPECT_EQ((UWord)pool % 64, 0u);
        EXPECT_EQ(pool->local.cnt, per_pool);
        EXPECT_EQ(pool->local.lim, per_pool / 3);
        EXPECT_EQ((QrtsAlcDdElement*)qthr_atomic_read(&pool->remote.tail.last), &pool->remote.tail.marker);
        // The blocks follow the header in address order.
        EXPECT_EQ((char*)pool->local.first, (char*)pool + 192);
    }

    // With a name: the pools asked for and a fresh id generator.
    QrtsSspa* named = make(16, 20, 2, "test_named_pre_alloc");
    EXPECT_EQ(named->nthreads, 2);
    EXPECT_EQ(qthr_atomic_read(&named->id_generator), 0);
    EXPECT_EQ(qthr_tsd_set(named->tsd_key, (void*)1), 0);
    EXPECT_EQ(qthr_tsd_get(named->tsd_key), (void*)1);
}

TEST(Sspa, OwnerWorksOnItsOwnLinesAlone)
{
    drux_test_main_thread_leads();
    QrtsSspa* sspa = make(24, 60, 2, "test_owner_pre_alloc");
    QrtsSspaPool* pool = qrts_sspa_pool(sspa, 0);
    QrtsAlcDdTail tail_before;
    memcpy(&tail_before, &pool->remote.tail, sizeof(tail_before));
    QrtsAlcDdTail other_tail_before;
    memcpy(&other_tail_before, &qrts_sspa_pool(sspa, 1)->remote.tail, sizeof(other_tail_before));

    // Above the limit the owner takes and gives back blocks in its own list
    // only, in last-in first-out order.
    int per_pool = pool->local.cnt;
    std::vector<void*> taken;
    for (int i = 0; i < per_pool - pool->local.lim - 1; i++) {
        void* p = qrts_sspa_alloc(sspa, 0);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE((char*)p >= (char*)pool + 192 && (char*)p < (char*)pool + sspa->size);
        taken.push_back(p);
    }
    EXPECT_EQ(pool->local.no_thr_progress_check, 10) << "counts up to 10 and stops";
    void* last = taken.back();
    qrts_sspa_free(sspa, 0, last, QRTS_ALC_T_SL_THR_Q_ELEMENT);
    EXPECT_EQ(qrts_sspa_alloc(sspa, 0), last);
    for (void* p : taken)
        qrts_sspa_free(sspa, 0, p, QRTS_ALC_T_SL_THR_Q_ELEMENT);
    EXPECT_EQ(pool->local.cnt, per_pool);
    EXPECT_EQ(memcmp(&tail_before, &pool->remote.tail, sizeof(tail_before)), 0) << "the shared line was touched";
    EXPECT_EQ(memcmp(&other_tail_before, &qrts_sspa_pool(sspa, 1)->remote.tail, sizeof(other_tail_before)), 0);
}

TEST(Sspa, EmptyPoolFallsBackToTheAllocator)
{
    drux_test_main_thread_leads();
    QrtsSspa* sspa = make(16, 4, 1, "test_small_pre_alloc");
    std::vector<void*> taken;
    while (void* p = qrts_sspa_alloc(sspa, 0))
        taken.push_back(p);
    EXPECT_EQ(taken.size(), 4u);
    // The caller allocates with the object's type; a free of such a block
    // goes back to the allocator (the sanitizers see a leak or a bad free).
    void* extra = qrts_alloc(QRTS_ALC_T_SL_THR_Q_ELEMENT, 16);
    qrts_sspa_free(sspa, 0, extra, QRTS_ALC_T_SL_THR_Q_ELEMENT);
    for (void* p : taken)
        qrts_sspa_free(sspa, 0, p, QRTS_ALC_T_SL_THR_Q_ELEMENT);
    EXPECT_EQ(qrts_sspa_pool(sspa, 0)->local.cnt, 4);
}

// A block freed by a thread that owns no pool goes to the owner's remote
// queue; it comes back only once a progress check of the owner has made it
// (the queue's end) an end candidate and the value taken then is reached,
// and the last block only after the marker stands behind it.
void remote_free_comes_back(bool freer_registered)
{
    QrtsThrPrgrData* tpd = drux_test_main_thread_leads();
    QrtsSspa* sspa = make(16, 9, 1, freer_registered ? "test_remote_managed" : "test_remote_unmanaged");
    QrtsSspaPool* pool = qrts_sspa_pool(sspa, 0);
    std::vector<void*> taken;
    while (void* p = qrts_sspa_alloc(sspa, 0))
        taken.push_back(p);
    void* freed = taken.back();
    taken.pop_back();

    if (freer_registered) {
        // The owner itself, freeing as if it owned no pool: covered by its
        // confirmations, it touches no counter.
        qrts_sspa_free(sspa, -1, freed, QRTS_ALC_T_SL_THR_Q_ELEMENT);
    } else {
        DruxTestThread other([&] { qrts_sspa_free(sspa, -1, freed, QRTS_ALC_T_SL_THR_Q_ELEMENT); });
    }
    EXPECT_EQ(qthr_atomic_read(&pool->remote.tail.last), (Sint)freed);
    EXPECT_EQ(qthr_atomic_read(&pool->remote.tail.um_refc[0]) + qthr_atomic_read(&pool->remote.tail.um_refc[1]), 0);

    QrtsThrPrgrVal candidate_at = 0;
    bool candidate = false;
    void* back = nullptr;
    for (int round = 0; round < 1000 && !back; round++) {
        back = qrts_sspa_alloc(sspa, 0);
        if (back) {
            EXPECT_TRUE(candidate);
            EXPECT_TRUE(qrts_thr_progress_has_reached(candidate_at))
                << "came back before progress reached " << candidate_at;
            break;
        }
        if (pool->remote.head.next.unref_end == freed && !pool->remote.head.next.thr_progress_reached) {
            candidate = true;
            candidate_at = pool->remote.head.next.thr_progress;
        }
        if (round % 3 == 0)
            drux_test_confirm(tpd);  // one step
    }
    EXPECT_EQ(back, freed);
    EXPECT_TRUE(pool->remote.head.used_marker) << "the marker stands behind the last block again";
    taken.push_back(back);
    for (void* p : taken)
        qrts_sspa_free(sspa, 0, p, QRTS_ALC_T_SL_THR_Q_ELEMENT);
}

TEST(Sspa, RemoteFreeFromAnUnregisteredThread)
{
    remote_free_comes_back(false);
}

TEST(Sspa, RemoteFreeFromAManagedThread)
{
    remote_free_comes_back(true);
}

TEST(Sspa, UnmanagedFreerHoldsTheUnreferencedEnd)
{
    QrtsThrPrgrData* tpd = drux_test_main_thread_leads();
    QrtsSspa* sspa = make(16, 6, 1, "test_refc_pre_alloc");
    QrtsSspaPool* pool = qrts_sspa_pool(sspa, 0);
    std::vector<void*> taken;
    while (void* p = qrts_sspa_alloc(sspa, 0))
        taken.push_back(p);
    DruxTestThread freer([&] {
        qrts_sspa_free(sspa, -1, taken[0], QRTS_ALC_T_SL_THR_Q_ELEMENT);
        qrts_sspa_free(sspa, -1, taken[1], QRTS_ALC_T_SL_THR_Q_ELEMENT);
    });
    freer.join();
    // Run checks until a step with an end candidate is under way, then
    // pretend an unmanaged freer is still linking on the counter it waits for.
    for (int i = 0; i < 40 && pool->remote.head.next.thr_progress_reached; i++)
        EXPECT_EQ(qrts_sspa_alloc(sspa, 0), nullptr);
    ASSERT_FALSE(pool->remote.head.next.thr_progress_reached);
    int waited = pool->remote.head.next.um_refc_ix;  // the counter in use before the step
    EXPECT_EQ(qthr_atomic32_read(&pool->remote.tail.um_refc_ix), waited ^ 1) << "new freers use the other one";
    qthr_atomic_inc(&pool->remote.tail.um_refc[waited]);
    QrtsAlcDdElement* end_before = pool->remote.head.unref_end;
    for (int i = 0; i < 60; i++) {
        drux_test_confirm(tpd);
        EXPECT_EQ(qrts_sspa_alloc(sspa, 0), nullptr);
    }
    EXPECT_EQ(pool->remote.head.unref_end, end_before) << "moved while a freer was counted";
    qthr_atomic_dec(&pool->remote.tail.um_refc[waited]);
    void* back = nullptr;
    for (int i = 0; i < 200 && !back; i++) {
        drux_test_confirm(tpd);
        back = qrts_sspa_alloc(sspa, 0);
    }
    EXPECT_EQ(back, taken[0]);
    taken.erase(taken.begin());
    taken.push_back(back);
    // Give everything back (the other freed block too, once it returns).
    void* second = nullptr;
    for (int i = 0; i < 400 && !second; i++) {
        drux_test_confirm(tpd);
        second = qrts_sspa_alloc(sspa, 0);
    }
    EXPECT_EQ(second, taken[0]);
    for (size_t i = 1; i < taken.size(); i++)
        qrts_sspa_free(sspa, 0, taken[i], QRTS_ALC_T_SL_THR_Q_ELEMENT);
    qrts_sspa_free(sspa, 0, second, QRTS_ALC_T_SL_THR_Q_ELEMENT);
}

// The named form: three managed threads own a pool each. Each takes the
// next id as its pool index and keeps it under the pre-allocator's key,
// where its allocations and frees look it up. They hand blocks to each
// other to free, and to an unregistered thread; no block is handed out
// while in use, and blocks keep coming back to their owners. Each owner
// goes on until its pool has served many times its size, and every thread
// keeps freeing until all owners have got there.
TEST(SspaStress, OwnersOfANamedPreAllocatorFreeEachOthersBlocks)
{
    drux_test_in_own_process([] {
        qrts_thr_progress_init(0, 3, 0);
        const int owners = 3;
        QrtsSspa* sspa = make(32, 64, owners, "test_stress_pre_alloc");
        const int per_pool = qrts_sspa_blocks_per_pool(64, owners);
        const long target = 20L * per_pool;
        // Whether each pooled block is handed out, by block number.
        std::vector<std::atomic<int>> in_use(owners * per_pool);
        auto state_of = [&](void* p) -> std::atomic<int>* {
            if ((char*)p < sspa->first_blk || (char*)p >= sspa->last_blk)
                return nullptr;
            Uint off = (Uint)((char*)p - sspa->first_blk);
            Uint pool = off / sspa->size;
            return &in_use[pool * per_pool + (off % sspa->size - sizeof(QrtsSspaPool)) / 32];
        };
        auto own_ix = [&] { return (int)(UWord)qthr_tsd_get(sspa->tsd_key) - 1; };
        // Blocks passed from owner i to the next owner (and to the
        // unregistered freer), under a lock of the test's own.
        std::mutex hand_mtx;
        std::vector<void*> hand[owners + 1];
        std::atomic<int> done{0};
        std::atomic<long> double_alloc{0}, wrong_pool{0}, from_pool[owners] = {};

        DruxTestActor actor[owners];
        for (int i = 0; i < owners; i++)
            actor[i].post_register_managed(i == 0);
        for (DruxTestActor& a : actor)
            a.wait();
        for (int i = 0; i < owners; i++)
            actor[i].post([&, i] {
                int ix = (int)qthr_atomic_inc_read(&sspa->id_generator) - 1;
                ASSERT_EQ(qthr_tsd_set(sspa->tsd_key, (void*)(UWord)(ix + 1)), 0);
                bool counted = false;
                for (long n = 0; done.load() < owners; n++) {
                    void* p = qrts_sspa_alloc(sspa, own_ix());
                    if (p) {
                        if (state_of(p)->exchange(1) != 0)
                            double_alloc++;
                        if ((Uint)((char*)p - sspa->first_blk) / sspa->size != (Uint)ix)
                            wrong_pool++;
                        if (++from_pool[ix] >= target && !counted) {
                            counted = true;
                            done++;
                        }
                    } else {
                        p = qrts_alloc(QRTS_ALC_T_SHORT_LIVED_TERM, 32);
                    }
                    std::vector<void*> to_free;
                    {
                        std::lock_guard<std::mutex> lock(hand_mtx);
                        hand[n % 4 == 0 ? owners : (ix + 1) % owners].push_back(p);
                        to_free.swap(hand[ix]);
                    }
                    for (void* q : to_free) {
                        if (std::atomic<int>* st = state_of(q))
                            st->store(0);
                        qrts_sspa_free(sspa, own_ix(), q, QRTS_ALC_T_SHORT_LIVED_TERM);
                    }
                    if (n % 16 == 0)
                        drux_test_confirm(actor[i].tpd);
                }
                drux_test_leave(actor[i].tpd);
            });
        DruxTestThread unregistered([&] {
            while (done.load() < owners) {
                std::vector<void*> to_free;
                {
                    std::lock_guard<std::mutex> lock(hand_mtx);
                    to_free.swap(hand[owners]);
                }
                for (void* q : to_free) {
                    if (std::atomic<int>* st = state_of(q))
                        st->store(0);
                    qrts_sspa_free(sspa, -1, q, QRTS_ALC_T_SHORT_LIVED_TERM);
                }
                std::this_thread::yield();
            }
        });
        unregistered.join();
        for (DruxTestActor& a : actor)
            a.wait();
        for (auto& h : hand)
            for (void* q : h)
                qrts_sspa_free(sspa, -1, q, QRTS_ALC_T_SHORT_LIVED_TERM);
        EXPECT_EQ(qthr_atomic_read(&sspa->id_generator), owners);
        EXPECT_EQ(double_alloc.load(), 0);
        EXPECT_EQ(wrong_pool.load(), 0);
    });
}

// A named pre-allocator's key is made at creation; failing to make one is
// fatal.
TEST(SspaDeath, NoKeyLeftForANamedPreAllocator)
{
    EXPECT_DEATH(
        {
            qthr_tsd_key key;
            while (qthr_tsd_key_create(&key, "filler") == 0)
                ;
            qrts_sspa_create(16, 4, 1, "one_too_many");
        },
        "Failed to create thread specific data key: ");
}

}  // namespace

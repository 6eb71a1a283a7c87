// Thread-preferred instances under load: managed threads allocate,
// reallocate and free blocks of random sizes, check every block's contents
// before they let it go, and hand blocks to each other and to an
// unregistered thread to free. Frees of blocks owned elsewhere reach the
// owner through its delayed-dealloc queue after thread progress; carriers
// move between the instances through the pool. At the end nothing is lost
// and every carrier has been given back.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <random>
#include <vector>

#include "drux/mem/qrts_alloc.h"
#include "tests/drux/mem/alloc_thr_test_support.h"
#include "tests/support/live_blocks.h"
#include "tests/support/thr_progress_support.h"
#include "tests/support/thread_init.h"

namespace {

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define STRESS_TSAN 1
#endif
#endif

// Operations per worker, by build: about 10^7 in all natively (fewer under
// the thread sanitizer and the emulator, which are many times slower).
#if DRUX_TEST_EMULATED
const long OPS_PER_WORKER = 150000;
#elif defined(STRESS_TSAN)
const long OPS_PER_WORKER = 500000;
#else
const long OPS_PER_WORKER = 2500000;
#endif
const int WORKERS = 4;

struct Mailbox {
    std::mutex mtx;
    std::vector<AlcTestBlock> blocks;
    void put(const AlcTestBlock& b)
    {
        std::lock_guard<std::mutex> l(mtx);
        blocks.push_back(b);
    }
    std::vector<AlcTestBlock> take()
    {
        std::lock_guard<std::mutex> l(mtx);
        std::vector<AlcTestBlock> out;
        out.swap(blocks);
        return out;
    }
    bool empty()
    {
        std::lock_guard<std::mutex> l(mtx);
        return blocks.empty();
    }
};

UWord random_size(std::mt19937_64& rng)
{
    UWord r = rng() % 1000;
    if (r < 850)
        return 1 + rng() % 256;  // small blocks dominate
    if (r < 996)
        return 1 + rng() % 2000;
    return 20000 + rng() % 30000;  // some single-block carriers
}

// A worker's pause after operation n: its mail every 64 operations, a safe
// point (thread progress and its delayed-dealloc work) every 256.
template <typename Receive>
void between_operations(long n, Receive& receive, QrtsThrPrgrData* tpd, QrtsThrAllocData* tad)
{
    if (n % 64 == 0)
        receive();
    if (n % 256 == 0) {
        drux_test_confirm(tpd);
        alc_test_handle_dd(tad);
    }
}

// Runs body(w, tpd, tad) on WORKERS managed threads, worker w bound to
// instance index w + 1, and meanwhile() on the calling thread; then waits
// for the workers.
template <typename Body, typename Meanwhile>
void on_workers(Body body, Meanwhile meanwhile)
{
    DruxTestActor actor[WORKERS];
    for (int i = 0; i < WORKERS; i++)
        actor[i].post_register_managed(i == 0);
    for (DruxTestActor& a : actor)
        a.wait();
    for (int w = 0; w < WORKERS; w++)
        actor[w].post([&, w] { body(w, actor[w].tpd, alc_test_bind_thread(w + 1)); });
    meanwhile();
    for (DruxTestActor& a : actor)
        a.wait();
}

TEST(AlcuStress, ThreadsAllocateAndFreeEachOthersBlocks)
{
    drux_test_in_own_process([] {
        qrts_thr_progress_init(0, WORKERS, 1);
        AlcThrPrefSet set(WORKERS);
        UWord segments_before = qrts_mseg_instance(0)->segments.current_no;
        Mailbox mail[WORKERS + 1];  // the last one: the unregistered freer's
        std::atomic<int> producing{WORKERS};
        std::atomic<long> corrupt{0}, ops_done{0}, cross_frees{0};
        std::atomic<bool> all_empty[WORKERS];
        for (auto& e : all_empty)
            e = false;
        std::barrier<> round_barrier(WORKERS);
        std::atomic<int> done_rounds{0};

        auto worker = [&](int w, QrtsThrPrgrData* tpd, QrtsThrAllocData* tad) {
            QrtsAllctr* own = set.allctr[w + 1];
            std::mt19937_64 rng(1000 + w);
            std::vector<AlcTestBlock> mine;
            auto receive = [&] {
                for (AlcTestBlock& b : mail[w].take()) {
                    if (!alc_test_intact(b))
                        corrupt++;
                    if (rng() % 4 == 0) {
                        // Keep it, moved into this thread's instance or not.
                        b.p = (byte*)set.realloc(b.p, b.size + 8);
                        b.size += 8;
                        b.pat = (byte)rng();
                        alc_test_fill(b);
                        mine.push_back(b);
                    } else {
                        set.free(b.p);
                        cross_frees++;
                    }
                }
            };
            for (long n = 0; n < OPS_PER_WORKER; n++) {
                UWord r = rng() % 100;
                if (r < 45 || mine.size() < 8) {
                    AlcTestBlock b{nullptr, random_size(rng), (byte)rng()};
                    b.p = (byte*)set.alloc(b.size);
                    alc_test_fill(b);
                    mine.push_back(b);
                } else {
                    size_t k = rng() % mine.size();
                    AlcTestBlock b = mine[k];
                    if (!alc_test_intact(b))
                        corrupt++;
                    if (r < 70) {
                        set.free(b.p);
                        mine[k] = mine.back();
                        mine.pop_back();
                    } else if (r < 85) {
                        UWord size = random_size(rng);
                        b.p = (byte*)set.realloc(b.p, size);
                        UWord keep = size < b.size ? size : b.size;
                        for (UWord i = 0; i < keep; i++)
                            if (b.p[i] != b.pat) {
                                corrupt++;
                                break;
                            }
                        b.size = size;
                        b.pat = (byte)rng();
                        alc_test_fill(b);
                        mine[k] = b;
                    } else {
                        // Somebody else frees it.
                        int to = (int)(rng() % (WORKERS + 1));
                        mail[to == w ? WORKERS : to].put(b);
                        mine[k] = mine.back();
                        mine.pop_back();
                    }
                }
                between_operations(n, receive, tpd, tad);
            }
            ops_done += OPS_PER_WORKER;
            for (const AlcTestBlock& b : mine) {
                if (!alc_test_intact(b))
                    corrupt++;
                set.free(b.p);
            }
            mine.clear();
            producing--;

            // Everything comes back: rounds of work until every instance
            // is empty in two rounds in a row (a carrier on its way home
            // shows up in its creator's queue by the next round).
            int empty_rounds = 0;
            for (int round = 0; round < 200000; round++) {
                for (int k = 0; k < 10; k++) {
                    receive();
                    for (const AlcTestBlock& b : mine)
                        set.free(b.p);
                    mine.clear();
                    drux_test_confirm(tpd);
                    alc_test_handle_dd(tad);
                }
                bool idle = producing.load() == 0 && mail[w].empty() &&
                            AlcThrPrefSet::carriers_held(own) == 0 &&
                            own->dd_queue.head.first == own->dd_queue.head.unref_end &&
                            qthr_atomic_read_acqb(&own->dd_queue.tail.last) ==
                                (Sint)&own->dd_queue.tail.marker;
                all_empty[w] = idle;
                round_barrier.arrive_and_wait();
                bool all = true;
                for (auto& e : all_empty)
                    all = all && e.load();
                round_barrier.arrive_and_wait();
                empty_rounds = all ? empty_rounds + 1 : 0;
                if (empty_rounds == 2) {
                    done_rounds = round;
                    break;
                }
            }
            drux_test_leave(tpd);
        };
        auto unregistered_freer = [&] {
            DruxTestThread unregistered([&] {
                std::mt19937_64 rng(7);
                while (producing.load() > 0 || !mail[WORKERS].empty()) {
                    for (AlcTestBlock& b : mail[WORKERS].take()) {
                        if (!alc_test_intact(b))
                            corrupt++;
                        set.free(b.p);  // through shared instance 0
                        cross_frees++;
                    }
                    std::this_thread::yield();
                }
            });
            unregistered.join();
        };
        on_workers(worker, unregistered_freer);

        EXPECT_EQ(corrupt.load(), 0) << "a block's contents changed while it was in use";
        EXPECT_EQ(ops_done.load(), WORKERS * OPS_PER_WORKER);
        EXPECT_GT(cross_frees.load(), WORKERS * OPS_PER_WORKER / 50);
        EXPECT_GT(done_rounds.load(), 0);
        long fetched = 0;
        for (int ix = 0; ix <= WORKERS; ix++) {
            QrtsAllctr* a = set.allctr[ix];
            EXPECT_EQ(AlcThrPrefSet::carriers_held(a), 0u) << "instance " << ix;
            EXPECT_EQ(a->mbcs.blocks[qrts_alcu_stat_ix(a)].curr.no, 0u) << "instance " << ix;
            fetched += (long)a->cpool.stat.fetch;
        }
        EXPECT_GT(fetched, 0) << "carriers moved between instances through the pool";
        EXPECT_EQ(qrts_mseg_instance(0)->segments.current_no, segments_before) << "every segment given back";
        fprintf(stderr, "stress: %ld operations, %ld cross-thread frees, %ld pool fetches\n", ops_done.load(),
                cross_frees.load(), fetched);
    });
}

// The same load through qrts_alloc and qrts_free with memory types of the
// runtime's own kinds, as start-up configured them: the workers are bound
// to instance indices 1 and up as schedulers are (indices beyond the
// configured instances share instance 0). Blocks of thread-preferred kinds
// travel to other threads to be freed; temp_alloc's, which belong to their
// thread's instance, and fixed-size blocks stay with their thread.
struct RealType {
    QrtsAlcType type;
    bool travels;   // may be freed by another thread
    UWord max_size; // fixed-size types: the type's size
};

const RealType real_types[] = {
    {QRTS_ALC_T_HEAP_FRAG, true, 0},         {QRTS_ALC_T_BINARY, true, 0},
    {QRTS_ALC_T_SHORT_LIVED_TERM, true, 0},  {QRTS_ALC_T_DRV_INTERNAL, true, 0},
    {QRTS_ALC_T_DB_TERM, true, 0},           {QRTS_ALC_T_ATOM_TEXT, true, 0},
    {QRTS_ALC_T_TMP, false, 0},              {QRTS_ALC_T_MONITOR, false, 144},
    {QRTS_ALC_T_LINK, false, 56},
};
const int N_REAL = sizeof(real_types) / sizeof(real_types[0]);

struct RealBlock {
    AlcTestBlock b;
    int kind;  // index into real_types
};

TEST(AlcuStress, RealMemoryTypesThroughTheDispatchTable)
{
    drux_test_in_own_process([] {
        qrts_thr_progress_init(0, WORKERS, 1);
        DruxTestLiveBlocks live({QRTS_ALC_T_HEAP_FRAG, QRTS_ALC_T_BINARY, QRTS_ALC_T_SHORT_LIVED_TERM,
                                 QRTS_ALC_T_DRV_INTERNAL, QRTS_ALC_T_DB_TERM, QRTS_ALC_T_ATOM_TEXT, QRTS_ALC_T_TMP,
                                 QRTS_ALC_T_MONITOR, QRTS_ALC_T_LINK});
        std::mutex mail_mtx;
        std::vector<RealBlock> mail[WORKERS];
        std::atomic<int> producing{WORKERS};
        std::atomic<long> corrupt{0}, cross_frees{0};
        auto worker = [&](int w, QrtsThrPrgrData* tpd, QrtsThrAllocData* tad) {
            std::mt19937_64 rng(2000 + w);
            std::vector<RealBlock> mine;
            auto receive = [&] {
                std::vector<RealBlock> in;
                {
                    std::lock_guard<std::mutex> l(mail_mtx);
                    in.swap(mail[w]);
                }
                for (RealBlock& rb : in) {
                    if (!alc_test_intact(rb.b))
                        corrupt++;
                    qrts_free(real_types[rb.kind].type, rb.b.p);
                    cross_frees++;
                }
            };
            for (long n = 0; n < OPS_PER_WORKER / 2; n++) {
                UWord r = rng() % 100;
                if (r < 45 || mine.size() < 8) {
                    int k = (int)(rng() % N_REAL);
                    UWord size = random_size(rng);
                    if (real_types[k].max_size)
                        size = 1 + size % real_types[k].max_size;
                    RealBlock rb{{(byte*)qrts_alloc(real_types[k].type, size), size, (byte)rng()}, k};
                    alc_test_fill(rb.b);
                    mine.push_back(rb);
                    continue;
                }
                size_t i = rng() % mine.size();
                RealBlock rb = mine[i];
                if (!alc_test_intact(rb.b))
                    corrupt++;
                const RealType& t = real_types[rb.kind];
                if (r < 75 || (r >= 90 && !t.travels)) {
                    qrts_free(t.type, rb.b.p);
                    mine[i] = mine.back();
                    mine.pop_back();
                } else if (r < 90 && !t.max_size) {
                    UWord size = random_size(rng);
                    rb.b.p = (byte*)qrts_realloc(t.type, rb.b.p, size);
                    UWord keep = size < rb.b.size ? size : rb.b.size;
                    for (UWord k = 0; k < keep; k++)
                        if (rb.b.p[k] != rb.b.pat) {
                            corrupt++;
                            break;
                        }
                    rb.b.size = size;
                    alc_test_fill(rb.b);
                    mine[i] = rb;
                } else if (t.travels) {
                    std::lock_guard<std::mutex> l(mail_mtx);
                    mail[(w + 1 + rng() % (WORKERS - 1)) % WORKERS].push_back(rb);
                    mine[i] = mine.back();
                    mine.pop_back();
                }
                between_operations(n, receive, tpd, tad);
            }
            for (const RealBlock& rb : mine) {
                if (!alc_test_intact(rb.b))
                    corrupt++;
                qrts_free(real_types[rb.kind].type, rb.b.p);
            }
            producing--;
            while (producing.load() > 0) {
                receive();
                drux_test_confirm(tpd);
                alc_test_handle_dd(tad);
            }
            receive();
            // Let the other threads' queued frees of this instance through.
            for (int k = 0; k < 1000; k++) {
                drux_test_confirm(tpd);
                alc_test_handle_dd(tad);
            }
            drux_test_leave(tpd);
        };
        on_workers(worker, [] {});
        EXPECT_EQ(corrupt.load(), 0) << "a block's contents changed while it was in use";
        EXPECT_GT(cross_frees.load(), 0);
        EXPECT_EQ(live.live(), 0) << "every block was freed";
        fprintf(stderr, "real types: %ld blocks, %ld cross-thread frees\n", live.allocated(), cross_frees.load());
    });
}

}  // namespace

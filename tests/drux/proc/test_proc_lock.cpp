// Process locks: spin limits, taking in bit order, FIFO hand-over to
// waiters, a waiter moving from queue to queue, lookups by pid with locks and
// references, locking two processes, and threads hammering combinations of
// lock bits. Threads synchronise by polling lock words and queues (yielding),
// never by sleeping.
#include <gtest/gtest.h>

#include <sched.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "drux/proc/qrts_proc_lock.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/proc/qrts_sched_settings.h"
#include "tests/support/proc_support.h"
#include "tests/support/term_support.h"
#include "tests/support/thr_progress_support.h"
#include "tests/support/thread_init.h"

namespace {

const Uint32 MAIN = QRTS_PROC_LOCK_MAIN, MSGQ = QRTS_PROC_LOCK_MSGQ, BTM = QRTS_PROC_LOCK_BTM,
             STATUS = QRTS_PROC_LOCK_STATUS, TRACE = QRTS_PROC_LOCK_TRACE;

Uint32 waiter_flag(Uint32 lock) { return lock << QRTS_PROC_LOCK_WAITER_SHIFT; }

// Waiters queued for lock bit ix, counted under the pid-hashed mutex.
int queued(process* p, int ix)
{
    QrtsPixLock* pl = qrts_pid2pixlock(p->id);
    qthr_mutex_lock(&pl->mtx);
    int n = 0;
    if (qthr_ts_event* first = p->lock.queue[ix]) {
        qthr_ts_event* w = first;
        do {
            n++;
            w = w->next;
        } while (w != first);
    }
    qthr_mutex_unlock(&pl->mtx);
    return n;
}

// Polls until pred holds, yielding in between; fails after many tries.
void await(const std::function<bool()>& pred)
{
    for (long n = 0; !pred(); n++) {
        ASSERT_LT(n, 100000000L) << "the awaited state never came";
        sched_yield();
    }
}

struct ProcLockTest : testing::Test {
    void SetUp() override { drux_test_init_process_table(); }
};

TEST_F(ProcLockTest, SpinLimitsFollowTheProcessorCount)
{
    const struct {
        int cpus, schedulers, main_limit, other_limit;
    } cases[] = {
        {1, 1, 0, 0},       {0, 4, 500, 25},     {-1, 4, 500, 25},
        {2, 1, 1032, 50},   {8, 8, 1256, 50},    {64, 64, 2000, 50},
    };
    int saved = qrts_no_schedulers;
    for (auto c : cases) {
        qrts_no_schedulers = c.schedulers;
        int main_limit = -1, other_limit = -1;
        qrts_proc_lock_spin_limits(c.cpus, &main_limit, &other_limit);
        EXPECT_EQ(main_limit, c.main_limit) << c.cpus << " cpus";
        EXPECT_EQ(other_limit, c.other_limit) << c.cpus << " cpus";
    }
    qrts_no_schedulers = saved;
}

TEST_F(ProcLockTest, TrylockTakesAllOrNothingAndTheSlowPathIgnoresAnEmptySet)
{
    process* p = drux_test_spawn(QRTS_PRIORITY_NORMAL);
    qrts_proc_lock(p, STATUS);
    EXPECT_EQ(qrts_proc_trylock(p, MAIN | STATUS), EBUSY);
    EXPECT_EQ(qrts_proc_raw_lock_flags(p), STATUS);
    qrts_proc_lock_failed(p, nullptr, 0, STATUS);
    EXPECT_EQ(qrts_proc_raw_lock_flags(p), STATUS);
    EXPECT_EQ(qrts_proc_trylock(p, MAIN | TRACE), 0);
    EXPECT_EQ(qrts_proc_raw_lock_flags(p), MAIN | STATUS | TRACE);
    qrts_proc_unlock(p, MAIN | STATUS | TRACE);
    EXPECT_EQ(qrts_proc_raw_lock_flags(p), 0u);
    drux_test_unspawn(p);
}

// A thread that wants MAIN and STATUS while only STATUS is taken takes MAIN
// by itself (it lies below) and queues for STATUS only.
TEST_F(ProcLockTest, FreeLocksBelowTheBusyOneAreTakenWhileWaiting)
{
    process* p = drux_test_spawn(QRTS_PRIORITY_NORMAL);
    qrts_proc_lock(p, STATUS);
    std::atomic<bool> got{false};
    DruxTestThread waiter([&] {
        qrts_proc_lock(p, MAIN | STATUS);
        got.store(true);
        qrts_proc_unlock(p, MAIN | STATUS);
    });
    await([&] { return queued(p, 3) == 1; });
    EXPECT_EQ(qrts_proc_raw_lock_flags(p), MAIN | STATUS | waiter_flag(STATUS));
    EXPECT_EQ(queued(p, 0), 0);
    EXPECT_FALSE(got.load());
    qrts_proc_unlock(p, STATUS);
    waiter.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(qrts_proc_raw_lock_flags(p), 0u);
    drux_test_unspawn(p);
}

// Three threads queued for MAIN get it in the order in which they queued,
// each by hand-over; the last one finds the waiter flag clear.
TEST_F(ProcLockTest, WaitersGetTheLockInArrivalOrder)
{
    process* p = drux_test_spawn(QRTS_PRIORITY_NORMAL);
    qrts_proc_lock(p, MAIN);
    std::vector<int> order;  // guarded by MAIN
    std::vector<Uint32> seen;
    std::vector<std::unique_ptr<DruxTestThread>> threads;
    for (int i = 1; i <= 3; i++) {
        threads.push_back(std::make_unique<DruxTestThread>([&, i] {
            qrts_proc_lock(p, MAIN);
            order.push_back(i);
            seen.push_back(qrts_proc_raw_lock_flags(p));
            qrts_proc_unlock(p, MAIN);
        }));
        await([&] { return queued(p, 0) == i; });
    }
    EXPECT_EQ(qrts_proc_raw_lock_flags(p), MAIN | waiter_flag(MAIN));
    qrts_proc_unlock(p, MAIN);
    for (auto& t : threads)
        t->join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(seen, (std::vector<Uint32>{MAIN | waiter_flag(MAIN), MAIN | waiter_flag(MAIN), MAIN}));
    EXPECT_EQ(qrts_proc_raw_lock_flags(p), 0u);
    drux_test_unspawn(p);
}

// A waiter for MAIN and MSGQ that is handed MAIN while MSGQ is held
// elsewhere moves to the MSGQ queue and sleeps on until MSGQ comes too.
TEST_F(ProcLockTest, WaiterHandedOneLockQueuesForTheNext)
{
    process* p = drux_test_spawn(QRTS_PRIORITY_NORMAL);
    qrts_proc_lock(p, MAIN);
    std::atomic<bool> release_msgq{false}, holding_msgq{false}, got{false};
    DruxTestThread holder([&] {
        qrts_proc_lock(p, MSGQ);
        holding_msgq.store(true);
        await([&] { return release_msgq.load(); });
        qrts_proc_unlock(p, MSGQ);
    });
    await([&] { return holding_msgq.load(); });
    DruxTestThread waiter([&] {
        qrts_proc_lock(p, MAIN | MSGQ);
        got.store(true);
        qrts_proc_unlock(p, MAIN | MSGQ);
    });
    await([&] { return queued(p, 0) == 1; });
    qrts_proc_unlock(p, MAIN);
    await([&] { return queued(p, 1) == 1; });
    EXPECT_EQ(queued(p, 0), 0);
    EXPECT_EQ(qrts_proc_raw_lock_flags(p), MAIN | MSGQ | waiter_flag(MSGQ));
    EXPECT_FALSE(got.load());
    release_msgq.store(true);
    holder.join();
    waiter.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(qrts_proc_raw_lock_flags(p), 0u);
    drux_test_unspawn(p);
}

// ---------------------------------------------------------------------------
// Lookups

TEST_F(ProcLockTest, Pid2ProcRefusesWhatIsNotALiveLocalProcess)
{
    TestNode node;
    TestHeap heap(64);
    process* gone = drux_test_spawn(QRTS_PRIORITY_NORMAL);
    Term gone_pid = gone->id;
    drux_test_unspawn(gone);
    const Term not_found[] = {make_internal_port_data(5), am_true, heap.external_pid(&node.ne, 1, 2), gone_pid,
                              make_small(3)};
    for (Term t : not_found)
        EXPECT_EQ(qrts_pid2proc_opt(nullptr, 0, t, MAIN, 0), nullptr);
}

TEST_F(ProcLockTest, Pid2ProcOnTheCallerItself)
{
    process* p = drux_test_spawn(QRTS_PRIORITY_NORMAL);
    qrts_proc_lock(p, MAIN | STATUS);
    Sint refc = qthr_atomic_read(&p->ref_count);
    // Everything wanted is held: the caller comes back, the word untouched.
    EXPECT_EQ(qrts_pid2proc_opt(p, MAIN | STATUS, p->id, STATUS, QRTS_P2P_FLG_INC_REFC), p);
    EXPECT_EQ(qrts_proc_raw_lock_flags(p), MAIN | STATUS);
    EXPECT_EQ(qthr_atomic_read(&p->ref_count), refc + 1);
    qrts_proc_dec_refc(p);
    // More is wanted: it is taken.
    EXPECT_EQ(qrts_pid2proc(p, MAIN | STATUS, p->id, MAIN | TRACE), p);
    EXPECT_EQ(qrts_proc_raw_lock_flags(p), MAIN | STATUS | TRACE);
    qrts_proc_unlock(p, TRACE);
    // Exiting: only with ALLOW_OTHER_X.
    qthr_atomic32_read_bor(&p->state, (Sint32)QRTS_PSFLG_EXITING);
    EXPECT_EQ(qrts_pid2proc(p, MAIN | STATUS, p->id, MAIN), nullptr);
    EXPECT_EQ(qrts_pid2proc_opt(p, MAIN | STATUS, p->id, MAIN, QRTS_P2P_FLG_ALLOW_OTHER_X), p);
    qrts_proc_unlock(p, MAIN | STATUS);
    drux_test_unspawn(p);
}

TEST_F(ProcLockTest, Pid2ProcTryLockOnABusyProcessTakesNothing)
{
    process* p = drux_test_spawn(QRTS_PRIORITY_NORMAL);
    process* other = drux_test_spawn(QRTS_PRIORITY_NORMAL);
    qrts_proc_lock(p, STATUS);
    EXPECT_EQ(qrts_pid2proc_opt(other, MAIN, p->id, MAIN | STATUS, QRTS_P2P_FLG_TRY_LOCK), &qrts_invalid_process);
    EXPECT_EQ(qrts_proc_raw_lock_flags(p), STATUS);
    EXPECT_EQ(qrts_pid2proc_opt(other, MAIN, p->id, MAIN, QRTS_P2P_FLG_TRY_LOCK), p);
    EXPECT_EQ(qrts_proc_raw_lock_flags(p), MAIN | STATUS);
    qrts_proc_unlock(p, MAIN | STATUS);
    drux_test_unspawn(p);
    drux_test_unspawn(other);
}

// A process that starts exiting while a thread waits for its locks: the
// lookup gives null and leaves none of its locks held.
TEST_F(ProcLockTest, Pid2ProcGivesNullWhenTheProcessExitsMeanwhile)
{
    for (int flags : {0, QRTS_P2P_FLG_INC_REFC}) {
        process* p = drux_test_spawn(QRTS_PRIORITY_NORMAL);
        Sint refc = qthr_atomic_read(&p->ref_count);
        qrts_proc_lock(p, MAIN);
        std::atomic<process*> found{p};
        DruxTestThread waiter([&] { found.store(qrts_pid2proc_opt(nullptr, 0, p->id, MAIN | STATUS, flags)); });
        await([&] { return queued(p, 0) == 1; });
        qthr_atomic32_read_bor(&p->state, (Sint32)QRTS_PSFLG_EXITING);
        qrts_proc_unlock(p, MAIN);
        waiter.join();
        EXPECT_EQ(found.load(), nullptr);
        EXPECT_EQ(qrts_proc_raw_lock_flags(p), 0u);
        EXPECT_EQ(qthr_atomic_read(&p->ref_count), refc);
        drux_test_unspawn(p);
    }
}

TEST_F(ProcLockTest, LookupsWithReferences)
{
    process* p = drux_test_spawn(QRTS_PRIORITY_NORMAL);
    EXPECT_EQ(qrts_proc_lookup_inc_refc(p->id), p);
    EXPECT_EQ(qthr_atomic_read(&p->ref_count), 2);
    qthr_atomic32_read_bor(&p->state, (Sint32)QRTS_PSFLG_EXITING);
    EXPECT_EQ(qrts_proc_lookup_inc_refc(p->id), nullptr);
    EXPECT_EQ(qrts_proc_lookup_raw_inc_refc(p->id), p);
    EXPECT_EQ(qthr_atomic_read(&p->ref_count), 3);
    Term pid = p->id;
    drux_test_unspawn(p);  // still held twice
    EXPECT_EQ(qrts_proc_lookup_raw_inc_refc(pid), nullptr);
    qrts_proc_dec_refc(p);
    qrts_proc_dec_refc(p);  // the last reference frees it
}

// ---------------------------------------------------------------------------
// Two processes

TEST_F(ProcLockTest, SafelockEndsHoldingHaveAndNeedOnBoth)
{
    process* x = drux_test_spawn(QRTS_PRIORITY_NORMAL);
    process* y = drux_test_spawn(QRTS_PRIORITY_NORMAL);
    process* lo = x->id < y->id ? x : y;
    process* hi = lo == x ? y : x;
    const struct {
        Uint32 lo_have, lo_need, hi_have, hi_need;
    } cases[] = {
        {0, MAIN, 0, MAIN},          {STATUS, MAIN, 0, MAIN},      {0, 0, MAIN | TRACE, MSGQ},
        {MSGQ, MAIN, MAIN, STATUS},  {MAIN | TRACE, BTM, MSGQ, MAIN}, {0, QRTS_PROC_LOCKS_ALL, 0, QRTS_PROC_LOCKS_ALL},
    };
    for (auto c : cases) {
        for (bool lo_first : {true, false}) {
            // What the caller holds, however it came to hold it (a trylock
            // may go against the order).
            ASSERT_EQ(qrts_proc_trylock(lo, c.lo_have), 0);
            ASSERT_EQ(qrts_proc_trylock(hi, c.hi_have), 0);
            if (lo_first)
                qrts_proc_safelock(lo, c.lo_have, c.lo_need, hi, c.hi_have, c.hi_need);
            else
                qrts_proc_safelock(hi, c.hi_have, c.hi_need, lo, c.lo_have, c.lo_need);
            EXPECT_EQ(qrts_proc_raw_lock_flags(lo), c.lo_have | c.lo_need);
            EXPECT_EQ(qrts_proc_raw_lock_flags(hi), c.hi_have | c.hi_need);
            qrts_proc_unlock(lo, c.lo_have | c.lo_need);
            qrts_proc_unlock(hi, c.hi_have | c.hi_need);
        }
    }
    // The same process twice: the unions, once.
    qrts_proc_lock(x, STATUS);
    qrts_proc_safelock(x, STATUS, MAIN, x, 0, TRACE);
    EXPECT_EQ(qrts_proc_raw_lock_flags(x), MAIN | STATUS | TRACE);
    qrts_proc_unlock(x, MAIN | STATUS | TRACE);
    // No first process: TRACE is let go and taken again after MAIN.
    qrts_proc_lock(y, TRACE);
    qrts_proc_safelock(nullptr, 0, 0, y, TRACE, MAIN);
    EXPECT_EQ(qrts_proc_raw_lock_flags(y), MAIN | TRACE);
    qrts_proc_unlock(y, MAIN | TRACE);
    drux_test_unspawn(x);
    drux_test_unspawn(y);
}

// Process locks stand in the lock order by lock bit first and pid second: a
// thread that would wait against it ends the runtime naming both locks.
TEST_F(ProcLockTest, WaitingAgainstTheOrderIsCaught)
{
    if (!QTHR_LOCK_CHECK)
        GTEST_SKIP() << "the lock-order check is compiled into the test builds only";
    process* x = drux_test_spawn(QRTS_PRIORITY_NORMAL);
    process* y = drux_test_spawn(QRTS_PRIORITY_NORMAL);
    process* lo = x->id < y->id ? x : y;
    process* hi = lo == x ? y : x;
    // In the order: bits upwards, and one bit of two processes by pid.
    qrts_proc_lock(lo, MAIN);
    qrts_proc_lock(hi, MAIN | MSGQ);
    qrts_proc_lock(lo, STATUS);
    qrts_proc_unlock(lo, MAIN | STATUS);
    qrts_proc_unlock(hi, MAIN | MSGQ);
    // A trylock may go against it.
    qrts_proc_lock(lo, STATUS);
    ASSERT_EQ(qrts_proc_trylock(lo, MAIN), 0);
    qrts_proc_unlock(lo, MAIN | STATUS);
    EXPECT_DEATH(
        {
            qrts_proc_lock(lo, STATUS);
            qrts_proc_lock(lo, MAIN);
        },
        "Lock order violated: taking proc_main .* while holding proc_status");
    EXPECT_DEATH(
        {
            qrts_proc_lock(hi, MAIN);
            qrts_proc_lock(lo, MAIN);
        },
        "Lock order violated: taking proc_main .* while holding proc_main");
    EXPECT_DEATH(
        {
            qrts_proc_lock(lo, MSGQ);
            qrts_proc_lock(hi, MAIN);
        },
        "Lock order violated: taking proc_main .* while holding proc_msgq");
    drux_test_unspawn(x);
    drux_test_unspawn(y);
}

// Threads take random combinations of lock bits on a few processes, singly,
// in two steps (the higher bits while holding the lower ones, as the
// schedulers and senders do), two processes at once, and through lookups;
// each lock bit guards a plain
// counter of its process, so a lock held twice shows up as a lost count (or
// to ThreadSanitizer as a race).
TEST_F(ProcLockTest, HammeringCombinationsOfLockBitsStaysConsistent)
{
    const int nprocs = 3, nthreads = 4, rounds = DRUX_TEST_EMULATED ? 3000 : 20000;
    std::vector<process*> procs;
    for (int i = 0; i < nprocs; i++)
        procs.push_back(drux_test_spawn(QRTS_PRIORITY_NORMAL));
    std::vector<std::array<long, QRTS_PROC_LOCK_COUNT>> counters(nprocs);
    for (auto& c : counters)
        c.fill(0);
    std::vector<std::array<long, QRTS_PROC_LOCK_COUNT>> expected(nthreads * nprocs);
    for (auto& e : expected)
        e.fill(0);

    auto bump = [&](int thread, int pi, Uint32 locks) {
        for (int b = 0; b < QRTS_PROC_LOCK_COUNT; b++)
            if (locks & (1u << b)) {
                counters[pi][b]++;
                expected[thread * nprocs + pi][b]++;
            }
    };
    // la held on procs[a] and lb on procs[b] (the same process: both).
    auto bump_and_unlock_two = [&](int thread, int a, Uint32 la, int b, Uint32 lb) {
        Uint32 held_a = a == b ? la | lb : la;
        bump(thread, a, held_a);
        if (a != b)
            bump(thread, b, lb);
        qrts_proc_unlock(procs[a], held_a);
        if (a != b)
            qrts_proc_unlock(procs[b], lb);
    };
    std::vector<std::unique_ptr<DruxTestThread>> threads;
    for (int t = 0; t < nthreads; t++) {
        threads.push_back(std::make_unique<DruxTestThread>([&, t] {
            if (t == 0)
                qthr_set_main_thr_status(1, 1);  // the main threads' spin limit
            std::mt19937 rng(t + 1);
            for (int r = 0; r < rounds; r++) {
                int a = (int)(rng() % nprocs), b = (int)(rng() % nprocs);
                Uint32 la = 1 + rng() % QRTS_PROC_LOCKS_ALL, lb = 1 + rng() % QRTS_PROC_LOCKS_ALL;
                switch (rng() % 5) {
                case 0:
                    qrts_proc_lock(procs[a], la);
                    bump(t, a, la);
                    qrts_proc_unlock(procs[a], la);
                    break;
                case 1:
                    if (qrts_proc_trylock(procs[a], la) == 0) {
                        bump(t, a, la);
                        qrts_proc_unlock(procs[a], la);
                    }
                    break;
                case 2:
                    // Some held, more needed, on two processes.
                    qrts_proc_lock(procs[a], la & ~lb);
                    qrts_proc_safelock(procs[a], la & ~lb, la, procs[b], 0, lb);
                    bump_and_unlock_two(t, a, la, b, lb);
                    break;
                case 3:
                    qrts_proc_lock(procs[a], la);
                    ASSERT_EQ(qrts_pid2proc_opt(procs[a], la, procs[b]->id, lb, 0), procs[b]);
                    bump_and_unlock_two(t, a, la, b, lb);
                    break;
                case 4: {
                    // The bits below a random one first, then the rest (by
                    // lock or trylock) while holding them.
                    Uint32 low = la & ((1u << (rng() % QRTS_PROC_LOCK_COUNT)) - 1), high = la & ~low;
                    qrts_proc_lock(procs[a], low);
                    Uint32 held = low;
                    if (rng() % 2) {
                        qrts_proc_lock(procs[a], high);
                        held = la;
                    } else if (qrts_proc_trylock(procs[a], high) == 0) {
                        held = la;
                    }
                    bump(t, a, held);
                    qrts_proc_unlock(procs[a], held);
                    break;
                }
                }
            }
            if (t == 0)
                qthr_set_main_thr_status(0, 1);
        }));
    }
    for (auto& th : threads)
        th->join();
    for (int pi = 0; pi < nprocs; pi++) {
        for (int b = 0; b < QRTS_PROC_LOCK_COUNT; b++) {
            long sum = 0;
            for (int t = 0; t < nthreads; t++)
                sum += expected[t * nprocs + pi][b];
            EXPECT_EQ(counters[pi][b], sum);
        }
        EXPECT_EQ(qrts_proc_raw_lock_flags(procs[pi]), 0u);
        for (int ix = 0; ix < QRTS_PROC_LOCK_COUNT; ix++)
            EXPECT_EQ(queued(procs[pi], ix), 0);
        drux_test_unspawn(procs[pi]);
    }
}

}  // namespace

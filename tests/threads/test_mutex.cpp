// Mutexes, condition variables and the read/write mutex in all its kinds:
// kind selection, sticky read locking in the frequent kinds, destroy rules,
// the waiter queue's order, and a stress run that checks mutual exclusion
// (with the inline fast paths and the out-of-line operations mixed).
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/thr_progress_support.h"
#include "tests/support/thread_init.h"
#include "threads/include/internal/qthr_mutex.h"
#include "threads/include/internal/qthr_rwmutex_fast.h"
#include "threads/include/internal/qthread.h"

namespace {

const int KINDS[] = {QTHR_RWMUTEX_TYPE_NORMAL, QTHR_RWMUTEX_TYPE_FREQUENT_READ,
                     QTHR_RWMUTEX_TYPE_EXTREMELY_FREQUENT_READ};
const char* const KIND_NAMES[] = {"normal", "frequent read", "extremely frequent read"};

// Waits until pred holds. A fault that keeps it false shows as a test that
// never ends, which the test runner's time limit reports.
template <typename P>
void wait_until(P pred)
{
    while (!pred())
        std::this_thread::yield();
}

Sint32 flags_of(qthr_rwmutex* rw)
{
    return qthr_atomic32_read_acqb(&rw->flags);
}

// The wait types of the queued records, oldest first: "W" and "R".
std::string queue_of(qthr_rwmutex* rw)
{
    std::string q;
    pthread_mutex_lock(&rw->qlock);
    if (qthr_ts_event* tse = rw->queue) {
        do {
            q += tse->wait_type == QTHR_RWMTX_WAIT_TYPE_WRITE ? "W" : "R";
            tse = tse->next;
        } while (tse != rw->queue);
    }
    pthread_mutex_unlock(&rw->qlock);
    return q;
}

void init_kind(qthr_rwmutex* rw, int type, int main_spin = -1, int aux_spin = -1)
{
    qthr_rwmutex_opt opt = {type, QTHR_RWMUTEX_LONG_LIVED, main_spin, aux_spin, QTHR_LOCK_RANK_NONE};
    ASSERT_EQ(qthr_rwmutex_init_opt(rw, &opt), 0);
    ASSERT_EQ(rw->type, type);
}

// ---------------------------------------------------------------------------
// Mutex and condition variable

TEST(Mutex, TrylockAndConditionWait)
{
    qthr_mutex mtx;
    qthr_cond cnd;
    ASSERT_EQ(qthr_mutex_init(&mtx), 0);
    ASSERT_EQ(qthr_cond_init(&cnd), 0);
    qthr_mutex_lock(&mtx);
    std::thread([&] { EXPECT_EQ(qthr_mutex_trylock(&mtx), EBUSY); }).join();
    qthr_mutex_unlock(&mtx);
    EXPECT_EQ(qthr_mutex_trylock(&mtx), 0);
    qthr_mutex_unlock(&mtx);

    int ready = 0;
    DruxTestThread signaller([&] {
        qthr_mutex_lock(&mtx);
        ready = 1;
        qthr_cond_broadcast(&cnd);
        qthr_mutex_unlock(&mtx);
    });
    qthr_mutex_lock(&mtx);
    while (!ready)
        qthr_cond_wait(&cnd, &mtx);
    qthr_mutex_unlock(&mtx);
    signaller.join();
    qthr_cond_signal(&cnd);  // nobody waits: nothing happens
    EXPECT_EQ(qthr_cond_destroy(&cnd), 0);
    EXPECT_EQ(qthr_mutex_destroy(&mtx), 0);
}

// Threads hammering one mutex, and two threads handing a turn to each other
// through a condition variable: the lock excludes (a plain counter adds up)
// and no wake-up of a sleeping locker or waiter is lost (a lost one would
// leave the test waiting for good).
TEST(Mutex, ContendedLocksAndWaitsLoseNothing)
{
    const int threads = 4, rounds = DRUX_TEST_EMULATED ? 3000 : 30000;
    qthr_mutex mtx;
    qthr_cond cnd;
    ASSERT_EQ(qthr_mutex_init(&mtx), 0);
    ASSERT_EQ(qthr_cond_init(&cnd), 0);

    long counter = 0;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&] {
            for (int i = 0; i < rounds; i++) {
                qthr_mutex_lock(&mtx);
                counter++;
                qthr_mutex_unlock(&mtx);
            }
        });
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(counter, (long)threads * rounds);

    // The turn goes 0, 1, 0, 1, ...; each side waits for its own.
    int turn = 0;
    auto side = [&](int me, bool broadcast) {
        for (int i = 0; i < rounds; i++) {
            qthr_mutex_lock(&mtx);
            while (turn != me)
                qthr_cond_wait(&cnd, &mtx);
            turn = 1 - me;
            if (broadcast)
                qthr_cond_broadcast(&cnd);
            else
                qthr_cond_signal(&cnd);
            qthr_mutex_unlock(&mtx);
        }
    };
    std::thread other(side, 1, true);
    side(0, false);
    other.join();
    EXPECT_EQ(turn, 0);

    EXPECT_EQ(qthr_cond_destroy(&cnd), 0);
    EXPECT_EQ(qthr_mutex_destroy(&mtx), 0);
}

// One broadcast wakes every waiter: they then take the mutex in turn, each
// one handing it to the next sleeper as it lets go (a waiter left asleep
// would leave the test waiting for good). A held mutex is not destroyed.
TEST(Mutex, BroadcastWakesEveryWaiterAndDestroyRefusesInUse)
{
    const int waiters = 4;
    qthr_mutex mtx;
    qthr_cond cnd;
    ASSERT_EQ(qthr_mutex_init(&mtx), 0);
    ASSERT_EQ(qthr_cond_init(&cnd), 0);

    int go = 0, waiting = 0, done = 0;
    std::vector<std::thread> ts;
    for (int t = 0; t < waiters; t++)
        ts.emplace_back([&] {
            qthr_mutex_lock(&mtx);
            waiting++;
            while (!go)
                qthr_cond_wait(&cnd, &mtx);
            done++;
            qthr_mutex_unlock(&mtx);
        });
    for (;;) {
        qthr_mutex_lock(&mtx);
        bool all = waiting == waiters;
        qthr_mutex_unlock(&mtx);
        if (all)
            break;
        std::this_thread::yield();
    }
    qthr_mutex_lock(&mtx);
    EXPECT_EQ(qthr_mutex_destroy(&mtx), EBUSY);
    go = 1;
    qthr_cond_broadcast(&cnd);
    qthr_mutex_unlock(&mtx);
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(done, waiters);
    EXPECT_EQ(qthr_cond_destroy(&cnd), 0);
    EXPECT_EQ(qthr_mutex_destroy(&mtx), 0);
}

// ---------------------------------------------------------------------------
// Kinds, slot arrays and options

TEST(RwMutexInit, KindSizeAndMemoryHooks)
{
    const size_t line = QRTS_CACHE_LINE_SIZE;
    struct Case {
        int type, lived;
        int kind;
        size_t size;
        int hooks;  // hook set of the slot array, -1: none
    } cases[] = {
        {QTHR_RWMUTEX_TYPE_NORMAL, QTHR_RWMUTEX_LONG_LIVED, QTHR_RWMUTEX_TYPE_NORMAL, 0, -1},
        // More main threads than reader groups: reader groups are used.
        {QTHR_RWMUTEX_TYPE_FREQUENT_READ, QTHR_RWMUTEX_LONG_LIVED, QTHR_RWMUTEX_TYPE_FREQUENT_READ,
         (DRUX_TEST_READER_GROUPS + 2) * line, DRUX_TEST_QTHR_LONG_LIVED},
        {QTHR_RWMUTEX_TYPE_FREQUENT_READ, QTHR_RWMUTEX_SHORT_LIVED, QTHR_RWMUTEX_TYPE_FREQUENT_READ,
         (DRUX_TEST_READER_GROUPS + 2) * line, DRUX_TEST_QTHR_SHORT_LIVED},
        {QTHR_RWMUTEX_TYPE_EXTREMELY_FREQUENT_READ, QTHR_RWMUTEX_UNKNOWN_LIVED,
         QTHR_RWMUTEX_TYPE_EXTREMELY_FREQUENT_READ, (DRUX_TEST_MAIN_THREADS + 2) * line, DRUX_TEST_QTHR_STANDARD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type * 10 + c.lived);
        long allocs[3], frees[3];
        for (int i = 0; i < 3; i++) {
            allocs[i] = drux_test_qthr_allocs[i];
            frees[i] = drux_test_qthr_frees[i];
        }
        qthr_rwmutex rw;
        qthr_rwmutex_opt opt = {c.type, c.lived, -1, -1, QTHR_LOCK_RANK_NONE};
        ASSERT_EQ(qthr_rwmutex_init_opt(&rw, &opt), 0);
        EXPECT_EQ(rw.type, c.kind);
        EXPECT_EQ(qthr_rwmutex_size(&rw), c.size);
        if (c.kind != QTHR_RWMUTEX_TYPE_NORMAL) {
            EXPECT_EQ((UWord)rw.tdata.slots % line, 0u);
        }
        EXPECT_EQ(qthr_rwmutex_destroy(&rw), 0);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(drux_test_qthr_allocs[i] - allocs[i], i == c.hooks) << i;
            EXPECT_EQ(drux_test_qthr_frees[i] - frees[i], i == c.hooks) << i;
        }
    }

    qthr_rwmutex rw;
    qthr_rwmutex_opt bad = {3, QTHR_RWMUTEX_LONG_LIVED, -1, -1, QTHR_LOCK_RANK_NONE};
    EXPECT_EQ(qthr_rwmutex_init_opt(&rw, &bad), EINVAL);
    ASSERT_EQ(qthr_rwmutex_init(&rw), 0);
    EXPECT_EQ(rw.type, QTHR_RWMUTEX_TYPE_NORMAL);
    EXPECT_EQ(qthr_rwmutex_destroy(&rw), 0);
}

// Changes the library's slot counts, so it runs in a child process.
void check_kinds_with_few_slots()
{
    // With one reader group and one main thread there is nothing to spread
    // readers over: a frequent-read mutex is a normal one.
    qthr_mutex_lib_late_init(1, 1);
    int ok = 1;
    for (int type : KINDS) {
        qthr_rwmutex rw;
        qthr_rwmutex_opt opt = {type, QTHR_RWMUTEX_LONG_LIVED, -1, -1, QTHR_LOCK_RANK_NONE};
        ok &= qthr_rwmutex_init_opt(&rw, &opt) == 0 && rw.type == QTHR_RWMUTEX_TYPE_NORMAL &&
              qthr_rwmutex_size(&rw) == 0 && qthr_rwmutex_destroy(&rw) == 0;
    }
    // As many reader groups as main threads: every main thread gets a slot
    // of its own.
    qthr_mutex_lib_late_init(4, 4);
    qthr_rwmutex rw;
    qthr_rwmutex_opt opt = {QTHR_RWMUTEX_TYPE_FREQUENT_READ, QTHR_RWMUTEX_LONG_LIVED, -1, -1, QTHR_LOCK_RANK_NONE};
    ok &= qthr_rwmutex_init_opt(&rw, &opt) == 0 && rw.type == QTHR_RWMUTEX_TYPE_EXTREMELY_FREQUENT_READ;
    exit(ok ? 0 : 1);
}

TEST(RwMutexInit, FrequentKindsNeedSeveralSlots)
{
    EXPECT_EXIT(check_kinds_with_few_slots(), testing::ExitedWithCode(0), "");
}

TEST(RwMutexInit, SpinCounts)
{
    const int dflt_main = 800 + 50 * DRUX_TEST_MAIN_THREADS;
    struct Case {
        int main_in, aux_in, main_out, aux_out;
    } cases[] = {
        {-1, -1, dflt_main, 50}, {0, 0, 0, 0}, {40000, 40000, 32767, 32767}, {10, 100, 100, 100}, {300, -1, 300, 50},
    };
    for (const Case& c : cases) {
        qthr_rwmutex rw;
        qthr_rwmutex_opt opt = {QTHR_RWMUTEX_TYPE_NORMAL, QTHR_RWMUTEX_LONG_LIVED, c.main_in, c.aux_in, QTHR_LOCK_RANK_NONE};
        ASSERT_EQ(qthr_rwmutex_init_opt(&rw, &opt), 0);
        EXPECT_EQ(rw.main_spincount, c.main_out) << c.main_in << "," << c.aux_in;
        EXPECT_EQ(rw.aux_spincount, c.aux_out) << c.main_in << "," << c.aux_in;
        EXPECT_EQ(qthr_rwmutex_destroy(&rw), 0);
    }
}

TEST(RwMutexInit, ReaderGroups)
{
    const int slots = DRUX_TEST_READER_GROUPS + 1;
    DruxTestThread t([&] {
        EXPECT_EQ(qthr_rwmutex_set_reader_group(-1), EINVAL);
        EXPECT_EQ(qthr_rwmutex_set_reader_group(slots), EINVAL);
        EXPECT_EQ(qthr_rwmutex_set_reader_group(slots - 1), 0);
        EXPECT_EQ(qthr_get_tse__()->reader_group, slots - 1);
    });
    t.join();
    // A thread the library did not create.
    std::thread([] { EXPECT_EQ(qthr_rwmutex_set_reader_group(1), EINVAL); }).join();
}

// ---------------------------------------------------------------------------
// Frequent kinds: READ_LOCKED stays until a writer checks every slot

TEST(RwMutexFrequent, ReadLockedIsStickyUntilAWriterChecks)
{
    for (int type : {QTHR_RWMUTEX_TYPE_FREQUENT_READ, QTHR_RWMUTEX_TYPE_EXTREMELY_FREQUENT_READ}) {
        SCOPED_TRACE(KIND_NAMES[type]);
        qthr_rwmutex rw;
        init_kind(&rw, type);
        for (int i = 0; i < 100; i++) {
            qthr_rwmutex_rlock(&rw);
            qthr_rwmutex_runlock(&rw);
        }
        // Readers of another slot leave it the same.
        DruxTestThread([&] {
            qthr_set_main_thr_status(1, 2);
            qthr_rwmutex_set_reader_group(2);
            EXPECT_EQ(qthr_rwmutex_tryrlock(&rw), 0);
            qthr_rwmutex_runlock(&rw);
        }).join();
        EXPECT_EQ(flags_of(&rw), QTHR_RWMTX_READ_LOCKED);

        // All readers gone: a try-write lock checks the slots and succeeds.
        EXPECT_EQ(qthr_rwmutex_tryrwlock(&rw), 0);
        EXPECT_EQ(flags_of(&rw), QTHR_RWMTX_WRITE_LOCKED);
        EXPECT_EQ(qthr_rwmutex_tryrlock(&rw), EBUSY);
        qthr_rwmutex_rwunlock(&rw);
        EXPECT_EQ(flags_of(&rw), 0);

        // The blocking write lock clears it the same way.
        qthr_rwmutex_rlock(&rw);
        qthr_rwmutex_runlock(&rw);
        EXPECT_EQ(flags_of(&rw), QTHR_RWMTX_READ_LOCKED);
        qthr_rwmutex_rwlock(&rw);
        EXPECT_EQ(flags_of(&rw), QTHR_RWMTX_WRITE_LOCKED);
        qthr_rwmutex_rwunlock(&rw);

        // An idle but READ_LOCKED mutex can be destroyed.
        qthr_rwmutex_rlock(&rw);
        qthr_rwmutex_runlock(&rw);
        EXPECT_EQ(flags_of(&rw), QTHR_RWMTX_READ_LOCKED);
        EXPECT_EQ(qthr_rwmutex_destroy(&rw), 0);
    }
}

// A reader inside: try-write is busy, destroy refuses and leaves the mutex
// working.
TEST(RwMutexDestroy, HeldMutexIsNotDestroyed)
{
    for (int type : KINDS) {
        SCOPED_TRACE(KIND_NAMES[type]);
        qthr_rwmutex rw;
        init_kind(&rw, type);
        std::atomic<int> holding{0}, release{0};
        DruxTestThread reader([&] {
            qthr_rwmutex_rlock(&rw);
            holding = 1;
            wait_until([&] { return release.load() == 1; });
            qthr_rwmutex_runlock(&rw);
        });
        wait_until([&] { return holding.load() == 1; });
        EXPECT_EQ(qthr_rwmutex_tryrwlock(&rw), EBUSY);
        EXPECT_EQ(qthr_rwmutex_destroy(&rw), EINVAL);
        EXPECT_EQ(qthr_rwmutex_tryrlock(&rw), 0);  // still a working mutex
        qthr_rwmutex_runlock(&rw);
        release = 1;
        reader.join();

        qthr_rwmutex_rwlock(&rw);
        EXPECT_EQ(qthr_rwmutex_destroy(&rw), EINVAL);
        qthr_rwmutex_rwunlock(&rw);
        EXPECT_EQ(qthr_rwmutex_destroy(&rw), 0);
    }
}

// ---------------------------------------------------------------------------
// The waiter queue

// With the write lock held, a writer, a reader, a second writer and a second
// reader queue in that order. Writers are served in arrival order, all
// queued readers form one run where the first of them arrived, and that run
// is woken at once: W1, then both readers together, then W2. (Each reader
// holds its lock until the other is inside too, which only a run woken at
// once lets happen.)
TEST(RwMutexQueue, WritersInOrderReadersAsOneRun)
{
    for (int type : KINDS) {
        SCOPED_TRACE(KIND_NAMES[type]);
        qthr_rwmutex rw;
        init_kind(&rw, type);
        qthr_rwmutex_rwlock(&rw);

        std::mutex log_mtx;
        std::vector<std::string> log;
        auto note = [&](const char* what) {
            std::lock_guard<std::mutex> g(log_mtx);
            log.push_back(what);
        };
        std::atomic<int> readers_inside{0}, readers_arrived{0};
        auto writer = [&](const char* name) {
            qthr_rwmutex_rwlock(&rw);
            note(name);
            EXPECT_EQ(readers_inside.load(), 0);
            qthr_rwmutex_rwunlock(&rw);
        };
        auto reader = [&](int group) {
            qthr_rwmutex_set_reader_group(group);
            qthr_set_main_thr_status(1, group + 1);
            qthr_rwmutex_rlock(&rw);
            note("R");
            readers_inside++;
            readers_arrived++;
            wait_until([&] { return readers_arrived.load() == 2; });
            readers_inside--;
            qthr_rwmutex_runlock(&rw);
        };

        DruxTestThread w1([&] { writer("W1"); });
        wait_until([&] { return queue_of(&rw) == "W"; });
        DruxTestThread r1([&] { reader(1); });
        wait_until([&] { return queue_of(&rw) == "WR"; });
        DruxTestThread w2([&] { writer("W2"); });
        wait_until([&] { return queue_of(&rw) == "WRW"; });
        DruxTestThread r2([&] { reader(2); });
        wait_until([&] { return queue_of(&rw) == "WRRW"; });

        // A queued writer stops new readers at once.
        EXPECT_EQ(qthr_rwmutex_tryrlock(&rw), EBUSY);
        EXPECT_EQ(qthr_rwmutex_tryrwlock(&rw), EBUSY);

        qthr_rwmutex_rwunlock(&rw);
        w1.join();
        r1.join();
        w2.join();
        r2.join();
        EXPECT_EQ(log, (std::vector<std::string>{"W1", "R", "R", "W2"}));
        EXPECT_EQ(queue_of(&rw), "");
        EXPECT_EQ(qthr_rwmutex_destroy(&rw), 0);
    }
}

// Normal kind: a reader arriving while a writer waits behind readers queues
// too instead of joining the readers inside.
TEST(RwMutexQueue, NormalReaderQueuesBehindWaitingWriter)
{
    qthr_rwmutex rw;
    init_kind(&rw, QTHR_RWMUTEX_TYPE_NORMAL);
    qthr_rwmutex_rlock(&rw);
    std::atomic<int> order{0}, writer_at{0}, reader_at{0};
    DruxTestThread w([&] {
        qthr_rwmutex_rwlock(&rw);
        writer_at = ++order;
        qthr_rwmutex_rwunlock(&rw);
    });
    wait_until([&] { return queue_of(&rw) == "W"; });
    EXPECT_EQ(flags_of(&rw), QTHR_RWMTX_WAIT_WRITE | 1);
    DruxTestThread r([&] {
        qthr_rwmutex_rlock(&rw);
        reader_at = ++order;
        qthr_rwmutex_runlock(&rw);
    });
    wait_until([&] { return queue_of(&rw) == "WR"; });
    EXPECT_EQ(qthr_rwmutex_tryrlock(&rw), EBUSY);
    qthr_rwmutex_runlock(&rw);
    w.join();
    r.join();
    EXPECT_EQ(writer_at.load(), 1);
    EXPECT_EQ(reader_at.load(), 2);
    EXPECT_EQ(flags_of(&rw), 0);
    EXPECT_EQ(qthr_rwmutex_destroy(&rw), 0);
}

// With spin counts of 0 a contended lock queues at once, never spinning;
// the inline fast paths hand a contended lock to the same queue.
TEST(RwMutexQueue, NoSpinningQueuesAtOnce)
{
    for (int type : KINDS) {
        for (bool inl : {false, true}) {
            SCOPED_TRACE(std::string(KIND_NAMES[type]) + (inl ? ", inline" : ""));
            qthr_rwmutex rw;
            init_kind(&rw, type, 0, 0);
            inl ? qthr_rwmutex_rwlock_fast(&rw) : qthr_rwmutex_rwlock(&rw);
            std::atomic<int> got{0};
            DruxTestThread r([&] {
                inl ? qthr_rwmutex_rlock_fast(&rw) : qthr_rwmutex_rlock(&rw);
                got = 1;
                inl ? qthr_rwmutex_runlock_fast(&rw) : qthr_rwmutex_runlock(&rw);
            });
            wait_until([&] { return queue_of(&rw) == "R"; });
            EXPECT_EQ(got.load(), 0);
            DruxTestThread w([&] {
                inl ? qthr_rwmutex_rwlock_fast(&rw) : qthr_rwmutex_rwlock(&rw);
                inl ? qthr_rwmutex_rwunlock_fast(&rw) : qthr_rwmutex_rwunlock(&rw);
            });
            wait_until([&] { return queue_of(&rw) == "RW"; });
            inl ? qthr_rwmutex_rwunlock_fast(&rw) : qthr_rwmutex_rwunlock(&rw);
            r.join();
            w.join();
            EXPECT_EQ(got.load(), 1);
            EXPECT_EQ(queue_of(&rw), "");
            EXPECT_EQ(qthr_rwmutex_destroy(&rw), 0);
        }
    }
}

// ---------------------------------------------------------------------------
// Stress

struct StressShared {
    qthr_rwmutex rw;
    // Written only under the write lock and read under the read lock, as
    // plain data, so that ThreadSanitizer checks the lock's ordering too.
    long a = 0, b = 0;
    std::atomic<int> readers_inside{0};
    std::atomic<int> writers_inside{0};
    std::atomic<long> violations{0};
    std::atomic<long> writes{0};
};

void stress_thread(StressShared* s, long ops, unsigned seed)
{
    long writes = 0;
    for (long i = 0; i < ops; i++) {
        seed = seed * 1103515245 + 12345;
        unsigned r = (seed >> 16) % 100;
        // Locks and unlocks go inline or out of line independently, so that
        // both forms meet on one mutex.
        bool inline_lock = (seed >> 8) & 1, inline_unlock = (seed >> 9) & 1;
        bool write;
        bool locked = true;
        if (r < 8) {
            write = true;
            inline_lock ? qthr_rwmutex_rwlock_fast(&s->rw) : qthr_rwmutex_rwlock(&s->rw);
        } else if (r < 11) {
            write = true;
            locked = qthr_rwmutex_tryrwlock(&s->rw) == 0;
        } else if (r < 16) {
            write = false;
            locked = qthr_rwmutex_tryrlock(&s->rw) == 0;
        } else {
            write = false;
            inline_lock ? qthr_rwmutex_rlock_fast(&s->rw) : qthr_rwmutex_rlock(&s->rw);
        }
        if (!locked)
            continue;
        if (write) {
            if (s->writers_inside.exchange(1, std::memory_order_relaxed) != 0 ||
                s->readers_inside.load(std::memory_order_relaxed) != 0)
                s->violations++;
            s->a++;
            s->b++;
            writes++;
            s->writers_inside.store(0, std::memory_order_relaxed);
            inline_unlock ? qthr_rwmutex_rwunlock_fast(&s->rw) : qthr_rwmutex_rwunlock(&s->rw);
        } else {
            s->readers_inside.fetch_add(1, std::memory_order_relaxed);
            if (s->writers_inside.load(std::memory_order_relaxed) != 0 || s->a != s->b)
                s->violations++;
            s->readers_inside.fetch_sub(1, std::memory_order_relaxed);
            inline_unlock ? qthr_rwmutex_runlock_fast(&s->rw) : qthr_rwmutex_runlock(&s->rw);
        }
    }
    s->writes += writes;
}

// About 10^6 lock operations per kind, half with the default spin counts and
// half with none (every contended operation queues), over four threads:
// main threads, threads in different reader groups, and one thread the
// library did not create.
TEST(RwMutexStress, ExclusionInEveryKind)
{
    const long total = 1000000;
    const int threads = 4;
    for (int type : KINDS) {
        for (int spin : {-1, 0}) {
            SCOPED_TRACE(std::string(KIND_NAMES[type]) + (spin == 0 ? ", no spinning" : ""));
            StressShared s;
            init_kind(&s.rw, type, spin, spin);
            Sint used = qthr_no_used_tse();
            long ops = total / 2 / threads;
            {
                std::vector<std::unique_ptr<DruxTestThread>> lib;
                for (int t = 1; t < threads; t++) {
                    lib.push_back(std::make_unique<DruxTestThread>([&, t] {
                        qthr_set_main_thr_status(1, t);
                        qthr_rwmutex_set_reader_group(t % (DRUX_TEST_READER_GROUPS + 1));
                        stress_thread(&s, ops, 77u * t);
                    }));
                }
                std::thread foreign([&] { stress_thread(&s, ops, 12345u); });
                foreign.join();
            }
            EXPECT_EQ(s.violations.load(), 0);
            EXPECT_EQ(s.a, s.writes.load());
            EXPECT_EQ(s.b, s.writes.load());
            EXPECT_GT(s.writes.load(), 0);
            Sint32 f = flags_of(&s.rw);
            EXPECT_TRUE(f == 0 || (type != QTHR_RWMUTEX_TYPE_NORMAL && f == QTHR_RWMTX_READ_LOCKED)) << std::hex << f;
            EXPECT_EQ(qthr_rwmutex_destroy(&s.rw), 0);
            EXPECT_EQ(qthr_no_used_tse(), used);
        }
    }
}

}  // namespace

// The thread API of drivers and native libraries: named locks, the key
// table (in order, reuse, growth, and checks racing with growth), per-thread
// data, threads with long names, join and exit, stealing the main thread,
// and the fatal report of every misuse.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "drux/include/qrts_drv_thread.h"
#include "sys/unix/qrts_main_thread.h"
#include "sys/unix/qrts_signals.h"
#include "tests/support/thread_init.h"
#include "threads/include/internal/qrts_misc_utils.h"

namespace {

// Covers both sources of a name. The first half passes text from a buffer that is changed
// afterwards, and the second half passes null and expects "unknown" from all three kinds of lock.
TEST(DrvThread, NamesAreCopiesOrUnknown)
{
    std::string name = "my lock";
    QmbDrvMutex* m = qmb_drv_mutex_create(name.c_str());
    QmbDrvCond* c = qmb_drv_cond_create(name.c_str());
    QmbDrvRWLock* l = qmb_drv_rwlock_create(name.c_str());
    // This writes into the same buffer that c_str() handed out, so a lock that kept the pointer
    // would now report "Xy lock".
    name[0] = 'X';
    EXPECT_STREQ(qmb_drv_mutex_name(m), "my lock");
    EXPECT_STREQ(qmb_drv_cond_name(c), "my lock");
    EXPECT_STREQ(qmb_drv_rwlock_name(l), "my lock");
    qmb_drv_mutex_destroy(m);
    qmb_drv_cond_destroy(c);
    qmb_drv_rwlock_destroy(l);

    m = qmb_drv_mutex_create(nullptr);
    c = qmb_drv_cond_create(nullptr);
    l = qmb_drv_rwlock_create(nullptr);
    EXPECT_STREQ(qmb_drv_mutex_name(m), "unknown");
    EXPECT_STREQ(qmb_drv_cond_name(c), "unknown");
    EXPECT_STREQ(qmb_drv_rwlock_name(l), "unknown");
    // The name getters answer null for a null handle, whereas locking or destroying a null handle
    // is fatal, as MisuseIsFatal shows.
    EXPECT_EQ(qmb_drv_mutex_name(nullptr), nullptr);
    EXPECT_EQ(qmb_drv_cond_name(nullptr), nullptr);
    EXPECT_EQ(qmb_drv_rwlock_name(nullptr), nullptr);
    qmb_drv_mutex_destroy(m);
    qmb_drv_cond_destroy(c);
    qmb_drv_rwlock_destroy(l);
}

// Contention is always tested from a second thread that is joined at once, so the lock held here
// cannot be released before the attempt has finished.
TEST(DrvThread, LocksAndConditionVariables)
{
    QmbDrvMutex* m = qmb_drv_mutex_create("m");
    QmbDrvCond* c = qmb_drv_cond_create("c");
    QmbDrvRWLock* l = qmb_drv_rwlock_create("l");

    EXPECT_EQ(qmb_drv_mutex_trylock(m), 0);
    DruxTestThread([&] { EXPECT_EQ(qmb_drv_mutex_trylock(m), EBUSY); }).join();
    qmb_drv_mutex_unlock(m);

    qmb_drv_rwlock_rlock(l);
    // A second reader gets in beside the first. It drops its own read lock before trying to write,
    // so EBUSY can only come from the read lock still held by the outer thread.
    DruxTestThread([&] {
        EXPECT_EQ(qmb_drv_rwlock_tryrlock(l), 0);
        qmb_drv_rwlock_runlock(l);
        EXPECT_EQ(qmb_drv_rwlock_tryrwlock(l), EBUSY);
    }).join();
    qmb_drv_rwlock_runlock(l);
    // With the last reader gone the write lock succeeds, and it then shuts out readers as well.
    EXPECT_EQ(qmb_drv_rwlock_tryrwlock(l), 0);
    DruxTestThread([&] { EXPECT_EQ(qmb_drv_rwlock_tryrlock(l), EBUSY); }).join();
    qmb_drv_rwlock_rwunlock(l);

    // Waiters wake on a signal and on a broadcast.
    int state = 0, woken = 0;
    std::vector<std::unique_ptr<DruxTestThread>> waiters;
    for (int i = 0; i < 3; i++)
        waiters.push_back(std::make_unique<DruxTestThread>([&] {
            qmb_drv_mutex_lock(m);
            // The state is tested under the mutex before each wait, so a thread that starts after
            // the signal still sees state 1 and goes through, and a wakeup without cause goes back
            // to waiting. State 0 means wait, 1 lets a single waiter pass and 2 lets the rest
            // pass.
            while (state == 0)
                qmb_drv_cond_wait(c, m);
            woken++;
            if (state == 1)
                state = 0;  // a signal lets one waiter through
            qmb_drv_mutex_unlock(m);
        }));
    // The waiters change woken under the mutex, so it must be read under the mutex while they run.
    auto count = [&] {
        qmb_drv_mutex_lock(m);
        int n = woken;
        qmb_drv_mutex_unlock(m);
        return n;
    };
    qmb_drv_mutex_lock(m);
    state = 1;
    qmb_drv_cond_signal(c);
    qmb_drv_mutex_unlock(m);
    // The first waiter must be through before state becomes 2. Otherwise the 1 could be
    // overwritten unseen, and the broadcast alone would release all three without testing the
    // signal.
    while (count() < 1)
        std::this_thread::yield();
    qmb_drv_mutex_lock(m);
    state = 2;
    qmb_drv_cond_broadcast(c);
    qmb_drv_mutex_unlock(m);
    // The check below reads woken without the mutex, so it relies on the waiters having finished
    // once they are destroyed here. One passed on state 1 and two on state 2, which makes 3.
    waiters.clear();
    EXPECT_EQ(woken, 3);
    qmb_drv_mutex_destroy(m);
    qmb_drv_cond_destroy(c);
    qmb_drv_rwlock_destroy(l);
}

TEST(DrvThreadTsd, KeysInOrderReusedAndGrowing)
{
    std::vector<QmbDrvTSDKey> keys;
    for (int i = 0; i < 25; i++) {
        // The start value is not a key. If create left it untouched, the second round would
        // compare -2 with -2 + 1 and fail.
        QmbDrvTSDKey k = -2;
        ASSERT_EQ(qmb_drv_tsd_key_create(i % 2 ? "named key" : nullptr, &k), 0);
        if (!keys.empty()) {
            EXPECT_EQ(k, keys.back() + 1) << "keys come in increasing order";
        }
        keys.push_back(k);
    }
    // Past the first ten and the second ten: the table grew twice.
    for (QmbDrvTSDKey k : keys)
        qmb_drv_tsd_set(k, (void*)(UWord)(k + 100));
    // Reading back starts only after the last set, so a later set that disturbed an earlier slot
    // would show. Each key stores its own number plus 100, so mixed-up slots show too.
    for (QmbDrvTSDKey k : keys)
        EXPECT_EQ(qmb_drv_tsd_get(k), (void*)(UWord)(k + 100));

    // keys[5] is destroyed before keys[3], so reuse in order of destruction would give keys[5]
    // first. The test expects keys[3], then keys[5], then a number past the end.
    qmb_drv_tsd_key_destroy(keys[5]);
    qmb_drv_tsd_key_destroy(keys[3]);
    QmbDrvTSDKey again;
    ASSERT_EQ(qmb_drv_tsd_key_create("again", &again), 0);
    EXPECT_EQ(again, keys[3]) << "the lowest destroyed key is given again";
    // This thread stored keys[3] + 100 under the same number earlier, so null proves that the old
    // value does not show through.
    EXPECT_EQ(qmb_drv_tsd_get(again), nullptr) << "a new key holds nothing of the old one";
    ASSERT_EQ(qmb_drv_tsd_key_create("again", &again), 0);
    EXPECT_EQ(again, keys[5]);
    // Both gaps are filled by now, so this key extends the range. It is added to the list so that
    // the loop below destroys it as well.
    ASSERT_EQ(qmb_drv_tsd_key_create("again", &again), 0);
    EXPECT_EQ(again, keys.back() + 1);
    keys.push_back(again);
    // keys[3] and keys[5] are live again under their old numbers, so each number in the list is
    // destroyed exactly once here. Destroying a dead key would be fatal.
    for (QmbDrvTSDKey k : keys)
        qmb_drv_tsd_key_destroy(k);
}

TEST(DrvThreadTsd, DataIsPerThread)
{
    QmbDrvTSDKey k1, k2;
    ASSERT_EQ(qmb_drv_tsd_key_create("k1", &k1), 0);
    ASSERT_EQ(qmb_drv_tsd_key_create("k2", &k2), 0);
    // The first read happens before this thread has stored anything, the second after it has
    // stored under k2 only. Both must give null for k1.
    DruxTestThread([&] {
        EXPECT_EQ(qmb_drv_tsd_get(k1), nullptr) << "a thread that never set anything";
        qmb_drv_tsd_set(k2, (void*)2);
        EXPECT_EQ(qmb_drv_tsd_get(k1), nullptr);
        EXPECT_EQ(qmb_drv_tsd_get(k2), (void*)2);
    }).join();
    qmb_drv_tsd_set(k1, (void*)1);
    EXPECT_EQ(qmb_drv_tsd_get(k1), (void*)1);
    EXPECT_EQ(qmb_drv_tsd_get(k2), nullptr) << "the other thread's value is its own";
    qmb_drv_tsd_set(k1, nullptr);
    qmb_drv_tsd_key_destroy(k1);
    qmb_drv_tsd_key_destroy(k2);
}

// Keys are created and destroyed (the table grows, moves and has entries
// freed) while other threads check their keys on every set and get.
TEST(DrvThreadTsd, ChecksRaceWithTableGrowth)
{
    // This key is created before the users start and destroyed after they are gone, so it stays
    // valid while the table changes around it.
    QmbDrvTSDKey mine;
    ASSERT_EQ(qmb_drv_tsd_key_create("mine", &mine), 0);
    std::atomic<bool> stop{false};
    std::atomic<long> wrong{0};
    std::vector<std::unique_ptr<DruxTestThread>> users;
    for (int t = 0; t < 3; t++)
        users.push_back(std::make_unique<DruxTestThread>([&, t] {
            for (long n = 0; !stop.load(); n++) {
                // The value carries the thread's number: thread 2 at n = 5 stores 2000005. A slot
                // shared between threads would therefore tend to show up as a mismatch.
                qmb_drv_tsd_set(mine, (void*)(UWord)(t * 1000000 + n));
                if (qmb_drv_tsd_get(mine) != (void*)(UWord)(t * 1000000 + n))
                    wrong++;
            }
        }));
    // The highest key in use never falls: each round reaches 10 keys
    // further than the last, so that the table moves every round.
    for (int round = 0; round < 40; round++) {
        // Round 0 creates 15 keys, round 1 creates 25 and round 39 creates 405. The keys of a
        // round are destroyed before the next one, so their numbers are reused and only the last
        // ten are new.
        std::vector<QmbDrvTSDKey> more(15 + 10 * round);
        for (QmbDrvTSDKey& k : more)
            ASSERT_EQ(qmb_drv_tsd_key_create("more", &k), 0);
        for (QmbDrvTSDKey k : more)
            qmb_drv_tsd_key_destroy(k);
    }
    // The users loop until they see this flag, so it must be set before they are destroyed. Their
    // key may go only after that, because a set on a destroyed key ends the process.
    stop = true;
    users.clear();
    EXPECT_EQ(wrong.load(), 0);
    qmb_drv_tsd_key_destroy(mine);
}

void* echo_name(void* arg)
{
    // The buffer is larger than the 15 characters the caller expects, so a shortened name comes
    // from the system and not from this copy.
    char buf[32] = "";
    qthr_getname(qthr_self(), buf, sizeof(buf));
    *(std::string*)arg = buf;
    return (void*)42;
}

TEST(DrvThreadThreads, CreateJoinAndNames)
{
    const char* name = "a driver thread with a long name";
    std::string system_name;
    QmbDrvTid* tid = nullptr;
    ASSERT_EQ(qmb_drv_thread_create(name, &tid, echo_name, &system_name, nullptr), 0);
    EXPECT_STREQ(qmb_drv_thread_name(tid), name);
    void* res = nullptr;
    // The thread writes system_name on this stack, so the string may be read only after the join.
    EXPECT_EQ(qmb_drv_thread_join(tid, &res), 0);
    EXPECT_EQ(res, (void*)42);
    // Linux keeps at most 15 characters of a thread name, here "a driver thread", while
    // qmb_drv_thread_name above gives the full text.
    EXPECT_EQ(system_name, std::string(name, 15));

    // With options and no name.
    QmbDrvThreadOpts* opts = qmb_drv_thread_opts_create("ignored");
    ASSERT_NE(opts, nullptr);
    EXPECT_EQ(opts->suggested_stack_size, -1);
    opts->suggested_stack_size = 64;
    // The thread is reported as "unknown" although the options were created with a name, so that
    // name does not become the thread's.
    ASSERT_EQ(qmb_drv_thread_create(nullptr, &tid, echo_name, &system_name, opts), 0);
    EXPECT_STREQ(qmb_drv_thread_name(tid), "unknown");
    EXPECT_EQ(qmb_drv_thread_join(tid, nullptr), 0);
    qmb_drv_thread_opts_destroy(opts);
}

TEST(DrvThreadThreads, SelfExitAndJoinRules)
{
    struct Probe {
        QmbDrvTid* self;
        QmbDrvTSDKey key;
    } probe = {};
    ASSERT_EQ(qmb_drv_tsd_key_create("probe", &probe.key), 0);
    QmbDrvTid* tid = nullptr;
    ASSERT_EQ(qmb_drv_thread_create(
                  "exiting", &tid,
                  [](void* arg) -> void* {
                      Probe* p = (Probe*)arg;
                      p->self = qmb_drv_thread_self();
                      qmb_drv_tsd_set(p->key, p);  // its data array goes at exit
                      // This call does not return, which is why the lambda has no return
                      // statement. The 7 reaches the joiner as the thread's result.
                      qmb_drv_thread_exit((void*)7);
                  },
                  &probe, nullptr),
              0);
    void* res = nullptr;
    QmbDrvTid* joined = tid;
    EXPECT_EQ(qmb_drv_thread_join(tid, &res), 0);
    EXPECT_EQ(res, (void*)7);
    EXPECT_EQ(probe.self, joined) << "a created thread's own handle";

    // Any other thread gets a handle of its own, which cannot be joined.
    QmbDrvTid* main = qmb_drv_thread_self();
    EXPECT_EQ(qmb_drv_thread_self(), main);
    EXPECT_STREQ(qmb_drv_thread_name(main), "unknown");
    EXPECT_EQ(qmb_drv_equal_tids(main, main), 1);
    // Joining such a handle returns an error to the caller, unlike the misuses in MisuseIsFatal,
    // which abort.
    EXPECT_EQ(qmb_drv_thread_join(main, nullptr), EINVAL);
    DruxTestThread([&] {
        QmbDrvTid* other = qmb_drv_thread_self();  // freed when the thread ends
        EXPECT_EQ(qmb_drv_equal_tids(other, main), 0);
        // The value is left in place when the thread ends, and the key is destroyed only after the
        // join.
        qmb_drv_tsd_set(probe.key, &probe);
    }).join();
    qmb_drv_tsd_key_destroy(probe.key);
}

void* times_three(void* arg)
{
    return (void*)((UWord)arg * 3);
}

TEST(DrvThreadMain, StolenMainThreadResultsGoToTheirJoiners)
{
    // A thread stands in for the process's main thread and serves for good.
    static DruxTestThread* service = [] {
        // The dispatcher is set up before the serving thread starts. The static initializer runs
        // once per process, so repeating the test starts no second server.
        qrts_sys_init_signal_dispatcher();
        return new DruxTestThread([] { qrts_sys_main_thread(); });
    }();
    (void)service;
    std::atomic<int> wrong{0};
    std::vector<std::unique_ptr<DruxTestThread>> callers;
    for (int t = 0; t < 3; t++)
        callers.push_back(std::make_unique<DruxTestThread>([&, t] {
            for (int round = 0; round < 20; round++) {
                QmbDrvTid* tids[3];
                for (int k = 0; k < 3; k++)
                    EXPECT_EQ(qmb_drv_steal_main_thread("stealer", &tids[k], times_three,
                                                        (void*)(UWord)(t * 100 + round * 3 + k), nullptr),
                              0);
                // Joining in reverse order of starting shows that results are matched by handle
                // and not by order. Arguments are unique across callers because round * 3 + k
                // stays below 100: t = 2, round = 1, k = 2 passes 205 and must get 615.
                for (int k = 2; k >= 0; k--) {
                    void* res = nullptr;
                    EXPECT_EQ(qmb_drv_stolen_main_thread_join(tids[k], &res), 0);
                    if ((UWord)res != (UWord)(t * 100 + round * 3 + k) * 3)
                        wrong++;
                }
            }
            QmbDrvTid* discard;
            qmb_drv_steal_main_thread(nullptr, &discard, times_three, nullptr, nullptr);
            EXPECT_EQ(qmb_drv_stolen_main_thread_join(discard, nullptr), 0);
        }));
    callers.clear();
    EXPECT_EQ(wrong.load(), 0);
}

// Every misuse ends the runtime with the operation's name, the error text
// and the error number.
TEST(DrvThreadDeath, MisuseIsFatal)
{
    QmbDrvMutex* m = qmb_drv_mutex_create("m");
    QmbDrvCond* c = qmb_drv_cond_create("c");
    QmbDrvRWLock* locked = qmb_drv_rwlock_create("locked");
    // The lock stays held through the cases, because one of them destroys a locked lock.
    qmb_drv_rwlock_rwlock(locked);
    // This thread was not made by the driver API, so its handle also serves as a wrong argument
    // for the stolen-thread join.
    QmbDrvTid* self = qmb_drv_thread_self();
    QmbDrvTSDKey unused;
    // Creating and destroying the key yields a number that was valid once and is now dead.
    ASSERT_EQ(qmb_drv_tsd_key_create("unused", &unused), 0);
    qmb_drv_tsd_key_destroy(unused);

    struct Case {
        const char* op;
        std::function<void()> call;
        const char* text;
        int err;
    } cases[] = {
        {"qmb_drv_mutex_destroy", [] { qmb_drv_mutex_destroy(nullptr); }, "Invalid argument", EINVAL},
        {"qmb_drv_mutex_trylock", [] { qmb_drv_mutex_trylock(nullptr); }, "Invalid argument", EINVAL},
        {"qmb_drv_mutex_lock", [] { qmb_drv_mutex_lock(nullptr); }, "Invalid argument", EINVAL},
        {"qmb_drv_mutex_unlock", [] { qmb_drv_mutex_unlock(nullptr); }, "Invalid argument", EINVAL},
        {"qmb_drv_cond_destroy", [] { qmb_drv_cond_destroy(nullptr); }, "Invalid argument", EINVAL},
        {"qmb_drv_cond_signal", [] { qmb_drv_cond_signal(nullptr); }, "Invalid argument", EINVAL},
        {"qmb_drv_cond_broadcast", [] { qmb_drv_cond_broadcast(nullptr); }, "Invalid argument", EINVAL},
        {"qmb_drv_cond_wait", [&] { qmb_drv_cond_wait(nullptr, m); }, "Invalid argument", EINVAL},
        {"qmb_drv_cond_wait", [&] { qmb_drv_cond_wait(c, nullptr); }, "Invalid argument", EINVAL},
        {"qmb_drv_rwlock_destroy", [] { qmb_drv_rwlock_destroy(nullptr); }, "Invalid argument", EINVAL},
        {"qmb_drv_rwlock_destroy", [&] { qmb_drv_rwlock_destroy(locked); }, "Invalid argument", EINVAL},
        {"qmb_drv_rwlock_tryrlock", [] { qmb_drv_rwlock_tryrlock(nullptr); }, "Invalid argument", EINVAL},
        {"qmb_drv_rwlock_rlock", [] { qmb_drv_rwlock_rlock(nullptr); }, "Invalid argument", EINVAL},
        {"qmb_drv_rwlock_runlock", [] { qmb_drv_rwlock_runlock(nullptr); }, "Invalid argument", EINVAL},
        {"qmb_drv_rwlock_tryrwlock", [] { qmb_drv_rwlock_tryrwlock(nullptr); }, "Invalid argument", EINVAL},
        {"qmb_drv_rwlock_rwlock", [] { qmb_drv_rwlock_rwlock(nullptr); }, "Invalid argument", EINVAL},
        {"qmb_drv_rwlock_rwunlock", [] { qmb_drv_rwlock_rwunlock(nullptr); }, "Invalid argument", EINVAL},
        {"qmb_drv_tsd_key_create", [] { qmb_drv_tsd_key_create("k", nullptr); }, "Invalid argument", EINVAL},
        {"qmb_drv_tsd_key_destroy", [&] { qmb_drv_tsd_key_destroy(unused); }, "Invalid argument", EINVAL},
        {"qmb_drv_tsd_key_destroy", [] { qmb_drv_tsd_key_destroy(-1); }, "Invalid argument", EINVAL},
        {"qmb_drv_tsd_set", [&] { qmb_drv_tsd_set(unused, nullptr); }, "Invalid argument", EINVAL},
        {"qmb_drv_tsd_set", [] { qmb_drv_tsd_set(1 << 30, nullptr); }, "Invalid argument", EINVAL},
        {"qmb_drv_tsd_get", [&] { qmb_drv_tsd_get(unused); }, "Invalid argument", EINVAL},
        {"qmb_drv_thread_opts_destroy", [] { qmb_drv_thread_opts_destroy(nullptr); }, "Invalid argument", EINVAL},
        {"qmb_drv_equal_tids", [&] { qmb_drv_equal_tids(self, nullptr); }, "Invalid argument", EINVAL},
        {"qmb_drv_thread_exit", [] { qmb_drv_thread_exit(nullptr); }, "Permission denied", EACCES},
        {"qmb_drv_stolen_main_thread_join", [&] { qmb_drv_stolen_main_thread_join(self, nullptr); },
         "Invalid argument", EINVAL},
    };
    for (const Case& k : cases) {
        // The text is a regular expression, so parentheses and brackets are escaped. With EINVAL
        // being 22 on Linux, the first case matches "Fatal error in qmb_drv_mutex_destroy():
        // Invalid argument [22]".
        std::string expected = std::string("^Fatal error in ") + k.op + "\\(\\): " + k.text + " \\[" +
                               std::to_string(k.err) + "\\]\n";
        // The call runs in a child process that must die by SIGABRT with this text on stderr. The
        // parent lives on, so the locks can be used by the next case.
        EXPECT_EXIT(k.call(), testing::KilledBySignal(SIGABRT), expected) << k.op;
    }
    // The write lock is still held in this process and must be released first, since destroying it
    // while locked is one of the fatal cases above.
    qmb_drv_rwlock_rwunlock(locked);
    qmb_drv_rwlock_destroy(locked);
    qmb_drv_mutex_destroy(m);
    qmb_drv_cond_destroy(c);
}

}  // namespace

// The thread library core: initialisation, thread creation and its options,
// names, stack limits, exit handlers, main-thread status, per-thread event
// records, spinning locks, the clock and the fatal reports.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/thread_init.h"
#include "threads/include/internal/qthr_mutex.h"
#include "threads/include/internal/qthread.h"

namespace {

// Runs fn on a new library thread and joins it.
void run_in_thread(const std::function<void()>& fn, const qthr_thr_opts* opts = nullptr)
{
    // fn is passed by address, not copied. That works because the join below keeps this call, and
    // so the caller's function object, alive until the thread has ended. For the same reason a
    // body may capture its caller's locals by reference.
    qthr_tid tid;
    auto body = [](void* arg) -> void* {
        (*(const std::function<void()>*)arg)();
        return nullptr;
    };
    // A failed ASSERT returns only from this helper, so the join is never tried with an unset tid,
    // but the calling test carries on with its own checks.
    ASSERT_EQ(qthr_thr_create(&tid, body, (void*)&fn, opts), 0);
    ASSERT_EQ(qthr_thr_join(tid, nullptr), 0);
}

// ---------------------------------------------------------------------------
// Initialisation

TEST(ThreadInit, SecondInitsAreRefusedAndChangeNothing)
{
    EXPECT_EQ(qthr_init(nullptr), EINVAL);
    EXPECT_EQ(qthr_not_inited__, 0);
    EXPECT_EQ(qthr_late_init(nullptr), EINVAL);
    EXPECT_EQ(qthr_not_completely_inited__, 0);
    // The hooks given at late init stay in place.
    long before = drux_test_qthr_allocs[DRUX_TEST_QTHR_STANDARD];
    // Calls through the library's own hook table. The counter rises only if the counting hook is
    // still in that table, so this shows that the refused late init did not replace it.
    void* p = qthr_mem__.standard.alloc(8);
    qthr_mem__.standard.free(p);
    EXPECT_EQ(drux_test_qthr_allocs[DRUX_TEST_QTHR_STANDARD], before + 1);
}

TEST(ThreadInit, StackBoundsArePageMultiples)
{
    UWord p = qthr_pagesize__;
    EXPECT_EQ(qthr_min_stack_size__ % p, 0u);
    // Rounds 143360 bytes up to whole pages and adds one page. With 4096-byte pages that is 35
    // pages exactly plus one, 147456 bytes; with 65536-byte pages it is 3 plus one, 262144 bytes.
    EXPECT_EQ(qthr_min_stack_size__, (143360 + p - 1) / p * p + p);
    EXPECT_EQ(qthr_max_stack_size__, ((UWord)1 << 26));
}

// ---------------------------------------------------------------------------
// Thread creation

TEST(ThreadCreate, NameOfFifteenIsKeptSixteenIsRefused)
{
    const std::string fifteen = "abcdefghijklmno";
    const std::string sixteen = fifteen + "p";

    // Filled by the new thread and read here only after the join, so it needs no lock. It has room
    // for more than sixteen characters, so a name kept too long would show up in the comparison.
    char seen[32] = "";
    qthr_thr_opts opts = QTHR_THR_OPTS_DEFAULT_INITER;
    opts.name = fifteen.c_str();
    run_in_thread([&] { EXPECT_EQ(qthr_getname(qthr_self(), seen, sizeof(seen)), 0); }, &opts);
    EXPECT_EQ(seen, fifteen);

    bool ran = false;
    long parents = drux_test_qthr_parents;
    // Only the name differs from the accepted call above, so the EINVAL must come from the
    // sixteenth character. There is no thread to join after the refusal, and tid is not used.
    opts.name = sixteen.c_str();
    qthr_tid tid;
    auto body = [](void* arg) -> void* {
        *(bool*)arg = true;
        return nullptr;
    };
    EXPECT_EQ(qthr_thr_create(&tid, body, &ran, &opts), EINVAL);
    EXPECT_FALSE(ran);
    EXPECT_EQ(drux_test_qthr_parents, parents);  // refused before anything started
}

TEST(ThreadCreate, SetnameIgnoresLongNames)
{
    qthr_thr_opts opts = QTHR_THR_OPTS_DEFAULT_INITER;
    opts.name = "first";
    run_in_thread(
        [] {
            char name[32];
            // The call's result is not looked at; the refusal shows in the name read back, which
            // must still be the whole old name and not the first fifteen characters of the new
            // one.
            qthr_setname("0123456789abcdef");  // 16
            qthr_getname(qthr_self(), name, sizeof(name));
            EXPECT_STREQ(name, "first");
            qthr_setname("0123456789abcde");  // 15
            qthr_getname(qthr_self(), name, sizeof(name));
            EXPECT_STREQ(name, "0123456789abcde");
        },
        &opts);
}

TEST(ThreadCreate, CallbacksSeeThePrepareResult)
{
    // The counters run for the whole process and earlier tests have moved them, so the test
    // compares differences. Nothing else may create library threads while it runs.
    long prepares = drux_test_qthr_prepares, parents = drux_test_qthr_parents,
         children = drux_test_qthr_children;
    bool child_ran_first = false;
    // The comparison is made inside the thread, since after the join the counter would be one
    // higher whichever of the callback and the function had run first.
    run_in_thread([&] { child_ran_first = drux_test_qthr_children == children + 1; });
    EXPECT_TRUE(child_ran_first);  // the child callback runs before the function
    EXPECT_EQ(drux_test_qthr_prepares, prepares + 1);
    EXPECT_EQ(drux_test_qthr_parents, parents + 1);
    EXPECT_EQ(drux_test_qthr_children, children + 1);
    EXPECT_EQ(drux_test_qthr_bad_prep_results, 0);
}

TEST(ThreadCreate, DetachedAndJoinable)
{
    // Static because the thread body must convert to a plain function pointer and so cannot
    // capture. It is set back to 0 by hand, as a static is initialised only once per process.
    static std::atomic<int> done{0};
    done = 0;
    qthr_thr_opts opts = QTHR_THR_OPTS_DEFAULT_INITER;
    opts.detached = 1;
    qthr_tid tid;
    ASSERT_EQ(qthr_thr_create(
                  &tid, [](void*) -> void* { done = 1; return nullptr; }, nullptr, &opts),
              0);
    // A detached thread cannot be joined, so polling the flag is how the test learns that it ran.
    while (done == 0)
        std::this_thread::yield();

    // The body returns its own argument, so one comparison after the join checks both the way in
    // and the way out.
    ASSERT_EQ(qthr_thr_create(
                  &tid, [](void* a) -> void* { return a; }, (void*)&done, nullptr),
              0);
    void* res = nullptr;
    EXPECT_EQ(qthr_thr_join(tid, &res), 0);
    EXPECT_EQ(res, (void*)&done);
    EXPECT_FALSE(qthr_equal_tids(tid, qthr_self()));
    EXPECT_TRUE(qthr_equal_tids(qthr_self(), qthr_self()));
}

// The stack limit lies inside the thread's real stack, as far below the
// start of the thread as the stack size the options ask for allows.
struct StackCase {
    // In units of 1024 eight-byte words, so one unit is 8192 bytes.
    int kilowords;
    const char* what;
};

// Recomputes the size the library should choose: the request rounded up to pages, two pages added,
// then held between the two bounds. With 4096-byte pages, 256 kilowords are 2097152 bytes or 512
// pages, giving 514 pages. 16 kilowords come to 34 pages, less than the 36-page minimum, so the
// minimum is used.
UWord expected_stack(int kilowords)
{
    UWord p = qthr_pagesize__;
    UWord size = (((UWord)kilowords * 8192 + p - 1) / p + 2) * p;
    if (size < qthr_min_stack_size__)
        size = qthr_min_stack_size__;
    if (size > qthr_max_stack_size__)
        size = qthr_max_stack_size__;
    return size;
}

TEST(ThreadCreate, SuggestedStackSizes)
{
    const StackCase cases[] = {{0, "zero gives the minimum"},
                               {16, "16 kilowords"},
                               {256, "256 kilowords"},
                               {1 << 20, "huge gives the maximum"}};
    for (const StackCase& c : cases) {
        SCOPED_TRACE(c.what);
        qthr_thr_opts opts = QTHR_THR_OPTS_DEFAULT_INITER;
        opts.suggested_stack_size = c.kilowords;
        UWord size = expected_stack(c.kilowords);
        run_in_thread(
            [&] {
                char* limit = (char*)qthr_get_stacklimit();
                char* frame = (char*)__builtin_frame_address(0);
                ASSERT_NE(limit, nullptr);
                // Takes off the two pages that expected_stack added on top of the request. The
                // limit is measured from near the thread's start, while frame lies some calls
                // deeper, so the distance may fall short of usable by less than two pages. For 256
                // kilowords and 4096-byte pages it must be above 2088960 and at most 2097152.
                UWord usable = size - 2 * qthr_pagesize__;
                EXPECT_LT(limit, frame);
                EXPECT_LE((UWord)(frame - limit), usable);
                EXPECT_GT((UWord)(frame - limit), usable - 2 * qthr_pagesize__);
                pthread_attr_t attr;
                // Asks the platform for the stack the thread really has. addr is its lowest
                // address, as stacks grow downwards here, so a limit below addr would let the
                // thread run off its stack unnoticed.
                ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
                void* addr;
                size_t real;
                ASSERT_EQ(pthread_attr_getstack(&attr, &addr, &real), 0);
                pthread_attr_destroy(&attr);
                EXPECT_GE(limit, (char*)addr);
                EXPECT_GE(real, usable);
                // A library thread's limit is set once.
                EXPECT_EQ(qthr_set_stacklimit(limit), EACCES);
            },
            &opts);
    }
    // Confirms that the first and last cases really reach the two bounds, as their labels say.
    EXPECT_EQ(expected_stack(0), qthr_min_stack_size__);
    EXPECT_EQ(expected_stack(1 << 20), qthr_max_stack_size__);
}

TEST(ThreadCreate, DefaultStackHasNoLimitUntilSet)
{
    run_in_thread([] {
        EXPECT_EQ(qthr_get_stacklimit(), nullptr);
        EXPECT_EQ(qthr_set_stacklimit(nullptr), EINVAL);
        // One 4096-byte step below the current frame. The value only has to be non-null and
        // recognisable when read back; the second attempt uses a different address to show that
        // any later change is refused.
        void* limit = (void*)((UWord)__builtin_frame_address(0) - 4096);
        EXPECT_EQ(qthr_set_stacklimit(limit), 0);
        EXPECT_EQ(qthr_get_stacklimit(), limit);
        EXPECT_EQ(qthr_set_stacklimit((char*)limit - 4096), EACCES);
    });
}

// ---------------------------------------------------------------------------
// Exit handlers

std::mutex exit_log_mtx;
std::vector<int> exit_log;
// The handlers are not removed after the test, so library threads of later tests may run them too.
// The flag starts false in each thread, and only threads that set it themselves write to the log.
thread_local bool log_my_exit = false;

void exit_handler_1()
{
    if (log_my_exit) {
        std::lock_guard<std::mutex> g(exit_log_mtx);
        exit_log.push_back(1);
    }
}

void exit_handler_2()
{
    if (log_my_exit) {
        std::lock_guard<std::mutex> g(exit_log_mtx);
        exit_log.push_back(2);
    }
}

TEST(ThreadExit, HandlersRunLastInstalledFirstOnLibraryThreadsOnly)
{
    EXPECT_EQ(qthr_install_exit_handler(nullptr), EINVAL);
    long allocs = drux_test_qthr_allocs[DRUX_TEST_QTHR_STANDARD];
    ASSERT_EQ(qthr_install_exit_handler(exit_handler_1), 0);
    ASSERT_EQ(qthr_install_exit_handler(exit_handler_2), 0);
    EXPECT_EQ(drux_test_qthr_allocs[DRUX_TEST_QTHR_STANDARD], allocs + 2);  // standard hooks

    exit_log.clear();
    // The flag is set on the thread whose exit is observed. Its handlers must have finished by the
    // time the join returns, which is why the log can then be read without the mutex.
    run_in_thread([] { log_my_exit = true; });
    EXPECT_EQ(exit_log, (std::vector<int>{2, 1}));

    exit_log.clear();
    qthr_tid tid;
    ASSERT_EQ(qthr_thr_create(
                  &tid,
                  [](void*) -> void* {
                      log_my_exit = true;
                      // Ends the thread from inside its function instead of by returning. The
                      // handlers must run in the same order, and the value must reach the join
                      // just as a returned one would.
                      qthr_thr_exit((void*)7);
                  },
                  nullptr, nullptr),
              0);
    void* res;
    ASSERT_EQ(qthr_thr_join(tid, &res), 0);
    EXPECT_EQ(res, (void*)7);
    EXPECT_EQ(exit_log, (std::vector<int>{2, 1}));

    exit_log.clear();
    // A thread made by the standard library sets the flag too, so an empty log means that no
    // handler ran, not that one kept quiet.
    std::thread([] { log_my_exit = true; }).join();
    EXPECT_TRUE(exit_log.empty());
}

// ---------------------------------------------------------------------------
// Main-thread status

TEST(ThreadMainStatus, NumbersOutsideTheCountAreRefused)
{
    run_in_thread([] {
        // Starts at a value that is neither on nor off, so a getter that reports success without
        // writing is caught.
        int on = -1;
        EXPECT_EQ(qthr_set_main_thr_status(1, 0), EINVAL);
        EXPECT_EQ(qthr_set_main_thr_status(1, DRUX_TEST_MAIN_THREADS + 1), EINVAL);
        EXPECT_EQ(qthr_get_main_thr_status(&on), 0);
        EXPECT_EQ(on, 0);
        EXPECT_EQ(qthr_set_main_thr_status(1, DRUX_TEST_MAIN_THREADS), 0);
        EXPECT_EQ(qthr_get_main_thr_status(&on), 0);
        EXPECT_EQ(on, 1);
        EXPECT_EQ(qthr_get_tse__()->main_thread_no, DRUX_TEST_MAIN_THREADS);
        // Numbers are checked only when the status is switched on: 12345 is far out of range, yet
        // switching off succeeds and resets the stored number to 0.
        EXPECT_EQ(qthr_set_main_thr_status(0, 12345), 0);
        EXPECT_EQ(qthr_get_main_thr_status(&on), 0);
        EXPECT_EQ(on, 0);
        EXPECT_EQ(qthr_get_tse__()->main_thread_no, 0);
    });
    // A thread without a record cannot be marked.
    std::thread([] { EXPECT_EQ(qthr_set_main_thr_status(1, 1), EINVAL); }).join();
}

// ---------------------------------------------------------------------------
// Per-thread event records

TEST(ThreadTsEvent, BusyRecordGivesTemporaryCopies)
{
    run_in_thread([] {
        ASSERT_EQ(qthr_set_main_thr_status(1, 3), 0);
        qthr_ts_event* own = qthr_get_ts_event();
        EXPECT_TRUE(own->flags & QTHR_TS_EV_QTHREAD);
        EXPECT_FALSE(own->flags & QTHR_TS_EV_TMP);
        // Counted while the thread already holds its own record, so from here on only temporary
        // copies can move the number.
        Sint used = qthr_no_used_tse();

        // While in use, another taker gets a copy with the same identity.
        qthr_ts_event* copy = qthr_get_ts_event();
        EXPECT_NE(copy, own);
        EXPECT_TRUE(copy->flags & QTHR_TS_EV_TMP);
        EXPECT_TRUE(copy->flags & QTHR_TS_EV_MAIN_THR);
        EXPECT_EQ(copy->main_thread_no, 3);
        EXPECT_EQ(qthr_no_used_tse(), used + 1);
        qthr_leave_ts_event(copy);
        EXPECT_EQ(qthr_no_used_tse(), used);

        // A peek gives the thread's own record even while it is in use, and
        // a copy taken from a peeked record is freed when left.
        qthr_ts_event* peeked = qthr_peek_ts_event();
        EXPECT_EQ(peeked, own);
        // own has not been left yet, so using the peeked record must yield a copy. The copy must
        // not carry the peek flag.
        qthr_ts_event* used_copy = qthr_use_ts_event(peeked);
        EXPECT_NE(used_copy, own);
        EXPECT_FALSE(used_copy->flags & QTHR_TS_EV_PEEK);
        qthr_leave_ts_event(used_copy);
        EXPECT_EQ(qthr_no_used_tse(), used);
        qthr_unpeek_ts_event(peeked);
        qthr_leave_ts_event(own);
        EXPECT_EQ(qthr_get_ts_event(), own);  // free again: no copy
        qthr_leave_ts_event(own);
        EXPECT_EQ(qthr_no_used_tse(), used);
    });
}

TEST(ThreadTsEvent, RecordsGoBackWhenThreadsEnd)
{
    // The count must come back to this value after three library threads, which have records from
    // their start, and one foreign thread, which gets its record by asking.
    Sint used = qthr_no_used_tse();
    for (int i = 0; i < 3; i++)
        run_in_thread([] {});
    std::thread([] { qthr_leave_ts_event(qthr_get_ts_event()); }).join();
    EXPECT_EQ(qthr_no_used_tse(), used);
}

// A thread that asks for its record after the record went back at its end
// (in the destructor of a key made after the library's, which runs later)
// gets a new record bound to it, never the one it gave back, and that record
// goes back too.
TEST(ThreadTsEvent, RecordAskedForWhileThreadEndsIsNewAndGoesBack)
{
    // Static because the key's destructor is a plain function pointer and cannot capture.
    static bool bound;
    static bool asked;
    bound = asked = false;
    pthread_key_t late;
    ASSERT_EQ(pthread_key_create(&late,
                                 [](void*) {
                                     qthr_ts_event* tse = qthr_get_ts_event();
                                     asked = true;
                                     bound = pthread_getspecific(qthr_ts_event_key__) == tse;
                                     qthr_leave_ts_event(tse);
                                 }),
              0);
    Sint used = qthr_no_used_tse();
    std::thread([late] {
        // Gives the thread a record first, so that there is one to hand back at its end before the
        // late destructor asks again.
        qthr_leave_ts_event(qthr_get_ts_event());
        // POSIX calls a key's destructor only for a non-null value; the address serves as that and
        // is never read through. Since the destructor binds a new record to the library's key,
        // that key needs another destructor round, which POSIX provides while non-null values
        // remain, up to a limit.
        pthread_setspecific(late, &asked);
    }).join();
    // Deleting a key runs no destructors, so this must wait until the join has seen the thread
    // end.
    pthread_key_delete(late);
    EXPECT_TRUE(asked);
    EXPECT_TRUE(bound);
    EXPECT_EQ(qthr_no_used_tse(), used);
}

// ---------------------------------------------------------------------------
// Thread-specific data

TEST(ThreadTsd, KeysAreThreadSpecific)
{
    qthr_tsd_key key;
    ASSERT_EQ(qthr_tsd_key_create(&key, "test_key"), 0);
    int mine = 1, other = 2;
    EXPECT_EQ(qthr_tsd_set(key, &mine), 0);
    run_in_thread([&] {
        EXPECT_EQ(qthr_tsd_get(key), nullptr);
        EXPECT_EQ(qthr_tsd_set(key, &other), 0);
        EXPECT_EQ(qthr_tsd_get(key), &other);
    });
    EXPECT_EQ(qthr_tsd_get(key), &mine);
    EXPECT_EQ(qthr_tsd_key_delete(key), 0);
}

// ---------------------------------------------------------------------------
// Spinning locks

TEST(ThreadSpinlock, DestroyWhileHeldIsBusy)
{
    qthr_spinlock sl;
    qthr_spinlock_init(&sl);
    qthr_spin_lock(&sl);
    // A refused destroy must leave the lock usable: the unlock and the second destroy below depend
    // on it. The read/write lock is checked for a reader and a writer separately.
    EXPECT_EQ(qthr_spinlock_destroy(&sl), EBUSY);
    qthr_spin_unlock(&sl);
    EXPECT_EQ(qthr_spinlock_destroy(&sl), 0);

    qthr_rwlock rl;
    qthr_rwlock_init(&rl);
    qthr_read_lock(&rl);
    EXPECT_EQ(qthr_rwlock_destroy(&rl), EBUSY);
    qthr_read_unlock(&rl);
    qthr_write_lock(&rl);
    EXPECT_EQ(qthr_rwlock_destroy(&rl), EBUSY);
    qthr_write_unlock(&rl);
    EXPECT_EQ(qthr_rwlock_destroy(&rl), 0);
}

TEST(ThreadSpinlock, Exclusion)
{
    qthr_spinlock sl;
    qthr_rwlock rl;
    qthr_spinlock_init(&sl);
    qthr_rwlock_init(&rl);
    // Plain variables on purpose: lost updates would make the totals too small, and a reader let
    // in during a write could see a and b differ.
    long plain = 0, a = 0, b = 0;
    // Atomic because several readers may raise it at once under the read lock.
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < 3000; i++) {
                qthr_spin_lock(&sl);
                plain++;
                qthr_spin_unlock(&sl);
                // For each i exactly one of the four values of t makes the sum divisible by 4, so
                // each thread writes 750 times and a ends at 3000, while the other 9000 turns
                // read.
                if ((i + t) % 4 == 0) {
                    qthr_write_lock(&rl);
                    a++;
                    b++;
                    qthr_write_unlock(&rl);
                } else {
                    qthr_read_lock(&rl);
                    if (a != b)
                        bad++;
                    qthr_read_unlock(&rl);
                }
            }
        });
    }
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(plain, 4 * 3000);
    EXPECT_EQ(a, 3000);
    EXPECT_EQ(bad, 0);
}

// ---------------------------------------------------------------------------
// Clock

TEST(ThreadClock, MonotonicAndNotBroken)
{
    EXPECT_EQ(qthr_get_monotonic_time_is_broken(), 0);
    Sint64 t0 = qthr_get_monotonic_time();
    Sint64 t1 = qthr_get_monotonic_time();
    // t1 may equal t0, as two calls in quick succession can fall within one step of the clock.
    EXPECT_GT(t0, 0);
    EXPECT_GE(t1, t0);
}

TEST(ThreadClock, BrokenKernelsByNameAndRelease)
{
    // System names match whole and without regard to case, so "LINUX" counts and "Linuxish" does
    // not. The Linux cases change between 2.6.32 and 2.6.33, the SunOS ones between 5.7 and 5.8;
    // other systems are never broken. Missing or unreadable parts count as low: "2.6" and "x.9.9"
    // are broken, while "2.7-rc1" passes on its 2.7 alone.
    struct Case {
        const char* sysname;
        const char* release;
        int broken;
    } cases[] = {
        {"Linux", "2.6.32-5-amd64", 1}, {"Linux", "2.6.33", 0},  {"linux", "2.5.99", 1},
        {"Linux", "1.99.99", 1},        {"Linux", "2.6", 1},     {"Linux", "6.1.0-13-arm64", 0},
        {"Linux", "3", 0},              {"Linux", "x.9.9", 1},   {"LINUX", "2.6.x", 1},
        {"Linux", "2.7-rc1", 0},        {"SunOS", "5.7", 1},     {"SunOS", "5.8", 0},
        {"sunos", "4.99", 1},           {"SunOS", "6", 0},       {"Darwin", "1.0", 0},
        {"Linuxish", "1.0", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qthr_monotonic_clock_broken__(c.sysname, c.release), c.broken)
            << c.sysname << " " << c.release;
}

// ---------------------------------------------------------------------------
// Fatal reports

TEST(ThreadFatal, ReportTextAndAbort)
{
    // Each call below runs in a child process, whose standard error is matched against the
    // pattern. The number comes from the platform's own constant, so the pattern does not fix its
    // value.
    const std::string notsup = std::to_string(ENOTSUP);
    EXPECT_EXIT(qthr_fatal_error__("common/qthr_x", 12, "some_op", ENOTSUP), testing::KilledBySignal(SIGABRT),
                "^common/qthr_x:12: Fatal error in some_op\\(\\): Operation not supported \\(" + notsup + "\\)\n");
    // 4242 is no known error number, so the text must be the bare "Unknown error", with the number
    // only in the brackets.
    EXPECT_EXIT(qthr_fatal_error__("f", 1, "g", 4242), testing::KilledBySignal(SIGABRT),
                "^f:1: Fatal error in g\\(\\): Unknown error \\(4242\\)\n");
    EXPECT_EXIT(qthr_assert_failed("a.cpp", 3, "h", "x == y"), testing::KilledBySignal(SIGABRT),
                "^a.cpp:3: h\\(\\): Assertion failed: x == y\n");
}

// Reaches the fatal report through a real library call instead of calling it directly. The pattern
// accepts any line number, so edits to the library source do not break the test. The record taken
// here belongs to the child process and vanishes with it.
TEST(ThreadFatal, FailingPlatformCallInsideTheLibrary)
{
    // A negative spin count is a fault of the library itself.
    EXPECT_EXIT(
        {
            qthr_ts_event* tse = qthr_get_ts_event();
            qthr_event_swait(&tse->event, -1);
        },
        testing::KilledBySignal(SIGABRT),
        "^pthread/qthr_event:[0-9]+: Fatal error in wait__\\(\\): Invalid argument \\(22\\)\n");
}

}  // namespace

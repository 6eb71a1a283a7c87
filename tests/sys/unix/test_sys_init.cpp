// System services: the main-thread service, readable-memory testing, the
// release-number scan and the standard descriptors.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <sys/mman.h>
#include <thread>
#include <vector>

#include "sys/posix/qrts_errno_id.h"
#include "sys/unix/qrts_main_thread.h"
#include "sys/unix/qrts_signals.h"
#include "sys/unix/qrts_sys_init.h"

// Stands in for work done on the main thread. The argument is an integer carried in the pointer
// and the result is its double, so each result shows which request it belongs to: 21 comes back as
// 42.
static void* answer(void* argument)
{
    return (void*)((UWord)argument * 2);
}

// Thread body that turns its thread into the service. Nothing is returned after the call, so this
// holds only as long as the call does not come back.
static void* serve(void*)
{
    qrts_sys_main_thread();
}

static void start_service_once()
{
    // A function-local static is initialised once even when callers race, so both service tests
    // share one service thread whichever runs first. The signal dispatcher is set up before that
    // thread starts.
    static bool started = [] {
        qrts_sys_init_signal_dispatcher();
        pthread_t tid;
        pthread_create(&tid, nullptr, serve, nullptr);
        // Nobody joins this thread; it serves until the process ends.
        pthread_detach(tid);
        return true;
    }();
    (void)started;
}

TEST(MainThreadService, ResultGoesToItsRequester)
{
    start_service_once();
    QrtsMainThreadRequest* r = qrts_sys_main_thread_submit(answer, (void*)21);
    EXPECT_EQ((UWord)qrts_sys_main_thread_join(r), 42u);
}

TEST(MainThreadService, ConcurrentCallersGetTheirOwnResults)
{
    start_service_once();
    // Each caller submits several requests before joining them in reverse
    // order, so results come back in another order than they are served.
    std::atomic<int> wrong{0};
    // The callers hold a reference to the counter, which is atomic because all four may add to it.
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; t++) {
        callers.emplace_back([t, &wrong] {
            for (int round = 0; round < 25; round++) {
                QrtsMainThreadRequest* requests[4];
                // The argument is unique across all callers: round * 10 + k is at most 243, below
                // the 1000 between callers. Caller 2 in round 5 sends 2053 for k = 3 and must get
                // 4106 back.
                for (int k = 0; k < 4; k++)
                    requests[k] = qrts_sys_main_thread_submit(answer, (void*)(UWord)(t * 1000 + round * 10 + k));
                for (int k = 3; k >= 0; k--)
                    if ((UWord)qrts_sys_main_thread_join(requests[k]) != (UWord)(t * 1000 + round * 10 + k) * 2)
                        wrong++;
            }
        });
    }
    // Joining first makes the count final before it is read.
    for (std::thread& c : callers)
        c.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(SysInit, AreaReadable)
{
    // Far more than a pipe holds: must not block.
    std::vector<char> big(8 << 20, 'x');
    EXPECT_EQ(qrts_sys_is_area_readable(big.data(), big.data() + big.size()), 1);
    // The end is exclusive, so equal bounds describe an empty range, which counts as readable.
    EXPECT_EQ(qrts_sys_is_area_readable(big.data(), big.data()), 1);

    long page = sysconf(_SC_PAGESIZE);
    // Three pages in one mapping, so that the middle one can go while both neighbours stay.
    char* area = (char*)mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    ASSERT_EQ(munmap(area + page, page), 0);  // a hole in the middle
    // The end address is the first unmapped byte, yet the range passes because that byte is not
    // part of it.
    EXPECT_EQ(qrts_sys_is_area_readable(area, area + page), 1);
    EXPECT_EQ(qrts_sys_is_area_readable(area + page, area + 2 * page), 0);
    // Both ends are mapped here; a test of the first and last byte alone would miss the hole.
    EXPECT_EQ(qrts_sys_is_area_readable(area, area + 3 * page), 0);
    munmap(area, page);
    munmap(area + 2 * page, page);
}

TEST(SysInit, ReleaseNumbers)
{
    // The scan stops at the first part that is not a number and leaves the rest 0: "5.x.3" gives
    // 5, 0, 0 and does not pick up the 3. Text after the last number is ignored.
    struct {
        const char* release;
        int major, minor, build;
    } cases[] = {{"24.1.0", 24, 1, 0}, {"23", 23, 0, 0}, {"abc", 0, 0, 0}, {"6.1.0-18-amd64", 6, 1, 0},
                 {"5.x.3", 5, 0, 0}};
    for (const auto& c : cases) {
        // Left uninitialised, so the function has to write all three, also for "abc".
        int major, minor, build;
        qrts_sys_parse_os_version(c.release, &major, &minor, &build);
        EXPECT_EQ(major, c.major) << c.release;
        EXPECT_EQ(minor, c.minor) << c.release;
        EXPECT_EQ(build, c.build) << c.release;
    }
    char flavor[16];
    os_flavor(flavor, sizeof(flavor));
    EXPECT_STREQ(flavor, "linux");
    // Three bytes hold two characters and the terminator, so the name is cut to fit.
    char tiny[3];
    os_flavor(tiny, sizeof(tiny));
    EXPECT_STREQ(tiny, "li");
}

TEST(SysInitDeathTest, StandardDescriptorsAreOpenedOnDevNull)
{
    // The block runs in a child process, so the test program keeps its own descriptors. The exit
    // status names the failed check: 10 + fd for an unreadable link, 20 + fd for a wrong target,
    // 30 for the reserve descriptor.
    EXPECT_EXIT(
        {
            close(0);
            close(1);
            close(2);
            qrts_sys_init_descriptors();
            char path[3][64];
            for (int fd = 0; fd < 3; fd++) {
                char link[32];
                snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
                // readlink adds no terminator; the byte held back here is the one written below.
                ssize_t n = readlink(link, path[fd], sizeof(path[fd]) - 1);
                if (n < 0)
                    _exit(10 + fd);
                path[fd][n] = '\0';
                if (strcmp(path[fd], "/dev/null") != 0)
                    _exit(20 + fd);
            }
            if (qrts_sys_reserve_fd < 3)
                _exit(30);
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// The late step: SIGPIPE ignored, SIGTERM and SIGUSR1 caught for the
// signal dispatcher, SIGCHLD ignored; a write to a pipe nobody reads then
// fails with EPIPE instead of ending the program. Returns the exit status.
static int late_step_sets_the_signals_up(void)
{
    // Starting from the defaults proves that the dispositions found afterwards were set by the
    // late step and not inherited.
    for (int sig : {SIGPIPE, SIGTERM, SIGUSR1, SIGCHLD})
        signal(sig, SIG_DFL);
    qmb_sys_late_init();
    struct Want {
        int sig;
        bool ignored;
    };
    const Want want[] = {{SIGPIPE, true}, {SIGCHLD, true}, {SIGTERM, false}, {SIGUSR1, false}};
    for (const Want& w : want) {
        struct sigaction sa;
        sigaction(w.sig, nullptr, &sa);
        // A caught signal has a handler that is neither SIG_DFL nor SIG_IGN. The signal number
        // becomes the exit status, so a failure tells which one was wrong.
        if (sa.sa_handler == SIG_DFL || (sa.sa_handler == SIG_IGN) != w.ignored)
            return w.sig;
    }
    int fds[2];
    if (pipe(fds) != 0)
        return 100;
    // Without a reader the write raises SIGPIPE, which would kill the process if it were not
    // ignored.
    close(fds[0]);
    if (write(fds[1], "x", 1) != -1 || errno != EPIPE)
        return 101;
    return 0;
}

TEST(SysInitDeathTest, LateStepSetsTheSignalsUp)
{
    // Run in a child, so the changed signal dispositions do not reach the other tests.
    EXPECT_EXIT(_exit(late_step_sets_the_signals_up()), testing::ExitedWithCode(0), "");
}

TEST(SysInit, ErrorNumberNames)
{
    EXPECT_STREQ(qmb_errno_id(EAGAIN), "eagain");
    EXPECT_STREQ(qmb_errno_id(ENOENT), "enoent");
    EXPECT_STREQ(qmb_errno_id(EOVERFLOW), "eoverflow");
    // Zero, negative numbers and numbers without a name all give the same fallback string.
    EXPECT_STREQ(qmb_errno_id(0), "unknown");
    EXPECT_STREQ(qmb_errno_id(-1), "unknown");
    EXPECT_STREQ(qmb_errno_id(200), "unknown");
}

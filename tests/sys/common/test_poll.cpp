// The kernel and fallback poll sets: readiness once per arming, the
// level-triggered scheduler set, wake-ups and interrupts, refused and
// high-numbered descriptors, the lazy update queue of the fallback set, and
// the wait-time rules.
#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <sys/resource.h>
#include <memory>
#include <set>
#include <vector>

#include "drux/proc/qrts_time_sup.h"
#include "sys/common/qrts_poll.h"
#include "sys/common/qrts_poll_common.h"
#include "tests/support/fd_support.h"
#include "tests/support/thr_progress_support.h"
#include "tests/support/thread_init.h"

// The monotonic time of this program: the OS clock.
Sint64 qrts_get_monotonic_time(QrtsSchedulerData*)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (Sint64)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

namespace {

// Poll sets live as long as the runtime; the tests keep theirs reachable
// (in storage that no destructor releases before the leak check).
void* sets_kept[64];
int no_sets_kept;

void keep(void* ps)
{
    ASSERT_LT(no_sets_kept, 64);
    sets_kept[no_sets_kept++] = ps;
}

QrtsPollSet* new_kernel_set(int id)
{
    QrtsPollSet* ps = qrts_poll_create_pollset(id);
    keep(ps);
    return ps;
}

QrtsPollSetFlbk* new_flbk_set(int id)
{
    QrtsPollSetFlbk* ps = qrts_poll_create_pollset_flbk(id);
    keep(ps);
    return ps;
}

struct Waited {
    int res;
    std::vector<std::pair<int, int>> records;  // {fd, events}, skip records left out
};

// Both variants behind one face, so that the cases below run on each.
struct Set {
    QrtsPollSet* kernel = nullptr;
    QrtsPollSetFlbk* flbk = nullptr;

    int control(int fd, int op, int events)
    {
        int wake = 0;
        return kernel ? qrts_poll_control(kernel, fd, op, events, &wake)
                      : qrts_poll_control_flbk(flbk, fd, op, events, &wake);
    }
    Waited wait(Sint64 timeout = QRTS_POLL_NO_BLOCK, int capacity = 64)
    {
        std::vector<QrtsPollResult> res(capacity);
        int count = capacity;
        Waited w;
        w.res = kernel ? qrts_poll_wait(kernel, res.data(), &count, nullptr, timeout)
                       : qrts_poll_wait_flbk(flbk, res.data(), &count, nullptr, timeout);
        for (int i = 0; i < count; i++)
            if (qrts_poll_result_fd(&res[i]) != -1)
                w.records.push_back({qrts_poll_result_fd(&res[i]), qrts_poll_result_events(&res[i])});
        return w;
    }
    // Waits without blocking until a wait reports records (a fallback set
    // may first report the wake-up of the control call), at most 3 times.
    Waited wait_records(int capacity = 64)
    {
        Waited w;
        for (int i = 0; i < 3; i++) {
            w = wait(QRTS_POLL_NO_BLOCK, capacity);
            if (w.res == 0)
                break;
        }
        return w;
    }
    QrtsPollInfo info()
    {
        QrtsPollInfo i;
        if (kernel)
            qrts_poll_info(kernel, &i);
        else
            qrts_poll_info_flbk(flbk, &i);
        return i;
    }
};

class PollTest : public testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite()
    {
        int concurrent;
        qrts_poll_init(&concurrent);
        EXPECT_EQ(concurrent, 1);
        qrts_poll_init_flbk(&concurrent);
        EXPECT_EQ(concurrent, 0);
    }
    // A poll thread's kernel set (one-shot, no pipe) or a fallback set.
    Set one_shot_set()
    {
        Set s;
        if (GetParam())
            s.kernel = new_kernel_set(0);
        else
            s.flbk = new_flbk_set(-1);
        return s;
    }
};

INSTANTIATE_TEST_SUITE_P(Variants, PollTest, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Kernel" : "Fallback"; });

using Records = std::vector<std::pair<int, int>>;

TEST_P(PollTest, ReadinessIsReportedOncePerArming)
{
    for (bool socket_pair : {false, true}) {
        SCOPED_TRACE(socket_pair ? "socket pair" : "pipe");
        Set s = one_shot_set();
        FdPair p(socket_pair);
        ASSERT_EQ(s.control(p.r, QRTS_POLL_OP_ADD, QRTS_POLL_EV_IN), QRTS_POLL_EV_IN);
        // Nothing to read yet.
        Waited w = s.wait_records();
        EXPECT_NE(w.res, 0);
        EXPECT_TRUE(w.records.empty());

        p.put("ab");
        w = s.wait_records();
        EXPECT_EQ(w.res, 0);
        EXPECT_EQ(w.records, (Records{{p.r, QRTS_POLL_EV_IN}}));
        // Still readable, but disarmed until armed again.
        w = s.wait_records();
        EXPECT_TRUE(w.records.empty());
        p.put();
        EXPECT_TRUE(s.wait_records().records.empty());

        ASSERT_EQ(s.control(p.r, QRTS_POLL_OP_MOD, QRTS_POLL_EV_IN), QRTS_POLL_EV_IN);
        EXPECT_EQ(s.wait_records().records, (Records{{p.r, QRTS_POLL_EV_IN}}));

        // Writable at once; input and output of one descriptor in one record.
        ASSERT_EQ(s.control(p.w, QRTS_POLL_OP_ADD, QRTS_POLL_EV_OUT), QRTS_POLL_EV_OUT);
        EXPECT_EQ(s.wait_records().records, (Records{{p.w, QRTS_POLL_EV_OUT}}));
        if (socket_pair) {
            s.control(p.r, QRTS_POLL_OP_MOD, QRTS_POLL_EV_IN | QRTS_POLL_EV_OUT);
            EXPECT_EQ(s.wait_records().records, (Records{{p.r, QRTS_POLL_EV_IN | QRTS_POLL_EV_OUT}}));
        }
        s.control(p.r, QRTS_POLL_OP_DEL, 0);
        s.control(p.w, QRTS_POLL_OP_DEL, 0);
    }
}

TEST_P(PollTest, HangUpIsReportedAsTheArmedEvents)
{
    Set s = one_shot_set();
    FdPair p;
    ASSERT_EQ(s.control(p.r, QRTS_POLL_OP_ADD, QRTS_POLL_EV_IN), QRTS_POLL_EV_IN);
    close(p.w);
    p.w = -1;
    EXPECT_EQ(s.wait_records().records, (Records{{p.r, QRTS_POLL_EV_IN}}));
    s.control(p.r, QRTS_POLL_OP_DEL, 0);
}

TEST_P(PollTest, DescriptorsAbove1024)
{
    Set s = one_shot_set();
    FdPair p;
    int high = GetParam() ? 1500 : 1501;
    p.move_read_end(high);
    ASSERT_EQ(s.control(high, QRTS_POLL_OP_ADD, QRTS_POLL_EV_IN), QRTS_POLL_EV_IN);
    p.put();
    EXPECT_EQ(s.wait_records().records, (Records{{high, QRTS_POLL_EV_IN}}));
    s.control(high, QRTS_POLL_OP_DEL, 0);
}

TEST_P(PollTest, InvalidDescriptorsAreRefused)
{
    Set s = one_shot_set();
    for (int fd : {-1, qrts_poll_max_fds(), qrts_poll_max_fds() + 7})
        EXPECT_EQ(s.control(fd, QRTS_POLL_OP_ADD, QRTS_POLL_EV_IN), QRTS_POLL_EV_NVAL) << fd;
}

TEST(KernelPollSet, RefusedDescriptorsGoToTheFallback)
{
    int concurrent;
    qrts_poll_init(&concurrent);
    QrtsPollSet* ps = new_kernel_set(0);
    RegularFile file;
    FdPair closed;
    int closed_fd = closed.r;
    close(closed.r);
    closed.r = -1;
    int wake = 0;
    for (int fd : {0, 1, 2, file.fd, closed_fd}) {
        SCOPED_TRACE(fd);
        EXPECT_EQ(qrts_poll_control(ps, fd, QRTS_POLL_OP_ADD, QRTS_POLL_EV_IN, &wake), QRTS_POLL_EV_NVAL);
    }
    // Nothing stays counted or registered.
    QrtsPollInfo info;
    qrts_poll_info(ps, &info);
    EXPECT_EQ(info.poll_set_size, 1u);
    EXPECT_STREQ(info.primary, "kqueue");
    EXPECT_EQ(info.concurrent_updates, 1);

    // The fallback set takes them all; a regular file is always readable.
    QrtsPollSetFlbk* flbk = new_flbk_set(-1);
    Set f;
    f.flbk = flbk;
    EXPECT_EQ(f.control(file.fd, QRTS_POLL_OP_ADD, QRTS_POLL_EV_IN), QRTS_POLL_EV_IN);
    EXPECT_EQ(f.wait_records().records, (Records{{file.fd, QRTS_POLL_EV_IN}}));
    // A descriptor closed while in the set is reported invalid.
    FdPair p;
    f.control(p.r, QRTS_POLL_OP_ADD, QRTS_POLL_EV_IN);
    EXPECT_TRUE(f.wait_records().records.empty());
    int fd = p.r;
    close(p.r);
    p.r = -1;
    EXPECT_EQ(f.wait_records().records, (Records{{fd, QRTS_POLL_EV_NVAL}}));
}

TEST(KernelPollSet, AddCountsTheDescriptorAlsoWithNoEvents)
{
    int concurrent;
    qrts_poll_init(&concurrent);
    QrtsPollSet* ps = new_kernel_set(1);
    FdPair p;
    p.put();
    int wake = 0;
    EXPECT_EQ(qrts_poll_control(ps, p.r, QRTS_POLL_OP_ADD, 0, &wake), 0);
    QrtsPollInfo info;
    qrts_poll_info(ps, &info);
    EXPECT_EQ(info.poll_set_size, 2u);
    // Registered but disarmed: readable data is not reported.
    Set s;
    s.kernel = ps;
    EXPECT_EQ(s.wait().res, ETIMEDOUT);
    EXPECT_EQ(qrts_poll_control(ps, p.r, QRTS_POLL_OP_MOD, QRTS_POLL_EV_IN, &wake), QRTS_POLL_EV_IN);
    EXPECT_EQ(s.wait().records, (Records{{p.r, QRTS_POLL_EV_IN}}));
    EXPECT_EQ(qrts_poll_control(ps, p.r, QRTS_POLL_OP_DEL, 0, &wake), 0);
    qrts_poll_info(ps, &info);
    EXPECT_EQ(info.poll_set_size, 1u);
}

// An add of a descriptor the set holds already updates its events, as a
// kqueue add does, instead of refusing (and dropping) it; it is counted
// once. A registration that the kernel dropped when the descriptor was
// closed is counted out by the MOD or DEL that finds it gone.
TEST(KernelPollSet, AddOfAHeldDescriptorUpdatesIt)
{
    int concurrent;
    qrts_poll_init(&concurrent);
    QrtsPollSet* ps = new_kernel_set(2);
    Set s;
    s.kernel = ps;
    FdPair p(true);
    int wake = 0;
    ASSERT_EQ(qrts_poll_control(ps, p.r, QRTS_POLL_OP_ADD, QRTS_POLL_EV_IN, &wake), QRTS_POLL_EV_IN);
    EXPECT_EQ(qrts_poll_control(ps, p.r, QRTS_POLL_OP_ADD, QRTS_POLL_EV_IN | QRTS_POLL_EV_OUT, &wake),
              QRTS_POLL_EV_IN | QRTS_POLL_EV_OUT);
    EXPECT_EQ(s.info().poll_set_size, 2u);
    p.put();
    EXPECT_EQ(s.wait().records, (Records{{p.r, QRTS_POLL_EV_IN | QRTS_POLL_EV_OUT}}));
    EXPECT_EQ(qrts_poll_control(ps, p.r, QRTS_POLL_OP_DEL, 0, &wake), 0);
    EXPECT_EQ(s.info().poll_set_size, 1u);

    for (int op : {QRTS_POLL_OP_MOD, QRTS_POLL_OP_DEL}) {
        SCOPED_TRACE(op);
        FdPair q;
        ASSERT_EQ(qrts_poll_control(ps, q.r, QRTS_POLL_OP_ADD, QRTS_POLL_EV_IN, &wake), QRTS_POLL_EV_IN);
        EXPECT_EQ(s.info().poll_set_size, 2u);
        int fd = q.r;
        close(q.r);
        q.r = -1;
        EXPECT_EQ(qrts_poll_control(ps, fd, op, QRTS_POLL_EV_IN, &wake), op == QRTS_POLL_OP_MOD ? QRTS_POLL_EV_NVAL : 0);
        EXPECT_EQ(s.info().poll_set_size, 1u);
    }
}

TEST(KernelPollSet, SchedulerSetIsLevelTriggered)
{
    int concurrent;
    qrts_poll_init(&concurrent);
    Set s;
    s.kernel = new_kernel_set(-1);
    FdPair p;
    int wake = 0;
    ASSERT_EQ(qrts_poll_control(s.kernel, p.r, QRTS_POLL_OP_ADD, QRTS_POLL_EV_IN, &wake), QRTS_POLL_EV_IN);
    p.put();
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(s.wait().records, (Records{{p.r, QRTS_POLL_EV_IN}}));
    p.drain();
    EXPECT_EQ(s.wait().res, ETIMEDOUT);
}

TEST(PollWakeup, WakeUpsCoalesceIntoOneByte)
{
    QrtsPollWakeup w;
    qrts_poll_wakeup_init_pipe(&w);
    qrts_poll_wakeup_wake(&w, 0);
    qrts_poll_wakeup_wake(&w, 0);
    EXPECT_EQ(bytes_waiting(w.read_fd), 1);
    // An interrupt after a wake-up writes nothing but is remembered.
    qrts_poll_wakeup_wake(&w, 1);
    EXPECT_EQ(bytes_waiting(w.read_fd), 1);
    EXPECT_EQ(qthr_atomic32_read(&w.state), QRTS_POLL_INTERRUPTED);
    qrts_poll_wakeup_drain(&w);
    EXPECT_EQ(bytes_waiting(w.read_fd), 0);
    EXPECT_EQ(qrts_poll_wakeup_nothing_found(&w), EINTR);
    // From not woken, an interrupt writes the one byte.
    qrts_poll_wakeup_wake(&w, 1);
    EXPECT_EQ(bytes_waiting(w.read_fd), 1);
    close(w.read_fd);
    close(w.write_fd);
}

TEST(KernelPollSet, WakeUpsAndInterrupts)
{
    int concurrent;
    qrts_poll_init(&concurrent);
    QrtsPollSet* ps = new_kernel_set(-1);
    Set s;
    s.kernel = ps;
    FdPair p;

    // Each wait below follows the waiters' protocol: reset, then wait.
    // Two wake-ups (control calls asking for one) end the next wait once.
    int wake = 1;
    qrts_poll_control(ps, p.r, QRTS_POLL_OP_ADD, QRTS_POLL_EV_IN, &wake);
    qrts_poll_control(ps, p.r, QRTS_POLL_OP_MOD, QRTS_POLL_EV_IN, &wake);
    EXPECT_EQ(s.wait(QRTS_POLL_NO_TIMEOUT).res, EINTR);
    EXPECT_EQ(s.wait().res, ETIMEDOUT);

    // Interrupted before it waits, a wait returns the interrupted code.
    qrts_poll_interrupt(ps, 0);
    qrts_poll_interrupt(ps, 1);
    EXPECT_EQ(s.wait(QRTS_POLL_NO_TIMEOUT).res, EINTR);

    // An interrupt ends a thread's sleep without a timeout, whether it comes
    // before or after the thread has gone to sleep. A waiter that sees the
    // interrupt's state before its byte reaches the pipe does not sleep and
    // finds nothing (ETIMEDOUT); the byte then ends its next wait as an
    // interruption, so none is lost.
    for (int round = 0; round < 20; round++) {
        int res = -1;
        qrts_poll_interrupt(ps, 0);
        {
            DruxTestThread waiter([&] { res = s.wait(QRTS_POLL_NO_TIMEOUT).res; });
            qrts_poll_interrupt(ps, 1);
        }
        if (res == ETIMEDOUT)
            res = s.wait(QRTS_POLL_NO_TIMEOUT).res;
        ASSERT_EQ(res, EINTR);
        ASSERT_EQ(s.wait().res, ETIMEDOUT);
    }
    // A reset forgets a pending interrupt's state; the byte still ends one
    // sleep, as an interruption.
    qrts_poll_interrupt(ps, 0);
    qrts_poll_interrupt(ps, 1);
    qrts_poll_interrupt(ps, 0);
    EXPECT_EQ(s.wait(QRTS_POLL_NO_TIMEOUT).res, EINTR);
    EXPECT_EQ(s.wait().res, ETIMEDOUT);

    // A set without a pipe is never woken or interrupted.
    Set plain;
    plain.kernel = new_kernel_set(0);
    qrts_poll_interrupt(plain.kernel, 1);
    EXPECT_EQ(plain.wait().res, ETIMEDOUT);
    Sint64 soon = qrts_get_monotonic_time(nullptr) + 2000000;
    EXPECT_EQ(plain.wait(soon).res, ETIMEDOUT);
    EXPECT_GE(qrts_get_monotonic_time(nullptr), soon);
}

// A scheduler poll set (level-triggered, with a wake-up pipe).
Set new_scheduler_set()
{
    int concurrent;
    qrts_poll_init(&concurrent);
    Set s;
    s.kernel = new_kernel_set(-1);
    return s;
}

// A poll without waiting of the scheduler set while it holds no descriptor
// is answered without the kernel; it still reports a wake-up whose state is
// set, never loses one whose state was reset before its byte was read (the
// byte ends the next sleep), and a descriptor, once added, is polled.
TEST(KernelPollSet, APollWithoutWaitOfAnEmptySetMissesNothing)
{
    Set s = new_scheduler_set();
    QrtsPollSet* ps = s.kernel;

    EXPECT_EQ(s.wait().res, ETIMEDOUT);
    // Interrupted: the state is set, the poll asks the kernel and drains.
    qrts_poll_interrupt(ps, 1);
    EXPECT_EQ(s.wait().res, EINTR);
    EXPECT_EQ(s.wait().res, ETIMEDOUT);
    // Reset after its byte was written: the poll finds nothing, the byte
    // stays and ends the next sleep.
    qrts_poll_interrupt(ps, 1);
    qrts_poll_interrupt(ps, 0);
    EXPECT_EQ(s.wait().res, ETIMEDOUT);
    EXPECT_EQ(s.wait(QRTS_POLL_NO_TIMEOUT).res, EINTR);
    EXPECT_EQ(s.wait().res, ETIMEDOUT);

    FdPair p;
    int wake = 0;
    ASSERT_EQ(qrts_poll_control(ps, p.r, QRTS_POLL_OP_ADD, QRTS_POLL_EV_IN, &wake), QRTS_POLL_EV_IN);
    p.put();
    EXPECT_EQ(s.wait().records, (Records{{p.r, QRTS_POLL_EV_IN}}));
    qrts_poll_control(ps, p.r, QRTS_POLL_OP_DEL, 0, &wake);
    EXPECT_EQ(s.wait().res, ETIMEDOUT);
}

// An interrupt racing with polls without waiting of the scheduler set
// while it holds no descriptor: whichever poll comes first, exactly one of
// them, or the first one after the interrupter is done, reports it, and the
// set is quiet afterwards.
TEST(KernelPollSet, AnInterruptRacingPollsWithoutWaitIsReportedOnce)
{
    Set s = new_scheduler_set();
    QrtsPollSet* ps = s.kernel;
    const int rounds = DRUX_TEST_EMULATED ? 300 : 3000;
    for (int round = 0; round < rounds; round++) {
        int reported = 0;
        {
            DruxTestThread interrupter([ps] { qrts_poll_interrupt(ps, 1); });
            for (int i = 0; i < 20; i++) {
                int res = s.wait().res;
                ASSERT_TRUE(res == ETIMEDOUT || res == EINTR) << res;
                reported += res == EINTR;
            }
        }
        reported += s.wait().res == EINTR;
        ASSERT_EQ(reported, 1) << "round " << round;
        ASSERT_EQ(s.wait().res, ETIMEDOUT);
    }
}

// A wait of a part of a millisecond is not rounded up to a whole one (the
// kernel's wait counts in milliseconds): the best of a number of waits of
// 400 microseconds on an empty set ends well before a millisecond.
TEST(KernelPollSet, WaitsOfAPartOfAMillisecondAreNotRoundedUp)
{
    int concurrent;
    qrts_poll_init(&concurrent);
    Set s;
    s.kernel = new_kernel_set(3);
    Sint64 best = INT64_MAX;
    for (int i = 0; i < 50; i++) {
        Sint64 start = qrts_get_monotonic_time(nullptr);
        EXPECT_EQ(s.wait(start + 400000).res, ETIMEDOUT);
        Sint64 took = qrts_get_monotonic_time(nullptr) - start;
        EXPECT_GE(took, 400000);
        best = took < best ? took : best;
    }
    EXPECT_LT(best, 900000);
}

TEST(FallbackPollSet, UpdatesAreAppliedByTheWaiter)
{
    int concurrent;
    qrts_poll_init_flbk(&concurrent);
    QrtsPollSetFlbk* ps = new_flbk_set(-2);
    Set s;
    s.flbk = ps;
    FdPair p;
    p.put();
    // Standard input is accepted here; a control call only queues.
    int wake = 0;
    EXPECT_EQ(qrts_poll_control_flbk(ps, 0, QRTS_POLL_OP_ADD, QRTS_POLL_EV_IN, &wake), QRTS_POLL_EV_IN);
    EXPECT_EQ(wake, 1);
    EXPECT_EQ(s.control(p.r, QRTS_POLL_OP_ADD, QRTS_POLL_EV_IN), QRTS_POLL_EV_IN);
    QrtsPollInfo info = s.info();
    EXPECT_EQ(info.pending_updates, 2u);
    EXPECT_EQ(info.poll_set_size, 1u);
    EXPECT_STREQ(info.primary, "select");
    EXPECT_EQ(info.kernel_poll, nullptr);
    std::vector<int> selected(p.r + 1);
    qrts_poll_get_selected_events_flbk(ps, selected.data(), p.r + 1);
    EXPECT_EQ(selected[0], QRTS_POLL_EV_IN);
    EXPECT_EQ(selected[p.r], QRTS_POLL_EV_IN);

    // Removing standard input before the queue is applied reports nothing
    // for it but its removal.
    s.control(0, QRTS_POLL_OP_DEL, 0);
    Waited w = s.wait_records();
    EXPECT_EQ(w.res, 0);
    EXPECT_EQ(w.records, (Records{{0, QRTS_POLL_EV_NONE}, {p.r, QRTS_POLL_EV_IN}}));
    info = s.info();
    EXPECT_EQ(info.pending_updates, 1u);  // the reported descriptor leaves the set
    EXPECT_TRUE(s.wait_records().records.empty());
    EXPECT_EQ(s.info().poll_set_size, 1u);

    // A DEL is reported once, with NONE, at the next wait.
    s.control(p.r, QRTS_POLL_OP_MOD, QRTS_POLL_EV_IN);
    EXPECT_EQ(s.wait_records().records, (Records{{p.r, QRTS_POLL_EV_IN}}));
    s.control(p.r, QRTS_POLL_OP_DEL, 0);
    EXPECT_EQ(s.wait_records().records, (Records{{p.r, QRTS_POLL_EV_NONE}}));
    EXPECT_TRUE(s.wait_records().records.empty());
}

// A removal the waiter applied from the queue is reported even when the
// wait itself then fails (here: more descriptors than the process may
// have open): its owner waits for that record to finish a stop.
TEST(FallbackPollSet, RemovalsAreReportedWhenTheWaitFails)
{
    int concurrent;
    qrts_poll_init_flbk(&concurrent);
    Set s;
    s.flbk = new_flbk_set(-1);
    FdPair p, q;
    s.control(p.r, QRTS_POLL_OP_ADD, QRTS_POLL_EV_IN);
    s.control(q.r, QRTS_POLL_OP_ADD, QRTS_POLL_EV_IN);
    ASSERT_TRUE(s.wait_records().records.empty());
    s.control(p.r, QRTS_POLL_OP_DEL, 0);
    struct rlimit saved, low;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    low = saved;
    low.rlim_cur = 1;  // the set still watches its pipe and q.r
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    Waited w = s.wait();
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(w.res, 0);
    EXPECT_EQ(w.records, (Records{{p.r, QRTS_POLL_EV_NONE}}));
    s.control(q.r, QRTS_POLL_OP_DEL, 0);
    EXPECT_EQ(s.wait_records().records, (Records{{q.r, QRTS_POLL_EV_NONE}}));
}

TEST(FallbackPollSet, UpdatesSpillIntoASecondBlock)
{
    int concurrent;
    qrts_poll_init_flbk(&concurrent);
    QrtsPollSetFlbk* ps = new_flbk_set(-1);
    Set s;
    s.flbk = ps;
    RegularFile file;
    std::vector<int> fds;
    for (int i = 0; i < 129; i++)
        fds.push_back(dup(file.fd));
    Uint memory_after_128 = 0;
    for (int i = 0; i < 129; i++) {
        EXPECT_EQ(s.control(fds[i], QRTS_POLL_OP_ADD, QRTS_POLL_EV_IN), QRTS_POLL_EV_IN);
        if (i == 127)
            memory_after_128 = s.info().memory_size;
    }
    QrtsPollInfo info = s.info();
    EXPECT_EQ(info.pending_updates, 129u);
    EXPECT_GT(info.memory_size, memory_after_128);  // one more block

    // A wait that can take 100 records applies the whole queue and reports
    // 100 descriptors, from the lowest on; the next reports the rest.
    Waited w = s.wait_records(100);
    ASSERT_EQ(w.res, 0);
    ASSERT_EQ(w.records.size(), 100u);
    EXPECT_EQ(s.info().poll_set_size, 130u);
    std::set<int> seen;
    for (auto& r : w.records)
        seen.insert(r.first);
    w = s.wait_records(100);
    ASSERT_EQ(w.res, 0);
    EXPECT_EQ(w.records.size(), 29u);
    for (auto& r : w.records)
        seen.insert(r.first);
    EXPECT_EQ(seen, std::set<int>(fds.begin(), fds.end()));

    // Removals are reported as the queue is applied, no more than the
    // array holds at a time; the rest stay queued.
    for (int fd : fds)
        s.control(fd, QRTS_POLL_OP_DEL, 0);
    w = s.wait(QRTS_POLL_NO_BLOCK, 128);
    EXPECT_EQ(w.records.size(), 128u);
    EXPECT_EQ(s.info().pending_updates, 1u);
    w = s.wait(QRTS_POLL_NO_BLOCK, 128);
    ASSERT_EQ(w.records.size(), 1u);
    EXPECT_EQ(w.records[0].second, QRTS_POLL_EV_NONE);
    EXPECT_EQ(s.info().poll_set_size, 1u);
    for (int fd : fds)
        close(fd);
}

TEST(FallbackPollSet, ASleeperIsWokenToApplyUpdates)
{
    int concurrent;
    qrts_poll_init_flbk(&concurrent);
    Set s;
    s.flbk = new_flbk_set(-1);
    RegularFile file;
    Waited got;
    {
        DruxTestThread waiter([&] {
            // The control call's wake-up may end the first sleep (EINTR);
            // the next wait applies the queue.
            for (int i = 0; i < 3 && got.records.empty(); i++)
                got = s.wait(QRTS_POLL_NO_TIMEOUT);
        });
        s.control(file.fd, QRTS_POLL_OP_ADD, QRTS_POLL_EV_IN);
    }
    EXPECT_EQ(got.records, (Records{{file.fd, QRTS_POLL_EV_IN}}));
    // The fallback set's own pipe is marked internal.
    std::vector<int> selected(64);
    qrts_poll_get_selected_events_flbk(s.flbk, selected.data(), 64);
    int internal = 0;
    for (int e : selected)
        internal += (e & QRTS_POLL_EV_NVAL) != 0;
    EXPECT_EQ(internal, 2);
}

struct WaitTimeCase {
    Sint64 timeout, now, kernel_ns, flbk_us;
};

TEST(PollWaitTime, Rules)
{
    const Sint64 ms = 1000000;
    const Sint64 t0 = 5000 * ms;
    const std::vector<WaitTimeCase> cases = {
        {QRTS_POLL_NO_BLOCK, t0, 0, 0},
        {QRTS_POLL_NO_TIMEOUT, t0, -1, -1},
        {t0 - 1, t0, 0, 0},  // passed
        {t0, t0, 0, 0},
        {t0 + ms / 2, t0, ms / 2, 500},
        {t0 + 3 * ms, t0, 3 * ms - ms / 2, 2500},
        {t0 + 10 * ms, t0, 7 * ms, 7000},  // waits 7 ms, then for the rest
        {t0 + 30 * ms, t0, 15 * ms, 15000},
        // 31 days and more wait at most 2678399 s.
        {t0 + 31LL * 86400 * 1000 * ms, t0, 31LL * 86400 * 1000 * ms - 15 * ms, 2678399LL * 1000000},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        const WaitTimeCase& c = cases[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(qrts_poll_wait_time_ns(c.timeout, c.now), c.kernel_ns);
        EXPECT_EQ(qrts_poll_wait_time_us_flbk(c.timeout, c.now), c.flbk_us);
    }
}

TEST(PollTableLength, GrowthRule)
{
    const int two21 = 1 << 21;
    const std::vector<std::array<int, 3>> cases = {
        {0, 1, 1024},           {0, 1023, 1024},         {1024, 1024, 2048},  {0, 3000, 4096},
        {5000, 5001, 10000},    {two21, two21 + 1, 2 * two21}, {2 * two21, 2 * two21 + 1, 3 * two21},
    };
    for (auto& c : cases)
        EXPECT_EQ(qrts_poll_new_table_len(c[0], c[1]), c[2]) << c[0] << " " << c[1];
}

}  // namespace

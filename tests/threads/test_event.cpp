// One-shot events: set-before-wait never blocks, time-outs report
// ETIMEDOUT, a reset event sleeps until the next set, and the timed wait's
// pipe is made on demand and kept.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>

#include "threads/include/internal/qthread.h"

namespace {

const Sint64 MS = 1000000;

struct Event {
    qthr_event e;
    Event() { EXPECT_EQ(qthr_event_init(&e), 0); }
    ~Event() { EXPECT_EQ(qthr_event_destroy(&e), 0); }
};

struct WaitForm {
    const char* name;
    std::function<int(qthr_event*)> wait;
};

// Every form of wait, with a time-out long enough that blocking would show.
const WaitForm wait_forms[] = {
    {"wait", [](qthr_event* e) { return qthr_event_wait(e); }},
    {"swait", [](qthr_event* e) { return qthr_event_swait(e, 200); }},
    {"twait", [](qthr_event* e) { return qthr_event_twait(e, 5000 * MS); }},
    {"stwait", [](qthr_event* e) { return qthr_event_stwait(e, 200, 5000 * MS); }},
};

TEST(Event, SetBeforeWaitDoesNotBlock)
{
    for (const WaitForm& form : wait_forms) {
        for (int sets = 1; sets <= 2; sets++) {
            Event ev;
            for (int i = 0; i < sets; i++)
                qthr_event_set(&ev.e);
            // A wait that blocked would time out (ETIMEDOUT) or never return.
            EXPECT_EQ(form.wait(&ev.e), 0) << form.name;
            // Waiting does not consume the event.
            EXPECT_EQ(form.wait(&ev.e), 0) << form.name;
            EXPECT_EQ(qthr_atomic32_read_acqb(&ev.e.state), QTHR_EVENT_ON) << form.name;
        }
    }
}

TEST(Event, TimedWaitReturnsItsTimeout)
{
    Event ev;
    Sint64 t0 = qthr_get_monotonic_time();
    EXPECT_EQ(qthr_event_twait(&ev.e, 0), ETIMEDOUT);
    EXPECT_EQ(ev.e.fd[0], -1);  // a zero time-out needs no pipe

    for (Sint64 timeout : {20 * MS, 1 * MS, (Sint64)1000}) {
        t0 = qthr_get_monotonic_time();
        int res;
        do {
            res = qthr_event_stwait(&ev.e, 10, timeout);
        } while (res == EINTR);
        EXPECT_EQ(res, ETIMEDOUT);
        EXPECT_GE(qthr_get_monotonic_time() - t0, timeout);
    }

    qthr_event_set(&ev.e);
    EXPECT_EQ(qthr_event_twait(&ev.e, 0), 0);
}

// The owner's loop: reset, check the condition, wait. A set followed by a
// reset leaves the event off, so the wait sleeps until the next set.
TEST(Event, ResetEventSleepsUntilTheNextSet)
{
    for (const WaitForm& form : wait_forms) {
        Event ev;
        qthr_event_set(&ev.e);
        qthr_event_reset(&ev.e);
        std::atomic<int> flag{0};
        // The setter sets once the owner sleeps in its wait: a set that
        // outlived the reset would have let that wait return at once.
        std::thread setter([&] {
            while (qthr_atomic32_read_acqb(&ev.e.state) >= 0)
                std::this_thread::yield();
            flag = 1;
            qthr_event_set(&ev.e);
        });
        int waits = 0;
        for (;;) {
            qthr_event_reset(&ev.e);
            if (flag)
                break;
            int res = form.wait(&ev.e);
            ASSERT_TRUE(res == 0 || res == EINTR) << form.name << " " << res;
            // The earlier set did not survive the reset: the first wait
            // returns only once the setter has set the flag.
            if (waits++ == 0) {
                EXPECT_EQ(flag.load(), 1) << form.name;
            }
        }
        EXPECT_GE(waits, 1) << form.name;
        EXPECT_LE(waits, 3) << form.name;
        setter.join();
    }
}

TEST(Event, SleepingWaiterIsWoken)
{
    // No spinning: the waiter is asleep (condition variable or pipe) when
    // the set comes.
    for (int timed = 0; timed <= 1; timed++) {
        Event ev;
        std::atomic<int> woke{0};
        std::thread waiter([&] {
            int res;
            do {
                res = timed ? qthr_event_twait(&ev.e, 10000 * MS) : qthr_event_wait(&ev.e);
            } while (res == EINTR);
            EXPECT_EQ(res, 0);
            woke = 1;
        });
        Sint32 sleeping = timed ? QTHR_EVENT_OFF_WAITER_SELECT : QTHR_EVENT_OFF_WAITER;
        while (qthr_atomic32_read_acqb(&ev.e.state) != sleeping)
            std::this_thread::yield();
        EXPECT_EQ(woke, 0);
        qthr_event_set(&ev.e);
        waiter.join();
        EXPECT_EQ(woke, 1);
    }
}

TEST(Event, PipeIsMadeOnDemandAndKept)
{
    int fd;
    {
        Event ev;
        EXPECT_EQ(ev.e.fd[0], -1);
        EXPECT_EQ(ev.e.fd_sets, nullptr);
        EXPECT_EQ(qthr_event_twait(&ev.e, 1000), ETIMEDOUT);
        fd = ev.e.fd[0];
        ASSERT_GE(fd, 0);
        EXPECT_NE(ev.e.fd_sets, nullptr);
        EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(fcntl(ev.e.fd[1], F_GETFL) & O_NONBLOCK);
        EXPECT_EQ(qthr_event_twait(&ev.e, 1000), ETIMEDOUT);
        EXPECT_EQ(ev.e.fd[0], fd);  // the same pipe
        // Many sets while nobody sleeps write nothing; a set while the owner
        // sleeps on the pipe writes one byte, which the next wait drains.
        for (int i = 0; i < 10000; i++)
            qthr_event_set(&ev.e);
        qthr_event_reset(&ev.e);
        EXPECT_EQ(qthr_event_twait(&ev.e, 1000), ETIMEDOUT);
    }
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed by destroy

    Event ev;
    EXPECT_EQ(qthr_event_prepare_timed(&ev.e), 0);
    EXPECT_GE(ev.e.fd[0], 0);
}

}  // namespace

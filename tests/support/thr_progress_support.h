// Thread progress in test programs: a sleeper whose callbacks sleep on a
// one-shot event and count wake-ups, threads that run jobs a test hands
// them, and running a scenario in a process of its own (thread progress is
// sized once per process).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "drux/proc/qrts_scheduler.h"
#include "drux/thr/qrts_thr_progress.h"
#include "tests/support/thread_init.h"

// Callbacks of a registered thread: prepare_wait resets the event, wait
// waits on it, wakeup counts and sets it, finalize_wait counts.
struct DruxTestSleeper {
    qthr_event event;
    std::atomic<long> wakeups{0};
    std::atomic<long> finalized{0};

    DruxTestSleeper();
    ~DruxTestSleeper();
    DruxTestSleeper(const DruxTestSleeper&) = delete;
    DruxTestSleeper& operator=(const DruxTestSleeper&) = delete;

    QrtsThrPrgrCallbacks callbacks();
};

// A thread of the thread library that runs the jobs handed to it, one at a
// time, in order. Between jobs it sleeps outside thread progress: a managed
// actor then confirms nothing until a job of it does.
class DruxTestActor {
public:
    DruxTestActor();
    ~DruxTestActor();  // finishes the jobs handed over, then ends the thread
    DruxTestActor(const DruxTestActor&) = delete;
    DruxTestActor& operator=(const DruxTestActor&) = delete;

    void post(std::function<void()> job);
    void wait();  // until every job handed over has run
    void run(std::function<void()> job)
    {
        post(std::move(job));
        wait();
    }

    // Registers the actor as a managed thread with its sleeper's callbacks
    // (posted: registration returns only once every managed thread has
    // registered).
    void post_register_managed(int pref_wakeup, int hand_off_waker = 0);
    // The same as normal scheduler `no` with its scheduler data `sched`,
    // which also holds its record; its managed id is `no`.
    void post_register_scheduler(QrtsSchedulerData* sched, int no, int hand_off_waker = 0);
    void register_unmanaged();

    // Set once registered.
    QrtsThrPrgrData* tpd = nullptr;
    DruxTestSleeper sleeper;

private:
    void loop();
    std::mutex mtx_;
    std::condition_variable cnd_;
    std::deque<std::function<void()>> jobs_;
    int running_ = 0;
    bool quit_ = false;
    DruxTestThread thread_;
};

// In a process whose only managed thread is the test thread (scenarios in
// a process of their own size thread progress themselves): sizes thread
// progress for it and registers it at the first call, so that it leads and
// the value moves exactly when it says so.
QrtsThrPrgrData* drux_test_main_thread_leads(void);

// One round of a managed thread's safe point: confirm, and lead when asked.
inline void drux_test_confirm(QrtsThrPrgrData* tpd)
{
    if (qrts_thr_progress_update(tpd))
        qrts_thr_progress_leader_update(tpd);
}

// A managed thread leaving for good: gives up the leader post and waits in
// thread progress, so that the others go on without it.
inline void drux_test_leave(QrtsThrPrgrData* tpd)
{
    if (tpd->active)
        qrts_thr_progress_active(tpd, 0);
    qrts_thr_progress_prepare_wait(tpd);
}

// Runs body in a child process (a re-run of the calling test up to here)
// and expects it to end with status 0; the child reports its own failures
// and, in builds with the leak checker, what body leaked. The child ends at
// once after body, without exit handlers.
void drux_test_in_own_process(const std::function<void()>& body);

// The arm64 build runs under an emulator: long runs are scaled down there.
#if defined(__aarch64__)
#define DRUX_TEST_EMULATED 1
#else
#define DRUX_TEST_EMULATED 0
#endif

/*
 * Connects test threads to thread progress. A sleeper hands out callbacks that sleep on its event,
 * and an actor registers its own thread by running the registration as a job. Jobs pass from the
 * posting thread to the loop through a queue under one mutex, and one condition variable signals
 * both new work and finished work. Scenarios run in a death-test child whose exit status carries
 * the result; other tests share a process-wide registration made at the first call.
 */
#include "tests/support/thr_progress_support.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "drux/proc/qrts_sched_settings.h"
#include "tests/support/leak_check.h"

static void sleeper_wakeup(void* arg)
{
    DruxTestSleeper* s = (DruxTestSleeper*)arg;
    // Counted before the event is set, so a thread released by this wake-up already sees it in the
    // count.
    s->wakeups++;
    qthr_event_set(&s->event);
}

static void sleeper_prepare_wait(void* arg)
{
    // A wake-up that arrives after this reset leaves the event set, so the wait that follows
    // returns at once.
    qthr_event_reset(&((DruxTestSleeper*)arg)->event);
}

static void sleeper_wait(void* arg)
{
    qthr_event_wait(&((DruxTestSleeper*)arg)->event);
}

static void sleeper_finalize_wait(void* arg)
{
    ((DruxTestSleeper*)arg)->finalized++;
}

DruxTestSleeper::DruxTestSleeper()
{
    if (qthr_event_init(&event) != 0) {
        fprintf(stderr, "qthr_event_init failed\n");
        abort();
    }
}

DruxTestSleeper::~DruxTestSleeper()
{
    qthr_event_destroy(&event);
}

QrtsThrPrgrCallbacks DruxTestSleeper::callbacks()
{
    // The callbacks carry the sleeper's address, so it must outlive the registration.
    return {this, sleeper_wakeup, sleeper_prepare_wait, sleeper_wait, sleeper_finalize_wait};
}

// The thread starts here and uses the mutex, queue and flags at once, so thread_ must stay the
// last member declared.
DruxTestActor::DruxTestActor() : thread_([this] { loop(); }) {}

DruxTestActor::~DruxTestActor()
{
    {
        std::lock_guard<std::mutex> lock(mtx_);
        quit_ = true;
    }
    cnd_.notify_all();
    // Joined with the mutex released, since the loop needs it to finish the remaining jobs.
    thread_.join();
}

void DruxTestActor::post(std::function<void()> job)
{
    {
        std::lock_guard<std::mutex> lock(mtx_);
        jobs_.push_back(std::move(job));
        // Counts queued and executing jobs: two posts give 2, and wait() returns only when the
        // second job has ended, not when the queue is empty.
        running_++;
    }
    cnd_.notify_all();
}

void DruxTestActor::wait()
{
    std::unique_lock<std::mutex> lock(mtx_);
    // A job must not call this on its own actor: it counts itself, so the count would never reach
    // 0.
    cnd_.wait(lock, [this] { return running_ == 0; });
}

void DruxTestActor::loop()
{
    std::unique_lock<std::mutex> lock(mtx_);
    for (;;) {
        cnd_.wait(lock, [this] { return quit_ || !jobs_.empty(); });
        // Woken with an empty queue means quit_ is set; jobs still queued at that point run first.
        if (jobs_.empty())
            return;
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        // Jobs run unlocked because they may take the mutex themselves, as the registration jobs
        // do.
        lock.unlock();
        job();
        lock.lock();
        running_--;
        cnd_.notify_all();
    }
}

void DruxTestActor::post_register_managed(int pref_wakeup, int hand_off_waker)
{
    post([this, pref_wakeup, hand_off_waker] {
        QrtsThrPrgrCallbacks cb = sleeper.callbacks();
        QrtsThrPrgrData* data = qrts_thr_progress_register_managed_thread(nullptr, &cb, pref_wakeup, hand_off_waker);
        // Locked only after registration returns; holding the mutex while it waits for other
        // managed threads would block post() and wait().
        std::lock_guard<std::mutex> lock(mtx_);
        tpd = data;
    });
}

void DruxTestActor::post_register_scheduler(QrtsSchedulerData* sched, int no, int hand_off_waker)
{
    post([this, sched, no, hand_off_waker] {
        sched->type = QRTS_SCHED_TYPE_NORMAL;
        sched->no = no;
        qrts_set_scheduler_data(sched);
        QrtsThrPrgrCallbacks cb = sleeper.callbacks();
        QrtsThrPrgrData* data = qrts_thr_progress_register_managed_thread(sched, &cb, 0, hand_off_waker);
        std::lock_guard<std::mutex> lock(mtx_);
        tpd = data;
    });
}

void DruxTestActor::register_unmanaged()
{
    // Waits for the job, so tpd is set when this returns.
    run([this] {
        QrtsThrPrgrCallbacks cb = sleeper.callbacks();
        qrts_thr_progress_register_unmanaged_thread(&cb);
        tpd = qrts_thr_progress_data();
    });
}

// The child ends without the process's exit handlers: thread progress keeps
// its records for the life of the process, as the runtime does, and threads
// of the scenario may still wait for jobs. It checks for leaks itself. GoogleTest's own reports are
// silenced in a death-test child, so the child collects the failures of
// every thread and prints them on standard error, which the parent shows.
void drux_test_in_own_process(const std::function<void()>& body)
{
    EXPECT_EXIT(
        {
            ::testing::TestPartResultArray results;
            {
                ::testing::ScopedFakeTestPartResultReporter reporter(
                    ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
                body();
            }
            int failed = 0;
            for (int i = 0; i < results.size(); i++) {
                const ::testing::TestPartResult& r = results.GetTestPartResult(i);
                if (r.failed()) {
                    // Only zero or nonzero matters for the exit status, so 256 failures cannot
                    // wrap round to 0.
                    failed++;
                    fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "?", r.line_number(), r.message());
                }
            }
            // What the body allocated and did not free or keep by design.
            if (!drux_test_no_leaks())
                failed++;
            fflush(stdout);
            fflush(stderr);
            _exit(failed ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

QrtsThrPrgrData* drux_test_main_thread_leads(void)
{
    static QrtsThrPrgrData* tpd = [] {
        // Static because the registered callbacks keep pointing to it after the lambda returns.
        static DruxTestSleeper sleeper;
        qrts_thr_progress_init(0, 1, 0);
        QrtsThrPrgrCallbacks cb = sleeper.callbacks();
        return qrts_thr_progress_register_managed_thread(nullptr, &cb, 1, 0);
    }();
    return tpd;
}

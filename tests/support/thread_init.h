// The thread library's configuration in test programs: counting
// thread-creation callbacks and memory hooks, so that tests can see which
// hook set the library uses, and a fixed configuration so that they can
// exercise every kind of read/write mutex. The test main hands both to the
// runtime's layer start-up.
#pragma once

#include <atomic>
#include <functional>

#include "threads/include/internal/qthread.h"

// The configuration given to qthr_late_init: with more main threads than
// reader groups a frequent-read mutex uses reader groups and an
// extremely-frequent-read mutex has a slot per main thread.
#define DRUX_TEST_READER_GROUPS 2
#define DRUX_TEST_MAIN_THREADS 4

enum DruxTestQthrMem { DRUX_TEST_QTHR_STANDARD, DRUX_TEST_QTHR_SHORT_LIVED, DRUX_TEST_QTHR_LONG_LIVED };

// Blocks allocated and freed through each hook set.
extern std::atomic<long> drux_test_qthr_allocs[3];
extern std::atomic<long> drux_test_qthr_frees[3];

// Calls of the thread-creation callbacks; the prepare function's result is
// checked by the parent and child callbacks.
extern std::atomic<long> drux_test_qthr_prepares;
extern std::atomic<long> drux_test_qthr_parents;
extern std::atomic<long> drux_test_qthr_children;
extern std::atomic<long> drux_test_qthr_bad_prep_results;

extern const qthr_init_data drux_test_qthr_callbacks;
extern const qthr_late_init_data drux_test_qthr_late_data;

// A thread of the thread library running fn; joined by join() or at the
// latest by the destructor.
class DruxTestThread {
public:
    explicit DruxTestThread(std::function<void()> fn, const qthr_thr_opts* opts = nullptr);
    ~DruxTestThread();
    DruxTestThread(const DruxTestThread&) = delete;
    DruxTestThread& operator=(const DruxTestThread&) = delete;
    void join();

private:
    std::function<void()> fn_;
    qthr_tid tid_;
    bool joinable_ = false;
};

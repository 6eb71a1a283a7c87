/*
 * Supplies the thread library's hooks for test programs and a thread wrapper built on the library.
 * Each memory hook set is one instantiation of the same templates, whose index picks the counters
 * it updates. The creation callbacks pass a token from prepare to parent and child, which count
 * any other value as bad.
 */
#include "tests/support/thread_init.h"

#include <cstdio>
#include <cstdlib>

#include "threads/include/internal/qthread.h"

std::atomic<long> drux_test_qthr_allocs[3];
std::atomic<long> drux_test_qthr_frees[3];
std::atomic<long> drux_test_qthr_prepares;
std::atomic<long> drux_test_qthr_parents;
std::atomic<long> drux_test_qthr_children;
std::atomic<long> drux_test_qthr_bad_prep_results;

template <int Set>
static void* counting_alloc(size_t size)
{
    drux_test_qthr_allocs[Set]++;
    return malloc(size);
}

template <int Set>
static void* counting_realloc(void* ptr, size_t size)
{
    // Counters stay as they are: a resized block is still one block.
    return realloc(ptr, size);
}

template <int Set>
static void counting_free(void* ptr)
{
    drux_test_qthr_frees[Set]++;
    free(ptr);
}

// Only its address matters.
static char drux_test_prep_token;

static void* test_prepare(void)
{
    drux_test_qthr_prepares++;
    return &drux_test_prep_token;
}

static void test_parent(void* prep)
{
    drux_test_qthr_parents++;
    if (prep != &drux_test_prep_token)
        drux_test_qthr_bad_prep_results++;
}

static void test_child(void* prep)
{
    drux_test_qthr_children++;
    if (prep != &drux_test_prep_token)
        drux_test_qthr_bad_prep_results++;
}

const qthr_init_data drux_test_qthr_callbacks = {test_prepare, test_parent, test_child};

// One index for all three hooks keeps a set's allocations and frees in the same slot.
#define DRUX_TEST_HOOKS(set) {counting_alloc<set>, counting_realloc<set>, counting_free<set>}

const qthr_late_init_data drux_test_qthr_late_data = {
    DRUX_TEST_HOOKS(DRUX_TEST_QTHR_STANDARD), DRUX_TEST_HOOKS(DRUX_TEST_QTHR_SHORT_LIVED),
    DRUX_TEST_HOOKS(DRUX_TEST_QTHR_LONG_LIVED), DRUX_TEST_READER_GROUPS, DRUX_TEST_MAIN_THREADS};

#undef DRUX_TEST_HOOKS

DruxTestThread::DruxTestThread(std::function<void()> fn, const qthr_thr_opts* opts) : fn_(std::move(fn))
{
    auto body = [](void* arg) -> void* {
        ((DruxTestThread*)arg)->fn_();
        return nullptr;
    };
    // The new thread gets this object's address and may run before the constructor ends, so fn_ is
    // filled first. The object must outlive fn_'s run, which the destructor ensures only for a
    // thread that is not detached.
    int res = qthr_thr_create(&tid_, body, this, opts);
    if (res != 0) {
        fprintf(stderr, "qthr_thr_create failed: %d\n", res);
        abort();
    }
    joinable_ = !(opts && opts->detached);
}

DruxTestThread::~DruxTestThread()
{
    join();
}

void DruxTestThread::join()
{
    // Makes a second join, such as the destructor's after an explicit one, do nothing.
    if (joinable_) {
        qthr_thr_join(tid_, nullptr);
        joinable_ = false;
    }
}

// Threaded sides of the benchmarks' comparisons (bench_timing.h): threads of
// the thread library, created and prepared before the clock starts, released
// together, timed until the last one has ended.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_timing.h"
#include "threads/include/internal/qthread.h"

// The default thread count of threaded benchmarks: half the processors, so
// that the machine's other work does not decide the figures.
inline int bench_default_threads(void)
{
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online >= 2 ? (int)(online / 2) : 1;
}

template <typename Prep, typename Body>
struct BenchThreadRun {
    Prep* prepare;
    Body* body;
    std::atomic<int> ready{0};
    std::atomic<int> go{0};
};

template <typename Prep, typename Body>
struct BenchThread {
    BenchThreadRun<Prep, Body>* run;
    int no;
};

template <typename Prep, typename Body>
void* bench_thread_main(void* arg)
{
    BenchThread<Prep, Body>* t = (BenchThread<Prep, Body>*)arg;
    (*t->run->prepare)(t->no);
    // Release: what prepare set up is visible to the starter once it sees
    // every thread ready.
    t->run->ready.fetch_add(1, std::memory_order_release);
    // Acquire: pairs with the starter's release of go.
    while (!t->run->go.load(std::memory_order_acquire))
        ;
    (*t->run->body)(t->no);
    return nullptr;
}

// Runs prepare(no) and then body(no) on threads numbered 1..threads, and
// on_starter() on the calling thread once they are released; returns the
// nanoseconds from the release until on_starter has returned and every
// thread has ended.
template <typename Prep, typename Body, typename Starter>
double bench_run_threads(int threads, Prep prepare, Body body, Starter on_starter)
{
    BenchThreadRun<Prep, Body> run;
    run.prepare = &prepare;
    run.body = &body;
    std::vector<BenchThread<Prep, Body>> args(threads);
    std::vector<qthr_tid> tids(threads);
    for (int i = 0; i < threads; i++) {
        args[i] = {&run, i + 1};
        if (qthr_thr_create(&tids[i], bench_thread_main<Prep, Body>, &args[i], nullptr) != 0) {
            fprintf(stderr, "cannot create threads\n");
            exit(1);
        }
    }
    // Acquire: pairs with each thread's release of ready.
    while (run.ready.load(std::memory_order_acquire) != threads)
        ;
    double start = bench_wall_ns();
    // Release: the threads start after everything the starter set up.
    run.go.store(1, std::memory_order_release);
    on_starter();
    for (int i = 0; i < threads; i++)
        qthr_thr_join(tids[i], nullptr);
    return bench_wall_ns() - start;
}

template <typename Prep, typename Body>
double bench_run_threads(int threads, Prep prepare, Body body)
{
    return bench_run_threads(threads, prepare, body, [] {});
}

// Timing of the benchmarks: the project against the peer a user would pick,
// measured the same way everywhere.
//
// A comparison has two sides doing the same unit of work (or the row's note
// says what differs). Each side is first run with a growing repetition count
// until one call takes at least BENCH_ROUND_NS (bench_calibrate), which also
// warms caches, branch predictors and allocators. Then BENCH_ROUNDS rounds each run both
// sides once, the project first in even rounds and the peer first in odd ones,
// so that a drift of the machine's speed falls on both. Every round gives the
// ratio project time / peer time per unit: above 1 means the project is
// slower. The row reports the minimum and the median of those ratios and the
// median time per unit of each side.
//
// Every program prints its rows as tab-separated lines
//   case  peer  project-ns  peer-ns  min-ratio  median-ratio  note
// and context (thread counts, sizes) as lines starting with "#"; bench/run
// gathers them into one table.
#pragma once

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <type_traits>
#include <vector>

#include "base/qrts_base.h"

#define BENCH_ROUNDS 7
#define BENCH_ROUND_NS 20e6

inline double bench_clock_ns(clockid_t clock)
{
    timespec ts;
    clock_gettime(clock, &ts);
    return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

// Single-threaded work is timed by the processor time of its thread, so that
// time the machine gives to other programs is not counted; threaded work by
// the monotonic clock (bench_threads.h).
inline double bench_cpu_ns(void)
{
    return bench_clock_ns(CLOCK_THREAD_CPUTIME_ID);
}

inline double bench_wall_ns(void)
{
    return bench_clock_ns(CLOCK_MONOTONIC);
}

// Makes the compiler treat value as used and all memory as read and written,
// so that neither the work that made the value nor the reloading of inputs
// between repetitions can be optimised away.
template <typename T>
QRTS_FORCE_INLINE void bench_keep(const T& value)
{
    asm volatile("" : : "r,m"(value) : "memory");
}

// A side of a comparison: the unit of work as a callable without arguments
// (its result, if any, is kept live), timed by bench_cpu_ns, or a callable
// that does n units and returns the nanoseconds it measured itself (threaded
// sides, timed from releasing their threads to the last one's end:
// bench_threads.h).
template <typename F>
double bench_run_side(F& f, Uint n)
{
    if constexpr (std::is_invocable_v<F&, Uint>) {
        return f(n);
    } else {
        double start = bench_cpu_ns();
        for (Uint i = 0; i < n; i++) {
            if constexpr (std::is_void_v<std::invoke_result_t<F&>>)
                f();
            else
                bench_keep(f());
        }
        return bench_cpu_ns() - start;
    }
}

// The repetition count for which one call of f takes at least a round, and
// so long that what a call costs whatever its count (threads waking up, the
// machine running something else meanwhile) is small against it: doubling
// the count must nearly double the time. Calls of a second or more end the
// search.
template <typename F>
Uint bench_calibrate(F& f)
{
    Uint n = 1;
    double t = bench_run_side(f, n);
    for (;;) {
        if (t < BENCH_ROUND_NS / 16) {
            n *= 8;
            t = bench_run_side(f, n);
            continue;
        }
        double t2 = bench_run_side(f, 2 * n);
        if (t >= BENCH_ROUND_NS && t2 >= 1.8 * t)
            return n;
        n *= 2;
        if (t2 >= 1e9)
            return n;
        t = t2;
    }
}

struct BenchResult {
    double project_ns;  // median time per unit
    double peer_ns;
    double min_ratio;
    double median_ratio;
};

inline double bench_median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Compares project with peer (see above) and prints the row.
template <typename P, typename Q>
BenchResult bench_compare(const char* what, const char* peer_name, const char* note, P&& project, Q&& peer)
{
    Uint np = bench_calibrate(project);
    Uint nq = bench_calibrate(peer);
    std::vector<double> tp, tq, ratios;
    for (int round = 0; round < BENCH_ROUNDS; round++) {
        double p, q;
        if (round % 2 == 0) {
            p = bench_run_side(project, np) / (double)np;
            q = bench_run_side(peer, nq) / (double)nq;
        } else {
            q = bench_run_side(peer, nq) / (double)nq;
            p = bench_run_side(project, np) / (double)np;
        }
        tp.push_back(p);
        tq.push_back(q);
        ratios.push_back(p / q);
    }
    BenchResult r = {bench_median(tp), bench_median(tq), *std::min_element(ratios.begin(), ratios.end()),
                     bench_median(ratios)};
    printf("%s\t%s\t%.*f\t%.*f\t%.3f\t%.3f\t%s\n", what, peer_name, r.project_ns < 100 ? 1 : 0, r.project_ns,
           r.peer_ns < 100 ? 1 : 0, r.peer_ns, r.min_ratio, r.median_ratio, note ? note : "");
    fflush(stdout);
    return r;
}

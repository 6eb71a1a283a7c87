// Timing for the benchmarks: the monotonic clock and a per-call average.
#pragma once

#include <ctime>

#include "base/qrts_base.h"

inline double bench_now_ns(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

// Nanoseconds per call of f, repeating it until at least min_ns have passed
// (ten times more calls while a round takes under a tenth of that).
template <typename F>
double bench_time_per_op(double min_ns, F f)
{
    Uint reps = 1;
    for (;;) {
        double start = bench_now_ns();
        for (Uint i = 0; i < reps; i++)
            f();
        double elapsed = bench_now_ns() - start;
        if (elapsed >= min_ns)
            return elapsed / (double)reps;
        reps *= elapsed < min_ns / 10 ? 10 : 2;
    }
}

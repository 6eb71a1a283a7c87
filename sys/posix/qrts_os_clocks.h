// The operating system's clocks, as the time keeping reads them.
//
// Two clocks: a monotonic clock that does not advance while the machine is
// suspended (CLOCK_MONOTONIC here) and the real-time clock. Both are read in
// nanoseconds. The monotonic reading is also the perf counter of microstate
// accounting. A failing clock read ends the runtime.
#pragma once

#include "base/qrts_base.h"

// What the clock layer reports to the time keeping at start-up.
struct QrtsSysInitTimeResult {
    int have_os_monotonic_time;
    int have_corrected_os_monotonic_time;
    Sint64 os_monotonic_time_unit;  // ticks per second
    Sint64 sys_clock_resolution;
    Sint64 os_monotonic_time_resolution;  // per second
    const char* os_monotonic_time_func;
    const char* os_monotonic_time_clock_id;
    int os_monotonic_time_extended;
    Sint64 os_system_time_resolution;  // per second
    const char* os_system_time_func;
    const char* os_system_time_clock_id;
    int os_system_time_extended;
};

// A perf-counter reader.
typedef Uint64 (*QrtsSysPerfCounterFn)(void);

// Set by sys_init_time; written once at start-up before other threads read them.
extern Sint64 qrts_sys_clock_ticks_per_second;
extern QrtsSysPerfCounterFn qrts_sys_time_data__;
extern Uint64 qrts_sys_perf_counter_unit;

void sys_init_time(QrtsSysInitTimeResult* result);
void qrts_late_sys_init_time(void);

Sint64 qrts_os_monotonic_time(void);
Sint64 qrts_os_system_time(void);
void qrts_os_times(Sint64* monotonic, Sint64* system);
Uint64 qrts_sys_hrtime(void);

// Turns a clock_getres result into a resolution per second: 1000000000 / n
// for 0 seconds and n > 0 nanoseconds, 1 for a second or more, otherwise the
// default.
Sint64 qrts_sys_clock_resolution_per_second(Sint64 seconds, Sint64 nanoseconds, Sint64 fallback);

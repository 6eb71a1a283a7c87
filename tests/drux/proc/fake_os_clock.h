// A fake operating-system clock layer for the time tests: it replaces the
// clock file of the runtime (every symbol it defines), and a test moves the
// monotonic and the system clock by hand. Include it in one file of a test
// program.
#pragma once

#include "sys/posix/qrts_os_clocks.h"

struct FakeOsClock {
    Sint64 monotonic = 5000000000;  // ns
    Sint64 system = 1700000000000000000;
    int corrected = 0;  // the OS monotonic clock is already corrected
    // Both clocks advance together.
    void advance(Sint64 ns)
    {
        monotonic += ns;
        system += ns;
    }
};
inline FakeOsClock fake_clock;

Sint64 qrts_sys_clock_ticks_per_second = 100;
QrtsSysPerfCounterFn qrts_sys_time_data__ = qrts_sys_hrtime;
Uint64 qrts_sys_perf_counter_unit = 1000000000;

void sys_init_time(QrtsSysInitTimeResult* r)
{
    *r = QrtsSysInitTimeResult{1,       fake_clock.corrected, 1000000000, 1, 1000000000, "clock_gettime",
                               "FAKE_MONOTONIC", 0, 1000000000, "clock_gettime", "FAKE_REALTIME", 0};
}
void qrts_late_sys_init_time(void) {}
Sint64 qrts_os_monotonic_time(void) { return fake_clock.monotonic; }
Sint64 qrts_os_system_time(void) { return fake_clock.system; }
void qrts_os_times(Sint64* m, Sint64* s)
{
    *m = fake_clock.monotonic;
    *s = fake_clock.system;
}
Uint64 qrts_sys_hrtime(void) { return (Uint64)fake_clock.monotonic; }
Sint64 qrts_sys_clock_resolution_per_second(Sint64 s, Sint64 ns, Sint64 fallback) { return fallback; }

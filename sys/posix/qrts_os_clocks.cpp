// OS clocks. The monotonic clock is CLOCK_MONOTONIC: it never decreases and,
// on this system, does not count time spent suspended.
#include "sys/posix/qrts_os_clocks.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "sys/posix/qrts_exit.h"

// Reads the monotonic and real-time clocks through clock_gettime and folds each reading into one
// signed 64-bit count of nanoseconds. sys_init_time publishes the tick rate and the perf counter
// in globals, and fills the caller's record with the units and resolutions of both clocks, so it
// has to run before the globals are used. A reader whose clock fails ends the runtime through
// clock_failed instead of returning an error.
#define QRTS_MONOTONIC_CLOCK CLOCK_MONOTONIC
#define QRTS_MONOTONIC_CLOCK_NAME "CLOCK_MONOTONIC"
#define QRTS_NSEC_PER_SEC 1000000000LL

Sint64 qrts_sys_clock_ticks_per_second QRTS_LOW_WRITE;
QrtsSysPerfCounterFn qrts_sys_time_data__ QRTS_LOW_WRITE;
Uint64 qrts_sys_perf_counter_unit QRTS_LOW_WRITE;

QRTS_NORETURN static void clock_failed(const char* clock_name, int err)
{
    qrts_exit(QRTS_EXIT_ABORT, "clock_gettime(%s, _) failed: %s (%d)\n", clock_name,
              err ? strerror(err) : "unknown", err);
}

// Reads a clock; returns 0 or the error number.
static int read_clock(clockid_t id, Sint64* nanoseconds)
{
    struct timespec ts;
    // On failure the caller's variable is left unwritten. A reading of 5 s and 20 ns becomes
    // 5000000020.
    if (clock_gettime(id, &ts) != 0)
        return errno;
    *nanoseconds = (Sint64)ts.tv_sec * QRTS_NSEC_PER_SEC + ts.tv_nsec;
    return 0;
}

// A step of 1 ns gives 1000000000 per second and one of 4000000 ns gives 250; the division drops
// any remainder. Zero seconds with zero nanoseconds, or a negative count, ends at the fallback.
Sint64 qrts_sys_clock_resolution_per_second(Sint64 seconds, Sint64 nanoseconds, Sint64 fallback)
{
    if (seconds == 0 && nanoseconds > 0)
        return QRTS_NSEC_PER_SEC / nanoseconds;
    if (seconds >= 1)
        return 1;
    return fallback;
}

static Sint64 clock_resolution(clockid_t id)
{
    struct timespec ts;
    // A clock that can't tell its resolution is reported as having nanosecond steps; this isn't
    // fatal, unlike a failed reading.
    if (clock_getres(id, &ts) != 0)
        return QRTS_NSEC_PER_SEC;
    return qrts_sys_clock_resolution_per_second(ts.tv_sec, ts.tv_nsec, QRTS_NSEC_PER_SEC);
}

void sys_init_time(QrtsSysInitTimeResult* result)
{
    long ticks = sysconf(_SC_CLK_TCK);
    if (ticks < 0)
        qrts_exit(QRTS_EXIT_ABORT, "Can't get clock ticks/sec\n");
    qrts_sys_clock_ticks_per_second = ticks;
    // The counter function and its unit belong together: qrts_sys_hrtime counts nanoseconds, hence
    // 1000000000 units per second.
    qrts_sys_time_data__ = qrts_sys_hrtime;
    qrts_sys_perf_counter_unit = QRTS_NSEC_PER_SEC;

    result->have_os_monotonic_time = 1;
    result->have_corrected_os_monotonic_time = 0;
    result->os_monotonic_time_unit = QRTS_NSEC_PER_SEC;
    result->sys_clock_resolution = 1;
    result->os_monotonic_time_resolution = clock_resolution(QRTS_MONOTONIC_CLOCK);
    result->os_monotonic_time_func = "clock_gettime";
    result->os_monotonic_time_clock_id = QRTS_MONOTONIC_CLOCK_NAME;
    result->os_monotonic_time_extended = 0;
    result->os_system_time_resolution = clock_resolution(CLOCK_REALTIME);
    result->os_system_time_func = "clock_gettime";
    result->os_system_time_clock_id = "CLOCK_REALTIME";
    result->os_system_time_extended = 0;
}

void qrts_late_sys_init_time(void)
{
}

Sint64 qrts_os_monotonic_time(void)
{
    Sint64 t = 0;
    int err = read_clock(QRTS_MONOTONIC_CLOCK, &t);
    if (QRTS_UNLIKELY(err))
        clock_failed(QRTS_MONOTONIC_CLOCK_NAME, err);
    return t;
}

Sint64 qrts_os_system_time(void)
{
    Sint64 t = 0;
    int err = read_clock(CLOCK_REALTIME, &t);
    if (QRTS_UNLIKELY(err))
        clock_failed("CLOCK_REALTIME", err);
    return t;
}

void qrts_os_times(Sint64* monotonic, Sint64* system)
{
    // Both clocks are read before either error is looked at, which keeps the two readings close
    // together in time.
    int mon_err = read_clock(QRTS_MONOTONIC_CLOCK, monotonic);
    int sys_err = read_clock(CLOCK_REALTIME, system);
    if (QRTS_UNLIKELY(mon_err))
        clock_failed(QRTS_MONOTONIC_CLOCK_NAME, mon_err);
    if (QRTS_UNLIKELY(sys_err))
        clock_failed("CLOCK_REALTIME", sys_err);
}

Uint64 qrts_sys_hrtime(void)
{
    return (Uint64)qrts_os_monotonic_time();
}

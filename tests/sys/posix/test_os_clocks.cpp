// The OS clocks.
#include <gtest/gtest.h>

#include "sys/posix/qrts_os_clocks.h"

// Checks the resolution arithmetic on fixed inputs, then what sys_init_time reports and sets, then
// the order of successive clock readings.
TEST(OsClocks, ResolutionRule)
{
    // The first two arguments act as seconds and nanoseconds: 1000 ns gives 1000000000 / 1000 =
    // 1000000 per second. When both are 0 the third is returned.
    EXPECT_EQ(qrts_sys_clock_resolution_per_second(0, 1, 7), 1000000000);
    EXPECT_EQ(qrts_sys_clock_resolution_per_second(0, 1000, 7), 1000000);
    EXPECT_EQ(qrts_sys_clock_resolution_per_second(1, 0, 7), 1);
    EXPECT_EQ(qrts_sys_clock_resolution_per_second(0, 0, 7), 7);
}

TEST(OsClocks, InitReport)
{
    QrtsSysInitTimeResult r;
    sys_init_time(&r);
    EXPECT_EQ(r.have_os_monotonic_time, 1);
    EXPECT_EQ(r.have_corrected_os_monotonic_time, 0);
    EXPECT_EQ(r.os_monotonic_time_unit, 1000000000);
    EXPECT_GE(r.os_monotonic_time_resolution, 1);
    EXPECT_STREQ(r.os_system_time_clock_id, "CLOCK_REALTIME");
    EXPECT_GT(qrts_sys_clock_ticks_per_second, 0);
    EXPECT_EQ(qrts_sys_perf_counter_unit, 1000000000u);
    // ASSERT ends the test here, so the call through the pointer below is not reached with null.
    ASSERT_NE(qrts_sys_time_data__, nullptr);
    EXPECT_GT(qrts_sys_time_data__(), 0u);
}

TEST(OsClocks, MonotonicNeverDecreases)
{
    Sint64 last = qrts_os_monotonic_time();
    for (int i = 0; i < 10000; i++) {
        Sint64 now = qrts_os_monotonic_time();
        ASSERT_GE(now, last);
        last = now;
    }
    Sint64 mono, sys;
    qrts_os_times(&mono, &sys);
    EXPECT_GE(mono, last);
    // The real-time clock is past 2020 in nanoseconds since the epoch.
    EXPECT_GT(sys, 1577836800LL * 1000000000LL);
    EXPECT_GE(qrts_os_system_time(), sys);
}

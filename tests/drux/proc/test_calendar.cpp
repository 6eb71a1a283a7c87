// Calendar conversions and the native-code unit conversion: tables of
// dates around leap years, the epoch and negative times, the date limits,
// and rounding between units.
#include <gtest/gtest.h>

#include <vector>

#include "drux/proc/qrts_time_util.h"

namespace {

// Tests the conversions between seconds since 1970 and calendar fields, the local-time
// conversions, and the scaling of time units for native code. DateTime gathers the six fields that
// the conversions take or fill one by one, so that a whole date can be compared and printed at
// once. Expected values are written out case by case, apart from the round trip, which feeds the
// output of one conversion into its inverse.
struct DateTime {
    Sint y, mo, d, h, mi, s;
    bool operator==(const DateTime&) const = default;
};

std::ostream& operator<<(std::ostream& os, const DateTime& t)
{
    return os << t.y << "-" << t.mo << "-" << t.d << " " << t.h << ":" << t.mi << ":" << t.s;
}

// A failed check here does not stop the test: the fields are returned as they stand, zero where
// nothing was filled in.
DateTime univ(Sint64 secs)
{
    DateTime t{};
    EXPECT_EQ(seconds_to_univ(secs, &t.y, &t.mo, &t.d, &t.h, &t.mi, &t.s), 1);
    return t;
}

TEST(Calendar, SecondsToUniversalTime)
{
    // Times before 1970 round down to a whole day: -86401 is day -2 with 86399 seconds left over,
    // hence 1969-12-30 23:59:59. Rows 86400 seconds apart show the leap rule: in 2100 one such
    // step goes from 28 February to 1 March.
    const std::vector<std::pair<Sint64, DateTime>> cases = {
        {0, {1970, 1, 1, 0, 0, 0}},
        {-1, {1969, 12, 31, 23, 59, 59}},
        {-86400, {1969, 12, 31, 0, 0, 0}},
        {-86401, {1969, 12, 30, 23, 59, 59}},
        {951782400, {2000, 2, 29, 0, 0, 0}},   // 400-year leap day
        {951868800, {2000, 3, 1, 0, 0, 0}},
        {4107542400, {2100, 3, 1, 0, 0, 0}},   // 2100 has no leap day
        {4107456000, {2100, 2, 28, 0, 0, 0}},
        {-2208988800, {1900, 1, 1, 0, 0, 0}},
        {-5364662400, {1800, 1, 1, 0, 0, 0}},
        {-11670998400, {1600, 2, 29, 0, 0, 0}},
        {-11670912000, {1600, 3, 1, 0, 0, 0}},
        {-62167219200, {0, 1, 1, 0, 0, 0}},
        {-62167219201, {-1, 12, 31, 23, 59, 59}},
        {253402300799, {9999, 12, 31, 23, 59, 59}},
    };
    for (const auto& [secs, want] : cases)
        EXPECT_EQ(univ(secs), want) << secs;
}

TEST(Calendar, UniversalTimeToSecondsRoundTrips)
{
    // Every day boundary from 1600 to beyond 2400, at a step that hits every
    // day of the year over the run, comes back unchanged.
    for (Sint64 secs = -11676096000; secs < 13569465600; secs += 86400 * 7 + 3661) {
        // The step is 7 days, 1 hour, 1 minute and 1 second, so the time of day shifts along with
        // the date. The run starts at 1600-01-01, the earliest date univ_to_seconds accepts.
        DateTime t = univ(secs);
        Sint64 back = 0;
        ASSERT_TRUE(univ_to_seconds(t.y, t.mo, t.d, t.h, t.mi, t.s, &back)) << t;
        ASSERT_EQ(back, secs) << t;
    }
}

TEST(Calendar, ValidDates)
{
    struct Case {
        DateTime t;
        bool valid;
    };
    // Accepted years run from 1600 to 2147483646, one below the largest signed 32-bit integer.
    const std::vector<Case> cases = {
        {{1970, 1, 1, 0, 0, 0}, true},    {{1600, 1, 1, 0, 0, 0}, true},   {{1599, 12, 31, 23, 59, 59}, false},
        {{1900, 2, 29, 0, 0, 0}, false},  {{2000, 2, 29, 0, 0, 0}, true},  {{1600, 2, 29, 0, 0, 0}, true},
        {{2023, 2, 29, 0, 0, 0}, false},  {{2024, 4, 31, 0, 0, 0}, false}, {{2024, 13, 1, 0, 0, 0}, false},
        {{2024, 0, 1, 0, 0, 0}, false},   {{2024, 1, 0, 0, 0, 0}, false},  {{2024, 1, 1, 24, 0, 0}, false},
        {{2024, 1, 1, 0, 60, 0}, false},  {{2024, 1, 1, 0, 0, 60}, false}, {{2147483646, 12, 31, 0, 0, 0}, true},
        {{2147483647, 1, 1, 0, 0, 0}, false},
    };
    for (const Case& c : cases) {
        Sint64 secs = 0;
        EXPECT_EQ(univ_to_seconds(c.t.y, c.t.mo, c.t.d, c.t.h, c.t.mi, c.t.s, &secs), c.valid) << c.t;
    }
    // Starts at 1 because the expected result is 0: an untouched variable would otherwise pass.
    Sint64 secs = 1;
    ASSERT_TRUE(univ_to_seconds(1970, 1, 1, 0, 0, 0, &secs));
    EXPECT_EQ(secs, 0);
}

TEST(Calendar, LocalTimeBounds)
{
    // In UTC local time is universal time; 1969-12-31 23:59:59 is -1,
    // which mktime also uses for failure.
    setenv("TZ", "UTC", 1);
    DateTime t{1969, 12, 31, 23, 59, 59};
    ASSERT_EQ(local_to_univ(&t.y, &t.mo, &t.d, &t.h, &t.mi, &t.s, 0), 1);
    EXPECT_EQ(t, (DateTime{1969, 12, 31, 23, 59, 59}));
    t = {2001, 2, 3, 4, 5, 6};
    ASSERT_EQ(univ_to_local(&t.y, &t.mo, &t.d, &t.h, &t.mi, &t.s), 1);
    EXPECT_EQ(t, (DateTime{2001, 2, 3, 4, 5, 6}));
    for (Sint year : {1901, 1600}) {
        DateTime u{year, 12, 31, 0, 0, 0};
        EXPECT_EQ(local_to_univ(&u.y, &u.mo, &u.d, &u.h, &u.mi, &u.s, 0), 0) << year;
        EXPECT_EQ(univ_to_local(&u.y, &u.mo, &u.d, &u.h, &u.mi, &u.s), 0) << year;
    }
    // 2001 is no leap year. mktime alone would normalise this date to 1 March, so the result 0
    // shows that the day is checked.
    DateTime bad{2001, 2, 29, 0, 0, 0};
    EXPECT_EQ(local_to_univ(&bad.y, &bad.mo, &bad.d, &bad.h, &bad.mi, &bad.s, 0), 0);
}

TEST(Calendar, NativeUnitConversionRoundsDown)
{
    struct Case {
        Sint64 value;
        int from, to;
        Sint64 want;
    };
    // Going to a coarser unit rounds down, while C++ division truncates towards zero: -1001 ms
    // must give -2 s, not -1. The INT64_MIN row subtracts 1 for the same reason, as its quotient
    // leaves a remainder of -808.
    const std::vector<Case> cases = {
        {-1, QRTS_NAPI_NSEC, QRTS_NAPI_SEC, -1},
        {1999, QRTS_NAPI_MSEC, QRTS_NAPI_SEC, 1},
        {-1000, QRTS_NAPI_MSEC, QRTS_NAPI_SEC, -1},
        {-1001, QRTS_NAPI_MSEC, QRTS_NAPI_SEC, -2},
        {-999999, QRTS_NAPI_USEC, QRTS_NAPI_SEC, -1},
        {7, QRTS_NAPI_SEC, QRTS_NAPI_NSEC, 7000000000},
        {-7, QRTS_NAPI_MSEC, QRTS_NAPI_USEC, -7000},
        {5, QRTS_NAPI_USEC, QRTS_NAPI_USEC, 5},
        {INT64_MIN, QRTS_NAPI_NSEC, QRTS_NAPI_USEC, INT64_MIN / 1000 - 1},
        {INT64_MAX, QRTS_NAPI_NSEC, QRTS_NAPI_SEC, INT64_MAX / 1000000000},
        // Values that the finer unit cannot hold are refused.
        {INT64_MAX / 1000 + 1, QRTS_NAPI_MSEC, QRTS_NAPI_USEC, QRTS_NAPI_TIME_ERROR},
        {INT64_MIN / 1000000000 - 1, QRTS_NAPI_SEC, QRTS_NAPI_NSEC, QRTS_NAPI_TIME_ERROR},
        {1, 4, QRTS_NAPI_SEC, QRTS_NAPI_TIME_ERROR},
        {1, QRTS_NAPI_SEC, -1, QRTS_NAPI_TIME_ERROR},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qrts_napi_convert_time_unit(c.value, c.from, c.to), c.want) << c.value << " " << c.from << "->" << c.to;
}

TEST(Calendar, ClockReadingsNeedAScheduler)
{
    // The test thread is not a scheduler, so both calls return the error value even though the
    // unit is valid.
    EXPECT_EQ(qrts_napi_monotonic_time(QRTS_NAPI_SEC), QRTS_NAPI_TIME_ERROR);
    EXPECT_EQ(qrts_napi_time_offset(QRTS_NAPI_SEC), QRTS_NAPI_TIME_ERROR);
}

}  // namespace

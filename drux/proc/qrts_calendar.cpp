// Calendar conversions: the wall clock in local time and UTC, POSIX seconds
// to and from UTC dates (proleptic Gregorian calendar), local time to and
// from UTC through the C library's time-zone rules.
#include <ctime>

#include "drux/proc/qrts_time_util.h"
#include "sys/posix/qrts_os_clocks.h"
#include "sys/posix/qrts_time2posix.h"

#define SECS_PER_DAY 86400
// Days from 1 March of year 0 to 1 January 1970.
#define DAYS_0000_03_01_TO_EPOCH 719468
// Days from 1 January 1600 to 1 January 1970.
#define DAYS_1600_TO_EPOCH 135140
#define MIN_POSIX_YEAR 1600
#define MIN_LOCAL_YEAR 1902
#define MAX_YEAR 2147483646

static const int month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

static bool is_leap_year(Sint y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

static bool valid_date_time(Sint min_year, Sint year, Sint month, Sint day, Sint hour, Sint minute, Sint second)
{
    if (year < min_year || year > MAX_YEAR || month < 1 || month > 12 || day < 1)
        return false;
    Sint days = month_days[month - 1] + (month == 2 && is_leap_year(year));
    return day <= days && hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
}

static void broken_down(const struct tm* tm, int* year, int* month, int* day, int* hour, int* minute, int* second)
{
    *year = tm->tm_year + 1900;
    *month = tm->tm_mon + 1;
    *day = tm->tm_mday;
    *hour = tm->tm_hour;
    *minute = tm->tm_min;
    *second = tm->tm_sec;
}

static void now_tm(struct tm* tm, bool local)
{
    time_t t = (time_t)(qrts_os_system_time() / 1000000000);
    if (local) {
        tzset();
        localtime_r(&t, tm);
    } else {
        gmtime_r(&t, tm);
    }
}

void get_time(int* hour, int* minute, int* second)
{
    struct tm tm;
    int y, mo, d;
    now_tm(&tm, true);
    broken_down(&tm, &y, &mo, &d, hour, minute, second);
}

void get_date(int* year, int* month, int* day)
{
    struct tm tm;
    int h, mi, s;
    now_tm(&tm, true);
    broken_down(&tm, year, month, day, &h, &mi, &s);
}

void get_localtime(int* year, int* month, int* day, int* hour, int* minute, int* second)
{
    struct tm tm;
    now_tm(&tm, true);
    broken_down(&tm, year, month, day, hour, minute, second);
}

void get_universaltime(int* year, int* month, int* day, int* hour, int* minute, int* second)
{
    struct tm tm;
    now_tm(&tm, false);
    broken_down(&tm, year, month, day, hour, minute, second);
}

// Floor division and the matching remainder.
static Sint64 floor_div(Sint64 a, Sint64 b)
{
    Sint64 q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

int seconds_to_univ(Sint64 seconds, Sint* year, Sint* month, Sint* day, Sint* hour, Sint* minute, Sint* second)
{
    Sint64 r = seconds % SECS_PER_DAY;
    if (r < 0)
        r += SECS_PER_DAY;
    *hour = (Sint)(r / 3600);
    *minute = (Sint)((r % 3600) / 60);
    *second = (Sint)(r % 60);

    // Days since 1 March of year 0, so that the leap day ends each year.
    // Divisions round down, so that days before that date (negative g) get
    // their years right too.
    Sint64 g = floor_div(seconds, SECS_PER_DAY) + DAYS_0000_03_01_TO_EPOCH;
    Sint64 y = floor_div(10000 * g + 14780, 3652425);
    Sint64 ddd = g - (365 * y + floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400));
    if (ddd < 0) {
        y--;
        ddd = g - (365 * y + floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400));
    }
    Sint64 mi = (100 * ddd + 52) / 3060;
    *month = (Sint)((mi + 2) % 12 + 1);
    *year = (Sint)(y + (mi + 2) / 12);
    *day = (Sint)(ddd - (mi * 306 + 5) / 10 + 1);
    return 1;
}

// Days from 1 January 1600 to 1 January of year.
static Sint64 days_from_1600(Sint year)
{
    Sint64 n = year - 1600;
    Sint64 y = year - 1;
    // Leap years in 1600 .. year-1: those divisible by 4, less by 100,
    // plus by 400 (1600 itself is one).
    Sint64 leaps = (y / 4 - 399) - (y / 100 - 15) + (y / 400 - 3);
    return 365 * n + leaps;
}

bool univ_to_seconds(Sint year, Sint month, Sint day, Sint hour, Sint minute, Sint second, Sint64* seconds)
{
    if (!valid_date_time(MIN_POSIX_YEAR, year, month, day, hour, minute, second))
        return false;
    Sint64 days = days_from_1600(year);
    for (Sint m = 1; m < month; m++)
        days += month_days[m - 1];
    if (month > 2 && is_leap_year(year))
        days++;
    days += day - 1 - DAYS_1600_TO_EPOCH;
    *seconds = days * SECS_PER_DAY + hour * 3600 + minute * 60 + second;
    return true;
}

int local_to_univ(Sint* year, Sint* month, Sint* day, Sint* hour, Sint* minute, Sint* second, int isdst)
{
    if (!valid_date_time(MIN_LOCAL_YEAR, *year, *month, *day, *hour, *minute, *second))
        return 0;
    tzset();
    struct tm tm = {};
    tm.tm_year = (int)(*year - 1900);
    tm.tm_mon = (int)(*month - 1);
    tm.tm_mday = (int)*day;
    tm.tm_hour = (int)*hour;
    tm.tm_min = (int)*minute;
    tm.tm_sec = (int)*second;
    tm.tm_isdst = daylight ? isdst : 0;
    struct tm probe = tm;
    time_t t = mktime(&tm);
    if (t == (time_t)-1) {
        // -1 is also the time one second before the epoch: accept it when
        // the second before converts to -2.
        probe.tm_sec -= 1;
        if (mktime(&probe) != (time_t)-2)
            return 0;
    }
    t = qrts_time2posix(t);
    struct tm out;
    if (!gmtime_r(&t, &out))
        return 0;
    int y, mo, d, h, mi, s;
    broken_down(&out, &y, &mo, &d, &h, &mi, &s);
    *year = y;
    *month = mo;
    *day = d;
    *hour = h;
    *minute = mi;
    *second = s;
    return 1;
}

int univ_to_local(Sint* year, Sint* month, Sint* day, Sint* hour, Sint* minute, Sint* second)
{
    Sint64 seconds;
    if (*year < MIN_LOCAL_YEAR || !univ_to_seconds(*year, *month, *day, *hour, *minute, *second, &seconds))
        return 0;
    time_t t = qrts_posix2time((time_t)seconds);
    tzset();
    struct tm out;
    if (!localtime_r(&t, &out))
        return 0;
    int y, mo, d, h, mi, s;
    broken_down(&out, &y, &mo, &d, &h, &mi, &s);
    *year = y;
    *month = mo;
    *day = d;
    *hour = h;
    *minute = mi;
    *second = s;
    return 1;
}

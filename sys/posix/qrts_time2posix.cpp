// The system's time_t is POSIX time: no leap seconds to add or take away.
#include "sys/posix/qrts_time2posix.h"

time_t qrts_time2posix(time_t t)
{
    return t;
}

time_t qrts_posix2time(time_t t)
{
    return t;
}

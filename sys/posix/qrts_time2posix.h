// Conversions between the system's time_t and POSIX seconds. Where the
// system counts leap seconds in its time_t they differ; here the system's
// time_t is POSIX time, so both are the identity. Calendar conversions call
// them at the points where the two scales meet.
#pragma once

#include <ctime>

time_t qrts_time2posix(time_t t);
time_t qrts_posix2time(time_t t);

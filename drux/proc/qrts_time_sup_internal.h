// What the files of time keeping share among themselves: the clock layer's
// report and the now-style time stamp state.
#pragma once

#include "sys/posix/qrts_os_clocks.h"
#include "threads/include/internal/qthr_atomic.h"

// The clock layer's report; written once on the main thread at start-up.
extern QrtsSysInitTimeResult qrts_sys_time_report;

struct QrtsSchedulerData;

// The function that produces the internal monotonic time, chosen at
// start-up (see qrts_time_correction.cpp).
typedef Sint64 (*QrtsGetTimeFn)(QrtsSchedulerData* esdp);
extern QrtsGetTimeFn qrts_get_time_fn;

// The last now-style value handed out, in microseconds on the system-time
// scale; set by start-up to the initial offset in microseconds.
extern qthr_atomic qrts_time_last_now_us;

// The remembered values of the statistics clocks; made at start-up.
void qrts_init_time_statistics(void);

// The early part of time keeping that start-up needs before the flags are
// checked: what the operating system's clocks offer.
#pragma once

#include "base/qrts_base.h"

// Time warp modes.
#define QRTS_NO_TIME_WARP_MODE 0
#define QRTS_SINGLE_TIME_WARP_MODE 1
#define QRTS_MULTI_TIME_WARP_MODE 2

// Asks the clock layer what it offers and keeps its report (early start-up,
// before the flags are read).
void qrts_init_sys_time_sup(void);

// True unless time correction is asked for and there is no OS monotonic clock.
bool qrts_check_time_adj_support(int time_correction, int time_warp_mode);

struct QrtsSchedulerData;

// The internal monotonic time in nanoseconds: 1000000000 at start-up, never
// going backwards. esdp: the calling scheduler's data, or null to look it
// up. Timer positions are this time in milliseconds, and the poll sets'
// timeouts are given in it.
Sint64 qrts_get_monotonic_time(QrtsSchedulerData* esdp);

// Time keeping: the monotonic time, the time offset and the time warp modes.
//
// Scales, all in native units (nanoseconds):
//   - internal monotonic time: 1000000000 at start-up, never going backwards,
//     at most QRTS_MONOTONIC_END. Timer positions are this time in ms.
//   - the monotonic time programs see: internal - QRTS_MONOTONIC_OFFSET.
//   - the time offset (internal): system time = internal monotonic + offset;
//     programs see offset + QRTS_MONOTONIC_OFFSET.
//
// The warp mode decides how the offset may change: never (no_time_warp; the
// monotonic time is steered towards the system time instead), once when it
// is finalised (single_time_warp), or whenever the system time moves
// (multi_time_warp). With time correction the monotonic time follows the OS
// monotonic clock, steered by at most 20/2048; without it, the monotonic
// time is built from the system clock and stands still while that clock is
// behind the highest value handed out.
#pragma once

#include "base/qrts_base.h"
#include "drux/proc/qrts_process.h"
#include "drux/qmb_term.h"

// Time warp modes.
#define QRTS_NO_TIME_WARP_MODE 0
#define QRTS_SINGLE_TIME_WARP_MODE 1
#define QRTS_MULTI_TIME_WARP_MODE 2

// Time-offset states.
#define QRTS_TIME_OFFSET_PRELIMINARY 0
#define QRTS_TIME_OFFSET_FINAL 1
#define QRTS_TIME_OFFSET_VOLATILE 2

#define QRTS_NATIVE_PER_SEC ((Sint64)1000000000)
#define QRTS_MONOTONIC_BEGIN ((Sint64)1000000000)
#define QRTS_MONOTONIC_END ((Sint64)9223372036000000000)
#define QRTS_MONOTONIC_OFFSET ((Sint64)576460753000000000)
#define QRTS_MONOTONIC_OFFSET_MS ((Sint64)576460753000)

struct QrtsSchedulerData;
struct QrtsMonitor;

// Asks the clock layer what it offers and keeps its report (early start-up,
// before the flags are read).
void qrts_init_sys_time_sup(void);

// True unless time correction is asked for and there is no OS monotonic clock.
bool qrts_check_time_adj_support(int time_correction, int time_warp_mode);

// Starts time keeping with the chosen settings (start-up, once, before any
// scheduler starts): the timer pre-allocators, the locks, the correction
// thresholds and periods, the offset and the clock. Returns the clock-tick
// resolution in milliseconds (1).
int qrts_init_time_sup(int time_correction, int time_warp_mode);
// The start-up step around qrts_init_time_sup: a resolution other than 1 ms
// stops the runtime.
void qrts_init_time(int time_correction, int time_warp_mode);
void qrts_late_init_time_sup(void);
// Per normal scheduler, on its thread: its timer wheel and timer service;
// scheduler 1 also starts the periodic correction check.
void qrts_sched_init_time_sup(QrtsSchedulerData* esdp);

// The internal monotonic time. esdp: the calling scheduler's data, or null
// to look it up. On a scheduler thread a value below the last one returned
// there stops the runtime.
Sint64 qrts_get_monotonic_time(QrtsSchedulerData* esdp);
// The internal time offset.
Sint64 qrts_get_time_offset(void);

int qrts_time_warp_mode(void);
int qrts_time_offset_state(void);
int qrts_has_time_correction(void);
// Makes a preliminary offset final; returns the state before the call.
int qrts_finalize_time_offset(void);

// Adds or removes a time-offset monitor (its origin half, owned by the
// monitoring process). Every offset change sends the monitor's process
// {'CHANGE', Ref, time_offset, clock_service, NewOffset}.
void qrts_monitor_time_offset(QrtsMonitor* mon);
void qrts_demonitor_time_offset(QrtsMonitor* mon);

// The first and the last monotonic time programs can see (native units);
// the end is a bignum on p's heap.
Term qrts_get_monotonic_start_time(void);
Term qrts_get_monotonic_end_time(process* p);
// [{Key, Value}] lists describing the clocks, built on p's heap.
Term qrts_monotonic_time_source(process* p);
Term qrts_system_time_source(process* p);

// The ceiling of a monotonic time in ms (timer positions round up, so a
// timer never fires early); the truncated form is plain division.
QRTS_FORCE_INLINE Sint64 qrts_monotonic_ms_ceil(Sint64 t) { return (t - 1) / 1000000 + 1; }

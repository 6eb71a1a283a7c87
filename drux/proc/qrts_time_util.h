// The time built-in functions and their helpers: clock readings in the
// units programs name, now-style time stamps, calendar conversions, the
// statistics clocks and the time functions of the native-code API.
#pragma once

#include "base/qrts_base.h"
#include "drux/proc/qrts_process.h"
#include "drux/qmb_term.h"
#include "drux/term/qrts_code_info.h"

// Built-in functions.
Term monotonic_time_0(process* p, Term* args, QrtsCodePtr I = nullptr);
Term monotonic_time_1(process* p, Term* args, QrtsCodePtr I = nullptr);
Term system_time_0(process* p, Term* args, QrtsCodePtr I = nullptr);
Term system_time_1(process* p, Term* args, QrtsCodePtr I = nullptr);
Term time_offset_0(process* p, Term* args, QrtsCodePtr I = nullptr);
Term time_offset_1(process* p, Term* args, QrtsCodePtr I = nullptr);
Term timestamp_0(process* p, Term* args, QrtsCodePtr I = nullptr);
Term os_system_time_0(process* p, Term* args, QrtsCodePtr I = nullptr);
Term os_system_time_1(process* p, Term* args, QrtsCodePtr I = nullptr);
Term os_perf_counter_0(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qrts_internal_time_unit_0(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qrts_internal_perf_counter_unit_0(process* p, Term* args, QrtsCodePtr I = nullptr);

// Wall-clock readings in local time (after tzset) or UTC.
void get_time(int* hour, int* minute, int* second);
void get_date(int* year, int* month, int* day);
void get_localtime(int* year, int* month, int* day, int* hour, int* minute, int* second);
void get_universaltime(int* year, int* month, int* day, int* hour, int* minute, int* second);

// Calendar conversions. Years count from year 0 of the proleptic Gregorian
// calendar; months and days from 1.
// POSIX seconds (any value) to a UTC date and time; returns 1.
int seconds_to_univ(Sint64 seconds, Sint* year, Sint* month, Sint* day, Sint* hour, Sint* minute, Sint* second);
// A UTC date and time to POSIX seconds; false for a date that is not valid
// or before year 1600.
bool univ_to_seconds(Sint year, Sint month, Sint day, Sint hour, Sint minute, Sint second, Sint64* seconds);
// Local to UTC and back, in place; 0 when the date is not valid, before
// year 1902 or not representable. isdst: the caller's daylight-saving
// indicator (-1 unknown).
int local_to_univ(Sint* year, Sint* month, Sint* day, Sint* hour, Sint* minute, Sint* second, int isdst);
int univ_to_local(Sint* year, Sint* month, Sint* day, Sint* hour, Sint* minute, Sint* second);

// {MegaSecs, Secs, MicroSecs} parts. get_now: of the runtime's system time,
// strictly increasing over all calls in the runtime; get_sys_now: of the OS
// system time; qrts_make_timestamp_value: of monotonic time + offset.
void get_now(Uint* megasec, Uint* sec, Uint* microsec);
void get_sys_now(Uint* megasec, Uint* sec, Uint* microsec);
void qrts_make_timestamp_value(Uint* megasec, Uint* sec, Uint* microsec, Sint64 monotonic, Sint64 offset);

// CPU time (user, system) and wall clock since start in ms; the *_diff
// outputs, when given, get the change since the previous call that asked
// for a difference. Every output may be null.
void qrts_runtime_elapsed_both(Uint* ms_user, Uint* ms_sys, Uint* ms_user_diff, Uint* ms_sys_diff);
void qrts_wall_clock_elapsed_both(Uint* ms_total, Uint* ms_diff);

// The native-code API. Units: 0 second, 1 millisecond, 2 microsecond,
// 3 nanosecond. QRTS_NAPI_TIME_ERROR for a bad unit or, for the clock
// readings, a caller that is not a scheduler thread.
#define QRTS_NAPI_SEC 0
#define QRTS_NAPI_MSEC 1
#define QRTS_NAPI_USEC 2
#define QRTS_NAPI_NSEC 3
#define QRTS_NAPI_TIME_ERROR INT64_MIN
Sint64 qrts_napi_monotonic_time(int unit);
Sint64 qrts_napi_time_offset(int unit);
Sint64 qrts_napi_convert_time_unit(Sint64 value, int from, int to);

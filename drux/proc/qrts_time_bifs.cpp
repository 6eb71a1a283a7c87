// The time built-in functions, now-style time stamps, the statistics clocks
// and the time functions of the native-code API.
#include "drux/code/qrts_bif_table.h"
#include "drux/code/qrts_export.h"
#include "drux/num/qrts_big.h"
#include "drux/proc/qrts_bif_trap.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_time_sup.h"
#include "drux/proc/qrts_time_sup_internal.h"
#include "drux/proc/qrts_time_util.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_term_build.h"
#include "sys/posix/qrts_exit.h"
#include "threads/include/internal/qthr_mutex.h"
#include <sys/resource.h>

// Compare-and-swapped by every now-style reading (see get_now).
qthr_atomic qrts_time_last_now_us;

// ---------------------------------------------------------------------------
// Units

// Parts per second of a unit that converts by plain division, else 0.
static Sint64 simple_unit_parts(Term unit)
{
    // An integer unit means parts per second, so 1000 equals millisecond. Native shares the
    // nanosecond case: the internal scale counts nanoseconds. An integer such as 60 yields 0 here
    // and takes the slower path in time_in_unit.
    switch (unit) {
    case am_second:
    case am_seconds:
    case make_small(1):
        return 1;
    case am_millisecond:
    case am_milli_seconds:
    case make_small(1000):
        return 1000;
    case am_microsecond:
    case am_micro_seconds:
    case make_small(1000000):
        return 1000000;
    case am_nanosecond:
    case am_nano_seconds:
    case am_native:
    case make_small(1000000000):
        return QRTS_NATIVE_PER_SEC;
    default:
        return 0;
    }
}

static Term make_sint64(process* p, Sint64 v)
{
    if (is_small_value(v))
        return make_small(v);
    // The builder runs twice: with a null heap pointer it only adds up the words needed, then it
    // writes the number into exactly that much heap.
    Uint sz = 0;
    qrts_bld_sint64(nullptr, &sz, v);
    Term* hp = qrts_halloc(p, sz, 0);
    return qrts_bld_sint64(&hp, nullptr, v);
}

// v on the internal scale; k: how many times the monotonic offset is taken
// away (1 monotonic time, 0 system time, -1 time offset). Units that do not
// divide evenly, and negative values, go to the language's conversion.
static Term time_in_unit(process* p, Sint64 v, int k, Term unit)
{
    Sint64 parts = simple_unit_parts(unit);
    if (v >= 0 && parts) {
        // v and the offset are divided separately. As v is not negative, its division rounds down,
        // whereas a negative difference would be rounded up towards zero. For milliseconds div is
        // 1000000, so v = 2999999 contributes 2.
        Sint64 div = QRTS_NATIVE_PER_SEC / parts;
        return make_sint64(p, v / div - k * (QRTS_MONOTONIC_OFFSET / div));
    }
    // Integers of any size above zero pass, bignums included; zero, negative integers and unknown
    // atoms end in badarg. A known unit gets here too when v is negative.
    bool positive_integer = (is_small(unit) && signed_val(unit) > 0) || (is_big(unit) && !big_sign(unit));
    if (unit != am_perf_counter && !parts && !positive_integer) {
        p->fail_reason = QRTS_FREASON_BADARG;
        return THE_NON_VALUE;
    }
    // The offset is taken away before the conversion, so the called function receives the final,
    // possibly negative, native value.
    Term args[3] = {make_sint64(p, v - k * QRTS_MONOTONIC_OFFSET), make_small(QRTS_NATIVE_PER_SEC), unit};
    const export_* ep = qrts_export_get_or_make_stub(am_quimbo, am_convert_time_unit, 3);
    return qrts_bif_trap(p, ep, args, 3);
}

static Sint64 monotonic(process* p)
{
    return qrts_get_monotonic_time(qrts_proc_sched_data(p));
}

Term monotonic_time_0(process* p, Term* args, QrtsCodePtr I)
{
    // The internal reading includes QRTS_MONOTONIC_OFFSET; it is removed only here, on the way out
    // to the language.
    return make_sint64(p, monotonic(p) - QRTS_MONOTONIC_OFFSET);
}

Term monotonic_time_1(process* p, Term* args, QrtsCodePtr I)
{
    return time_in_unit(p, monotonic(p), 1, args[0]);
}

Term system_time_0(process* p, Term* args, QrtsCodePtr I)
{
    return make_sint64(p, monotonic(p) + qrts_get_time_offset());
}

Term system_time_1(process* p, Term* args, QrtsCodePtr I)
{
    return time_in_unit(p, monotonic(p) + qrts_get_time_offset(), 0, args[0]);
}

Term time_offset_0(process* p, Term* args, QrtsCodePtr I)
{
    // Adding back what monotonic_time_0 takes away keeps monotonic time plus time offset equal to
    // system time. With an internal reading of 500, an offset of 1000 and a constant of 100, that
    // is 400 + 1100 = 1500.
    return make_sint64(p, qrts_get_time_offset() + QRTS_MONOTONIC_OFFSET);
}

Term time_offset_1(process* p, Term* args, QrtsCodePtr I)
{
    return time_in_unit(p, qrts_get_time_offset(), -1, args[0]);
}

Term os_system_time_0(process* p, Term* args, QrtsCodePtr I)
{
    // Read straight from the operating system, without the monotonic clock or the time offset.
    return make_sint64(p, qrts_os_system_time());
}

Term os_system_time_1(process* p, Term* args, QrtsCodePtr I)
{
    return time_in_unit(p, qrts_os_system_time(), 0, args[0]);
}

Term os_perf_counter_0(process* p, Term* args, QrtsCodePtr I)
{
    // The raw counter, in its own unit rather than the native one;
    // qrts_internal_perf_counter_unit_0 reports that unit.
    return make_sint64(p, (Sint64)qrts_sys_time_data__());
}

Term qrts_internal_time_unit_0(process* p, Term* args, QrtsCodePtr I)
{
    return make_small(QRTS_NATIVE_PER_SEC);
}

Term qrts_internal_perf_counter_unit_0(process* p, Term* args, QrtsCodePtr I)
{
    return make_sint64(p, (Sint64)qrts_sys_perf_counter_unit);
}

// ---------------------------------------------------------------------------
// Time stamps

static void split_ns(Sint64 t, Uint* megasec, Uint* sec, Uint* microsec)
{
    *megasec = (Uint)(t / 1000000000000000);
    *sec = (Uint)(t / QRTS_NATIVE_PER_SEC - (Sint64)*megasec * 1000000);
    *microsec = (Uint)(t / 1000 - (t / QRTS_NATIVE_PER_SEC) * 1000000);
}

Term timestamp_0(process* p, Term* args, QrtsCodePtr I)
{
    Uint ms, s, us;
    split_ns(monotonic(p) + qrts_get_time_offset(), &ms, &s, &us);
    // One header word and three elements, all of them small integers that need no heap of their
    // own.
    Term* hp = qrts_halloc(p, 4, 0);
    return qrts_bld_tuple(&hp, nullptr, 3, make_small(ms), make_small(s), make_small(us));
}

void qrts_make_timestamp_value(Uint* megasec, Uint* sec, Uint* microsec, Sint64 monotonic_time, Sint64 offset)
{
    // monotonic_time must be on the internal scale, with QRTS_MONOTONIC_OFFSET still included,
    // since only the time offset is added.
    split_ns(monotonic_time + offset, megasec, sec, microsec);
}

void get_sys_now(Uint* megasec, Uint* sec, Uint* microsec)
{
    split_ns(qrts_os_system_time(), megasec, sec, microsec);
}

void get_now(Uint* megasec, Uint* sec, Uint* microsec)
{
    // Works in microseconds, the finest step the result can show, so that two distinct values
    // never split into the same triple.
    Sint64 e = (qrts_get_monotonic_time(nullptr) + qrts_get_time_offset()) / 1000;
    // Relaxed first read: the compare-and-swap below checks it.
    Sint64 last = qthr_atomic_read(&qrts_time_last_now_us);
    for (;;) {
        // Each value handed out is above the one before, even when the clock stands still or steps
        // back: with last = 500, a reading of 498 gives 501, and a reading of 700 gives 700.
        Sint64 next = last >= e ? last + 1 : e;
        // Full barrier: every caller sees one total order of handed-out values.
        Sint64 seen = qthr_atomic_cmpxchg_mb(&qrts_time_last_now_us, (Sint)next, (Sint)last);
        if (seen == last) {
            e = next;
            break;
        }
        // Another thread stored a value first; try again from that value, with the same clock
        // reading.
        last = seen;
    }
    *megasec = (Uint)(e / 1000000000000);
    *sec = (Uint)(e / 1000000 - (Sint64)*megasec * 1000000);
    *microsec = (Uint)(e % 1000000);
}

// ---------------------------------------------------------------------------
// Statistics clocks

static qthr_mutex cpu_time_mtx;
// Both start at zero, so the first difference equals the whole CPU time used so far.
static Uint prev_user_ms, prev_sys_ms;  // under cpu_time_mtx
// Exchanged atomically by every call that asks for the difference.
static qthr_atomic prev_wall_ms;

void qrts_init_time_statistics(void)
{
    // Must run before the first request for a CPU time difference, which locks this mutex.
    qthr_mutex_opt opt;
    opt.rank = QTHR_LOCK_RANK_CPU_TIME_STAT;
    int res = qthr_mutex_init_opt(&cpu_time_mtx, &opt);
    if (res != 0)
        qrts_thr_fatal_error(res, "initialize mutex");
    qthr_atomic_init(&prev_wall_ms, 0);
}

void qrts_runtime_elapsed_both(Uint* ms_user, Uint* ms_sys, Uint* ms_user_diff, Uint* ms_sys_diff)
{
    struct rusage ru;
    // Counts the CPU time of all threads in the process, so the result can grow faster than
    // wall-clock time.
    if (getrusage(RUSAGE_SELF, &ru) != 0)
        qrts_exit(QRTS_EXIT_ABORT, "getrusage(RUSAGE_SELF, _) failed: %d\n", errno);
    // Seconds and microseconds are joined before truncating: 2 s and 345678 us give 2345 ms.
    Uint user = (Uint)(((Uint64)ru.ru_utime.tv_sec * 1000000 + ru.ru_utime.tv_usec) / 1000);
    Uint sys = (Uint)(((Uint64)ru.ru_stime.tv_sec * 1000000 + ru.ru_stime.tv_usec) / 1000);
    if (ms_user_diff || ms_sys_diff) {
        qthr_mutex_lock(&cpu_time_mtx);
        if (ms_user_diff)
            *ms_user_diff = user - prev_user_ms;
        if (ms_sys_diff)
            *ms_sys_diff = sys - prev_sys_ms;
        // Both baselines move even if the caller asked for one difference only; the next
        // difference of either kind counts from here.
        prev_user_ms = user;
        prev_sys_ms = sys;
        qthr_mutex_unlock(&cpu_time_mtx);
    }
    if (ms_user)
        *ms_user = user;
    if (ms_sys)
        *ms_sys = sys;
}

void qrts_wall_clock_elapsed_both(Uint* ms_total, Uint* ms_diff)
{
    Sint64 ms = qrts_get_monotonic_time(nullptr) / 1000000 - 1000;
    if (ms_total)
        *ms_total = (Uint)ms;
    // Only a request for the difference moves the baseline. With 4000 stored, a caller at 4250
    // gets 250 and the next one at 4300 gets 50.
    if (ms_diff) {
        // Full barrier: concurrent callers split the interval between them.
        Sint64 prev = qthr_atomic_xchg_mb(&prev_wall_ms, (Sint)ms);
        *ms_diff = (Uint)(ms - prev);
    }
}

// ---------------------------------------------------------------------------
// Native-code API

static const Sint64 napi_parts[] = {1, 1000, 1000000, QRTS_NATIVE_PER_SEC};

static bool napi_unit_ok(int unit)
{
    // The unit is also the index into napi_parts, so this check has to come before any lookup
    // there.
    return unit >= QRTS_NAPI_SEC && unit <= QRTS_NAPI_NSEC;
}

Sint64 qrts_napi_monotonic_time(int unit)
{
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    // Threads without scheduler data get the error value, not a time.
    if (!esdp || !napi_unit_ok(unit))
        return QRTS_NAPI_TIME_ERROR;
    Sint64 div = QRTS_NATIVE_PER_SEC / napi_parts[unit];
    // Divided separately for the same reason as in time_in_unit.
    return qrts_get_monotonic_time(esdp) / div - QRTS_MONOTONIC_OFFSET / div;
}

Sint64 qrts_napi_time_offset(int unit)
{
    if (!qrts_get_scheduler_data() || !napi_unit_ok(unit))
        return QRTS_NAPI_TIME_ERROR;
    Sint64 div = QRTS_NATIVE_PER_SEC / napi_parts[unit];
    return qrts_get_time_offset() / div + QRTS_MONOTONIC_OFFSET / div;
}

Sint64 qrts_napi_convert_time_unit(Sint64 value, int from, int to)
{
    if (!napi_unit_ok(from) || !napi_unit_ok(to))
        return QRTS_NAPI_TIME_ERROR;
    if (napi_parts[to] >= napi_parts[from]) {
        // A value that does not fit in the finer unit is refused.
        Sint64 result;
        // The factor is exact, as each unit is a multiple of the coarser ones: 3 seconds become
        // 3000 milliseconds. 10000000000 seconds in nanoseconds would exceed 64 bits.
        if (__builtin_mul_overflow(value, napi_parts[to] / napi_parts[from], &result))
            return QRTS_NAPI_TIME_ERROR;
        return result;
    }
    Sint64 d = napi_parts[from] / napi_parts[to];
    // Rounds toward minus infinity, so that a conversion never moves a time
    // later than it was.
    Sint64 q = value / d;
    // Division truncates towards zero, so a negative remainder needs one step down: -1500 ms gives
    // q = -1 and remainder -500, hence -2 s, while -2000 ms stays at -2 s.
    return value % d < 0 ? q - 1 : q;
}

// The monotonic time and the time offset: the clock chosen at start-up, time
// correction with its drift estimator, the offset states and time-offset
// monitors.
//
// Three clocks produce the internal monotonic time:
//   - plain: the OS monotonic clock plus a fixed offset (an OS clock that is
//     already corrected, in multi_time_warp mode);
//   - corrected: the OS monotonic clock inside correction periods, each
//     {internal start, OS start, drift, rate}; with drift adjustment the
//     OS clock's measured drift against the system clock is taken out too;
//   - system-time: the system clock minus a base, never below the highest
//     value returned (without time correction).
//
// Rejected: steering by changing the offset in every mode. Programs that
// measure intervals with the monotonic time would see it jump; only
// multi_time_warp, whose users asked for a volatile offset, moves the offset,
// the other modes move the monotonic time's rate instead.
#include "drux/mem/qrts_alloc.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/proc/qrts_aux_work.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_time_sup.h"
#include "drux/proc/qrts_time_sup_internal.h"
#include "drux/proc/qrts_timer_service.h"
#include "drux/proc/qrts_timer_wheel.h"
#include "drux/sig/qrts_monitor_link.h"
#include "drux/sig/qrts_signal_senders.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_term_build.h"
#include "sys/posix/qrts_exit.h"
#include "threads/include/internal/qthr_mutex.h"

#define NS_PER_MS ((Sint64)1000000)
#define MAX_DRIFT_SAMPLES 50
#define SHORT_CHECK_INTERVAL_MS 15000
#define LONG_CHECK_INTERVAL_MS 60000
#define FIRST_CHECK_MS 1500
#define DRIFT_SAMPLE_INTERVAL ((Sint64)14998000000)  // ns between drift samples
#define CALM_INTERVAL ((Sint64)14000000000)          // ns per calm countdown step
#define CALM_START 10
#define MAX_DRIFT_STEP 50000  // parts per 10^9
#define DRIFT_CHANGE 5000

// A correction period: from OS monotonic time os_start on, the internal time
// is start + dt (+ dt * drift / 10^9) + dt * rate / 2048, dt = T - os_start.
struct TimeCorrPeriod {
    Sint64 start;
    Sint64 os_start;
    Sint64 drift;  // parts per 10^9
    Sint64 rate;   // 1/2048 units: -20, -1, 0, 1 or 20
};

struct DriftSample {
    Sint64 sdiff;  // system time since the previous sample
    Sint64 mdiff;  // OS monotonic time since the previous sample
    Sint64 stime;
    Sint64 mtime;
};

// The time-support state. Written at start-up on the main thread, then:
//   - periods: under periods_lock (written by scheduler 1 only);
//   - ring, prev_check, calm: scheduler 1 only (the check runs there);
//   - offset: atomic (below);
//   - preliminary, prelim_adj, sys_clock, monitors: under mtx.
QrtsGetTimeFn qrts_get_time_fn;

static struct {
    int correction;
    int warp_mode;
    int drift_adj;  // the corrected clock takes the measured drift out
    Sint64 os_monotonic_offset;
    Sint64 large_diff;
    Sint64 small_diff;
    int drift_samples;  // N
    Sint64 jitter;      // J
    int use_sums;

    qthr_rwmutex periods_lock;
    TimeCorrPeriod cur;
    TimeCorrPeriod prev;

    DriftSample ring[MAX_DRIFT_SAMPLES];
    int ring_ix;
    Sint64 sdiff_sum;
    Sint64 mdiff_sum;
    int drift_countdown;  // samples still to take; -1 once the drift is trusted

    Sint64 prev_check;  // OS monotonic time of the previous check
    int calm;
    QrtsTWheelTimer check_timer;

    qthr_mutex mtx;
    int preliminary;
    Sint64 prelim_adj;
    struct {
        Sint64 base;
        Sint64 highest;
    } sys_clock;
    QrtsMonitor* monitors;  // circular list of target halves
    Uint no_monitors;
} ts;

// The offset: readers load it with acquire ordering, so that what the writer
// did before publishing a new offset is seen with it; writers store with a
// full barrier, so that a later read of the clocks cannot move before it.
static qthr_atomic time_offset;

static void init_mutex(qthr_mutex* m, qthr_lock_rank rank)
{
    qthr_mutex_opt opt;
    opt.rank = rank;
    int res = qthr_mutex_init_opt(m, &opt);
    if (res != 0)
        qrts_thr_fatal_error(res, "initialize mutex");
}

static Sint64 round_to_us(Sint64 t)
{
    return t / 1000 * 1000;
}

static Sint64 sabs(Sint64 v)
{
    return v < 0 ? -v : v;
}

// ---------------------------------------------------------------------------
// Reading the clocks

// The OS monotonic time, never below what this scheduler saw last.
static Sint64 checked_os_monotonic(QrtsSchedulerData* esdp, Sint64 t)
{
    if (esdp) {
        if (t < esdp->last_os_monotonic_time)
            qrts_exit(QRTS_EXIT_ABORT, "OS monotonic time stepped backwards!\nPrevious time: %lld\nCurrent time:  %lld\n",
                      (long long)esdp->last_os_monotonic_time, (long long)t);
        esdp->last_os_monotonic_time = t;
    }
    return t;
}

static Sint64 period_time(const TimeCorrPeriod* p, Sint64 os_time, int drift_adj)
{
    Sint64 dt = os_time - p->os_start;
    if (drift_adj)
        dt += (Sint64)((__int128)dt * p->drift / QRTS_NATIVE_PER_SEC);
    return p->start + dt + (Sint64)((__int128)dt * p->rate / 2048);
}

static Sint64 get_plain_os_time(QrtsSchedulerData* esdp)
{
    return checked_os_monotonic(esdp, qrts_os_monotonic_time()) + ts.os_monotonic_offset;
}

// The period that covers OS time t: the current one, or the previous one for
// a reader whose clock is still before the current period's start.
static const TimeCorrPeriod* period_at(Sint64 t)
{
    const TimeCorrPeriod* p = &ts.cur;
    if (t < p->os_start) {
        p = &ts.prev;
        if (t < p->os_start)
            qrts_exit(QRTS_EXIT_ABORT, "OS monotonic time stepped backwards\n");
    }
    return p;
}

static Sint64 corrected_time(QrtsSchedulerData* esdp, int drift_adj)
{
    qthr_rwmutex_rlock(&ts.periods_lock);
    Sint64 t = checked_os_monotonic(esdp, qrts_os_monotonic_time());
    Sint64 res = period_time(period_at(t), t, drift_adj);
    qthr_rwmutex_runlock(&ts.periods_lock);
    return res;
}

static Sint64 get_corrected_time(QrtsSchedulerData* esdp)
{
    return corrected_time(esdp, 0);
}

static Sint64 get_drift_corrected_time(QrtsSchedulerData* esdp)
{
    return corrected_time(esdp, 1);
}

static void notify_time_offset_change(Sint64 new_offset);

static void set_time_offset(Sint64 offset)
{
    qthr_atomic_set_mb(&time_offset, (Sint)offset);
}

static Sint64 get_sys_clock_time(QrtsSchedulerData* esdp)
{
    qthr_mutex_lock(&ts.mtx);
    Sint64 stime = qrts_os_system_time();
    Sint64 v = stime - ts.sys_clock.base;
    Sint64 changed_base = 0;
    bool changed = false;
    if (v >= ts.sys_clock.highest) {
        ts.sys_clock.highest = v;
    } else {
        v = ts.sys_clock.highest;
        if (ts.warp_mode == QRTS_MULTI_TIME_WARP_MODE) {
            Sint64 base = round_to_us(stime - ts.sys_clock.highest);
            if (base != ts.sys_clock.base) {
                ts.sys_clock.base = changed_base = base;
                set_time_offset(base);
                changed = true;
            }
        }
    }
    qthr_mutex_unlock(&ts.mtx);
    if (changed)
        notify_time_offset_change(changed_base);
    return v;
}

Sint64 qrts_get_time_offset(void)
{
    return (Sint64)qthr_atomic_read_acqb(&time_offset);
}

// ---------------------------------------------------------------------------
// Start-up

int qrts_init_time_sup(int correction, int warp_mode)
{
    const QrtsSysInitTimeResult* r = &qrts_sys_time_report;
    qrts_hl_timer_init();
    init_mutex(&ts.mtx, QTHR_LOCK_RANK_TIME_SUP);
    qrts_init_time_statistics();

    ts.correction = correction;
    ts.warp_mode = warp_mode;
    ts.preliminary = warp_mode == QRTS_SINGLE_TIME_WARP_MODE;
    ts.prelim_adj = 0;

    // Thresholds from the coarser clock.
    Sint64 res = r->os_monotonic_time_resolution < r->os_system_time_resolution ? r->os_monotonic_time_resolution
                                                                                 : r->os_system_time_resolution;
    if (res < 1)
        res = 1;
    ts.large_diff = 50 * QRTS_NATIVE_PER_SEC / res;
    if (ts.large_diff < 500000)
        ts.large_diff = 500000;
    ts.small_diff = ts.large_diff / 10;
    if (!r->have_corrected_os_monotonic_time) {
        Sint64 q = (Sint64)32000000000 / (res * 1000);
        ts.drift_samples = q == 0 ? 5 : q > 764 ? MAX_DRIFT_SAMPLES : (int)(q / 15 > 5 ? q / 15 : 5);
        ts.jitter = (Sint64)32000000000 / (15 * res);
        ts.use_sums = q > 15;
        ts.drift_countdown = ts.drift_samples;
    } else {
        ts.drift_samples = 0;
        ts.jitter = 0;
        ts.drift_countdown = -1;
    }

    if (!r->have_os_monotonic_time)
        ts.correction = 0;
    if (!ts.correction) {
        ts.sys_clock.base = qrts_os_system_time() - QRTS_MONOTONIC_BEGIN;
        ts.sys_clock.highest = 0;
        set_time_offset(ts.sys_clock.base);
        qrts_get_time_fn = get_sys_clock_time;
    } else {
        Sint64 m0, s0;
        qrts_os_times(&m0, &s0);
        ts.os_monotonic_offset = QRTS_MONOTONIC_BEGIN - m0;
        set_time_offset(s0 - QRTS_MONOTONIC_BEGIN);
        qthr_rwmutex_opt opt = QTHR_RWMUTEX_OPT_DEFAULT_INITER;
        opt.type = QTHR_RWMUTEX_TYPE_EXTREMELY_FREQUENT_READ;
        opt.lived = QTHR_RWMUTEX_LONG_LIVED;
        opt.rank = QTHR_LOCK_RANK_TIME_CORR;
        int err = qthr_rwmutex_init_opt(&ts.periods_lock, &opt);
        if (err != 0)
            qrts_thr_fatal_error(err, "initialize rwmutex");
        ts.cur = ts.prev = TimeCorrPeriod{QRTS_MONOTONIC_BEGIN, m0, 0, 0};
        ts.ring_ix = 0;
        ts.ring[0] = DriftSample{0, 0, s0, m0};
        ts.prev_check = m0;
        ts.calm = CALM_START;
        if (!r->have_corrected_os_monotonic_time) {
            ts.drift_adj = 1;
            qrts_get_time_fn = get_drift_corrected_time;
        } else if (warp_mode == QRTS_MULTI_TIME_WARP_MODE) {
            qrts_get_time_fn = get_plain_os_time;
        } else {
            qrts_get_time_fn = get_corrected_time;
        }
    }
    ts.monitors = nullptr;
    ts.no_monitors = 0;
    qthr_atomic_set_relb(&qrts_time_last_now_us, (Sint)(qrts_get_time_offset() / 1000));
    return 1;
}

void qrts_init_time(int time_correction, int time_warp_mode)
{
    int res = qrts_init_time_sup(time_correction, time_warp_mode);
    if (res != 1)
        qrts_exit(QRTS_EXIT_ABORT, "timer resolution mismatch %d != %d", res, 1);
}

void qrts_late_init_time_sup(void)
{
    qrts_late_sys_init_time();
}

// ---------------------------------------------------------------------------
// The periodic check

static void arm_check(QrtsSchedulerData* esdp, void (*fn)(void*), void* arg, Sint64 tpos)
{
    qrts_twheel_set_timer(esdp->timer_wheel, &ts.check_timer, fn, arg, tpos);
}

// The new rate, from the current rate f and the error m; *change is set when
// a new period must be installed.
static Sint64 choose_rate(Sint64 f, Sint64 m, bool* change)
{
    Sint64 s = ts.small_diff, l = ts.large_diff;
    if (f == 0) {
        if (m < -s) {
            *change = true;
            return m < -l ? 20 : 1;
        }
        if (m > s) {
            *change = true;
            return m > l ? -20 : -1;
        }
        return 0;
    }
    if (f < 0) {
        if (m <= 0) {
            *change = true;
            return m < -l ? 20 : m < -s ? 1 : 0;
        }
        if (m > l && f != -20) {
            *change = true;
            return -20;
        }
        return f;
    }
    if (m < 0) {
        if (f == 20)
            return 20;
        if (m < -l) {
            *change = true;
            return 20;
        }
        return f;
    }
    *change = true;
    return m > l ? -20 : m > s ? -1 : 0;
}

// One drift sample at OS times (m, s); updates *drift and the change and
// reset flags.
static void sample_drift(Sint64 m, Sint64 s, bool first, Sint64* drift, bool* change, bool* reset)
{
    const DriftSample* newest = &ts.ring[ts.ring_ix];
    Sint64 u = m - newest->mtime;
    if (!(first || u >= DRIFT_SAMPLE_INTERVAL) || u <= 0)
        return;
    Sint64 t = s - newest->stime;
    Sint64 old_t_sum = ts.sdiff_sum, old_u_sum = ts.mdiff_sum;
    ts.ring_ix = (ts.ring_ix + 1) % ts.drift_samples;
    DriftSample* slot = &ts.ring[ts.ring_ix];
    ts.sdiff_sum += t - slot->sdiff;
    ts.mdiff_sum += u - slot->mdiff;
    *slot = DriftSample{t, u, s, m};
    Sint64 allowed = ts.jitter + (u / QRTS_NATIVE_PER_SEC) * 1000000;
    if (sabs(t - u) > allowed) {
        ts.drift_countdown = ts.drift_samples;
        *reset = true;
        return;
    }
    if (ts.drift_countdown > 0) {
        ts.drift_countdown--;
        if (first) {
            *drift = (Sint64)((__int128)(t - u) * QRTS_NATIVE_PER_SEC / u);
            *change = true;
        }
        return;
    }
    if (ts.drift_countdown == 0) {
        ts.drift_countdown = -1;
        *change = true;
    }
    if (old_u_sum <= 0 || ts.mdiff_sum <= 0)
        return;
    Sint64 avg = (Sint64)((__int128)(old_t_sum - old_u_sum) * QRTS_NATIVE_PER_SEC / old_u_sum);
    Sint64 sample = ts.use_sums ? (Sint64)((__int128)(ts.sdiff_sum - ts.mdiff_sum) * QRTS_NATIVE_PER_SEC / ts.mdiff_sum)
                                : (Sint64)((__int128)(t - u) * QRTS_NATIVE_PER_SEC / u);
    if (sabs(avg - sample) > MAX_DRIFT_STEP) {
        ts.drift_countdown = ts.drift_samples;
        *reset = true;
        return;
    }
    Sint64 step = sample - *drift;
    if (step > MAX_DRIFT_STEP)
        step = MAX_DRIFT_STEP;
    else if (step < -MAX_DRIFT_STEP)
        step = -MAX_DRIFT_STEP;
    *drift += step;
    if (sabs(step) > DRIFT_CHANGE)
        *change = true;
}

// The milliseconds until the next check.
static Sint64 next_check_interval(Sint64 rate, Sint64 m)
{
    bool settled = ts.drift_countdown == -1 && ts.calm == 0;
    Sint64 am = sabs(m), ab = sabs(rate);
    if (rate != 0 && ab * 29296875 >= am) {
        Sint64 w = (Sint64)((__int128)am * 2048 / ab / 1000000);
        Sint64 v = w <= 10 ? 10 : w;
        if (w > SHORT_CHECK_INTERVAL_MS && !settled)
            v = SHORT_CHECK_INTERVAL_MS;
        return v;
    }
    return settled ? LONG_CHECK_INTERVAL_MS : SHORT_CHECK_INTERVAL_MS;
}

// Runs in the bump of scheduler 1's wheel and re-arms itself. A null
// argument marks the first call.
static void check_time_correction(void* arg)
{
    QrtsSchedulerData* esdp = (QrtsSchedulerData*)arg;
    bool first = !esdp;
    if (first)
        esdp = qrts_get_scheduler_data();

    qthr_rwmutex_rlock(&ts.periods_lock);
    TimeCorrPeriod cp = ts.cur;
    Sint64 mt, st;
    qrts_os_times(&mt, &st);
    checked_os_monotonic(esdp, mt);
    if (mt < cp.os_start)
        qrts_exit(QRTS_EXIT_ABORT, "OS monotonic time stepped backwards\n");
    qthr_rwmutex_runlock(&ts.periods_lock);

    Sint64 e = period_time(&cp, mt, ts.drift_adj);
    Sint64 m = qrts_get_time_offset() + e - st;
    bool change = false, reset = false;
    Sint64 rate = cp.rate;
    bool large_step = false;

    qthr_mutex_lock(&ts.mtx);
    bool preliminary = ts.preliminary;
    if (ts.warp_mode == QRTS_SINGLE_TIME_WARP_MODE) {
        if (preliminary)
            m += ts.prelim_adj;
        else
            ts.prelim_adj = 0;
    }
    if (ts.warp_mode == QRTS_SINGLE_TIME_WARP_MODE && preliminary && sabs(m) > 2 * ts.small_diff) {
        ts.prelim_adj -= m;
        large_step = true;
    }
    qthr_mutex_unlock(&ts.mtx);

    if (ts.warp_mode == QRTS_MULTI_TIME_WARP_MODE && sabs(m) > 2 * ts.small_diff) {
        Sint64 offset = round_to_us(qrts_get_time_offset() - m);
        set_time_offset(offset);
        notify_time_offset_change(offset);
        large_step = true;
    }
    if (large_step) {
        m = 0;
        change = rate != 0;
        rate = 0;
        reset = true;
    } else {
        rate = choose_rate(cp.rate, m, &change);
    }

    Sint64 drift = cp.drift;
    if (ts.drift_adj)
        sample_drift(mt, st, first, &drift, &change, &reset);

    if (change || reset)
        ts.calm = CALM_START;
    else if (mt - ts.prev_check >= CALM_INTERVAL && ts.calm > 0)
        ts.calm--;
    ts.prev_check = mt;

    Sint64 interval = next_check_interval(rate, m);

    if (change) {
        qthr_rwmutex_rwlock(&ts.periods_lock);
        Sint64 mt2 = qrts_os_monotonic_time();
        ts.prev = ts.cur;
        Sint64 os_start = mt2 + 2;
        ts.cur = TimeCorrPeriod{period_time(&ts.prev, os_start, ts.drift_adj), os_start, drift, rate};
        qthr_rwmutex_rwunlock(&ts.periods_lock);
        checked_os_monotonic(esdp, mt2);
    }
    arm_check(esdp, check_time_correction, esdp, qrts_monotonic_ms_ceil(e) + interval);
}

// Fills the drift ring from the start-up sample and the first one, then
// runs the first check.
static void init_drift_ring(void* arg)
{
    Sint64 mt, st;
    qrts_os_times(&mt, &st);
    const DriftSample* start = &ts.ring[0];
    Sint64 dm = mt - start->mtime, ds = st - start->stime;
    if (sabs(ds - dm) > ts.jitter + (dm / QRTS_NATIVE_PER_SEC) * 1000000)
        ds = dm;  // the system clock jumped
    Sint64 s0 = start->stime, m0 = start->mtime;
    for (int i = 0; i < ts.drift_samples; i++)
        ts.ring[i] = DriftSample{ds, dm, s0, m0};
    ts.sdiff_sum = ds * ts.drift_samples;
    ts.mdiff_sum = dm * ts.drift_samples;
    ts.ring_ix = 0;
    ts.drift_countdown = ts.drift_samples;
    check_time_correction(arg);
}

// The plain OS clock in multi_time_warp mode: keeps the offset on the
// system clock.
static void check_time_offset(void* arg)
{
    QrtsSchedulerData* esdp = (QrtsSchedulerData*)arg;
    Sint64 mt, st;
    qrts_os_times(&mt, &st);
    checked_os_monotonic(esdp, mt);
    Sint64 c = mt + ts.os_monotonic_offset + qrts_get_time_offset() - st;
    if (sabs(c) > 2 * ts.small_diff) {
        Sint64 offset = round_to_us(qrts_get_time_offset() - c);
        set_time_offset(offset);
        notify_time_offset_change(offset);
    }
    arm_check(esdp, check_time_offset, esdp, qrts_monotonic_ms_ceil(mt + ts.os_monotonic_offset) + LONG_CHECK_INTERVAL_MS);
}

void qrts_sched_init_time_sup(QrtsSchedulerData* esdp)
{
    esdp->timer_wheel = qrts_create_timer_wheel(esdp);
    esdp->next_tmo_ref = qrts_get_next_timeout_reference(esdp->timer_wheel);
    esdp->timer_service = qrts_create_timer_service(esdp);
    qrts_tmr_register_scheduler(esdp);
    if (esdp->no != 1 || qrts_get_time_fn == get_sys_clock_time)
        return;
    ts.check_timer.slot = QRTS_TW_INACTIVE_SLOT;
    bool long_first = sabs(ts.jitter) >= 1000;
    Sint64 tpos = qrts_monotonic_ms_ceil(qrts_get_monotonic_time(esdp)) + (long_first ? 10 * FIRST_CHECK_MS : FIRST_CHECK_MS);
    if (qrts_get_time_fn == get_plain_os_time)
        arm_check(esdp, check_time_offset, esdp, tpos);
    else
        arm_check(esdp, ts.drift_adj ? init_drift_ring : check_time_correction, long_first ? esdp : nullptr, tpos);
}

// ---------------------------------------------------------------------------
// Offset states

int qrts_time_warp_mode(void)
{
    return ts.warp_mode;
}

int qrts_has_time_correction(void)
{
    return ts.correction;
}

int qrts_time_offset_state(void)
{
    switch (ts.warp_mode) {
    case QRTS_NO_TIME_WARP_MODE:
        return QRTS_TIME_OFFSET_FINAL;
    case QRTS_SINGLE_TIME_WARP_MODE: {
        qthr_mutex_lock(&ts.mtx);
        int prel = ts.preliminary;
        qthr_mutex_unlock(&ts.mtx);
        return prel ? QRTS_TIME_OFFSET_PRELIMINARY : QRTS_TIME_OFFSET_FINAL;
    }
    case QRTS_MULTI_TIME_WARP_MODE:
        return QRTS_TIME_OFFSET_VOLATILE;
    default:
        QRTS_INTERNAL_ERROR("Invalid time warp mode");
    }
}

int qrts_finalize_time_offset(void)
{
    switch (ts.warp_mode) {
    case QRTS_NO_TIME_WARP_MODE:
        return QRTS_TIME_OFFSET_FINAL;
    case QRTS_MULTI_TIME_WARP_MODE:
        return QRTS_TIME_OFFSET_VOLATILE;
    case QRTS_SINGLE_TIME_WARP_MODE:
        break;
    default:
        QRTS_INTERNAL_ERROR("Invalid time warp mode");
    }
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    qthr_mutex_lock(&ts.mtx);
    if (!ts.preliminary) {
        qthr_mutex_unlock(&ts.mtx);
        return QRTS_TIME_OFFSET_FINAL;
    }
    Sint64 offset;
    if (ts.correction) {
        qthr_rwmutex_rlock(&ts.periods_lock);
        Sint64 mt, st;
        qrts_os_times(&mt, &st);
        checked_os_monotonic(esdp, mt);
        offset = st - period_time(period_at(mt), mt, ts.drift_adj);
        qthr_rwmutex_runlock(&ts.periods_lock);
    } else {
        Sint64 st = qrts_os_system_time();
        if (st - ts.sys_clock.base < ts.sys_clock.highest)
            ts.sys_clock.base = st - ts.sys_clock.highest;
        else
            ts.sys_clock.highest = st - ts.sys_clock.base;
        offset = ts.sys_clock.base;
    }
    offset = round_to_us(offset);
    set_time_offset(offset);
    ts.preliminary = 0;
    qthr_mutex_unlock(&ts.mtx);
    notify_time_offset_change(offset);
    return QRTS_TIME_OFFSET_PRELIMINARY;
}

// ---------------------------------------------------------------------------
// Time-offset monitors

// The monitors form a circular list through their halves' list links.
static QrtsMonitor* next_monitor(const QrtsMonitor* mon) { return (QrtsMonitor*)mon->node.next; }
static QrtsMonitor* prev_monitor(const QrtsMonitor* mon) { return (QrtsMonitor*)mon->node.prev; }

void qrts_monitor_time_offset(QrtsMonitor* mon)
{
    qthr_mutex_lock(&ts.mtx);
    if (!ts.monitors) {
        mon->node.next = mon->node.prev = &mon->node;
        ts.monitors = mon;
    } else {
        mon->node.next = &ts.monitors->node;
        mon->node.prev = ts.monitors->node.prev;
        ts.monitors->node.prev->next = &mon->node;
        ts.monitors->node.prev = &mon->node;
    }
    mon->node.flags |= QRTS_MLF_IN_TREE;
    ts.no_monitors++;
    qthr_mutex_unlock(&ts.mtx);
}

void qrts_demonitor_time_offset(QrtsMonitor* mon)
{
    qthr_mutex_lock(&ts.mtx);
    if (next_monitor(mon) == mon) {
        ts.monitors = nullptr;
    } else {
        prev_monitor(mon)->node.next = mon->node.next;
        next_monitor(mon)->node.prev = mon->node.prev;
        if (ts.monitors == mon)
            ts.monitors = next_monitor(mon);
    }
    mon->node.flags &= ~QRTS_MLF_IN_TREE;
    ts.no_monitors--;
    qthr_mutex_unlock(&ts.mtx);
    QrtsMonitorData* mdp = qrts_monitor_to_data(mon);
    // The list's share of the pair: the origin half's owner holds the other.
    // Release: our use of the pair happens before its destruction.
    if (qthr_atomic32_dec_read_relb(&mdp->refc) == 0)
        qrts_monitor_destroy__(mdp);
}

// The offset change reaches the monitors from scheduler 1, as misc aux work.
struct NewTimeOffset {
    Sint64 offset;
};

static void send_time_offset_changed(void* arg)
{
    NewTimeOffset* nto = (NewTimeOffset*)arg;
    Sint64 visible = nto->offset + QRTS_MONOTONIC_OFFSET;
    qrts_free(QRTS_ALC_T_NEW_TIME_OFFSET, nto);

    struct Target {
        Term pid;
        Term ref;
    };
    qthr_mutex_lock(&ts.mtx);
    Uint n = ts.no_monitors;
    Target* targets = n ? (Target*)qrts_alloc(QRTS_ALC_T_TMP, n * sizeof(Target)) : nullptr;
    QrtsMonitor* mon = ts.monitors;
    for (Uint i = 0; i < n; i++, mon = next_monitor(mon))
        targets[i] = Target{mon->node.other, qrts_monitor_to_data(mon)->ref};
    qthr_mutex_unlock(&ts.mtx);

    // The message, built in a scratch area that the send copies from: the
    // 5-tuple and at most a two-word bignum for the offset.
    Term scratch[6 + BIG_UINT_HEAP_SIZE];
    for (Uint i = 0; i < n; i++) {
        Term* hp = scratch;
        Term off = qrts_bld_sint64(&hp, nullptr, visible);
        Term msg = qrts_bld_tuple(&hp, nullptr, 5, am_CHANGE, targets[i].ref, am_time_offset, am_clock_service, off);
        qrts_proc_sig_send_monitor_time_offset_msg(targets[i].ref, targets[i].pid, msg, (Uint)(hp - scratch));
    }
    if (targets)
        qrts_free(QRTS_ALC_T_TMP, targets);
}

static void notify_time_offset_change(Sint64 new_offset)
{
    NewTimeOffset* nto = (NewTimeOffset*)qrts_alloc(QRTS_ALC_T_NEW_TIME_OFFSET, sizeof(NewTimeOffset));
    nto->offset = new_offset;
    qrts_schedule_misc_aux_work(1, send_time_offset_changed, nto);
}

// ---------------------------------------------------------------------------
// Terms for system information

Term qrts_get_monotonic_start_time(void)
{
    return make_small(QRTS_MONOTONIC_BEGIN - QRTS_MONOTONIC_OFFSET);
}

Term qrts_get_monotonic_end_time(process* p)
{
    Uint sz = 0;
    qrts_bld_sint64(nullptr, &sz, QRTS_MONOTONIC_END - QRTS_MONOTONIC_OFFSET);
    Term* hp = qrts_halloc(p, sz, 0);
    return qrts_bld_sint64(&hp, nullptr, QRTS_MONOTONIC_END - QRTS_MONOTONIC_OFFSET);
}

// One clock's property list, in two passes: sizing (hpp null), then building.
static Term bld_time_source(Term** hpp, Uint* szp, bool monotonic, Sint64 now)
{
    const QrtsSysInitTimeResult* r = &qrts_sys_time_report;
    const char* func = monotonic ? r->os_monotonic_time_func : r->os_system_time_func;
    const char* clock_id = monotonic ? r->os_monotonic_time_clock_id : r->os_system_time_clock_id;
    Term keys[7], values[7];
    int n = 0;
    keys[n] = am_function;
    values[n++] = qrts_bld_string_n(hpp, szp, (const byte*)func, (Sint)strlen(func));
    if (clock_id) {
        keys[n] = qrts_bld_atom(hpp, szp, "clock_id");
        values[n++] = qrts_bld_atom(hpp, szp, clock_id);
    }
    keys[n] = qrts_bld_atom(hpp, szp, "resolution");
    values[n++] = qrts_bld_uint64(hpp, szp, (Uint64)(monotonic ? r->os_monotonic_time_resolution
                                                                : r->os_system_time_resolution));
    if (monotonic) {
        keys[n] = qrts_bld_atom(hpp, szp, "used_resolution");
        values[n++] = qrts_bld_uint64(hpp, szp, (Uint64)r->os_monotonic_time_resolution);
        keys[n] = am_extended;
        values[n++] = r->os_monotonic_time_extended ? am_yes : am_no;
    }
    keys[n] = qrts_bld_atom(hpp, szp, "parallel");
    values[n++] = am_yes;
    keys[n] = am_time;
    values[n++] = qrts_bld_sint64(hpp, szp, now);
    return qrts_bld_2tup_list(hpp, szp, n, keys, values);
}

static Term time_source(process* p, bool monotonic)
{
    if (monotonic && !qrts_sys_time_report.have_os_monotonic_time)
        return NIL;
    Sint64 now = monotonic ? qrts_os_monotonic_time() : qrts_os_system_time();
    Uint sz = 0;
    bld_time_source(nullptr, &sz, monotonic, now);
    Term* hp = qrts_halloc(p, sz, 0);
    return bld_time_source(&hp, nullptr, monotonic, now);
}

Term qrts_monotonic_time_source(process* p)
{
    return time_source(p, true);
}

Term qrts_system_time_source(process* p)
{
    return time_source(p, false);
}

// Sleeping and waking schedulers: the idle path, the wake-up rules and the
// thread-progress callbacks of sleeping threads.
//
// The idle path sets SLEEPING|WAITING while it holds the run-queue mutex and
// afterwards looks for work only through its flags: work enqueued after the
// mutex was released always finds WAITING set and clears it (the poke), so
// no wake-up is lost. A poke that clears only the sleep bits (aux work,
// thread progress) makes the scheduler run another pass and sleep again.
#include <cerrno>
#include <climits>
#include <sched.h>

#include "drux/proc/qrts_aux_work.h"
#include "drux/proc/qrts_msacc.h"
#include "drux/proc/qrts_sched_deps.h"
#include "drux/proc/qrts_sched_engine.h"
#include "drux/proc/qrts_sched_stats.h"
#include "drux/proc/qrts_time_sup.h"
#include "drux/proc/qrts_timer_wheel.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/trace/qrts_sys_monitor.h"
#include "sys/common/qrts_check_io_nif.h"
#include "sys/common/qrts_check_io_state.h"
#include "sys/posix/qrts_exit.h"

void wake_dirty_scheduler(QrtsRunQueue* rq)
{
    qthr_mutex_lock(&rq->sleepers.lock);
    QrtsSchedulerSleepInfo* ssi = rq->sleepers.list;
    if (ssi) {
        // The sleeper after the head leaves the ring.
        ssi = ssi->next;
        if (ssi == rq->sleepers.list) {
            rq->sleepers.list = nullptr;
        } else {
            ssi->prev->next = ssi->next;
            ssi->next->prev = ssi->prev;
        }
        ssi->next = ssi->prev = nullptr;
    }
    qthr_mutex_unlock(&rq->sleepers.lock);
    qrts_sched_poke(ssi ? ssi : rq->scheduler->ssi);
}

void qrts_notify_inc_runq(QrtsRunQueue* rq)
{
    if (!rq)
        return;
    if (!qrts_runq_is_normal(rq))
        wake_dirty_scheduler(rq);
    else
        qrts_sched_poke(rq->scheduler->ssi);
}

// ---------------------------------------------------------------------------
// Waking an idle normal scheduler

static Uint32 packed_counts(void)
{
    // Acquire: a queue activated by the count was set up before it.
    return (Uint32)qthr_atomic32_read_acqb(&qrts_no_active_online_run_queues);
}

void wake_scheduler_on_empty_runq(QrtsRunQueue* rq)
{
    Uint32 packed = packed_counts();
    int online = (int)(packed >> 16), active = (int)(packed & 0xffff);
    int n = active < online ? active : online;
    int ix = rq->ix;
    // Below rq first, nearest first; then from the top down to above rq.
    auto try_queue = [](int vix) {
        QrtsRunQueue* vrq = &qrts_aligned_run_queues[vix];
        if (qrts_runq_flags(vrq) & (QRTS_RUNQ_FLG_NONEMPTY | QRTS_RUNQ_FLG_SUSPENDED))
            return false;
        qrts_sched_poke(vrq->scheduler->ssi);
        return true;
    };
    if (ix >= n) {
        for (int v = n - 1; v >= 0; v--)
            if (v != ix && try_queue(v))
                return;
    } else {
        for (int v = ix - 1; v >= 0; v--)
            if (try_queue(v))
                return;
        for (int v = n - 1; v > ix; v--)
            if (try_queue(v))
                return;
    }
    if (active >= online || active == ix)
        return;
    QrtsRunQueue* arq = &qrts_aligned_run_queues[active];
    Uint32 flags = qrts_runq_flags(arq);
    if (flags & QRTS_RUNQ_FLG_SUSPENDED)
        return;
    Uint32 want = ((Uint32)online << 16) | (Uint32)(active + 1);
    // Full barrier: the queue's activation is published with the count.
    if ((Uint32)qthr_atomic32_cmpxchg_mb(&qrts_no_active_online_run_queues, (Sint32)want, (Sint32)packed) != packed)
        return;
    // No barrier: the owner reads INACTIVE under its mutex or as a hint.
    qthr_atomic32_read_band(&arq->flags, ~(Sint32)QRTS_RUNQ_FLG_INACTIVE);
    if (!(flags & (QRTS_RUNQ_FLG_SUSPENDED | QRTS_RUNQ_FLG_NONEMPTY)))
        qrts_sched_poke(arq->scheduler->ssi);
}

// ---------------------------------------------------------------------------
// Wake-up-other rules

static void wake_other_normal(QrtsRunQueue* rq)
{
    // No barrier: a hint; waking one scheduler too many or too few is
    // corrected by the next check.
    if (qthr_atomic32_read(&qrts_no_empty_run_queues) != 0)
        wake_scheduler_on_empty_runq(rq);
    rq->wakeup_other.count = 0;
}

static void wakeup_other_check_default(QrtsRunQueue* rq, const QrtsSchedWakeupOtherParams* wo)
{
    Sint32 r = rq->wakeup_other.reds;
    if (rq->len <= 1) {
        Sint64 dec = wo->dec_shift >= 0 ? (Sint64)r << wo->dec_shift : (Sint64)r >> -wo->dec_shift;
        rq->wakeup_other.count = rq->wakeup_other.count > dec ? rq->wakeup_other.count - (Sint32)dec : 0;
        return;
    }
    Sint64 count = rq->wakeup_other.count + (Sint64)r * (rq->len - 1) + 400;
    rq->wakeup_other.count = count > INT_MAX ? INT_MAX : (Sint32)count;
    if (rq->wakeup_other.count <= wo->limit)
        return;
    if (qrts_runq_is_normal(rq)) {
        wake_other_normal(rq);
    } else if (rq->waiting) {
        wake_dirty_scheduler(rq);
    }
}

static void wakeup_other_check_legacy(QrtsRunQueue* rq, const QrtsSchedWakeupOtherParams* wo)
{
    Sint32 r = rq->wakeup_other.reds;
    if (rq->len <= 1) {
        Sint64 count = rq->wakeup_other.count - (Sint64)r * 10;
        rq->wakeup_other.count = count > 0 ? (Sint32)count : 0;
    } else if (rq->wakeup_other.count < wo->limit) {
        Sint64 count = rq->wakeup_other.count + (Sint64)r * rq->len + 400;
        rq->wakeup_other.count = count > INT_MAX ? INT_MAX : (Sint32)count;
    } else {
        wake_other_normal(rq);
    }
}

void qrts_wakeup_other_check(QrtsRunQueue* rq, Uint32 flags)
{
    (void)flags;
    if (rq->wakeup_other.reds == 0)
        return;
    int type = qrts_runq_is_normal(rq) ? QRTS_SCHED_TYPE_NORMAL : rq->scheduler->type;
    const QrtsSchedWakeupOtherParams* wo = &qrts_sched_wakeup_other_params[type];
    if (type == QRTS_SCHED_TYPE_NORMAL && qrts_sched_wakeup_other[type].type == QRTS_SCHED_WAKEUP_OTHER_TYPE_LEGACY)
        wakeup_other_check_legacy(rq, wo);
    else
        wakeup_other_check_default(rq, wo);
    rq->wakeup_other.reds = 0;
}

// ---------------------------------------------------------------------------
// Spinning and sleep kinds

static Uint32 read_sleep_flags(QrtsSchedulerSleepInfo* ssi)
{
    // Acquire: the work a poke announces is seen after its flags.
    return (Uint32)qthr_atomic32_read_acqb(&ssi->flags);
}

#define SLEEPING_WAITING (QRTS_SSI_FLG_SLEEPING | QRTS_SSI_FLG_WAITING)
#define KEEP_FLAGS (QRTS_SSI_FLG_SUSPENDED | QRTS_SSI_FLG_MSB_EXEC)

Uint32 spin_wait(QrtsSchedulerSleepInfo* ssi, Uint32 spins)
{
    Uint32 flags = read_sleep_flags(ssi);
    for (Uint32 i = 1; i < spins && (flags & SLEEPING_WAITING) == SLEEPING_WAITING; i++) {
        if (i % 100 == 0 && sched_yield() != 0)
            qrts_thr_fatal_error(errno, "yield");
        flags = read_sleep_flags(ssi);
    }
    return flags;
}

Uint32 set_sleep_type(QrtsSchedulerSleepInfo* ssi, Uint32 type)
{
    if (type == QRTS_SSI_FLG_TSE_SLEEPING) {
        ssi->event = qthr_use_ts_event(ssi->event);
        qthr_event_reset(&ssi->event->event);  // with a full barrier
    } else {
        qrts_check_io_interrupt(ssi->psi, 0);
    }
    Uint32 exp = SLEEPING_WAITING;
    for (;;) {
        Uint32 want = type | SLEEPING_WAITING | (exp & KEEP_FLAGS);
        // Full barrier: the sleep kind is published before the sleeper
        // checks its condition once more and sleeps.
        Uint32 act = (Uint32)qthr_atomic32_cmpxchg_mb(&ssi->flags, (Sint32)want, (Sint32)exp);
        if (act == exp)
            return want;
        if ((act & SLEEPING_WAITING) != SLEEPING_WAITING)
            return act;
        exp = act;
    }
}

// Sets SLEEPING|WAITING keeping MSB_EXEC; false when SUSPENDED is set.
static bool set_sleeping_waiting(QrtsSchedulerSleepInfo* ssi)
{
    Uint32 old = read_sleep_flags(ssi);
    for (;;) {
        if (old & QRTS_SSI_FLG_SUSPENDED)
            return false;
        Uint32 want = SLEEPING_WAITING | (old & QRTS_SSI_FLG_MSB_EXEC);
        // Full barrier: the flags are set before the queue and the aux-work
        // word are looked at again.
        Uint32 act = (Uint32)qthr_atomic32_cmpxchg_mb(&ssi->flags, (Sint32)want, (Sint32)old);
        if (act == old)
            return true;
        old = act;
    }
}

// Sets SLEEPING again for another pass when only the sleep bits were
// poked; false when WAITING is gone (work came).
static bool sleep_again(QrtsSchedulerSleepInfo* ssi)
{
    Uint32 old = read_sleep_flags(ssi);
    for (;;) {
        if (!(old & QRTS_SSI_FLG_WAITING))
            return false;
        Uint32 want = QRTS_SSI_FLG_SLEEPING | QRTS_SSI_FLG_WAITING | (old & KEEP_FLAGS);
        // Full barrier: as in set_sleeping_waiting.
        Uint32 act = (Uint32)qthr_atomic32_cmpxchg_mb(&ssi->flags, (Sint32)want, (Sint32)old);
        if (act == old)
            return true;
        old = act;
    }
}

static void clear_sleep_flags(QrtsSchedulerSleepInfo* ssi)
{
    // Full barrier: the scheduler's next look at its queue follows.
    qthr_atomic32_read_band_mb(&ssi->flags, (Sint32)KEEP_FLAGS);
}

// Waits on the thread's event until `timeout` (a monotonic time; a dirty
// scheduler's wait has none).
static void tse_wait(QrtsSchedulerData* esdp, QrtsSchedulerSleepInfo* ssi, Sint64 timeout)
{
    QrtsMsaccState prev = qrts_msacc_set_state(QRTS_MSACC_STATE_SLEEP);
    for (;;) {
        int res;
        if (timeout == QRTS_POLL_NO_TIMEOUT) {
            res = qthr_event_wait(&ssi->event->event);
        } else {
            Sint64 now = qrts_get_monotonic_time(esdp);
            if (now >= timeout)
                break;
            res = qthr_event_twait(&ssi->event->event, timeout - now);
        }
        if (res != EINTR)
            break;
    }
    qrts_msacc_set_state(prev);
    qthr_leave_ts_event(ssi->event);
}

void wait_while_suspended(QrtsSchedulerData* esdp, Sint64 timeout)
{
    QrtsSchedulerSleepInfo* ssi = esdp->ssi;
    if (!(read_sleep_flags(ssi) & QRTS_SSI_FLG_SLEEPING))
        return;
    Uint32 flags = set_sleep_type(ssi, QRTS_SSI_FLG_TSE_SLEEPING);
    if (flags & QRTS_SSI_FLG_SLEEPING)
        tse_wait(esdp, ssi, timeout);
    else
        qthr_leave_ts_event(ssi->event);
}

// ---------------------------------------------------------------------------
// The idle path

qthr_atomic32 qrts_sched_io_check_reds;
qthr_atomic32 qrts_sched_io_check_busy;

static void dirty_sleeper_insert(QrtsRunQueue* rq, QrtsSchedulerSleepInfo* ssi)
{
    qthr_mutex_lock(&rq->sleepers.lock);
    QrtsSchedulerSleepInfo* head = rq->sleepers.list;
    if (!head) {
        ssi->next = ssi->prev = ssi;
        rq->sleepers.list = ssi;
    } else {
        ssi->prev = head;
        ssi->next = head->next;
        head->next->prev = ssi;
        head->next = ssi;
    }
    qthr_mutex_unlock(&rq->sleepers.lock);
}

static void dirty_sleeper_remove(QrtsRunQueue* rq, QrtsSchedulerSleepInfo* ssi)
{
    qthr_mutex_lock(&rq->sleepers.lock);
    if (ssi->next) {  // a waker may have taken it out already
        if (ssi->next == ssi) {
            rq->sleepers.list = nullptr;
        } else {
            ssi->prev->next = ssi->next;
            ssi->next->prev = ssi->prev;
            if (rq->sleepers.list == ssi)
                rq->sleepers.list = ssi->next;
        }
        ssi->next = ssi->prev = nullptr;
    }
    qthr_mutex_unlock(&rq->sleepers.lock);
}

// A normal scheduler becomes active (on) or inactive for thread progress,
// unless *active already says so; its utilisation and wall time follow the
// same changes.
static void set_thr_prgr_active(QrtsSchedulerData* esdp, QrtsThrPrgrData* tpd, bool* active, bool on)
{
    if (*active == on)
        return;
    qrts_thr_progress_active(tpd, on);
    record_sched_activity(esdp, on);
    *active = on;
}

// One blocking poll of the scheduler poll set, taken by one scheduler at a
// time; true when it polled.
static bool poll_sleep(QrtsSchedulerData* esdp, QrtsSchedulerSleepInfo* ssi, QrtsThrPrgrData* tpd, Sint64 timeout,
                       bool* thr_prgr_active)
{
    for (;;) {
        if (qrts_port_task_outstanding_io_tasks())
            return false;
        // Acquire and release: the flag hands the poll set from one
        // scheduler to the next.
        if (qthr_atomic32_cmpxchg_mb(&qrts_sched_io_check_busy, 1, 0) != 0)
            return false;
        if (!qrts_port_task_outstanding_io_tasks()) {
            set_thr_prgr_active(esdp, tpd, thr_prgr_active, false);
            Uint32 flags = spin_wait(ssi, 0);
            if (flags & QRTS_SSI_FLG_SLEEPING) {
                flags = set_sleep_type(ssi, QRTS_SSI_FLG_POLL_SLEEPING);
                if (flags & QRTS_SSI_FLG_SLEEPING)
                    qrts_check_io(ssi->psi, timeout, 0);
            }
            qrts_get_monotonic_time(esdp);
            qthr_atomic32_set(&qrts_sched_io_check_reds, 0);
            // Release: the next poller sees what this one did.
            qthr_atomic32_set_relb(&qrts_sched_io_check_busy, 0);
            return true;
        }
        qthr_atomic32_set(&qrts_sched_io_check_reds, 0);
        qthr_atomic32_set_relb(&qrts_sched_io_check_busy, 0);  // release: as above
    }
}

void scheduler_wait(QrtsSchedulerData* esdp, QrtsRunQueue* rq)
{
    QrtsSchedulerSleepInfo* ssi = esdp->ssi;
    const bool normal = esdp->type == QRTS_SCHED_TYPE_NORMAL;
    QrtsThrPrgrData* tpd = normal ? &esdp->thr_progress_data : nullptr;

    // No barrier: the mutex orders EXEC with the queue.
    qthr_atomic32_read_band(&rq->flags, ~(Sint32)QRTS_RUNQ_FLG_EXEC);
    if (!set_sleeping_waiting(ssi))
        return;
    if (!normal) {
        dirty_sleeper_insert(rq, ssi);
        record_dirty_working(esdp, 0);
    }
    // No barrier: as EXEC.
    qthr_atomic32_read_bor(&rq->flags, (Sint32)(QRTS_RUNQ_FLG_OUT_OF_WORK | QRTS_RUNQ_FLG_HALFTIME_OUT_OF_WORK));
    rq->waiting++;
    rq->woken = 0;
    qrts_runq_unlock(rq);
    // The profile hears of a normal scheduler going to sleep and waking.
    const bool profiled = normal && (qrts_system_profile_flags & QRTS_PROFILE_SCHEDULER);
    if (QRTS_UNLIKELY(profiled))
        profile_scheduler(esdp->no, am_inactive);

    Uint32 spins = qrts_sched_busy_wait[esdp->type].first_pass_spins.load(std::memory_order_relaxed);
    bool thr_prgr_active = normal;
    for (;;) {
        // No barrier: the full barrier of setting SLEEPING came before.
        Uint32 aux = (Uint32)qthr_atomic32_read(&ssi->aux_work);
        Sint64 timeout = QRTS_POLL_NO_TIMEOUT;
        Sint64 now = 0;
        bool timed_out = false;
        if (aux) {
            if (!normal)
                qrts_internal_error(__FILE__, __LINE__, "scheduler_wait", "%s",
                                    "Executing aux work on a dirty scheduler.");
            set_thr_prgr_active(esdp, tpd, &thr_prgr_active, true);
            aux = handle_aux_work(&esdp->aux_work_data, aux, 1);
        }
        if (aux) {
            if (qrts_thr_progress_update(tpd))
                qrts_thr_progress_leader_update(tpd);
            now = qrts_get_monotonic_time(esdp);
            if (now >= *esdp->next_tmo_ref)
                qrts_bump_timers(esdp->timer_wheel, now);
        } else {
            if (normal) {
                // Nothing runs here now: the NIF select messages taken here
                // are handled, and their handles go before the scheduler
                // poll set is polled.
                if (qrts_check_io_sched_pollset)
                    qrts_io_clear_nif_select_handles(esdp);
                timeout = qrts_check_next_timeout_time(esdp->timer_wheel);
                now = qrts_get_monotonic_time(esdp);
                if (now >= timeout) {
                    set_thr_prgr_active(esdp, tpd, &thr_prgr_active, true);
                    timed_out = true;
                }
            }
            if (!timed_out) {
                bool polled = normal && ssi->psi && qrts_check_io_sched_pollset &&
                              poll_sleep(esdp, ssi, tpd, timeout, &thr_prgr_active);
                if (!polled) {
                    if (normal) {
                        set_thr_prgr_active(esdp, tpd, &thr_prgr_active, false);
                        qrts_thr_progress_prepare_wait(tpd);
                    }
                    Uint32 flags = spin_wait(ssi, spins);
                    if (flags & QRTS_SSI_FLG_SLEEPING) {
                        flags = set_sleep_type(ssi, QRTS_SSI_FLG_TSE_SLEEPING);
                        if (flags & QRTS_SSI_FLG_SLEEPING)
                            tse_wait(esdp, ssi, timeout);
                        else
                            qthr_leave_ts_event(ssi->event);
                    }
                    if (normal)
                        qrts_thr_progress_finalize_wait(tpd);
                }
                if (normal) {
                    now = qrts_get_monotonic_time(esdp);
                    timed_out = now >= timeout;
                }
            }
            if (timed_out)
                qrts_bump_timers(esdp->timer_wheel, now);
        }
        if (!sleep_again(ssi))
            break;
        spins = qrts_sched_busy_wait[esdp->type].aux_work_spins.load(std::memory_order_relaxed);
    }

    clear_sleep_flags(ssi);
    if (!normal) {
        dirty_sleeper_remove(rq, ssi);
        record_dirty_working(esdp, 1);
    } else {
        set_thr_prgr_active(esdp, tpd, &thr_prgr_active, true);
    }
    if (QRTS_UNLIKELY(profiled))
        profile_scheduler(esdp->no, am_active);
    qrts_runq_lock(rq);
    rq->waiting--;
}

// ---------------------------------------------------------------------------
// Thread-progress callbacks

static void ssi_wakeup(void* arg)
{
    QrtsSchedulerSleepInfo* ssi = (QrtsSchedulerSleepInfo*)arg;
    Uint32 flags = read_sleep_flags(ssi);
    if (!(flags & QRTS_SSI_FLG_SLEEPING))
        return;
    // Full barrier: the wake-up follows the progress it reports.
    flags = (Uint32)qthr_atomic32_read_band_mb(
        &ssi->flags, ~(Sint32)(QRTS_SSI_FLG_SLEEPING | QRTS_SSI_FLG_POLL_SLEEPING | QRTS_SSI_FLG_TSE_SLEEPING));
    qrts_sched_finish_poke(ssi, flags);
}

static void ssi_prepare_wait(void* arg)
{
    // Full barrier: set before thread progress looks at the thread again.
    qthr_atomic32_read_bor_mb(&((QrtsSchedulerSleepInfo*)arg)->flags, (Sint32)QRTS_SSI_FLG_SLEEPING);
}

static void ssi_wait(void* arg)
{
    QrtsSchedulerSleepInfo* ssi = (QrtsSchedulerSleepInfo*)arg;
    ssi->event = qthr_use_ts_event(ssi->event);
    qthr_event_reset(&ssi->event->event);
    Uint32 old = read_sleep_flags(ssi);
    bool sleep = false;
    while (old & QRTS_SSI_FLG_SLEEPING) {
        // Full barrier: as in set_sleep_type.
        Uint32 act = (Uint32)qthr_atomic32_cmpxchg_mb(&ssi->flags, (Sint32)(old | QRTS_SSI_FLG_TSE_SLEEPING),
                                                      (Sint32)old);
        if (act == old) {
            sleep = true;
            break;
        }
        old = act;
    }
    if (sleep) {
        QrtsMsaccState prev = qrts_msacc_set_state(QRTS_MSACC_STATE_SLEEP);
        while (qthr_event_wait(&ssi->event->event) == EINTR) {
        }
        qrts_msacc_set_state(prev);
    }
    qthr_leave_ts_event(ssi->event);
}

static void ssi_finalize_wait(void* arg)
{
    // Full barrier: the thread's next checks come after.
    qthr_atomic32_read_band_mb(&((QrtsSchedulerSleepInfo*)arg)->flags,
                               ~(Sint32)(QRTS_SSI_FLG_SLEEPING | QRTS_SSI_FLG_TSE_SLEEPING));
}

QrtsThrPrgrCallbacks qrts_sched_thr_prgr_callbacks(QrtsSchedulerSleepInfo* ssi)
{
    return {ssi, ssi_wakeup, ssi_prepare_wait, ssi_wait, ssi_finalize_wait};
}

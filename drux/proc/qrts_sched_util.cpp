// Run-queue utilisation and the working time of schedulers.
//
// A queue's utilisation is the time its scheduler was active, weighted so
// that older activity counts less: each window value (1 s and 10 s) is
// kept as of the last activity change; a period d after it scales the value
// by (W - d) / W and adds d when the scheduler was active, and a period of
// a whole window or more replaces it by W or 0. The owner writes the record
// at each change; any thread reads it and brings it forward to now.
#include "drux/proc/qrts_sched_stats.h"
#include "sys/posix/qrts_os_clocks.h"

#define SHORT_WINDOW_NS ((Uint64)1000000000)
#define LONG_WINDOW_NS ((Uint64)10000000000)
// Reads of a record that keeps changing before the reader takes the queue's
// mutex to slow its writer's competitors down.
#define UTIL_READ_TRIES 50
// The last update time while the record is being written (and for good
// when utilisation balancing is off).
#define UTIL_WRITING ((Uint64)-1)

// Value v of window w, last written `d` ns ago, its scheduler active or not.
static Uint64 decay(Uint64 v, Uint64 w, Uint64 d, bool active)
{
    if (d >= w)
        return active ? w : 0;
    return v * ((w - d) / 1000) / (w / 1000) + (active ? d : 0);
}

Uint32 qrts_get_sched_util(QrtsRunQueue* rq, int locked, int short_window)
{
    qthr_atomic* window = short_window ? &rq->util.short_window : &rq->util.long_window;
    const Uint64 w = short_window ? SHORT_WINDOW_NS : LONG_WINDOW_NS;
    bool took_lock = false;
    Uint64 t, v;
    bool active;
    for (int tries = 1;; tries++) {
        // Acquire: the values read next are at least as new as the time.
        t = (Uint64)qthr_atomic_read_acqb(&rq->util.last);
        active = qthr_atomic32_read(&rq->util.active) != 0;
        v = (Uint64)qthr_atomic_read(window);
        // Load barrier: the values are read before the time is read again.
        qthr_load_barrier();
        const Uint64 again = (Uint64)qthr_atomic_read(&rq->util.last);
        if (again == t && (t != UTIL_WRITING || !qrts_sched_balance_util))
            break;
        if (tries == UTIL_READ_TRIES && !locked) {
            qrts_runq_lock(rq);
            took_lock = true;
        }
    }
    if (took_lock)
        qrts_runq_unlock(rq);
    const Uint64 now = (Uint64)qrts_os_monotonic_time();
    if (t < now)
        v = decay(v, w, now - t, active);
    return (Uint32)(v * 1000000 / w);
}

// Working time since start, of a normal scheduler.
static void add_working(QrtsSchedulerData* esdp, Uint64 now, int active)
{
    Sint64 since_start = (Sint64)(now - esdp->sched_wall_time.start);
    // No barriers: only the scheduler's own thread reads a normal record.
    if (active) {
        qthr_atomic_set(&esdp->sched_wall_time.working_start, since_start);
    } else {
        Sint64 worked = since_start - qthr_atomic_read(&esdp->sched_wall_time.working_start);
        qthr_atomic_add(&esdp->sched_wall_time.working_total, worked);
    }
}

void record_sched_activity(QrtsSchedulerData* esdp, int active)
{
    // No barrier: the flag is the scheduler's own.
    if (!qthr_atomic32_read(&esdp->sched_wall_time.need))
        return;
    const Uint64 now = (Uint64)qrts_os_monotonic_time();
    QrtsRunQueue* rq = esdp->run_queue;
    // No barriers on the reads: only this thread writes the record.
    const Uint64 t = (Uint64)qthr_atomic_read(&rq->util.last);
    // The marker stays for good when utilisation balancing is off. A change
    // within the same nanosecond still records the new activity.
    if (t != UTIL_WRITING) {
        const Uint64 d = t < now ? now - t : 0;
        const bool was_active = qthr_atomic32_read(&rq->util.active) != 0;
        const Uint64 short_v = decay((Uint64)qthr_atomic_read(&rq->util.short_window), SHORT_WINDOW_NS, d, was_active);
        const Uint64 long_v = decay((Uint64)qthr_atomic_read(&rq->util.long_window), LONG_WINDOW_NS, d, was_active);
        qthr_atomic_set(&rq->util.last, (Sint)UTIL_WRITING);
        // Store barrier: a reader sees the marker before any new value.
        qthr_store_barrier();
        qthr_atomic32_set(&rq->util.active, active);
        qthr_atomic_set(&rq->util.short_window, (Sint)short_v);
        qthr_atomic_set(&rq->util.long_window, (Sint)long_v);
        // Release: the values are out before the time that ends the write.
        qthr_atomic_set_relb(&rq->util.last, (Sint)(t < now ? now : t));
    }
    if (esdp->sched_wall_time.enabled)
        add_working(esdp, now, active);
}

void record_dirty_working(QrtsSchedulerData* esdp, int working)
{
    const Uint64 now = (Uint64)qrts_os_monotonic_time();
    const Sint64 since_start = (Sint64)(now - esdp->sched_wall_time.start);
    auto* wt = &esdp->sched_wall_time;
    // Release: a reader that sees the odd count sees nothing of the change.
    qthr_atomic32_inc_relb(&wt->need);
    // Store barrier: the odd count is out before the values change.
    qthr_store_barrier();
    // No barriers on the values: the counter orders them.
    if (working) {
        qthr_atomic_set(&wt->working_start, since_start);
    } else {
        qthr_atomic_add(&wt->working_total, since_start - qthr_atomic_read(&wt->working_start));
        qthr_atomic_set(&wt->working_start, -1);
    }
    // Release: the values are out before the even count that ends the write.
    qthr_atomic32_inc_relb(&wt->need);
}

void qrts_sched_wall_time_values(QrtsSchedulerData* esdp, Uint64 now, Uint64* working, Uint64* total)
{
    auto* wt = &esdp->sched_wall_time;
    *total = now - wt->start;
    if (esdp->type == QRTS_SCHED_TYPE_NORMAL) {
        // No barriers: the scheduler's own record; it works while it asks.
        *working = (Uint64)qthr_atomic_read(&wt->working_total) + *total - (Uint64)qthr_atomic_read(&wt->working_start);
        return;
    }
    for (;;) {
        // Acquire: the values read below are at least as new as the count.
        const Uint32 seq = (Uint32)qthr_atomic32_read_acqb(&wt->need);
        if (seq & 1) {
            qthr_spin_body();
            continue;
        }
        Uint64 w = (Uint64)qthr_atomic_read(&wt->working_total);
        const Sint64 start = qthr_atomic_read(&wt->working_start);
        // Load barrier: the values are read before the count again.
        qthr_load_barrier();
        if ((Uint32)qthr_atomic32_read(&wt->need) != seq)
            continue;
        if (start >= 0 && (Uint64)start <= *total)
            w += *total - (Uint64)start;
        *working = w < *total ? w : *total;
        return;
    }
}

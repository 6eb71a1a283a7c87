// What the schedulers measure, and the requests made of all schedulers at
// once: the activity changes behind each run queue's utilisation (read with
// qrts_get_sched_util, drux/proc/qrts_run_queue.h), the wall time of each
// scheduler and the requests that switch it and gather it, the system
// check of every scheduler, the scheduling statistics counters, the totals
// of reductions and context switches, and misc operations queued on a run
// queue.
//
// Times are OS monotonic nanoseconds (qrts_os_monotonic_time).
#pragma once

#include "drux/proc/qrts_run_queue.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/term/qrts_code_info.h"

// Start-up, after the run queues exist: the pre-allocators of misc
// operations and requests, and the names of the statistics records.
void qrts_init_sched_stats(void);
// Its part for the wall-time and system-check requests.
void qrts_init_sched_requests(void);

// ---------------------------------------------------------------------------
// Activity

// A normal scheduler (its own thread) becomes active or inactive for thread
// progress: folds the time since the last change into its queue's
// utilisation windows and, with wall time on, into its working time. Does
// nothing unless the scheduler's need flag is set.
void record_sched_activity(QrtsSchedulerData* esdp, int active);
// A dirty scheduler (its own thread) starts or stops working.
void record_dirty_working(QrtsSchedulerData* esdp, int working);

// The wall time of a scheduler at `now` since wall time was switched on
// (for a dirty scheduler, since start-up): its working time and the total.
// A normal scheduler's own thread asks while working; a dirty scheduler's
// values may be read by any thread.
void qrts_sched_wall_time_values(QrtsSchedulerData* esdp, Uint64 now, Uint64* working, Uint64* total);

// ---------------------------------------------------------------------------
// Wall time and system checks

// Asks every normal scheduler to switch its wall time (set 1: on when
// enable, else off) or to read it (set 0), answering the calling process
// (on a normal scheduler, main lock held) with one message per normal
// scheduler tagged with the returned reference:
//   set:  Ref
//   read: {Ref, {Id, Working, Total}}, or {Ref, undefined} where wall time
//         is off; the caller's own scheduler, when dirty schedulers are
//         included, {Ref, [{Id, Working, Total} | Dirty]} with the included
//         dirty schedulers (dirty CPU ids n+1.., dirty I/O after them).
// A read while wall time is off on the caller's scheduler makes no request
// and returns THE_NON_VALUE.
Term qrts_sched_wall_time_request(process* c_p, int set, int enable, int dirty_cpu, int dirty_io);

// qrts_internal:scheduler_wall_time(Bool): switches wall time on (true) or
// off (false) on every normal scheduler; the caller continues in
// qrts_internal:await_sched_wall_time_modifications(Ref, Previous), which
// waits for every answer and returns the previous setting.
Term qrts_internal_scheduler_wall_time_1(process* c_p, Term* args, QrtsCodePtr I = nullptr);

// Asks every normal scheduler to answer the calling process with the bare
// returned reference once it gets to it.
Term qrts_system_check_request(process* c_p);

// qrts_internal:system_check(schedulers): the caller continues in
// qrts_internal:gather_system_check_result(Ref), which waits for every
// answer. Any other argument: badarg.
Term qrts_internal_system_check_1(process* c_p, Term* args, QrtsCodePtr I = nullptr);

// ---------------------------------------------------------------------------
// Scheduling statistics

// The records, in order: processes of priority max, high, normal and low,
// then ports.
#define QRTS_SCHED_STAT_RECORDS 5
#define QRTS_SCHED_STAT_PORT 4

struct QrtsSchedStatPrio {
    Term name;  // set at start-up
    Uint64 total_executed;
    Uint64 executed;  // since the last read
    Uint64 total_migrated;
    Uint64 migrated;  // since the last read
};

// The counters are read and written only under the spin lock; enabled is
// read without it by every scheduler and changed only while thread progress
// is blocked.
struct QrtsSchedStat {
    qthr_atomic32 lock;     // 0 free, 1 taken
    qthr_atomic32 enabled;  // the loop counts
    QrtsSchedStatPrio prio[QRTS_SCHED_STAT_RECORDS];
};
extern QrtsSchedStat qrts_sched_stat;

enum QrtsSchedStatModify {
    QRTS_SCHED_STAT_MODIFY_DISABLE = 1,
    QRTS_SCHED_STAT_MODIFY_ENABLE = 2,
    QRTS_SCHED_STAT_MODIFY_CLEAR = 3,
};

// Disables, enables or clears the counters; any other value does nothing.
void qrts_sched_stat_modify(int what);

QRTS_FORCE_INLINE bool qrts_sched_stat_enabled(void)
{
    // No barrier: a scheduler that misses a change counts one process more
    // or less.
    return qthr_atomic32_read(&qrts_sched_stat.enabled) != 0;
}

// Normal scheduler esdp is about to run p (main lock held) of user priority
// prio: counts it executed, and migrated when it last ran on another
// scheduler.
void qrts_sched_stat_count(QrtsSchedulerData* esdp, process* p, int prio);

// [{Name, Executed, Migrated}] in record order on c_p's heap: the totals
// when `total`, else the counts since the last such read, which it zeroes.
Term qrts_sched_stat_term(process* c_p, int total);

// ---------------------------------------------------------------------------
// Totals

// Context switches of every run queue.
Uint64 qrts_get_total_context_switches(void);
// Reductions of every run queue, and their growth since the last call.
void qrts_get_total_reductions(Uint64* total, Uint64* since_last);
// The same over the normal run queues with every other managed thread
// stopped, so that nothing is charged meanwhile; c_p (main lock held, on a
// normal scheduler) gives up its main lock for the while. Its own growth
// is kept apart from the other's.
void qrts_get_exact_total_reductions(process* c_p, Uint64* total, Uint64* since_last);

// ---------------------------------------------------------------------------
// Misc operations

// Queues func(arg) to run on a scheduler between processes: on the
// caller's run queue (run queue 0 when the caller is not a scheduler), or
// where that queue's migration path sends misc operations.
void qrts_schedule_misc_op(void (*func)(void*), void* arg);
// Appends the operations first..last (linked) to rq's list (rq not locked
// by the caller) and wakes its worker.
void qrts_runq_append_misc_ops(QrtsRunQueue* rq, QrtsMiscOpList* first, QrtsMiscOpList* last);
// Gives back the element of an operation that ran.
void qrts_free_misc_op(QrtsMiscOpList* op);

// Run queues and the records of every scheduler, made once at start-up.
//
// Each normal scheduler owns one run queue; all dirty CPU schedulers share
// one, and all dirty I/O schedulers another. qrts_aligned_run_queues holds
// the n normal queues (queue i - 1 belongs to normal scheduler i), then the
// dirty CPU queue (index n) and the dirty I/O queue (index n + 1). Processes
// and ports are queued only on normal queues; dirty queues hold processes.
//
// Locking: a run queue's mutex guards every field except flags, the
// per-priority lengths and the utilisation record, which are atomics read
// without it. No thread holds two run-queue mutexes, except that stealing
// try-locks a victim's while holding none; run-queue mutexes come after
// process locks.
#pragma once

#include "drux/proc/qrts_sched_sleep.h"
#include "drux/proc/qrts_process.h"
#include "drux/thr/qrts_thr_progress.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_sched_settings.h"
#include "threads/include/internal/qthr_mutex.h"

struct Port;

// A misc operation queued on a run queue: func(arg) runs on the queue's
// scheduler between processes.
struct QrtsMiscOpList {
    QrtsMiscOpList* next;
    void (*func)(void*);
    void* arg;
};

// Run-queue flags. Groups of five bits (EMIGRATE_, IMMIGRATE_, EVACUATE_) are
// indexed by level: 0 max, 1 high, 2 normal, 3 low, 4 port. ORDER MATTERS:
// the position is the bit; the scheduler dump prints these names.
#define QRTS_RUNQ_FLG_LIST(X)                                                             \
    X(NONEMPTY_MAX) X(NONEMPTY_HIGH) X(NONEMPTY_NORMAL) X(NONEMPTY_LOW) X(PORTS)          \
    X(EMIGRATE_MAX) X(EMIGRATE_HIGH) X(EMIGRATE_NORMAL) X(EMIGRATE_LOW) X(EMIGRATE_PORT)  \
    X(IMMIGRATE_MAX) X(IMMIGRATE_HIGH) X(IMMIGRATE_NORMAL) X(IMMIGRATE_LOW) X(IMMIGRATE_PORT) \
    X(EVACUATE_MAX) X(EVACUATE_HIGH) X(EVACUATE_NORMAL) X(EVACUATE_LOW) X(EVACUATE_PORT)  \
    X(OUT_OF_WORK)          /* ran out of work during this balance period */            \
    X(HALFTIME_OUT_OF_WORK) /* a scheduler waited on it at the half-time sample */       \
    X(SUSPENDED)            /* its scheduler is suspended */                             \
    X(CHK_CPU_BIND)         /* its scheduler must re-check its binding */                \
    X(INACTIVE)             /* made inactive by load compaction */                       \
    X(NONEMPTY)             /* counted as non-empty in the count of empty queues */      \
    X(EXEC)                 /* its scheduler executes (clear while idle) */              \
    X(MSB_EXEC)             /* keeps running while multi-scheduling is blocked */        \
    X(MISC_OP)              /* the misc-op list is non-empty */                          \
    X(HALTING)              /* the runtime halts: only ports and misc ops are served */

enum QrtsRunqFlgBit {
#define QRTS_RUNQ_FLG_X(name) QRTS_RUNQ_FLG_##name##_BIT,
    QRTS_RUNQ_FLG_LIST(QRTS_RUNQ_FLG_X)
#undef QRTS_RUNQ_FLG_X
};

enum : Uint32 {
#define QRTS_RUNQ_FLG_X(name) QRTS_RUNQ_FLG_##name = (Uint32)1 << QRTS_RUNQ_FLG_##name##_BIT,
    QRTS_RUNQ_FLG_LIST(QRTS_RUNQ_FLG_X)
#undef QRTS_RUNQ_FLG_X
};
static_assert(QRTS_RUNQ_FLG_EMIGRATE_MAX == 0x20 && QRTS_RUNQ_FLG_IMMIGRATE_MAX == 0x400 &&
              QRTS_RUNQ_FLG_EVACUATE_MAX == 0x8000 && QRTS_RUNQ_FLG_NONEMPTY == 0x2000000 &&
              QRTS_RUNQ_FLG_HALTING == 0x20000000);

// The NONEMPTY_ bit of priority (or level) p.
#define QRTS_RUNQ_FLGS_NONEMPTY_OF(p) (QRTS_RUNQ_FLG_NONEMPTY_MAX << (p))
// What a scheduler has to do on its queue, normally and while halting.
#define QRTS_RUNQ_FLGS_QMASK 0x1fu
#define QRTS_RUNQ_FLGS_WORK (QRTS_RUNQ_FLGS_QMASK | QRTS_RUNQ_FLG_MISC_OP)
#define QRTS_RUNQ_FLGS_HALT_WORK (QRTS_RUNQ_FLG_PORTS | QRTS_RUNQ_FLG_MISC_OP)
static_assert(QRTS_RUNQ_FLGS_WORK == 0x1000001f && QRTS_RUNQ_FLGS_HALT_WORK == 0x10000010);

// Length, maximum length since the last balance check, and reductions since
// then, of one priority (or of the ports).
struct QrtsRunPrioInfo {
    qthr_atomic32 len;  // read without the mutex (wake-ups, stealing, dumps)
    Sint32 max_len;
    Sint32 reds;
};

struct QrtsRunPrioQueue {
    process* first;
    process* last;
};

struct QRTS_CACHE_ALIGNED QrtsRunQueue {
    qthr_mutex mtx;
    qthr_atomic32 flags;  // QRTS_RUNQ_FLG_*
    QrtsRunPrioInfo prio_info[QRTS_NO_PROC_PRIO_LEVELS];  // max, high, normal, low
    // max, high and normal; low-priority processes are queued on the normal
    // list, linked through runq_next.
    QrtsRunPrioQueue procs[QRTS_NO_PROC_PRIO_LEVELS - 1];
    Uint64 context_switches;
    Uint64 reductions;
    Sint32 max_len;  // all processes, whatever their priority (ports not counted)
    Sint32 len;
    int ix;
    // Dirty queues: the dirty schedulers sleeping on the queue, a circular
    // list under its own mutex (taken under no other lock).
    struct {
        qthr_mutex lock;
        QrtsSchedulerSleepInfo* list;
    } sleepers;
    QrtsSchedulerData* scheduler;  // the owner; the pool's first for a dirty queue
    int waiting;                   // schedulers in the idle path on it
    int woken;
    Sint32 check_balance_reds;
    struct {
        Sint32 sum;
        Sint32 prev[7];
    } full_reds_history;
    struct {
        Sint32 count;
        Sint32 reds;
    } wakeup_other;
    struct {
        QrtsMiscOpList* first;
        QrtsMiscOpList* last;
    } misc;
    // The ports queued on it, linked and managed by the port layer.
    struct {
        QrtsRunPrioInfo info;
        Port* start;
        Port* end;
    } ports;
    // Utilisation, read and written without the mutex.
    struct {
        qthr_atomic last;  // all ones while being written, and for good when utilisation balancing is off
        qthr_atomic short_window;
        qthr_atomic long_window;
        qthr_atomic32 active;
    } util;
};

// Migration paths, built by load balancing: per normal run queue and level
// (max, high, normal, low, port), whether the queue gives work away
// (EMIGRATE_), takes work (IMMIGRATE_) or gives everything away (EVACUATE_),
// with which queue and within which limits (lengths, or utilisation in
// parts per million).
struct QrtsMigrationPathLevel {
    Sint32 limit_this;
    Sint32 limit_other;
    QrtsRunQueue* runq;  // the emigration target or the immigration source
    Uint32 flags;        // the other queue's flags at the balance check
};

#define QRTS_MIGRATION_LEVELS 5

struct QrtsMigrationPath {
    int sched_util;  // the limits are utilisations
    Uint32 flags;    // EMIGRATE_, IMMIGRATE_, EVACUATE_ groups and INACTIVE
    QrtsRunQueue* misc_evac_runq;
    QrtsMigrationPathLevel prio[QRTS_MIGRATION_LEVELS];
};

struct QRTS_CACHE_ALIGNED QrtsMigrationPaths {
    void* block;  // what the allocator returned; null for the permanent blocks
    QrtsMigrationPaths* next;
    QrtsThrPrgrVal thr_prgr;  // when a retired block may be reused
    QrtsMigrationPath mpath[];  // one per normal run queue, by index
};

// The published paths (QrtsMigrationPaths*), or 0 while there are none; read
// without a lock, replaced whole and freed after thread progress.
extern qthr_atomic qrts_migration_paths;

// The short-window (or long-window) utilisation of a run queue in parts per
// million; `locked` when the caller holds its mutex.
Uint32 qrts_get_sched_util(QrtsRunQueue* rq, int locked, int short_window);

// Derived at start-up from the wake-up keywords of each scheduler type.
struct QrtsSchedWakeupOtherParams {
    Sint32 limit;
    int dec_shift;
    Uint32 dec_mask;
};

// Fixed at start-up.
extern int qrts_no_total_schedulers;
extern int qrts_no_run_queues;
extern int qrts_no_aux_work_threads;
extern QrtsRunQueue* qrts_aligned_run_queues;
extern QrtsSchedulerData* qrts_aligned_scheduler_data;
extern QrtsSchedulerData* qrts_aligned_dirty_cpu_scheduler_data;
extern QrtsSchedulerData* qrts_aligned_dirty_io_scheduler_data;
extern QrtsSchedWakeupOtherParams qrts_sched_wakeup_other_params[QRTS_SCHED_TYPES];
// Sleep records by aux-work index (0 the first aux thread, 1 .. n the normal
// schedulers, then the aux threads of the dirty allocator instances), and of
// the dirty schedulers.
extern QrtsSchedulerSleepInfo* qrts_aux_work_sleep_info;
extern QrtsSchedulerSleepInfo* qrts_dirty_cpu_sleep_info;
extern QrtsSchedulerSleepInfo* qrts_dirty_io_sleep_info;

// Normal run queues whose NONEMPTY flag is clear.
extern qthr_atomic32 qrts_no_empty_run_queues;
// High 16 bits: online normal run queues; low 16 bits: active ones (not
// made inactive by load compaction).
extern qthr_atomic32 qrts_no_active_online_run_queues;

// The online normal run queues, read without a barrier: for the paths that
// only skip work while one scheduler is online. A scheduler brought online
// meanwhile is seen at their next pass.
QRTS_FORCE_INLINE int qrts_online_run_queues_hint(void)
{
    return (int)((Uint32)qthr_atomic32_read(&qrts_no_active_online_run_queues) >> 16);
}

// The run-queue supervisor (a thread that exists only when
// qrts_runq_supervision_interval is set) sleeps on the event, with the flag
// set, while no or every normal queue is empty; emptying or filling a queue
// wakes it.
struct QrtsRunqSupervisor {
    qthr_event event;
    qthr_atomic32 sleeping;
};
extern QrtsRunqSupervisor qrts_runq_supervisor;

// Creates the run queues, the scheduler records and their sleep records.
void qrts_init_scheduling(int no_schedulers, int no_schedulers_online, int no_dirty_cpu_schedulers,
                          int no_dirty_cpu_schedulers_online, int no_dirty_io_schedulers);

QRTS_FORCE_INLINE QrtsRunQueue* qrts_schedid2runq(int id) { return &qrts_aligned_run_queues[id - 1]; }
QRTS_FORCE_INLINE QrtsRunQueue* qrts_dirty_cpu_runq(void) { return &qrts_aligned_run_queues[qrts_no_run_queues]; }
QRTS_FORCE_INLINE QrtsRunQueue* qrts_dirty_io_runq(void) { return &qrts_aligned_run_queues[qrts_no_run_queues + 1]; }
QRTS_FORCE_INLINE bool qrts_runq_is_normal(QrtsRunQueue* rq) { return rq->ix < qrts_no_run_queues; }

QRTS_FORCE_INLINE void qrts_runq_lock(QrtsRunQueue* rq) { qthr_mutex_lock(&rq->mtx); }
QRTS_FORCE_INLINE void qrts_runq_unlock(QrtsRunQueue* rq) { qthr_mutex_unlock(&rq->mtx); }

QRTS_FORCE_INLINE Uint32 qrts_runq_flags(QrtsRunQueue* rq)
{
    // No barrier: a snapshot; what it announces is read under the mutex.
    return (Uint32)qthr_atomic32_read(&rq->flags);
}

// The queue's NONEMPTY flag, kept in step with the count of empty run
// queues. Callers hold the queue's mutex.
void qrts_empty_runq(QrtsRunQueue* rq);
void qrts_non_empty_runq(QrtsRunQueue* rq);

// Normal schedulers not waiting for work (locks every normal queue in turn).
int qrts_active_schedulers(void);
// Full balance checks made so far.
Uint64 qrts_debug_nbalance(void);

// Run queues and scheduler records: creation at start-up, the count of
// empty run queues, and the small queries on them.
#include "drux/proc/qrts_run_queue.h"

#include "drux/proc/qrts_sched_engine.h"

#include <climits>
#include <new>

#include "drux/mem/qrts_alloc.h"
#include "drux/mem/qrts_alloc_config.h"
#include "drux/proc/qrts_sched_registers.h"
#include "drux/proc/qrts_sched_suspend.h"
#include "drux/term/qrts_ref.h"
#include "sys/posix/qrts_exit.h"
#include "sys/posix/qrts_os_clocks.h"

// Builds the run queues and scheduler records at start-up, then tracks which normal queues are
// empty. qrts_init_scheduling runs before the scheduler threads: it derives the wake-up
// parameters, prepares the queues, then ties each scheduler record to a queue and a sleep record.
// Afterwards qrts_empty_runq and qrts_non_empty_runq flip a queue's flag under its mutex, keep the
// shared count of empty queues in step and wake a sleeping supervisor. qrts_active_schedulers
// instead locks the normal queues together to count waiting schedulers.
int qrts_no_total_schedulers QRTS_LOW_WRITE;
// Counts the normal queues only; the array behind qrts_aligned_run_queues holds two more, for the
// dirty schedulers, so a loop up to this count skips those.
int qrts_no_run_queues QRTS_LOW_WRITE;
int qrts_no_aux_work_threads QRTS_LOW_WRITE;
QrtsRunQueue* qrts_aligned_run_queues QRTS_LOW_WRITE;
QrtsSchedulerData* qrts_aligned_scheduler_data QRTS_LOW_WRITE;
QrtsSchedulerData* qrts_aligned_dirty_cpu_scheduler_data QRTS_LOW_WRITE;
QrtsSchedulerData* qrts_aligned_dirty_io_scheduler_data QRTS_LOW_WRITE;
QrtsSchedWakeupOtherParams qrts_sched_wakeup_other_params[QRTS_SCHED_TYPES] QRTS_LOW_WRITE;
QrtsSchedulerSleepInfo* qrts_aux_work_sleep_info QRTS_LOW_WRITE;
QrtsSchedulerSleepInfo* qrts_dirty_cpu_sleep_info QRTS_LOW_WRITE;
QrtsSchedulerSleepInfo* qrts_dirty_io_sleep_info QRTS_LOW_WRITE;

qthr_atomic qrts_migration_paths;
// Covers normal queues only and moves only when a queue's NONEMPTY flag really changes, which
// keeps it between 0 and qrts_no_run_queues.
qthr_atomic32 qrts_no_empty_run_queues;
qthr_atomic32 qrts_no_active_online_run_queues;
QrtsRunqSupervisor qrts_runq_supervisor;

// Start values of the balance and wake-up bookkeeping.
#define RUNQ_CHECK_BALANCE_REDS 4000000
#define RUNQ_FULL_REDS_HISTORY_VALUE 8000000
#define RUNQ_FULL_REDS_HISTORY_SIZE 7

// The wake-up limits and decrement shifts by threshold level (very_high ..
// very_low); the legacy rule uses only the limits.
static const struct {
    Sint32 limit;
    int dec_shift;
} wakeup_other_levels[] = {{800000, 3}, {200000, 1}, {40000, 0}, {4000, -2}, {400, -5}};

// The stored level indexes the table directly, so it must lie between 0 (very_high) and 4
// (very_low).
static void derive_wakeup_other_params(int type)
{
    // No barrier: start-up writes the keywords before this runs.
    Uint32 level = qrts_sched_wakeup_other[type].threshold.load(std::memory_order_relaxed);
    QrtsSchedWakeupOtherParams* wo = &qrts_sched_wakeup_other_params[type];
    wo->limit = wakeup_other_levels[level].limit;
    wo->dec_shift = wakeup_other_levels[level].dec_shift;
    // A negative shift keeps only the bits that can remain in a 32-bit value shifted right by that
    // amount: -2 gives 0x3fffffff and -5 gives 0x07ffffff. Zero and positive shifts keep all 32
    // bits.
    wo->dec_mask = wo->dec_shift >= 0 ? ~(Uint32)0 : ((Uint32)1 << (32 + wo->dec_shift)) - 1;
}

// The run-queue mutexes share one rank, so the queue index passed as key is what tells them apart.
// A failure here is fatal, so callers have nothing to check.
static void init_mutex(qthr_mutex* mtx, qthr_lock_rank rank, Uint32 key)
{
    const qthr_mutex_opt opt = {rank, key};
    int res = qthr_mutex_init_opt(mtx, &opt);
    if (res != 0)
        qrts_thr_fatal_error(res, "initialize mutex");
}

static void init_prio_info(QrtsRunPrioInfo* info)
{
    qthr_atomic32_init(&info->len, 0);
    info->max_len = 0;
    info->reds = 0;
}

// Normal and dirty queues get the same start values; a dirty queue additionally gets the lock of
// its sleepers list, which stays uninitialised in a normal one.
static void init_run_queue(QrtsRunQueue* rq, int ix, bool dirty)
{
    rq->ix = ix;
    init_mutex(&rq->mtx, QTHR_LOCK_RANK_RUNQ, (Uint32)ix);
    if (dirty)
        init_mutex(&rq->sleepers.lock, QTHR_LOCK_RANK_RUNQ_SLEEPERS, 0);
    rq->sleepers.list = nullptr;
    // Flagged non-empty although its lists are empty. This agrees with the empty-queue count
    // starting at 0: the first qrts_empty_runq clears the flag and counts the queue.
    qthr_atomic32_init(&rq->flags, (Sint32)QRTS_RUNQ_FLG_NONEMPTY);
    for (QrtsRunPrioInfo& info : rq->prio_info)
        init_prio_info(&info);
    for (QrtsRunPrioQueue& q : rq->procs)
        q.first = q.last = nullptr;
    rq->context_switches = 0;
    rq->reductions = 0;
    rq->max_len = rq->len = 0;
    rq->scheduler = nullptr;
    rq->waiting = rq->woken = 0;
    rq->check_balance_reds = RUNQ_CHECK_BALANCE_REDS;
    // Must match the entries filled in below: 7 times 8000000 is 56000000.
    rq->full_reds_history.sum = RUNQ_FULL_REDS_HISTORY_SIZE * RUNQ_FULL_REDS_HISTORY_VALUE;
    for (Sint32& prev : rq->full_reds_history.prev)
        prev = RUNQ_FULL_REDS_HISTORY_VALUE;
    rq->wakeup_other.count = rq->wakeup_other.reds = 0;
    rq->misc.first = rq->misc.last = nullptr;
    init_prio_info(&rq->ports.info);
    rq->ports.start = rq->ports.end = nullptr;
    qthr_atomic_init(&rq->util.last, qrts_sched_balance_util ? 0 : -1);
    qthr_atomic_init(&rq->util.short_window, 0);
    qthr_atomic_init(&rq->util.long_window, 0);
    qthr_atomic32_init(&rq->util.active, 0);
}

// A normal scheduler passes its number in no, with dirty_no 0 and no shadow; a dirty one passes no
// 0, its number within its kind in dirty_no, and a block for its shadow process.
static void init_scheduler_data(QrtsSchedulerData* esdp, int type, Uint no, Uint dirty_no, QrtsRunQueue* rq,
                                QrtsSchedulerSleepInfo* ssi, process* shadow, Sint64 dirty_start)
{
    *esdp = QrtsSchedulerData{};
    esdp->type = type;
    esdp->no = no;
    esdp->dirty_no = dirty_no;
    esdp->run_queue = rq;
    esdp->ssi = ssi;
    // The record and its sleep info point at each other, so each sleep info may serve one
    // scheduler only.
    ssi->esdp = esdp;
    if (shadow) {
        esdp->registers = (QrtsSchedulerRegisters*)qrts_alloc_permanent_cache_aligned(
            QRTS_ALC_T_DRUX_REGISTER, sizeof(QrtsSchedulerRegisters));
        esdp->registers->msg_ref_pool = esdp->registers->msg_ref_pool_end = nullptr;
        qrts_init_empty_process(shadow);
        // Set after qrts_init_empty_process so that these values are the ones that stand.
        qthr_atomic32_init(&shadow->state,
                           (Sint32)(QRTS_PSFLG_DIRTY_RUNNING | QRTS_PSFLG_PROXY | QRTS_PSFLG_ACTIVE));
        shadow->fixed_flags = QRTS_PROC_FIXED_DIRTY_SHADOW;
        esdp->shadow_process = shadow;
    }
    esdp->last_monotonic_time = 0;
    // No signed 64-bit clock reading is lower, so the first one cannot appear to go backwards.
    esdp->last_os_monotonic_time = LLONG_MIN;
    esdp->term.thr_id = (Uint32)(no ? no : dirty_no);
    qrts_sched_bif_unique_init(&esdp->term);
    // The record's address in both halves.
    Uint64 addr32 = (Uint32)(UWord)esdp;
    // Low address bits 0x12345680, for example, give 0x1234568012345680, so records that differ in
    // those bits start with different states.
    esdp->rand_state = addr32 | (addr32 << 32);
    // No barriers: start-up runs before every scheduler thread.
    if (type == QRTS_SCHED_TYPE_NORMAL) {
        qthr_atomic32_init(&esdp->sched_wall_time.need, qrts_sched_balance_util);
    } else {
        // Dirty schedulers have wall time enabled from the start, while a normal one only records
        // whether balancing needs it.
        esdp->sched_wall_time.enabled = 1;
        esdp->sched_wall_time.start = (Uint64)dirty_start;
        qthr_atomic_init(&esdp->sched_wall_time.working_start, -1);
    }
}

// The memory is permanent and never given back. Each element is constructed in place, so its
// members have defined values before the init functions run.
template <typename T>
static T* alloc_aligned_zeroed(QrtsAlcType type, Uint count)
{
    T* p = (T*)qrts_alloc_permanent_cache_aligned(type, count * sizeof(T));
    for (Uint i = 0; i < count; i++)
        new (&p[i]) T{};
    return p;
}

void qrts_init_scheduling(int no_schedulers, int no_schedulers_online, int no_dirty_cpu_schedulers,
                          int no_dirty_cpu_schedulers_online, int no_dirty_io_schedulers)
{
    for (int type = 0; type < QRTS_SCHED_TYPES; type++)
        derive_wakeup_other_params(type);
    // Balancing by utilisation excludes compacting load; when both are asked for, utilisation
    // wins.
    if (qrts_sched_balance_util)
        qrts_sched_compact_load = 0;

    int n = no_schedulers;
    // With 8 schedulers, indexes 0 to 7 are the normal queues and 8 and 9 the dirty ones.
    qrts_aligned_run_queues = alloc_aligned_zeroed<QrtsRunQueue>(QRTS_ALC_T_RUN_QUEUES, (Uint)n + 2);
    // No barriers below: start-up runs before every scheduler thread.
    qthr_atomic32_init(&qrts_no_empty_run_queues, 0);
    qrts_no_run_queues = n;
    for (int ix = 0; ix < n + 2; ix++)
        init_run_queue(&qrts_aligned_run_queues[ix], ix, ix >= n);

    qrts_no_schedulers = n;
    qrts_no_dirty_cpu_schedulers = no_dirty_cpu_schedulers;
    qrts_no_dirty_io_schedulers = no_dirty_io_schedulers;
    qrts_no_total_schedulers = n + no_dirty_cpu_schedulers + no_dirty_io_schedulers;
    qrts_no_aux_work_threads = n + qrts_no_dirty_alloc_instances + 1;
    qrts_aux_work_sleep_info =
        alloc_aligned_zeroed<QrtsSchedulerSleepInfo>(QRTS_ALC_T_SCHEDULER_SLEEP_INFO, (Uint)qrts_no_aux_work_threads);
    qrts_dirty_cpu_sleep_info = alloc_aligned_zeroed<QrtsSchedulerSleepInfo>(
        QRTS_ALC_T_SCHEDULER_SLEEP_INFO, (Uint)(no_dirty_cpu_schedulers + no_dirty_io_schedulers));
    // Points into the CPU block rather than owning memory: with 8 dirty CPU schedulers the I/O
    // part starts at element 8.
    qrts_dirty_io_sleep_info = qrts_dirty_cpu_sleep_info + no_dirty_cpu_schedulers;

    qrts_aligned_scheduler_data = alloc_aligned_zeroed<QrtsSchedulerData>(QRTS_ALC_T_SCHEDULER_DATA, (Uint)n);
    // Scheduler numbers start at 1 but records at 0, so scheduler 1 has record 0. Sleep infos are
    // indexed by the number itself, which leaves slot 0 to no normal scheduler.
    for (int i = 1; i <= n; i++) {
        QrtsRunQueue* rq = qrts_schedid2runq(i);
        QrtsSchedulerData* esdp = &qrts_aligned_scheduler_data[i - 1];
        init_scheduler_data(esdp, QRTS_SCHED_TYPE_NORMAL, (Uint)i, 0, rq, &qrts_aux_work_sleep_info[i], nullptr,
                            0);
        rq->scheduler = esdp;
    }

    // The dirty schedulers' records in one block, I/O after CPU, and their
    // placeholder processes, each a block of the fixed-size type proc.
    int dirty = no_dirty_cpu_schedulers + no_dirty_io_schedulers;
    qrts_aligned_dirty_cpu_scheduler_data =
        alloc_aligned_zeroed<QrtsSchedulerData>(QRTS_ALC_T_SCHEDULER_DATA, (Uint)dirty);
    qrts_aligned_dirty_io_scheduler_data = qrts_aligned_dirty_cpu_scheduler_data + no_dirty_cpu_schedulers;
    Sint64 dirty_start = qrts_os_monotonic_time();
    for (int j = 1; j <= dirty; j++) {
        bool cpu = j <= no_dirty_cpu_schedulers;
        // Numbering restarts for I/O: with 8 CPU schedulers, j = 9 is I/O scheduler 1.
        int dj = cpu ? j : j - no_dirty_cpu_schedulers;
        QrtsRunQueue* rq = cpu ? qrts_dirty_cpu_runq() : qrts_dirty_io_runq();
        QrtsSchedulerData* esdp = &qrts_aligned_dirty_cpu_scheduler_data[j - 1];
        init_scheduler_data(esdp, cpu ? QRTS_SCHED_TYPE_DIRTY_CPU : QRTS_SCHED_TYPE_DIRTY_IO, 0, (Uint)dj, rq,
                            &qrts_dirty_cpu_sleep_info[j - 1],
                            (process*)qrts_alloc(QRTS_ALC_T_PROC, sizeof(process)), dirty_start);
        // All dirty schedulers of a kind share one queue, which names the first of them as its
        // scheduler.
        if (dj == 1)
            rq->scheduler = esdp;
    }

    // Both 16-bit halves start as the online count: 4 online gives 0x00040004.
    qthr_atomic32_init(&qrts_no_active_online_run_queues,
                       (Sint32)(((Uint32)no_schedulers_online << 16) | (Uint32)no_schedulers_online));
    qthr_atomic32_init(&qrts_runq_supervisor.sleeping, 0);
    qrts_init_aux_work();
    qrts_init_balance(no_schedulers_online);
    qrts_init_scheduler_suspend(no_schedulers_online, no_dirty_cpu_schedulers_online);
    // (The pre-allocators of misc operations, system-task queues and
    // statistics requests are made by the code that uses them.)
}

// ---------------------------------------------------------------------------
// Empty and non-empty queues

void qrts_empty_runq(QrtsRunQueue* rq)
{
    // No barrier: the caller holds the queue's mutex, which orders the
    // flag with the queue; readers without it take it as a hint.
    Uint32 old = (Uint32)qthr_atomic32_read_band(&rq->flags, ~(Sint32)QRTS_RUNQ_FLG_NONEMPTY);
    // Only a real change counts, so a repeated call on an empty queue does nothing; dirty queues
    // are left out.
    if ((old & QRTS_RUNQ_FLG_NONEMPTY) && qrts_runq_is_normal(rq)) {
        // Release: the supervisor that reads the count sees the flag change.
        qthr_atomic32_inc_relb(&qrts_no_empty_run_queues);
        // Acquire: a supervisor that set the flag prepared its event before.
        if (qrts_runq_supervision_interval && qthr_atomic32_read_acqb(&qrts_runq_supervisor.sleeping))
            qthr_event_set(&qrts_runq_supervisor.event);
    }
}

// The caller must hold the queue's mutex, as for qrts_empty_runq.
void qrts_non_empty_runq(QrtsRunQueue* rq)
{
    // No barrier: as in qrts_empty_runq.
    Uint32 old = (Uint32)qthr_atomic32_read_bor(&rq->flags, (Sint32)QRTS_RUNQ_FLG_NONEMPTY);
    if (!(old & QRTS_RUNQ_FLG_NONEMPTY) && qrts_runq_is_normal(rq)) {
        // Release: as in qrts_empty_runq.
        Sint32 empty = qthr_atomic32_dec_read_relb(&qrts_no_empty_run_queues);
        // Acquire: as in qrts_empty_runq.
        if (empty > 0 && qrts_runq_supervision_interval && qthr_atomic32_read_acqb(&qrts_runq_supervisor.sleeping))
            qthr_event_set(&qrts_runq_supervisor.event);
    }
}

// ---------------------------------------------------------------------------
// Queries

int qrts_active_schedulers(void)
{
    // Every lock is held before the first count is read, so the sum is one consistent moment.
    // Taking them in ascending index order keeps two concurrent callers from deadlocking.
    int waiting = 0;
    for (int ix = 0; ix < qrts_no_run_queues; ix++)
        qrts_runq_lock(&qrts_aligned_run_queues[ix]);
    for (int ix = 0; ix < qrts_no_run_queues; ix++)
        waiting += qrts_aligned_run_queues[ix].waiting;
    for (int ix = 0; ix < qrts_no_run_queues; ix++)
        qrts_runq_unlock(&qrts_aligned_run_queues[ix]);
    // Dirty schedulers do not enter into it: 8 normal schedulers with 3 waiting give 5.
    return qrts_no_schedulers - waiting;
}

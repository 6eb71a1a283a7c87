// The record of each scheduler (normal, dirty CPU and dirty I/O), and how a
// thread finds its own. The records are made by qrts_init_scheduling
// (drux/proc/qrts_run_queue.h) before any scheduler thread starts.
#pragma once

#include <cstddef>

#include "drux/mem/qrts_alloc_thr.h"
#include "drux/proc/qrts_aux_work.h"
#include "drux/proc/qrts_process.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/qmb_term.h"
#include "drux/term/qrts_term_sched.h"
#include "drux/thr/qrts_thr_progress.h"

struct Port;
struct QrtsRunQueue;
struct QrtsSchedulerSleepInfo;
struct QrtsSchedulerRegisters;  // the register block generated code addresses
struct QrtsTimerWheel;
struct QrtsTimerService;
struct QrtsSignal;
struct DbTable;

// Who writes: every field belongs to the scheduler's own thread once it
// runs (qrts_init_scheduling fills them before); other threads read only
// what they reach through the run queue or the sleep record, which have
// their own synchronisation.
struct qnif_environment;

// At most this many enqueues wait for the running process's switch-out.
#define QRTS_SCHED_DEFERRED_ENQUEUES 4

struct QrtsSchedulerData {
    // The scheduler's register block: the X registers that built-in
    // functions get their arguments in and leave a trap's arguments in.
    // First, where generated code finds it.
    QrtsSchedulerRegisters* registers;
    QrtsTimerWheel* timer_wheel;  // null until the thread starts
    const Sint64* next_tmo_ref;   // the wheel's next time-out time
    QrtsTimerService* timer_service;
    process* free_process;  // the process being freed; cleared when scheduled out
    // The scheduler's registration with thread progress.
    QrtsThrPrgrData thr_progress_data;
    QrtsSchedulerSleepInfo* ssi;
    process* current_process;
    // QRTS_SCHED_TYPE_* (drux/proc/qrts_sched_settings.h). no: 1-based number of
    // a normal scheduler (its managed id in thread progress and, minus 1,
    // its pool in scheduler-specific pre-allocators), 0 for a dirty one;
    // dirty_no: 1-based number within its pool, 0 for a normal one.
    int type;
    Uint no;
    Uint dirty_no;
    // A dirty scheduler's placeholder process, through which it runs dirty
    // calls (null on normal schedulers).
    process* shadow_process;
    // A dirty scheduler's NIF-call state for halting (drux/nif/qrts_nif_halt.h):
    // bit 0 a call of a library that delays halt runs, bit 1 halt started,
    // bit 2 the halting thread waits. Changed only by atomic or, and and
    // compare-and-swap, by this scheduler and the halting thread.
    qthr_atomic32 nif_call_state;
    Port* current_port;
    // The environment of the NIF call running now, null between calls (the
    // dumps name the NIF that runs).
    qnif_environment* current_nif;
    QrtsRunQueue* run_queue;  // its own queue, or the shared dirty one
    qthr_tid tid;             // the thread, once started
    // Reductions that work on behalf of the current process already charged
    // to the scheduler.
    Uint32 virtual_reds;
    QrtsAuxWorkData aux_work_data;

    // The monotonic-time cache: the last time returned here, the last OS
    // time seen, and the reductions since the last read.
    Sint64 last_monotonic_time;
    Sint64 last_os_monotonic_time;
    Uint32 check_time_reds;

    // The thread id, the reference and unique-integer counters and the sort
    // counter of the term layer.
    QrtsTermSchedData term;
    // A process-monitor signal held back to go in with the next signal to
    // the same process, and its target (both 0 when empty).
    struct {
        QrtsSignal* sig;
        Term to;
    } pending_signal;

    // Entries that the process running on this normal scheduler made
    // runnable on the scheduler's own queue while no other scheduler was
    // online to take them: appended, in the order they were made runnable,
    // when the process is scheduled out, under the queue mutex that pass
    // takes anyway (qrts_runq_enqueue_deferred). Nothing but this thread
    // reads them; until then their state words say they are queued.
    struct {
        int n;
        int prio[QRTS_SCHED_DEFERRED_ENQUEUES];
        process* entry[QRTS_SCHED_DEFERRED_ENQUEUES];
    } deferred;

    Uint64 reductions;  // everything charged on this scheduler
    // While the scheduler leads thread progress: its reductions at the
    // leader's last pass, and the safe points it has passed since
    // (qrts_schedule.cpp, thr_progress_due).
    Uint64 thr_prgr_pass_reds;
    int thr_prgr_skipped;
    Uint64 rand_state;

    // Utilisation and wall time (drux/proc/qrts_sched_stats.h), in OS
    // monotonic nanoseconds. A normal scheduler's record is read and
    // written by its own thread only (its need flag: it records its
    // activity changes). A dirty scheduler's is written by its own thread
    // and read by the scheduler gathering wall times: need is then a
    // sequence counter, odd while the other fields change, so those are
    // atomics. working_start is measured from start; -1 while a dirty
    // scheduler is not working.
    struct {
        qthr_atomic32 need;
        Uint32 enabled;
        Uint64 start;
        qthr_atomic working_total;
        qthr_atomic working_start;
    } sched_wall_time;

    // Garbage collections run on this (normal) scheduler and the words they
    // reclaimed; written only by this scheduler.
    struct {
        Uint64 collections;
        Uint64 reclaimed;
    } gc_stats;
    // The scheduler's allocator instances (qrts_alloc_register_scheduler).
    QrtsThrAllocData alloc_data;

    // Owned by the term tables (drux/db/): the flexible-counter slot line
    // this scheduler adds to (0 until its counter group is set), and the
    // circular list of the tables it created (linked through their
    // sched_next/sched_prev) with their count. Only this scheduler changes
    // the list and the count; other threads read the count alone.
    struct {
        Sint32 flxctr_slot;
        DbTable* tables;
        qthr_atomic table_count;
    } qts;
};

// Read by generated code.
static_assert(offsetof(QrtsSchedulerData, registers) == 0);

// The value of the scheduler-data key, mirrored in a thread-local variable
// that qrts_set_scheduler_data keeps equal to it: the hot paths (sends,
// pre-allocators, allocation) ask for it several times per operation, and a
// thread-local read costs a load where the key lookup costs a library call.
extern constinit thread_local QrtsSchedulerData* qrts_sched_data_fast;

// The calling thread's scheduler data on a normal, dirty CPU or dirty I/O
// scheduler thread; null on every other thread.
QRTS_FORCE_INLINE QrtsSchedulerData* qrts_get_scheduler_data(void)
{
    return qrts_sched_data_fast;
}

// The index of the calling normal scheduler's pool in a scheduler-specific
// pre-allocator (its number less 1); -1 on any other thread.
QRTS_FORCE_INLINE int qrts_sched_sspa_ix(void)
{
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    return esdp && esdp->type == QRTS_SCHED_TYPE_NORMAL ? (int)esdp->no - 1 : -1;
}

// The data of the scheduler running p.
QRTS_FORCE_INLINE QrtsSchedulerData* qrts_proc_sched_data(const process* p)
{
    return p->sched_data ? p->sched_data : qrts_get_scheduler_data();
}

// Above 0 when multi-scheduling is blocked, below 0 when only normal
// multi-scheduling is, 0 when it is not blocked.
int qrts_is_multi_scheduling_blocked(void);

// Makes esdp the calling thread's scheduler data (null: none). A scheduler
// thread calls it once when it starts, before it runs anything.
void qrts_set_scheduler_data(QrtsSchedulerData* esdp);

// Binds a scheduler thread (the calling one) to its allocator instances:
// normal scheduler k to instance index k, as delayed-dealloc handler; a
// dirty scheduler round robin to the dirty allocator instances (index 0
// when there are none), never as handler and without thread-preferred
// instances.
void qrts_alloc_register_scheduler(QrtsSchedulerData* esdp);

// The term data of the scheduler running p (null: of the calling thread's),
// null on a thread without scheduler data (qrts_term_sched_data_hook).
QrtsTermSchedData* qrts_sched_term_data(const process* p);

// The identifier of the process the scheduler is running, else of the port
// it is serving, else NIL.
Term qrts_scheduler_current_id(QrtsSchedulerData* esdp);

// The scheduler: charges p (null: none), which used reds reductions, does
// the scheduler's housekeeping and returns the next process to run, waiting
// until there is one; a dirty scheduler takes it from its dirty run queue.
// Null esdp: the calling thread's own scheduler.
process* qrts_schedule(QrtsSchedulerData* esdp, process* p, int reds);

// Runs p's pending dirty system tasks on the calling dirty scheduler.
void qrts_execute_dirty_system_task(process* p);

// The schedulers, as far as the term layer uses them.
//
// The process subsystem owns the schedulers and their data and completes
// this header: QrtsSchedulerData below holds only the fields that
// references, unique integers, the sort, thread progress and the thread
// queues use, under their final names, so that code written against them
// needs no change when the rest arrives (run queue, allocator records, the
// running process, registers...).
#pragma once

#include <cstddef>

#include "drux/mem/qrts_alloc_thr.h"
#include "drux/proc/qrts_process.h"
#include "drux/qmb_term.h"
#include "drux/thr/qrts_thr_progress.h"

struct QrtsSchedulerRegisters;

// A scheduler's own data. Who writes: every field below belongs to the
// scheduler's own thread; no other thread reads them, so none needs atomics
// (thread progress publishes what others need of its record by itself).
struct QrtsSchedulerData {
    // The scheduler's register block: the X registers that built-in
    // functions get their arguments in and leave a trap's arguments in.
    // First, where generated code finds it.
    QrtsSchedulerRegisters* registers;

    // QRTS_SCHED_TYPE_* (drux/proc/qrts_sched_settings.h) and the number within
    // the type (1 and up). A normal scheduler's number is its managed id in
    // thread progress and, minus 1, its pool in scheduler-specific
    // pre-allocators.
    int type;
    Uint no;

    // Normal scheduler k: k (1..n); dirty CPU scheduler k: n + k; dirty I/O
    // scheduler k: n + c + k (n normal, c dirty CPU schedulers). Every other
    // thread has no scheduler data and counts as thread id 0.
    Uint32 thr_id;

    // The next reference counter value and the next unique-integer counter
    // value (set by qrts_sched_bif_unique_init).
    Uint64 ref;
    Uint64 unique;

    // Reductions charged to the scheduler beyond those its processes used:
    // a process that yields gives it the rest of its time slice.
    Sint virtual_reds;

    // A dirty scheduler's shadow process, through which it runs dirty BIFs
    // (null on normal schedulers).
    process* shadow_process;

    // Counts the sorts started on this scheduler, to seed their pivots.
    Uint sort_counter;

    // The scheduler's registration with thread progress.
    QrtsThrPrgrData thr_progress_data;

    // The scheduler's allocator instances (qrts_alloc_register_scheduler).
    QrtsThrAllocData alloc_data;
};

// The calling thread's scheduler data on a normal, dirty CPU or dirty I/O
// scheduler thread; null on every other thread.
QrtsSchedulerData* qrts_get_scheduler_data(void);

// Read by generated code.
static_assert(offsetof(QrtsSchedulerData, registers) == 0);

// The data of the scheduler running p.
QRTS_FORCE_INLINE QrtsSchedulerData* qrts_proc_sched_data(const process* p)
{
    return p->scheduler_data ? p->scheduler_data : qrts_get_scheduler_data();
}

// Above 0 when multi-scheduling is blocked, below 0 when only normal
// multi-scheduling is, 0 when it is not blocked.
int qrts_is_multi_scheduling_blocked(void);

// Makes esdp the calling thread's scheduler data (null: none). A scheduler
// thread calls it once when it starts, before it runs anything.
void qrts_set_scheduler_data(QrtsSchedulerData* esdp);

// The identifier of the process the scheduler is running, else of the port
// it is serving, else NIL.
Term qrts_scheduler_current_id(QrtsSchedulerData* esdp);

// The schedulers, as far as the term layer uses them.
//
// The process subsystem owns the schedulers and their data and completes
// this header: QrtsSchedulerData below holds only the fields that
// references, unique integers and the sort use, under their final names, so
// that code written against them needs no change when the rest arrives (type
// and numbers, run queue, thread-progress and allocator records, the running
// process, registers...).
#pragma once

#include "drux/qmb_term.h"

// A scheduler's own data. Who writes: every field below belongs to the
// scheduler's own thread; no other thread reads them, so none needs atomics.
struct QrtsSchedulerData {
    // Normal scheduler k: k (1..n); dirty CPU scheduler k: n + k; dirty I/O
    // scheduler k: n + c + k (n normal, c dirty CPU schedulers). Every other
    // thread has no scheduler data and counts as thread id 0.
    Uint32 thr_id;

    // The next reference counter value and the next unique-integer counter
    // value (set by qrts_sched_bif_unique_init).
    Uint64 ref;
    Uint64 unique;

    // Counts the sorts started on this scheduler, to seed their pivots.
    Uint sort_counter;
};

// The calling thread's scheduler data on a normal, dirty CPU or dirty I/O
// scheduler thread; null on every other thread.
QrtsSchedulerData* qrts_get_scheduler_data(void);

// Makes esdp the calling thread's scheduler data (null: none). A scheduler
// thread calls it once when it starts, before it runs anything.
void qrts_set_scheduler_data(QrtsSchedulerData* esdp);

// The identifier of the process the scheduler is running, else of the port
// it is serving, else NIL.
Term qrts_scheduler_current_id(QrtsSchedulerData* esdp);

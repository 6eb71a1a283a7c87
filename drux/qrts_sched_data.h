// A scheduler's own data: the fields the term layer uses.
//
// STAND-IN until the scheduler layer exists. That layer owns
// QrtsSchedulerData and completes it (type and numbers, run queue,
// thread-progress and allocator records, the running process, registers...);
// this header holds only the fields that references, unique integers and the
// sort use, under their final names, so that code written against them needs
// no change when the rest arrives. The scheduler layer also takes over how a
// thread finds its record (qrts_get_scheduler_data).
//
// Who writes: every field belongs to the scheduler's own thread. No other
// thread reads them, so none needs atomics.
#pragma once

#include "drux/qrts_base.h"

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

// The calling thread's scheduler data; null on a thread that is no scheduler.
QrtsSchedulerData* qrts_get_scheduler_data(void);

// Makes esdp the calling thread's scheduler data (null: none). A scheduler
// thread calls it once when it starts, before it runs anything.
void qrts_set_scheduler_data(QrtsSchedulerData* esdp);

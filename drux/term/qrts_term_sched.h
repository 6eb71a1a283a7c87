// What the term layer keeps per scheduler: the thread id that references and
// unique integers carry, their counters, and the sort counter. It is part of
// each scheduler's record (drux/proc/qrts_scheduler.h, field term), which
// the term layer reaches through one hook; every field belongs to that
// scheduler's thread.
#pragma once

#include "drux/qmb_process.h"
#include "drux/qmb_term.h"

struct QrtsTermSchedData {
    // The slot number: normal scheduler k: k (1..n); dirty CPU scheduler k:
    // n + k; dirty I/O scheduler k: n + c + k (n normal, c dirty CPU
    // schedulers; a dirty scheduler raises it from k when its thread
    // starts). Every other thread has no scheduler data and counts as 0.
    Uint32 thr_id;
    // The next reference counter value and the next unique-integer counter
    // value (set by qrts_sched_bif_unique_init).
    Uint64 ref;
    Uint64 unique;
    // Counts the sorts started on this scheduler, to seed their pivots.
    Uint sort_counter;
};

// Upward hook into the scheduler records, filled by start-up
// (sys/start/qrts_layers.cpp, the terms' step): the term data of the
// scheduler running p, or with p null of the calling thread's scheduler;
// null on a thread without scheduler data.
extern QrtsTermSchedData* (*qrts_term_sched_data_hook)(const process* p);

// The calling thread's scheduler's term data, or null.
QRTS_FORCE_INLINE QrtsTermSchedData* qrts_term_sched_data(void) { return qrts_term_sched_data_hook(nullptr); }

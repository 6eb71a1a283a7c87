// Aux work, as far as the process layer uses it so far: running a function
// on the calling scheduler once thread progress has passed two steps.
#pragma once

#include "drux/thr/qrts_thr_progress.h"

// A function to run after thread progress, and its place in the scheduler's
// queue. The caller provides the record, usually inside the object that the
// function frees, and keeps it allocated until the function has run.
struct QrtsThrPrgrLaterOp {
    QrtsThrPrgrVal later;
    void (*func)(void*);
    void* data;
    QrtsThrPrgrLaterOp* next;
};

// Runs func(arg), which frees `size` bytes, on this normal scheduler once
// thread progress is two steps beyond the current value; asks for thread
// progress only once the sizes queued so reach the wake-cleanup threshold.
// Only normal scheduler threads call it.
void qrts_schedule_thr_prgr_later_cleanup_op(void (*func)(void*), void* arg, QrtsThrPrgrLaterOp* lop, Uint size);

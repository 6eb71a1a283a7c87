// Aux work, as far as time keeping and timers use it: running a function on
// a given scheduler, running one after thread progress, and waking an owner
// for the timers others cancelled.
#pragma once

#include "drux/thr/qrts_thr_progress.h"

struct QrtsSchedulerData;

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
// thread progress is two steps beyond the current value. Only normal
// scheduler threads call it.
void qrts_schedule_thr_prgr_later_cleanup_op(void (*func)(void*), void* arg, QrtsThrPrgrLaterOp* lop, Uint size);

// Runs func(arg) as misc aux work of the thread with aux-work index ix (0 the
// first aux thread, 1..n the normal schedulers), from any thread.
void qrts_schedule_misc_aux_work(int ix, void (*func)(void*), void* arg);

// Raises the cancelled-timers aux-work flag of normal scheduler `no` and
// wakes it: another thread put a timer it owns in its cancelled-timer queue.
void qrts_notify_canceled_timer(Uint no);

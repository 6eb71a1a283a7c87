// Aux work as the other layers use it so far: running a function on a
// scheduler thread, now or once thread progress has passed two steps. The
// scheduler engine implements it; until then drux/standin/ holds a stand-in
// that fails loudly.
#pragma once

#include "base/qrts_base.h"
#include "drux/thr/qrts_thr_progress.h"

// The record of one later operation. It belongs to the caller (usually
// inside the object the operation is about, often the object the function
// frees) and stays in use until the operation has run.
struct QrtsThrPrgrLaterOp {
    QrtsThrPrgrVal later;  // the thread-progress value to wait for
    void (*func)(void*);
    void* data;
    QrtsThrPrgrLaterOp* next;
};

// Runs func(arg) as aux work on the thread of aux-work index ix (1..n: the
// normal schedulers).
void qrts_schedule_misc_aux_work(int ix, void (*func)(void*), void* arg);
// Runs func(arg) as aux work on every normal scheduler numbered min_no to
// max_no, except the calling one when ignore_self is set.
void qrts_schedule_multi_misc_aux_work(int ignore_self, int min_no, int max_no, void (*func)(void*), void* arg);
// Runs func(arg) on the calling normal scheduler once thread progress has
// passed two steps beyond the current value. The cleanup form counts size
// bytes towards the scheduler's cleanup threshold instead of asking for a
// wake-up of its own. Only normal scheduler threads call them.
void qrts_schedule_thr_prgr_later_op(void (*func)(void*), void* arg, QrtsThrPrgrLaterOp* lop);
void qrts_schedule_thr_prgr_later_cleanup_op(void (*func)(void*), void* arg, QrtsThrPrgrLaterOp* lop, UWord size);

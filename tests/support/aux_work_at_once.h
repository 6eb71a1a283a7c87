// For test programs without schedulers whose code hands work to a
// scheduler's aux work (the destruction of a resource, operations deferred
// until thread progress): every such request runs at once, on the calling
// thread. Included by exactly one file of a test program: it defines the
// aux-work requests in the runtime's place.
#pragma once

#include "drux/proc/qrts_aux_work.h"

void qrts_schedule_thr_prgr_later_cleanup_op(void (*func)(void*), void* arg, QrtsThrPrgrLaterOp* lop, UWord size)
{
    func(arg);
}
void qrts_schedule_thr_prgr_later_op(void (*func)(void*), void* arg, QrtsThrPrgrLaterOp* lop)
{
    func(arg);
}
void qrts_schedule_misc_aux_work(int ix, void (*func)(void*), void* arg)
{
    func(arg);
}
void qrts_schedule_multi_misc_aux_work(int ignore_self, int min_no, int max_no, void (*func)(void*), void* arg)
{
    func(arg);
}

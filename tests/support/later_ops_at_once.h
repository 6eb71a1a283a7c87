// For test programs without schedulers: operations deferred until thread
// progress (the freeing of containers, tables and the like) run at once, and
// any other aux work is a failure. Included by exactly one file of a test
// program: it defines the aux-work requests in the runtime's place.
#pragma once

#include <gtest/gtest.h>

#include "drux/code/qrts_code_deps.h"

void qrts_schedule_thr_prgr_later_cleanup_op(void (*func)(void*), void* arg, QrtsThrPrgrLaterOp* lop, UWord size)
{
    func(arg);
}
void qrts_schedule_thr_prgr_later_op(void (*func)(void*), void* arg, QrtsThrPrgrLaterOp* lop) { func(arg); }
void qrts_schedule_misc_aux_work(int ix, void (*func)(void*), void* arg) { ADD_FAILURE() << "misc aux work"; }
void qrts_schedule_multi_misc_aux_work(int ignore_self, int min_no, int max_no, void (*func)(void*), void* arg)
{
    ADD_FAILURE() << "misc aux work";
}

// STAND-IN for the misc aux work and the thread-progress later operations
// of the scheduler engine (see drux/code/qrts_code_deps.h); this file goes
// when the engine exists.
//
// Both run work on scheduler threads, which do not exist yet: asking for
// them ends the runtime.
#include "drux/code/qrts_code_deps.h"
#include "sys/posix/qrts_exit.h"

#define QRTS_NO_AUX_WORK() \
    QRTS_INTERNAL_ERROR("aux work and later operations need the scheduler engine")

void qrts_schedule_misc_aux_work(int ix, void (*func)(void*), void* arg) { QRTS_NO_AUX_WORK(); }

void qrts_schedule_multi_misc_aux_work(int ignore_self, int min_no, int max_no, void (*func)(void*), void* arg)
{
    QRTS_NO_AUX_WORK();
}

void qrts_schedule_thr_prgr_later_op(void (*func)(void*), void* arg, QrtsThrPrgrLaterOp* lop) { QRTS_NO_AUX_WORK(); }

void qrts_schedule_thr_prgr_later_cleanup_op(void (*func)(void*), void* arg, QrtsThrPrgrLaterOp* lop, UWord size)
{
    QRTS_NO_AUX_WORK();
}

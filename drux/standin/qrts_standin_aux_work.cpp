// STAND-IN for the aux work of the schedulers (drux/proc/qrts_aux_work.h);
// this file goes when the scheduler engine lands.
//
// Aux work runs on scheduler threads, which do not exist yet: work handed
// to them could never run, so handing it over ends the runtime.
#include "drux/proc/qrts_aux_work.h"
#include "sys/posix/qrts_exit.h"

void qrts_schedule_thr_prgr_later_cleanup_op(void (*func)(void*), void* arg, QrtsThrPrgrLaterOp* lop, Uint size)
{
    QRTS_INTERNAL_ERROR("aux work is not implemented");
}

void qrts_schedule_misc_aux_work(int ix, void (*func)(void*), void* arg)
{
    QRTS_INTERNAL_ERROR("aux work is not implemented");
}

void qrts_notify_canceled_timer(Uint no)
{
    QRTS_INTERNAL_ERROR("aux work is not implemented");
}

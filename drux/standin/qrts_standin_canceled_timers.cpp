// STAND-IN for the timer service's handling of timers other threads
// cancelled (see drux/proc/qrts_aux_work.h); this file goes when the timer
// service lands.
//
// Only the timer service posts that aux work: reaching it ends the runtime.
#include "drux/proc/qrts_aux_work.h"
#include "sys/posix/qrts_exit.h"

void qrts_handle_canceled_timers(void* vesdp, int* need_thr_progress, QrtsThrPrgrVal* thr_prgr_p, int* more)
{
    QRTS_INTERNAL_ERROR("the timer service is not implemented");
}

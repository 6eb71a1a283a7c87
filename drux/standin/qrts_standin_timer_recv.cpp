// STAND-IN for the receive position timers set (drux/proc/qrts_timer_owner.h);
// this file goes when receive markers land.
//
// Without it a synchronous timer request could take an older message for
// its answer, so asking ends the runtime.
#include "drux/proc/qrts_timer_owner.h"
#include "sys/posix/qrts_exit.h"

void qrts_timer_recv_mark_queue_end(process* p)
{
    QRTS_INTERNAL_ERROR("timer requests need receive markers");
}

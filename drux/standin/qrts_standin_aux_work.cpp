// STAND-IN for the cancelled-timer aux work of the scheduler engine
// (drux/proc/qrts_aux_work.h); this file goes when the engine exists.
//
// Aux work runs on scheduler threads, which do not run yet: a timer handed
// to its owner's queue could never be deleted, so asking ends the runtime.
#include "drux/proc/qrts_aux_work.h"
#include "sys/posix/qrts_exit.h"

void qrts_notify_canceled_timer(Uint no)
{
    QRTS_INTERNAL_ERROR("aux work needs the scheduler engine");
}

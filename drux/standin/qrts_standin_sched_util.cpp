// STAND-IN for the run-queue utilisation of scheduler statistics
// (drux/proc/qrts_run_queue.h); this file goes when those statistics exist.
//
// Only migration paths that balance on utilisation ask for it, and only the
// load balancer publishes such paths.
#include "drux/proc/qrts_run_queue.h"
#include "sys/posix/qrts_exit.h"

Uint32 qrts_get_sched_util(QrtsRunQueue* rq, int locked, int short_window)
{
    QRTS_INTERNAL_ERROR("run-queue utilisation is not implemented");
}

// STAND-IN for suspending a scheduler (see drux/proc/qrts_sched_deps.h);
// this file goes when schedulers online and multi-scheduling blocks land.
//
// Only those set the flags that lead here: reaching it ends the runtime.
#include "drux/proc/qrts_sched_deps.h"
#include "sys/posix/qrts_exit.h"

void suspend_scheduler(QrtsSchedulerData* esdp) { QRTS_INTERNAL_ERROR("scheduler suspension is not implemented"); }

// STAND-IN for the scheduler data of the processes layer; this file goes when
// schedulers exist.
//
// No thread runs as a scheduler before then, so asking for the current
// scheduler's identity is a fault: it ends the runtime there.
#include "drux/proc/qrts_scheduler.h"
#include "sys/posix/qrts_exit.h"

Term qrts_scheduler_current_id(QrtsSchedulerData* esdp)
{
    QRTS_INTERNAL_ERROR("scheduler data are not implemented");
}

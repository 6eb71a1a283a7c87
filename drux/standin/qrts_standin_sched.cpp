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

// Multi-scheduling can be blocked only by the schedulers, which do not exist
// yet: it is not blocked.
int qrts_is_multi_scheduling_blocked(void) { return 0; }

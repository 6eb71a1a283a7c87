// STAND-IN for the scheduling loop of the processes layer (qrts_schedule and
// the dirty system tasks it hands out); this file goes when the scheduler
// engine exists.
//
// Only that engine can pick a process to run: entering a scheduler loop
// before it exists ends the runtime there.
#include "drux/proc/qrts_scheduler.h"
#include "sys/posix/qrts_exit.h"

process* qrts_schedule(QrtsSchedulerData* esdp, process* p, int reds)
{
    QRTS_INTERNAL_ERROR("the scheduler is not implemented");
}

void qrts_execute_dirty_system_task(process* p) { QRTS_INTERNAL_ERROR("the scheduler is not implemented"); }

// STAND-IN for the process entry loops (see drux/proc/qrts_sched_deps.h);
// this file goes when the JIT's process entry and the dirty schedulers'
// loop land.
//
// Without generated code a scheduler thread has nothing to run processes
// with: starting one ends the runtime. A test program that starts the
// schedulers defines both loops itself.
#include "drux/proc/qrts_sched_deps.h"
#include "sys/posix/qrts_exit.h"

void process_main(QrtsSchedulerData* esdp) { QRTS_INTERNAL_ERROR("processes cannot run without generated code"); }

void qrts_dirty_process_main(QrtsSchedulerData* esdp)
{
    QRTS_INTERNAL_ERROR("processes cannot run without generated code");
}

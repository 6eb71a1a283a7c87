// STAND-IN for the system tasks the scheduling loop runs (see
// drux/proc/qrts_sched_deps.h); this file goes when system tasks land.
//
// Nothing can queue a system task or a trace message yet: reaching these
// ends the runtime.
#include "drux/proc/qrts_sched_deps.h"
#include "sys/posix/qrts_exit.h"

int execute_sys_tasks(process* p, Uint32* statep, int reds) { QRTS_INTERNAL_ERROR("system tasks are not implemented"); }

void qrts_schedule_flush_trace_messages(process* p, int force)
{
    QRTS_INTERNAL_ERROR("system tasks are not implemented");
}

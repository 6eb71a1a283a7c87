// STAND-IN for the system tasks the scheduling loop runs (see
// drux/proc/qrts_sched_deps.h); this file goes when system tasks land.
//
// Nothing can queue a system task or a trace message yet: reaching these
// ends the runtime.
#include "drux/proc/qrts_sched_deps.h"
#include "drux/proc/qrts_sys_task.h"
#include "sys/posix/qrts_exit.h"

int execute_sys_tasks(process* p, Uint32* statep, int reds) { QRTS_INTERNAL_ERROR("system tasks are not implemented"); }

void qrts_schedule_flush_trace_messages(process* p, int force)
{
    QRTS_INTERNAL_ERROR("system tasks are not implemented");
}

// Only the request BIF queues tasks with a requester: an internal task is
// freed without an answer; any other reaching this ends the runtime.
int reply_sys_task(process* c_p, QrtsProcSysTask* task, Term result, int on_normal_scheduler)
{
    if (task->requester != NIL)
        QRTS_INTERNAL_ERROR("system tasks are not implemented");
    qrts_sys_task_free(task);
    return 0;
}

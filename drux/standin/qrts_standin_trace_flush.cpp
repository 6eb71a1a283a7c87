// STAND-IN for flushing buffered trace messages (see
// drux/proc/qrts_sys_task_deps.h); this file goes when tracing exists.
//
// Only tracing buffers trace messages, so a process has none to flush; a
// process that holds some anyway ends the runtime.
#include "drux/proc/qrts_sys_task_deps.h"
#include "sys/posix/qrts_exit.h"

int qrts_flush_trace_messages(process* p, Uint32 locks)
{
    if (p->trace_msg_queue)
        QRTS_INTERNAL_ERROR("tracing is not implemented");
    return 0;
}

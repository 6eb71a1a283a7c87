// STAND-IN for process exit; this file goes when processes exist.
//
// Only the process subsystem can end a process: reaching an exit ends the
// runtime there.
#include "drux/proc/qrts_process.h"
#include "sys/posix/qrts_exit.h"

void qrts_do_exit_process(process* p, Term reason)
{
    QRTS_INTERNAL_ERROR("process exit is not implemented");
}

void qrts_continue_exit_process(process* p)
{
    QRTS_INTERNAL_ERROR("process exit is not implemented");
}

// STAND-IN for process exit; this file goes when process exit exists.
//
// Only process exit can end a process, and only it sets F_DELAYED_RELEASE
// (on a process that exits while running dirty): reaching an exit, or a
// record carrying the flag, ends the runtime there.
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

void qrts_set_self_exiting(process* p, Term reason)
{
    QRTS_INTERNAL_ERROR("process exit is not implemented");
}

void qrts_proc_final_cleanup(process* p)
{
    QRTS_INTERNAL_ERROR("process exit is not implemented");
}

// STAND-IN for the final clean-up of process exit (drux/proc/qrts_process.h);
// this file goes when process exit exists.
//
// Only process exit sets F_DELAYED_RELEASE, on a process that exits while
// running dirty; without it no record can carry the flag.
#include "drux/proc/qrts_process.h"
#include "sys/posix/qrts_exit.h"

void qrts_proc_final_cleanup(process* p)
{
    qrts_exit(QRTS_EXIT_ABORT, "%s:%d:%s(): Internal error: %s\n", __FILE__, __LINE__, __func__,
              "process exit is not implemented");
}

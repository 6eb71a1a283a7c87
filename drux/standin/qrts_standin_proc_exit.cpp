// STAND-IN for process exit; this file goes when process exit exists.
//
// Only process exit can end a process, and only it sets F_DELAYED_RELEASE
// (on a process that exits while running dirty): reaching an exit, or a
// record carrying the flag, ends the runtime there.
#include "drux/proc/qrts_process.h"
#include "sys/posix/qrts_exit.h"

QRTS_NORETURN static void no_process_exit(const char* func)
{
    qrts_exit(QRTS_EXIT_ABORT, "%s:%d:%s(): Internal error: %s\n", __FILE__, __LINE__, func,
              "process exit is not implemented");
}

void qrts_do_exit_process(process* p, Term reason) { no_process_exit(__func__); }

void qrts_continue_exit_process(process* p) { no_process_exit(__func__); }

void qrts_proc_final_cleanup(process* p) { no_process_exit(__func__); }

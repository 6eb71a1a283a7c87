// STAND-IN for the term storage tables' side of process exit (see
// drux/proc/qrts_proc_exit_deps.h); this file goes when the tables exist.
//
// Only the tables mark a process as using them (F_USES_TABLES): reaching
// this ends the runtime.
#include "drux/proc/qrts_proc_exit_deps.h"
#include "sys/posix/qrts_exit.h"

int qrts_db_process_exiting(process* p, Uint32 plocks, void** yield_state)
{
    QRTS_INTERNAL_ERROR("term storage tables are not implemented");
}

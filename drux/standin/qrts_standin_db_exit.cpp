// STAND-IN for the term storage tables' side of process exit (see
// drux/proc/qrts_proc_exit_deps.h): handing a dying owner's tables to
// their heirs or deleting them; this file goes when table ownership exists.
//
// Only an owner of tables has F_USES_TABLES, and only the full service can
// let its tables go: reaching this ends the runtime.
#include "drux/proc/qrts_proc_exit_deps.h"
#include "sys/posix/qrts_exit.h"

int qrts_db_process_exiting(process* p, Uint32 plocks, void** yield_state)
{
    QRTS_INTERNAL_ERROR("the exit of a table owner is not implemented");
}

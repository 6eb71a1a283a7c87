// STAND-IN for freeing a table fixation (see
// drux/proc/qrts_sys_task_deps.h); this file goes when term storage tables
// exist.
//
// Only tables fix themselves on processes, and none exist yet: reaching
// this ends the runtime.
#include "drux/proc/qrts_sys_task_deps.h"
#include "sys/posix/qrts_exit.h"

int qrts_db_execute_free_fixation(process* p, void* fixation)
{
    QRTS_INTERNAL_ERROR("term storage tables are not implemented");
}

// STAND-IN for freeing a table fixation (see drux/proc/qrts_sys_task_deps.h);
// this file goes when table fixation (safe_fixtable) exists.
//
// Only fixations queue this task on processes, and nothing fixes a table
// yet: reaching this ends the runtime.
#include "drux/proc/qrts_sys_task_deps.h"
#include "sys/posix/qrts_exit.h"

int qrts_db_execute_free_fixation(process* p, void* fixation)
{
    QRTS_INTERNAL_ERROR("table fixation is not implemented");
}

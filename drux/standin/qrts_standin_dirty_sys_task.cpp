// STAND-IN for running a process's dirty system tasks (see
// drux/proc/qrts_scheduler.h); this file goes when system tasks land.
//
// Only system tasks make a process run them on a dirty scheduler, and none
// can be queued yet: reaching this ends the runtime.
#include "drux/proc/qrts_scheduler.h"
#include "sys/posix/qrts_exit.h"

void qrts_execute_dirty_system_task(process* p) { QRTS_INTERNAL_ERROR("system tasks are not implemented"); }

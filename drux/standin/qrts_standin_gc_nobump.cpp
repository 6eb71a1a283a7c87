// STAND-IN for the collection the scheduling loop runs before a process
// (see drux/proc/qrts_sched_deps.h); this file goes when the garbage
// collector lands.
//
// A process that needs a collection cannot run on without one: the
// runtime ends there.
#include "drux/proc/qrts_sched_deps.h"
#include "sys/posix/qrts_exit.h"

int qrts_garbage_collect_nobump(process* p, int need, Term* objv, int nobj, int fcalls)
{
    QRTS_INTERNAL_ERROR("the garbage collector is not implemented");
}

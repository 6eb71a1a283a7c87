// STAND-IN until system tasks exist.
//
// The process subsystem owns qrts_set_gc_state. Its full form also moves the
// garbage-collection system tasks that arrived while collection was disabled
// back onto the process's system-task queues; no system tasks exist yet, so
// there is nothing held back to requeue, and the flag is the whole state.
#include "drux/proc/qrts_process.h"

void qrts_set_gc_state(process* p, int enable)
{
    if (enable)
        p->flags &= ~(Uint32)F_DISABLE_GC;
    else
        p->flags |= F_DISABLE_GC;
}

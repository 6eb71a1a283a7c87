// STAND-IN for the garbage collector; this file goes when it exists.
//
// Callers collect only when a process's heap is short, which the runtime
// cannot resolve without the collector: it ends the runtime there.
#include "drux/gc/qrts_gc.h"
#include "sys/posix/qrts_exit.h"

Uint qrts_garbage_collect(process* p, Uint need, Term* regs, int live)
{
    QRTS_INTERNAL_ERROR("the garbage collector is not implemented");
}

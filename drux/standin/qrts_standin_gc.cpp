// STAND-IN for the garbage collector; this file goes when it exists.
//
// Callers collect only when a process's heap is short, which the runtime
// cannot resolve without the collector: it ends the runtime there.
#include "drux/gc/qrts_gc.h"
#include "sys/posix/qrts_exit.h"

Uint qrts_garbage_collect(process* p, Uint need, Term* regs, int live)
{
    qrts_exit(QRTS_EXIT_ABORT, "%s:%d:%s(): Internal error: %s\n", __FILE__, __LINE__, __func__,
              "the garbage collector is not implemented");
}

// STAND-INS for services of subsystems that are not built yet, kept in this
// one file. Each definition goes when its owner lands (a duplicate symbol at
// link time marks the moment). Each either does what the full service does in
// a runtime that has none of the owner's objects, and says why, or fails
// loudly where only the full service could go on.
#include "drux/qrts_code_info.h"
#include "drux/qrts_crash_dump.h"
#include "drux/qrts_gc.h"
#include "sys/posix/qrts_exit.h"

// Code loading: no module can be loaded before the code tables exist, so no
// address lies inside a loaded function.
const QrtsCodeMFA_* qrts_find_function_from_pc(const void* pc) { return nullptr; }

// Code barriers: none can be outstanding before code can be loaded, so there
// is no newly written code to synchronise with.
void qrts_code_ix_finalize_wait(void) {}

// The crash dump: no thread can be writing one before the crash-dump writer
// exists.
bool qrts_is_crash_dumping(void) { return false; }

// The garbage collector: callers collect only when a process's heap is short,
// which the runtime cannot resolve without the collector.
Uint qrts_garbage_collect(process* p, Uint need, Term* regs, int live)
{
    qrts_exit(QRTS_EXIT_ABORT, "%s:%d:%s(): Internal error: %s\n", __FILE__, __LINE__, __func__,
              "the garbage collector is not implemented");
}

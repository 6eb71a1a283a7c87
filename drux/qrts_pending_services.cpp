// STAND-INS for services of subsystems that are not built yet, kept in this
// one file. Each definition goes when its owner lands (a duplicate symbol at
// link time marks the moment). Each either does what the full service does in
// a runtime that has none of the owner's objects, and says why, or fails
// loudly where only the full service could go on.
#include "drux/qrts_atom_list.h"
#include "drux/qrts_code_info.h"
#include "drux/qrts_crash_dump.h"
#include "drux/qrts_gc.h"
#include "drux/qrts_scheduler.h"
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

// Multi-scheduling: it can be blocked only by the schedulers, which do not
// exist yet.
int qrts_is_multi_scheduling_blocked(void) { return 0; }

// Process locks: before the process table and the schedulers exist, a
// process is reachable from the one thread that runs it, so its locks are
// always free and taking or releasing one changes nothing another thread
// could see.
void qrts_proc_lock(process* p, Uint32 locks) {}
void qrts_proc_unlock(process* p, Uint32 locks) {}

// Process exit: only the process subsystem can end a process.
void qrts_do_exit_process(process* p, Term reason)
{
    qrts_exit(QRTS_EXIT_ABORT, "%s:%d:%s(): Internal error: %s\n", __FILE__, __LINE__, __func__,
              "process exit is not implemented");
}

void qrts_continue_exit_process(process* p)
{
    qrts_exit(QRTS_EXIT_ABORT, "%s:%d:%s(): Internal error: %s\n", __FILE__, __LINE__, __func__,
              "process exit is not implemented");
}

// The process dictionary: no process has one before the process subsystem
// exists, and a process without one has no key.
Term qrts_pd_hash_get(process* p, Term key) { return am_undefined; }
Term qrts_pd_hash_get_with_hx(process* p, Uint hx, Term key) { return am_undefined; }

Term qrts_scheduler_current_id(QrtsSchedulerData* esdp)
{
    qrts_exit(QRTS_EXIT_ABORT, "%s:%d:%s(): Internal error: %s\n", __FILE__, __LINE__, __func__,
              "scheduler data are not implemented");
}

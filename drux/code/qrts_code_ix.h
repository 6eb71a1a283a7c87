// The code index: which of the three copies of the code tables (modules,
// exports, funs, catches, code ranges) running code uses, and how a change
// of code is staged in another copy and committed at once; the two code
// permissions that let one process at a time stage or modify code; and the
// code barriers that make every scheduler see newly written code before a
// follow-up step runs.
//
// A change of code:
//   seize the load permission (or the modification permission for patching
//       in place); when busy the process is suspended and retries later
//   qrts_start_staging_code_ix(new modules)
//   ... change the staging copies (load, delete, set breakpoints) ...
//   qrts_end_staging_code_ix()            (or qrts_abort_staging_code_ix())
//   qrts_schedule_code_barrier(barrier, commit_and_release, arg)
// where commit_and_release calls qrts_commit_staging_code_ix, releases the
// permissions and resumes the process. While thread progress is blocked the
// commit is made at once, followed by qrts_blocking_code_barrier.
#pragma once

#include <atomic>

#include "base/qrts_base.h"
#include "drux/code/qrts_code_deps.h"
#include "drux/term/qrts_code_info.h"

struct process;

// ---------------------------------------------------------------------------
// The indices

// Invariant: while no staging is open, staging == (active + 1) mod 3; both
// are 0 from qrts_code_ix_init until the commit that ends preloading (the
// boot modules are loaded with active and staging equal).
//
// Written only by the commit, under both staging locks; read by running code
// (generated code loads the active index into its code-index register) and
// by every lookup without a lock.
extern std::atomic<Uint32> the_active_code_index;
extern std::atomic<Uint32> the_staging_code_index;

QRTS_FORCE_INLINE unsigned qrts_active_code_ix(void)
{
    // Acquire: pairs with the commit's release, so a reader that sees the
    // new index sees every staging change that was committed with it.
    return the_active_code_index.load(std::memory_order_acquire);
}

QRTS_FORCE_INLINE unsigned qrts_staging_code_ix(void)
{
    // Acquire: as for the active index (the stub path of the export and fun
    // tables compares the two).
    return the_staging_code_index.load(std::memory_order_acquire);
}

// The code index and every code table, empty, at start-up: the steps
// below, then the fun, export and module tables, the catch table and the
// code ranges.
void qrts_init_code_tables(void);

// Both indices 0, no outstanding blocking barriers, both permissions free.
void qrts_code_ix_init(void);
// Its steps for the permissions and the barriers.
void qrts_code_permissions_init(void);
void qrts_code_barriers_init(void);

// Opens staging: the catch table, the fun table, the export table, the
// module table and the code ranges, in this order, copy their active copy
// into the staging one; the code ranges make room for num_new modules.
// Called by the holder of the stage permission, or by start-up.
void qrts_start_staging_code_ix(int num_new);
// Ends staging, keeping what was staged for the commit (same order).
void qrts_end_staging_code_ix(void);
// Ends staging without commit (same order): the staged modules go; export
// and fun entries made meanwhile stay as stubs.
void qrts_abort_staging_code_ix(void);
// Makes the staging copy active and the next one staging: under the export
// table's staging lock, then the fun table's. Then drops the tracer-module
// cache.
void qrts_commit_staging_code_ix(void);

// ---------------------------------------------------------------------------
// Code permissions
//
// Two permissions: modification (patching code in place, purging) and stage
// (staging a change). Loading takes both, stage first. A seize that finds
// the permission busy queues the caller, which every release wakes; each
// woken waiter tries again, and the permission goes to whichever retries
// first.

// Seizes the modification permission for the calling process c_p (its main
// lock held): true when seized; otherwise c_p is queued and suspended, and
// the built-in function that asked re-runs once c_p is resumed.
bool qrts_try_seize_code_mod_permission(process* c_p);
// As above for a callback: when busy, func(arg) is queued and runs as aux
// work once the permission is released.
bool qrts_try_seize_code_mod_permission_aux(void (*func)(void*), void* arg);
void qrts_release_code_mod_permission(void);

bool qrts_try_seize_code_stage_permission(process* c_p);
void qrts_release_code_stage_permission(void);

// Seizes the stage permission, then the modification permission; when the
// second is busy the first is released again, c_p waits in the
// modification permission's queue and the answer is false.
bool qrts_try_seize_code_load_permission(process* c_p);
// Releases the modification permission, then the stage permission.
void qrts_release_code_load_permission(void);

// ---------------------------------------------------------------------------
// Code barriers

// A barrier in flight. The caller provides the record (usually inside the
// structure that needs the barrier) and keeps it until func has run.
struct QrtsCodeBarrier {
    // Schedulers that still have to pass the barrier.
    std::atomic<int> pending_schedulers;
    QrtsThrPrgrLaterOp later_op;
    UWord size;  // of a cleanup operation; 0 for a plain later operation
    void (*func)(void*);
    void* arg;
};

// Runs func(arg) once every normal scheduler has executed an instruction
// synchronisation barrier and thread progress has then advanced. Called on
// a normal scheduler thread, which passes the barrier at once.
void qrts_schedule_code_barrier(QrtsCodeBarrier* barrier, void (*func)(void*), void* arg);
// The same, running func as a thread-progress cleanup operation of size
// bytes.
void qrts_schedule_code_barrier_cleanup(QrtsCodeBarrier* barrier, void (*func)(void*), void* arg, UWord size);
// For use while thread progress is blocked (no scheduler runs code): every
// managed thread executes the instruction barrier as it wakes from thread
// progress, until a thread-progress step after the last such request.
void qrts_blocking_code_barrier(void);

// Called by a managed thread that leaves a wait or a block: while blocking
// code barriers are outstanding, an instruction synchronisation barrier so
// that the thread sees newly written code.
void qrts_code_ix_finalize_wait(void);

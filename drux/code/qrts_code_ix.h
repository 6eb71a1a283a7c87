// The code index: which of the three copies of the code tables (modules,
// exports, funs, catches, code ranges) running code uses, and how a change
// of code is staged in another copy and committed at once. The permissions
// and barriers of a change are drux/load/qrts_code_change.h.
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

// Both indices 0.
void qrts_code_ix_init(void);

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

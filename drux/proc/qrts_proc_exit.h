// Process exit: taking down everything a process owns and telling everyone
// who depends on it, as a state machine that yields when the process's
// reduction budget is spent and goes on the next time it is scheduled
// (qrts_do_exit_process and qrts_continue_exit_process, declared with the
// process record in drux/qmb_process.h).
//
// Order of the work: BIF timers and schedulers-online waits; multi-
// scheduling blocks; term tables; literal-area and system-task clean-up;
// the registered name and the process-table entry (from then on the pid is
// dead: new signals to it are answered as to a dead process); the outer
// queues merged into the private ones; the links, the monitors and the
// target monitors; the signals still queued; deferred distribution exits;
// the release of the record after thread progress.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/sig/qrts_monitor_link.h"

struct DistEntry;

// What the per-link and per-monitor handlers get. The distribution trees
// collect the exits that are sent only after all local work; the send
// state is the magic binary of a distribution send that has to be
// continued (NIL when none); yield asks the exit to yield after the
// current handler.
struct QrtsProcExitContext {
    process* c_p;
    Term reason;
    QrtsLink* dist_links;
    QrtsMonitor* dist_monitors;
    QrtsMonitor* pend_spawn_monitors;
    QrtsMonitor* wait_pend_spawn_monitor;
    Term dist_state;
    Uint32 yield;
};

// The exit's continuation: made on the stack, copied into an allocated
// block (memory type continue_exit_trap_state) on the first yield, and
// then reached through the process's exit_state.
struct QrtsContinueExitState {
    int phase;                     // next phase, 0..15
    QrtsLink* links;               // taken over from the process at the table removal
    QrtsMonitor* monitors;         // likewise
    QrtsMonitor* target_monitors;  // likewise
    Term reason;
    QrtsProcExitContext ctx;
    DistEntry* dist_entry;  // the connection this process controlled, or null
    void* yield_state;      // where the yielding routine of the phase goes on
    UWord literal_block;    // a literal-area release block held, 0 when none
};

// The phases while the links, the monitor tree and the target-monitor list
// are walked (the debug walk of a freed process's halves looks at these).
#define QRTS_EXIT_PHASE_LINKS 7
#define QRTS_EXIT_PHASE_MONITORS 8
#define QRTS_EXIT_PHASE_TARGET_MONITORS 9

// Upward hook into the term tables (drux/db/qrts_db.h,
// qrts_db_process_exiting), filled by start-up (sys/start/qrts_layers.cpp,
// the tables' step): deletes the tables p owns, in steps; non-zero while
// work remains, its state in *yield_state. Called only for processes with
// F_USES_TABLES, which only the tables set.
extern int (*qrts_db_process_exiting_hook)(process* p, Uint32 plocks, void** yield_state);

// Handlers of the link and monitor walks (and of links and monitors that
// reach a process after it began exiting): answer the other party as the
// death of ctx->c_p with ctx->reason requires, then release the half.
// Return the reductions used.
int qrts_proc_exit_handle_link(QrtsLink* lnk, void* ctx, Sint reds);
int qrts_proc_exit_handle_monitor(QrtsMonitor* mon, void* ctx, Sint reds);

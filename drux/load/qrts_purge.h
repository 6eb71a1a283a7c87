// Purging old code. When a module is loaded again or deleted, its previous
// code becomes old code: it stays in memory and keeps running for the
// processes still inside it, until the code purger (a system process
// written in the language) has made sure that no process needs it and
// purges it. Here: the checks whether a process still uses a module's old
// code, the built-in functions through which the code purger prepares,
// completes or aborts a purge, the suspension of processes that call a fun
// of a module being purged, and the step that turns current code into old
// code for the loader.
//
// One purge at a time (the code purger is a single process):
//   prepare (or prepare_on_load) of a module with old code records the
//       module, redirects the funs of the old code to the unloaded-fun path
//       (holding the code stage permission while any is redirected) and
//       resumes the purger only after thread progress, so that every
//       scheduler sees the redirection before the purger checks processes
//   complete frees the old code, queues its literal area for release and
//       resumes the processes that called a fun meanwhile; abort restores
//       the funs (after thread progress) and resumes them too
// A process that calls a fun of the module while the purge is prepared
// waits suspended, then calls the fun again through
// qrts_code_purger:pending_purge_lambda/3: after complete it reaches the
// unloaded-fun path, after abort the old code.
#pragma once

#include "drux/qmb_process.h"
#include "drux/term/qrts_code_info.h"

// The code purger; set by start-up when it spawns it, null before. Only it
// may call qrts_internal:purge_module/2.
extern process* qrts_code_purger;

// The built-in functions: quimbo:check_old_code/1,
// qrts_internal:check_process_code/1 (about the caller itself),
// qrts_internal:check_dirty_process_code/2 (the dirty-process signal
// handlers only) and qrts_internal:purge_module/2 (the code purger only).
Term check_old_code_1(process* c_p, Term* args, QrtsCodePtr I);
Term qrts_internal_check_process_code_1(process* c_p, Term* args, QrtsCodePtr I);
Term qrts_internal_check_dirty_process_code_2(process* c_p, Term* args, QrtsCodePtr I);
Term qrts_internal_purge_module_2(process* c_p, Term* args, QrtsCodePtr I);

// For a process (running, its main lock held) that called a fun whose code
// is pending a purge: when the fun belongs to the module being purged, the
// process is suspended until the purge is over and its time slice ends.
// Answers the export it continues in (the pending-purge export), which
// calls the fun again.
const export_* qrts_suspend_process_on_pending_purge_lambda(process* c_p, qmb_fun_entry* fe);

// The purge state, idle, and the pending-purge export: once at start-up.
void qrts_purge_init(void);

// Services of other layers that code changes call, and that are not in the
// tree yet. Each declaration is the interface its layer offers; this header
// goes away, replaced by the layers' own headers, as they arrive:
//   the tracer-module cache              tracing
//   the purge state                      the purge of old code
//
// Until then each group is defined in a stand-in file of its own
// (drux/standin/) that fails loudly where it cannot answer truthfully. A
// test program that needs a group to work defines every function of that
// group itself: the linker then takes the program's definitions and never
// pulls the stand-in file out of the library.
#pragma once

#include "base/qrts_base.h"
#include "drux/qmb_term.h"
#include "drux/proc/qrts_aux_work.h"
#include "drux/thr/qrts_thr_progress.h"

struct process;
struct qmb_fun_entry;

// ---------------------------------------------------------------------------
// The tracer-module cache

// Drops the cached callbacks of tracer modules; called after every commit of
// a code index, since a tracer module's code may have changed.
void qrts_tracer_nif_clear(void);

// ---------------------------------------------------------------------------
// The purge state

// Records a fun entry whose code the prepared purge redirected, so that the
// purge can restore or finish it. Called only while the code stage
// permission is held.
void qrts_purge_state_add_fun(qmb_fun_entry* fe);

// ---------------------------------------------------------------------------
// Old code and export breakpoints

struct QrtsModule;
struct export_;

// Makes the module's current code old: NIL, or not_purged when the module
// still has old code. Called by finishing a load, in the staging period.
Term drux_make_current_old(process* c_p, Uint32 c_p_locks, Term module);
// Removes every breakpoint kind of one export entry of the module.
void qrts_clear_all_export_break(QrtsModule* modp, export_* ep);

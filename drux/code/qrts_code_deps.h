// Services of other layers that code changes call, and that are not in the
// tree yet. Each declaration is the interface its layer offers; this header
// goes away, replaced by the layers' own headers, as they arrive:
//   the tracer-module cache              tracing
//   breakpoints and on_load tracing      tracing
//   unloading NIF libraries              the NIF interface
//
// Until then each group is defined in a stand-in file of its own
// (drux/standin/) that fails loudly where it cannot answer truthfully. A
// test program that needs a group to work defines every function of that
// group itself: the linker then takes the program's definitions and never
// pulls the stand-in file out of the library.
#pragma once

#include "base/qrts_base.h"
#include "drux/qmb_term.h"

struct process;
struct qmb_fun_entry;

// ---------------------------------------------------------------------------
// The tracer-module cache

// Drops the cached callbacks of tracer modules; called after every commit of
// a code index, since a tracer module's code may have changed.
void qrts_tracer_nif_clear(void);

// ---------------------------------------------------------------------------
// Breakpoints and on_load tracing of loaded code

struct QrtsModule;
struct export_;

// Removes every breakpoint kind of one export entry of the module.
void qrts_clear_all_export_break(QrtsModule* modp, export_* ep);
// Removes every breakpoint of the module's current code; called before
// that code becomes old.
void qrts_clear_module_break(QrtsModule* modp);
// Whether any trace session traces the functions of newly loaded modules.
bool qrts_is_on_load_trace_enabled(void);
// Sets the stored trace pattern of every trace session with on_load
// tracing on the functions of a module just loaded (after its commit).
void qrts_set_on_load_trace_patterns(Term module);

// ---------------------------------------------------------------------------
// NIF libraries of loaded code

struct qmb_module_nif;

// Runs the unload callback of the NIF library loaded for a module version
// that is purged, and releases the library.
void qrts_unload_nif(qmb_module_nif* lib);

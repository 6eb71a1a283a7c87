// Services of other layers that the external term format and the node tables
// call, and that are not in the tree yet. Each declaration is the interface
// its layer offers; this header goes away, replaced by the layers' own
// headers, as they arrive:
//   callback timers                  processes and scheduling (timers)
//   fun and export entries           code loading and code tables
//   the pid of the first process     processes and scheduling
//
// Until then each group is defined in a stand-in file of its own
// (drux/qrts_ext_standin_*.cpp) that fails loudly where it cannot answer
// truthfully. A test program that needs a group to work defines every
// function of that group itself: the linker then takes the program's
// definitions and never pulls the stand-in file out of the library.
#pragma once

#include "drux/bits/qrts_binary.h"
#include "drux/code/qrts_code_info.h"
#include "drux/proc/qrts_ptab.h"
#include "drux/qmb_term.h"

// ---------------------------------------------------------------------------
// Callback timers

// Runs func(arg) once after ms milliseconds on the calling scheduler; a
// timeout of 0 or less fires at once. Callable from any thread.
void qrts_start_timer_callback(Sint64 ms, void (*func)(void* arg), void* arg);

// ---------------------------------------------------------------------------
// Fun and export entries (their fields are in drux/code/qrts_code_info.h)

// The fun entry, created as a stub when absent.
qmb_fun_entry* qrts_fun_entry_get_or_make_stub(Term module, Sint32 old_uniq, Sint32 old_index, const byte* uniq,
                                               Uint32 index, Uint arity);
// The export fun of an export entry (a literal term).
Term qrts_export_fun(const export_* ep);
// The export entry, created as a stub in the staging table when missing.
export_* qrts_export_get_or_make_stub(Term module, Term function, Uint arity);
// The export entry in the given code index, or null.
export_* qrts_find_export_entry(Term module, Term function, Uint arity, unsigned code_ix);
unsigned qrts_active_code_ix(void);

// The pid of the system's first process; set when it is created, read-only
// afterwards. Every encoded local fun names it as its creator.
extern Term qrts_init_process_id;

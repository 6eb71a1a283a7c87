// Taints: the modules that loaded a dynamic library into the runtime (NIF
// libraries, and drivers when their entries are added), for system_info and
// the crash dump. A module is listed once, however often it loads one.
//
// The list only grows. Nodes are published by a release store of the head
// and read without a lock; additions are serialised by their callers (NIF
// loading holds the code-modification permission; start-up runs alone).
#pragma once

#include "base/qrts_printf.h"
#include "drux/proc/qrts_process.h"

// Adds module (an atom) unless it is listed. A failed allocation adds
// nothing: a lost taint is better than a stopped runtime.
void qrts_add_taint(Term module);

// The tainting modules, oldest first, as a list on p's heap (or in a heap
// fragment when the heap lacks room).
Term qrts_nif_taints(process* p);

// Writes the modules separated by ", " and a newline through fn.
void qrts_print_nif_taints(QrtsPrintfWriteFn fn, void* arg);

// The garbage collector, as far as the term layer calls it.
//
// The message and garbage-collection subsystem owns the collector and
// completes this header.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/qmb_term.h"

// Collects the process so that at least need words are free between its heap
// top and stack top, treating the first live entries of regs as roots and
// updating them in place. Returns the reductions spent. Afterwards the caller
// re-reads its terms from regs and gives up when the process is exiting
// (QRTS_PSFLG_EXITING).
Uint qrts_garbage_collect(process* p, Uint need, Term* regs, int live);

// The global literal area: terms the runtime makes once and shares with every
// process for the rest of its life (atom texts, the export fun of each export
// entry, the empty tuple and a few named terms). They lie in the literal
// address range, so processes refer to them without copying, and they are
// never freed or changed after registration.
//
// Adding one:
//   QrtsOffHeapHeader** ohp;
//   Term* hp = qrts_global_literal_allocate(n, &ohp);  // takes the lock
//   ... build one term in exactly the n words at hp, linking off-heap
//       objects into the list whose head is *ohp ...
//   variable = make_boxed(hp);
//   qrts_global_literal_register(&variable);            // releases the lock
// Nothing may be reserved between the two calls (the lock is not recursive).
#pragma once

#include "drux/qmb_term.h"

// The named global literals, set once during start-up and only read after.
extern Term QRTS_GLOBAL_LIT_EMPTY_TUPLE;     // {}
extern Term QRTS_GLOBAL_LIT_OS_TYPE;         // {Family, Name}
extern Term QRTS_GLOBAL_LIT_OS_VERSION;      // {Major, Minor, Release}
extern Term QRTS_GLOBAL_LIT_DFLAGS_RECORD;   // the distribution-flags record
extern Term QRTS_GLOBAL_LIT_QMB_FILE_SUFFIX; // ".qmb"

// The global literal area: terms the runtime makes once and shares with every
// process for the rest of its life (atom texts, the export fun of each export
// entry, the empty tuple and a few named terms). They lie in the literal
// address range, so processes refer to them without copying and the
// collector never moves them; they are never freed or changed after
// registration.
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
#include "drux/term/qrts_code_info.h"

// The area is a chain of chunks, each one literal allocation: the chunk
// before it (null for the first), the end of its words, then a literal area
// (its off-heap list, its first free word, its words).
struct GlobalLiteralChunk {
    GlobalLiteralChunk* prev;
    Term* chunk_end;
    QrtsLiteralArea area;
};

#define GLOBAL_LITERAL_INITIAL_SIZE 65536  // words of the first chunk
#define GLOBAL_LITERAL_EXPAND_SIZE 512     // spare words of every later chunk

// The named global literals, set once during start-up and only read after.
extern Term QRTS_GLOBAL_LIT_EMPTY_TUPLE;     // {}
extern Term QRTS_GLOBAL_LIT_OS_TYPE;         // {Family, Name}
extern Term QRTS_GLOBAL_LIT_OS_VERSION;      // {Major, Minor, Release}
extern Term QRTS_GLOBAL_LIT_DFLAGS_RECORD;   // the distribution-flags record
extern Term QRTS_GLOBAL_LIT_QMB_FILE_SUFFIX; // ".qmb"

// Creates the lock, the first chunk and the empty tuple. Called once at
// start-up before any other global literal is made.
void init_global_literals(void);

// Reserves sz words and returns their address, holding the area's lock; the
// address of the current area's off-heap list head goes to *ohp.
Term* qrts_global_literal_allocate(Uint sz, QrtsOffHeapHeader*** ohp);
// Finishes the term built in the reserved words and releases the lock.
void qrts_global_literal_register(Term* variable);

// The literal area of the next older chunk; with null, that of the newest
// chunk; null after the oldest.
QrtsLiteralArea* qrts_global_literal_iterate_area(QrtsLiteralArea* prev);

// Terms carry no literal tag: nothing to do.
void qrts_set_literal_tag(Term* variable, Term* start, Uint size);

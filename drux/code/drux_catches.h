// The catch table: the small number that generated code stores on a
// process's stack (as a catch term) for each catch or try handler it enters,
// mapped to the handler's address. One table per code index
// (drux/code/qrts_code_ix.h): loading adds a module's handlers to the
// staging table, exception handling reads the active one, purging frees a
// module's handlers.
//
// A module's handlers form a chain through the entries' next links, whose
// head the module instance keeps; free entries form the free list through
// the same links. The three tables may share one entry array: a table that
// grows gets a new array and the others keep theirs, and an array is freed
// once no table points to it.
#pragma once

#include "base/qrts_base.h"

struct DruxCatchEntry {
    const void* handler;  // the handler's code address; null while free
    int next;             // the next entry of the module's chain or of the free list; -1 ends it
};

// Capacity 1024, no entry handed out, one array shared by the three tables.
void drux_catches_init(void);
// The staging table becomes a copy of the active one.
void drux_catches_start_staging(void);
void drux_catches_end_staging(int commit);

// Adds a handler to the staging table and returns its index. next is the
// index added before it for the same module (-1 for the first), which
// chains a module's catches; entry, when not null, receives the new entry.
int drux_catches_cons(const void* handler, int next, DruxCatchEntry** entry);

// The handler of index ix in the active or the staging table. An index
// beyond the table ends the runtime: it means a corrupt stack.
const void* drux_catches_car(unsigned ix);
const void* drux_catches_car_staging(unsigned ix);

// Frees the chain that starts at head in the table of code_ix, for a module
// whose code lies at [code, code + size). An index beyond the table, or a
// handler outside the module, ends the runtime: it means a corrupt chain.
void drux_catches_delmod(int head, const void* code, Uint size, unsigned code_ix);

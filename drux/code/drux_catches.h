// The catch table: the small number that generated code stores on a
// process's stack for each catch or try handler, mapped to the handler's
// address, in one copy per code index.
//
// The code-table subsystem owns this table and completes this header; it
// holds what the code generator uses today, under its final name.
#pragma once

struct DruxCatchEntry;

// Adds a handler to the staging copy of the table and returns its index.
// next is the index added before it for the same module (-1 for the first),
// which chains a module's catches; entry, when not null, receives the new
// entry.
int drux_catches_cons(const void* handler, int next, DruxCatchEntry** entry);

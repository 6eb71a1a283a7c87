// Fun entries and export entries, as far as terms read them.
//
// STAND-IN until the code tables exist. The code tables own both structures
// and complete them (code addresses per code index, reference counts, the
// literal export fun, ...); the fields here keep their names and meaning
// there. A local FunThing points at a qmb_fun_entry, an export FunThing at an
// export_. Entries stay in place while terms refer to them, and two funs
// refer to the same code exactly when they point at the same entry.
#pragma once

#include "drux/qmb_term.h"

// Module, function and arity of a code location.
struct QrtsCodeMFA_ {
    Term module;
    Term function;
    Uint arity;
};

struct qmb_fun_entry {
    Term module;      // the atom of the defining module
    Uint32 index;     // the fun's index in its module's fun table
    Uint32 old_uniq;  // the unique number of the fun's code, as compiled
    Uint32 old_index;
};

struct export_ {
    QrtsCodeMFA_ info;
};

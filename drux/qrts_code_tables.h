// The code tables, as far as terms use them: the fun and export entries that
// funs point at, and the lookup of the function around a code address.
//
// The code-loading subsystem owns the tables and completes this header (the
// module, export, fun and code-range tables, their code indices, the rest of
// both entries). The fields below are those the term layer reads.
#pragma once

#include "drux/qmb_term.h"

// {Module, Function, Arity}: stored right before the code of every loaded
// function, and in every export entry.
struct QrtsCodeMFA_ {
    Term module;
    Term function;
    Uint arity;
};

// The entry a local fun points at. Equality compares entries by address.
struct qmb_fun_entry {
    Term module;  // atom
    Uint32 index;
    Uint32 old_uniq;
    Sint32 old_index;
};

// The entry an export fun points at. Equality compares entries by address.
struct export_ {
    QrtsCodeMFA_ info;
};

// The {Module, Function, Arity} stored before the code of the loaded function
// that contains pc in the active code index, or null when none does.
const QrtsCodeMFA_* qrts_find_function_from_pc(const void* pc);

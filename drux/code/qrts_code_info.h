// What the term layer uses of the code tables: the function a code location
// belongs to, and the layout that literal areas share.
//
// The code-loading subsystem owns these types and completes this header
// (fun and export entries, the tables, function lookup).
#pragma once

#include "drux/qmb_term.h"

// Module, function and arity of a loaded function.
struct QrtsCodeMFA_ {
    Term module;
    Term function;
    Uint arity;
};

// The entry a local FunThing points at; the fields that terms read
// (comparison, hashing and printing). Equal funs point at the same entry.
struct qmb_fun_entry {
    Term module;      // the atom of the defining module
    Uint32 index;     // the fun's index in its module's fun table
    Uint32 old_uniq;  // the unique number of the fun's code, as compiled
    Sint32 old_index;
    byte uniq[16];    // the MD5 of the defining module (written by the external term format)
};

// The entry an export FunThing points at; the fields that terms read. Equal
// export funs point at the same entry.
struct export_ {
    QrtsCodeMFA_ info;
};

// The {Module, Function, Arity} stored before the code of the loaded function
// that contains pc in the active code index, or null when none does.
const QrtsCodeMFA_* qrts_find_function_from_pc(const void* pc);

// Called by a managed thread that leaves a wait or a block: when blocking
// code barriers are outstanding, an instruction synchronisation barrier so
// that the thread sees newly written code.
void qrts_code_ix_finalize_wait(void);

// A location: the file index in bits 24-31 and the line in bits 0-23; 0 when
// there is none.
#define QRTS_LOC_NONE 0
QRTS_FORCE_INLINE Uint32 qrts_loc_file(Uint32 loc) { return loc >> 24; }
QRTS_FORCE_INLINE Uint32 qrts_loc_line(Uint32 loc) { return loc & 0xFFFFFF; }

// The result of looking a code location up: its function, its location and
// the module's source-file-name terms indexed by the file index.
struct FunctionInfo {
    const QrtsCodeMFA_* mfa;
    Uint32 loc;
    const Term* fname_ptr;
};

// A literal area: the first object of its off-heap list, the first free
// word, then the words.
struct QrtsLiteralArea {
    QrtsOffHeapHeader* off_heap;
    Term* end;
    Term start[];
};

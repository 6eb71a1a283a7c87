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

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

// A code address.
typedef const void* QrtsCodePtr;

struct process;
// A built-in function: the calling process, the argument array (the X
// registers), the calling instruction. Returns the result, or THE_NON_VALUE
// with the process's fail_reason set.
typedef Term (*QrtsBifFunction)(process* p, Term* args, QrtsCodePtr I);

// Three copies of the code tables; a fourth code address of every export is
// used while a process records its calls.
#define QRTS_NUM_CODE_IX 3
#define QRTS_SAVE_CALLS_CODE_IX 3

// An export entry: what generated code calls for Module:Function/Arity, and
// what an export FunThing points at (equal export funs point at the same
// entry). The code-tables subsystem owns it and adds the table slots behind
// these fields; trap exports (drux/bif/qrts_bif.h) use only these.
struct export_ {
    // The function's code for each code index (an export-trampoline address
    // while it has none), then the save-calls address.
    QrtsCodePtr addresses[QRTS_NUM_CODE_IX + 1];
    Sint32 bif_number;      // the row in bif_table, -1 for none
    Uint32 is_bif_traced;   // non-zero while calls of the BIF go through tracing
    Term lambda;            // the export fun literal, 0 for none
    UWord code_info[2];     // breakpoint data, right before the MFA
    QrtsCodeMFA_ info;
    // What the export trampoline does: a specific instruction number and its
    // operand (the native function of call_bif, or a saved code address).
    struct {
        UWord op;
        union {
            QrtsCodePtr address;
            QrtsBifFunction bif;
        };
    } trampoline;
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

// The entries of the code tables as the rest of the runtime reads them: the
// export entry and the fun entry (what export and local funs point at, and
// what generated code calls through), the module-function-arity record of a
// function, the result of looking a code address up, and the layout that
// literal areas share.
//
// The tables that own the entries are drux/code/qrts_export.h and
// drux/code/qrts_fun.h; the code index that selects a copy of them is
// drux/code/qrts_code_ix.h.
#pragma once

#include <cstddef>

#include "drux/qmb_term.h"
#include "drux/term/qrts_index.h"

// Module, function and arity of a loaded function.
struct QrtsCodeMFA_ {
    Term module;
    Term function;
    Uint arity;
};

// A code address.
typedef const void* QrtsCodePtr;

struct process;
// A built-in function: the calling process, the argument array (the X
// registers), the calling instruction. Returns the result, or THE_NON_VALUE
// with the process's fail_reason set.
typedef Term (*QrtsBifFunction)(process* p, Term* args, QrtsCodePtr I);

// Three copies of the code tables; a fourth code address of every export and
// fun entry is used while a process records its calls.
#define QRTS_NUM_CODE_IX 3
#define QRTS_SAVE_CALLS_CODE_IX 3

// The breakpoint record of a function (tracing).
struct QrtsGenericBp;

// The code information that directly precedes a function's code, and that
// every export entry has of its own: a word whose last byte holds flags, the
// function's breakpoint records, then its MFA.
struct QrtsCodeInfo {
    UWord u;
    QrtsGenericBp* gen_bp;
    QrtsCodeMFA_ mfa;
};

// The place of an export or fun entry in one copy of its table. Each entry
// has one per code index; a slot is in use (position not -1) in at most one
// copy, and an entry listed by a copy is listed by exactly one of its slots.
// The slot's IndexSlot must come first: the index table stores slots.
template <typename Entry>
struct QrtsCodeTableSlot {
    IndexSlot slot;  // hash link, hash value, position (-1: unused)
    Entry* entry;    // the entry the slot belongs to
};

// An export entry: what generated code calls for Module:Function/Arity, and
// what an export FunThing points at (equal export funs point at the same
// entry). Created once per Module:Function/Arity that anything ever referred
// to, shared by the three copies of the export table and never freed while
// one of them lists it.
//
// Who writes: the holder of the code permissions writes the staging
// address and, between commits, the fields below the addresses; tracing
// writes the trampoline and the code information under the same
// permissions. Running code and lookups read the active address without a
// lock (the commit publishes it, drux/code/qrts_code_ix.h).
struct export_ {
    // The function's code for each code index (the export trampoline while
    // it has none), then the save-calls address. Read by generated code with
    // one load indexed by the code-index register.
    QrtsCodePtr addresses[QRTS_NUM_CODE_IX + 1];
    Sint32 bif_number;     // the row in bif_table, -1 for none
    Uint32 is_bif_traced;  // non-zero while calls of the BIF go through tracing
    Term lambda;           // the export fun literal (two global-literal words)
    // The entry's own code information; info is its MFA.
    UWord code_info[2];
    QrtsCodeMFA_ info;
    // What the export trampoline does: a specific instruction number
    // (call_error_handler while the function is not loaded, i_generic_breakpoint
    // while a breakpoint sits on the trampoline, call_bif_W for a trap export)
    // and its operand: a saved code address (the deferred entry of code whose
    // on_load function has not run, or the real entry behind a breakpoint)
    // or the native function of call_bif_W. The first word stays 0.
    struct {
        UWord zero;
        UWord op;
        union {
            QrtsCodePtr address;
            QrtsBifFunction bif;
        };
    } trampoline;
    QrtsCodeTableSlot<export_> slots[QRTS_NUM_CODE_IX];
};

// Read by generated code: drux/jit/arm (calls through exports, the export
// trampoline and bif_export_trap); the code information and the MFA must
// read as one QrtsCodeInfo.
static_assert(offsetof(export_, addresses) == 0);
static_assert(offsetof(export_, lambda) == 40);
static_assert(offsetof(export_, code_info) == 48 && offsetof(export_, info) == 64);
static_assert(offsetof(export_, info) - offsetof(export_, code_info) == offsetof(QrtsCodeInfo, mfa));
static_assert(offsetof(export_, trampoline) == 88);

// The code information of an export entry.
QRTS_FORCE_INLINE QrtsCodeInfo* qrts_export_code_info(export_* ep) { return (QrtsCodeInfo*)ep->code_info; }

// The export fun of an export entry (a literal term).
QRTS_FORCE_INLINE Term qrts_export_fun(const export_* ep) { return ep->lambda; }

// The entry a local FunThing points at: one per lambda of a module, found by
// module, checksum, arity and index. Equal funs point at the same entry.
// Shared by the three copies of the fun table like export entries.
//
// Who writes: as for export entries. The purge of the fun's module changes
// the active address in place (drux/code/qrts_fun.h); every other access to
// addresses that may race goes through an atomic view of the word.
struct qmb_fun_entry {
    // The lambda's code for each code index (drux_shared_code.unloaded_fun while its
    // module is not loaded), then the save-calls address. Read by generated
    // code with one load indexed by the code-index register.
    QrtsCodePtr addresses[QRTS_NUM_CODE_IX + 1];
    // The active address saved while a purge of the module is pending, else 0.
    QrtsCodePtr pending_purge_address;
    Term module;       // the atom of the defining module
    byte uniq[16];     // the MD5 of the defining module
    Uint32 arity;      // the lambda's arity minus its free variables
    Uint32 index;      // the fun's index in its module's fun table
    Uint32 old_uniq;   // the unique number of the fun's code, as compiled
    Sint32 old_index;  // the fun's position in the lambda table
    QrtsCodeTableSlot<qmb_fun_entry> slots[QRTS_NUM_CODE_IX];
};

// Read by generated code: drux/jit/arm (fun calls).
static_assert(offsetof(qmb_fun_entry, addresses) == 0);

// A location: the file index in bits 24-31 and the line in bits 0-23; 0 when
// there is none.
#define QRTS_LOC_NONE 0
QRTS_FORCE_INLINE Uint32 qrts_loc_file(Uint32 loc) { return loc >> 24; }
QRTS_FORCE_INLINE Uint32 qrts_loc_line(Uint32 loc) { return loc & 0xFFFFFF; }

// The result of looking a code address up (drux/code/qrts_ranges.h): its
// function, the heap words a stack-trace entry for it needs, its location
// and the module's source-file-name terms indexed by the file index.
struct FunctionInfo {
    const QrtsCodeMFA_* mfa;
    Uint needed;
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

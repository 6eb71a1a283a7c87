// The loader: turns a module file into installed code in two steps.
//
// Preparing reads the file, checks that it is the requested module and of
// this runtime's instruction set, and runs the code loop: each generic
// instruction passes through the load-time transformations
// (drux/code/drux_transform.h), gets its specific instruction and is handed
// to the loader back end, which assembles the module. The result is a
// loader state kept in a magic binary, so that a process can hold prepared
// code as a term. Finishing installs the prepared code into the staging code
// index while the caller holds the code permissions. The boot modules take
// the same two steps at start-up (qrts_preload_module).
//
// Every load error is reported to the logger as one text (see
// drux_load_report_error) and makes the load answer badfile.
#pragma once

#include "drux/bits/qrts_binary.h"
#include "drux/code/drux_code_header.h"
#include "drux/code/drux_file.h"
#include "drux/code/drux_ops.h"
#include "drux/code/qrts_bif_table.h"
#include "drux/code/qrts_module.h"

// One label of the module being loaded.
struct DruxLoadLabel {
    int defined;          // set by the back end when the label is placed
    int referenced;       // an emitted operand names the label
    Sint32 lambda;        // the lambda that starts at the label, -1 for none
    int loop_rec_target;  // a loop_rec names the label as its fail label
};

// A line instruction emitted: where, and which line item.
struct DruxLineRecord {
    Uint32 pos;
    Uint32 loc;
};

class DruxModuleAssembler;  // the back end's module assembler
struct DruxLoopClone;       // the back end's watch for clonable loops

// The loader state. Owned by the magic binary that holds it; the caller's
// buffer with the module file is needed only while preparing.
struct DruxPreparedCode {
    Term group_leader;  // where error reports go
    Term module;        // the module the caller expects
    Term function;      // the function being emitted, THE_NON_VALUE outside functions
    int arity;
    int specific;  // specific instruction chosen for the window's head, -1 when none

    const drux_code_header* code_hdr;  // inside the generated code, once generated
    // The header under construction, with what it owns until the code is
    // installed: the native-function flags, the coverage arrays, and (once
    // generated) the literal area.
    drux_code_header* load_hdr;
    int function_number;               // i_func_info instructions emitted so far

    Sint32 num_functions;  // function slots: functions + 1
    DruxLoadLabel* labels;
    Uint code_size;
    int may_load_nif;     // the module imports quimbo:load_nif/2
    const void* on_load;  // the on_load function's address, null when none

    DruxOp* window;                // instructions waiting for transformation or emission
    const BifEntry** bif_imports;  // per import, its row of bif_table or null

    struct {
        Sint32 count;
        Sint32 capacity;
        DruxLineRecord* records;
        Sint32* func_first;  // per function, its first line record
    } lines;
    Sint* lambda_literals;  // per lambda, the index of its fun literal, or 0 for none yet

    DruxModuleAssembler* assembler;
    DruxLoopClone* loop_clone;  // the current function's loop so far; null when not watching
    const void* executable_region;
    void* writable_region;

    DruxOpAllocator op_allocator;
    DruxFile file;
};

// A lambda without a fun literal yet (literal indexes of added literals are
// negative, of loaded ones at least 0, so 0 cannot name an added literal).
#define DRUX_NO_LAMBDA_LITERAL 0

// Bytes of all generated module code.
extern Uint qrts_total_code_size;

// At start-up, after the code tables: the total code size and the
// transformation rules.
void init_load(void);

// A new loader state in a magic binary (reference count 1).
MagicBinary* qrts_alloc_loader_state(void);
// The loader state of a magic binary made by qrts_alloc_loader_state.
inline DruxPreparedCode* drux_load_state(MagicBinary* mb) { return (DruxPreparedCode*)qrts_magic_bin_data(mb); }

// Prepares the module file code[0..size) for module *modp: NIL on success,
// badfile on failure, when the state has been released and must not be used
// again.
Term qrts_prepare_loading(MagicBinary* state, process* c_p, Term group_leader, Term* modp, const byte* code,
                          Uint size);
// Installs prepared code into the staging code index and releases the
// state: NIL, on_load when the code has an on_load function (the current
// code then stays), or not_purged when the module still has old code.
// Stores the module atom through modp. Runs while the caller holds the code
// load permission and stages a code index, or at start-up.
Term qrts_finish_loading(MagicBinary* state, process* c_p, Uint32 c_p_locks, Term* modp);
// Prepares and finishes one boot module at start-up, inside a staging period.
Term qrts_preload_module(process* c_p, Uint32 c_p_locks, Term group_leader, Term* modp, const byte* code, Uint size);

// Reports a load error: "<loader path>(<line>): Error loading <function or
// module>[: op <name>][: <specific signature> | <operand kind letters>]:\n
// <message>\n" to the logger under the state's group leader. Nothing is
// reported for a state without a module.
void drux_load_report_error(int line, DruxPreparedCode* stp, const char* fmt, ...);

// For a loader state: true or false; NIL for any other magic binary.
Term qrts_has_code_on_load(MagicBinary* mb);
// The module atom of a loader state whose code has been generated; NIL
// otherwise.
Term qrts_module_for_prepared_code(MagicBinary* mb);

// Frees a module's literal area once nothing can refer to its literals: each
// off-heap object gives up its reference. A null area is ignored.
void qrts_release_literal_area(QrtsLiteralArea* area);

// The load error texts of this module, with their report lines.
#define DRUX_LOAD_LINE_MODULE_NAME 184
#define DRUX_LOAD_TEXT_MODULE_NAME "module name in object code is %T"
#define DRUX_LOAD_LINE_TOO_NEW 194
#define DRUX_LOAD_TEXT_TOO_NEW                                                                              \
    "This DRUX file was compiled for a later version of the runtime system than the current (Quimbo/KIV " \
    "28).\n  To fix this, please re-compile this module with an Quimbo/KIV 28 compiler or update your "   \
    "Quimbo/KIV version.\n  (Use of opcode %d; this emulator supports only up to %d.)"
#define DRUX_LOAD_LINE_TOO_OLD 219
#define DRUX_LOAD_TEXT_TOO_OLD                                                        \
    "This DRUX file was compiled for an old version of the runtime system.\n  To fix " \
    "this, please re-compile this module with Quimbo/KIV 25 or later.\n"
#define DRUX_LOAD_LINE_INVALID_OPCODE 431
#define DRUX_LOAD_TEXT_INVALID_OPCODE "invalid opcode"
// The oldest instruction set the loader accepts.
#define DRUX_MIN_FILE_OPCODE 169

// ---------------------------------------------------------------------------
// The loader back end: assembles the module from the chosen specific
// instructions and installs the generated code.

// Creates the assembler and the bookkeeping of one load: the header under
// construction, coverage, the label records (with the lambda starting at
// each), the per-import BIF rows and the line records. True, or false after
// reporting.
bool drux_load_prepare_emit(DruxPreparedCode* stp);
// Emits the window's head as stp->specific. True, or false after reporting.
// After int_code_end it sets stp->specific to -1: the module is complete.
bool drux_load_emit_op(DruxPreparedCode* stp, DruxOp* op);
// Generates the code and lays out the module's tables in it, then seals it.
bool drux_load_finish_emit(DruxPreparedCode* stp);
// Installs the generated code into the module instance: code range,
// catches, export addresses (deferred ones when the module has an on_load
// function), imports and fun entries, then seals it. Answers 0.
int drux_load_finalize_code(DruxPreparedCode* stp, QrtsModuleInstance* inst);
// The loader state's destructor: frees everything the state owns,
// including code it still owns. Safe to run more than once. Answers 1.
int drux_load_prepared_dtor(Binary* bin);
// Runs the destructor, then drops one reference to the magic binary.
void drux_load_prepared_free(MagicBinary* mb);
// Frees the coverage arrays of a module's code header when its code is
// purged.
void drux_load_purge_aux(const drux_code_header* hdr);
// Gives the generated code of a purged module version, at its executable
// address, back to executable memory.
void drux_load_release_code(const void* executable);

// Makes the module's current code old, in the staging period of a load:
// NIL, or not_purged when the module still has old code (nothing changes
// then).
Term drux_make_current_old(process* c_p, Uint32 c_p_locks, Term module);

// Deletes the module's current code in the staging copy: its exports run
// the error handler again, and the current code becomes old code.
void module_delete_current_code(QrtsModule* modp);

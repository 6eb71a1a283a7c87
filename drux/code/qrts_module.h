// The module table: one QrtsModule per module, with its current code, its
// old code (the previous version, kept until purged) and the code of a load
// whose on_load function has not finished. One copy per code index
// (drux/code/qrts_code_ix.h); unlike export and fun entries, module entries
// exist once per copy, and staging copies the active entries' contents.
#pragma once

#include "base/qrts_print_target.h"
#include "drux/code/drux_code_header.h"
#include "drux/term/qrts_code_info.h"
#include "drux/term/qrts_index.h"

struct qmb_module_nif;  // the NIF library of a module version (NIF interface)

// One loaded version of a module. An empty instance has no code header.
struct QrtsModuleInstance {
    const drux_code_header* code_hdr;
    Uint32 code_length;      // bytes of code
    Sint32 catches;          // head of the module's chain in the catch table, -1 when none
    qmb_module_nif* nif;     // the NIF library loaded for this version
    Sint32 num_breakpoints;  // breakpoint bookkeeping of tracing
    Sint32 num_traced_exports;
    const void* executable_region;  // where the code runs
    void* writable_region;          // where it is written
    void* metadata;                 // the code generator's metadata handle
    int unsealed;                   // 1 while the code is open for writing
};

// A module table entry. Who writes: the holder of the code permissions, in
// the staging copy; the active copy is read without a lock, except that
// readers of old code take the old-code lock of the index they read.
struct QrtsModule {
    IndexSlot slot;
    Uint32 module;  // the module atom's index: the key
    Uint32 seen;    // mark used by finish_loading to find a module named twice
    QrtsModuleInstance curr;
    QrtsModuleInstance old;
    QrtsModuleInstance* on_load;  // pending on_load code, or null
};

// Empties an instance: no code, no catches, no NIF library, counters 0.
void qrts_module_instance_init(QrtsModuleInstance* inst);

// The three copies and their old-code locks, at start-up.
void init_module_table(void);

// The entry of module (an atom) in the given copy, or null. Takes no lock.
QrtsModule* qrts_get_module(Term module, unsigned code_ix);
// The entry of module in the staging copy, created (empty) when missing.
// A 65,537th module ends the runtime.
QrtsModule* qrts_put_module(Term module);

// The entry at position i of a copy, and the number of entries. Positions
// are the same in every copy that lists a module.
QrtsModule* module_code(int i, unsigned code_ix);
int module_code_size(unsigned code_ix);

// Bytes of the three tables and their entries.
int module_table_sz(void);
// Statistics of the active copy.
void module_info(PrintTarget to, void* to_arg);

// The writable address of the byte of the instance's code at executable
// address exec.
void* qrts_writable_code_ptr(const QrtsModuleInstance* inst, const void* exec);

// Opens the instance's code for writing by the calling thread, and closes
// it again after making what was written visible to instruction fetch.
// Builds with the code generator only.
void qrts_unseal_module(QrtsModuleInstance* inst);
void qrts_seal_module(QrtsModuleInstance* inst);

// The old-code lock of a copy: readers of old code (the old-code checks)
// hold it in read mode, purging in write mode.
void qrts_rlock_old_code(unsigned code_ix);
void qrts_runlock_old_code(unsigned code_ix);
void qrts_rwlock_old_code(unsigned code_ix);
void qrts_rwunlock_old_code(unsigned code_ix);

// Staging (from qrts_start_staging_code_ix and its end): the staging copy
// takes the contents of every active entry; an end without commit erases
// the entries staging added.
void module_start_staging(void);
void module_end_staging(int commit);

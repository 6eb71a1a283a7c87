// The record of a NIF library loaded for a module version: what the NIF
// calls, environments and resource types need of it. Library loading
// creates, fills and unloads it.
#pragma once

#include "drux/include/qmb_nif.h"
#include "drux/qmb_term.h"
#include "threads/include/internal/qthr_atomic.h"

struct QrtsNifPendingType;

// Flags of a library.
#define QRTS_NIF_LIB_LOADING 0x1  // its load or upgrade callback runs

struct qmb_module_nif {
    // Frees the record at 0: one for the module's code, one for the loaded
    // native code, one per resource type the library owns.
    qthr_atomic refc;
    // Keeps the native code: one for the module's code, one per owned
    // resource type that has callbacks.
    qthr_atomic code_refc;
    void* priv_data;  // set by the load or upgrade callback
    Uint32 flags;     // QRTS_NIF_LIB_* (written by the loading process only)
    Term module;      // the module's atom
    // The resource types opened by the load or upgrade callback running
    // now, applied or discarded when it returns
    // (qrts_nif_finish_resource_types).
    QrtsNifPendingType* pending_types;
};

// Where a call of a function whose NIF library is being installed goes:
// the entry I of the stub the loader registered for the function whose
// information block is at code_info (the NIF call table's read lock taken
// there). Generated code calls it (call_nif_early).
struct process;
const void* qrts_call_nif_early(process* p, const void* code_info);

// Drops a reference of each kind that a resource type held (code: when it
// had callbacks); the record is freed with its last reference.
void qrts_nif_lib_release(qmb_module_nif* lib, bool code);

// The record of a NIF library loaded for a module version: what the NIF
// calls, environments and resource types need of it. Library loading
// creates, fills and unloads it.
#pragma once

#include "drux/code/qrts_module.h"
#include "drux/include/qmb_nif.h"
#include "drux/load/qrts_code_change.h"
#include "drux/qmb_term.h"
#include "drux/term/qrts_hash.h"
#include "threads/include/internal/qthr_atomic.h"
#include "threads/include/internal/qthr_mutex.h"

struct QrtsNifPendingType;

// Flags of a library.
#define QRTS_NIF_LIB_LOADING 0x1     // its load or upgrade callback runs
#define QRTS_NIF_LIB_DELAY_HALT 0x2  // a halt waits for its running dirty calls
#define QRTS_NIF_LIB_ON_HALT 0x4     // it has an on-halt callback

// The stubs of a library being installed: per function, its link in the
// NIF call table, the function's code information (the table's key) and
// the image of the function's first bytes as the code generator builds them
// for the NIF call (drux/nif/qrts_nif_load.h).
struct QrtsNifStub {
    HashBucket bucket;
    const QrtsCodeInfo* ci;
    alignas(8) byte image[104];
};
struct QrtsNifStubTable {
    Uint count;  // stubs registered
    QrtsNifStub stubs[];
};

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

    // Loading and unloading (drux/nif/qrts_nif_load.cpp).
    // Orders the finishers that patch the code against unload.
    qthr_mutex load_mtx;
    QrtsNifStubTable* stub_tab;  // null once installed or unloaded; under load_mtx
    QrtsCodeBarrier barrier;     // of the finishers
    void* handle;                // the dynamic library; null for a built-in one
    QmbNifEntry entry;           // the library's entry in the current layout
    // The on-halt list's links (under its mutex) and the callbacks of the
    // library's options (drux/nif/qrts_nif_halt.h).
    qmb_module_nif* on_halt_next;
    qmb_module_nif* on_halt_prev;
    QmbNifOnHaltCallback* on_halt;
    QmbNifOnUnloadThreadCallback* on_unload_thread;
    // Schedulers still to run the on-unload-thread callback; -1 when none.
    qthr_atomic unload_thread_pending;
    QrtsModule* mod;        // the module; null after purge
    QrtsModuleInstance inst;  // the loaded version whose code the finishers patch
    // The function table of a library older than 2.7, converted.
    QmbNifFunc converted_funcs[];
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
// One more code reference (a native-function record calling into the
// library), and one less: the last one closes the library, which queues its
// unload (drux/nif/qrts_nif_load.h).
void qrts_nif_lib_code_hold(qmb_module_nif* lib);
void qrts_nif_lib_code_release(qmb_module_nif* lib);


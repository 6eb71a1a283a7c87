// NIF environments: the context in which native code reads, builds and
// raises. A process-bound environment frames one NIF call on the process
// that runs it; a process-independent one (qnif_alloc_env) holds terms for
// native code outside calls and builds every term in heap fragments of its
// own placeholder process.
//
// Allocation through an environment takes words from its window: the
// process's heap between its top and its stack while no fragment was
// needed, then the unused tail of the newest heap fragment. Before runtime
// code builds on the process itself the window is flushed into the process
// (qrts_nif_env_flush) and afterwards taken up again (qrts_nif_env_recache).
#pragma once

#include "drux/include/qmb_nif.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_process.h"

struct qmb_module_nif;

// A block released with the environment that made it: next, the release
// function (called with the block), its memory type, then the payload.
struct QrtsNifTmpObj {
    QrtsNifTmpObj* next;
    void (*release)(QrtsNifTmpObj* obj);
    Uint32 alloc_type;
    alignas(8) byte data[];
};

struct qnif_environment {
    qmb_module_nif* mod_nif;  // the library whose code runs; null when process-independent
    process* proc;            // the process terms are built for (the placeholder when process-independent)
    Term* hp;                 // the window: next free word
    Term* hp_end;             // its end
    HeapFragment* heap_frag;  // the fragment the window lies in; null while it is the heap
    QrtsNifTmpObj* tmp_obj_list;
    int exception_thrown;
    process* tracee;  // the traced process a tracer callback runs for, or null
    int exiting;      // set by qrts_post_nif: the process's state & QRTS_PSFLG_EXITING
};

// The pid word of every placeholder process: the local-pid tag with every
// other bit set, which no process has.
#define QRTS_NIF_INVALID_PID (~(Term)0xF | TAG_IMMED1_PID)

QRTS_FORCE_INLINE bool qrts_nif_env_is_independent(const qnif_environment* env)
{
    return env->proc->id == QRTS_NIF_INVALID_PID;
}

// Frames env for a NIF call of p (its main lock held): the window is p's
// free heap, nothing is raised and nothing temporary is owned.
void qrts_pre_nif(qnif_environment* env, process* p, qmb_module_nif* mod_nif, process* tracee);
// Finishes the call: flushes the window, releases the temporary objects
// and records whether the process is exiting.
void qrts_post_nif(qnif_environment* env);

// Sets up a process-independent environment in a caller's block: env
// followed by its placeholder process.
void qrts_nif_init_independent_env(qnif_environment* env, process* placeholder, qmb_module_nif* mod_nif,
                                   process* tracee);

// need words through the window; out of memory ends the runtime.
Term* qrts_nif_env_alloc_heavy(qnif_environment* env, Uint need);
QRTS_FORCE_INLINE Term* qrts_nif_env_alloc(qnif_environment* env, Uint need)
{
    Term* hp = env->hp;
    if ((Uint)(env->hp_end - hp) >= need) {
        env->hp = hp + need;
        return hp;
    }
    return qrts_nif_env_alloc_heavy(env, need);
}
void qrts_nif_env_flush(qnif_environment* env);
void qrts_nif_env_recache(qnif_environment* env);

// Calls a library's function on behalf of p (or of no process: p null),
// for a tracer callback of tracee: everything the call builds is released
// afterwards, so only an immediate result stays valid. The non-value when
// the call raised.
Term qrts_nif_call_function(process* p, process* tracee, qmb_module_nif* mod_nif, const QmbNifFunc* fn, int argc,
                            const Term* argv);

// A temporary object of size payload bytes owned by env; its payload.
void* qrts_nif_env_tmp_alloc(qnif_environment* env, Uint size);

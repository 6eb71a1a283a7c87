// What a change of code (drux/code/qrts_code_ix.h) takes from the
// processes: the two code permissions that let one process at a time stage
// or modify code, suspending the others, and the code barriers that make
// every scheduler see newly written code before a follow-up step runs.
#pragma once

#include <atomic>

#include "drux/code/qrts_code_ix.h"
#include "drux/proc/qrts_aux_work.h"
#include "drux/thr/qrts_thr_progress.h"

// At start-up (the code's step): both permissions free, no outstanding
// blocking barriers.
void qrts_code_permissions_init(void);
void qrts_code_barriers_init(void);

// ---------------------------------------------------------------------------
// Code permissions
//
// Two permissions: modification (patching code in place, purging) and stage
// (staging a change). Loading takes both, stage first. A seize that finds
// the permission busy queues the caller, which every release wakes; each
// woken waiter tries again, and the permission goes to whichever retries
// first.

// Seizes the modification permission for the calling process c_p (its main
// lock held): true when seized; otherwise c_p is queued and suspended, and
// the built-in function that asked re-runs once c_p is resumed.
bool qrts_try_seize_code_mod_permission(process* c_p);
// As above for a callback: when busy, func(arg) is queued and runs as aux
// work once the permission is released.
bool qrts_try_seize_code_mod_permission_aux(void (*func)(void*), void* arg);
void qrts_release_code_mod_permission(void);

bool qrts_try_seize_code_stage_permission(process* c_p);
void qrts_release_code_stage_permission(void);

// Seizes the stage permission, then the modification permission; when the
// second is busy the first is released again, c_p waits in the
// modification permission's queue and the answer is false.
bool qrts_try_seize_code_load_permission(process* c_p);
// Releases the modification permission, then the stage permission.
void qrts_release_code_load_permission(void);

// ---------------------------------------------------------------------------
// Code barriers

// A barrier in flight. The caller provides the record (usually inside the
// structure that needs the barrier) and keeps it until func has run.
struct QrtsCodeBarrier {
    // Schedulers that still have to pass the barrier.
    std::atomic<int> pending_schedulers;
    QrtsThrPrgrLaterOp later_op;
    UWord size;  // of a cleanup operation; 0 for a plain later operation
    void (*func)(void*);
    void* arg;
};

// Runs func(arg) once every normal scheduler has executed an instruction
// synchronisation barrier and thread progress has then advanced. Called on
// a normal scheduler thread, which passes the barrier at once.
void qrts_schedule_code_barrier(QrtsCodeBarrier* barrier, void (*func)(void*), void* arg);
// The same, running func as a thread-progress cleanup operation of size
// bytes.
void qrts_schedule_code_barrier_cleanup(QrtsCodeBarrier* barrier, void (*func)(void*), void* arg, UWord size);
// For use while thread progress is blocked (no scheduler runs code): every
// managed thread executes the instruction barrier as it wakes from thread
// progress, until a thread-progress step after the last such request.
void qrts_blocking_code_barrier(void);

// Called by a managed thread that leaves a wait or a block: while blocking
// code barriers are outstanding, an instruction synchronisation barrier so
// that the thread sees newly written code.
void qrts_code_ix_finalize_wait(void);

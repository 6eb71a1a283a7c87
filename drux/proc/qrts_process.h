// The process structure: the fields the term layer reads and writes.
//
// The process subsystem owns this structure and completes it (the table
// head, registers, signal queues, locks, scheduling state...). This header
// holds only the fields that building, copying and bitstring code touch, under
// their final names, so that code written against them needs no change when
// the rest arrives. Field order within each group follows the full structure.
//
// Who writes: every field here belongs to the thread that runs the process or
// holds its main lock; none is read by other threads without that lock.
#pragma once

#include <atomic>

#include "drux/code/qrts_code_info.h"
#include "drux/qmb_term.h"

struct QrtsSchedulerData;

// The failure reason word, stored in fail_reason by a built-in function (or
// generated code) that returns THE_NON_VALUE; the detail, where there is
// one, goes to fvalue. Bits 0-1: the class (QRTS_EXC_*); then flag bits;
// bits 10-14: an index into qrts_error_atom (drux/bif/qrts_bif.h), 0 when
// the reason term is fvalue itself.
#define QRTS_EXC_ERROR 0
#define QRTS_EXC_EXIT 1
#define QRTS_EXC_THROWN 2
#define QRTS_EXC_CLASS_MASK 0x3
#define QRTS_FREASON_F_NOCATCH 0x4         // no catch may take it: the process exits
#define QRTS_FREASON_F_THROWN 0x8          // a throw; uncaught it becomes {nocatch, Value}
#define QRTS_FREASON_F_LOG 0x10            // the dying process reports it to the logger
#define QRTS_FREASON_F_SAVETRACE 0x40      // build the stack trace when handled
#define QRTS_FREASON_F_ARGLIST 0x80        // fvalue is {Reason, Args} or {Reason, Args, ErrorInfo}
#define QRTS_FREASON_F_RESTORE_NFUNC 0x100 // failed in a call through the native-function record
#define QRTS_FREASON_F_CAUSE 0x200         // fvalue is the cause of the error_info map
#define QRTS_FREASON_INDEX_SHIFT 10
#define QRTS_FREASON_INDEX(reason) (((reason) >> QRTS_FREASON_INDEX_SHIFT) & 0x1F)

// The reason words built-in functions store.
#define QRTS_FREASON_NORMAL 0x441          // exit normal
#define QRTS_FREASON_BADARG 0xC50
#define QRTS_FREASON_BADARITH 0x1050
#define QRTS_FREASON_SYSTEM_LIMIT 0x3C50
#define QRTS_FREASON_NOTSUP 0x4450
#define QRTS_FREASON_INTERNAL_ERROR 0x854
#define QRTS_FREASON_ERROR 0x50            // error with reason fvalue
#define QRTS_FREASON_ERROR_ARGS 0xD0       // error, fvalue = {Reason, Args}
#define QRTS_FREASON_ERROR_INFO 0x2D0      // error, fvalue = {Reason, Args, ErrorInfo}
#define QRTS_FREASON_EXIT 0x41             // exit with reason fvalue
#define QRTS_FREASON_THROW 0x4A            // throw of fvalue
#define QRTS_FREASON_EXITED 0x05           // the caller is exiting; no catch takes it
// No failure: the process continues at its next instruction (resume_pc).
#define QRTS_FREASON_TRAP 1024

// Flags of the process state word.
#define QRTS_PSFLG_EXITING 0x800
#define QRTS_PSFLG_DIRTY_CPU_PROC 0x4000000  // to run on a dirty CPU scheduler
#define QRTS_PSFLG_DIRTY_IO_PROC 0x8000000   // to run on a dirty I/O scheduler

// Process-specific data: slots of other subsystems, made on first use.
#define QRTS_PSD_NFUNC_TRAP_WRAPPER 5  // the native-function record (drux/nif/qrts_nfunc.h)
#define QRTS_PSD_SIZE 9
struct QrtsPsd {
    void* data[QRTS_PSD_SIZE];
};

// The words taken at the heap top always leave this many free below the
// stack top.
#define QRTS_HEAP_TOP_RESERVE 3

struct process {
    // Heap, stack and failure. Words are taken at htop while it stays
    // QRTS_HEAP_TOP_RESERVE words below stop; the stack grows downward toward
    // htop.
    Term* htop;
    Term* stop;
    Uint fail_reason;
    Term fvalue;
    Sint32 reds_left;  // reductions left in this time slice; never stored negative

    Term* heap;  // start of the young heap; null while the process has no heap

    // The old generation.
    Term* old_end;
    Term* old_top;
    Term* old_heap;

    // Objects outside the heap that the process's terms keep alive, and the
    // BinRefs of writable Binaries the process appends to (linked like an
    // off-heap list through their third word).
    OffHeap off_heap;
    QrtsOffHeapHeader* writable_bins;

    // Heap fragments, newest first, and the total of their used words.
    HeapFragment* heap_frags;
    Uint heap_frag_words;

    Uint64 bin_old_vheap;  // off-heap words referenced from the old heap

    Uint32 flags;  // QRTS_PROC_FLAG_...

    // The state word (QRTS_PSFLG_*). The exception to the rule above: other
    // threads change it, so the owner reads it with acquire order (see the
    // readers) after anything that may have let them act, such as a garbage
    // collection.
    std::atomic<Uint32> state;

    Term id;  // the process identifier
    // The data of the scheduler running the process; null when not set (the
    // caller then asks qrts_get_scheduler_data).
    QrtsSchedulerData* scheduler_data;

    // Where the process continues and what it runs: the next instruction,
    // the function it is in (null: unknown), the number of X registers live
    // at the next instruction (the arguments of a trap), the raw stack trace
    // of the exception being handled.
    QrtsCodePtr resume_pc;
    const QrtsCodeMFA_* current;
    byte arity;
    Term ftrace;

    QrtsPsd* psd;  // null until a slot is first set

    // A dirty scheduler's shadow process (static flag SHADOW_PROC) stands
    // for the real process shadow_of while a dirty BIF runs on its heap.
    Uint32 static_flags;
    process* shadow_of;
};

// Fields that generated code reads and writes at fixed offsets (read by the
// JIT: drux/jit/): the heap top and the stack top stand side by side, heap top
// first, so that one load-pair or store-pair moves both. A change here is a
// change to the code the JIT emits.
static_assert(offsetof(process, htop) == 0 && offsetof(process, stop) == 8, "htop, stop: one pair");
static_assert(offsetof(process, fail_reason) == 16 && offsetof(process, fvalue) == 24);
static_assert(offsetof(process, reds_left) == 32);
static_assert(offsetof(process, flags) == 120 && offsetof(process, state) == 124);

#define QRTS_STC_FLG_SHADOW_PROC 0x1

// Ending a process: begins its exit with the reason; continues an exit that
// had to yield (the process resumes at continue_exit until it is done).
void qrts_do_exit_process(process* p, Term reason);
void qrts_continue_exit_process(process* p);

// The value of key in the process dictionary; undefined when absent. The
// second form takes the key's dictionary hash.
Term qrts_pd_hash_get(process* p, Term key);
Term qrts_pd_hash_get_with_hx(process* p, Uint hx, Term key);
// The dictionary hash of a key: a small integer's value, an atom's index,
// else the internal hash. Lets the loader hash literal keys ahead of time.
Uint qrts_pd_make_hx(Term key);

// The process locks, taken and released by bit mask.
#define QRTS_PROC_LOCK_MAIN 0x1
void qrts_proc_lock(process* p, Uint32 locks);
void qrts_proc_unlock(process* p, Uint32 locks);

QRTS_FORCE_INLINE void* qrts_psd_get(const process* p, int ix) { return p->psd ? p->psd->data[ix] : nullptr; }
// Sets slot ix, making the slots when missing; returns the old value.
void* qrts_psd_set(process* p, int ix, void* value);

// Takes reds reductions from the time slice; fewer left than that leaves 0.
QRTS_FORCE_INLINE void qrts_charge_reds(process* p, Uint reds)
{
    p->reds_left = reds >= (Uint)p->reds_left ? 0 : p->reds_left - (Sint32)reds;
}

// The process's heap must not be collected: suspended work (a yielding hash,
// a sliced merge) holds raw pointers into it.
#define QRTS_PROC_FLAG_DISABLE_GC 0x1

// enable 0: sets QRTS_PROC_FLAG_DISABLE_GC; enable 1: clears it and requeues
// the garbage collections held back meanwhile.
void qrts_set_gc_state(process* p, int enable);

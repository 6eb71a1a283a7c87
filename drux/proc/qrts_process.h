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

#include "drux/qmb_term.h"

struct QrtsSchedulerData;

// Failure reasons stored in fail_reason by a built-in function that returns
// THE_NON_VALUE (the detail, where there is one, goes to fvalue).
#define QRTS_FREASON_BADARG 0xC50
#define QRTS_FREASON_BADARITH 0x1050
#define QRTS_FREASON_SYSTEM_LIMIT 0x3C50
#define QRTS_FREASON_TRAP 1024

// Flags of the process state word.
#define QRTS_PSFLG_EXITING 0x800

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
};

// Fields that generated code reads and writes at fixed offsets (read by the
// JIT: drux/jit/): the heap top and the stack top stand side by side, heap top
// first, so that one load-pair or store-pair moves both. A change here is a
// change to the code the JIT emits.
static_assert(offsetof(process, htop) == 0 && offsetof(process, stop) == 8, "htop, stop: one pair");
static_assert(offsetof(process, fail_reason) == 16 && offsetof(process, fvalue) == 24);
static_assert(offsetof(process, reds_left) == 32);
static_assert(offsetof(process, flags) == 120 && offsetof(process, state) == 124);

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

// Processes with a heap of their own for tests of the garbage collector and
// of what builds on the process heap.
#pragma once

#include <gtest/gtest.h>

#include "drux/proc/qrts_process.h"
#include "drux/qmb_term.h"

// A process record outside the process table with a young block of
// heap_words words (stack empty), the start-up heap settings and the given
// fullsweep_after. Frees its heaps, fragments, dictionary and off-heap
// counts when it goes.
struct GcTestProcess {
    process* p;
    explicit GcTestProcess(Uint heap_words, Uint fullsweep_after = 65535);
    ~GcTestProcess();
    GcTestProcess(const GcTestProcess&) = delete;
    GcTestProcess& operator=(const GcTestProcess&) = delete;

    // words words at the heap top (they must fit).
    Term* take(Uint words);
    // A sharing-preserving copy of t at the heap top.
    Term put(Term t);
    // A BinRef of bin at the heap top, on the process's off-heap list.
    Term bin_ref(Binary* bin);
    Uint free_words() const { return (Uint)(p->stop - p->htop); }
};

// The collector's heap checker, after a collection that must have left no
// fragment and no parked heap.
::testing::AssertionResult gc_heap_ok(process* p, const Term* roots, int n);

// A list of the small integers n-1 .. 0 at p's heap top, each cell after a
// dead one (garbage for a collection to drop): 4 * n words.
Term gc_test_list_among_garbage(process* p, int n);

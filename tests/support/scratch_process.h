// A process record over a heap of a fixed number of words, for programs
// that call runtime functions on terms without a scheduled process (fuzz
// targets, benchmarks): terms are built on the heap, and what they hold off
// the heap is released by reset and when the record goes.
#pragma once

#include <vector>

#include "drux/proc/qrts_process.h"
#include "drux/term/qrts_term_offheap.h"

struct ScratchProcess {
    std::vector<Term> heap;
    process p{};
    explicit ScratchProcess(size_t words) : heap(words)
    {
        p.heap = p.htop = heap.data();
        p.stop = p.hend = heap.data() + words;
        p.fvalue = NIL;
    }
    // Empties the heap and releases what its terms held.
    void reset()
    {
        qrts_cleanup_offheap(&p.off_heap);
        p.off_heap = OffHeap{};
        p.htop = p.heap;
    }
    ~ScratchProcess() { qrts_cleanup_offheap(&p.off_heap); }
    ScratchProcess(const ScratchProcess&) = delete;
    ScratchProcess& operator=(const ScratchProcess&) = delete;
};

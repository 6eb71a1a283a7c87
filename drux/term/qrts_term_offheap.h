// Releasing what heaps keep alive outside themselves: the objects of an
// off-heap list and chains of heap fragments.
//
// These belong to the message and garbage-collection layer, which completes
// them (message buffers, resizing, moving lists); the term layer needs the
// release side to give back what its copies and constructors took.
#pragma once

#include "drux/qmb_term.h"

// Drops the one count each object of the list holds: a BinRef's Binary and a
// MagicRefThing's MagicBinary (the last count frees it, a MagicBinary through
// its destructor), an ExternalThing's NodeEntry.
void qrts_cleanup_offheap_list(QrtsOffHeapHeader* first);
void qrts_cleanup_offheap(OffHeap* oh);

// An empty fragment head for `words` words, all counted as used.
QRTS_FORCE_INLINE void qrts_heap_frag_init(HeapFragment* hf, Uint words)
{
    hf->next = nullptr;
    hf->off_heap.first = nullptr;
    hf->off_heap.overhead = 0;
    hf->alloc_size = words;
    hf->used_size = words;
}

// A new heap fragment of that many words (memory type heap_frag) whose used
// size is its size and whose off-heap list is empty; out of memory ends the
// runtime.
HeapFragment* new_message_buffer(Uint words);

// Frees a chain of heap fragments, releasing each one's off-heap list first.
void free_message_buffer(HeapFragment* hf);

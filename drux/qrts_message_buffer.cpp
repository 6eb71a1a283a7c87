// New heap fragments for terms built outside any process heap.
//
// Kept apart from the release functions so that a program that brings its
// own fragment source links without this one.
#include "drux/qrts_alloc.h"
#include "drux/qrts_term_offheap.h"

HeapFragment* new_message_buffer(Uint words)
{
    HeapFragment* hf = (HeapFragment*)qrts_alloc(QRTS_ALC_T_HEAP_FRAG, sizeof(HeapFragment) + words * sizeof(Term));
    hf->next = nullptr;
    hf->off_heap.first = nullptr;
    hf->off_heap.overhead = 0;
    hf->alloc_size = words;
    hf->used_size = words;
    return hf;
}

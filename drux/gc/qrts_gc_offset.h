// Rebasing terms after a block of heap words moved: every list or boxed
// pointer into the old block [low, high) is moved by offs bytes.
#pragma once

#include "drux/qmb_term.h"

// The terms of the sz heap words at hp (as heaps hold them: headers with
// their payload words, terms).
void qrts_offset_heap(Term* hp, Uint sz, Sint offs, const Term* low, const Term* high);
// The count terms at ptr.
void qrts_offset_heap_ptr(Term* ptr, Uint count, Sint offs, const Term* low, const Term* high);
// The links of an off-heap list whose objects lie in the moved block.
void qrts_offset_off_heap(OffHeap* oh, Sint offs, const Term* low, const Term* high);

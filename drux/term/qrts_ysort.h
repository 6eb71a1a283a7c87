// The runtime's sort (used to sort map keys by term order), in one-shot and
// yielding form.
//
// A quicksort with a three-way partition and a pseudo-random pivot; parts of
// at most 16 elements are finished by selection sort. It is not stable, but
// it is deterministic: the same array at the same address with the same
// callback and seed is always sorted the same way, and both forms take the
// same steps from the same seeds, so they leave equal elements in the same
// order.
#pragma once

#include <cstddef>

#include "base/qrts_base.h"
#include "drux/term/qrts_yield.h"

// Negative, 0 or positive as the element at a sorts before, with or after
// the element at b.
typedef int (*QrtsQsortCompareFn)(const void* a, const void* b);

// Sorts count elements of size bytes (a multiple of 8) at base in place.
void qrts_qsort(void* base, size_t count, size_t size, QrtsQsortCompareFn compare);

// The yielding form (conventions in drux/term/qrts_yield.h). It charges one unit
// of the budget per element examined while partitioning and 2 * n * (bit
// width of n) for the selection sort of n <= 16 elements.
void qrts_qsort_vyl_gen_yielding(Sint* budget, void** state, void* extra, QrtsYieldAllocFn alloc,
                                 QrtsYieldFreeFn free, void* alloc_ctx, size_t frame_size, void* frame, void* base,
                                 size_t count, size_t size, QrtsQsortCompareFn compare);
void qrts_qsort_vyl_gen_continue(Sint* budget, void** state, void* extra);
void qrts_qsort_vyl_gen_destroy(void* state);

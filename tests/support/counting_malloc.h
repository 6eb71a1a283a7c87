// Memory functions in the (size, data) and (block, data) form that the
// regular-expression engine's memory-control records take, counting what
// passes through them: the data argument is a DruxTestMallocCounter.
#pragma once

#include <cstddef>
#include <set>

struct DruxTestMallocCounter {
    int allocations = 0;
    int frees = 0;
    // Allocations that succeed before every further one fails; -1: none fails.
    int fail_after = -1;
    // The blocks given and not freed yet.
    std::set<void*> live;
};

void* drux_test_counting_malloc(size_t size, void* counter);
// Fails the test when the block was not given by drux_test_counting_malloc
// with the same counter.
void drux_test_counting_free(void* block, void* counter);

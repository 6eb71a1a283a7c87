/*
 * Wraps malloc and free so that a test can count the calls, make allocation fail at a chosen point
 * and spot foreign blocks.
 */
#include "tests/support/counting_malloc.h"

#include <gtest/gtest.h>

#include <cstdlib>

void* drux_test_counting_malloc(size_t size, void* data)
{
    DruxTestMallocCounter* counter = (DruxTestMallocCounter*)data;
    // Starting from 2, two calls succeed and the third returns null.
    if (counter->fail_after == 0)
        return nullptr;
    if (counter->fail_after > 0)
        counter->fail_after--;
    counter->allocations++;
    void* p = malloc(size);
    counter->live.insert(p);
    return p;
}

void drux_test_counting_free(void* block, void* data)
{
    DruxTestMallocCounter* counter = (DruxTestMallocCounter*)data;
    counter->frees++;
    EXPECT_EQ(1u, counter->live.erase(block)) << "freed a block this allocator did not give";
    free(block);
}

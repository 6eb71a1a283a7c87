// For the file layer's tests: stand-ins for the two resource functions the
// layer calls (the definitions here replace the runtime's in a test program
// that includes this header, once), counting the live handles. Every handle
// is created holding one reference, which its close gives back.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "nifs/common/prim_file_nif.h"

namespace {
int live_handles;
// The type handed to the layer; never dereferenced.
QmbNifResourceType* const test_type = reinterpret_cast<QmbNifResourceType*>(0x10);
} // namespace

void* qnif_alloc_resource(QmbNifResourceType* type, size_t size)
{
    EXPECT_EQ(type, test_type);
    EXPECT_EQ(size, sizeof(QFileHandle));
    live_handles++;
    return malloc(size);
}

void qnif_release_resource(void* object)
{
    live_handles--;
    free(object);
}

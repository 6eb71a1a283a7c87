// For the file layer's tests, in programs without schedulers: a resource
// type for file handles, opened once as a library's load callback opens its
// types, whose destructor counts the handles destroyed. Included by exactly
// one file of a test program (through aux_work_at_once.h, a handle's last
// release destroys it there and then).
#pragma once

#include "tests/support/aux_work_at_once.h"
#include "tests/support/nif_library.h"

// Handles destroyed so far.
inline int test_file_handles_destroyed;

inline QmbNifResourceType* test_file_handle_type()
{
    static QmbNifResourceType* type = [] {
        QmbNifResourceType* opened = nullptr;
        test_nif_load(test_nif_library("file_layer_test"), [&](qnif_environment_t* env) {
            const QmbNifResourceTypeInit init = {[](qnif_environment_t*, void*) { test_file_handles_destroyed++; },
                                                 nullptr, nullptr, 1, nullptr};
            int tried = 0;
            opened = qnif_init_resource_type(env, "qfile", &init, QMB_NIF_RT_CREATE, &tried);
            return opened ? 0 : 1;
        });
        return opened;
    }();
    return type;
}

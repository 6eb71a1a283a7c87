// For the file layer's tests, in programs without schedulers: a resource
// type for file handles, opened once as a library's load callback opens its
// types (the library's record with its loading flag set), whose destructor
// counts the handles destroyed. Included by exactly one file of a test
// program: it defines the aux-work requests in the runtime's place, running
// each at once, so that a handle's last release destroys it there and then.
#pragma once

#include <cstring>

#include "drux/code/qrts_code_deps.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/nif/qrts_nif_env.h"
#include "drux/nif/qrts_nif_module.h"
#include "drux/nif/qrts_nif_resource.h"
#include "drux/term/qrts_atom.h"

void qrts_schedule_thr_prgr_later_cleanup_op(void (*func)(void*), void* arg, QrtsThrPrgrLaterOp* lop, UWord size)
{
    func(arg);
}
void qrts_schedule_thr_prgr_later_op(void (*func)(void*), void* arg, QrtsThrPrgrLaterOp* lop)
{
    func(arg);
}
void qrts_schedule_misc_aux_work(int ix, void (*func)(void*), void* arg)
{
    func(arg);
}
void qrts_schedule_multi_misc_aux_work(int ignore_self, int min_no, int max_no, void (*func)(void*), void* arg)
{
    func(arg);
}

// Handles destroyed so far.
inline int test_file_handles_destroyed;

inline QmbNifResourceType* test_file_handle_type()
{
    static QmbNifResourceType* type = [] {
        qmb_module_nif* lib = (qmb_module_nif*)qrts_alloc(QRTS_ALC_T_NIF_INTERNAL, sizeof(qmb_module_nif));
        memset((void*)lib, 0, sizeof *lib);
        qthr_atomic_init(&lib->refc, 2);
        qthr_atomic_init(&lib->code_refc, 1);
        lib->module = am_atom_put("file_layer_test", 15);
        qnif_environment load_env;
        process placeholder;
        qrts_nif_init_independent_env(&load_env, &placeholder, lib, nullptr);
        lib->flags |= QRTS_NIF_LIB_LOADING;
        const QmbNifResourceTypeInit init
            = {[](qnif_environment_t*, void*) { test_file_handles_destroyed++; }, nullptr, nullptr, 1, nullptr};
        int tried = 0;
        QmbNifResourceType* opened = qnif_init_resource_type(&load_env, "qfile", &init, QMB_NIF_RT_CREATE, &tried);
        lib->flags &= ~QRTS_NIF_LIB_LOADING;
        qrts_nif_finish_resource_types(lib, opened != nullptr);
        qnif_clear_env(&load_env);
        return opened;
    }();
    return type;
}

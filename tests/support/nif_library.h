// For tests of NIF libraries without a loadable file: the record the loader
// makes for a library, and its load callback run as the loader runs it.
#pragma once

#include <cstring>

#include "drux/mem/qrts_alloc.h"
#include "drux/nif/qrts_nif_env.h"
#include "drux/nif/qrts_nif_module.h"
#include "drux/nif/qrts_nif_resource.h"
#include "drux/term/qrts_atom.h"

// A new library record for the module of that name.
inline qmb_module_nif* test_nif_library(const char* module)
{
    qmb_module_nif* lib = (qmb_module_nif*)qrts_alloc(QRTS_ALC_T_NIF_INTERNAL, sizeof(qmb_module_nif));
    memset((void*)lib, 0, sizeof *lib);
    qthr_atomic_init(&lib->refc, 2);
    qthr_atomic_init(&lib->code_refc, 1);
    lib->module = am_atom_put(module, (Sint)strlen(module));
    return lib;
}

// Runs load(env) with the library's loading flag set, in a process-independent
// environment of the library; the resource types it opened are applied when
// it answers 0 and discarded otherwise. Its answer.
template <typename Load>
int test_nif_load(qmb_module_nif* lib, Load load)
{
    qnif_environment env;
    process placeholder;
    qrts_nif_init_independent_env(&env, &placeholder, lib, nullptr);
    lib->flags |= QRTS_NIF_LIB_LOADING;
    int answer = load(&env);
    lib->flags &= ~QRTS_NIF_LIB_LOADING;
    qrts_nif_finish_resource_types(lib, answer == 0);
    qnif_clear_env(&env);
    return answer;
}

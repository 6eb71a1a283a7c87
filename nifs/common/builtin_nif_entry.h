// The library entry of a NIF module compiled into the runtime: this
// build's interface version, vm variant and oldest runtime, dirty
// functions supported, no reload callback.
#pragma once

#include "drux/include/qmb_nif.h"

// Expands to a braced initializer whose values are matched to the fields of QmbNifEntry by
// position, so their order must follow that struct. The function count is computed from the table
// itself: funcs must be the name of a real array visible at the point of use, because a pointer
// would compile and give a wrong count. The nine rows of prim_buffer_funcs give 9, and adding a
// row needs no change here. The entry keeps a pointer to the table, which therefore has to outlive
// it.
#define QRTS_BUILTIN_NIF_ENTRY(name, funcs, load, upgrade, unload)                                                  \
    {QMB_NIF_MAJOR_VERSION,                                                                                            \
     QMB_NIF_MINOR_VERSION,                                                                                            \
     name,                                                                                                             \
     sizeof funcs / sizeof funcs[0],                                                                                   \
     funcs,                                                                                                            \
     load,                                                                                                             \
     nullptr,                                                                                                          \
     upgrade,                                                                                                          \
     unload,                                                                                                           \
     QMB_NIF_VM_VARIANT,                                                                                               \
     1,                                                                                                                \
     sizeof(QmbNifResourceTypeInit),                                                                                   \
     QMB_NIF_MIN_QRTS_VERSION}

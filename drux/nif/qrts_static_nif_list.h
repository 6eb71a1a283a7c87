// The NIF libraries compiled into the runtime, in the order start-up calls
// their entry functions: X(entry function, taint flag). Each library adds
// its row, and declares its entry function in this header, when it is
// built.
#pragma once

#include "drux/include/qmb_nif.h"

// The entry functions of the libraries in nifs/.
const QmbNifEntry* prim_buffer_nif_entry(void);
const QmbNifEntry* prim_file_nif_entry(void);
const QmbNifEntry* prim_socket_nif_entry(void);
const QmbNifEntry* prim_net_nif_entry(void);
const QmbNifEntry* zlib_nif_entry(void);
const QmbNifEntry* zstd_nif_entry(void);
const QmbNifEntry* prim_tty_nif_entry(void);
const QmbNifEntry* qmb_tracer_nif_entry(void);

#define QRTS_STATIC_NIF_LIST(X)                                                                                    \
    X(prim_buffer_nif_entry, 0) X(prim_file_nif_entry, 0) X(prim_socket_nif_entry, 0) X(prim_net_nif_entry, 0)     \
        X(zlib_nif_entry, 0) X(zstd_nif_entry, 0) X(prim_tty_nif_entry, 0) X(qmb_tracer_nif_entry, 0)

// prim_buffer: a shared byte buffer with an advisory lock (NIF module).
#pragma once

#include "drux/include/qmb_nif.h"

// The library entry of prim_buffer, a row of the built-in NIF libraries.
const QmbNifEntry* prim_buffer_nif_entry(void);

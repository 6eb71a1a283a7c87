// zstd: Zstandard compression and decompression over the zstd library (NIF
// module).
#pragma once

#include "drux/include/qmb_nif.h"

// The library entry of zstd, a row of the built-in NIF libraries.
const QmbNifEntry* zstd_nif_entry(void);

// zlib: streaming deflate and inflate over the zlib library (NIF module).
#pragma once

#include "drux/include/qmb_nif.h"

// The library entry of zlib, a row of the built-in NIF libraries.
const QmbNifEntry* zlib_nif_entry(void);

// qmb_tracer: the tracer module a plain pid stands for (NIF module).
#pragma once

#include "drux/include/qmb_nif.h"

// The library entry of qmb_tracer, a row of the built-in NIF libraries.
const QmbNifEntry* qmb_tracer_nif_entry(void);

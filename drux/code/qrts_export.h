// The export table: an export_ entry (drux/code/qrts_code_info.h) for every
// Module:Function/Arity that anything ever referred to.
//
// The code-tables subsystem owns the table and completes this header (the
// three copies by code index, lookups, staging).
#pragma once

#include "drux/code/qrts_code_info.h"

// The entry of Module:Function/Arity in the staging copy, created (not
// loaded) when missing.
export_* qrts_export_put(Term module, Term function, Uint arity);

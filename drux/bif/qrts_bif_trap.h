// Trapping: how a built-in function sets its process up to continue later by
// calling a row of the built-in function table again.
//
// The built-in function layer owns this (with the trap exports of the table's
// rows, bif_trap_exports__, and the shared code fragment bif_export_trap that
// generated code provides). Until that layer exists the function below ends
// the runtime as not implemented (drux/standin/qrts_standin_bif_trap.cpp, the one stand-in).
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/qmb_term.h"

// Stores the arity arguments in X registers 0 onwards of the scheduler's
// register block, sets the process's next instruction to bif_export_trap,
// its call arity, the failure reason TRAP and the current function to the
// trap export of row bif_index; returns THE_NON_VALUE. The process then calls
// that row's built-in function with those arguments.
Term qrts_bif_trap_export(process* p, Uint bif_index, const Term* args, Uint arity);

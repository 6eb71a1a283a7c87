// Trapping: how a built-in function sets its process up to continue later by
// calling a row of the built-in function table again.
//
// The built-in function layer owns this (with the trap exports of the table's
// rows, bif_trap_exports__, and the shared code fragment bif_export_trap that
// generated code provides). Until that layer exists the functions below end
// the runtime as not implemented (drux/standin/qrts_standin_bif_trap.cpp,
// and drux/standin/qrts_standin_trap_export.cpp for the trap exports of other
// layers).
#pragma once

#include "drux/qmb_term.h"
#include "drux/proc/qrts_process.h"

// Stores the arity arguments in X registers 0 onwards of the scheduler's
// register block, sets the process's next instruction to bif_export_trap,
// its call arity, the failure reason TRAP and the current function to the
// trap export of row bif_index; returns THE_NON_VALUE. The process then calls
// that row's built-in function with those arguments.
Term qrts_bif_trap_export(process* p, Uint bif_index, const Term* args, Uint arity);

// A native function called through an export: the process and its argument
// registers.
typedef Term (*QrtsBifFunction)(process* p, Term* args);

// Makes ep a trap export: calling it runs func with the process and its
// argument registers. Callers own ep (static storage); it is never freed.
void qrts_init_trap_export(export_* ep, Term module, Term function, Uint arity, QrtsBifFunction func);
// As qrts_bif_trap_export, to the trap export ep.
Term qrts_bif_trap_to_export(process* p, export_* ep, const Term* args, Uint arity);

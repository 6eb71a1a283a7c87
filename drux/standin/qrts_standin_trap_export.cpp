// STAND-IN for the trap exports of the built-in function layer
// (drux/bif/qrts_bif_trap.h); this file goes when that layer exists.
//
// A trap export is an export entry whose code calls a native function; only
// the code tables and generated code can make and call one.
#include "drux/bif/qrts_bif_trap.h"
#include "sys/posix/qrts_exit.h"

QRTS_NORETURN static void no_trap_exports(const char* func)
{
    qrts_exit(QRTS_EXIT_ABORT, "%s:%d:%s(): Internal error: %s\n", __FILE__, __LINE__, func,
              "trap exports need the built-in function layer, which is not implemented");
}

void qrts_init_trap_export(export_* ep, Term module, Term function, Uint arity, QrtsBifFunction func)
{
    no_trap_exports(__func__);
}

Term qrts_bif_trap_to_export(process* p, export_* ep, const Term* args, Uint arity) { no_trap_exports(__func__); }

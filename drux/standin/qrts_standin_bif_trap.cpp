// STAND-IN until the built-in function layer exists (see drux/bif/qrts_bif_trap.h).
// This file holds nothing else, so that it can simply go when the real
// function arrives.
#include "drux/bif/qrts_bif_trap.h"

#include "sys/posix/qrts_exit.h"

Term qrts_bif_trap_export(process* p, Uint bif_index, const Term* args, Uint arity)
{
    qrts_exit(QRTS_EXIT_ABORT, "%s:%d:%s(): Internal error: %s\n", __FILE__, __LINE__, __func__,
              "not implemented: trapping needs the trap exports of the built-in function table");
}

// Runtime routines that generated code calls by address.
#include "drux/bif/qrts_bif.h"
#include "drux/jit/drux_jit_common.h"
#include "sys/posix/qrts_exit.h"

void drux_nyi(const char* message)
{
    qrts_exit(QRTS_EXIT_ERROR, "NYI: %s\n", message);
}

const QrtsCodeMFA_* ubif2mfa(QrtsBifFunction function)
{
    // The BIFs callable by number from guards and operators are the guard
    // rows of the BIF table.
    for (int i = 0; i < QRTS_BIF_SIZE; i++)
        if (bif_table[i].kind == BIF_KIND_GUARD && bif_table[i].f == function)
            return &bif_trap_exports__[i].info;
    qrts_exit(QRTS_EXIT_ERROR, "bad u bif: %p\n", (void*)function);
}

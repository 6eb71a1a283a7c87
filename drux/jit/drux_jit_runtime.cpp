// Runtime routines that generated code calls by address.
#include "drux/jit/drux_jit_common.h"
#include "sys/posix/qrts_exit.h"

void drux_nyi(const char* message)
{
    qrts_exit(QRTS_EXIT_ERROR, "NYI: %s\n", message);
}

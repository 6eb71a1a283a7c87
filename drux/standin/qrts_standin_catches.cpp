// STAND-IN for the catch table (drux/drux_catches.h); this file goes when the
// code tables exist. Without them no code can be loaded, so nothing reaches
// it but a test: it ends the runtime there.
#include "drux/code/drux_catches.h"
#include "sys/posix/qrts_exit.h"

int drux_catches_cons(const void* handler, int next, DruxCatchEntry** entry)
{
    QRTS_INTERNAL_ERROR("the catch table is not implemented");
}

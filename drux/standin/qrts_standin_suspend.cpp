// STAND-IN for suspend and resume (drux/proc/qrts_suspend.h); this file goes
// when they exist.
//
// Only a suspend monitor leads here, and nothing creates one yet: reaching
// these ends the runtime.
#include "drux/proc/qrts_suspend.h"
#include "sys/posix/qrts_exit.h"

bool qrts_suspend(process* p, Uint32 have_locks, Port* busy_port)
{
    QRTS_INTERNAL_ERROR("suspend is not implemented");
}

void qrts_resume(process* p, Uint32 have_locks) { QRTS_INTERNAL_ERROR("resume is not implemented"); }

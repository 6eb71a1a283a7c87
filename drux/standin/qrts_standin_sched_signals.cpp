// STAND-IN for the handling of incoming signals that the scheduling loop calls (see
// drux/proc/qrts_sched_deps.h); this file goes when signals land.
//
// Only senders of signals set the state bits that lead here, and there are
// none yet: reaching these ends the runtime.
#include "drux/proc/qrts_sched_deps.h"
#include "sys/posix/qrts_exit.h"

int qrts_proc_sig_handle_incoming(process* p, Uint32* statep, int* used, int limit, int local_only)
{
    QRTS_INTERNAL_ERROR("signals are not implemented");
}

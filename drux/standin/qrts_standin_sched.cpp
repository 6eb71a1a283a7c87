// STAND-IN for multi-scheduling blocking and schedulers-online changes of
// the processes layer; this file goes when schedulers can be blocked.
#include "drux/proc/qrts_proc_exit_deps.h"
#include "drux/proc/qrts_scheduler.h"
#include "sys/posix/qrts_exit.h"

// Multi-scheduling can be blocked only by the schedulers, which do not run
// yet: it is not blocked.
int qrts_is_multi_scheduling_blocked(void) { return 0; }

// Only a block or a wait sets the flags that lead here: reaching these ends
// the runtime.
int qrts_block_multi_scheduling(process* p, Uint32 plocks, int on, int normal, int all)
{
    QRTS_INTERNAL_ERROR("multi-scheduling blocks are not implemented");
}

void qrts_schedulers_online_wait_cancel(process* p)
{
    QRTS_INTERNAL_ERROR("schedulers-online changes are not implemented");
}

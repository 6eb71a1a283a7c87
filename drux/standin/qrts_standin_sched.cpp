// STAND-IN for the scheduler data of the processes layer; this file goes when
// schedulers exist.
//
// Until then a scheduler runs neither processes nor ports, so it has no
// current identity: NIL (allocation tags then name the system).
#include "drux/proc/qrts_scheduler.h"

Term qrts_scheduler_current_id(QrtsSchedulerData*) { return NIL; }

// Multi-scheduling can be blocked only by the schedulers, which do not exist
// yet: it is not blocked.
int qrts_is_multi_scheduling_blocked(void) { return 0; }

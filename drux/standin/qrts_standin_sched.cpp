// STAND-IN for multi-scheduling blocking of the processes layer; this file
// goes when schedulers can be blocked.

#include "drux/proc/qrts_scheduler.h"

// Multi-scheduling can be blocked only by the schedulers, which do not run
// yet: it is not blocked.
int qrts_is_multi_scheduling_blocked(void) { return 0; }

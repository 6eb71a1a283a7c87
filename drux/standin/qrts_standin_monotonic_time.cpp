// STAND-IN for reading the internal monotonic time, which the time keeping
// defines with its clock choice and time correction; this file goes when
// that lands. Until then nothing in the executable waits with a time-out or
// arms a timer (start-up stops before the schedulers run), and anything that
// would must stop here rather than run on a clock of its own. Test programs
// that need a clock define qrts_get_monotonic_time themselves.
#include "drux/proc/qrts_time_sup.h"
#include "sys/posix/qrts_exit.h"

Sint64 qrts_get_monotonic_time(QrtsSchedulerData* esdp)
{
    QRTS_INTERNAL_ERROR("the monotonic time is not implemented");
}

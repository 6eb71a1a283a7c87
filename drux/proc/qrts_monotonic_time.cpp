// Reading the monotonic time, with the never-backwards check of each
// scheduler. In a file of its own so that a test program can bring its own
// clock.
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_time_sup.h"
#include "drux/proc/qrts_time_sup_internal.h"
#include "sys/posix/qrts_exit.h"

Sint64 qrts_get_monotonic_time(QrtsSchedulerData* esdp)
{
    if (!esdp)
        esdp = qrts_get_scheduler_data();
    Sint64 t = qrts_get_time_fn(esdp);
    if (esdp) {
        if (t < esdp->last_monotonic_time)
            qrts_exit(QRTS_EXIT_ABORT, "Quimbo monotonic time stepped backwards!\nPrevious time: %lld\nCurrent time:  %lld\n",
                      (long long)esdp->last_monotonic_time, (long long)t);
        esdp->last_monotonic_time = t;
        esdp->check_time_reds = 0;
    }
    return t;
}

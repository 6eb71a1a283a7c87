// The scheduler counts.
#include "drux/thr/qrts_sched_counts.h"

int qrts_no_schedulers QRTS_LOW_WRITE = 1;
int qrts_no_dirty_cpu_schedulers QRTS_LOW_WRITE = 1;
// Zero-initialised, unlike the two counts above, until start-up publishes its value.
int qrts_no_dirty_io_schedulers QRTS_LOW_WRITE;

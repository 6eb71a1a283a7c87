// A thread's scheduler data (stand-in; see drux/qrts_sched_data.h).
#include "drux/qrts_sched_data.h"

// Read and written only by its own thread.
static thread_local QrtsSchedulerData* qrts_sched_data_of_thread;

QrtsSchedulerData* qrts_get_scheduler_data(void) { return qrts_sched_data_of_thread; }

void qrts_set_scheduler_data(QrtsSchedulerData* esdp) { qrts_sched_data_of_thread = esdp; }

// How a thread finds its scheduler data (drux/qrts_scheduler.h).
//
// STAND-IN until the schedulers exist: the process subsystem takes this over
// with the scheduler threads that set it.
#include "drux/qrts_scheduler.h"

// Read and written only by its own thread.
static thread_local QrtsSchedulerData* qrts_sched_data_of_thread;

QrtsSchedulerData* qrts_get_scheduler_data(void) { return qrts_sched_data_of_thread; }

void qrts_set_scheduler_data(QrtsSchedulerData* esdp) { qrts_sched_data_of_thread = esdp; }

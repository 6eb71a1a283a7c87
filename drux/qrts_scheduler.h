// The schedulers, as far as the term layer uses them.
//
// The process subsystem owns the schedulers and their data and completes
// this header.
#pragma once

#include "drux/qmb_term.h"

struct QrtsSchedulerData;

// The calling thread's scheduler data on a normal, dirty CPU or dirty I/O
// scheduler thread; null on every other thread.
QrtsSchedulerData* qrts_get_scheduler_data(void);

// The identifier of the process the scheduler is running, else of the port
// it is serving, else NIL.
Term qrts_scheduler_current_id(QrtsSchedulerData* esdp);

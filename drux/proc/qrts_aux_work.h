// Aux work that timers ask of the scheduler engine: waking an owner for the
// timers other threads cancelled. Running a function on a given scheduler
// and after thread progress are the later operations of
// drux/code/qrts_code_deps.h.
#pragma once

#include "base/qrts_base.h"
#include "drux/code/qrts_code_deps.h"

// Raises the cancelled-timers aux-work flag of normal scheduler `no` and
// wakes it: another thread put a timer it owns in its cancelled-timer queue.
void qrts_notify_canceled_timer(Uint no);

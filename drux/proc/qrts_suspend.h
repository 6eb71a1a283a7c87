// Suspending and resuming a process: a count of suspends, and
// QRTS_PSFLG_SUSPENDED while it is above 0.
#pragma once

#include "drux/proc/qrts_process.h"

struct Port;

// Suspends p once (have_locks: the locks of p the caller holds; the status
// lock is taken unless among them). With busy_port, p waits on that port's
// list of suspended senders, and is not suspended when the port is no
// longer busy. True when suspended.
bool qrts_suspend(process* p, Uint32 have_locks, Port* busy_port);
// Undoes one suspend; at 0 the process runs again.
void qrts_resume(process* p, Uint32 have_locks);

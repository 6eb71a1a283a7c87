// Processes in the process table, for tests of the process layer.
#pragma once

#include <vector>

#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_process.h"

// Once per test program: thread progress with the test thread as its one
// managed thread, then the process layer: two normal schedulers (both
// online), one dirty CPU and one dirty I/O scheduler with their run queues
// and records, the process locks (for 4 processors), lists and table (1024
// processes, free-list mode).
void drux_test_init_process_table(void);

// A new process record in the process table with the given state word and
// run queue (may be null), every lock free.
process* drux_test_spawn(Uint32 state, QrtsRunQueue* rq = nullptr);
// Takes p out of the table and drops the table's reference (which frees it
// unless the test holds others).
void drux_test_unspawn(process* p);
// Takes every entry out of rq (max, high, normal list order), as a
// scheduler would, without running anything.
std::vector<process*> drux_test_drain_run_queue(QrtsRunQueue* rq);

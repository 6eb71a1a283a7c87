// Starting the threads that run processes, aux work and polling.
#pragma once

#include "drux/proc/qrts_scheduler.h"

// Creates, in order, the run-queue supervisor (when its interval is set),
// the normal schedulers "qrts_sched_N", the dirty CPU and dirty I/O
// schedulers "qrts_dcpus_N" and "qrts_dios_N", the aux threads
// "qrts_aux_N" and the poll threads "qrts_poll_N"; all detached, all
// looping for the life of the runtime. Returns once all are created.
void qrts_start_schedulers(void);

// The threads qrts_start_schedulers starts that thread progress manages,
// for `schedulers` normal schedulers: those schedulers, the aux threads (one
// plus one per dirty allocator instance) and the poll threads. Thread
// progress is sized with this count: each managed thread waits at its
// registration until all of them have registered.
int qrts_sched_managed_threads(int schedulers);

// What a normal scheduler thread does before it enters process_main: its
// time support and timer wheel, its event, thread progress (as managed
// thread esdp->no), its poll-set role, the scheduler-data key, its
// allocator instances and its process-lock waiter.
void qrts_sched_thread_init(QrtsSchedulerData* esdp);

// What a normal scheduler thread enters once its data is set up:
// process_main, the JIT's process entry. Programs without generated code
// (tests, benchmarks) put their own runner here before the schedulers start.
extern void (*qrts_sched_process_entry)(QrtsSchedulerData* esdp);

// The async thread pool: drivers hand work that would block a scheduler to
// the threads "qrts_async_N" with driver_async (drux/include/qmb_driver.h).
// A job runs on one pool thread (a key keeps a port's jobs on one thread,
// in order); once done it goes back to the ready queue of the scheduler
// that queued it, whose aux work (ASYNC_READY) calls the driver's
// ready_async under the port lock. Without threads (-A 0) a job runs at
// once in the caller.
//
// Queues: each thread's job queue is a thread queue that every scheduler
// enqueues on and only its thread dequeues; each normal scheduler's ready
// queue has that scheduler as its only dequeuer and the pool threads as
// enqueuers, which take the queue's mutex to enqueue. A job carries the
// ready-queue element prepared when it was queued, so that a pool thread
// allocates nothing.
#pragma once

#include "drux/thr/qrts_thr_progress.h"

// Start-up, after the driver thread API and the schedulers' records: the
// pool of `threads` threads (-A; none below 1) with stacks of
// stack_kilowords (-a), and the hooks of the schedulers' aux work.
void qrts_init_async(int threads, int stack_kilowords);
// Lets every pool thread finish the jobs queued on it, ends and joins them.
void qrts_exit_flush_async(void);

// Scheduler no's ready processing: the ready callbacks of at most 20
// finished jobs (nonzero: more may wait); and reclaiming the queue's
// elements (0 clean, 1 again, 2 wait for *wait_for).
int qrts_check_async_ready(int no);
int qrts_async_ready_clean(int no, QrtsThrPrgrVal* wait_for);

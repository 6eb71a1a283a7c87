// The scheduler engine's own interfaces between its parts: the loop
// (qrts_schedule.cpp), balancing and stealing (qrts_balance.cpp), sleeping
// and waking (qrts_sched_sleep.cpp) and the threads (qrts_sched_threads.cpp).
// Callers hold the run queue's mutex where a function says so.
#pragma once

#include "drux/proc/qrts_run_queue.h"

// Global reductions since the last I/O check of the scheduler poll set, and
// the flag that lets one scheduler poll it at a time.
extern qthr_atomic32 qrts_sched_io_check_reds;
extern qthr_atomic32 qrts_sched_io_check_busy;

// The reductions of one time slice (4000, or the -T timing level's).
int qrts_sched_context_reds(void);

// ---------------------------------------------------------------------------
// Balancing, migration and stealing

// Start-up: the permanent migration-path blocks and the first paths for
// `online` schedulers.
void qrts_init_balance(int online);
// The balance check; rq locked on entry and on return.
void check_balance(QrtsRunQueue* rq);
// Publishes paths for a new number of online normal schedulers: the queues
// beyond it evacuate to the others. Forces a full check soon.
void publish_online_migration_paths(int online);
// Moves rq's work (locked on entry and on return) along its paths: misc
// operations, ports, then processes by priority, stopping at the first kind
// without a target. Bound processes, which cannot move, are left in
// `bound` (linked through runq_next); stale entries are dropped.
void evacuate_run_queue(QrtsRunQueue* rq, QrtsRunPrioQueue* bound);
// Pulls one entry per immigrate level of rq's path; rq unlocked on entry,
// locked on return.
void immigrate(QrtsRunQueue* rq);
// Steals for empty rq (unlocked): nonzero with rq locked and *entry the
// process or proxy to run next (null when a port was taken).
int try_steal_task(QrtsRunQueue* rq, process** entry);
// One victim: busy (may be null) collects victims whose mutex was taken
// (trylock); without it the victim is locked waiting.
struct QrtsStealBusyStack;
int try_steal_task_from_victim(QrtsRunQueue* rq, int vix, process** entry, QrtsStealBusyStack* busy);

// ---------------------------------------------------------------------------
// Sleeping and waking

// The idle path: rq locked on entry and on return; returns once work was
// poked to the scheduler (or it was suspended).
void scheduler_wait(QrtsSchedulerData* esdp, QrtsRunQueue* rq);
// A suspended scheduler sleeps on its event while SLEEPING stays set, at
// most until `timeout` (a monotonic time, or QRTS_POLL_NO_TIMEOUT).
void wait_while_suspended(QrtsSchedulerData* esdp, Sint64 timeout);
// Reads the sleep flags until they stop having both SLEEPING and WAITING,
// at most `spins` times (at least once); returns the last flags read.
Uint32 spin_wait(QrtsSchedulerSleepInfo* ssi, Uint32 spins);
// Records the kind of sleep (POLL_SLEEPING or TSE_SLEEPING); returns the
// flags now set, without SLEEPING when a poke came first.
Uint32 set_sleep_type(QrtsSchedulerSleepInfo* ssi, Uint32 type);
// Wakes one idle normal scheduler other than rq's, or activates an
// inactive queue.
void wake_scheduler_on_empty_runq(QrtsRunQueue* rq);
// The wake-up-other rule of rq's scheduler type (rq locked).
void qrts_wakeup_other_check(QrtsRunQueue* rq, Uint32 flags);
// After a port was queued on rq: wakes its worker.
void qrts_notify_inc_runq(QrtsRunQueue* rq);

// The thread-progress callbacks of threads that sleep on their sleep record
// (normal schedulers, aux threads; argument: the record).
QrtsThrPrgrCallbacks qrts_sched_thr_prgr_callbacks(QrtsSchedulerSleepInfo* ssi);

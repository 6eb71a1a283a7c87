// Changing the number of schedulers online, and blocking multi-scheduling.
//
// Neither takes effect at once: a request marks the state wanted, wakes the
// schedulers concerned and, when it must wait, suspends the requesting
// process and returns a YIELD result. Each scheduler that has to stop parks
// in suspend_scheduler and counts itself out; the last one to reach the
// state wanted completes the change and resumes the waiting processes.
//
// A full block leaves one scheduler running at a time: normal scheduler 1,
// or the owner of a dirty run queue while that queue holds the most urgent
// work (the MSB_EXEC sleep flag marks which). A normal block stops every
// normal scheduler but the first and leaves the dirty schedulers running.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/qmb_term.h"

struct QrtsSchedulerData;

enum QrtsSchedSuspendResult {
    QRTS_SCHDLR_SSPND_DONE_MSCHED_BLOCKED = 0,
    QRTS_SCHDLR_SSPND_DONE_NMSCHED_BLOCKED = 1,
    QRTS_SCHDLR_SSPND_YIELD_DONE_MSCHED_BLOCKED = 2,  // blocked once the process is resumed
    QRTS_SCHDLR_SSPND_YIELD_DONE_NMSCHED_BLOCKED = 3,
    QRTS_SCHDLR_SSPND_DONE = 4,
    QRTS_SCHDLR_SSPND_YIELD_RESTART = 5,  // call again once the process is resumed
    QRTS_SCHDLR_SSPND_YIELD_DONE = 6,     // done once the process is resumed
    QRTS_SCHDLR_SSPND_EINVAL = 7,
};

// Start-up, after the run queues exist and before the scheduler threads
// start: the requested online counts; the schedulers beyond them are
// suspended.
void qrts_init_scheduler_suspend(int no_schedulers_online, int no_dirty_cpu_schedulers_online);

// Sets the number of normal (dirty_only: dirty CPU) schedulers online for p,
// which holds plocks (MAIN at least); *old_no receives the count requested
// before. Changing the normal count moves the dirty CPU count in proportion.
// Gives EINVAL, DONE, YIELD_RESTART or YIELD_DONE.
QrtsSchedSuspendResult qrts_set_schedulers_online(process* p, Uint32 plocks, Sint new_no, Sint* old_no,
                                                  int dirty_only);

// Blocks (on) or unblocks multi-scheduling for p, which holds plocks: the
// normal block when normal is set, else the full block. all (unblocking
// only) drops every entry of p from that block's lists, as an exiting
// process does. Gives one of the results DONE_MSCHED_BLOCKED .. YIELD_DONE.
int qrts_block_multi_scheduling(process* p, Uint32 plocks, int on, int normal, int all);

// The distinct pids holding the chosen block, built on p's heap, newest
// first; NIL when there are none.
Term qrts_multi_scheduling_blockers(process* p, int normal);

// Stores the scheduler counts into every pointer given: the numbers of
// normal, dirty CPU and dirty I/O schedulers, those online now and those
// not parked.
void qrts_schedulers_state(Uint* total, Uint* online, Uint* active, Uint* dirty_cpu, Uint* dirty_cpu_online,
                           Uint* dirty_cpu_active, Uint* dirty_io, Uint* dirty_io_active);

// Takes p, waiting for its turn to change the schedulers online
// (F_SCHED_ONLINE_WAIT), out of the queue of waiting changes; when it was
// at the head, the turn passes to the next waiter.
void qrts_schedulers_online_wait_cancel(process* p);

// Called by the scheduling loop with the scheduler's run queue locked (and
// locked again on return) when its SUSPENDED or MSB_EXEC flag is set: hands
// MSB_EXEC on where more urgent work waits, and parks the scheduler for as
// long as it is suspended.
void suspend_scheduler(QrtsSchedulerData* esdp);

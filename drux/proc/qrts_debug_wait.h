// Debug waits: a process waits until every thread with aux work has done a
// kind of delayed work that was pending when it asked (the test hook
// set_internal_state(wait, What)).
//
//   if (!qrts_debug_wait_completed(c_p, QRTS_DEBUG_WAIT_DEALLOCATIONS))
//       ... another wait runs: refuse
//   ... c_p is suspended; give up the time slice and return
//
// The wait goes in two rounds: a misc job on every normal scheduler, which
// then waits for thread progress (so that what any scheduler queued before
// the request is in the queues), then a job on every aux-work thread that
// waits until that thread's own flags of the kind are clear. The last
// thread to finish resumes the process.
#pragma once

#include "drux/proc/qrts_process.h"

// The kinds, one at a time.
enum : Uint32 {
    QRTS_DEBUG_WAIT_DEALLOCATIONS = 1,        // delayed deallocations
    QRTS_DEBUG_WAIT_TIMER_CANCELLATIONS = 2,  // cancelled timers
    QRTS_DEBUG_WAIT_AUX_WORK = 4,             // one round of misc work
    QRTS_DEBUG_WAIT_THREAD_PROGRESS = 8,      // thread progress on every thread
};

// Starts a wait for c_p, whose main lock the caller holds, and suspends it
// (holding a reference until it is resumed). 0, with nothing changed, when
// another wait is under way.
int qrts_debug_wait_completed(process* c_p, Uint32 kinds);

// What the timer service calls of each kind of timer: the set-up of a BIF
// timer's part and what each kind does when it fires or is released.
#pragma once

#include "drux/proc/qrts_timer_service.h"

// BIF timers: fills the BIF part (message copied into a fragment, reference
// numbers, absent from the process tree) and enters the service tree.
void qrts_btm_setup(QrtsSchedulerData* esdp, QrtsBifTimer* tmr, Term msg, const Uint32* refn);
// The time-out: delivers the message unless the timer was cancelled.
void qrts_btm_timeout(QrtsSchedulerData* esdp, QrtsBifTimer* tmr);
// Removes the timer from the owner's service tree if it is still there.
void qrts_btm_service_tree_remove(QrtsSchedulerData* esdp, QrtsBifTimer* tmr);
// The BIF part's clean-up when the last reference goes.
void qrts_btm_release(QrtsBifTimer* tmr);

// Receive and port timers: the time-out's effect on their holder.
void qrts_proc_timer_timeout(QrtsTmrHead* tmr);
void qrts_port_timer_timeout(QrtsTmrHead* tmr);

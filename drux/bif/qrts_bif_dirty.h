// Rescheduled and dirty BIF execution: a BIF that would hold a normal
// scheduler too long, or may block, reschedules its own call through the
// process's native-function record (drux/proc/qrts_nfunc.h), to run again
// after a yield or to run on a dirty CPU or dirty I/O scheduler against the
// scheduler's shadow process.
//
// While a rescheduled call runs, the record's extra word holds the marker 1;
// a call that reschedules itself again re-arms the record and so replaces
// the marker, which tells the code that ends the call not to free the record.
#pragma once

#include "drux/bif/qrts_bif.h"
#include "drux/proc/qrts_sched_settings.h"

struct QrtsSchedulerData;

// Arranges that the process next runs dfunc on a scheduler of sched_type
// (QRTS_SCHED_TYPE_*) as module:function/argc with the arguments argv; a
// negative argc reschedules the call itself: module, function and count come
// from mfa, the MFA of the rescheduled call. I is the calling instruction.
// c_p may be a shadow process. Returns THE_NON_VALUE with fail_reason TRAP.
Term qrts_schedule_bif(process* c_p, Term* argv, QrtsCodePtr I, const QrtsCodeMFA_* mfa, QrtsBifFunction dfunc,
                       int sched_type, Term module, Term function, int argc);

// Run by a dirty scheduler for a process whose next instruction I is an
// armed record's trampoline: runs its function on the scheduler's shadow
// process with the real process's main lock released, arms the record to
// hand the outcome back to a normal scheduler and merges the heap back.
// Returns non-zero when the process was found exiting (its result dropped).
int qrts_call_dirty_bif(QrtsSchedulerData* esdp, process* c_p, QrtsCodePtr I, Term* reg);

// The dirty scheduler's shadow process takes c_p's place for a dirty call:
// enter clears c_p's dirty flags and gives the shadow c_p's heap, stack and
// failure state with empty fragment and off-heap lists; leave (c_p's main
// lock held again) hands the heap top, the fragments and the off-heap
// objects the call made back to c_p.
process* qrts_dirty_shadow_enter(QrtsSchedulerData* esdp, process* c_p);
void qrts_dirty_shadow_leave(process* c_p, process* shadow);

// The functions of an armed record: a call rescheduled onto a normal
// scheduler, and the hand-back of a dirty call's value, failure or trap.
Term schedule_bif_callback(process* c_p, Term* reg, QrtsCodePtr I);
Term dirty_bif_result_callback(process* c_p, Term* reg, QrtsCodePtr I);
Term dirty_bif_exception_callback(process* c_p, Term* reg, QrtsCodePtr I);
Term dirty_bif_trap_callback(process* c_p, Term* reg, QrtsCodePtr I);

// The function of a dirty row: moves the call to the row's work function on
// a scheduler of sched_type.
template <QrtsBifIndex row, int sched_type>
Term qrts_bif_dirty_wrapper(process* c_p, Term* reg, QrtsCodePtr I)
{
    return qrts_schedule_bif(c_p, reg, I, &bif_trap_exports__[row].info, bif_table[row].impl, sched_type,
                             THE_NON_VALUE, THE_NON_VALUE, -1);
}

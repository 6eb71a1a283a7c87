// The process side of waiting for a code permission: a process that finds a
// permission busy is parked by suspending it, and the release wakes it by
// resuming it; the built-in function that asked is then run again.
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/proc/qrts_suspend.h"

void qrts_code_waiter_suspend(process* c_p)
{
    // The waiter record holds the process until the release wakes it.
    qrts_proc_inc_refc(c_p);
    qrts_suspend(c_p, QRTS_PROC_LOCK_MAIN, nullptr);
}

void qrts_code_waiter_resume(process* p)
{
    qrts_proc_lock(p, QRTS_PROC_LOCK_STATUS);
    if (!(qrts_proc_read_state(p) & QRTS_PSFLG_EXITING))
        qrts_resume(p, QRTS_PROC_LOCK_STATUS);
    qrts_proc_unlock(p, QRTS_PROC_LOCK_STATUS);
    qrts_proc_dec_refc(p);
}

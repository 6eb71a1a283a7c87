// What timers need of processes, over the process structure, its locks and
// the process table.
#include "drux/proc/qrts_timer_owner.h"

#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/proc/qrts_register.h"

qthr_atomic* qrts_timer_proc_timer_field(process* p) { return &p->proc_timer; }

QrtsRbLinks** qrts_timer_proc_btm_root(process* p) { return &p->bif_timer_root; }

void qrts_timer_proc_btm_lock(process* p) { qrts_proc_lock(p, QRTS_PROC_LOCK_BTM); }

void qrts_timer_proc_btm_unlock(process* p) { qrts_proc_unlock(p, QRTS_PROC_LOCK_BTM); }

void qrts_timer_proc_inc_refc(process* p) { qrts_proc_inc_refc(p); }

void qrts_timer_proc_dec_refc(process* p) { qrts_proc_dec_refc(p); }

bool qrts_timer_proc_is_exiting(process* p) { return qrts_proc_read_state(p) & QRTS_PSFLG_EXITING; }

process* qrts_timer_pid_lookup_btm(process* c_p, Term pid)
{
    return qrts_pid2proc_opt(c_p, QRTS_PROC_LOCK_MAIN, pid, QRTS_PROC_LOCK_BTM, QRTS_P2P_FLG_INC_REFC);
}

process* qrts_timer_lookup(Term pid_or_name)
{
    Term id = is_atom(pid_or_name) ? qrts_whereis_name_to_id(nullptr, pid_or_name) : pid_or_name;
    return is_internal_pid(id) ? qrts_proc_lookup_inc_refc(id) : nullptr;
}

void qrts_timer_proc_timed_out(process* p)
{
    // Under the message-queue lock a message arriving now either comes
    // before this read (the process is active already) or after it (its
    // sender sees the process made active here).
    qrts_proc_lock(p, QRTS_PROC_LOCK_MSGQ);
    Uint32 state = qrts_proc_read_state(p);
    qrts_proc_unlock(p, QRTS_PROC_LOCK_MSGQ);
    if (!(state & (QRTS_PSFLG_ACTIVE | QRTS_PSFLG_EXITING)))
        qrts_schedule_process(p, state, 0);
}

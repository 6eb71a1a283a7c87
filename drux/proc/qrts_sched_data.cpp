// How a thread finds its scheduler data (drux/proc/qrts_scheduler.h): the value
// of the scheduler-data key, which qrts_pre_init_process creates at start-up
// before any thread can set it, and its thread-local mirror.
#include "drux/proc/qrts_process_init.h"
#include "drux/proc/qrts_ptab.h"
#include "drux/proc/qrts_scheduler.h"
#include "sys/posix/qrts_exit.h"

constinit thread_local QrtsSchedulerData* qrts_sched_data_fast = nullptr;

void qrts_set_scheduler_data(QrtsSchedulerData* esdp)
{
    int res = qthr_tsd_set(qrts_sched_data_key, esdp);
    if (res != 0)
        qrts_thr_fatal_error(res, "set thread specific data");
    qrts_sched_data_fast = esdp;
}

QrtsTermSchedData* qrts_sched_term_data(const process* p)
{
    QrtsSchedulerData* esdp = p ? qrts_proc_sched_data(p) : qrts_get_scheduler_data();
    return esdp ? &esdp->term : nullptr;
}

Term qrts_scheduler_current_id(QrtsSchedulerData* esdp)
{
    if (esdp->current_process)
        return esdp->current_process->id;
    if (esdp->current_port)
        return ((QrtsPTabElement*)esdp->current_port)->id;  // a port starts with the table head
    return NIL;
}

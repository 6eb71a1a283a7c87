// STAND-IN for the port tasks the scheduler engine runs and moves (see
// drux/proc/qrts_sched_deps.h); this file goes when ports land.
//
// No port exists before then: none has outstanding tasks, and none can be
// queued, so executing or moving one is a fault.
#include "drux/proc/qrts_sched_deps.h"
#include "sys/posix/qrts_exit.h"

int qrts_port_task_outstanding_io_tasks(void) { return 0; }

void qrts_port_io_bytes(QrtsSchedulerData* esdp, Uint64* in, Uint64* out)
{
    *in = 0;
    *out = 0;
}

void qrts_port_task_execute(QrtsRunQueue* rq, Port** curr_port) { QRTS_INTERNAL_ERROR("ports are not implemented"); }

Port* qrts_move_first_port(QrtsRunQueue* from, QrtsRunQueue* to)
{
    if (!from->ports.start)
        return nullptr;
    QRTS_INTERNAL_ERROR("ports are not implemented");
}

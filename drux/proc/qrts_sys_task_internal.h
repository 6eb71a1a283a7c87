// What the modules of system tasks share: the queue records and their
// circular queues, and the priority atoms.
#pragma once

#include "drux/proc/qrts_sys_task.h"

// The priority atoms by priority (max, high, normal, low).
extern const Term qrts_sys_task_prio_atoms[QRTS_NO_PROC_PRIO_LEVELS];

// An empty queues record (mask 0, no tasks), and its release.
QrtsProcSysTaskQueues* qrts_sys_task_queues_alloc(void);
void qrts_sys_task_queues_free(QrtsProcSysTaskQueues* stqs);

// Appends task to the circular queue *qp.
void qrts_sys_task_enqueue(QrtsProcSysTask** qp, QrtsProcSysTask* task);

// The request tag system_task_test (an atom made at start-up).
extern Term qrts_am_system_task_test;


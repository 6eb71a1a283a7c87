// Services of other layers that the scheduler engine calls, and that are
// not in the tree yet. Each declaration is the interface its layer offers;
// the groups go, replaced by their layers' own headers, as they arrive:
//   the process entry loop         the JIT (process_main), whose headers
//                                  only the product build has
//   port tasks                     ports and drivers
//   signal handling                signals
//   system tasks                   system tasks
//   scheduler suspension           schedulers online and multi-scheduling
// Until then each group is defined in a stand-in file of its own
// (drux/standin/) that fails loudly where it cannot answer truthfully. A
// test program that runs the schedulers defines the process entry loops.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/proc/qrts_run_queue.h"

// ---------------------------------------------------------------------------
// The process entry loop (declared by drux/jit/drux_jit_main.h, which only
// the product build compiles)

// Entered by each normal scheduler thread once its data is set up: runs
// processes through qrts_schedule for ever.
QRTS_NORETURN void process_main(QrtsSchedulerData* esdp);

// ---------------------------------------------------------------------------
// Port tasks

// Input and output tasks of ports not yet executed (the scheduler poll set
// is polled only when there are none).
int qrts_port_task_outstanding_io_tasks(void);
// Runs the tasks of one port queued on rq (locked on entry and on return);
// *curr_port is the port while it runs.
void qrts_port_task_execute(QrtsRunQueue* rq, Port** curr_port);
// Moves the first port queued on `from` (locked) to `to`: the port's run
// queue becomes `to`, `from` is unlocked, `to` locked and the port queued
// there. Null when `from` holds no port (nothing changes then).
Port* qrts_move_first_port(QrtsRunQueue* from, QrtsRunQueue* to);

// ---------------------------------------------------------------------------
// Signal handling

// Handles p's incoming signals for at most `limit` reductions (main lock
// held); *statep is its state afterwards, *used the reductions used.
// Nonzero when done.
int qrts_proc_sig_handle_incoming(process* p, Uint32* statep, int* used, int limit, int local_only);

// ---------------------------------------------------------------------------
// System tasks

// Runs p's system tasks (main lock held) within `reds` reductions; returns
// the reductions used and updates *statep.
int execute_sys_tasks(process* p, Uint32* statep, int reds);
// Asks p to flush its trace messages (a system task).
void qrts_schedule_flush_trace_messages(process* p, int force);
// Answers task with result (a requester gets {ReplyTag, RequestId,
// Result}), then frees it. Returns 1 when an answer was delivered.
struct QrtsProcSysTask;
int reply_sys_task(process* c_p, QrtsProcSysTask* task, Term result, int on_normal_scheduler);

// ---------------------------------------------------------------------------
// Scheduler suspension

// Suspends the scheduler (rq locked on entry and on return) while its
// SUSPENDED or MSB_EXEC sleep flag asks for it.
void suspend_scheduler(QrtsSchedulerData* esdp);

// Services of other layers that the scheduler engine calls, and that are
// not in the tree yet. Each declaration is the interface its layer offers;
// the groups go, replaced by their layers' own headers, as they arrive:
//   the process entry loop         the JIT (process_main), whose headers
//                                  only the product build has
//   port tasks                     ports and drivers (a layer above:
//                                  defined by drux/port/)
//   signal handling                signals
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
// The bytes the ports have received and sent, as counted on the normal
// scheduler esdp.
void qrts_port_io_bytes(QrtsSchedulerData* esdp, Uint64* in, Uint64* out);
// Runs the tasks of one port queued on rq (locked on entry and on return);
// *curr_port is the port while it runs.
void qrts_port_task_execute(QrtsRunQueue* rq, Port** curr_port);
// Moves the first port queued on `from` (locked) to `to`: the port's run
// queue becomes `to`, `from` is unlocked, `to` locked and the port queued
// there. Null when `from` holds no port (nothing changes then).
Port* qrts_move_first_port(QrtsRunQueue* from, QrtsRunQueue* to);

// ---------------------------------------------------------------------------
// Signal handling

// Handles p's incoming signals (main lock held): *used in the reductions
// allowed, out those used (the allowance stretches up to limit while a
// waiting receive has nothing to look at); *statep is its state
// afterwards. Nonzero when done.
int qrts_proc_sig_handle_incoming(process* p, Uint32* statep, int* used, int limit, int local_only);

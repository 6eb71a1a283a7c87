// What a NIF library asks of the runtime's halt, set by qnif_set_option from
// its load or upgrade callback: to be told when the runtime halts (on-halt
// callbacks), and to have the halt wait for its running dirty NIF calls
// (delay halt).
//
// Delay halt works through each dirty scheduler's NIF-call state word
// (QrtsSchedulerData::nif_call_state): the scheduler sets bit 0 around a
// call of a delay-halt library, the halt sets bit 1 on every dirty
// scheduler, and the halting thread sets bit 2 when it waits for bit 0 to
// clear. A scheduler that sees bit 1 never starts or finishes another such
// call: it parks for good, so the halted runtime never hands a result back.
#pragma once

#include "drux/proc/qrts_scheduler.h"

struct qmb_module_nif;

#define QRTS_NIF_CALL_STATE_RUNNING 0x1
#define QRTS_NIF_CALL_STATE_HALTING 0x2
#define QRTS_NIF_CALL_STATE_WAITER 0x4

// Start-up: no halt waiter, an empty on-halt list.
void qrts_nif_halt_init(void);
// Clears a dirty scheduler's NIF-call state word.
void qrts_nif_sched_init(QrtsSchedulerData* esdp);

// The on-halt list: newest first, under one mutex. A library enters it when
// its load succeeds, and leaves it when it is closed.
void qrts_nif_on_halt_insert(qmb_module_nif* lib);
void qrts_nif_on_halt_remove(qmb_module_nif* lib);

// Calls every listed on-halt callback with its library's private data and
// empties the list; a second call does nothing.
void qrts_nif_execute_on_halt(void);
// From the halt: the on-halt callbacks, then every dirty scheduler is marked
// as halting.
void qrts_nif_notify_halt(void);
// From the exit with flushing: returns when no dirty scheduler runs a call
// of a delay-halt library.
void qrts_nif_wait_calls(void);

// The dirty scheduler's side, around the call of a delay-halt library's NIF.
// Neither returns once the halt has started.
void qrts_nif_delay_halt_call_begin(QrtsSchedulerData* esdp);
void qrts_nif_delay_halt_call_end(QrtsSchedulerData* esdp);

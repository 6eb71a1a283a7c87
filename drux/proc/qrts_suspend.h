// Suspending and resuming processes, their status and priority, and small
// introspection functions over the scheduling state.
//
// Suspension is counted: every suspend raises the process's suspend count
// and sets SUSPENDED in its state word; every resume lowers the count, and
// the process is schedulable again only when it returns to 0. The count and
// the bit change under the status lock; the bit itself by compare-and-swap,
// so that the scheduling state stays consistent. A process suspends another
// one through a suspend monitor in its own monitor tree, whose 64-bit
// suspend word counts its suspends (bits 0-62) and says whether they are in
// effect (bit 63).
#pragma once

#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_process.h"
#include "drux/qmb_term.h"

struct Port;

// Bit 63 of a suspend monitor's suspend word: its suspends are in effect.
#define QRTS_SUSPEND_ACTIVE ((Sint)((Uint)1 << 63))
#define QRTS_SUSPEND_COUNT_MASK (~(Uint)QRTS_SUSPEND_ACTIVE)

// Suspends p once; have_locks: the locks of p the caller holds (the status
// lock is taken here unless among them). With busy_port, p first joins the
// port's suspended senders; when the port no longer takes it, p is not
// suspended. Returns whether p was suspended.
bool qrts_suspend(process* p, Uint32 have_locks, Port* busy_port);
// Takes back one suspend of p; the last one makes it schedulable again and
// enqueues it when that is due.
void qrts_resume(process* p, Uint32 have_locks);
// Resumes once every process of the list that is still the one its element
// was made for; destroys the elements. Returns the count resumed.
int qrts_resume_processes(QrtsProcList* list);

// The local process pid with `locks` taken, when that can be done at once
// and it has no signals in transit or waiting to be handled and its state
// has none of the fail bits in *state (the three signal-queue bits are
// always added). Null when there is no such process, or it is FREE (*state
// then reads FREE | EXITING); &qrts_invalid_process when it is busy. The
// state found is stored in *state when state is given.
process* qrts_try_lock_sig_free_proc(Term pid, Uint32 locks, Uint32* state);

// A process waiting for a busy code permission. Suspending parks the
// calling process c_p, whose main lock the caller holds: a reference is
// taken and it stops running once its current call returns. Resuming, from
// any thread, resumes it under its status lock unless it is exiting, then
// drops that reference (freeing the process when it was the last).
void qrts_code_waiter_suspend(process* c_p);
void qrts_code_waiter_resume(process* p);

// The built-in functions.
Term qrts_internal_suspend_process_2(process* c_p, Term* args, QrtsCodePtr I = nullptr);
Term resume_process_1(process* c_p, Term* args, QrtsCodePtr I = nullptr);
Term qrts_internal_is_process_executing_dirty_1(process* c_p, Term* args, QrtsCodePtr I = nullptr);
Term qrts_internal_no_aux_work_threads_0(process* c_p, Term* args, QrtsCodePtr I = nullptr);

// ---------------------------------------------------------------------------
// Status and priority

// The lengths of the normal run queues, the dirty CPU run queue and, with
// with_dirty_io, the dirty I/O run queue, stored in that order into lengths
// (when given); returns their sum. with_active: a normal queue counts one
// more while its scheduler executes, a dirty queue the schedulers of its
// pool that execute. locked: one snapshot under every queue's mutex.
Uint qrts_run_queues_len(Uint* lengths, int locked, int with_active, int with_dirty_io);

// The status atom of a state word: free, exiting, garbage_collecting,
// suspended, running, runnable or waiting (the first that applies).
Term qrts_process_state2status(Uint32 state);
// The status of p when given, else of the process with that pid: free
// while a scheduler is releasing it, undefined when there is none.
Term qrts_process_status(process* p, Term pid);

// The atom of the user priority in a state word.
Term qrts_get_process_priority(Uint32 state);
// Sets p's user priority to the atom prio (the caller runs p or holds its
// main lock); returns the old priority's atom, or THE_NON_VALUE when prio
// is not max, high, normal or low. The process takes the new priority the
// next time it is scheduled.
Term qrts_set_process_priority(process* p, Term prio);

// ---------------------------------------------------------------------------
// What suspension needs of ports.

// Puts p on the port's list of senders suspended until it is not busy;
// false when the port is not busy any more (p is then not suspended).
bool qrts_save_suspend_process_on_port(Port* pt, process* p);

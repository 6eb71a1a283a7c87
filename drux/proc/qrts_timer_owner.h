// What timers need of the processes and ports they serve: their timer
// fields and BIF-timer trees, reference counts, locks, lookups, waking and
// message delivery.
//
// Four groups, each defined in a file of its own: processes
// (drux/proc/qrts_timer_owner.cpp, over the process structure and table);
// message delivery (drux/proc/qrts_timer_messages.cpp, over the message
// layer); the receive position (a stand-in until the signal layer lands),
// and ports (drux/port/qrts_port_hooks_timer.cpp). A test program may define
// a whole group itself; the linker then leaves that group's file out.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/proc/qrts_rbtree.h"
#include "drux/qmb_term.h"
#include "threads/include/internal/qthr_atomic.h"

struct Port;
struct HeapFragment;

// ---------------------------------------------------------------------------
// Processes

// The timer field: 0 none, 1 timed out, else a timer or a paused record.
qthr_atomic* qrts_timer_proc_timer_field(process* p);
// The root of the tree of BIF timers aimed at p by pid; under p's BTM lock.
QrtsRbLinks** qrts_timer_proc_btm_root(process* p);
void qrts_timer_proc_btm_lock(process* p);
void qrts_timer_proc_btm_unlock(process* p);
void qrts_timer_proc_inc_refc(process* p);
void qrts_timer_proc_dec_refc(process* p);
bool qrts_timer_proc_is_exiting(process* p);
// The live process of a local pid with its BTM lock held and one reference
// taken; null when there is none. c_p: the calling process, which holds its
// main lock (it may be the one sought).
process* qrts_timer_pid_lookup_btm(process* c_p, Term pid);
// The live, not exiting process of a pid or a registered name, with one
// reference taken; null when there is none.
process* qrts_timer_lookup(Term pid_or_name);
// Makes p runnable after its receive timer fired, unless it is active or
// exiting (its message-queue lock orders this with message arrival).
void qrts_timer_proc_timed_out(process* p);

// ---------------------------------------------------------------------------
// Message delivery

// Queues msg (in bp, which the message takes over; null for an immediate)
// to p with the sender clock_service.
void qrts_timer_send_message(process* p, Term msg, HeapFragment* bp);
// Sends msg (copied) to p with the sender clock_service; p_locks: the
// locks the caller holds on p.
void qrts_timer_send_copy(process* p, Uint32 p_locks, Term msg);

// ---------------------------------------------------------------------------
// The receive position

// Prepares the running process p for a receive that starts after the
// messages queued now (the answer to a timer request comes later).
void qrts_timer_recv_mark_queue_end(process* p);

// ---------------------------------------------------------------------------
// Ports

// The timer field as for processes.
qthr_atomic* qrts_timer_port_timer_field(Port* prt);
void qrts_timer_port_inc_refc(Port* prt);
void qrts_timer_port_dec_refc(Port* prt);
// Schedules the port's timeout task.
void qrts_timer_port_schedule_timeout(Port* prt);
// Aborts the port's timeout task once its handle is set (it is scheduled
// or about to be).
void qrts_timer_port_abort_timeout(Port* prt);

// The receive timer of a process (the `after` of a receive) and the driver
// timer of a port: at most one each, held in the owner's timer field.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/qmb_term.h"

struct Port;

// Sets the receive timer from a time-out term (main lock held): 0 set, or
// timed out at once for 0; -1 not a non-negative integer; 1 too large.
int qrts_set_proc_timer_term(process* p, Term tmo);
// The same without checks; ms <= 0 times out at the next bump.
void qrts_set_proc_timer_uword(process* p, Sint64 ms);
void qrts_cancel_proc_timer(process* p);
// At the schedule-in of p (main lock held): 1 when its receive timer fired,
// which is then done with (the field cleared, F_TIMER_SET off,
// F_TIMEOUT_DONE on), so that p continues in its after clause; else 0.
int qrts_proc_timer_take_timeout(process* p);
// Suspension of p starts and ends: the receive timer stops with its time
// left and restarts with it when the last suspension ends (returns 1 then).
void qrts_pause_proc_timer(process* p);
int qrts_resume_paused_proc_timer(process* p);

// The driver timer: ms 0 runs the timeout task at once; read answers the
// ms left, 0 when timed out (its task pending), -1 when none.
void qrts_set_port_timer(Port* prt, Sint64 ms);
Sint64 qrts_read_port_timer(Port* prt);
void qrts_cancel_port_timer(Port* prt);

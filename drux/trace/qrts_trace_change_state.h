// The trace-state change signal: a process traced with set_on_link or
// set_on_first_link in a session passes that session's flags and tracer to
// every process it links to. The signals go in one chain just ahead of the
// link signal itself, so the new partner is traced from the moment it
// handles the link; the partner changes its own tracer refs when it
// handles them, as only it (or a holder of all its locks) may.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/sig/qrts_signal_queue.h"

// Puts a trace-state change signal for every session in which sender
// (holding its main lock) links with set_on_link or set_on_first_link in
// front of the chain that starts at first (whose preceding-message count
// becomes 0); set_on_first_link is spent in the sender. Returns the new
// head and sets *just_before to the link of the signal created first,
// which points at the old head.
qmb_mesg* qrts_trace_prepend_link_signals(process* sender, qmb_mesg* first, qmb_mesg*** just_before);

// The receiving process c_p (holding its main lock) handles one such
// signal, taken out of its queue: its tracer ref of the signal's session
// gains and loses the flags the signal carries and takes its tracer; the
// signal is freed. The work done.
int qrts_trace_change_state_handle(process* c_p, qmb_mesg* sig);

// Services of other layers that process exit calls, and that are not in
// the tree yet. Each declaration is the interface its layer offers; the
// groups go, replaced by their layers' own headers (or a hook, for a layer
// above this one), as they arrive:
//   ports and dynamic drivers      (a layer above: defined by
//                                  drux/port/qrts_port_hooks_exit.cpp)
//   tracing
//   distribution
//   native-function libraries' halt hooks
// Until then each group is defined in a stand-in file of its own
// (drux/standin/). Each service is reached only through state its own
// layer sets up (a process flag, a tracer reference, a link or monitor of
// its type), so a stand-in that is reached ends the runtime; where the
// service also runs without such state, the stand-in does what it does
// when its layer holds nothing.
#pragma once

#include "drux/proc/qrts_proc_exit.h"
#include "drux/sig/qrts_message.h"

struct DistEntry;

// ---------------------------------------------------------------------------
// Ports and dynamic drivers

// p no longer uses dynamically loaded drivers (F_USES_DRIVERS).
void qrts_ddll_proc_dead(process* p, Uint32 plocks);
// The exit of the linked process `from` with reason reaches port, when the
// port is alive.
void qrts_port_exit_linked(Term port, Term from, Term reason);
// Fires the port's monitor of the exiting process (its target half), when
// the port is alive; the port's lock is taken there.
void qrts_port_fire_monitor(Term port, QrtsMonitor* mon, Term reason);
// Removes the exiting process's monitor of port (its origin half).
void qrts_port_demonitor(Term port, QrtsMonitor* mon);
// Acknowledges an unlink that a port sent to the exiting process.
void qrts_port_unlink_ack(Term port, void* unlink_op);
// Halting: every live port not yet halting (and not the heart port) gets
// HALT, adds one to qrts_halt_progress and is ended with reason killed;
// each such port calls qrts_halt_port_freed when it is freed.
void qrts_halt_ports(void);
// The port's identifier (the scheduler dump names the port it runs).
struct Port;
Term qrts_port_id(Port* port);

// ---------------------------------------------------------------------------
// Tracing (reached only with tracer references, p->tracer_refs)

// The exit as tracing sees it: call-time breaks stop, exit events and the
// final out_exited event are reported, and the references of dead trace
// sessions (returns the work done) or all references go.
void qrts_trace_exiting(process* p, Uint32 plocks, Term reason);
Sint qrts_tracer_refs_delete_dead(process* p);
void qrts_trace_exited(process* p);
// A trace-state change that reached an exiting process: its tracer copy
// and session reference are released, the signal freed.
void qrts_trace_change_state_drop(qmb_mesg* sig);
// The bytes such a signal takes.
Uint qrts_trace_change_state_size(qmb_mesg* sig);
// Delivers the trace messages p has waiting (p->trace_msg_queue); returns
// the reductions used (declared with the system tasks too, which flush them).
int qrts_flush_trace_messages(process* p, Uint32 plocks);
// Frees the trace data kept in process-specific data slots (call-time and
// call-memory measurements, the saved-calls buffer, message-queue trace
// state).
void qrts_trace_free_proc_data(process* p);

// ---------------------------------------------------------------------------
// Distribution

// The connection controlled by an exiting process goes down with reason.
void qrts_do_net_exits(DistEntry* dep, Term reason);
// A link or monitor half of a distribution type at exit: answered at once
// or deferred into the context's distribution trees.
void qrts_proc_exit_dist_link(QrtsLink* lnk, QrtsProcExitContext* ctx);
int qrts_proc_exit_dist_monitor(QrtsMonitor* mon, QrtsProcExitContext* ctx);
// Signals of distribution records queued to an exiting process: a
// demonitor record is freed, an unlink or unlink-ack answered and freed, a
// spawn reply answered as the exit requires (returns the count units used).
void qrts_dist_demonitor_destroy(qmb_mesg* sig);
void qrts_dist_unlink_exiting(qmb_mesg* sig);
int qrts_dist_spawn_reply_exiting(qmb_mesg* sig, QrtsProcExitContext* ctx);
// A spawn reply reached ctx->c_p while it exits, and found its request's
// monitor (taken out of ctx->pend_spawn_monitors): the new process, result,
// loses its monitor and gets the exit over its link (abandoned for an
// abandoned request); the monitor is released. Returns the count units.
int qrts_dist_spawn_reply_exiting_request(QrtsMonitor* omon, QrtsLink* link, Term result, QrtsProcExitContext* ctx);
// The requester's half of the link a spawn reply brought is not wanted:
// the link leaves its connection's container and is freed; with a reason
// (not THE_NON_VALUE) the new process gets an exit with it over the
// connection.
void qrts_dist_spawn_link_drop(QrtsLink* lnk, Term reason);
// Signals in distribution form: their size, the off-heap lists of their
// copied remote identifiers, their tokens cleared, and the external data
// of an exit signal whose reason is still undecoded.
Uint qrts_dist_sig_size(qmb_mesg* sig);
void qrts_dist_sig_debug_off_heap(qmb_mesg* sig, void (*oh_fn)(QrtsOffHeapHeader*, void*), void* arg);
void qrts_dist_spawn_reply_clear_token(qmb_mesg* sig);
void qrts_dist_altact_clear_token(qmb_mesg* sig);
void* qrts_proc_sig_get_external(qmb_mesg* sig);
// Sends what the context deferred (a pending send, the distribution links
// and monitors, the pending spawn monitors) within *reds; 0 when it must
// yield.
int qrts_proc_exit_dist_finish(QrtsProcExitContext* ctx, Sint* reds);

// ---------------------------------------------------------------------------
// Native-function libraries' halt hooks

// Tells every loaded NIF library that asked for it that the runtime halts.
void qrts_nif_notify_halt(void);

// Tracing's services: trace sessions and their handles, tracers as programs
// give them, the tracer modules' callbacks and the gate every trace event
// passes. The records themselves (sessions, tracer references, flags) are
// drux/trace/qrts_tracer_ref.h; the events are drux/tracing/qrts_trace_events.h.
#pragma once

#include "drux/nif/qrts_nif_module.h"
#include "drux/trace/qrts_tracer_ref.h"

// Start-up: the legacy session, the locks, the empty callback cache.
void qrts_init_tracing(void);

// ---------------------------------------------------------------------------
// Sessions

// The session a handle names, with one reference more, or null: the strong
// form {MagicRef, {Name, WeakId}} or the weak form {Name, WeakId}; a session
// that is not alive only when allow_dead.
QrtsTraceSession* qrts_lookup_trace_session(Term handle, bool allow_dead);

// A new session named name with tracer (NIL: none); its handle built on p's
// heap.
Term qrts_trace_session_create(process* p, Term name, QrtsTracer tracer);
// Unlinks the session from the list, clears its tracer and defaults and
// marks it destroyed; false when it was not alive.
bool qrts_trace_session_destroy(QrtsTraceSession* session);

// The new-process default of session: on ORs flags into its flags, off
// clears them; the tracer is replaced when it differs. A default left
// without flags loses its tracer.
void qrts_change_new_procs_tracing(QrtsTraceSession* session, bool on, Uint32 flags, QrtsTracer tracer);
// The new-process default of session: its flags and a copy of its tracer
// (NIL when none) that the caller releases with qrts_tracer_update.
void qrts_get_new_proc_tracing(QrtsTraceSession* session, Uint32* flags, QrtsTracer* tracer);
// Gives child a tracer reference for every session whose new-process
// default has flags (the caller holds all child's locks).
void qrts_trace_new_process(process* child);

// The same for ports: the new-port default of session, and the number of
// sessions whose new-port default has a tracer (port opens look at the
// defaults only while it is not 0); a new port, locked, gets its
// references.
void qrts_change_new_ports_tracing(QrtsTraceSession* session, bool on, Uint32 flags, QrtsTracer tracer);
void qrts_get_new_port_tracing(QrtsTraceSession* session, Uint32* flags, QrtsTracer* tracer);
extern qthr_atomic qrts_new_ports_trace_cnt;
void qrts_trace_new_port(Port* prt);

// Calls fn with arg for every session of the list (those not destroyed),
// the legacy one first, under the list's read lock.
void qrts_for_each_trace_session(void (*fn)(QrtsTraceSession*, void*), void* arg);

// {Name, WeakId} of session, 3 words at *hpp.
Term qrts_make_trace_session_weak_ref(QrtsTraceSession* session, Term** hpp);

// ---------------------------------------------------------------------------
// Tracers

// The tracer a program gives: a local pid or port; with key, {Key, Module,
// State} or {Key, PidOrPort}; without, {Module, State}. Into *tracer, a value that may use
// the two words of cell and lives as long as term: qrts_tracer_update copies
// it. False when the term has another shape or names a module without
// callbacks.
bool qrts_term_to_tracer(Term key, Term term, Term cell[2], QrtsTracer* tracer);
// The tracer as programs see it, on p's heap: false for none, the pid for a
// bare pid, State of a qmb_tracer cell, else {Module, State}.
Term qrts_tracer_to_term(process* p, QrtsTracer tracer);

// Event kinds: each picks the tracer module's trace_<kind>/5 and
// enabled_<kind>/3 callbacks when the module has them.
enum QrtsTraceEventKind {
    QRTS_TRACE_EV_SEND = 2,
    QRTS_TRACE_EV_RECEIVE,
    QRTS_TRACE_EV_CALL,
    QRTS_TRACE_EV_RUNNING_PROCS,
    QRTS_TRACE_EV_RUNNING_PORTS,
    QRTS_TRACE_EV_GC,
    QRTS_TRACE_EV_PROCS,
    QRTS_TRACE_EV_PORTS,
};

// Whether tracer still wants events: false when its module has no callbacks
// or its enabled/3 answers remove to trace_status.
bool qrts_is_tracer_enabled(QrtsTracer tracer, Term tracee);

// The gate of an event of kind with tag for the tracee p through ref:
// whether to deliver it. A tracer that is gone, or a ref whose session is
// no longer alive, is detached from p when the caller is p itself on a
// normal scheduler (the caller holds c_p_locks of p).
bool qrts_is_tracer_ref_enabled(process* c_p, Uint32 c_p_locks, process* p, QrtsTracerRef* ref, int kind,
                                Term tag);
// The same for a port, whose lock the caller holds: a ref it no longer
// needs is detached on a normal scheduler.
bool qrts_is_tracer_ref_enabled(Port* prt, QrtsTracerRef* ref, int kind, Term tag);

// Calls the trace callback of tracer for kind with (Tag, State, Tracee, Msg,
// Opts); Opts holds extra and ms_result (a match specification's result
// other than true) unless THE_NON_VALUE, and the timestamp and
// scheduler_id that the trace flags ask for.
void qrts_send_to_tracer(process* p, QrtsTracer tracer, Uint32 flags, int kind, Term tag, Term tracee, Term msg,
                         Term extra, Term ms_result = THE_NON_VALUE);
// Whether tracer's enabled/3 answers trace to (Tag, State, Tracee).
bool qrts_tracer_wants(QrtsTracer tracer, Term tag, Term tracee);

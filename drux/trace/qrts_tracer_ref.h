// Trace sessions and tracer references as processes carry them.
//
// A session is an independent set of trace settings: its tracer, its trace
// flags on processes, its defaults for new processes. The legacy session
// always exists (the classic trace BIFs use it); others are made by
// trace_session_create/3 and live in reference-counted magic binaries.
//
// A tracer (QrtsTracer, one word) says where a session's events go: NIL
// (none), a local pid (the built-in tracer module qmb_tracer with that pid as
// its state) or a list cell [Module | State] in memory of its own. A tracer
// word is replaced, never changed in place, and its memory goes back after
// thread progress, so a thread that read the old word may use it until it
// next passes a thread-progress point.
//
// A tracer reference links one process or port to one session: the
// session, the tracer and the trace flags. A process or port keeps its
// references newest first in tracer_refs and their OR in trace_flags (only
// the sensitive flag when a process is sensitive). A process's are changed
// only by a thread that holds all its locks, and read by the process itself
// and by holders of its locks; a port's are changed and read under its
// lock. Each operation on references below exists for both.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/qmb_port.h"
#include "drux/trace/qrts_sys_monitor.h"
#include "drux/trace/qrts_trace_flags.h"
#include "threads/include/internal/qthr_atomic.h"

typedef Term QrtsTracer;

#define QRTS_TRACE_SESSION_ALIVE 0
#define QRTS_TRACE_SESSION_DESTROYING 1
#define QRTS_TRACE_SESSION_DESTROYED 2

// The tracing a session gives every process or port made later: flags
// and tracer (NIL: none; a default without tracee flags has none).
struct QrtsTraceDefault {
    Uint32 flags;
    QrtsTracer tracer;
};

struct QrtsTraceSession {
    // The session list: the legacy session heads it, newer sessions follow
    // it newest first. Under qrts_trace_session_list_lock.
    QrtsTraceSession* next;
    QrtsTraceSession* prev;
    qthr_atomic state;   // QRTS_TRACE_SESSION_*
    QrtsTracer tracer;   // the session's own tracer; NIL for the legacy one
    Term name;           // an atom; legacy for the legacy session
    Term weak_id;        // a small integer; the atom default for the legacy session
    // Defaults given to processes made and ports opened later, under
    // qrts_sys_trace_lock.
    QrtsTraceDefault new_procs;
    QrtsTraceDefault new_ports;
    // The send and receive events that trace_pattern switched off
    // (QRTS_TRACE_PATTERN_*_OFF). Changed only while thread progress is
    // blocked, which every scheduler passes before it runs a process again:
    // the events read it relaxed.
    qthr_atomic patterns_off;
    // The match programs of the send and receive patterns (one reference
    // each), null for none: changed with patterns_off, read likewise.
    MagicBinary* send_ms;
    MagicBinary* receive_ms;
    // The pattern trace_pattern(on_load, ...) keeps for modules loaded
    // later: QRTS_TRACE_ON_LOAD_ON while it is on, with its breakpoint
    // kinds (none: global call trace). Written under the code modification
    // permission; read relaxed by trace_info, which may report the old or
    // the new pattern of a concurrent change.
    qthr_atomic on_load;
    // The system monitor's receiver and limits (qrts_sys_monitor.h).
    QrtsSysMonitorSettings monitor;
};

#define QRTS_TRACE_PATTERN_SEND_OFF 0x1
#define QRTS_TRACE_PATTERN_RECEIVE_OFF 0x2
#define QRTS_TRACE_ON_LOAD_ON ((Sint)1 << 32)

struct QrtsTracerRef {
    QrtsTracerRef* next;
    QrtsTraceSession* session;  // null once cleared
    QrtsTracer tracer;          // NIL when none
    Uint32 flags;
};

// The legacy session: heads the session list, never freed, never counted.
extern QrtsTraceSession qrts_trace_session_0;

// The magic binary a created session lives in.
MagicBinary* qrts_trace_session_binary(QrtsTraceSession* session);
// One reference more, and one less: the last one runs the binary's
// destructor, which destroys a session still alive and frees it. No effect
// on the legacy session. Every handle term and every tracer reference
// holds one.
void qrts_ref_trace_session(QrtsTraceSession* session);
void qrts_deref_trace_session(QrtsTraceSession* session);

// p's reference for session, or null. The caller holds p's locks (or is p).
QrtsTracerRef* qrts_get_tracer_ref(process* p, QrtsTraceSession* session);
QrtsTracerRef* qrts_get_tracer_ref(Port* p, QrtsTraceSession* session);
// p's reference whose session has weak_id, or null.
QrtsTracerRef* qrts_get_tracer_ref_from_weak_id(process* p, Term weak_id);
// A new reference of p for session (which it holds a reference of) at the
// head of its list: tracer NIL, flags what p's summary has of sensitive.
// The caller holds all p's locks.
QrtsTracerRef* qrts_new_tracer_ref(process* p, QrtsTraceSession* session);
QrtsTracerRef* qrts_new_tracer_ref(Port* p, QrtsTraceSession* session);
// Unlinks and frees ref (its tracer released) and recomputes the summary.
void qrts_delete_tracer_ref(process* p, QrtsTracerRef* ref);
void qrts_delete_tracer_ref(Port* p, QrtsTracerRef* ref);
// Recomputes and stores p's summary: the sensitive flag alone when p is
// sensitive, else the OR of its references' flags. Returns it.
Uint32 qrts_sum_all_trace_flags(process* p);
Uint32 qrts_sum_all_trace_flags(Port* p);
// Marks p sensitive (on) or not: each reference keeps the sensitive flag
// with its own, and the summary is the sensitive flag alone while it is
// set. The caller holds all p's locks.
void qrts_set_trace_sensitive(process* p, bool on);
// Frees every reference of p whose session is no longer alive; the work
// done (references visited, 10 more per reference freed).
Sint qrts_delete_unalive_trace_refs(process* p);
Sint qrts_delete_unalive_trace_refs(Port* p);
// Frees every reference of p.
void qrts_delete_all_trace_refs(process* p);
void qrts_delete_all_trace_refs(Port* p);

// Stores a private copy of tracer in *slot (a [qmb_tracer | LocalPid] cell
// becomes the bare pid); the old value's memory goes after thread progress.
void qrts_tracer_update(QrtsTracer* slot, QrtsTracer tracer);
// The module of a tracer that is not NIL (qmb_tracer for a bare pid) and
// the state handed to its callbacks.
Term qrts_tracer_module(QrtsTracer tracer);
Term qrts_tracer_state(QrtsTracer tracer);
// Whether two tracers are the same (=:=).
bool qrts_tracer_equal(QrtsTracer a, QrtsTracer b);

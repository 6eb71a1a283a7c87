// Trace events of processes: sends and receives, process life (spawn,
// exit, link and the others), scheduling in and out and garbage
// collections, each delivered through every tracer reference of the tracee
// whose flags ask for it, after the tracer's gate.
//
// An event's terms are read where they lie (the tracee's heap, a message
// being queued); the tracer callback copies what it sends.
#include "drux/db/qrts_db_match.h"
#include "drux/gc/qrts_gc.h"
#include "drux/gc/qrts_gc_deps.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_proc_exit_deps.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/term/qrts_compare_ids.h"
#include "drux/term/qrts_node_tables.h"
#include "drux/term/qrts_term_build.h"
#include "drux/trace/qrts_trace.h"
#include "drux/tracing/qrts_trace_events.h"
#include "drux/tracing/qrts_tracing.h"

// The session's send or receive pattern run on the event's arguments:
// true to send the event, with *result what the program returned when it
// is not true; no program lets every event through.
static bool pattern_passes(process* p, QrtsTraceSession* s, int kind, const Term* args, Uint nargs, Term* result)
{
    MagicBinary* prog = kind == QRTS_TRACE_EV_SEND ? s->send_ms : s->receive_ms;
    *result = THE_NON_VALUE;
    if (!prog)
        return true;
    Uint32 return_flags;
    Term r = qrts_match_set_run_trace(p, p, prog, args, nargs, MS_RUN_TMP_RESULT, &return_flags);
    if (r != am_true)
        *result = r;
    return r != am_false;
}

// Calls the event's tracer for every reference of p whose flags have flag,
// whose session has not switched the event off by trace pattern (sends and
// receives; their match programs run on ms_args) and whose gate lets the
// event through. c_p (null: another thread) holds c_p_locks.
static void trace_event(process* c_p, Uint32 c_p_locks, process* p, Uint32 flag, int kind, Term tag, Term msg,
                        Term extra, const Term* ms_args = nullptr, Uint ms_nargs = 0)
{
    if (p->trace_flags & QRTS_TRACE_FLAG_SENSITIVE)
        return;
    const Sint off = kind == QRTS_TRACE_EV_SEND      ? QRTS_TRACE_PATTERN_SEND_OFF
                     : kind == QRTS_TRACE_EV_RECEIVE ? QRTS_TRACE_PATTERN_RECEIVE_OFF
                                                     : 0;
    for (QrtsTracerRef *ref = p->tracer_refs, *next; ref; ref = next) {
        next = ref->next;  // the gate may drop ref
        if (!(ref->flags & flag))
            continue;
        // Relaxed: see the session's patterns_off.
        if (off && ref->session && (qthr_atomic_read(&ref->session->patterns_off) & off))
            continue;
        if (!qrts_is_tracer_ref_enabled(c_p, c_p_locks, p, ref, kind, tag))
            continue;
        Term result = THE_NON_VALUE;
        if (off && ref->session && !pattern_passes(p, ref->session, kind, ms_args, ms_nargs, &result)) {
            qrts_match_set_release_result(p);
            continue;
        }
        qrts_send_to_tracer(p, ref->tracer, ref->flags, kind, tag, p->id, msg, extra, result);
        if (off && ref->session)
            qrts_match_set_release_result(p);
    }
}

// Send patterns match [Receiver, Msg].
void qrts_trace_send(process* p, Term to, Term msg, bool exists)
{
    const Term args[2] = {to, msg};
    trace_event(p, QRTS_PROC_LOCK_MAIN, p, QRTS_TRACE_FLAG_SEND, QRTS_TRACE_EV_SEND,
                exists ? am_send : am_send_to_non_existing_process, msg, to, args, 2);
}

// Receive patterns match [Node, Sender, Msg]: the node of a sender pid
// and the pid; for any other sender (a port, clock_service for a receive
// time-out) the sender itself and undefined.
void trace_receive(process* p, Term from, Term msg)
{
    Term node = is_value(from) ? from : am_undefined, sender = am_undefined;
    if (is_internal_pid(from)) {
        node = qrts_this_node->sysname;
        sender = from;
    } else if (is_external_pid(from)) {
        node = external_node(from)->sysname;
        sender = from;
    }
    const Term args[3] = {node, sender, msg};
    trace_event(p, QRTS_PROC_LOCK_MAIN, p, QRTS_TRACE_FLAG_RECEIVE, QRTS_TRACE_EV_RECEIVE, am_receive, msg,
                THE_NON_VALUE, args, 3);
}

void trace_proc(process* c_p, Uint32 c_p_locks, process* t_p, Term what, Term data)
{
    trace_event(c_p, c_p_locks, t_p, QRTS_TRACE_FLAG_PROCS, QRTS_TRACE_EV_PROCS, what, data, THE_NON_VALUE);
}

// {Module, Function, Arity} of mfa, or 0 when unknown, in the 4 words at hp.
static Term mfa_tuple(Term* hp, const QrtsCodeMFA_* mfa)
{
    if (!mfa)
        return make_small(0);
    return qrts_tuple3(hp, mfa->module, mfa->function, make_small((Sint)mfa->arity));
}

void trace_sched(process* p, Term what)
{
    Term hp[4];
    trace_event(p, QRTS_PROC_LOCK_MAIN, p, QRTS_TRACE_FLAG_RUNNING, QRTS_TRACE_EV_RUNNING_PROCS, what,
                mfa_tuple(hp, p->current_mfa), THE_NON_VALUE);
}

// ---------------------------------------------------------------------------
// Spawn: the child inherits its parent's tracing where the parent's flags
// ask for it, then both report.

#define ON_SPAWN (QRTS_TRACE_FLAG_SET_ON_SPAWN | QRTS_TRACE_FLAG_SET_ON_FIRST_SPAWN)
#define ON_LINK (QRTS_TRACE_FLAG_SET_ON_LINK | QRTS_TRACE_FLAG_SET_ON_FIRST_LINK)

// The references of parent that set_on_spawn or set_on_first_spawn mark,
// and with linked those set_on_link or set_on_first_link mark, are copied
// to child. A first-time mark is spent: neither the parent nor the child
// keeps that pair of marks.
static void inherit_on_spawn(process* parent, process* child, bool linked)
{
    const Uint32 marks = linked ? ON_SPAWN | ON_LINK : ON_SPAWN;
    for (QrtsTracerRef* ref = parent->tracer_refs; ref; ref = ref->next) {
        if (!(ref->flags & marks) || !ref->session)
            continue;
        Uint32 flags = ref->flags & QRTS_TRACE_FLAGS;
        if (ref->flags & QRTS_TRACE_FLAG_SET_ON_FIRST_SPAWN) {
            flags &= ~(Uint32)ON_SPAWN;
            ref->flags &= ~(Uint32)ON_SPAWN;
        }
        if (linked && (ref->flags & QRTS_TRACE_FLAG_SET_ON_FIRST_LINK)) {
            flags &= ~(Uint32)ON_LINK;
            ref->flags &= ~(Uint32)ON_LINK;
        }
        QrtsTracerRef* child_ref = qrts_get_tracer_ref(child, ref->session);
        if (!child_ref)
            child_ref = qrts_new_tracer_ref(child, ref->session);
        child_ref->flags |= flags;
        qrts_tracer_update(&child_ref->tracer, ref->tracer);
    }
    qrts_sum_all_trace_flags(parent);
    qrts_sum_all_trace_flags(child);
}

void trace_spawn(process* parent, process* child, bool linked)
{
    // Relaxed: see qrts_change_new_procs_tracing.
    if (qthr_atomic_read(&qrts_new_procs_trace_cnt))
        qrts_trace_new_process(child);
    const bool sensitive = parent && (parent->trace_flags & QRTS_TRACE_FLAG_SENSITIVE);
    if (parent && !sensitive && (parent->trace_flags & (linked ? ON_SPAWN | ON_LINK : ON_SPAWN)))
        inherit_on_spawn(parent, child, linked);

    Term hp[4];
    Term mfa = qrts_tuple3(hp, child->arg_regs[0], child->arg_regs[1], child->arg_regs[2]);
    Term parent_id = parent ? parent->id : am_undefined;
    if (parent && (parent->trace_flags & QRTS_TRACE_FLAG_PROCS))
        trace_event(parent, QRTS_PROC_LOCKS_ALL, parent, QRTS_TRACE_FLAG_PROCS, QRTS_TRACE_EV_PROCS, am_spawn,
                    child->id, mfa);
    if (child->trace_flags & QRTS_TRACE_FLAG_PROCS)
        trace_event(nullptr, 0, child, QRTS_TRACE_FLAG_PROCS, QRTS_TRACE_EV_PROCS, am_spawned, parent_id, mfa);
}

// ---------------------------------------------------------------------------
// Garbage collection: {trace, P, gc_*, Info}, Info the collection
// information, built apart from the heap being collected.

bool qrts_gc_is_traced(process* p)
{
    return (p->trace_flags & (QRTS_TRACE_FLAG_GC | QRTS_TRACE_FLAG_SENSITIVE)) == QRTS_TRACE_FLAG_GC;
}

void qrts_trace_gc(process* p, Term what, Uint size)
{
    Uint words = 0;
    qrts_process_gc_info(p, &words, nullptr, 0, 0);
    Term* buf = (Term*)qrts_alloc(QRTS_ALC_T_TMP, (words ? words : 1) * sizeof(Term));
    Term* hp = buf;
    Term info = qrts_process_gc_info(p, nullptr, &hp, 0, 0);
    trace_event(p, QRTS_PROC_LOCK_MAIN, p, QRTS_TRACE_FLAG_GC, QRTS_TRACE_EV_GC, what, info, THE_NON_VALUE);
    qrts_free(QRTS_ALC_T_TMP, buf);
}

// ---------------------------------------------------------------------------
// Exit

void qrts_trace_exiting(process* p, Uint32 plocks, Term reason)
{
    trace_event(p, plocks, p, QRTS_TRACE_FLAG_PROCS, QRTS_TRACE_EV_PROCS, am_exit, reason, THE_NON_VALUE);
}

Sint qrts_tracer_refs_delete_dead(process* p) { return qrts_delete_unalive_trace_refs(p); }

void qrts_trace_exited(process* p) { qrts_delete_all_trace_refs(p); }

// The trace built-in functions: trace/3,4 switch trace flags of processes
// and the defaults of new ones, trace_info/2,3 report them, and sessions are
// created and destroyed. The classic forms work on the legacy session.
#include "drux/bif/qrts_bif.h"
#include "drux/db/qrts_db_match.h"
#include "drux/print/qrts_logger.h"
#include "drux/port/qrts_port.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/proc/qrts_ptab.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_ref.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_term_offheap.h"
#include "drux/thr/qrts_thr_progress.h"
#include "drux/trace/qrts_sys_msg.h"
#include "drux/tracing/qrts_breakpoints.h"
#include "drux/tracing/qrts_trace_bifs.h"
#include "drux/tracing/qrts_tracing.h"

// A tracer the call names, kept until the call ends.
struct GivenTracer {
    Term cell[2];
    QrtsTracer tracer = NIL;
};

// The flag list: a proper list of flag atoms and {tracer, ...} tuples (not
// for a session with a tracer of its own), the last tracer winning. False
// for anything else.
static bool parse_flag_list(QrtsTraceSession* s, Term list, Uint32* mask, GivenTracer* given)
{
    *mask = 0;
    for (; is_list(list); list = CDR(list_val(list))) {
        Term flag = CAR(list_val(list));
        if (is_atom(flag)) {
            Uint32 bit = qrts_trace_flag2bit(flag);
            if (!bit)
                return false;
            *mask |= bit;
        } else if (is_tuple(flag) && s->tracer == NIL) {
            if (!qrts_term_to_tracer(am_tracer, flag, given->cell, &given->tracer))
                return false;
        } else {
            return false;
        }
    }
    return is_nil(list);
}

// Messages already queued pass the receive trace: the process handles its
// signals before it reads one. A port has no queue of its own.
static void receive_traced(process* t)
{
    if ((qrts_proc_read_state(t) & QRTS_PSFLG_MSG_SIG_IN_Q) && !(qrts_proc_read_state(t) & QRTS_PSFLG_ACTIVE))
        qrts_schedule_process(t, qrts_proc_read_state(t), 0);
}

static void receive_traced(Port*) {}

// The core of trace/3,4 for one process whose locks are all held, or one
// locked port: 0 when done, 1 when another enabled tracer of the session
// traces it.
template <class T>
static int set_tracee_session_flags(QrtsTraceSession* s, QrtsTracer tracer, T* t, bool on, Uint32 flags)
{
    QrtsTracerRef* ref = qrts_get_tracer_ref(t, s);
    if (!ref) {
        if (!on)
            return 0;
        ref = qrts_new_tracer_ref(t, s);
    }
    if (on) {
        if (ref->tracer != NIL && (ref->flags & QRTS_TRACE_FLAGS) && !qrts_tracer_equal(ref->tracer, tracer) &&
            qrts_is_tracer_enabled(ref->tracer, t->id))
            return 1;
        ref->flags |= flags;
        if (flags & QRTS_TRACE_FLAG_RECEIVE)
            receive_traced(t);
    } else {
        ref->flags &= ~flags;
    }
    qrts_sum_all_trace_flags(t);
    if (!(ref->flags & QRTS_TRACE_FLAGS)) {
        qrts_delete_tracer_ref(t, ref);
        return 0;
    }
    if (tracer != NIL && !qrts_tracer_equal(ref->tracer, tracer))
        qrts_tracer_update(&ref->tracer, tracer);
    return 0;
}

// The tracee atoms: which tables they visit and which defaults they change.
struct TraceeAtom {
    Term atom;
    bool procs, ports, new_procs, new_ports;
};

static const TraceeAtom tracee_atoms[] = {
    {am_processes, true, false, true, false},
    {am_existing_processes, true, false, false, false},
    {am_new_processes, false, false, true, false},
    {am_ports, false, true, false, true},
    {am_existing_ports, false, true, false, false},
    {am_new_ports, false, false, false, true},
    {am_all, true, true, true, true},
    {am_existing, true, true, false, false},
    {am_new, false, false, true, true},
};

static const TraceeAtom* tracee_atom(Term tracee)
{
    for (const TraceeAtom& t : tracee_atoms)
        if (t.atom == tracee)
            return &t;
    return nullptr;
}


static Term trace_session_flags(process* p, QrtsTraceSession* s, Term tracee, Term how, Term list)
{
    Uint32 mask;
    GivenTracer given;
    if (!parse_flag_list(s, list, &mask, &given))
        return qrts_bif_badarg_cause(p, am_badopt);
    if (how != am_true && how != am_false)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    const bool on = how == am_true;
    QrtsTracer tracer = given.tracer;
    if (on && tracer == NIL)
        tracer = s->tracer != NIL ? s->tracer : p->id;

    const Uint32 proc_flags = mask & QRTS_TRACE_PROC_FLAGS;
    const Uint32 port_flags = mask & QRTS_TRACE_PORT_FLAGS;
    int conflict;
    if (is_internal_pid(tracee)) {
        process* t = qrts_pid2proc(p, QRTS_PROC_LOCK_MAIN, tracee, QRTS_PROC_LOCKS_ALL);
        if (!t)
            return qrts_bif_fail(p, QRTS_FREASON_BADARG);
        conflict = set_tracee_session_flags(s, tracer, t, on, proc_flags);
        qrts_proc_unlock(t, t == p ? QRTS_PROC_LOCKS_ALL & ~QRTS_PROC_LOCK_MAIN : QRTS_PROC_LOCKS_ALL);
    } else if (is_internal_port(tracee)) {
        Port* t = qrts_port_lookup_lock_open(tracee);
        if (!t)
            return qrts_bif_fail(p, QRTS_FREASON_BADARG);
        conflict = set_tracee_session_flags(s, tracer, t, on, port_flags);
        qrts_port_unlock(t);
    } else {
        const TraceeAtom* ta = is_atom(tracee) ? tracee_atom(tracee) : nullptr;
        if (!ta)
            return qrts_bif_fail(p, QRTS_FREASON_BADARG);
        Sint count = 0;
        const bool procs = ta->procs && (mask & (QRTS_TRACE_PROC_ONLY_FLAGS | QRTS_TRACE_COMMON_FLAGS));
        const bool ports = ta->ports && (mask & (QRTS_TRACE_PORT_ONLY_FLAGS | QRTS_TRACE_COMMON_FLAGS));
        if (procs || ports) {
            // No scheduler runs a process or a port meanwhile: each one's
            // locks are had at once, one at a time.
            qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
            qrts_thr_progress_block();
            qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
            for (Uint ix = 0; procs && ix < qrts_ptab_max(&qrts_proc); ix++) {
                QrtsPTabElement* el = qrts_ptab_pix2intptr_acqb(&qrts_proc, ix);
                if (!el || el == qrts_proc.fixed.invalid_element)
                    continue;
                process* t = (process*)el;
                Uint32 locks = t == p ? QRTS_PROC_LOCKS_ALL & ~QRTS_PROC_LOCK_MAIN : QRTS_PROC_LOCKS_ALL;
                qrts_proc_lock(t, locks);
                if (!set_tracee_session_flags(s, tracer, t, on, proc_flags))
                    count++;
                qrts_proc_unlock(t, locks);
            }
            for (Uint ix = 0; ports && ix < qrts_ptab_max(&qrts_port); ix++) {
                QrtsPTabElement* el = qrts_ptab_pix2intptr_acqb(&qrts_port, ix);
                if (!el || el == qrts_port.fixed.invalid_element)
                    continue;
                Port* t = (Port*)el;
                if (qrts_port_state(t) & (QRTS_PORT_SFLG_FREE | QRTS_PORT_SFLG_INITIALIZING))
                    continue;
                qrts_port_lock(t);
                if (!set_tracee_session_flags(s, tracer, t, on, port_flags))
                    count++;
                qrts_port_unlock(t);
            }
            qrts_thr_progress_unblock();
        }
        if (ta->new_procs && proc_flags)
            qrts_change_new_procs_tracing(s, on, proc_flags, tracer);
        if (ta->new_ports && port_flags)
            qrts_change_new_ports_tracing(s, on, port_flags, tracer);
        return make_small(count);
    }
    if (conflict) {
        qrts_send_error_to_logger_str(p->group_leader, "** can only have one tracer per process\n");
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    }
    return make_small(1);
}

Term qrts_internal_trace_3(process* p, Term* args, QrtsCodePtr I)
{
    return trace_session_flags(p, &qrts_trace_session_0, args[0], args[1], args[2]);
}

Term qrts_internal_trace_4(process* p, Term* args, QrtsCodePtr I)
{
    QrtsTraceSession* s = qrts_lookup_trace_session(args[0], false);
    if (!s)
        return qrts_bif_badarg_cause(p, am_session);
    Term result = trace_session_flags(p, s, args[1], args[2], args[3]);
    qrts_deref_trace_session(s);
    return result;
}

// ---------------------------------------------------------------------------
// trace_info

// The flag atoms of flags, each put in front in the order of the flag list.
static Term build_flag_list(process* p, Uint32 flags)
{
    Uint n = 0;
#define QRTS_TRACE_FLAG_COUNT(bit, name) n += (flags & bit) ? 1 : 0;
    QRTS_TRACE_FLAG_LIST(QRTS_TRACE_FLAG_COUNT)
#undef QRTS_TRACE_FLAG_COUNT
    Term* hp = qrts_halloc(p, 2 * n, 0);
    Term list = NIL;
#define QRTS_TRACE_FLAG_CONS(bit, name) \
    if (flags & bit) {                  \
        list = CONS(hp, am_##name, list); \
        hp += 2;                        \
    }
    QRTS_TRACE_FLAG_LIST(QRTS_TRACE_FLAG_CONS)
#undef QRTS_TRACE_FLAG_CONS
    return list;
}

static Term info_pair(process* p, Term item, Term value)
{
    Term* hp = qrts_halloc(p, 3, 0);
    return qrts_tuple2(hp, item, value);
}

// flags or tracer of one session's tracing: flags and tracer as they stand.
static Term flags_or_tracer(process* p, Term item, Uint32 flags, QrtsTracer tracer)
{
    if (item == am_flags)
        return info_pair(p, am_flags, build_flag_list(p, flags & QRTS_TRACE_FLAGS));
    if (tracer == NIL)
        return info_pair(p, am_tracer, NIL);
    return info_pair(p, am_tracer, qrts_tracer_to_term(p, tracer));
}

// flags or tracer of a process or port, whose locks are held, in s.
template <class T>
static Term tracee_info(process* p, QrtsTraceSession* s, T* t, Term item)
{
    const QrtsTracerRef* ref = qrts_get_tracer_ref(t, s);
    return ref ? flags_or_tracer(p, item, ref->flags, ref->tracer) : flags_or_tracer(p, item, 0, NIL);
}

static Term trace_info_impl(process* p, QrtsTraceSession* s, Term tracee, Term item)
{
    if (is_tuple_arity(tracee, 3) && is_atom(tuple_val(tracee)[1]) && is_atom(tuple_val(tracee)[2]) &&
        is_small(tuple_val(tracee)[3])) {
        Term result = qrts_trace_info_function(p, s, tracee, item);
        return result == THE_NON_VALUE ? qrts_bif_fail(p, QRTS_FREASON_BADARG) : result;
    }
    if (tracee == am_on_load) {
        Term result = qrts_trace_info_on_load(p, s, item);
        return result == THE_NON_VALUE ? qrts_bif_fail(p, QRTS_FREASON_BADARG) : result;
    }
    if (tracee == am_send || tracee == am_receive) {
        if (item != am_match_spec)
            return qrts_bif_fail(p, QRTS_FREASON_BADARG);
        const Sint off = tracee == am_send ? QRTS_TRACE_PATTERN_SEND_OFF : QRTS_TRACE_PATTERN_RECEIVE_OFF;
        // Relaxed: see the session's patterns_off. The program read here
        // stays alive while this call runs: a new pattern replaces it with
        // thread progress blocked, which waits for this scheduler, and
        // releases it only after.
        if (qthr_atomic_read(&s->patterns_off) & off)
            return info_pair(p, am_match_spec, am_false);
        MagicBinary* prog = tracee == am_send ? s->send_ms : s->receive_ms;
        Term ms = prog ? copy_object_x(qrts_match_set_get_source(prog), p, 0) : am_true;
        return info_pair(p, am_match_spec, ms);
    }
    if (item != am_flags && item != am_tracer)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    if (is_internal_pid(tracee)) {
        process* t = qrts_pid2proc(p, QRTS_PROC_LOCK_MAIN, tracee, QRTS_PROC_LOCKS_ALL);
        if (!t)
            return am_undefined;
        Term result = tracee_info(p, s, t, item);
        qrts_proc_unlock(t, t == p ? QRTS_PROC_LOCKS_ALL & ~QRTS_PROC_LOCK_MAIN : QRTS_PROC_LOCKS_ALL);
        return result;
    }
    if (is_internal_port(tracee)) {
        Port* t = qrts_port_lookup_lock_open(tracee);
        if (!t)
            return am_undefined;
        Term result = tracee_info(p, s, t, item);
        qrts_port_unlock(t);
        return result;
    }
    if (tracee == am_new || tracee == am_new_processes || tracee == am_new_ports) {
        Uint32 flags;
        QrtsTracer tracer;
        (tracee == am_new_ports ? qrts_get_new_port_tracing : qrts_get_new_proc_tracing)(s, &flags, &tracer);
        Term result = flags_or_tracer(p, item, flags, tracer);
        qrts_tracer_update(&tracer, NIL);
        return result;
    }
    return qrts_bif_fail(p, QRTS_FREASON_BADARG);
}

Term trace_info_2(process* p, Term* args, QrtsCodePtr I)
{
    return trace_info_impl(p, &qrts_trace_session_0, args[0], args[1]);
}

Term qrts_internal_trace_info_3(process* p, Term* args, QrtsCodePtr I)
{
    QrtsTraceSession* s = qrts_lookup_trace_session(args[0], false);
    if (!s)
        return qrts_bif_badarg_cause(p, am_session);
    Term result = trace_info_impl(p, s, args[1], args[2]);
    qrts_deref_trace_session(s);
    return result;
}

// ---------------------------------------------------------------------------
// Sessions

Term qrts_internal_trace_session_create_3(process* p, Term* args, QrtsCodePtr I)
{
    Term name = args[0], tracer_term = args[1], opts = args[2];
    if (!is_atom(name) || !is_nil(opts))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    GivenTracer given;
    if (tracer_term != am_undefined && !qrts_term_to_tracer(NIL, tracer_term, given.cell, &given.tracer))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    return qrts_trace_session_create(p, name, given.tracer);
}

Term qrts_internal_trace_session_destroy_1(process* p, Term* args, QrtsCodePtr I)
{
    QrtsTraceSession* s = qrts_lookup_trace_session(args[0], true);
    if (!s)
        return qrts_bif_badarg_cause(p, am_badopt);
    // Its records go with it: no breakpoint keeps a destroyed session.
    Term result = qrts_trace_session_destroy(s)
                      ? qrts_clear_session_breakpoints(p, s, BIF_qrts_internal_trace_session_destroy_1, args)
                      : am_false;
    qrts_deref_trace_session(s);
    return result;
}

// ---------------------------------------------------------------------------
// trace_delivered

Term trace_delivered_1(process* p, Term* args, QrtsCodePtr I)
{
    Term tracee = args[0];
    if (tracee != am_all && !is_internal_pid(tracee))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    Term ref = qrts_make_ref(p);
    // Trace messages go to their tracers as the events happen: the answer
    // comes after every one sent before this call, through the dispatcher
    // that queues it behind them.
    HeapFragment* bp = new_message_buffer(REF_THING_SIZE + 4);
    Term* hp = bp->mem;
    Term ref_copy = copy_struct(ref, REF_THING_SIZE, &hp, &bp->off_heap);
    Term msg = qrts_tuple3(hp, am_trace_delivered, tracee, ref_copy);
    qrts_send_sys_msg_proc(p->id, p->id, msg, bp);
    return ref;
}

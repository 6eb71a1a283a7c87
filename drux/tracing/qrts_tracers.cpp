// Tracers: the tracer modules' callbacks, tracers as programs give and see
// them, the gate of every event and the call that delivers one.
#include <algorithm>
#include <cstring>

#include "drux/code/qrts_code_deps.h"
#include "drux/code/qrts_code_ix.h"
#include "drux/code/qrts_module.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/nif/qrts_nif_env.h"
#include "drux/nif/qrts_nif_load.h"
#include "drux/proc/qrts_aux_work.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_term_build.h"
#include "drux/tracing/qrts_tracing.h"
#include "drux/tracing/qrts_tracing_internal.h"
#include "sys/posix/qrts_exit.h"

// ---------------------------------------------------------------------------
// The tracer modules' callbacks: a cache keyed by module, dropped whole when
// code with native functions is loaded or purged. Entries are never changed;
// a dropped one goes after thread progress, so an event that found it may
// call through it until it passes a thread-progress point.

#define TRACER_CALLBACKS 18

struct TracerNif {
    TracerNif* next;
    Term module;
    qmb_module_nif* nif;
    const QmbNifFunc* callbacks[TRACER_CALLBACKS];
    QrtsThrPrgrLaterOp release;
};

// Slot 0 trace/5, 1 enabled/3, 2..9 trace_<kind>/5 and 10..17
// enabled_<kind>/3 for the kinds of QrtsTraceEventKind.
static const char* const callback_names[TRACER_CALLBACKS] = {
    "trace",
    "enabled",
    "trace_send",
    "trace_receive",
    "trace_call",
    "trace_running_procs",
    "trace_running_ports",
    "trace_garbage_collection",
    "trace_procs",
    "trace_ports",
    "enabled_send",
    "enabled_receive",
    "enabled_call",
    "enabled_running_procs",
    "enabled_running_ports",
    "enabled_garbage_collection",
    "enabled_procs",
    "enabled_ports",
};

static qthr_rwmutex tracer_hash_lock;
static TracerNif* tracer_hash;

static void tracer_nif_free(void* arg) { qrts_free(QRTS_ALC_T_TRACER_NIF, arg); }

void qrts_tracer_nif_clear(void)
{
    qthr_rwmutex_rwlock(&tracer_hash_lock);
    TracerNif* list = tracer_hash;
    tracer_hash = nullptr;
    qthr_rwmutex_rwunlock(&tracer_hash_lock);
    while (list) {
        TracerNif* next = list->next;
        qrts_schedule_thr_prgr_later_op(tracer_nif_free, list, &list->release);
        list = next;
    }
}

static const TracerNif* find_tracer_module_callbacks(QrtsTracer tracer)
{
    if (tracer == NIL)
        return nullptr;
    Term module = qrts_tracer_module(tracer);
    qthr_rwmutex_rlock(&tracer_hash_lock);
    for (TracerNif* tn = tracer_hash; tn; tn = tn->next)
        if (tn->module == module) {
            qthr_rwmutex_runlock(&tracer_hash_lock);
            return tn;
        }
    qthr_rwmutex_runlock(&tracer_hash_lock);

    QrtsModule* mod = qrts_get_module(module, qrts_active_code_ix());
    if (!mod || !mod->curr.nif)
        return nullptr;
    QmbNifFunc* funcs;
    int n = qrts_nif_get_funcs(mod->curr.nif, &funcs);
    TracerNif found = {};
    found.module = module;
    found.nif = mod->curr.nif;
    for (int i = 0; i < n; i++)
        for (int slot = 0; slot < TRACER_CALLBACKS; slot++)
            if ((int)funcs[i].arity == (slot == 1 || slot >= 10 ? 3 : 5) &&
                !strcmp(funcs[i].name, callback_names[slot]))
                found.callbacks[slot] = &funcs[i];
    if (!found.callbacks[0] || !found.callbacks[1])
        return nullptr;

    qthr_rwmutex_rwlock(&tracer_hash_lock);
    for (TracerNif* tn = tracer_hash; tn; tn = tn->next)
        if (tn->module == module) {
            qthr_rwmutex_rwunlock(&tracer_hash_lock);
            return tn;
        }
    TracerNif* tn = (TracerNif*)qrts_alloc(QRTS_ALC_T_TRACER_NIF, sizeof(TracerNif));
    *tn = found;
    tn->next = tracer_hash;
    tracer_hash = tn;
    qthr_rwmutex_rwunlock(&tracer_hash_lock);
    return tn;
}

void qrts_init_tracer_cache(void) { qrts_tracing_init_rwmutex(&tracer_hash_lock, QTHR_LOCK_RANK_TRACER_HASH); }

// ---------------------------------------------------------------------------
// Tracers as programs give and see them

bool qrts_term_to_tracer(Term key, Term term, Term cell[2], QrtsTracer* tracer)
{
    // A port is the built-in tracer module's state as a pid is, but only a
    // pid stands alone as a tracer value.
    Term t;
    if (is_internal_pid(term)) {
        t = term;
    } else if (is_internal_port(term)) {
        t = CONS(cell, am_qmb_tracer, term);
    } else if (key != NIL && is_tuple_arity(term, 3) && tuple_val(term)[1] == key && is_atom(tuple_val(term)[2])) {
        t = CONS(cell, tuple_val(term)[2], tuple_val(term)[3]);
    } else if (key != NIL && is_tuple_arity(term, 2) && tuple_val(term)[1] == key &&
               is_internal_pid(tuple_val(term)[2])) {
        t = tuple_val(term)[2];
    } else if (key != NIL && is_tuple_arity(term, 2) && tuple_val(term)[1] == key &&
               is_internal_port(tuple_val(term)[2])) {
        t = CONS(cell, am_qmb_tracer, tuple_val(term)[2]);
    } else if (key == NIL && is_tuple_arity(term, 2) && is_atom(tuple_val(term)[1])) {
        t = CONS(cell, tuple_val(term)[1], tuple_val(term)[2]);
    } else {
        return false;
    }
    if (is_list(t) && CAR(list_val(t)) == am_qmb_tracer && is_internal_pid(CDR(list_val(t))))
        t = CDR(list_val(t));
    if (!find_tracer_module_callbacks(t))
        return false;
    *tracer = t;
    return true;
}

Term qrts_tracer_to_term(process* p, QrtsTracer tracer)
{
    if (tracer == NIL)
        return am_false;
    if (!is_list(tracer))
        return tracer;
    Term module = qrts_tracer_module(tracer), state = qrts_tracer_state(tracer);
    Uint words = is_immed(state) ? 0 : size_object(state);
    Term* hp = qrts_halloc(p, words + 3, 0);
    if (words)
        state = copy_struct(state, words, &hp, &p->off_heap);
    if (module == am_qmb_tracer)
        return state;
    return qrts_tuple2(hp, module, state);
}

// ---------------------------------------------------------------------------
// The gate

// Calls enabled_<kind>/3, else enabled/3, of tn: trace, discard, remove or
// anything else.
static Term ask_enabled(const TracerNif* tn, process* tracee, int kind, Term tag, QrtsTracer tracer, Term id)
{
    const QmbNifFunc* fn = kind ? tn->callbacks[kind + 8] : nullptr;
    if (!fn)
        fn = tn->callbacks[1];
    const Term args[3] = {tag, qrts_tracer_state(tracer), id};
    return qrts_nif_call_function(nullptr, tracee, tn->nif, fn, 3, args);
}

bool qrts_is_tracer_enabled(QrtsTracer tracer, Term tracee)
{
    const TracerNif* tn = find_tracer_module_callbacks(tracer);
    return tn && ask_enabled(tn, nullptr, 0, am_trace_status, tracer, tracee) != am_remove;
}

static bool on_normal_scheduler(void)
{
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    return esdp && esdp->type == QRTS_SCHED_TYPE_NORMAL;
}

// Drops ref of p, which is the caller on its own normal scheduler holding
// c_p_locks (the main lock among them). The other locks are taken for the
// change: tried first, else in order after letting go of all but the main
// lock; the caller finds its locks as they were.
static void detach_tracer_ref(process* p, Uint32 c_p_locks, QrtsTracerRef* ref)
{
    const Uint32 others = QRTS_PROC_LOCKS_ALL & ~QRTS_PROC_LOCK_MAIN;
    Uint32 taken = QRTS_PROC_LOCKS_ALL & ~c_p_locks;
    bool relocked = false;
    if (taken && qrts_proc_trylock(p, taken) != 0) {
        qrts_proc_unlock(p, c_p_locks & others);
        qrts_proc_lock(p, others);
        relocked = true;
    }
    qrts_delete_tracer_ref(p, ref);
    if (relocked) {
        qrts_proc_unlock(p, others);
        qrts_proc_lock(p, c_p_locks & others);
    } else if (taken) {
        qrts_proc_unlock(p, taken);
    }
}

// The gate's question to ref's tracer about the tracee id (tracee: its
// process, null for a port): 1 deliver, 0 do not, -1 do not and detach
// the ref where that may be done.
static int ask_gate(process* tracee, Term id, QrtsTracerRef* ref, int kind, Term tag)
{
    QrtsTraceSession* session = ref->session;
    // Acquire: see the session as it was cleared before it died.
    if (session && qthr_atomic_read_acqb(&session->state) == QRTS_TRACE_SESSION_ALIVE) {
        const TracerNif* tn = find_tracer_module_callbacks(ref->tracer);
        if (tn) {
            Term answer = ask_enabled(tn, tracee, kind, tag, ref->tracer, id);
            if (tag == am_trace_status && answer != am_remove)
                return 1;
            if (answer == am_discard)
                return 0;
            if (answer == am_trace)
                return 1;
        } else if (tag != am_trace_status) {
            return 0;
        }
    }
    return -1;
}

bool qrts_is_tracer_ref_enabled(process* c_p, Uint32 c_p_locks, process* p, QrtsTracerRef* ref, int kind,
                                Term tag)
{
    int answer = ask_gate(p, p->id, ref, kind, tag);
    if (answer >= 0)
        return answer;
    if (c_p == p && (c_p_locks & QRTS_PROC_LOCK_MAIN) && on_normal_scheduler())
        detach_tracer_ref(p, c_p_locks, ref);
    return false;
}

bool qrts_is_tracer_ref_enabled(Port* prt, QrtsTracerRef* ref, int kind, Term tag)
{
    int answer = ask_gate(nullptr, prt->id, ref, kind, tag);
    if (answer >= 0)
        return answer;
    if (on_normal_scheduler())
        qrts_delete_tracer_ref(prt, ref);
    return false;
}

// ---------------------------------------------------------------------------
// Delivery

bool qrts_tracer_wants(QrtsTracer tracer, Term tag, Term tracee)
{
    const TracerNif* tn = find_tracer_module_callbacks(tracer);
    return tn && ask_enabled(tn, nullptr, 0, tag, tracer, tracee) == am_trace;
}

void qrts_send_to_tracer(process* p, QrtsTracer tracer, Uint32 flags, int kind, Term tag, Term tracee, Term msg,
                         Term extra, Term ms_result)
{
    const TracerNif* tn = find_tracer_module_callbacks(tracer);
    if (!tn)
        return;
    const QmbNifFunc* fn = tn->callbacks[kind];
    if (!fn)
        fn = tn->callbacks[0];

    // The options map, a flatmap whose keys (atoms) go in the order of their
    // words; every term in it outlives the call.
    Term keys[4], values[4];
    Uint n = 0;
    if (extra != THE_NON_VALUE) {
        keys[n] = am_extra;
        values[n++] = extra;
    }
    if (ms_result != THE_NON_VALUE) {
        keys[n] = am_match_spec_result;
        values[n++] = ms_result;
    }
    if (flags & QRTS_TRACE_FLAG_SCHEDULER_ID) {
        QrtsSchedulerData* esdp = qrts_get_scheduler_data();
        keys[n] = am_scheduler_id;
        values[n++] = make_small(esdp ? (Sint)esdp->no : 0);
    }
    if (flags & QRTS_TRACE_TIMESTAMP_FLAGS) {
        keys[n] = am_timestamp;
        // The first of the three bits that is set names the kind.
        values[n++] = (flags & QRTS_TRACE_FLAG_TIMESTAMP)                    ? am_timestamp
                      : (flags & QRTS_TRACE_FLAG_STRICT_MONOTONIC_TIMESTAMP) ? am_strict_monotonic
                                                                             : am_monotonic;
    }
    for (Uint i = 1; i < n; i++)
        for (Uint j = i; j > 0 && keys[j] < keys[j - 1]; j--) {
            std::swap(keys[j], keys[j - 1]);
            std::swap(values[j], values[j - 1]);
        }
    Term key_tuple[5], map[3 + 4];
    key_tuple[0] = make_arityval(n);
    map[0] = MAP_HEADER_FLATMAP;
    map[1] = n;
    map[2] = make_boxed(key_tuple);
    for (Uint i = 0; i < n; i++) {
        key_tuple[1 + i] = keys[i];
        map[3 + i] = values[i];
    }
    const Term args[5] = {tag, qrts_tracer_state(tracer), tracee, msg, make_boxed(map)};
    qrts_nif_call_function(nullptr, p, tn->nif, fn, 5, args);
}

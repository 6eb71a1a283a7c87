// Trace sessions: the legacy one and those in magic binaries, their handles,
// and their defaults for new processes and ports.
#include "drux/bits/qrts_binary.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/term/qrts_term_build.h"
#include "drux/tracing/qrts_tracing.h"
#include "drux/tracing/qrts_tracing_internal.h"
#include "sys/posix/qrts_exit.h"
#include "threads/include/internal/qthr_mutex.h"

// The session list and the weak-id counter; the new-process defaults of
// every session. When both are taken, the list's lock comes first.
static qthr_rwmutex session_list_lock;
qthr_rwmutex qrts_sys_trace_lock;
static Sint next_weak_id;

void qrts_tracing_init_rwmutex(qthr_rwmutex* lock, qthr_lock_rank rank)
{
    qthr_rwmutex_opt opt = QTHR_RWMUTEX_OPT_DEFAULT_INITER;
    opt.type = QTHR_RWMUTEX_TYPE_FREQUENT_READ;
    opt.lived = QTHR_RWMUTEX_LONG_LIVED;
    opt.rank = rank;
    if (int res = qthr_rwmutex_init_opt(lock, &opt))
        qrts_thr_fatal_error(res, "initialize rwmutex");
}

static void init_trace_session(QrtsTraceSession* s, QrtsTracer tracer, Term name)
{
    s->next = s->prev = nullptr;
    qthr_atomic_init(&s->state, QRTS_TRACE_SESSION_ALIVE);
    s->tracer = NIL;
    qrts_tracer_update(&s->tracer, tracer);
    s->name = name;
    s->new_procs = s->new_ports = QrtsTraceDefault{0, NIL};
    qthr_atomic_init(&s->patterns_off, 0);
    s->send_ms = s->receive_ms = nullptr;
    qthr_atomic_init(&s->on_load, 0);
    s->monitor = QrtsSysMonitorSettings{};
    if (s == &qrts_trace_session_0) {
        s->weak_id = am_default;
        return;
    }
    qthr_rwmutex_rwlock(&session_list_lock);
    s->weak_id = make_small(next_weak_id++);
    QrtsTraceSession* head = &qrts_trace_session_0;
    s->prev = head;
    s->next = head->next;
    if (head->next)
        head->next->prev = s;
    head->next = s;
    qthr_rwmutex_rwunlock(&session_list_lock);
}

// ---------------------------------------------------------------------------
// Start-up

void qrts_init_tracing(void)
{
    qrts_tracing_init_rwmutex(&session_list_lock, QTHR_LOCK_RANK_TRACE_SESSION_LIST);
    qrts_tracing_init_rwmutex(&qrts_sys_trace_lock, QTHR_LOCK_RANK_SYS_TRACE);
    qrts_init_tracer_cache();
    init_trace_session(&qrts_trace_session_0, NIL, am_legacy);
}

// ---------------------------------------------------------------------------
// Sessions in magic binaries

// The last reference to a session went: one still alive is destroyed, then
// freed with its binary.
static int trace_session_destructor(Binary* bin)
{
    QrtsTraceSession* s = (QrtsTraceSession*)qrts_magic_bin_data(qrts_binary_as_magic(bin));
    qrts_trace_session_destroy(s);
    qrts_tracer_update(&s->tracer, NIL);
    for (MagicBinary* ms : {s->send_ms, s->receive_ms})
        if (ms)
            qrts_bin_release(qrts_magic_binary_as_binary(ms));
    return 1;
}

static bool session_alive(QrtsTraceSession* s)
{
    // Acquire: what was cleared before the state changed is seen cleared.
    return qthr_atomic_read_acqb(&s->state) == QRTS_TRACE_SESSION_ALIVE;
}

QrtsTraceSession* qrts_lookup_trace_session(Term handle, bool allow_dead)
{
    if (!is_tuple_arity(handle, 2))
        return nullptr;
    Term first = tuple_val(handle)[1], second = tuple_val(handle)[2];
    if (is_atom(first) && is_small(second)) {
        QrtsTraceSession* found = nullptr;
        qthr_rwmutex_rlock(&session_list_lock);
        for (QrtsTraceSession* s = qrts_trace_session_0.next; s; s = s->next)
            if (s->name == first && s->weak_id == second) {
                // A count of 0: the session is being freed.
                std::atomic<Sint64>& refc = qrts_trace_session_binary(s)->refc;
                Sint64 n = refc.load(std::memory_order_relaxed);
                while (n > 0 && !refc.compare_exchange_weak(n, n + 1, std::memory_order_relaxed))
                    ;
                if (n > 0)
                    found = s;
                break;
            }
        qthr_rwmutex_runlock(&session_list_lock);
        if (found && !allow_dead && !session_alive(found)) {
            qrts_deref_trace_session(found);
            return nullptr;
        }
        return found;
    }
    QrtsTraceSession* s = (QrtsTraceSession*)qrts_magic_ref_data_of(first, trace_session_destructor);
    if (!s || !is_tuple_arity(second, 2) || tuple_val(second)[1] != s->name || tuple_val(second)[2] != s->weak_id)
        return nullptr;
    if (!allow_dead && !session_alive(s))
        return nullptr;
    qrts_ref_trace_session(s);
    return s;
}

Term qrts_make_trace_session_weak_ref(QrtsTraceSession* s, Term** hpp)
{
    Term t = qrts_tuple2(*hpp, s->name, s->weak_id);
    *hpp += 3;
    return t;
}

Term qrts_trace_session_create(process* p, Term name, QrtsTracer tracer)
{
    MagicBinary* mb = qrts_create_magic_binary(sizeof(QrtsTraceSession), trace_session_destructor);
    QrtsTraceSession* s = (QrtsTraceSession*)qrts_magic_bin_data(mb);
    init_trace_session(s, tracer, name);
    Term* hp = qrts_halloc(p, MAGIC_REF_THING_SIZE + 6, 0);
    Term ref = qrts_mk_magic_ref(&hp, &p->off_heap, mb);
    Term weak = qrts_make_trace_session_weak_ref(s, &hp);
    return qrts_tuple2(hp, ref, weak);
}

bool qrts_trace_session_destroy(QrtsTraceSession* s)
{
    if (qthr_atomic_cmpxchg_mb(&s->state, QRTS_TRACE_SESSION_DESTROYING, QRTS_TRACE_SESSION_ALIVE) !=
        QRTS_TRACE_SESSION_ALIVE)
        return false;
    qthr_rwmutex_rwlock(&session_list_lock);
    if (s->prev)
        s->prev->next = s->next;
    if (s->next)
        s->next->prev = s->prev;
    s->next = s->prev = nullptr;
    qthr_rwmutex_rwunlock(&session_list_lock);
    qrts_change_new_procs_tracing(s, false, ~(Uint32)0, NIL);
    qrts_change_new_ports_tracing(s, false, ~(Uint32)0, NIL);
    // Release: the clearing above is seen by whoever sees the state.
    qthr_atomic_set_relb(&s->state, QRTS_TRACE_SESSION_DESTROYED);
    return true;
}

// ---------------------------------------------------------------------------
// Defaults for new processes and ports

qthr_atomic qrts_new_procs_trace_cnt;
qthr_atomic qrts_new_ports_trace_cnt;

// on ORs flags into the default d, off clears them; the tracer is replaced
// when it differs; a default without tracee flags loses its tracer. count:
// the number of defaults of its kind with a tracer.
static void change_default(QrtsTraceDefault* d, qthr_atomic* count, bool on, Uint32 flags, QrtsTracer tracer)
{
    qthr_rwmutex_rwlock(&qrts_sys_trace_lock);
    bool had = d->tracer != NIL;
    if (on)
        d->flags |= flags;
    else
        d->flags &= ~flags;
    if (tracer != NIL && !qrts_tracer_equal(d->tracer, tracer))
        qrts_tracer_update(&d->tracer, tracer);
    if (!(d->flags & QRTS_TRACE_FLAGS))
        qrts_tracer_update(&d->tracer, NIL);
    bool has = d->tracer != NIL;
    // Spawns and port opens test the count without a lock: a change seen
    // late only delays the default by one of them, as one racing with
    // trace/3 may.
    if (has && !had)
        qthr_atomic_inc(count);
    else if (had && !has)
        qthr_atomic_dec(count);
    qthr_rwmutex_rwunlock(&qrts_sys_trace_lock);
}

void qrts_change_new_procs_tracing(QrtsTraceSession* s, bool on, Uint32 flags, QrtsTracer tracer)
{
    change_default(&s->new_procs, &qrts_new_procs_trace_cnt, on, flags, tracer);
}

void qrts_change_new_ports_tracing(QrtsTraceSession* s, bool on, Uint32 flags, QrtsTracer tracer)
{
    change_default(&s->new_ports, &qrts_new_ports_trace_cnt, on, flags, tracer);
}

static void get_default(const QrtsTraceDefault* d, Uint32* flags, QrtsTracer* tracer)
{
    qthr_rwmutex_rlock(&qrts_sys_trace_lock);
    *flags = d->flags;
    *tracer = NIL;
    qrts_tracer_update(tracer, d->tracer);
    qthr_rwmutex_runlock(&qrts_sys_trace_lock);
}

void qrts_get_new_proc_tracing(QrtsTraceSession* s, Uint32* flags, QrtsTracer* tracer)
{
    get_default(&s->new_procs, flags, tracer);
}

void qrts_get_new_port_tracing(QrtsTraceSession* s, Uint32* flags, QrtsTracer* tracer)
{
    get_default(&s->new_ports, flags, tracer);
}

// Gives t a reference for every session whose default (of t's kind: the
// member d) has a tracer.
template <class T>
static void apply_defaults(T* t, QrtsTraceDefault QrtsTraceSession::*d)
{
    qthr_rwmutex_rlock(&session_list_lock);
    qthr_rwmutex_rlock(&qrts_sys_trace_lock);
    for (QrtsTraceSession* s = &qrts_trace_session_0; s; s = s->next) {
        const QrtsTraceDefault* def = &(s->*d);
        if (!(def->flags & QRTS_TRACE_FLAGS) || def->tracer == NIL)
            continue;
        QrtsTracerRef* ref = qrts_new_tracer_ref(t, s);
        ref->flags |= def->flags;
        qrts_tracer_update(&ref->tracer, def->tracer);
    }
    qthr_rwmutex_runlock(&qrts_sys_trace_lock);
    qthr_rwmutex_runlock(&session_list_lock);
    qrts_sum_all_trace_flags(t);
}

void qrts_trace_new_process(process* child) { apply_defaults(child, &QrtsTraceSession::new_procs); }

void qrts_trace_new_port(Port* prt) { apply_defaults(prt, &QrtsTraceSession::new_ports); }

void qrts_for_each_trace_session(void (*fn)(QrtsTraceSession*, void*), void* arg)
{
    qthr_rwmutex_rlock(&session_list_lock);
    for (QrtsTraceSession* s = &qrts_trace_session_0; s; s = s->next)
        fn(s, arg);
    qthr_rwmutex_runlock(&session_list_lock);
}

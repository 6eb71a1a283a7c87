// The system monitor: the settings of each trace session, the summaries the
// hot paths test (drux/trace/qrts_sys_monitor.h), the messages and the
// built-in functions system_monitor/1,3.
//
// Settings change only while thread progress is blocked, so every
// scheduler sees a session's settings and the summaries whole. The
// producers read the sessions under the session list's read lock and hand
// each message, built in a heap fragment of its own, to the system-message
// dispatcher.
#include "drux/bif/qrts_bif.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/port/qrts_port.h"
#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/proc/qrts_ptab.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_term_offheap.h"
#include "drux/thr/qrts_thr_progress.h"
#include "drux/trace/qrts_sys_msg.h"
#include "drux/tracing/qrts_sys_monitor_bifs.h"
#include "drux/tracing/qrts_tracing.h"

Uint qrts_system_monitor_long_gc;
Uint qrts_system_monitor_long_schedule;
Uint qrts_system_monitor_large_heap;
Sint qrts_system_monitor_long_msgq_on_len;
Sint qrts_system_monitor_long_msgq_off_len;
int qrts_system_monitor_busy_port;
int qrts_system_monitor_busy_dist_port;
// The number of sessions with a monitor receiver: process exit asks the
// sessions only when some has one. Written with the summaries.
static int monitor_receivers;

// ---------------------------------------------------------------------------
// Messages

// A message builder: called once with only szp to size the message, then
// with only hpp to build it (qrts_term_build.h).
typedef Term (*MonitorBuild)(Term** hpp, Uint* szp, Term who, const void* data);

// {monitor, Who, ...} built by build to the session's receiver, from who.
static void send_monitor(const QrtsTraceSession* s, Term who, MonitorBuild build, const void* data)
{
    Uint words = 0;
    build(nullptr, &words, who, data);
    HeapFragment* bp = new_message_buffer(words);
    Term* hp = bp->mem;
    Term msg = build(&hp, nullptr, who, data);
    qrts_send_sys_msg_proc(who, s->monitor.receiver, msg, bp);
}

// The sizes of a process's memory in words, in the order of the list.
struct MonitorSizes {
    Uint ms;  // 0: no timeout item
    Uint words[6];
};

static const Term size_keys[6] = {am_old_heap_block_size, am_heap_block_size, am_mbuf_size,
                                  am_stack_size,          am_old_heap_size,   am_heap_size};

static MonitorSizes sizes_of(process* p, Uint ms)
{
    return {ms,
            {p->old_heap ? (Uint)(p->old_end - p->old_heap) : 0, p->heap_size, p->heap_frag_words,
             (Uint)(p->hend - p->stop), p->old_heap ? (Uint)(p->old_top - p->old_heap) : 0,
             (Uint)(p->htop - p->heap)}};
}

// {monitor, Pid, long_gc | large_heap, [{timeout, Ms} | Sizes]}
static Term build_sizes(Term** hpp, Uint* szp, Term who, const void* data)
{
    const MonitorSizes* m = (const MonitorSizes*)data;
    Term list = NIL;
    for (int i = 5; i >= 0; i--)
        list = qrts_bld_cons(hpp, szp, qrts_bld_tuple(hpp, szp, 2, size_keys[i], qrts_bld_uint(hpp, szp, m->words[i])),
                             list);
    if (m->ms)
        list = qrts_bld_cons(hpp, szp, qrts_bld_tuple(hpp, szp, 2, am_timeout, qrts_bld_uint(hpp, szp, m->ms)), list);
    return qrts_bld_tuple(hpp, szp, 4, am_monitor, who, m->ms ? am_long_gc : am_large_heap, list);
}

struct ScheduleInfo {
    Uint ms;
    const QrtsCodeMFA_* in;
    const QrtsCodeMFA_* out;
};

static Term build_mfa(Term** hpp, Uint* szp, const QrtsCodeMFA_* mfa)
{
    if (!mfa)
        return am_undefined;
    return qrts_bld_tuple(hpp, szp, 3, mfa->module, mfa->function, make_small((Sint)mfa->arity));
}

// {monitor, Pid, long_schedule, [{timeout, Ms}, {in, In}, {out, Out}]}
static Term build_long_schedule(Term** hpp, Uint* szp, Term who, const void* data)
{
    const ScheduleInfo* si = (const ScheduleInfo*)data;
    Term list = qrts_bld_cons(hpp, szp, qrts_bld_tuple(hpp, szp, 2, am_out, build_mfa(hpp, szp, si->out)), NIL);
    list = qrts_bld_cons(hpp, szp, qrts_bld_tuple(hpp, szp, 2, am_in, build_mfa(hpp, szp, si->in)), list);
    list = qrts_bld_cons(hpp, szp, qrts_bld_tuple(hpp, szp, 2, am_timeout, qrts_bld_uint(hpp, szp, si->ms)), list);
    return qrts_bld_tuple(hpp, szp, 4, am_monitor, who, am_long_schedule, list);
}

struct TaggedValue {
    Term tag;
    Term value;
};

// {monitor, Who, Tag, Value}: an immediate value
static Term build_tagged(Term** hpp, Uint* szp, Term who, const void* data)
{
    const TaggedValue* tv = (const TaggedValue*)data;
    return qrts_bld_tuple(hpp, szp, 4, am_monitor, who, tv->tag, tv->value);
}

// ---------------------------------------------------------------------------
// Producers

// One walk over the sessions: wants picks those to tell.
struct MonitorWalk {
    bool (*wants)(const QrtsSysMonitorSettings* m, const void* data);
    Term who;
    MonitorBuild build;
    const void* data;
};

static void walk_one(QrtsTraceSession* s, void* arg)
{
    const MonitorWalk* w = (const MonitorWalk*)arg;
    if (w->wants(&s->monitor, w->data) && is_internal_pid(s->monitor.receiver))
        send_monitor(s, w->who, w->build, w->data);
}

static void monitor_sessions(bool (*wants)(const QrtsSysMonitorSettings*, const void*), Term who, MonitorBuild build,
                             const void* data)
{
    MonitorWalk w = {wants, who, build, data};
    qrts_for_each_trace_session(walk_one, &w);
}

static bool wants_long_gc(const QrtsSysMonitorSettings* m, const void* data)
{
    return m->long_gc && m->long_gc < ((const MonitorSizes*)data)->ms;
}

void monitor_long_gc(process* p, Uint ms)
{
    MonitorSizes sizes = sizes_of(p, ms);
    monitor_sessions(wants_long_gc, p->id, build_sizes, &sizes);
}

static bool wants_large_heap(const QrtsSysMonitorSettings* m, const void* data)
{
    const MonitorSizes* sizes = (const MonitorSizes*)data;
    return m->large_heap && m->large_heap <= sizes->words[1] + sizes->words[0];
}

void monitor_large_heap(process* p)
{
    MonitorSizes sizes = sizes_of(p, 0);
    monitor_sessions(wants_large_heap, p->id, build_sizes, &sizes);
}

static bool wants_long_schedule(const QrtsSysMonitorSettings* m, const void* data)
{
    return m->long_schedule && m->long_schedule < ((const ScheduleInfo*)data)->ms;
}

void monitor_long_schedule_proc(process* p, const QrtsCodeMFA_* in, const QrtsCodeMFA_* out, Uint time)
{
    ScheduleInfo si = {time, in, out};
    monitor_sessions(wants_long_schedule, p->id, build_long_schedule, &si);
}

struct PortScheduleInfo {
    Uint ms;
    int task_type;
};

// {monitor, Port, long_schedule, [{timeout, Ms}, {port_op, Op}]}
static Term build_long_schedule_port(Term** hpp, Uint* szp, Term who, const void* data)
{
    static const Term ops[] = {am_input, am_output, am_timeout, am_dist_cmd, am_proc_sig};
    const PortScheduleInfo* si = (const PortScheduleInfo*)data;
    Term op = si->task_type >= 0 && si->task_type < 5 ? ops[si->task_type] : am_undefined;
    Term list = qrts_bld_cons(hpp, szp, qrts_bld_tuple(hpp, szp, 2, am_port_op, op), NIL);
    list = qrts_bld_cons(hpp, szp, qrts_bld_tuple(hpp, szp, 2, am_timeout, qrts_bld_uint(hpp, szp, si->ms)), list);
    return qrts_bld_tuple(hpp, szp, 4, am_monitor, who, am_long_schedule, list);
}

static bool wants_long_schedule_port(const QrtsSysMonitorSettings* m, const void* data)
{
    return m->long_schedule && m->long_schedule < ((const PortScheduleInfo*)data)->ms;
}

void monitor_long_schedule_port(Port* port, int task_type, Uint time)
{
    PortScheduleInfo si = {time, task_type};
    monitor_sessions(wants_long_schedule_port, port->id, build_long_schedule_port, &si);
}

static bool wants_busy_port(const QrtsSysMonitorSettings* m, const void*) { return m->busy_port; }
static bool wants_busy_dist_port(const QrtsSysMonitorSettings* m, const void*) { return m->busy_dist_port; }

void monitor_busy_port(process* p, Port* port)
{
    TaggedValue tv = {am_busy_port, port->id};
    monitor_sessions(wants_busy_port, p->id, build_tagged, &tv);
}

void monitor_busy_dist_port(process* p, Term controller)
{
    TaggedValue tv = {am_busy_dist_port, controller};
    monitor_sessions(wants_busy_dist_port, p->id, build_tagged, &tv);
}

// ---------------------------------------------------------------------------
// Long message queues

// The sessions told that p's queue is long, in p's process-specific data:
// a list the process alone changes (heap_frag memory, as the nodes are
// small and short-lived).
struct MsgqLowSession {
    MsgqLowSession* next;
    MsgqLowSession** back;  // the link that points here
    Term weak_id;           // the session's
};

static void add_low_session(process* p, Term weak_id)
{
    auto* n = (MsgqLowSession*)qrts_alloc(QRTS_ALC_T_HEAP_FRAG, sizeof(MsgqLowSession));
    n->weak_id = weak_id;
    n->next = (MsgqLowSession*)qrts_psd_get(p, QRTS_PSD_LONG_MSGQ_TRACE);
    if (n->next)
        n->next->back = &n->next;
    n->back = nullptr;  // the head: its link is the data slot
    qrts_psd_set(p, QRTS_PSD_LONG_MSGQ_TRACE, n);
    p->priv_queues.sigq_flags |= QRTS_SIGQ_LONG_MSGQ_OFF;
}

static void remove_low_session(process* p, MsgqLowSession* n)
{
    if (n->back)
        *n->back = n->next;
    else
        qrts_psd_set(p, QRTS_PSD_LONG_MSGQ_TRACE, n->next);
    if (n->next)
        n->next->back = n->back;
    qrts_free(QRTS_ALC_T_HEAP_FRAG, n);
    if (!qrts_psd_get(p, QRTS_PSD_LONG_MSGQ_TRACE))
        p->priv_queues.sigq_flags &= ~QRTS_SIGQ_LONG_MSGQ_OFF;
}

static MsgqLowSession* find_low_session(process* p, Term weak_id)
{
    for (auto* n = (MsgqLowSession*)qrts_psd_get(p, QRTS_PSD_LONG_MSGQ_TRACE); n; n = n->next)
        if (n->weak_id == weak_id)
            return n;
    return nullptr;
}

struct MsgqWalk {
    process* p;
    Sint len;
};

static void msgq_on_one(QrtsTraceSession* s, void* arg)
{
    MsgqWalk* w = (MsgqWalk*)arg;
    const QrtsSysMonitorSettings* m = &s->monitor;
    if (!m->long_msgq_on || find_low_session(w->p, s->weak_id))
        return;
    if (w->len < m->long_msgq_on) {
        w->p->priv_queues.sigq_flags |= QRTS_SIGQ_LONG_MSGQ_ON;  // keep watching for growth
        return;
    }
    if (is_internal_pid(m->receiver)) {
        TaggedValue tv = {am_long_message_queue, am_true};
        send_monitor(s, w->p->id, build_tagged, &tv);
    }
    add_low_session(w->p, s->weak_id);
}

void monitor_long_msgq_on(process* p)
{
    p->priv_queues.sigq_flags &= ~QRTS_SIGQ_LONG_MSGQ_ON;
    MsgqWalk w = {p, (Sint)p->priv_queues.msgq_len};
    qrts_for_each_trace_session(msgq_on_one, &w);
}

static void msgq_off_one(QrtsTraceSession* s, void* arg)
{
    MsgqWalk* w = (MsgqWalk*)arg;
    MsgqLowSession* n = find_low_session(w->p, s->weak_id);
    if (!n)
        return;
    const QrtsSysMonitorSettings* m = &s->monitor;
    if (m->long_msgq_off < 0) {
        remove_low_session(w->p, n);  // it stopped watching
    } else if (m->long_msgq_off >= w->len) {
        if (is_internal_pid(m->receiver)) {
            TaggedValue tv = {am_long_message_queue, am_false};
            send_monitor(s, w->p->id, build_tagged, &tv);
        }
        remove_low_session(w->p, n);
        w->p->priv_queues.sigq_flags |= QRTS_SIGQ_LONG_MSGQ_ON;
    }
}

void monitor_long_msgq_off(process* p)
{
    MsgqWalk w = {p, (Sint)p->priv_queues.msgq_len};
    qrts_for_each_trace_session(msgq_off_one, &w);
    // Sessions destroyed meanwhile are no longer walked: their nodes go.
    if (w.len == 0)
        qrts_clear_all_msgq_low_sessions(p);
}

void qrts_clear_all_msgq_low_sessions(process* p)
{
    while (auto* n = (MsgqLowSession*)qrts_psd_get(p, QRTS_PSD_LONG_MSGQ_TRACE))
        remove_low_session(p, n);
}

Uint32 qrts_long_msgq_spawn_flags(void)
{
    return qrts_system_monitor_long_msgq_on_len ? QRTS_SIGQ_LONG_MSGQ_ON : 0;
}

// A session's long_message_queue setting covers every process, also those
// that existed before it: each is watched for growth from now on (the
// next length it reaches is compared with the sessions' on lengths). The
// caller p holds its main lock and thread progress is blocked, so no
// scheduler runs a process meanwhile; a process's flags change only under
// all its locks, taken one process at a time.
static void watch_all_queues(process* p)
{
    for (Uint ix = 0; ix < qrts_ptab_max(&qrts_proc); ix++) {
        QrtsPTabElement* el = qrts_ptab_pix2intptr_acqb(&qrts_proc, ix);
        if (!el || el == qrts_proc.fixed.invalid_element)
            continue;
        process* t = (process*)el;
        const Uint32 locks = t == p ? QRTS_PROC_LOCKS_ALL & ~QRTS_PROC_LOCK_MAIN : QRTS_PROC_LOCKS_ALL;
        qrts_proc_lock(t, locks);
        t->priv_queues.sigq_flags |= QRTS_SIGQ_LONG_MSGQ_ON;
        qrts_proc_unlock(t, locks);
    }
}

// ---------------------------------------------------------------------------
// Settings

// The summaries over all sessions, recomputed whole (thread progress is
// blocked, so no hot path reads them half-written).
struct Summary {
    Uint long_gc = 0, long_schedule = 0, large_heap = 0;
    Sint msgq_on = 0, msgq_off = -1;
    int busy_port = 0, busy_dist_port = 0;
    int receivers = 0;
};

static void min_nonzero(Uint* acc, Uint v)
{
    if (v && (!*acc || v < *acc))
        *acc = v;
}

static void summarise_one(QrtsTraceSession* s, void* arg)
{
    Summary* sum = (Summary*)arg;
    const QrtsSysMonitorSettings* m = &s->monitor;
    if (!is_internal_pid(m->receiver))
        return;
    min_nonzero(&sum->long_gc, m->long_gc);
    min_nonzero(&sum->long_schedule, m->long_schedule);
    min_nonzero(&sum->large_heap, m->large_heap);
    Uint on = (Uint)sum->msgq_on;
    min_nonzero(&on, (Uint)m->long_msgq_on);
    sum->msgq_on = (Sint)on;
    if (m->long_msgq_on && m->long_msgq_off > sum->msgq_off)
        sum->msgq_off = m->long_msgq_off;
    sum->busy_port += m->busy_port;
    sum->busy_dist_port += m->busy_dist_port;
    sum->receivers++;
}

static void recompute_summaries(void)
{
    Summary sum;
    qrts_for_each_trace_session(summarise_one, &sum);
    qrts_system_monitor_long_gc = sum.long_gc;
    qrts_system_monitor_long_schedule = sum.long_schedule;
    qrts_system_monitor_large_heap = sum.large_heap;
    qrts_system_monitor_long_msgq_on_len = sum.msgq_on;
    qrts_system_monitor_long_msgq_off_len = sum.msgq_off;
    qrts_system_monitor_busy_port = sum.busy_port;
    qrts_system_monitor_busy_dist_port = sum.busy_dist_port;
    monitor_receivers = sum.receivers;
}

struct ExitingWalk {
    Term id;
    bool clear;  // false: only look
    bool found;
};

static void exiting_one(QrtsTraceSession* s, void* arg)
{
    ExitingWalk* w = (ExitingWalk*)arg;
    if (s->monitor.receiver != w->id)
        return;
    w->found = true;
    if (w->clear)
        s->monitor = QrtsSysMonitorSettings{};  // the summaries after the walk
}

void qrts_trace_check_exiting(process* p)
{
    // Both read without a lock: they change only while thread progress is
    // blocked, and this scheduler is not inside such a block.
    if (!monitor_receivers && !qrts_system_profile_receiver_is(p->id))
        return;
    ExitingWalk w = {p->id, false, false};
    qrts_for_each_trace_session(exiting_one, &w);
    if (!w.found && !qrts_system_profile_receiver_is(p->id))
        return;
    qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
    qrts_thr_progress_block();
    w.clear = true;
    qrts_for_each_trace_session(exiting_one, &w);
    recompute_summaries();
    if (qrts_system_profile_receiver_is(p->id))
        qrts_system_profile_clear();
    qrts_thr_progress_unblock();
    qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
}

// The settings as system_monitor/1 gives them: {Receiver, Settings} or
// undefined, Settings in the order busy_dist_port, busy_port, large_heap,
// long_schedule, long_gc, long_message_queue.
static Term build_settings(Term** hpp, Uint* szp, const QrtsSysMonitorSettings* m)
{
    Term list = NIL;
    if (m->long_msgq_on)
        list = qrts_bld_cons(hpp, szp,
                             qrts_bld_tuple(hpp, szp, 2, am_long_message_queue,
                                            qrts_bld_tuple(hpp, szp, 2, make_small(m->long_msgq_off),
                                                           make_small(m->long_msgq_on))),
                             list);
    const struct {
        Term key;
        Uint value;
    } limits[] = {{am_long_gc, m->long_gc}, {am_long_schedule, m->long_schedule}, {am_large_heap, m->large_heap}};
    for (const auto& l : limits)
        if (l.value)
            list = qrts_bld_cons(hpp, szp, qrts_bld_tuple(hpp, szp, 2, l.key, qrts_bld_uint(hpp, szp, l.value)), list);
    if (m->busy_port)
        list = qrts_bld_cons(hpp, szp, am_busy_port, list);
    if (m->busy_dist_port)
        list = qrts_bld_cons(hpp, szp, am_busy_dist_port, list);
    return qrts_bld_tuple(hpp, szp, 2, m->receiver, list);
}

static Term settings_term(process* p, const QrtsSysMonitorSettings* m)
{
    if (!is_internal_pid(m->receiver))
        return am_undefined;
    Uint words = 0;
    build_settings(nullptr, &words, m);
    Term* hp = qrts_halloc(p, words, 0);
    return build_settings(&hp, nullptr, m);
}

// A non-negative small integer option value; false for off.
static bool limit_value(Term v, Uint* out)
{
    if (v == am_false) {
        *out = 0;
        return true;
    }
    if (!is_small(v) || signed_val(v) < 0)
        return false;
    *out = (Uint)signed_val(v);
    return true;
}

// Parses the option list into m; false for anything malformed.
static bool parse_options(Term list, QrtsSysMonitorSettings* m)
{
    for (; is_list(list); list = CDR(list_val(list))) {
        Term opt = CAR(list_val(list));
        Term key, value;
        if (opt == am_busy_port || opt == am_busy_dist_port) {
            key = opt;
            value = am_true;
        } else if (is_tuple_arity(opt, 2)) {
            key = tuple_val(opt)[1];
            value = tuple_val(opt)[2];
        } else {
            return false;
        }
        Uint n;
        if (key == am_busy_port || key == am_busy_dist_port) {
            if (value != am_true && value != am_false)
                return false;
            (key == am_busy_port ? m->busy_port : m->busy_dist_port) = value == am_true;
        } else if (key == am_long_gc || key == am_long_schedule) {
            if (!limit_value(value, &n))
                return false;
            if (value != am_false && n == 0)
                n = 1;
            (key == am_long_gc ? m->long_gc : m->long_schedule) = n;
        } else if (key == am_large_heap) {
            if (!limit_value(value, &n))
                return false;
            if (value != am_false && n < 16384)
                n = 16384;
            m->large_heap = n;
        } else if (key == am_long_message_queue) {
            if (value == am_false) {
                m->long_msgq_on = 0;
                m->long_msgq_off = -1;
                continue;
            }
            if (!is_tuple_arity(value, 2))
                return false;
            Term off = tuple_val(value)[1], on = tuple_val(value)[2];
            if (!is_small(off) || !is_small(on) || signed_val(off) < 0 || signed_val(off) >= signed_val(on))
                return false;
            m->long_msgq_off = signed_val(off);
            m->long_msgq_on = signed_val(on);
        } else {
            return false;
        }
    }
    return list == NIL;
}

// The session a first argument names (legacy or a handle), with a
// reference, or null.
static QrtsTraceSession* session_of(Term arg)
{
    if (arg == am_legacy) {
        qrts_ref_trace_session(&qrts_trace_session_0);
        return &qrts_trace_session_0;
    }
    return qrts_lookup_trace_session(arg, false);
}

Term qrts_internal_system_monitor_1(process* p, Term* args, QrtsCodePtr I)
{
    QrtsTraceSession* s = session_of(args[0]);
    if (!s)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    Term result = settings_term(p, &s->monitor);
    qrts_deref_trace_session(s);
    return result;
}

Term qrts_internal_system_monitor_3(process* p, Term* args, QrtsCodePtr I)
{
    Term receiver = args[1], options = args[2];
    QrtsTraceSession* s = session_of(args[0]);
    if (!s)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    // Only a session without a tracer, or whose tracer is a bare local pid,
    // may have a monitor.
    const bool legacy_form = s->tracer == NIL;
    if ((options != NIL && !is_list(options)) || (!legacy_form && !is_internal_pid(s->tracer))) {
        qrts_deref_trace_session(s);
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    }
    qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
    qrts_thr_progress_block();
    qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);

    QrtsSysMonitorSettings next;
    Term result = am_ok;
    bool ok = true;
    if (legacy_form) {
        result = settings_term(p, &s->monitor);
        if (receiver != am_undefined && options != NIL) {
            process* rp = qrts_proc_lookup_raw(receiver);
            ok = rp && !(qrts_proc_read_state(rp) & QRTS_PSFLG_EXITING) && parse_options(options, &next);
            next.receiver = receiver;
        }
    } else {
        next = s->monitor;
        next.receiver = s->tracer;
        ok = receiver == am_session && parse_options(options, &next);
    }
    if (ok) {
        s->monitor = next;
        recompute_summaries();
        if (next.long_msgq_on)
            watch_all_queues(p);
    }
    qrts_thr_progress_unblock();
    qrts_deref_trace_session(s);
    return ok ? result : qrts_bif_fail(p, QRTS_FREASON_BADARG);
}

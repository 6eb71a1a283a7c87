// The system profile: one global receiver hears when processes become
// runnable or stop being runnable and when schedulers go active or
// inactive, each message stamped by the chosen timestamp type; the
// built-in functions system_profile/0,2.
//
// The receiver and the flags change only while thread progress is
// blocked; the hot paths test qrts_system_profile_flags without a lock.
#include "drux/bif/qrts_bif.h"
#include "drux/code/qrts_ranges.h"
#include "drux/port/qrts_port.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_time_sup.h"
#include "drux/proc/qrts_time_util.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_term_offheap.h"
#include "drux/term/qrts_unique.h"
#include "drux/thr/qrts_thr_progress.h"
#include "drux/trace/qrts_sys_monitor.h"
#include "drux/trace/qrts_sys_msg.h"
#include "drux/tracing/qrts_sys_monitor_bifs.h"
#include "drux/proc/qrts_run_queue.h"
#include "threads/include/internal/qthr_atomic.h"

#define TS_TIMESTAMP 1
#define TS_STRICT_MONOTONIC 2
#define TS_MONOTONIC 4

Uint32 qrts_system_profile_flags;
// The receiver (a local pid, NIL when off) and the timestamp type: written
// with the flags while thread progress is blocked.
static Term profile_receiver = NIL;
static int profile_ts_type = TS_TIMESTAMP;
// The number of active normal schedulers. Each change and its message are
// one atomic step apart: two schedulers that change it at once may queue
// their messages in either order, each with the count its change made.
static qthr_atomic active_schedulers;

// The timestamp of profile_ts_type, two-pass (qrts_term_build.h).
struct Stamp {
    Uint mega, sec, micro;
    Sint64 monotonic;
    Sint64 unique;
};

static Stamp take_stamp(void)
{
    Stamp st = {};
    if (profile_ts_type == TS_TIMESTAMP) {
        get_now(&st.mega, &st.sec, &st.micro);
    } else {
        st.monotonic = qrts_get_monotonic_time(nullptr) - QRTS_MONOTONIC_OFFSET;
        if (profile_ts_type == TS_STRICT_MONOTONIC)
            st.unique = qrts_raw_get_unique_monotonic_integer();
    }
    return st;
}

static Term build_stamp(Term** hpp, Uint* szp, const Stamp* st)
{
    switch (profile_ts_type) {
    case TS_TIMESTAMP:
        return qrts_bld_tuple(hpp, szp, 3, make_small((Sint)st->mega), make_small((Sint)st->sec),
                              make_small((Sint)st->micro));
    case TS_STRICT_MONOTONIC: {
        Term mono = qrts_bld_sint64(hpp, szp, st->monotonic);
        Term unique = szp ? (*szp += qrts_raw_unique_monotonic_integer_heap_size(st->unique, 0), THE_NON_VALUE)
                          : qrts_raw_make_unique_monotonic_integer_value(hpp, st->unique, 0);
        return qrts_bld_tuple(hpp, szp, 2, mono, unique);
    }
    default:
        return qrts_bld_sint64(hpp, szp, st->monotonic);
    }
}

// {profile, Pid | Port, Status, MFA | 0, Ts}
struct ProcEvent {
    Term who;
    Term status;
    const QrtsCodeMFA_* mfa;
    Stamp st;
};

static Term build_proc_event(Term** hpp, Uint* szp, const ProcEvent* e)
{
    Term mfa = e->mfa ? qrts_bld_tuple(hpp, szp, 3, e->mfa->module, e->mfa->function, make_small((Sint)e->mfa->arity))
                      : make_small(0);
    return qrts_bld_tuple(hpp, szp, 5, am_profile, e->who, e->status, mfa, build_stamp(hpp, szp, &e->st));
}

static void send_event(const ProcEvent* e, Term to)
{
    Uint words = 0;
    build_proc_event(nullptr, &words, e);
    HeapFragment* bp = new_message_buffer(words);
    Term* hp = bp->mem;
    Term msg = build_proc_event(&hp, nullptr, e);
    qrts_send_sys_msg_proc(e->who, to, msg, bp);
}

void profile_runnable_proc(process* p, Term status)
{
    Term to = profile_receiver;
    if (!is_internal_pid(to) || to == p->id)
        return;  // the profiler itself is not reported: its messages would wake it
    ProcEvent e = {p->id, status, nullptr, take_stamp()};
    if (!(qrts_proc_read_state(p) & QRTS_PSFLG_EXITING))
        e.mfa = p->current_mfa ? p->current_mfa : qrts_find_function_from_pc(p->pc);
    send_event(&e, to);
}

// {profile, Port, Status, 0, Ts}
void profile_runnable_port(Port* port, Term status)
{
    Term to = profile_receiver;
    if (!is_internal_pid(to))
        return;
    ProcEvent e = {port->id, status, nullptr, take_stamp()};
    send_event(&e, to);
}

// {profile, scheduler, Id, Status, ActiveSchedulers, Ts}
void profile_scheduler(Uint id, Term status)
{
    Term to = profile_receiver;
    if (!is_internal_pid(to))
        return;
    // Full barrier: the count is the one shared number of the messages.
    Sint active = qthr_atomic_add_read_mb(&active_schedulers, status == am_active ? 1 : -1);
    Stamp st = take_stamp();
    Uint words = 7;
    build_stamp(nullptr, &words, &st);
    HeapFragment* bp = new_message_buffer(words);
    Term* hp = bp->mem;
    Term ts = build_stamp(&hp, nullptr, &st);
    Term msg = qrts_bld_tuple(&hp, nullptr, 6, am_profile, am_scheduler, make_small((Sint)id), status,
                              make_small(active), ts);
    qrts_send_sys_msg_proc(NIL, to, msg, bp);
}

// ---------------------------------------------------------------------------
// The built-in functions

static const struct {
    Term option;
    Uint32 flag;
} profile_options[] = {
    {am_exclusive, QRTS_PROFILE_EXCLUSIVE},
    {am_scheduler, QRTS_PROFILE_SCHEDULER},
    {am_runnable_procs, QRTS_PROFILE_RUNNABLE_PROCS},
    {am_runnable_ports, QRTS_PROFILE_RUNNABLE_PORTS},
};

// {Receiver, Options} or undefined.
static Term current_setting(process* p)
{
    if (!is_internal_pid(profile_receiver))
        return am_undefined;
    Term* hp = qrts_halloc(p, 3 + 2 * 4, 0);
    Term* end = hp + 3 + 2 * 4;
    Term list = NIL;
    for (int i = 3; i >= 0; i--)
        if (qrts_system_profile_flags & profile_options[i].flag) {
            list = CONS(hp, profile_options[i].option, list);
            hp += 2;
        }
    Term result = qrts_bld_tuple(&hp, nullptr, 2, profile_receiver, list);
    qrts_hrelease(p, end, hp);
    return result;
}

Term system_profile_0(process* p, Term* args, QrtsCodePtr I) { return current_setting(p); }

// Sets the receiver, the flags and the timestamp type while thread progress
// is blocked (the caller's main lock let go meanwhile).
static void set_profile(process* p, Term receiver, Uint32 flags, int ts_type)
{
    qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
    qrts_thr_progress_block();
    qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
    profile_receiver = receiver;
    profile_ts_type = ts_type;
    if (flags & QRTS_PROFILE_SCHEDULER) {
        // Full barrier: schedulers change it after the block ends.
        qthr_atomic_set_mb(&active_schedulers, (Sint)qrts_active_schedulers());
    }
    qrts_system_profile_flags = (qrts_system_profile_flags & ~0xfu) | flags;
    qrts_thr_progress_unblock();
}

void qrts_system_profile_clear(void)
{
    profile_receiver = NIL;
    profile_ts_type = TS_TIMESTAMP;
    qrts_system_profile_flags &= ~0xfu;
}

bool qrts_system_profile_receiver_is(Term id) { return profile_receiver == id; }

Term system_profile_2(process* p, Term* args, QrtsCodePtr I)
{
    Term receiver = args[0], options = args[1];
    Term previous = current_setting(p);
    if (receiver == am_undefined || options == NIL) {
        set_profile(p, NIL, 0, TS_TIMESTAMP);
        return previous;
    }
    Uint32 flags = 0;
    int ts_type = TS_TIMESTAMP;
    Term list = options;
    for (; is_list(list); list = CDR(list_val(list))) {
        Term opt = CAR(list_val(list));
        bool known = false;
        for (const auto& o : profile_options)
            if (o.option == opt) {
                flags |= o.flag;
                known = true;
            }
        if (opt == am_timestamp || opt == am_strict_monotonic_timestamp || opt == am_monotonic_timestamp) {
            ts_type = opt == am_timestamp ? TS_TIMESTAMP : opt == am_monotonic_timestamp ? TS_MONOTONIC : TS_STRICT_MONOTONIC;
            known = true;
        }
        if (!known)
            return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    }
    if (list != NIL)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    // Only a live local process receives the profile.
    process* rp = qrts_proc_lookup_raw(receiver);
    if (!rp || (qrts_proc_read_state(rp) & QRTS_PSFLG_EXITING))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    set_profile(p, receiver, flags, ts_type);
    return previous;
}

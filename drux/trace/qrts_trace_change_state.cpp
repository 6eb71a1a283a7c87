// The trace-state change signal.
#include "drux/trace/qrts_trace_change_state.h"

#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_proc_exit_deps.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/trace/qrts_tracer_ref.h"

// The signal: the common head, then the flags to set and to clear in the
// receiver's ref of the session, the tracer it takes (NIL: it keeps its
// own) and the session. The signal holds its own copy of the tracer and a
// reference of the session.
struct TraceChangeState {
    QrtsSignal head;
    Uint32 on;
    Uint32 off;
    QrtsTracer tracer;
    QrtsTraceSession* session;
};

qmb_mesg* qrts_trace_prepend_link_signals(process* sender, qmb_mesg* first, qmb_mesg*** just_before)
{
    const Uint32 minor = QRTS_PROC_LOCKS_ALL & ~QRTS_PROC_LOCK_MAIN;
    const Uint32 on_link = QRTS_TRACE_FLAG_SET_ON_LINK | QRTS_TRACE_FLAG_SET_ON_FIRST_LINK;
    qrts_proc_sig(first)->prev_msgs = 0;
    *just_before = nullptr;
    qrts_proc_lock(sender, minor);
    for (QrtsTracerRef* ref = sender->tracer_refs; ref; ref = ref->next) {
        if (!(ref->flags & on_link) || !ref->session)
            continue;
        TraceChangeState* tcs = (TraceChangeState*)qrts_alloc(QRTS_ALC_T_SIGNAL_DATA, sizeof(TraceChangeState));
        tcs->head.next = first;
        tcs->head.next_nmsig = &tcs->head.next;
        tcs->head.tag = qrts_proc_sig_make_tag(QRTS_SIG_OP_TRACE_CHANGE_STATE, QRTS_SIG_TYPE_TRACE_CHANGE_STATE, 0);
        tcs->head.prev_msgs = 0;
        tcs->on = ref->flags & QRTS_TRACE_FLAGS;
        tcs->off = 0;
        if (ref->flags & QRTS_TRACE_FLAG_SET_ON_FIRST_LINK) {
            // Once: neither the partner nor the sender passes it on again.
            tcs->off = on_link;
            tcs->on &= ~on_link;
            ref->flags &= ~on_link;
        }
        tcs->tracer = NIL;
        qrts_tracer_update(&tcs->tracer, ref->tracer);
        tcs->session = ref->session;
        qrts_ref_trace_session(ref->session);
        if (!*just_before)
            *just_before = &tcs->head.next;
        first = qrts_proc_sig_mesg(&tcs->head);
    }
    qrts_sum_all_trace_flags(sender);
    qrts_proc_unlock(sender, minor);
    return first;
}

int qrts_trace_change_state_handle(process* c_p, qmb_mesg* sig)
{
    TraceChangeState* tcs = (TraceChangeState*)sig;
    const Uint32 minor = QRTS_PROC_LOCKS_ALL & ~QRTS_PROC_LOCK_MAIN;
    qrts_proc_lock(c_p, minor);
    QrtsTracerRef* ref = qrts_get_tracer_ref(c_p, tcs->session);
    if (!ref)
        ref = qrts_new_tracer_ref(c_p, tcs->session);
    ref->flags = (ref->flags | tcs->on) & ~tcs->off;
    if (tcs->tracer != NIL && !qrts_tracer_equal(ref->tracer, tcs->tracer))
        qrts_tracer_update(&ref->tracer, tcs->tracer);
    qrts_sum_all_trace_flags(c_p);
    qrts_proc_unlock(c_p, minor);
    qrts_trace_change_state_drop(sig);
    return 1;
}

void qrts_trace_change_state_drop(qmb_mesg* sig)
{
    TraceChangeState* tcs = (TraceChangeState*)sig;
    qrts_tracer_update(&tcs->tracer, NIL);
    qrts_deref_trace_session(tcs->session);
    qrts_free(QRTS_ALC_T_SIGNAL_DATA, tcs);
}

Uint qrts_trace_change_state_size(qmb_mesg* sig) { return sizeof(TraceChangeState); }

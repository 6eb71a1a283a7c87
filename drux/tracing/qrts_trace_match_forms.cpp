// The special forms of trace patterns that read or change tracing: the
// process's sequential trace token, its caller and stack trace, and the
// trace flags of it or of another process in the pattern's session
// (drux/db/qrts_db_match_trace.h).
// Each runs inside a match program at a traced event of p, p's main lock
// held.
#include <algorithm>

#include "drux/code/qrts_ranges.h"
#include "drux/db/qrts_db_match_trace.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_register.h"
#include "drux/proc/qrts_stacktrace.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_heap_factory.h"
#include "drux/term/qrts_term_build.h"
#include "drux/trace/qrts_trace_flags.h"
#include "drux/trace/qrts_tracer_ref.h"
#include "drux/tracing/qrts_seq_trace.h"
#include "drux/tracing/qrts_tracing.h"

// ---------------------------------------------------------------------------
// Sequential tracing

Term qrts_ms_trace_is_seq_trace(process* p) { return p->seq_token != NIL ? am_true : am_false; }

Term qrts_ms_trace_get_seq_token(process* p, process* build)
{
    return p->seq_token == NIL ? NIL : copy_object_x(p->seq_token, build, 0);
}

// seq_trace and seq_trace_info do the work, so that the forms answer as
// the built-in functions do; what they build lies on p's heap, and so does
// the value the token keeps (the program's own terms go with its run).
Term qrts_ms_trace_set_seq_token(process* p, Term field, Term value, int dryrun, process* build)
{
    Term args[2] = {field, dryrun || is_immed(value) ? value : copy_object_x(value, p, 0)};
    if (!dryrun)
        return is_non_value(seq_trace_2(p, args, nullptr)) ? THE_NON_VALUE : am_true;
    Term info = seq_trace_info_1(p, args, nullptr);
    if (is_non_value(info))
        return THE_NON_VALUE;
    return is_tuple(info) ? tuple_val(info)[2] : info;
}

// ---------------------------------------------------------------------------
// The caller and the stack

// The function of the return address on top of p's stack (the traced
// call's caller), or null.
static const void* caller_pc(process* p)
{
    if (p->stop >= p->hend || !qrts_is_return_address(*p->stop))
        return nullptr;
    return (const void*)*p->stop;
}

Term qrts_ms_trace_caller(process* p, int with_line, process* build)
{
    const void* pc = caller_pc(p);
    FunctionInfo fi = {};
    if (pc)
        qrts_lookup_function_info(&fi, pc, with_line);
    if (!fi.mfa)
        return am_undefined;
    const QrtsCodeMFA_* mfa = fi.mfa;
    if (!with_line) {
        Term* hp = qrts_halloc(build, 4, 0);
        return qrts_tuple3(hp, mfa->module, mfa->function, make_small((Sint)mfa->arity));
    }
    Term* hp = qrts_halloc(build, 5 + 3, 0);
    Term where = am_undefined;
    if (fi.loc != QRTS_LOC_NONE)
        where = qrts_tuple2(hp + 5, fi.fname_ptr[qrts_loc_file(fi.loc)], make_small(qrts_loc_line(fi.loc)));
    return qrts_bld_tuple(&hp, nullptr, 4, mfa->module, mfa->function, make_small((Sint)mfa->arity), where);
}

Term qrts_ms_trace_current_stacktrace(process* p, Sint depth, process* build)
{
    QrtsHeapFactory factory;
    qrts_factory_proc_init(&factory, build);
    Term trace = qrts_build_stacktrace(&factory, p, (int)std::max<Sint>(depth, 0), false);
    qrts_factory_close(&factory);
    return trace;
}

// ---------------------------------------------------------------------------
// Trace flags

// The tracer the pattern's session gives p's flags: the session's own, else
// the one p already has in it.
static QrtsTracer match_tracer(process* p, QrtsTraceSession* s)
{
    if (s->tracer != NIL)
        return s->tracer;
    QrtsTracerRef* ref = qrts_get_tracer_ref(p, s);
    return ref ? ref->tracer : NIL;
}

// Clears and sets flags of t in session s with tracer, all t's locks held:
// whether anything changed. Without flags left the reference goes.
static bool set_match_trace(process* t, QrtsTracer tracer, QrtsTraceSession* s, Uint32 clear, Uint32 set)
{
    bool changed = false;
    QrtsTracerRef* ref = qrts_get_tracer_ref(t, s);
    if (ref || (tracer != NIL && set)) {
        if (!ref)
            ref = qrts_new_tracer_ref(t, s);
        // Without a tracer only the sensitive flag stays.
        const Uint32 flags =
            tracer == NIL ? ref->flags & QRTS_TRACE_FLAG_SENSITIVE : set | (ref->flags & ~clear);
        if (flags) {
            changed = flags != ref->flags || !qrts_tracer_equal(tracer, ref->tracer);
            qrts_tracer_update(&ref->tracer, tracer);
            ref->flags = flags;
        } else {
            qrts_delete_tracer_ref(t, ref);
            changed = true;
        }
        qrts_sum_all_trace_flags(t);
    }
    return changed;
}

// The flags a list of flag atoms names, or false for anything else.
static bool flag_list_bits(Term list, Uint32* bits)
{
    *bits = 0;
    for (; is_list(list); list = CDR(list_val(list))) {
        Uint32 bit = is_atom(CAR(list_val(list))) ? qrts_trace_flag2bit(CAR(list_val(list))) : 0;
        if (!bit)
            return false;
        *bits |= bit;
    }
    return is_nil(list);
}

// The process a form names, with all its locks (p's main lock is held
// and may have been let go and taken again meanwhile): p itself for no
// target or its own pid, else a local process by pid or registered name.
// Null when there is no such process.
static process* lock_target(process* p, Term target)
{
    if (is_non_value(target) || target == p->id) {
        qrts_proc_lock(p, QRTS_PROC_LOCKS_ALL & ~QRTS_PROC_LOCK_MAIN);
        return p;
    }
    if (is_internal_pid(target))
        return qrts_pid2proc(p, QRTS_PROC_LOCK_MAIN, target, QRTS_PROC_LOCKS_ALL);
    if (is_atom(target))
        return qrts_whereis_process(p, QRTS_PROC_LOCK_MAIN, target, QRTS_PROC_LOCKS_ALL, 0);
    return nullptr;
}

// Lets go of what lock_target took.
static void unlock_target(process* p, process* t)
{
    qrts_proc_unlock(t, t == p ? QRTS_PROC_LOCKS_ALL & ~QRTS_PROC_LOCK_MAIN : QRTS_PROC_LOCKS_ALL);
}

// The flags of another process change with the tracer p has in the
// session: the events of both go to the same place.
Term qrts_ms_trace_enable(process* p, void* session, Term target, Term flag, int enable)
{
    const Uint32 bit = is_atom(flag) ? qrts_trace_flag2bit(flag) : 0;
    if (!bit)
        return THE_NON_VALUE;
    QrtsTraceSession* s = (QrtsTraceSession*)session;
    process* t = lock_target(p, target);
    if (!t)
        return THE_NON_VALUE;
    if (s)
        set_match_trace(t, match_tracer(p, s), s, enable ? 0 : bit, enable ? bit : 0);
    unlock_target(p, t);
    return am_true;
}

Term qrts_ms_trace_flags(process* p, void* session, Term target, Term disable, Term enable)
{
    Uint32 clear, set;
    if (!flag_list_bits(disable, &clear) || !flag_list_bits(enable, &set))
        return THE_NON_VALUE;
    QrtsTraceSession* s = (QrtsTraceSession*)session;
    if (!s)
        return am_false;
    const QrtsTracer tracer = match_tracer(p, s);
    if (tracer != NIL && !qrts_is_tracer_enabled(tracer, p->id))
        return THE_NON_VALUE;
    process* t = lock_target(p, target);
    if (!t)
        return THE_NON_VALUE;
    const bool changed = set_match_trace(t, tracer, s, clear, set);
    unlock_target(p, t);
    return changed ? am_true : am_false;
}

void qrts_ms_trace_silent(process* p, void* session, Term on)
{
    QrtsTraceSession* s = (QrtsTraceSession*)session;
    if (!s || (on != am_true && on != am_false))
        return;
    const Uint32 minor = QRTS_PROC_LOCKS_ALL & ~QRTS_PROC_LOCK_MAIN;
    qrts_proc_lock(p, minor);
    if (QrtsTracerRef* ref = qrts_get_tracer_ref(p, s)) {
        if (on == am_true)
            ref->flags |= QRTS_TRACE_FLAG_SILENT;
        else
            ref->flags &= ~QRTS_TRACE_FLAG_SILENT;
        qrts_sum_all_trace_flags(p);
    }
    qrts_proc_unlock(p, minor);
}

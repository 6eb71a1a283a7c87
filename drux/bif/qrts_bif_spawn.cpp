// Starting processes: spawn/3, spawn_link/3 and spawn_opt/4 answer the new
// pid (with its monitor reference for the monitor option), and
// qrts_internal:spawn_request/4 answers the reference of a spawn request
// whose reply the caller receives as a message. spawn_request_abandon/1
// gives up a request still waiting for its reply.
//
// Under modified timing (-T) a spawn answers only after the level's delay,
// which quimbo:delay_trap/2 of the boot modules waits out.
#include "drux/bif/qrts_bif.h"
#include "drux/bif/qrts_bif_process.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/proc/qrts_spawn.h"
#include "drux/sig/qrts_monitor_link.h"
#include "drux/sig/qrts_prio_msgq.h"
#include "drux/term/qrts_ref.h"
#include "drux/term/qrts_term_build.h"
#include "sys/posix/qrts_exit.h"

// The answer of a spawn, through the delay under modified timing.
static Term spawn_answer(process* p, Term result)
{
    int level = qrts_modified_timing_level;
    if (level < 0 || level >= QRTS_MODIFIED_TIMING_LEVELS)
        return result;
    const Term args[2] = {result, make_small(qrts_modified_timings[level].delay)};
    return qrts_bif_trap(p, qrts_delay_trap, args, 2);
}

// Creates the process of a spawn with its parsed options; a failed creation
// fails the caller with the reason it stored.
static Term spawn(process* p, Term* args, QrtsSpawnOpts* so)
{
    Term pid = qmb_create_process(p, args[0], args[1], args[2], so);
    if (is_non_value(pid))
        return qrts_bif_fail(p, so->error_code == atom_val(am_system_limit) ? QRTS_FREASON_SYSTEM_LIMIT
                                                                             : QRTS_FREASON_BADARG);
    if (so->flags & SPAWN_MONITOR) {
        Term* hp = qrts_halloc(p, 3, 0);
        pid = qrts_bld_tuple(&hp, nullptr, 2, pid, so->mref);
    }
    return spawn_answer(p, pid);
}

// spawn/3 and spawn_link/3 take the options spawn_opt/4 would be given, which
// are always valid.
static Term spawn_default(process* p, Term* args, Term options)
{
    QrtsSpawnOpts so = {};
    (void)qrts_parse_spawn_opts(&so, options, nullptr, 0);
    so.opts = options;
    return spawn(p, args, &so);
}

Term spawn_3(process* p, Term* args, QrtsCodePtr I) { return spawn_default(p, args, NIL); }

Term spawn_link_3(process* p, Term* args, QrtsCodePtr I)
{
    Term* hp = qrts_halloc(p, 2, 0);
    return spawn_default(p, args, CONS(hp, am_link, NIL));
}

Term spawn_opt_4(process* p, Term* args, QrtsCodePtr I)
{
    QrtsSpawnOpts so = {};
    if (qrts_parse_spawn_opts(&so, args[3], nullptr, 0) != 0)
        return qrts_bif_badarg_cause(p, am_badopt);
    so.opts = args[3];
    return spawn(p, args, &so);
}

// The library's spawn request: Module:Function(Args) started as
// qrts_internal:spawn_init({Module, Function, Args}); the reply
// {Tag, Ref, ok, Pid} or {Tag, Ref, error, Reason} reaches the caller. The
// answer is the reference, or the atom badarg or badopt for arguments it
// cannot take at all.
Term qrts_internal_spawn_request_4(process* p, Term* args, QrtsCodePtr I)
{
    Term module = args[0], function = args[1], fargs = args[2];
    Sint arity = qrts_list_length(fargs);
    if (!is_atom(module) || !is_atom(function) || arity < 0)
        return am_badarg;

    QrtsSpawnOpts so = {};
    Term tag = am_spawn_reply;
    int parsed = qrts_parse_spawn_opts(&so, args[3], &tag, 1);
    if (parsed > 0)
        return am_badopt;
    so.opts = args[3];
    Term reason = am_badopt;
    if (parsed == 0) {
        Term* hp = qrts_halloc(p, 4 + 2 + 4, 0);
        Term mfa_call = qrts_bld_tuple(&hp, nullptr, 3, module, function, fargs);
        Term init_args = qrts_bld_cons(&hp, nullptr, mfa_call, NIL);
        so.mfa = qrts_bld_tuple(&hp, nullptr, 3, module, function, make_small(arity));
        so.flags |= SPAWN_REQUEST;
        so.tag = tag;
        Term pid = qmb_create_process(p, am_qrts_internal, am_spawn_init, init_args, &so);
        if (is_value(pid))
            return spawn_answer(p, so.mref);
        if (so.error_code != atom_val(am_system_limit))
            QRTS_INTERNAL_ERROR("Unexpected error from qmb_create_process()");
        reason = am_system_limit;
    }
    Term ref = qrts_make_ref(p);
    if (!(so.flags & SPAWN_NO_ERROR_REPLY))
        qrts_send_local_spawn_reply(p, QRTS_PROC_LOCK_MAIN, nullptr, tag, ref, reason, NIL);
    return ref;
}

Term spawn_request_abandon_1(process* p, Term* args, QrtsCodePtr I)
{
    Term ref = args[0];
    if (is_external_ref(ref))
        return am_false;
    if (!is_internal_ref(ref))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    QrtsMonitor* mon = qrts_monitor_tree_lookup(p->monitors, ref);
    if (!mon || (mon->node.flags & (QRTS_MLF_SPAWN_PENDING | QRTS_MLF_SPAWN_ABANDONED)) != QRTS_MLF_SPAWN_PENDING)
        return am_false;
    if (mon->node.flags & QRTS_MLF_PRIORITY) {
        mon->node.flags &= ~(Uint32)QRTS_MLF_PRIORITY;
        qrts_proc_sig_prio_item_deleted(p);
    }
    if (mon->node.flags & QRTS_MLF_SPAWN_LINK) {
        // The link asked for still comes with the reply; the monitor waits
        // for it.
        mon->node.flags |= QRTS_MLF_SPAWN_ABANDONED;
        return am_true;
    }
    qrts_monitor_tree_delete(&p->monitors, mon);
    qrts_monitor_release(mon);
    return am_true;
}

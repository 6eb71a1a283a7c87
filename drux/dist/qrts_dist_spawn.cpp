// Spawn requests between nodes. The requester's side
// (qrts_internal:dist_spawn_request/4) keeps a spawn-pending monitor keyed
// by the request's reference, whose target half waits in the connection's
// container, and sends SPAWN_REQUEST; the other node creates the process,
// links and monitors it for the requester as asked, and answers with
// SPAWN_REPLY before the new process first runs, so that the reply reaches
// the requester ahead of anything the process sends. The reply becomes a
// spawn-reply signal to the requester, which takes the link, keeps the
// monitor (now naming the new process) and gets {Tag, Ref, ok, Pid}, or
// {Tag, Ref, error, Reason}. A connection that goes down first ends the
// request with the reason noconnection (drux/sig). A requester that asked
// for a link and exits before the reply leaves its exit reason with the
// connection, and the new process gets that exit once the reply names it.
#include "drux/dist/qrts_dist_internal.h"
#include "drux/proc/qrts_proc_exit_deps.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_spawn.h"
#include "drux/sig/qrts_link_monitor_opts.h"
#include "drux/sig/qrts_prio_msgq.h"
#include "drux/sig/qrts_signal_senders.h"
#include "drux/term/qrts_dist_flags.h"
#include "drux/term/qrts_ref.h"
#include "drux/term/qrts_term_build.h"

// Reply flags of SPAWN_REPLY.
#define SPAWN_REPLY_LINKED 0x1
#define SPAWN_REPLY_MONITORED 0x2

// ---------------------------------------------------------------------------
// The requester's side

// What the option list of a request asks for.
struct RequestOpts {
    Uint32 mon_flags = 0;  // QRTS_MLF_SPAWN_* and the monitor option bits
    Term mon_tag = 0;
    Term reply_tag = am_spawn_reply;
    Uint passed = 0;  // options passed on to the other node
    bool bad = false;  // an option this side parses is malformed
};

// Parses the options this side acts on; false when one is not allowed for
// this kind of call (badarg).
static bool parse_request_opts(Term opts, bool is_request, RequestOpts* ro)
{
    for (Term l = opts; is_list(l); l = CDR(list_val(l))) {
        const Term opt = CAR(list_val(l));
        if (opt == am_link) {
            ro->mon_flags |= QRTS_MLF_SPAWN_LINK;
        } else if (opt == am_monitor) {
            ro->mon_flags |= QRTS_MLF_SPAWN_MONITOR;
        } else if (is_tuple_arity(opt, 2) && tuple_val(opt)[1] == am_monitor) {
            Term tag;
            const Sint bits = qrts_monitor_opts(tuple_val(opt)[2], &tag);
            if (bits < 0) {
                ro->bad = true;
            } else {
                ro->mon_flags |= QRTS_MLF_SPAWN_MONITOR | (Uint32)bits;
                ro->mon_tag = tag;
            }
        } else if (is_tuple_arity(opt, 2) && tuple_val(opt)[1] == am_link) {
            const Sint bits = qrts_link_opts(tuple_val(opt)[2], nullptr);
            if (bits < 0)
                ro->bad = true;
            else
                ro->mon_flags |= QRTS_MLF_SPAWN_LINK | ((bits & QRTS_MLF_PRIORITY) ? QRTS_MLF_SPAWN_LINK_PRIORITY : 0);
        } else if (is_tuple_arity(opt, 2) && tuple_val(opt)[1] == am_reply) {
            if (!is_request)
                return false;
            const Term v = tuple_val(opt)[2];
            ro->mon_flags &= ~(Uint32)(QRTS_MLF_SPAWN_NO_SMSG | QRTS_MLF_SPAWN_NO_EMSG);
            if (v == am_no)
                ro->mon_flags |= QRTS_MLF_SPAWN_NO_SMSG | QRTS_MLF_SPAWN_NO_EMSG;
            else if (v == am_error_only)
                ro->mon_flags |= QRTS_MLF_SPAWN_NO_SMSG;
            else if (v == am_success_only)
                ro->mon_flags |= QRTS_MLF_SPAWN_NO_EMSG;
            else if (v != am_yes)
                ro->bad = true;
        } else if (is_tuple_arity(opt, 2) && tuple_val(opt)[1] == am_reply_tag) {
            if (!is_request)
                return false;
            ro->reply_tag = tuple_val(opt)[2];
        } else {
            ro->passed++;
        }
    }
    return true;
}

// The option list for the other node: the options passed on, with the
// plain atoms link and monitor in place of this side's forms.
static Term passed_opts(Term** hpp, Term opts, Uint32 flags)
{
    Term res = NIL;
    for (Term l = opts; is_list(l); l = CDR(list_val(l))) {
        const Term opt = CAR(list_val(l));
        if (opt == am_link || opt == am_monitor)
            continue;
        if (is_tuple_arity(opt, 2)) {
            const Term key = tuple_val(opt)[1];
            if (key == am_link || key == am_monitor || key == am_reply || key == am_reply_tag)
                continue;
        }
        res = qrts_bld_cons(hpp, nullptr, opt, res);
    }
    if (flags & QRTS_MLF_SPAWN_MONITOR)
        res = qrts_bld_cons(hpp, nullptr, am_monitor, res);
    if (flags & QRTS_MLF_SPAWN_LINK)
        res = qrts_bld_cons(hpp, nullptr, am_link, res);
    return res;
}

// The request's monitor leaves the caller's tree and the container.
static void remove_request_monitor(process* p, QrtsMonitorData* md)
{
    qrts_monitor_tree_delete(&p->monitors, &md->origin);
    if (md->origin.node.flags & QRTS_MLF_PRIORITY)
        qrts_proc_sig_prio_item_deleted(p);
    if (qrts_dist_leave_monitor(&md->target))
        qrts_monitor_release(&md->target);
    qrts_monitor_release(&md->origin);
}

// Sends the request over a connection taking spawns: the monitor is made
// and the control message queued. The reason of a failure, or THE_NON_VALUE
// (*suspended set when the caller must yield).
static Term send_request(process* p, QrtsDSigSendContext* ctx, Term ref, Term mfa_args, Term opts,
                         const RequestOpts& ro, bool* suspended)
{
    Uint32 cid;
    QrtsMonLinkDist* dist = qrts_dist_container(ctx->dep, &cid);
    if (!dist || cid != ctx->connection_id) {
        if (dist)
            qrts_mon_link_dist_dec_refc(dist);
        return am_noconnection;
    }
    const Term* mfa = tuple_val(mfa_args);
    QrtsMonitorData* md = qrts_monitor_create(QRTS_MON_TYPE_DIST_PROCESS, ref, p->id, am_pending, ro.reply_tag,
                                              ro.mon_tag);
    md->origin.node.flags |= ro.mon_flags;
    const bool entered = qrts_dist_enter_monitor(dist, &md->target);
    qrts_mon_link_dist_dec_refc(dist);
    if (!entered) {
        qrts_monitor_release(&md->target);
        qrts_monitor_release(&md->origin);
        return am_noconnection;
    }
    qrts_monitor_tree_insert(&p->monitors, &md->origin);
    if (ro.mon_flags & QRTS_MLF_PRIORITY)
        qrts_proc_sig_prio_item_added(p);

    const Sint arity = qrts_list_length(mfa[3]);
    Term* hp = qrts_halloc(p, 4 + 2 * (ro.passed + 2), 0);
    const Term call = qrts_bld_tuple(&hp, nullptr, 3, mfa[1], mfa[2], make_small(arity));
    const Term passed = passed_opts(&hp, opts, ro.mon_flags);
    switch (qrts_dsig_send_spawn_request(ctx, ref, p->id, p->group_leader, call, passed, mfa[3])) {
    case QRTS_DSEND_DONE:
        return THE_NON_VALUE;
    case QRTS_DSEND_SUSPENDED:
        *suspended = true;
        return THE_NON_VALUE;
    default:
        remove_request_monitor(p, md);
        return am_system_limit;
    }
}

Term qrts_internal_dist_spawn_request_4(process* p, Term* args, QrtsCodePtr I)
{
    const Term node = args[0], mfa = args[1], opts = args[2];
    const bool is_request = args[3] == am_spawn_request;
    if (!is_atom(node))
        return am_badarg;
    DistEntry* dep = qrts_find_or_insert_dist_entry(node);
    RequestOpts ro;
    if (dep == qrts_this_dist_entry || !is_tuple_arity(mfa, 3) || !is_atom(tuple_val(mfa)[1]) ||
        !is_atom(tuple_val(mfa)[2]) || qrts_list_length(tuple_val(mfa)[3]) < 0 || qrts_list_length(opts) < 0 ||
        !parse_request_opts(opts, is_request, &ro) || (ro.bad && !is_request)) {
        qrts_deref_dist_entry(dep);
        return am_badarg;
    }

    const Term ref = (ro.mon_flags & QRTS_MLF_ALIAS_MASK) ? qrts_make_pid_ref(p) : qrts_make_ref(p);
    Term result = ref;
    if (!is_request) {
        Term* hp = qrts_halloc(p, 3, 0);
        result = qrts_bld_tuple(&hp, nullptr, 2, ref, (ro.mon_flags & QRTS_MLF_SPAWN_MONITOR) ? am_true : am_false);
    }

    Term reason = am_badopt;
    bool suspended = false;
    if (!ro.bad) {
        QrtsDSigSendContext ctx;
        switch (qrts_dsig_prepare(&ctx, dep, p, QRTS_PROC_LOCK_MAIN, 0, 1)) {
        case QRTS_DPREP_CONNECTED:
            reason = (ctx.dflags & QRTS_DFLAG_SPAWN) ? send_request(p, &ctx, ref, mfa, opts, ro, &suspended)
                                                     : am_notsup;
            break;
        case QRTS_DPREP_PENDING:
            reason = send_request(p, &ctx, ref, mfa, opts, ro, &suspended);
            break;
        default:
            reason = am_noconnection;
            break;
        }
    }
    qrts_deref_dist_entry(dep);
    if (is_value(reason) && !(ro.mon_flags & QRTS_MLF_SPAWN_NO_EMSG))
        qrts_send_local_spawn_reply(p, QRTS_PROC_LOCK_MAIN, nullptr, ro.reply_tag, ref, reason, NIL);
    if (suspended) {
        const Term targs[2] = {result, am_undefined};
        return qrts_bif_yield_trap(p, &bif_return_trap_export, targs, 2);
    }
    return result;
}

void qrts_dist_spawn_link_drop(QrtsLink* lnk, Term reason)
{
    QrtsELink* elink = qrts_link_to_elink(lnk);
    const Term child = lnk->node.other;
    QrtsMonLinkDist* dist = elink->dist_container;
    if (dist && qrts_dist_leave_link(elink)) {
        if (is_value(reason)) {
            const Term from = elink->dist.node.other;
            qrts_dsig_send_system(qrts_dist_entry_of(child), dist->connection_id, [&](QrtsDSigSendContext* ctx) {
                qrts_dsig_send_exit(ctx, from, child, reason);
            });
        }
        qrts_link_release(&elink->dist);
    }
    qrts_link_release(lnk);
}

// ---------------------------------------------------------------------------
// Pending spawn exits

// An exit record is marked by QRTS_MLF_SPAWN_LINK on its half: the
// requester's link still has to be broken with the reason it holds.
QrtsMonitor* qrts_dist_pend_spawn_exit_record(Term ref, Term requester, Term value, bool is_exit)
{
    QrtsMonitorData* md = qrts_monitor_create(QRTS_MON_TYPE_DIST_PROCESS, ref, value, requester, NIL, 0);
    if (is_exit)
        md->target.node.flags |= QRTS_MLF_SPAWN_LINK;
    return &md->target;
}

void qrts_dist_pend_spawn_exit_release(QrtsMonitor* rec)
{
    qrts_monitor_release(&qrts_monitor_to_data(rec)->origin);
    qrts_monitor_release(rec);
}

void qrts_dist_pend_spawn_exit(QrtsMonLinkDist* dist, Term ref, Term requester, Term value, bool is_exit)
{
    QrtsMonitor* rec = qrts_dist_pend_spawn_exit_record(ref, requester, value, is_exit);
    bool entered;
    QrtsMonitor* other = qrts_dist_pend_spawn_exit_enter(dist, rec, &entered);
    if (entered)
        return;
    if (other) {
        QRTS_ASSERT(!(other->node.flags & QRTS_MLF_SPAWN_LINK) == is_exit);
        const Term child = is_exit ? other->node.other : value;
        const Term reason = is_exit ? value : other->node.other;
        if (is_external_pid(child))
            qrts_dsig_send_system(qrts_dist_entry_of(child), dist->connection_id, [&](QrtsDSigSendContext* ctx) {
                qrts_dsig_send_exit(ctx, requester, child, reason);
            });
        qrts_dist_pend_spawn_exit_release(other);
    }
    qrts_dist_pend_spawn_exit_release(rec);
}

// ---------------------------------------------------------------------------
// The side that spawns

// The new process of a request (not yet runnable): linked and monitored
// for the requester as asked, then the reply goes out.
static void spawn_child(process* child, QrtsSpawnOpts* so)
{
    const Term requester = so->remote_parent;
    Uint32 flags = 0;
    qrts_proc_lock(child, QRTS_PROC_LOCK_MAIN);
    if (so->flags & SPAWN_LINK) {
        QrtsELink* elink = qrts_link_external_create(QRTS_LINK_TYPE_DIST_PROCESS, child->id, requester);
        qrts_link_tree_insert(&child->links, &elink->proc);
        if (!qrts_dist_enter_link(so->mon_link_dist, elink))
            qrts_proc_sig_send_link_exit_noconnection(&elink->dist);
        flags |= SPAWN_REPLY_LINKED;
    }
    if (so->flags & SPAWN_MONITOR) {
        QrtsMonitorData* md =
            qrts_monitor_create(QRTS_MON_TYPE_DIST_PROCESS, so->mref, requester, child->id, NIL, 0);
        if (qrts_dist_enter_monitor(so->mon_link_dist, &md->origin)) {
            qrts_monitor_tree_insert(&child->monitors, &md->target);
            flags |= SPAWN_REPLY_MONITORED;
        } else {
            qrts_monitor_release(&md->target);
            qrts_monitor_release(&md->origin);
        }
    }
    qrts_proc_unlock(child, QRTS_PROC_LOCK_MAIN);
    const Term pid = child->id;
    qrts_dsig_send_system(so->dist_entry, so->conn_id, [&](QrtsDSigSendContext* ctx) {
        qrts_dsig_send_spawn_reply(ctx, so->mref, requester, make_small(flags), pid);
    });
}

void qrts_init_dist_spawn(void) { qrts_dist_spawn_child_hook = spawn_child; }

int qrts_dist_spawn_request_received(DistEntry* dep, QrtsMonLinkDist* dist, Uint32 cid, const Term* t,
                                     Term args)
{
    const Term ref = t[2], from = t[3], gl = t[4], mfa = t[5], opts = t[6];
    if (!is_external_ref(ref) || !is_external_pid(from) || qrts_dist_entry_of(from) != dep || !is_pid(gl) ||
        !is_tuple_arity(mfa, 3) || !is_atom(tuple_val(mfa)[1]) || !is_atom(tuple_val(mfa)[2]) ||
        !is_small(tuple_val(mfa)[3]) || qrts_list_length(args) != signed_val(tuple_val(mfa)[3]))
        return -1;
    QrtsSpawnOpts so = {};
    const int parsed = qrts_parse_spawn_opts(&so, opts, nullptr, 0);
    if (parsed > 0)
        return -1;
    Term reason = am_badopt;
    if (parsed == 0) {
        so.flags |= SPAWN_REQUEST;
        so.mref = ref;
        so.remote_parent = from;
        so.remote_group_leader = gl;
        so.remote_token = NIL;
        so.mfa = mfa;
        so.opts = opts;
        so.dist_entry = dep;
        so.conn_id = cid;
        so.mon_link_dist = dist;
        Term heap[4 + 2];
        Term* hp = heap;
        const Term call = qrts_bld_tuple(&hp, nullptr, 3, tuple_val(mfa)[1], tuple_val(mfa)[2], args);
        const Term init_args = qrts_bld_cons(&hp, nullptr, call, NIL);
        if (is_value(qmb_create_process(nullptr, am_qrts_internal, am_spawn_init, init_args, &so)))
            return 0;
        if (so.error_code != atom_val(am_system_limit))
            return -1;
        reason = am_system_limit;
    }
    qrts_dsig_send_system(dep, cid, [&](QrtsDSigSendContext* ctx) {
        qrts_dsig_send_spawn_reply(ctx, ref, from, make_small(0), reason);
    });
    return 0;
}

void qrts_dist_spawn_reply_received(DistEntry* dep, QrtsMonLinkDist* dist, Uint32 cid, Term ref, Term to,
                                    Uint flags, Term result)
{
    QrtsELink* elink = nullptr;
    bool entered = false;
    if (is_external_pid(result) && (flags & SPAWN_REPLY_LINKED)) {
        elink = qrts_link_external_create(QRTS_LINK_TYPE_DIST_PROCESS, to, result);
        entered = qrts_dist_enter_link(dist, elink);
    }
    // Without a monitor on the other side the request's monitor only
    // waited for this reply: its target half leaves the container here.
    if (!(flags & SPAWN_REPLY_MONITORED))
        if (QrtsMonitor* target = qrts_dist_take_monitor(dist, ref))
            qrts_monitor_release(target);
    if (qrts_proc_sig_send_dist_spawn_reply(ref, to, elink ? &elink->proc : nullptr, result, NIL)) {
        if (elink && !entered)
            qrts_proc_sig_send_link_exit_noconnection(&elink->dist);
        return;
    }
    // The requester is gone: the other node drops its monitor, and a linked
    // process gets the requester's exit, now when the requester's exit left
    // its reason, else when the requester's exit finds this result.
    if (is_external_pid(result) && (flags & SPAWN_REPLY_MONITORED)) {
        if (QrtsMonitor* target = qrts_dist_take_monitor(dist, ref))
            qrts_monitor_release(target);
        qrts_dsig_send_system(dep, cid, [&](QrtsDSigSendContext* ctx) {
            qrts_dsig_send_demonitor(ctx, to, result, ref);
        });
    }
    if (elink) {
        if (entered && qrts_dist_leave_link(elink))
            qrts_link_release(&elink->dist);
        else if (!entered)
            qrts_link_release(&elink->dist);
        qrts_link_release(&elink->proc);
        if (entered)
            qrts_dist_pend_spawn_exit(dist, ref, to, result, false);
    } else if (QrtsMonitor* rec = qrts_dist_pend_spawn_exit_take(dist, ref)) {
        // No process was made: the requester's exit record goes.
        qrts_dist_pend_spawn_exit_release(rec);
    }
}

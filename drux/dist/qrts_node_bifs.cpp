// Node BIFs: this node's name and the names of the others, the node of an
// identifier, monitor_node/2,3 and the subscribers' nodeup and nodedown
// messages.
#include "drux/dist/qrts_node_bifs.h"

#include "drux/dist/qrts_dist_internal.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/sig/qrts_message.h"
#include "drux/sig/qrts_node_monitor.h"
#include "drux/term/qrts_compare_ids.h"
#include "drux/term/qrts_dist_flags.h"
#include "drux/term/qrts_term_build.h"

Term node_0(process* p, Term* args, QrtsCodePtr I) { return qrts_this_node->sysname; }

Term node_1(process* p, Term* args, QrtsCodePtr I)
{
    Term id = args[0];
    if (is_internal_pid(id) || is_internal_port(id) || is_internal_ref(id))
        return qrts_this_node->sysname;
    if (is_external(id))
        return external_node(id)->sysname;
    p->fail_reason = QRTS_FREASON_BADARG;
    return THE_NON_VALUE;
}

// ---------------------------------------------------------------------------
// nodes/0,1

#define KIND_VISIBLE 0x1
#define KIND_HIDDEN 0x2
#define KIND_THIS 0x4
#define KIND_KNOWN 0x8

static int kind_of(Term a)
{
    switch (a) {
    case am_visible:
        return KIND_VISIBLE;
    case am_hidden:
        return KIND_HIDDEN;
    case am_connected:
        return KIND_VISIBLE | KIND_HIDDEN;
    case am_this:
        return KIND_THIS;
    case am_known:
        return KIND_KNOWN | KIND_THIS | KIND_VISIBLE | KIND_HIDDEN;
    default:
        return 0;
    }
}

static Term nodes(process* p, int kinds)
{
    qthr_rwmutex_rlock(&qrts_dist_table_rwmtx);
    Uint n = (kinds & KIND_THIS) ? 1 : 0;
    if (kinds & KIND_VISIBLE)
        n += (Uint)qrts_no_of_visible_dist_entries;
    if (kinds & KIND_HIDDEN)
        n += (Uint)qrts_no_of_hidden_dist_entries;
    if (kinds & KIND_KNOWN)
        n += (Uint)(qrts_no_of_not_connected_dist_entries + qrts_no_of_pending_dist_entries - 1);
    Term* hp = qrts_halloc(p, 2 * n, 0);
    Term* end = hp + 2 * n;
    Term list = NIL;
    auto add = [&](DistEntry* first, bool skip_this) {
        for (DistEntry* d = first; d; d = d->next) {
            if (skip_this && d == qrts_this_dist_entry)
                continue;
            list = CONS(hp, d->sysname, list);
            hp += 2;
        }
    };
    if (kinds & KIND_THIS) {
        list = CONS(hp, qrts_this_node->sysname, list);
        hp += 2;
    }
    if (kinds & KIND_VISIBLE)
        add(qrts_visible_dist_entries, false);
    if (kinds & KIND_HIDDEN)
        add(qrts_hidden_dist_entries, false);
    if (kinds & KIND_KNOWN) {
        add(qrts_not_connected_dist_entries, true);
        add(qrts_pending_dist_entries, false);
    }
    qthr_rwmutex_runlock(&qrts_dist_table_rwmtx);
    qrts_hrelease(p, end, hp);
    if (n > 10)
        qrts_charge_reds(p, n / 10);
    return list;
}

Term nodes_0(process* p, Term* args, QrtsCodePtr I) { return nodes(p, KIND_VISIBLE); }

Term nodes_1(process* p, Term* args, QrtsCodePtr I)
{
    Term arg = args[0];
    int kinds = 0;
    if (is_atom(arg)) {
        kinds = kind_of(arg);
    } else {
        for (; is_list(arg); arg = CDR(list_val(arg))) {
            int k = kind_of(CAR(list_val(arg)));
            if (!k)
                break;
            kinds |= k;
        }
        if (!is_nil(arg))
            kinds = 0;
    }
    if (!kinds)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    return nodes(p, kinds);
}

Term net_kernel_dflag_unicode_io_1(process* p, Term* args, QrtsCodePtr I)
{
    Term pid = args[0];
    if (is_internal_pid(pid))
        return am_true;
    if (!is_external_pid(pid))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    DistEntry* dep = qrts_dist_entry_of(pid);
    if (dep == qrts_this_dist_entry)
        return am_true;
    qthr_rwmutex_rlock(&dep->rwmtx);
    const bool unicode = dep->dflags & QRTS_DFLAG_UNICODE_IO;
    qthr_rwmutex_runlock(&dep->rwmtx);
    return unicode ? am_true : am_false;
}

// ---------------------------------------------------------------------------
// monitor_node/2,3

// {nodedown, Node} to the caller itself: a node that cannot be reached.
static void nodedown_now(process* p, Term node)
{
    Term* hp;
    qmb_mesg* m = qrts_alloc_message(3, &hp);
    Term msg = qrts_tuple2(hp, am_nodedown, node);
    qrts_queue_message(p, QRTS_PROC_LOCK_MAIN, m, msg, am_system);
}

static Term monitor_node(process* p, Term node, Term flag, Term options)
{
    bool passive = false;
    Term o = options;
    for (; is_list(o); o = CDR(list_val(o))) {
        if (CAR(list_val(o)) != am_allow_passive_connect)
            break;
        passive = true;
    }
    if (!is_nil(o)) {
        p->fvalue = am_badopt;
        return qrts_bif_fail(p, QRTS_FREASON_BADARG | QRTS_FREASON_F_CAUSE);
    }
    if (!is_atom(node))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    if (flag == am_false) {
        qrts_node_monitor_remove(&p->monitors, node);
        return am_true;
    }
    if (flag != am_true)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    if (node != am_nonode_at_nohost && !qrts_is_alive) {
        p->fvalue = am_notalive;
        return qrts_bif_fail(p, QRTS_FREASON_ERROR);
    }
    if (node == qrts_this_node->sysname)
        return am_true;
    DistEntry* dep = qrts_find_or_insert_dist_entry(node);
    QrtsDSigSendContext ctx;
    const QrtsDistPrepare prep = qrts_dsig_prepare(&ctx, dep, p, QRTS_PROC_LOCK_MAIN, 1, !passive);
    bool watched = false;
    if (prep == QRTS_DPREP_CONNECTED || prep == QRTS_DPREP_PENDING) {
        // Under the entry's lock, so that the container stays the live one.
        qthr_rwmutex_rlock(&dep->rwmtx);
        if (dep->mld && dep->connection_id == ctx.connection_id &&
            (dep->state == QRTS_DE_STATE_CONNECTED || dep->state == QRTS_DE_STATE_PENDING)) {
            qrts_node_monitor_add(&p->monitors, p->id, node, dep->mld);
            watched = true;
        }
        qthr_rwmutex_runlock(&dep->rwmtx);
    }
    qrts_deref_dist_entry(dep);
    if (!watched)
        nodedown_now(p, node);
    return am_true;
}

Term monitor_node_2(process* p, Term* args, QrtsCodePtr I) { return monitor_node(p, args[0], args[1], NIL); }

Term monitor_node_3(process* p, Term* args, QrtsCodePtr I) { return monitor_node(p, args[0], args[1], args[2]); }

// Subscriptions to every node's comings and goings (the monitor_nodes
// process flag) are not made in this runtime: the flag answers notsup, so
// there is nobody to tell.
void qrts_send_nodes_mon_msgs(Term event, Term node, Uint32 connection_id, bool visible, Term reason) {}

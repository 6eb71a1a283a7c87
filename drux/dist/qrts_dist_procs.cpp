// Links, monitors and exits of local processes towards processes of other
// nodes: what crosses the connection enters its container, so that the
// connection's end reaches it, and the peer is told by a control message.
#include "drux/dist/qrts_dist_internal.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/sig/qrts_signal_senders.h"

// Prepares a send of p to the node of a remote identifier, connecting when
// it is not connected: the entry and its live container with a reference,
// or false.
static bool prepare(process* p, DistEntry* dep, QrtsDSigSendContext* ctx, QrtsMonLinkDist** dist)
{
    const QrtsDistPrepare prep = qrts_dsig_prepare(ctx, dep, p, QRTS_PROC_LOCK_MAIN, 1, 1);
    if (prep != QRTS_DPREP_CONNECTED && prep != QRTS_DPREP_PENDING)
        return false;
    Uint32 id;
    *dist = qrts_dist_container(dep, &id);
    if (*dist && id == ctx->connection_id)
        return true;
    if (*dist)
        qrts_mon_link_dist_dec_refc(*dist);
    return false;
}

bool qrts_dist_link(process* p, QrtsELink* elink, Term to)
{
    QrtsDSigSendContext ctx;
    QrtsMonLinkDist* dist;
    if (!prepare(p, qrts_dist_entry_of(to), &ctx, &dist))
        return false;
    const bool entered = qrts_dist_enter_link(dist, elink);
    qrts_mon_link_dist_dec_refc(dist);
    if (entered)
        qrts_dsig_send_link(&ctx, p->id, to);
    return entered;
}

void qrts_dist_unlink(process* p, QrtsELink* elink, Term to)
{
    QrtsMonLinkDist* dist = elink->dist_container;
    if (!dist || !qrts_dist_leave_link(elink))
        return;
    const Uint32 id = dist->connection_id;
    qrts_link_release(&elink->dist);
    QrtsDSigSendContext ctx;
    if (qrts_dsig_prepare(&ctx, qrts_dist_entry_of(to), p, QRTS_PROC_LOCK_MAIN, 1, 0) == QRTS_DPREP_CONNECTED &&
        ctx.connection_id == id)
        qrts_dsig_send_unlink(&ctx, p->id, to, qrts_proc_sig_new_unlink_id(p));
}

bool qrts_dist_monitor(process* p, QrtsMonitorData* md, Term item, Term node)
{
    DistEntry* dep = qrts_find_or_insert_dist_entry(node);
    QrtsDSigSendContext ctx;
    QrtsMonLinkDist* dist;
    bool entered = false;
    if (prepare(p, dep, &ctx, &dist)) {
        entered = qrts_dist_enter_monitor(dist, &md->target);
        qrts_mon_link_dist_dec_refc(dist);
        if (entered)
            qrts_dsig_send_monitor(&ctx, p->id, item, md->ref);
    }
    qrts_deref_dist_entry(dep);
    return entered;
}

void qrts_dist_demonitor(process* p, QrtsMonitor* origin)
{
    QrtsMonitorData* md = qrts_monitor_to_data(origin);
    QrtsMonLinkDist** slot = qrts_monitor_dist_slot(origin);
    QrtsMonLinkDist* dist = slot ? *slot : nullptr;
    if (dist && qrts_dist_leave_monitor(&md->target)) {
        const Uint32 id = dist->connection_id;
        const Term item = origin->node.other;
        DistEntry* dep = qrts_find_or_insert_dist_entry(dist->nodename);
        QrtsDSigSendContext ctx;
        if (qrts_dsig_prepare(&ctx, dep, p, QRTS_PROC_LOCK_MAIN, 1, 0) == QRTS_DPREP_CONNECTED &&
            ctx.connection_id == id)
            qrts_dsig_send_demonitor(&ctx, p->id, item, md->ref);
        qrts_deref_dist_entry(dep);
        qrts_monitor_release(&md->target);
    }
    qrts_monitor_release(origin);
}

void qrts_dist_exit2(process* p, Term to, Term reason)
{
    QrtsDSigSendContext ctx;
    const QrtsDistPrepare prep = qrts_dsig_prepare(&ctx, qrts_dist_entry_of(to), p, QRTS_PROC_LOCK_MAIN, 1, 1);
    if (prep == QRTS_DPREP_CONNECTED || prep == QRTS_DPREP_PENDING)
        qrts_dsig_send_exit2(&ctx, p->id, to, reason);
}

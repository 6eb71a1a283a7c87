// Teardown: a connection killed by the runtime, a connection whose
// controller died, the end of distribution when net_kernel dies, and the
// distribution's share of process exits (the links and monitors that
// cross connections).
#include "drux/dist/qrts_dist_internal.h"
#include "drux/dist/qrts_ext_deps.h"
#include "drux/port/qrts_port_task.h"
#include "drux/proc/qrts_proc_exit_deps.h"
#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_suspend.h"
#include "drux/sig/qrts_signal_senders.h"
#include "drux/term/qrts_dist_flags.h"
#include "drux/thr/qrts_thr_progress.h"
#include "sys/posix/qrts_exit.h"

// ---------------------------------------------------------------------------
// The clean-up of a connection's container

static int link_down(QrtsLink* lnk, void*, Sint)
{
    qrts_proc_sig_send_link_exit_noconnection(lnk);
    return 1;
}

static int monitor_down(QrtsMonitor* mon, void*, Sint)
{
    if (qrts_monitor_is_target(mon)) {
        // A local process watches the node or a process there.
        qrts_proc_sig_send_monitor_down(nullptr, qrts_this_node->sysname, mon, am_noconnection);
    } else {
        // A process there watched a local one.
        qrts_proc_sig_send_demonitor(nullptr, qrts_monitor_to_data(mon)->target.node.other, 0, mon);
    }
    return 1;
}

// A requester's exit or a reply that the other side will never meet.
static int pend_spawn_exit_drop(QrtsMonitor* rec, void*, Sint)
{
    qrts_dist_pend_spawn_exit_release(rec);
    return 1;
}

void qrts_dist_cleanup_container(QrtsMonLinkDist* dist)
{
    qthr_mutex_lock(&dist->mtx);
    // Release: nothing enters the lists from now on.
    qthr_atomic32_set_relb(&dist->alive, 0);
    QrtsLink* links = (QrtsLink*)dist->links;
    QrtsMonitor* monitors = (QrtsMonitor*)dist->monitors;
    QrtsMonitor* pend_spawn_exits = (QrtsMonitor*)dist->dist_pend_spawn_exit;
    dist->links = nullptr;
    dist->monitors = nullptr;
    dist->dist_pend_spawn_exit = nullptr;
    qthr_mutex_unlock(&dist->mtx);
    qrts_link_list_foreach_delete(&links, link_down, nullptr);
    qrts_monitor_list_foreach_delete(&monitors, monitor_down, nullptr);
    qrts_monitor_tree_foreach_delete(&pend_spawn_exits, pend_spawn_exit_drop, nullptr);
    qrts_mon_link_dist_dec_refc(dist);
}

// The end of distribution: this node is nonode@nohost again.
static void end_distribution(Term reason)
{
    qrts_thr_progress_block();
    const Term node = qrts_this_node->sysname;
    qrts_set_this_node(am_nonode_at_nohost, 0);
    qrts_is_alive = 0;
    qrts_thr_progress_unblock();
    qrts_send_nodes_mon_msgs(am_nodedown, node, ~(Uint32)0, true, reason);
}

void qrts_dist_teardown(DistEntry* dep, Term reason)
{
    // Nobody schedules the output task of a port controller from now on.
    dep->dist_cmd_scheduled.store(1, std::memory_order_release);
    qthr_rwmutex_rwlock(&dep->rwmtx);
    if (dep->state != QRTS_DE_STATE_CONNECTED && dep->state != QRTS_DE_STATE_EXITING) {
        qthr_rwmutex_rwunlock(&dep->rwmtx);
        dep->dist_cmd_scheduled.store(0, std::memory_order_release);
        return;
    }
    if (is_internal_port(dep->cid))
        qrts_port_task_abort_handle((QrtsPortTaskHandle*)&dep->dist_cmd);
    dep->state = QRTS_DE_STATE_EXITING;
    QrtsMonLinkDist* dist = dep->mld;
    dep->mld = nullptr;
    QrtsDistSeq* seqs = dep->sequences;
    dep->sequences = nullptr;
    const Term node = dep->sysname;
    const bool visible = dep->dflags & QRTS_DFLAG_VISIBLE;
    const Uint32 id = dep->connection_id;
    // Relaxed: the write lock publishes it.
    dep->input_handler.store(NIL, std::memory_order_relaxed);
    qthr_mutex_lock(&dep->qlock);
    QrtsDistOutBuf* bufs = dep->tmp_first;
    if (dep->tmp_last)
        dep->tmp_last->next = dep->out_first;
    else
        bufs = dep->out_first;
    dep->tmp_first = dep->tmp_last = dep->out_first = dep->out_last = nullptr;
    dep->qsize = dep->qsize_busy = 0;
    dep->qflgs.store(0, std::memory_order_relaxed);
    QrtsProcList* suspended = dep->suspended;
    dep->suspended = nullptr;
    qthr_mutex_unlock(&dep->qlock);
    dep->notify.store(0, std::memory_order_relaxed);
    dep->dist_cmd_scheduled.store(0, std::memory_order_release);
    qrts_set_dist_entry_not_connected(dep);
    qthr_rwmutex_rwunlock(&dep->rwmtx);

    qrts_dist_resume_suspended(suspended);
    while (bufs) {
        QrtsDistOutBuf* next = bufs->next;
        qrts_dist_free_out_buf(bufs);
        bufs = next;
    }
    qrts_dist_free_sequences(seqs);
    if (dist)
        qrts_dist_cleanup_container(dist);
    if (reason == am_normal)
        reason = am_connection_closed;
    qrts_send_nodes_mon_msgs(am_nodedown, node, id, visible, reason);
}

void qrts_do_net_exits(DistEntry* dep, Term reason)
{
    if (dep != qrts_this_dist_entry) {
        if (is_tuple_arity(reason, 2) && tuple_val(reason)[1] == am_shutdown)
            reason = tuple_val(reason)[2];
        qrts_dist_teardown(dep, reason);
        return;
    }
    // net_kernel is gone: every connection's controller goes, and this node
    // stops being alive.
    const Term nodedown = reason == am_no_network ? am_no_network : am_net_kernel_terminated;
    qthr_rwmutex_rlock(&qrts_dist_table_rwmtx);
    Uint n = 0;
    for (DistEntry* lists[2] = {qrts_visible_dist_entries, qrts_hidden_dist_entries}; DistEntry * l : lists)
        for (DistEntry* d = l; d; d = d->next)
            n++;
    Term* cids = (Term*)qrts_alloc(QRTS_ALC_T_TMP, (n + 1) * sizeof(Term));
    n = 0;
    for (DistEntry* lists[2] = {qrts_visible_dist_entries, qrts_hidden_dist_entries}; DistEntry * l : lists)
        for (DistEntry* d = l; d; d = d->next)
            cids[n++] = d->cid;
    qthr_rwmutex_runlock(&qrts_dist_table_rwmtx);
    for (Uint i = 0; i < n; i++)
        if (is_internal_pid(cids[i]))
            qrts_proc_sig_send_exit(nullptr, qrts_init_process_id, cids[i], am_kill, NIL, 0, 0);
    qrts_free(QRTS_ALC_T_TMP, cids);
    end_distribution(nodedown);
}

// ---------------------------------------------------------------------------
// Process exits

void qrts_proc_exit_dist_link(QrtsLink* lnk, QrtsProcExitContext* ctx)
{
    process* c_p = ctx->c_p;
    QrtsELink* elink = qrts_link_to_elink(lnk);
    const Term remote = lnk->node.other;
    QrtsMonLinkDist* dist = elink->dist_container;
    if (!lnk->unlinking && dist && qrts_dist_leave_link(elink)) {
        const Term reason = ctx->reason;
        qrts_dsig_send_system(qrts_dist_entry_of(remote), dist->connection_id, [&](QrtsDSigSendContext* sctx) {
            qrts_dsig_send_exit(sctx, c_p->id, remote, reason);
        });
        qrts_link_release(&elink->dist);
    }
    qrts_link_release(lnk);
}

int qrts_proc_exit_dist_monitor(QrtsMonitor* mon, QrtsProcExitContext* ctx)
{
    process* c_p = ctx->c_p;
    if (qrts_ml_type(&mon->node) == QRTS_MON_TYPE_NODES) {
        qrts_monitor_nodes_delete(mon);
        return 1;
    }
    QrtsMonitorData* md = qrts_monitor_to_data(mon);
    QrtsMonLinkDist** slot = qrts_monitor_dist_slot(mon);
    QrtsMonLinkDist* dist = slot ? *slot : nullptr;
    const Term remote = mon->node.other;
    QrtsMonitor* other = qrts_monitor_is_target(mon) ? &md->origin : &md->target;
    if (dist && is_external_pid(remote) && qrts_dist_leave_monitor(other)) {
        const Term ref = md->ref;
        const Term reason = ctx->reason;
        const bool watched = qrts_monitor_is_target(mon);
        const Term name = qrts_monitor_name(mon);
        qrts_dsig_send_system(qrts_dist_entry_of(remote), dist->connection_id, [&](QrtsDSigSendContext* sctx) {
            if (watched)
                qrts_dsig_send_m_exit(sctx, remote, is_atom(name) ? name : c_p->id, ref, reason);
            else
                qrts_dsig_send_demonitor(sctx, c_p->id, remote, ref);
        });
        qrts_monitor_release(other);
    } else if (dist && (mon->node.flags & QRTS_MLF_SPAWN_PENDING)) {
        // A spawn request still waiting for its reply. A reply already
        // queued finds it in the context's tree; a later one finds no
        // requester and, for a link, the exit reason left with the
        // connection (drux/dist/qrts_dist_spawn.cpp).
        if (qrts_dist_leave_monitor(other))
            qrts_monitor_release(other);
        if (mon->node.flags & QRTS_MLF_SPAWN_LINK) {
            const Term reason = (mon->node.flags & QRTS_MLF_SPAWN_ABANDONED) ? am_abandoned : ctx->reason;
            qrts_dist_pend_spawn_exit(dist, md->ref, c_p->id, reason, true);
        }
        qrts_monitor_tree_insert(&ctx->pend_spawn_monitors, mon);
        return 1;
    }
    qrts_monitor_release(mon);
    return 1;
}

int qrts_dist_spawn_reply_exiting_request(QrtsMonitor* omon, QrtsLink* link, Term result, QrtsProcExitContext* ctx)
{
    const QrtsMonitorData* md = qrts_monitor_to_data(omon);
    QrtsMonLinkDist* dist = *qrts_monitor_dist_slot(omon);
    const Uint32 flags = omon->node.flags;
    const Term requester = ctx->c_p->id;
    int cost = 4;
    // The exit reason left for a later reply is not needed.
    if (flags & QRTS_MLF_SPAWN_LINK)
        if (QrtsMonitor* rec = qrts_dist_pend_spawn_exit_take(dist, md->ref))
            qrts_dist_pend_spawn_exit_release(rec);
    if (is_external_pid(result) && (flags & QRTS_MLF_SPAWN_MONITOR)) {
        const Term ref = md->ref;
        qrts_dsig_send_system(qrts_dist_entry_of(result), dist->connection_id, [&](QrtsDSigSendContext* sctx) {
            qrts_dsig_send_demonitor(sctx, requester, result, ref);
        });
        cost++;
    }
    if (link) {
        qrts_dist_spawn_link_drop(link, (flags & QRTS_MLF_SPAWN_ABANDONED) ? am_abandoned : ctx->reason);
        cost++;
    }
    qrts_monitor_release(omon);
    return cost;
}

static int release_request(QrtsMonitor* mon, void*, Sint)
{
    qrts_monitor_release(mon);
    return 1;
}

int qrts_proc_exit_dist_finish(QrtsProcExitContext* ctx, Sint* reds)
{
    // Requests whose replies did not come while the process exited.
    qrts_monitor_tree_foreach_delete(&ctx->pend_spawn_monitors, release_request, nullptr);
    return 1;
}

// The signal forms below carry distribution records that this runtime's
// receive side never makes (it delivers unlinks, demonitors, spawn replies
// and alias messages as local signals).
void qrts_dist_demonitor_destroy(qmb_mesg* sig) { QRTS_INTERNAL_ERROR("a distribution demonitor record"); }

void qrts_dist_unlink_exiting(qmb_mesg* sig) { QRTS_INTERNAL_ERROR("a distribution unlink record"); }

Uint qrts_dist_sig_size(qmb_mesg* sig) { QRTS_INTERNAL_ERROR("a distribution signal record"); }

void qrts_dist_sig_debug_off_heap(qmb_mesg* sig, void (*oh_fn)(QrtsOffHeapHeader*, void*), void* arg)
{
    QRTS_INTERNAL_ERROR("a distribution signal record");
}

void qrts_dist_altact_clear_token(qmb_mesg* sig) { QRTS_INTERNAL_ERROR("a distribution alias message record"); }

void* qrts_proc_sig_get_external(qmb_mesg* sig) { return nullptr; }

// The per-link and per-monitor work of an exit: every party that depends on
// the exiting process learns of its death, and every party it watched
// forgets it.
#include "drux/proc/qrts_proc_exit.h"
#include "drux/proc/qrts_proc_exit_deps.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_time_sup.h"
#include "drux/sig/qrts_node_monitor.h"
#include "drux/sig/qrts_signal_senders.h"
#include "sys/posix/qrts_exit.h"

int qrts_proc_exit_handle_link(QrtsLink* lnk, void* vctx, Sint reds)
{
    QrtsProcExitContext* ctx = (QrtsProcExitContext*)vctx;
    process* c_p = ctx->c_p;
    switch (qrts_ml_type(&lnk->node)) {
    case QRTS_LINK_TYPE_PROCESS:
        if (!lnk->unlinking) {
            // The sender releases the link.
            qrts_proc_sig_send_link_exit(c_p, c_p->id, lnk, ctx->reason, c_p->seq_token);
            return 1;
        }
        break;
    case QRTS_LINK_TYPE_PORT:
        if (!lnk->unlinking)
            qrts_port_exit_linked(lnk->node.other, c_p->id, ctx->reason);
        break;
    case QRTS_LINK_TYPE_DIST_PROCESS:
        // Released, or kept in a deferred tree, by the distribution layer.
        qrts_proc_exit_dist_link(lnk, ctx);
        return 1;
    case QRTS_LINK_TYPE_DIST_PORT:
        break;
    default:
        QRTS_INTERNAL_ERROR("Unexpected link type");
    }
    qrts_link_release(lnk);
    return 1;
}

// Someone monitors the exiting process (the target half).
static int handle_target_monitor(QrtsMonitor* mon, QrtsProcExitContext* ctx)
{
    process* c_p = ctx->c_p;
    switch (qrts_ml_type(&mon->node)) {
    case QRTS_MON_TYPE_PROCESS:
    case QRTS_MON_TYPE_SUSPEND:
        // The down signal carries the half; the sender accounts for it.
        qrts_proc_sig_send_monitor_down(c_p, c_p->id, mon, ctx->reason);
        return 1;
    case QRTS_MON_TYPE_PORT:
        qrts_proc_unlock(c_p, QRTS_PROC_LOCK_MAIN);
        qrts_port_fire_monitor(mon->node.other, mon, ctx->reason);
        qrts_proc_lock(c_p, QRTS_PROC_LOCK_MAIN);
        break;
    case QRTS_MON_TYPE_DIST_PROCESS:
        return qrts_proc_exit_dist_monitor(mon, ctx);
    case QRTS_MON_TYPE_RESOURCE:
        qrts_proc_unlock(c_p, QRTS_PROC_LOCK_MAIN);
        qrts_nif_monitor_hooks.fire(mon);
        qrts_proc_lock(c_p, QRTS_PROC_LOCK_MAIN);
        break;
    case QRTS_MON_TYPE_DIST_PORT:
        QRTS_INTERNAL_ERROR("Unexpected dist port monitor");
    default:
        QRTS_INTERNAL_ERROR("Invalid target monitor type");
    }
    qrts_monitor_release(mon);
    return 1;
}

// The exiting process monitors something (the origin half).
static int handle_origin_monitor(QrtsMonitor* mon, QrtsProcExitContext* ctx)
{
    process* c_p = ctx->c_p;
    switch (qrts_ml_type(&mon->node)) {
    case QRTS_MON_TYPE_PROCESS:
    case QRTS_MON_TYPE_SUSPEND:
        qrts_proc_sig_send_demonitor(c_p, c_p->id, 0, mon);
        return 1;
    case QRTS_MON_TYPE_PORT:
        qrts_port_demonitor(mon->node.other, mon);
        break;
    case QRTS_MON_TYPE_TIME_OFFSET:
        // The clock service's list holds the target half.
        qrts_demonitor_time_offset(&qrts_monitor_to_data(mon)->target);
        break;
    case QRTS_MON_TYPE_DIST_PROCESS:
    case QRTS_MON_TYPE_NODES:
        return qrts_proc_exit_dist_monitor(mon, ctx);
    case QRTS_MON_TYPE_NODE:
        // Out of its connections' containers, with those it displaced.
        return qrts_node_monitor_exit(mon);
    case QRTS_MON_TYPE_DIST_PORT:
    case QRTS_MON_TYPE_ALIAS:
        break;
    default:
        QRTS_INTERNAL_ERROR("Invalid origin monitor type");
    }
    qrts_monitor_release(mon);
    return 1;
}

int qrts_proc_exit_handle_monitor(QrtsMonitor* mon, void* vctx, Sint reds)
{
    QrtsProcExitContext* ctx = (QrtsProcExitContext*)vctx;
    return qrts_monitor_is_target(mon) ? handle_target_monitor(mon, ctx) : handle_origin_monitor(mon, ctx);
}

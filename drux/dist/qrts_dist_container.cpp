// The container of what crosses a connection: monitor halves and the
// distribution entries of external links enter it while it is alive and
// leave it when their other side is done with them; the teardown takes
// what is left.
#include "drux/dist/qrts_dist_internal.h"
#include "drux/term/qrts_compare.h"

QrtsMonLinkDist* qrts_dist_container(DistEntry* dep, Uint32* connection_id)
{
    qthr_rwmutex_rlock(&dep->rwmtx);
    QrtsMonLinkDist* dist = dep->mld;
    if (dist)
        qrts_mon_link_dist_inc_refc(dist);
    *connection_id = dep->connection_id;
    qthr_rwmutex_runlock(&dep->rwmtx);
    return dist;
}

static QrtsMonitor** monitor_list(QrtsMonLinkDist* dist) { return (QrtsMonitor**)&dist->monitors; }
// The links list holds the distribution entries of external links; their
// first words have the layout of monitor halves' (drux/sig/qrts_monitor_link.h).
static QrtsMonitor** link_list(QrtsMonLinkDist* dist) { return (QrtsMonitor**)&dist->links; }

// No barrier on the alive flag anywhere here: the container's mutex orders
// it with the teardown that clears it.
bool qrts_dist_enter_monitor(QrtsMonLinkDist* dist, QrtsMonitor* half)
{
    QrtsMonLinkDist** slot = qrts_monitor_dist_slot(half);
    qthr_mutex_lock(&dist->mtx);
    const bool alive = qthr_atomic32_read(&dist->alive);
    if (alive) {
        qrts_monitor_list_insert(monitor_list(dist), half);
        if (!*slot) {
            qrts_mon_link_dist_inc_refc(dist);
            *slot = dist;
        }
    }
    qthr_mutex_unlock(&dist->mtx);
    return alive;
}

bool qrts_dist_leave_monitor(QrtsMonitor* half)
{
    QrtsMonLinkDist** slot = qrts_monitor_dist_slot(half);
    QrtsMonLinkDist* dist = slot ? *slot : nullptr;
    if (!dist)
        return false;
    bool taken = false;
    qthr_mutex_lock(&dist->mtx);
    if (qthr_atomic32_read(&dist->alive) && (half->node.flags & QRTS_MLF_IN_TREE)) {
        qrts_monitor_list_delete(monitor_list(dist), half);
        taken = true;
    }
    qthr_mutex_unlock(&dist->mtx);
    return taken;
}

QrtsMonitor* qrts_dist_take_monitor(QrtsMonLinkDist* dist, Term ref)
{
    QrtsMonitor* found = nullptr;
    qthr_mutex_lock(&dist->mtx);
    QrtsMonitor* first = *monitor_list(dist);
    if (qthr_atomic32_read(&dist->alive) && first) {
        QrtsMonitor* mon = first;
        do {
            QrtsMonitorData* md = qrts_monitor_to_data(mon);
            if (qrts_ml_type(&mon->node) == QRTS_MON_TYPE_DIST_PROCESS && md->ref != NIL &&
                qrts_eq(md->ref, ref)) {
                found = mon;
                break;
            }
            mon = (QrtsMonitor*)mon->node.next;
        } while (mon != first);
        if (found)
            qrts_monitor_list_delete(monitor_list(dist), found);
    }
    qthr_mutex_unlock(&dist->mtx);
    return found;
}

bool qrts_dist_enter_link(QrtsMonLinkDist* dist, QrtsELink* elink)
{
    qthr_mutex_lock(&dist->mtx);
    const bool alive = qthr_atomic32_read(&dist->alive);
    if (alive) {
        qrts_monitor_list_insert(link_list(dist), (QrtsMonitor*)&elink->dist);
        if (!elink->dist_container) {
            qrts_mon_link_dist_inc_refc(dist);
            elink->dist_container = dist;
        }
    }
    qthr_mutex_unlock(&dist->mtx);
    return alive;
}

bool qrts_dist_leave_link(QrtsELink* elink)
{
    QrtsMonLinkDist* dist = elink->dist_container;
    if (!dist)
        return false;
    bool taken = false;
    qthr_mutex_lock(&dist->mtx);
    if (qthr_atomic32_read(&dist->alive) && (elink->dist.node.flags & QRTS_MLF_IN_TREE)) {
        qrts_monitor_list_delete(link_list(dist), (QrtsMonitor*)&elink->dist);
        taken = true;
    }
    qthr_mutex_unlock(&dist->mtx);
    return taken;
}

// Records of pending spawn exits live in the container's tree only while
// it is alive; the teardown releases what is left.
static QrtsMonitor** pend_spawn_exits(QrtsMonLinkDist* dist) { return (QrtsMonitor**)&dist->dist_pend_spawn_exit; }

QrtsMonitor* qrts_dist_pend_spawn_exit_enter(QrtsMonLinkDist* dist, QrtsMonitor* rec, bool* entered)
{
    const Term ref = qrts_monitor_to_data(rec)->ref;
    qthr_mutex_lock(&dist->mtx);
    QrtsMonitor* found = nullptr;
    *entered = false;
    if (qthr_atomic32_read(&dist->alive)) {
        found = qrts_monitor_tree_lookup(*pend_spawn_exits(dist), ref);
        if (found) {
            qrts_monitor_tree_delete(pend_spawn_exits(dist), found);
        } else {
            qrts_monitor_tree_insert(pend_spawn_exits(dist), rec);
            *entered = true;
        }
    }
    qthr_mutex_unlock(&dist->mtx);
    return found;
}

QrtsMonitor* qrts_dist_pend_spawn_exit_take(QrtsMonLinkDist* dist, Term ref)
{
    qthr_mutex_lock(&dist->mtx);
    QrtsMonitor* found = nullptr;
    if (qthr_atomic32_read(&dist->alive)) {
        found = qrts_monitor_tree_lookup(*pend_spawn_exits(dist), ref);
        if (found)
            qrts_monitor_tree_delete(pend_spawn_exits(dist), found);
    }
    qthr_mutex_unlock(&dist->mtx);
    return found;
}

// Node monitors in their owner's monitor tree and in their connections'
// containers.
#include "drux/sig/qrts_node_monitor.h"

#include "sys/posix/qrts_exit.h"

static QrtsMonLinkDist* container_of(QrtsMonitor* mon) { return *qrts_monitor_dist_slot(mon); }

// The container's list of monitor halves.
static QrtsMonitor** monitor_list(QrtsMonLinkDist* dist) { return (QrtsMonitor**)&dist->monitors; }

// The other half of mon (an origin half) enters the container of dist,
// which the pair keeps a reference on.
static void enter_container(QrtsMonitor* mon, QrtsMonLinkDist* dist)
{
    QrtsMonitorData* md = qrts_monitor_to_data(mon);
    QrtsMonLinkDist** slot = qrts_monitor_dist_slot(mon);
    QRTS_ASSERT(!*slot);
    qrts_mon_link_dist_inc_refc(dist);
    *slot = dist;
    qthr_mutex_lock(&dist->mtx);
    // No barrier: the mutex orders the flag with the teardown that clears
    // it.
    QRTS_ASSERT(qthr_atomic32_read(&dist->alive));
    qrts_monitor_list_insert(monitor_list(dist), &md->target);
    qthr_mutex_unlock(&dist->mtx);
}

// The other half of mon leaves its container when it is still there; it is
// not while the connection's teardown owns the container's lists, which
// then sends the half back as a monitor-down. Releases what this side holds:
// mon, and the other half when it was taken out here.
static void leave_container_and_release(QrtsMonitor* mon)
{
    QrtsMonitorData* md = qrts_monitor_to_data(mon);
    QrtsMonLinkDist* dist = container_of(mon);
    bool taken = false;
    qthr_mutex_lock(&dist->mtx);
    // No barrier: as above. The half's flag is read only while the
    // container is alive, before the teardown may touch its lists.
    if (qthr_atomic32_read(&dist->alive) && (md->target.node.flags & QRTS_MLF_IN_TREE)) {
        qrts_monitor_list_delete(monitor_list(dist), &md->target);
        taken = true;
    }
    qthr_mutex_unlock(&dist->mtx);
    if (taken)
        qrts_monitor_release(&md->target);
    qrts_monitor_release(mon);
}

// The last monitor of a circular list: the one appended most recently.
static QrtsMonitor* list_last(QrtsMonitor* list) { return (QrtsMonitor*)list->node.prev; }

// mon leaves the tree: the monitor displaced most recently takes its place,
// with the rest of the earlier list. Returns whether one did.
static bool leave_tree(QrtsMonitor** root, QrtsMonitor* mon)
{
    QrtsMonitor** earlier = qrts_monitor_earlier_slot(mon);
    if (!*earlier) {
        qrts_monitor_tree_delete(root, mon);
        return false;
    }
    QrtsMonitor* next = list_last(*earlier);
    qrts_monitor_list_delete(earlier, next);
    *qrts_monitor_earlier_slot(next) = *earlier;
    *earlier = nullptr;
    qrts_monitor_tree_replace(root, mon, next);
    return true;
}

QrtsMonitor* qrts_node_monitor_add(QrtsMonitor** root, Term pid, Term node, QrtsMonLinkDist* dist)
{
    int created;
    QrtsMonitor* mon = qrts_monitor_tree_lookup_create(root, &created, QRTS_MON_TYPE_NODE, pid, node);
    if (created) {
        enter_container(mon, dist);
    } else if (container_of(mon)->connection_id != dist->connection_id) {
        // Made over an earlier connection: a monitor of this connection
        // takes its place and its earlier list, and it waits at the end of
        // that list with its count for its own connection's monitor-down.
        QrtsMonitor* cur = &qrts_monitor_create(QRTS_MON_TYPE_NODE, NIL, pid, node, NIL, 0)->origin;
        enter_container(cur, dist);
        QrtsMonitor** earlier = qrts_monitor_earlier_slot(mon);
        QrtsMonitor** cur_earlier = qrts_monitor_earlier_slot(cur);
        *cur_earlier = *earlier;
        *earlier = nullptr;
        qrts_monitor_tree_replace(root, mon, cur);
        qrts_monitor_list_insert(cur_earlier, mon);
        mon = cur;
    }
    (*qrts_monitor_count_slot(mon))++;
    return mon;
}

void qrts_node_monitor_remove(QrtsMonitor** root, Term node)
{
    QrtsMonitor* mon = qrts_monitor_tree_lookup(*root, node);
    if (!mon)
        return;
    // Node names are atoms, and only node monitors have atom keys.
    QRTS_ASSERT(qrts_ml_type(&mon->node) == QRTS_MON_TYPE_NODE);
    Sint* count = qrts_monitor_count_slot(mon);
    if (--*count > 0)
        return;
    leave_tree(root, mon);
    leave_container_and_release(mon);
}

int qrts_node_monitor_detach(QrtsMonitor** root, QrtsMonitor* mon)
{
    QrtsMonitor* in_tree = qrts_monitor_tree_lookup(*root, mon->node.other);
    if (in_tree == mon)
        return leave_tree(root, mon) ? 3 : 1;
    QRTS_ASSERT(in_tree && qrts_ml_type(&in_tree->node) == QRTS_MON_TYPE_NODE);
    qrts_monitor_list_delete(qrts_monitor_earlier_slot(in_tree), mon);
    return 4;
}

static int release_earlier(QrtsMonitor* mon, void* count, Sint)
{
    leave_container_and_release(mon);
    ++*(int*)count;
    return 1;
}

int qrts_node_monitor_exit(QrtsMonitor* mon)
{
    int n = 1;
    qrts_monitor_list_foreach_delete(qrts_monitor_earlier_slot(mon), release_earlier, &n);
    leave_container_and_release(mon);
    return n;
}

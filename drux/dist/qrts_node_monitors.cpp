// Subscriptions to the comings and goings of every node (the monitor_nodes
// process flag) and the nodeup and nodedown messages their subscribers get.
//
// A subscription is a monitor pair of type nodes: the origin half sits in
// the subscriber's monitor tree keyed by the option word, and counts how
// many times the subscriber asked for it; the target half (other: the
// subscriber) sits in the global list below.
#include "drux/dist/qrts_dist_internal.h"
#include "drux/dist/qrts_node_bifs.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/sig/qrts_monitor_link.h"
#include "drux/sig/qrts_signal_senders.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_heap_factory.h"
#include "drux/term/qrts_map.h"
#include "drux/term/qrts_term_build.h"
#include "sys/posix/qrts_exit.h"
#include "threads/include/internal/qthr_mutex.h"

// The option word of a subscription.
#define NMON_VISIBLE 0x1
#define NMON_HIDDEN 0x2
#define NMON_TYPES (NMON_VISIBLE | NMON_HIDDEN)
#define NMON_REASON 0x4
#define NMON_MAP 0x8
#define NMON_CONN_ID 0x10

// Every subscription's target half, a circular list, and its length; both
// only under nodes_mtx. The mutex is taken under the subscriber's main lock
// and never held while a process or entry lock is taken.
static qthr_mutex nodes_mtx;
static QrtsMonitor* nodes_list;
static Sint nodes_count;

void qrts_init_node_monitors(void)
{
    qthr_mutex_opt opt;
    opt.rank = QTHR_LOCK_RANK_NODES_MONITORS;
    if (int res = qthr_mutex_init_opt(&nodes_mtx, &opt))
        qrts_thr_fatal_error(res, "initialize nodes monitor mutex");
    nodes_list = nullptr;
    nodes_count = 0;
}

// The option word of Options ([] or a map), or -1 when they are bad.
static Sint option_word(Term options)
{
    if (is_nil(options))
        return 0;
    if (!is_map(options))
        return -1;
    Sint word = 0;
    bool list = false;
    Term keys[4] = {am_list, am_connection_id, am_node_type, am_nodedown_reason};
    Uint seen = 0;
    for (int i = 0; i < 4; i++) {
        const Term* v = qrts_maps_get(keys[i], options);
        if (!v)
            continue;
        seen++;
        switch (keys[i]) {
        case am_list:
            if (*v != am_true)
                return -1;
            list = true;
            break;
        case am_connection_id:
        case am_nodedown_reason:
            if (*v != am_true && *v != am_false)
                return -1;
            if (*v == am_true)
                word |= keys[i] == am_connection_id ? NMON_CONN_ID : NMON_REASON;
            break;
        default:
            if (*v == am_visible)
                word |= NMON_VISIBLE;
            else if (*v == am_hidden)
                word |= NMON_HIDDEN;
            else if (*v == am_all)
                word |= NMON_TYPES;
            else
                return -1;
        }
    }
    if ((Sint)seen != qrts_map_size(options))
        return -1;
    if (!list)
        word |= NMON_MAP;
    return word;
}

Term qrts_monitor_nodes(process* c_p, Term flag, Term options)
{
    const Sint word = option_word(options);
    if (word < 0 || (flag != am_true && flag != am_false))
        return THE_NON_VALUE;
    const Term key = make_small(word);
    QrtsMonitor* mon = qrts_monitor_tree_lookup(c_p->monitors, key);
    if (flag == am_true) {
        if (!mon) {
            QrtsMonitorData* md = qrts_monitor_create(QRTS_MON_TYPE_NODES, NIL, c_p->id, key, NIL, 0);
            mon = &md->origin;
            qrts_monitor_tree_insert(&c_p->monitors, mon);
            qthr_mutex_lock(&nodes_mtx);
            qrts_monitor_list_insert(&nodes_list, &md->target);
            nodes_count++;
            qthr_mutex_unlock(&nodes_mtx);
        }
        Sint* count = qrts_monitor_count_slot(mon);
        return make_small((*count)++);
    }
    if (!mon)
        return make_small(0);
    const Sint count = *qrts_monitor_count_slot(mon);
    qrts_monitor_tree_delete(&c_p->monitors, mon);
    qrts_monitor_nodes_delete(mon);
    return make_small(count);
}

void qrts_monitor_nodes_delete(QrtsMonitor* mon)
{
    QrtsMonitorData* md = qrts_monitor_to_data(mon);
    qthr_mutex_lock(&nodes_mtx);
    qrts_monitor_list_delete(&nodes_list, &md->target);
    nodes_count--;
    qthr_mutex_unlock(&nodes_mtx);
    qrts_monitor_release(&md->target);
    qrts_monitor_release(&md->origin);
}

// ---------------------------------------------------------------------------
// The subscribers' view

struct Subscriber {
    Term pid;
    Sint word;
};

// Copies every subscription out under the mutex: into buf when it fits, else
// into a temporary allocation (which the caller frees when it differs).
static Subscriber* copy_subscribers(Subscriber* buf, Sint buf_len, Sint* n)
{
    qthr_mutex_lock(&nodes_mtx);
    Subscriber* subs = nodes_count <= buf_len
                           ? buf
                           : (Subscriber*)qrts_alloc(QRTS_ALC_T_TMP, nodes_count * sizeof(Subscriber));
    Sint i = 0;
    if (nodes_list) {
        QrtsMonLnNode* first = &nodes_list->node;
        QrtsMonLnNode* at = first;
        do {
            QrtsMonitor* target = (QrtsMonitor*)at;
            subs[i].pid = at->other;
            subs[i].word = signed_val(qrts_monitor_to_data(target)->origin.node.other);
            i++;
            at = at->next;
        } while (at != first);
    }
    *n = i;
    qthr_mutex_unlock(&nodes_mtx);
    return subs;
}

void qrts_send_nodes_mon_msgs(Term event, Term node, Uint32 connection_id, bool visible, Term reason)
{
    Subscriber buf[100];
    Sint n;
    Subscriber* subs = copy_subscribers(buf, 100, &n);
    const Term type = visible ? am_visible : am_hidden;
    const Term id = connection_id == ~(Uint32)0 ? am_undefined : make_small(connection_id);
    for (Sint i = 0; i < n; i++) {
        const Sint word = subs[i].word;
        const Sint types = (word & NMON_TYPES) ? (word & NMON_TYPES) : NMON_VISIBLE;
        if (!(types & (visible ? NMON_VISIBLE : NMON_HIDDEN)))
            continue;
        Term heap[32];
        QrtsHeapFactory factory;
        qrts_factory_tmp_init(&factory, heap, sizeof(heap) / sizeof(heap[0]), QRTS_ALC_T_TMP);
        Term msg;
        if (word == 0) {
            Term* hp = qrts_reserve_heap(&factory, 3);
            msg = qrts_bld_tuple(&hp, nullptr, 2, event, node);
            factory.hp = hp;
        } else {
            // The members asked for, in the list's order.
            Term ks[3], vs[3];
            Uint m = 0;
            if (word & NMON_CONN_ID) {
                ks[m] = am_connection_id;
                vs[m++] = id;
            }
            if ((word & NMON_REASON) && event == am_nodedown) {
                ks[m] = am_nodedown_reason;
                vs[m++] = reason;
            }
            if (word & NMON_TYPES) {
                ks[m] = am_node_type;
                vs[m++] = type;
            }
            Term info;
            if (word & NMON_MAP) {
                info = qrts_map_from_ks_and_vs(&factory, ks, vs, m);
            } else {
                Term* hp = qrts_reserve_heap(&factory, 5 * m);
                info = NIL;
                for (Uint j = m; j-- > 0;)
                    info = qrts_bld_cons(&hp, nullptr, qrts_bld_tuple(&hp, nullptr, 2, ks[j], vs[j]), info);
                factory.hp = hp;
            }
            Term* hp = qrts_reserve_heap(&factory, 4);
            msg = qrts_bld_tuple(&hp, nullptr, 3, event, node, info);
            factory.hp = hp;
        }
        qrts_proc_sig_send_monitor_nodes_msg(make_small(word), subs[i].pid, msg, size_object(msg));
        qrts_factory_close(&factory);
    }
    if (subs != buf)
        qrts_free(QRTS_ALC_T_TMP, subs);
}

Term qrts_processes_monitoring_nodes(process* c_p)
{
    Subscriber buf[100];
    Sint n;
    Subscriber* subs = copy_subscribers(buf, 100, &n);
    // The counts live in the subscribers' trees: one element per
    // subscription here; a process that subscribed twice with the same
    // options shows once per options.
    Term* hp = qrts_halloc(c_p, n * 12, 0);
    Term* end = hp + n * 12;
    Term list = NIL;
    for (Sint i = n; i-- > 0;) {
        const Sint word = subs[i].word;
        Term opts = NIL;
        if (word & NMON_HIDDEN)
            opts = qrts_bld_cons(&hp, nullptr,
                                 qrts_bld_tuple(&hp, nullptr, 2, am_node_type,
                                                (word & NMON_VISIBLE) ? am_all : am_hidden),
                                 opts);
        else if (word & NMON_VISIBLE)
            opts = qrts_bld_cons(&hp, nullptr, qrts_bld_tuple(&hp, nullptr, 2, am_node_type, am_visible), opts);
        if (word & NMON_REASON)
            opts = qrts_bld_cons(&hp, nullptr, am_nodedown_reason, opts);
        list = qrts_bld_cons(&hp, nullptr, qrts_bld_tuple(&hp, nullptr, 2, subs[i].pid, opts), list);
    }
    qrts_hrelease(c_p, end, hp);
    if (subs != buf)
        qrts_free(QRTS_ALC_T_TMP, subs);
    return list;
}

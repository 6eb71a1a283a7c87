// Node BIFs: this node's name and the names of the others (with what
// nodes/2 tells of each), the node of an identifier, monitor_node/2,3.
#include "drux/dist/qrts_node_bifs.h"

#include "drux/dist/qrts_dist_internal.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/sig/qrts_message.h"
#include "drux/sig/qrts_node_monitor.h"
#include "drux/term/qrts_compare_ids.h"
#include "drux/term/qrts_dist_flags.h"
#include "drux/term/qrts_heap_factory.h"
#include "drux/term/qrts_map.h"
#include "drux/term/qrts_term_build.h"

// Answers questions about nodes from two sources: the identifier a caller passes, and the global
// lists of node entries, grouped by connection state. Listings turn their arguments into kind and
// info bits, copy matching entries into a temporary array under the table's read lock, and build
// the result on the caller's heap after releasing it. Watching a node goes through the sending
// path's connection check, then attaches a monitor to the entry only if that same connection still
// stands. Otherwise the caller gets its nodedown message at once, so the call returns true either
// way.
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

// Zero doubles as the refusal: unknown atoms and non-atom list elements both land in the default
// case, and the callers turn it into badarg. The known kind includes the other three, so asking
// for it walks all four entry lists and adds this node's row.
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

// What nodes/2 tells of each node: bits of INFO_*.
#define INFO_CONNECTION_ID 0x1
#define INFO_NODE_TYPE 0x2

struct NodeRow {
    Term name;
    Term type;  // visible, hidden, this or known
    Term id;    // the connection id, or undefined
};

// The names (with info, the pairs {Name, Info}) of the nodes of kinds, this
// node first, then the visible, hidden, not-connected and pending ones, the
// list in the reverse of that order.
static Term nodes(process* p, int kinds, int info)
{
    // The counters and the lists must be read under one hold of this lock, since the array is
    // sized from the counters and filled from the lists without a bounds check.
    qthr_rwmutex_rlock(&qrts_dist_table_rwmtx);
    Uint n = (kinds & KIND_THIS) ? 1 : 0;
    if (kinds & KIND_VISIBLE)
        n += (Uint)qrts_no_of_visible_dist_entries;
    if (kinds & KIND_HIDDEN)
        n += (Uint)qrts_no_of_hidden_dist_entries;
    // This node's own entry is counted among these but skipped when rows are added, hence the
    // minus one. With 3 not connected, this node's among them, and 1 pending, 3 + 1 - 1 = 3 rows
    // are reserved.
    if (kinds & KIND_KNOWN)
        n += (Uint)(qrts_no_of_not_connected_dist_entries + qrts_no_of_pending_dist_entries - 1);
    NodeRow* rows = n ? (NodeRow*)qrts_alloc(QRTS_ALC_T_TMP, n * sizeof(NodeRow)) : nullptr;
    Uint i = 0;
    auto add = [&](DistEntry* first, Term type, bool connected) {
        for (DistEntry* d = first; d; d = d->next) {
            // This node has its own row, added separately under its own kind; taking it here too
            // would list it twice and overrun the array.
            if (d == qrts_this_dist_entry)
                continue;
            // The row holds only immediate terms, an atom and small integers or atoms, so it stays
            // valid after the lock is released and the entries change.
            rows[i++] = {d->sysname, type, connected ? make_small(d->connection_id) : am_undefined};
        }
    };
    if (kinds & KIND_THIS)
        rows[i++] = {qrts_this_node->sysname, am_this, am_undefined};
    if (kinds & KIND_VISIBLE)
        add(qrts_visible_dist_entries, am_visible, true);
    if (kinds & KIND_HIDDEN)
        add(qrts_hidden_dist_entries, am_hidden, true);
    if (kinds & KIND_KNOWN) {
        add(qrts_not_connected_dist_entries, am_known, false);
        add(qrts_pending_dist_entries, am_known, false);
    }
    qthr_rwmutex_runlock(&qrts_dist_table_rwmtx);

    // Besides the cons, a pair and a flatmap of up to two keys (head, key
    // tuple, values).
    const Uint map_words = FLATMAP_HEAD_SIZE + 2 * 2 + 1;
    // A negative info means bare names, one cons of 2 words each. Zero still builds pairs, with
    // empty maps, so the test must be on the sign. With info, each element reserves 2 words for
    // the cons, 3 for the pair and the largest map.
    const Uint per = info < 0 ? 2 : 2 + 3 + map_words;
    Term* hp = qrts_halloc(p, per * i, 0);
    Term* end = hp + per * i;
    Term list = NIL;
    for (Uint j = 0; j < i; j++) {
        Term elem = rows[j].name;
        if (info >= 0) {
            Term ks[2], vs[2];
            Uint m = 0;
            if (info & INFO_CONNECTION_ID) {
                ks[m] = am_connection_id;
                vs[m++] = rows[j].id;
            }
            if (info & INFO_NODE_TYPE) {
                ks[m] = am_node_type;
                vs[m++] = rows[j].type;
            }
            // The factory builds in place in the block already allocated, limited to one map's
            // share. Its end pointer is taken back afterwards so that the pair and the cons follow
            // directly behind the map.
            QrtsHeapFactory factory;
            qrts_factory_static_init(&factory, hp, map_words, &p->off_heap);
            Term map = qrts_map_from_ks_and_vs(&factory, ks, vs, m);
            hp = factory.hp;
            elem = qrts_bld_tuple(&hp, nullptr, 2, elem, map);
        }
        list = qrts_bld_cons(&hp, nullptr, elem, list);
    }
    // Maps with fewer than two keys use less than was reserved; the unused tail goes back to the
    // heap here.
    qrts_hrelease(p, end, hp);
    if (rows)
        qrts_free(QRTS_ALC_T_TMP, rows);
    // Long listings cost the caller one reduction per ten nodes: 25 nodes charge 2, and up to 10
    // are free.
    if (i > 10)
        qrts_charge_reds(p, i / 10);
    return list;
}

Term nodes_0(process* p, Term* args, QrtsCodePtr I) { return nodes(p, KIND_VISIBLE, -1); }

// The kinds of nodes/1,2's first argument: an atom or a list of atoms; 0
// when it is neither.
static int kinds_of(Term arg)
{
    if (is_atom(arg))
        return kind_of(arg);
    int kinds = 0;
    for (; is_list(arg); arg = CDR(list_val(arg))) {
        int k = kind_of(CAR(list_val(arg)));
        if (!k)
            return 0;
        // Kinds are combined as bits, so repeated or overlapping ones, such as visible with
        // connected, don't list a node twice.
        kinds |= k;
    }
    return is_nil(arg) ? kinds : 0;
}

Term nodes_1(process* p, Term* args, QrtsCodePtr I)
{
    int kinds = kinds_of(args[0]);
    if (!kinds)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    return nodes(p, kinds, -1);
}

// nodes(Kinds, InfoOpts): InfoOpts a map whose only keys are connection_id
// and node_type, each true or false.
Term nodes_2(process* p, Term* args, QrtsCodePtr I)
{
    int kinds = kinds_of(args[0]);
    Term opts = args[1];
    if (!kinds || !is_map(opts))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    int info = 0;
    Sint seen = 0;
    const Term keys[2] = {am_connection_id, am_node_type};
    for (int k = 0; k < 2; k++) {
        const Term* v = qrts_maps_get(keys[k], opts);
        if (!v)
            continue;
        // A key counts as seen even when its value is false, because the count is compared with
        // the map's size below.
        seen++;
        if (*v != am_true && *v != am_false)
            return qrts_bif_fail(p, QRTS_FREASON_BADARG);
        if (*v == am_true)
            info |= k == 0 ? INFO_CONNECTION_ID : INFO_NODE_TYPE;
    }
    // Detects unknown keys without walking the map. With connection_id and one foreign key, seen
    // is 1 but the size is 2, so the call fails.
    if (seen != qrts_map_size(opts))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    return nodes(p, kinds, info);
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
    // The flags belong to the entry's connection and can change with it, so they are read under
    // the entry's lock.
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
    // Stops at the first element it doesn't know, leaving o on that cell. The one test for nil
    // after the loop thus catches unknown options, improper tails and arguments that are no list
    // at all.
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
    // Removal comes before the check that this node is alive, so a monitor can be taken off even
    // when distribution is not running.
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
    // No monitor is created for this node itself. This also ends the call for nonode@nohost on a
    // node that bears that name, which the check above lets through.
    if (node == qrts_this_node->sysname)
        return am_true;
    DistEntry* dep = qrts_find_or_insert_dist_entry(node);
    QrtsDSigSendContext ctx;
    // Unless passive connects were allowed, this may start setting up a connection. A pending one
    // is good enough to monitor, so the caller doesn't wait for it to complete.
    const QrtsDistPrepare prep = qrts_dsig_prepare(&ctx, dep, p, QRTS_PROC_LOCK_MAIN, 1, !passive);
    bool watched = false;
    if (prep == QRTS_DPREP_CONNECTED || prep == QRTS_DPREP_PENDING) {
        // Under the entry's lock, so that the container stays the live one.
        qthr_rwmutex_rlock(&dep->rwmtx);
        // The connection may have gone down, or been replaced, between the preparation and this
        // lock. Comparing the connection id rejects a newer connection, and the caller then gets
        // nodedown for the one it asked about.
        if (dep->mld && dep->connection_id == ctx.connection_id &&
            (dep->state == QRTS_DE_STATE_CONNECTED || dep->state == QRTS_DE_STATE_PENDING)) {
            qrts_node_monitor_add(&p->monitors, p->id, node, dep->mld);
            watched = true;
        }
        qthr_rwmutex_runlock(&dep->rwmtx);
    }
    // Gives back the reference taken by the lookup, on every path that reached it, and only after
    // the last use of the entry.
    qrts_deref_dist_entry(dep);
    if (!watched)
        nodedown_now(p, node);
    return am_true;
}

Term monitor_node_2(process* p, Term* args, QrtsCodePtr I) { return monitor_node(p, args[0], args[1], NIL); }

Term monitor_node_3(process* p, Term* args, QrtsCodePtr I) { return monitor_node(p, args[0], args[1], args[2]); }

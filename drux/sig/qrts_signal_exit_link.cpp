// Handling of exit, link, monitor and alias signals: whether each becomes a
// message ('EXIT', 'DOWN', a persistent monitor's notice, an alias
// message), makes the process exit, or only changes its links and
// monitors.
#include "drux/print/qrts_logger.h"
#include "drux/proc/qrts_proc_exit_deps.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_time_sup.h"
#include "drux/sig/qrts_node_monitor.h"
#include "drux/sig/qrts_prio_msgq.h"
#include "drux/sig/qrts_signal_handling_internal.h"
#include "drux/sig/qrts_signal_internal.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_node_tables.h"
#include "sys/posix/qrts_exit.h"

// Drops the signal at `at`: out of the queue and freed.
static void drop(process* c_p, qmb_mesg** at)
{
    qmb_mesg* m = *at;
    qrts_sig_remove(c_p, at);
    qrts_free_message(m);
}

// The messages of the null-terminated chain `front` go in front of the
// signal at `at`, ahead of the message that is to take the signal's place:
// returns the link that leads to the signal now. The queue's other links
// stay right: they lead to elements behind the signal, or are `at` itself,
// which now leads to the first of them.
static qmb_mesg** put_in_front(process* c_p, qmb_mesg** at, qmb_mesg* front)
{
    if (!front)
        return at;
    qmb_mesg* last = front;
    Sint n = 1;
    for (; last->next; last = last->next)
        n++;
    last->next = *at;
    *at = front;
    c_p->priv_queues.msgq_len += n;
    c_p->priv_queues.sigq_flags |= QRTS_SIGQ_GC_VISIT;
    return &last->next;
}

// A message for a priority link, monitor or alias goes to the priority
// section; the signal leaves the middle queue (its element is the caller's).
static int prio_insert(QrtsSigHandling* hs, qmb_mesg** at, qmb_mesg* msg_elem)
{
    qrts_sig_remove(hs->c_p, at);
    return qrts_proc_sig_prio_insert(hs->c_p, msg_elem);
}

// ---------------------------------------------------------------------------
// Exits

// The alias monitor that a signal sent to an alias names, or null when the
// alias is not active.
static QrtsMonitor* active_alias(process* c_p, Term alias)
{
    QrtsMonitor* mon = qrts_monitor_tree_lookup(c_p->monitors, alias);
    if (!mon || !(mon->node.flags & QRTS_MLF_ALIAS_MASK) || (mon->node.flags & QRTS_MLF_SPAWN_PENDING))
        return nullptr;
    return mon;
}

int qrts_sig_handle_exit(QrtsSigHandling* hs, qmb_mesg** at, bool* exited)
{
    process* c_p = hs->c_p;
    qmb_mesg* m = *at;
    Term tag = qrts_proc_sig(m)->tag;
    Uint op = qrts_proc_sig_op(tag);
    Uint extra = qrts_proc_sig_extra(tag);
    QrtsExitSignalData* xd = qrts_proc_sig_exit_data(m);
    bool prio = false;
    bool prio_link = false;
    // Without an alias the record's fourth word holds the flags.
    Uint32 xflags = (extra & QRTS_SIG_EXTRA_ALIAS) ? 0 : xd->u.flags;

    // An exit sent to an alias counts only while the alias is active; its
    // message is a priority message when it was sent as one to a priority
    // alias.
    if (extra & QRTS_SIG_EXTRA_ALIAS) {
        QrtsMonitor* alias = active_alias(c_p, xd->ref);
        if (!alias) {
            drop(c_p, at);
            return 2;
        }
        prio = (alias->node.flags & QRTS_MLF_ALIAS_PRIORITY) && (extra & QRTS_SIG_EXTRA_PRIORITY);
    }

    int cost = 0;
    bool exit_now = false;
    Term reason = xd->reason;
    if (op == QRTS_SIG_OP_LINK_EXIT) {
        QrtsLink* lnk = qrts_link_tree_lookup(c_p->links, xd->from);
        if (!lnk) {
            drop(c_p, at);
            return 2;
        }
        if ((xflags & QRTS_EXIT_SIG_F_CONNECTION_ID) &&
            qrts_ml_type(&lnk->node) == QRTS_LINK_TYPE_DIST_PROCESS) {
            QrtsMonLinkDist* dist = qrts_link_to_elink(lnk)->dist_container;
            if (dist && dist->connection_id != xd->u.connection_id) {
                // An exit of a connection that has been replaced.
                drop(c_p, at);
                return 2;
            }
        }
        Uint64 unlinking = lnk->unlinking;
        prio_link = lnk->node.flags & QRTS_MLF_PRIORITY;
        qrts_link_tree_delete(&c_p->links, lnk);
        qrts_link_release(lnk);
        if (unlinking) {
            // This side is unlinking: the exit comes too late to matter.
            drop(c_p, at);
            cost = 2;
            goto done;
        }
        // Only a priority link makes the 'EXIT' message a priority message.
        prio = prio_link;
    }

    if (op == QRTS_SIG_OP_EXIT && reason == am_kill) {
        reason = am_killed;
        exit_now = true;
    } else if (c_p->flags & F_TRAPS_EXITS) {
        Term token = (extra & QRTS_SIG_EXTRA_TOKEN) ? xd->token : NIL;
        Term msg = xd->message;
        if (prio) {
            qrts_sig_remove(c_p, at);
            m->data = QRTS_MSG_DATA_INLINE;
            m->m[0] = msg;
            m->m[1] = token;
            cost = qrts_proc_sig_prio_insert(c_p, m) + 1;
        } else {
            qrts_sig_convert_in_place(c_p, at, msg, token);
            cost = 1;
        }
        goto done;
    } else if (reason != am_normal || (xflags & QRTS_EXIT_SIG_F_NORMAL_KILLS)) {
        exit_now = true;
    }

    if (!exit_now) {
        drop(c_p, at);
        cost = 2;
        goto done;
    }
    qrts_sig_remove(c_p, at);
    m->data = QRTS_MSG_DATA_INLINE;
    m->m[0] = xd->message;
    m->m[1] = NIL;
    // The reason lives in the signal's block: the process keeps it.
    qrts_save_message_in_proc(c_p, m);
    qrts_set_self_exiting(c_p, reason);
    *exited = true;
    cost = 2;
done:
    if (prio_link)
        qrts_proc_sig_prio_item_deleted(c_p);
    return cost;
}

// ---------------------------------------------------------------------------
// Monitor-downs

// The origin half of a monitor that went down: an explicit-unalias alias
// stays usable as a monitor of its own; otherwise it leaves the tree.
static void origin_down(process* c_p, QrtsMonitor* omon)
{
    Uint32 flags = omon->node.flags;
    if ((flags & QRTS_MLF_ALIAS_MASK) == QRTS_MLF_ALIAS_UNALIAS) {
        QrtsMonitorData* amd =
            qrts_monitor_create(QRTS_MON_TYPE_ALIAS, qrts_monitor_to_data(omon)->ref, c_p->id, NIL, NIL, 0);
        amd->origin.node.flags |= flags & (QRTS_MLF_ALIAS_MASK | QRTS_MLF_ALIAS_PRIORITY);
        qrts_monitor_tree_replace(&c_p->monitors, omon, &amd->origin);
    } else {
        qrts_monitor_tree_delete(&c_p->monitors, omon);
    }
    if (flags & QRTS_MLF_PRIORITY)
        qrts_proc_sig_prio_item_deleted(c_p);
}

// A message of `words` words from `from`, with no token, allocated where
// the process keeps its messages (its own heap when it may be written
// there); its term goes at *hp, off-heap parts on *ohp.
static qmb_mesg* own_message(process* c_p, Uint words, Term from, Term** hp, OffHeap** ohp)
{
    Uint32 state = qrts_proc_read_state(c_p);
    Uint32 locks = QRTS_PROC_LOCK_MAIN;
    int on_heap;
    qmb_mesg* mm = qrts_try_alloc_message_on_heap(c_p, &state, &locks, words, hp, ohp, &on_heap);
    qrts_msg_token(mm) = am_undefined;
    qrts_msg_from(mm) = from;
    return mm;
}

// The 'DOWN' message (or the monitor's own tag in its place) for a monitor
// whose target half carries the reason, built where the process keeps its
// messages; takes the signal's place, or goes to the priority section.
static int down_message(QrtsSigHandling* hs, qmb_mesg** at, QrtsMonitor* omon, Term reason)
{
    process* c_p = hs->c_p;
    QrtsMonitorData* md = qrts_monitor_to_data(omon);
    Uint type = qrts_ml_type(&omon->node);
    Term type_atom;
    Term from;
    switch (type) {
    case QRTS_MON_TYPE_PROCESS:
    case QRTS_MON_TYPE_PORT:
        type_atom = type == QRTS_MON_TYPE_PROCESS ? am_process : am_port;
        from = omon->node.other == am_undefined ? am_system : omon->node.other;
        break;
    case QRTS_MON_TYPE_DIST_PROCESS:
    case QRTS_MON_TYPE_DIST_PORT: {
        type_atom = type == QRTS_MON_TYPE_DIST_PROCESS ? am_process : am_port;
        QrtsMonLinkDist** dist = qrts_monitor_dist_slot(omon);
        from = type == QRTS_MON_TYPE_DIST_PROCESS && dist && *dist ? (*dist)->nodename : qrts_this_node->sysname;
        break;
    }
    default:
        QRTS_INTERNAL_ERROR("Unexpected monitor type");
    }
    Term object = omon->node.other;
    Term name = THE_NON_VALUE;
    Term node = NIL;
    if (omon->node.flags & QRTS_MLF_BY_NAME) {
        name = qrts_monitor_name(omon);
        QrtsMonLinkDist** dist = qrts_monitor_dist_slot(omon);
        node = dist && *dist ? (*dist)->nodename : qrts_this_node->sysname;
    }
    Term tag = qrts_monitor_tag(omon);
    if (tag == 0)
        tag = am_DOWN;

    Uint words = 6 + qrts_sig_term_size(tag) + qrts_sig_term_size(md->ref) + qrts_sig_term_size(reason) +
                 (is_value(name) ? 3 : qrts_sig_term_size(object));
    Term* hp;
    OffHeap* ohp;
    qmb_mesg* mm = own_message(c_p, words, from, &hp, &ohp);
    Term t = qrts_sig_copy_term(tag, &hp, ohp);
    Term r = qrts_sig_copy_term(md->ref, &hp, ohp);
    Term rsn = qrts_sig_copy_term(reason, &hp, ohp);
    Term obj;
    if (is_value(name)) {
        hp[0] = make_arityval(2);
        hp[1] = name;
        hp[2] = node;
        obj = make_boxed(hp);
        hp += 3;
    } else {
        obj = qrts_sig_copy_term(object, &hp, ohp);
    }
    hp[0] = make_arityval(5);
    hp[1] = t;
    hp[2] = r;
    hp[3] = type_atom;
    hp[4] = obj;
    hp[5] = rsn;
    qrts_msg_term(mm) = make_boxed(hp);

    if (omon->node.flags & QRTS_MLF_PRIORITY)
        return prio_insert(hs, at, mm) + 4;
    qrts_sig_put_message(c_p, at, mm);
    return 8;
}

// The persistent-monitor and exit-data forms carry their message in the
// signal's block; a monitor's own tag replaces 'DOWN' (or the first
// element) in it.
static void put_element(qmb_mesg* m, Term msg, Uint pos, Term tag)
{
    if (!is_immed(tag)) {
        Uint sz = size_object(tag);
        HeapFragment* hf = new_message_buffer(sz);
        Term* hp = hf->mem;
        tag = copy_struct(tag, sz, &hp, &hf->off_heap);
        HeapFragment* inl = qrts_msg_inline_frag(m);
        hf->next = inl->next;
        inl->next = hf;
    }
    tuple_val(msg)[pos] = tag;
}

static void put_tag(qmb_mesg* m, Term msg, QrtsMonitor* mon)
{
    Term tag = qrts_monitor_tag(mon);
    if (tag != 0)
        put_element(m, msg, 1, tag);
}

// The reply tag of a spawn-pending monitor: its name holds it.
static Term reply_tag(QrtsMonitor* omon)
{
    Term tag = qrts_monitor_name(omon);
    return tag == NIL ? am_spawn_reply : tag;
}

// The error reply {Tag, Ref, error, Reason} of a spawn request whose
// connection went down before the reply came, from this node; takes the
// signal's place.
static void spawn_error_message(process* c_p, qmb_mesg** at, QrtsMonitor* omon, Term reason)
{
    const Term tag = reply_tag(omon);
    const Term ref = qrts_monitor_to_data(omon)->ref;
    Uint words = 5 + qrts_sig_term_size(tag) + qrts_sig_term_size(ref) + qrts_sig_term_size(reason);
    Term* hp;
    OffHeap* ohp;
    qmb_mesg* mm = own_message(c_p, words, qrts_this_node->sysname, &hp, &ohp);
    Term t = qrts_sig_copy_term(tag, &hp, ohp);
    Term r = qrts_sig_copy_term(ref, &hp, ohp);
    Term rsn = qrts_sig_copy_term(reason, &hp, ohp);
    hp[0] = make_arityval(4);
    hp[1] = t;
    hp[2] = r;
    hp[3] = am_error;
    hp[4] = rsn;
    qrts_msg_term(mm) = make_boxed(hp);
    qrts_sig_put_message(c_p, at, mm);
}

// A monitor-down for a monitor whose spawn request still waits for its
// reply: the node lost the reply. Its connection goes down (ending the
// spawn through the connection's monitors) and the logger is told.
static void report_missing_spawn_reply(process* c_p, QrtsMonitor* omon)
{
    if (qrts_ml_type(&omon->node) != QRTS_MON_TYPE_DIST_PROCESS)
        QRTS_INTERNAL_ERROR("non-distributed missing spawn_reply");
    QrtsMonLinkDist* dist = *qrts_monitor_dist_slot(omon);
    Term node = dist ? dist->nodename : am_undefined;
    if (DistEntry* dep = dist ? qrts_find_dist_entry(node) : nullptr)
        qrts_kill_dist_connection(dep, dist->connection_id);
    DsBuf* ds = qrts_create_logger_dsbuf();
    qrts_dsprintf(ds,
                  "Missing 'spawn_reply' signal from the node %T detected by %T on the node %T. "
                  "The node %T probably runs a runtime that loses spawn replies; upgrade it.",
                  node, c_p->id, qrts_this_node->sysname, node);
    qrts_send_error_to_logger_nogl(ds);
}

// A {nodedown, Node} message from the system, built where the process
// keeps its messages.
static qmb_mesg* nodedown_message(process* c_p, Term node)
{
    Term* hp;
    OffHeap* ohp;
    qmb_mesg* mm = own_message(c_p, 3, am_system, &hp, &ohp);
    hp[0] = make_arityval(2);
    hp[1] = am_nodedown;
    hp[2] = node;
    qrts_msg_term(mm) = make_boxed(hp);
    return mm;
}

// The connection a node monitor was made over went down: one {nodedown,
// Node} message for every time the owner asked for the monitor takes the
// signal's place, and the monitor goes. Its origin half has left the tree
// already when the owner withdrew its last request meanwhile.
static int node_down(process* c_p, qmb_mesg** at, QrtsMonitor* tmon, QrtsMonitor* omon)
{
    Term node = omon->node.other;
    int cost = 1;
    Sint n = 0;
    if (omon->node.flags & QRTS_MLF_IN_TREE) {
        n = *qrts_monitor_count_slot(omon);
        cost += qrts_node_monitor_detach(&c_p->monitors, omon);
        qrts_monitor_release(omon);
    }
    if (n > 0) {
        qmb_mesg* front = nullptr;
        for (Sint i = 1; i < n; i++) {
            qmb_mesg* mm = nodedown_message(c_p, node);
            mm->next = front;
            front = mm;
        }
        qrts_sig_put_message(c_p, put_in_front(c_p, at, front), nodedown_message(c_p, node));
        cost += (int)n;
    } else {
        qrts_sig_remove(c_p, at);
    }
    qrts_monitor_release(tmon);
    return cost;
}

int qrts_sig_handle_monitor_down(QrtsSigHandling* hs, qmb_mesg** at)
{
    process* c_p = hs->c_p;
    qmb_mesg* m = *at;
    Uint type = qrts_proc_sig_type(qrts_proc_sig(m)->tag);

    if (type == QRTS_SIG_TYPE_EXIT_DATA) {
        QrtsExitSignalData* xd = qrts_proc_sig_exit_data(m);
        QrtsMonitor* omon = qrts_monitor_tree_lookup(c_p->monitors, xd->ref);
        if (!omon || qrts_ml_type(&omon->node) == QRTS_MON_TYPE_ALIAS) {
            drop(c_p, at);
            return 0;
        }
        if (omon->node.flags & QRTS_MLF_SPAWN_PENDING) {
            report_missing_spawn_reply(c_p, omon);
            drop(c_p, at);
            return 4;
        }
        Term msg = xd->message;
        put_tag(m, msg, omon);
        int cost;
        if (omon->node.flags & QRTS_MLF_PRIORITY) {
            qrts_sig_remove(c_p, at);
            m->data = QRTS_MSG_DATA_INLINE;
            m->m[0] = msg;
            m->m[1] = am_undefined;
            cost = qrts_proc_sig_prio_insert(c_p, m);
        } else {
            qrts_sig_convert_in_place(c_p, at, msg, am_undefined);
            cost = 1;
        }
        origin_down(c_p, omon);
        // The sender released the target half's count already.
        qrts_monitor_release(omon);
        return cost;
    }

    QrtsMonitor* tmon = (QrtsMonitor*)m;
    QrtsMonitorData* md = qrts_monitor_to_data(tmon);
    QrtsMonitor* omon = &md->origin;
    Term reason = tmon->node.other;
    switch (type) {
    case QRTS_MON_TYPE_PROCESS:
    case QRTS_MON_TYPE_PORT:
    case QRTS_MON_TYPE_DIST_PROCESS:
    case QRTS_MON_TYPE_DIST_PORT: {
        if (!(omon->node.flags & QRTS_MLF_IN_TREE)) {
            // Demonitored meanwhile.
            qrts_sig_remove(c_p, at);
            qrts_monitor_release(tmon);
            return 0;
        }
        if (omon->node.flags & QRTS_MLF_SPAWN_PENDING) {
            // The connection of a spawn request went down before its
            // reply came: the requester gets the error reply instead.
            const Uint32 flags = omon->node.flags;
            if (!(flags & (QRTS_MLF_SPAWN_ABANDONED | QRTS_MLF_SPAWN_NO_EMSG)))
                spawn_error_message(c_p, at, omon, reason);
            if (*at == m)
                qrts_sig_remove(c_p, at);
            qrts_monitor_tree_delete(&c_p->monitors, omon);
            if (flags & QRTS_MLF_PRIORITY)
                qrts_proc_sig_prio_item_deleted(c_p);
            qrts_monitor_release(tmon);
            qrts_monitor_release(omon);
            return 4;
        }
        int cost = down_message(hs, at, omon, reason);
        if (*at == m)
            qrts_sig_remove(c_p, at);
        origin_down(c_p, omon);
        qrts_monitor_release(tmon);
        qrts_monitor_release(omon);
        return cost;
    }
    case QRTS_MON_TYPE_SUSPEND:
        qrts_sig_remove(c_p, at);
        if (omon->node.flags & QRTS_MLF_IN_TREE) {
            qrts_monitor_tree_delete(&c_p->monitors, omon);
            qrts_monitor_release(omon);
        }
        qrts_monitor_release(tmon);
        return 0;
    case QRTS_MON_TYPE_NODE:
        return node_down(c_p, at, tmon, omon);
    default:
        QRTS_INTERNAL_ERROR("invalid monitor type");
    }
}

// ---------------------------------------------------------------------------
// Unlinks

// Takes the unlink op at *at out of the queue and removes the link to its
// sender when that link's unlinking id is `unlinking` (0: not being
// unlinked by this process). The op is the caller's afterwards; returns the
// cost.
static int take_unlink_op(process* c_p, qmb_mesg** at, Uint64 unlinking)
{
    QrtsUnlinkOp* op = (QrtsUnlinkOp*)*at;
    if (qrts_proc_sig_type(op->tag) == QRTS_SIG_TYPE_DIST_UNLINK_OP)
        QRTS_INTERNAL_ERROR("unlinks from other nodes are not implemented");
    qrts_sig_remove(c_p, at);
    QrtsLink* lnk = qrts_link_tree_lookup(c_p->links, op->from);
    if (!lnk || lnk->unlinking != unlinking)
        return 0;
    qrts_link_tree_delete(&c_p->links, lnk);
    qrts_link_release(lnk);
    return 4;
}

int qrts_sig_handle_unlink(QrtsSigHandling* hs, qmb_mesg** at)
{
    QrtsUnlinkOp* op = (QrtsUnlinkOp*)*at;
    int cost = take_unlink_op(hs->c_p, at, 0);
    if (is_internal_pid(op->from))
        qrts_proc_sig_send_unlink_ack(hs->c_p, hs->c_p->id, op);
    else if (is_internal_port(op->from))
        qrts_port_unlink_ack(op->from, op);
    else
        qrts_proc_sig_destroy_unlink_op(op);
    return cost;
}

int qrts_sig_handle_unlink_ack(QrtsSigHandling* hs, qmb_mesg** at)
{
    QrtsUnlinkOp* op = (QrtsUnlinkOp*)*at;
    int cost = take_unlink_op(hs->c_p, at, op->id);
    qrts_proc_sig_destroy_unlink_op(op);
    return cost;
}

// ---------------------------------------------------------------------------
// Persistent monitor messages

int qrts_sig_handle_persistent_mon_msg(QrtsSigHandling* hs, qmb_mesg** at)
{
    process* c_p = hs->c_p;
    qmb_mesg* m = *at;
    Uint type = qrts_proc_sig_type(qrts_proc_sig(m)->tag);
    if (type != QRTS_MON_TYPE_TIME_OFFSET && type != QRTS_MON_TYPE_NODES)
        QRTS_INTERNAL_ERROR("Invalid type");
    QrtsPersistentMonRecord* rec = (QrtsPersistentMonRecord*)qrts_proc_sig_combined_record(m);
    QrtsMonitor* mon = qrts_monitor_tree_lookup(c_p->monitors, rec->key);
    if (!mon) {
        drop(c_p, at);
        return 2;
    }
    Term msg = rec->message;
    if (type == QRTS_MON_TYPE_TIME_OFFSET)
        put_tag(m, msg, mon);
    if ((mon->node.flags & QRTS_MLF_ALIAS_MASK) == QRTS_MLF_ALIAS_REPLY_DEMONITOR)
        mon->node.flags &= ~QRTS_MLF_ALIAS_MASK;
    // A subscriber that subscribed n times gets n equal messages: n - 1
    // copies of their own go with the signal's.
    qmb_mesg* copies = nullptr;
    for (Sint i = type == QRTS_MON_TYPE_NODES ? *qrts_monitor_count_slot(mon) : 1; i > 1; i--) {
        Term* hp;
        qmb_mesg* c = qrts_alloc_message(qrts_sig_term_size(msg), &hp);
        qrts_msg_term(c) = qrts_sig_copy_term(msg, &hp, &qrts_msg_inline_frag(c)->off_heap);
        qrts_msg_token(c) = am_undefined;
        qrts_msg_from(c) = am_system;
        c->next = copies;
        copies = c;
    }
    if (mon->node.flags & QRTS_MLF_PRIORITY) {
        qrts_sig_remove(c_p, at);
        m->data = QRTS_MSG_DATA_INLINE;
        m->m[0] = msg;
        m->m[1] = am_undefined;
        qrts_proc_sig_prio_insert(c_p, m);
        while (qmb_mesg* c = copies) {
            copies = c->next;
            c->next = nullptr;
            qrts_proc_sig_prio_insert(c_p, c);
        }
    } else {
        qrts_sig_convert_in_place(c_p, put_in_front(c_p, at, copies), msg, am_undefined);
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Alias and priority messages

// A reply-demonitor alias is used up by its first message: the monitor goes,
// and the monitored party is told.
static void use_up_alias(process* c_p, QrtsMonitor* mon)
{
    mon->node.flags &= ~QRTS_MLF_ALIAS_MASK;
    qrts_monitor_tree_delete(&c_p->monitors, mon);
    switch (qrts_ml_type(&mon->node)) {
    case QRTS_MON_TYPE_PROCESS:
        // The origin half travels with this side's reference.
        qrts_proc_sig_send_demonitor(c_p, c_p->id, 0, mon);
        break;
    case QRTS_MON_TYPE_TIME_OFFSET:
        qrts_demonitor_time_offset(mon);
        break;
    case QRTS_MON_TYPE_PORT:
        qrts_port_demonitor(mon->node.other, mon);
        break;
    case QRTS_MON_TYPE_DIST_PROCESS:
        QRTS_INTERNAL_ERROR("remote monitors are not implemented");
    default:
        qrts_monitor_release(mon);
        break;
    }
}

int qrts_sig_handle_altact_msg(QrtsSigHandling* hs, qmb_mesg** at)
{
    process* c_p = hs->c_p;
    qmb_mesg* m = *at;
    Term tag = qrts_proc_sig(m)->tag;
    Uint type = qrts_proc_sig_type(tag);
    Uint extra = qrts_proc_sig_extra(tag);
    if (type != QRTS_SIG_TYPE_ALTACT_ON_HEAP && type != QRTS_SIG_TYPE_ALTACT_OFF_HEAP &&
        type != QRTS_SIG_TYPE_ALTACT_FRAG)
        QRTS_INTERNAL_ERROR("Invalid altact message type");
    Term* tp = tuple_val(qrts_msg_from(m));
    Uint i = 1;
    Term from = tp[i++];
    Term msg = tp[i++];
    Term alias = (extra & QRTS_SIG_EXTRA_ALIAS) ? tp[i++] : THE_NON_VALUE;
    Term token = (extra & QRTS_SIG_EXTRA_TOKEN) ? tp[i++] : NIL;

    bool prio = false;
    bool prio_alias_used_up = false;
    if (is_value(alias)) {
        QrtsMonitor* mon = active_alias(c_p, alias);
        if (!mon) {
            drop(c_p, at);
            return 2;
        }
        prio = (mon->node.flags & QRTS_MLF_ALIAS_PRIORITY) && (extra & QRTS_SIG_EXTRA_PRIORITY);
        if ((mon->node.flags & QRTS_MLF_ALIAS_MASK) == QRTS_MLF_ALIAS_REPLY_DEMONITOR) {
            prio_alias_used_up = mon->node.flags & QRTS_MLF_ALIAS_PRIORITY;
            use_up_alias(c_p, mon);
        }
    }

    // The element the message travels in: the signal's own, except for data
    // in a fragment of its own, which a message reference takes over.
    qmb_mesg* mm = m;
    UWord data;
    int cost = 1;
    switch (type) {
    case QRTS_SIG_TYPE_ALTACT_ON_HEAP:
        data = QRTS_MSG_DATA_NONE;
        break;
    case QRTS_SIG_TYPE_ALTACT_OFF_HEAP:
        data = QRTS_MSG_DATA_INLINE;
        break;
    default: {
        Uint arity = arityval(tp[0]);
        data = (UWord)(unsigned_val(tp[arity - 1]) | ((UWord)unsigned_val(tp[arity]) << 32));
        mm = qrts_alloc_message_ref();
        mm->data = data;
        cost = 8;
        break;
    }
    }
    // The signal's data word is its nmsig link until it has left the queue.
    qrts_msg_term(mm) = msg;
    qrts_msg_token(mm) = token;
    qrts_msg_from(mm) = from;
    if (prio)
        cost = prio_insert(hs, at, mm) + 1;
    else
        qrts_sig_put_message(c_p, at, mm);
    if (mm == m) {
        m->data = data;
    } else {
        // The new element holds the fragment now.
        m->data = QRTS_MSG_DATA_NONE;
        qrts_free_message_ref(m);
    }
    if (prio_alias_used_up)
        qrts_proc_sig_prio_item_deleted(c_p);
    return cost;
}

// ---------------------------------------------------------------------------
// Spawn replies from other nodes

int qrts_sig_handle_dist_spawn_reply(QrtsSigHandling* hs, qmb_mesg** at)
{
    process* c_p = hs->c_p;
    qmb_mesg* m = *at;
    const QrtsDistSpawnReplyRecord* rec = (QrtsDistSpawnReplyRecord*)qrts_proc_sig_combined_record(m);
    QrtsMonitor* omon = qrts_monitor_tree_lookup(c_p->monitors, rec->ref);
    if (!omon || !(omon->node.flags & QRTS_MLF_SPAWN_PENDING)) {
        // The request timed out or was abandoned.
        if (rec->link)
            qrts_dist_spawn_link_drop(rec->link, THE_NON_VALUE);
        drop(c_p, at);
        return 2;
    }
    const Uint32 flags = omon->node.flags;
    // The reply tag, and the request's own reference: one of this node
    // decoded from the other node's reply orders equal to it but need not
    // be the same term.
    put_element(m, rec->message, 1, reply_tag(omon));
    put_element(m, rec->message, 2, qrts_monitor_to_data(omon)->ref);
    bool deliver;
    int cost = 3;
    bool keep_monitor = false;
    if (is_atom(rec->result)) {
        deliver = !(flags & (QRTS_MLF_SPAWN_ABANDONED | QRTS_MLF_SPAWN_NO_EMSG));
    } else if (flags & QRTS_MLF_SPAWN_ABANDONED) {
        deliver = false;
        if (rec->link)
            qrts_dist_spawn_link_drop(rec->link, am_abandoned);
    } else {
        if (QrtsLink* lnk = rec->link) {
            qrts_link_tree_insert(&c_p->links, lnk);
            if (flags & QRTS_MLF_SPAWN_LINK_PRIORITY) {
                lnk->node.flags |= QRTS_MLF_PRIORITY;
                qrts_proc_sig_prio_item_added(c_p);
            }
            cost++;
        }
        deliver = !(flags & QRTS_MLF_SPAWN_NO_SMSG);
        keep_monitor = flags & QRTS_MLF_SPAWN_MONITOR;
    }
    if (keep_monitor) {
        // The other node monitors the new process for this one (its
        // target half stays in the connection's container).
        qrts_monitor_spawn_done(omon, rec->result);
    } else {
        // The receive side took the target half out of the container.
        qrts_monitor_tree_delete(&c_p->monitors, omon);
        if (flags & QRTS_MLF_PRIORITY)
            qrts_proc_sig_prio_item_deleted(c_p);
        qrts_monitor_release(omon);
    }
    if (!deliver) {
        drop(c_p, at);
        return cost;
    }
    const Term token = qrts_proc_sig_extra(qrts_proc_sig(m)->tag) ? rec->token : NIL;
    qrts_sig_convert_in_place(c_p, at, rec->message, token);
    return cost;
}

int qrts_dist_spawn_reply_exiting(qmb_mesg* sig, QrtsProcExitContext* ctx)
{
    const QrtsDistSpawnReplyRecord* rec = (QrtsDistSpawnReplyRecord*)qrts_proc_sig_combined_record(sig);
    QrtsMonitor* omon = qrts_monitor_tree_lookup(ctx->pend_spawn_monitors, rec->ref);
    int cost = 3;
    if (omon) {
        qrts_monitor_tree_delete(&ctx->pend_spawn_monitors, omon);
        cost = qrts_dist_spawn_reply_exiting_request(omon, rec->link, rec->result, ctx);
    } else if (rec->link) {
        // The request was gone before the exit: nothing waits for the link.
        qrts_dist_spawn_link_drop(rec->link, THE_NON_VALUE);
    }
    qrts_free_message(sig);
    return cost;
}

void qrts_dist_spawn_reply_clear_token(qmb_mesg* sig)
{
    ((QrtsDistSpawnReplyRecord*)qrts_proc_sig_combined_record(sig))->token = NIL;
}

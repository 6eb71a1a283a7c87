// Links, monitors and aliases: link/1,2, unlink/1, monitor/2,3,
// demonitor/1,2, alias/1 and unalias/1. They work on the caller's link and
// monitor trees and send the matching signals to local processes.
//
// Links and monitors of ports go to the port as port signals
// (drux/port/qrts_port_signals.h); those of processes of other nodes cross
// the node's connection (drux/dist/qrts_dist.h), and end at once with
// reason noconnection when the node cannot be reached (always, while this
// node is not alive).
#include "drux/bif/qrts_bif.h"
#include "drux/bif/qrts_bif_process.h"
#include "drux/dist/qrts_dist.h"
#include "drux/port/qrts_port_signals.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/proc/qrts_register.h"
#include "drux/proc/qrts_time_sup.h"
#include "drux/sig/qrts_link_monitor_opts.h"
#include "drux/sig/qrts_monitor_link.h"
#include "drux/sig/qrts_prio_msgq.h"
#include "drux/sig/qrts_signal_senders.h"
#include "drux/term/qrts_compare_ids.h"
#include "drux/term/qrts_node_tables.h"
#include "drux/term/qrts_ref.h"
#include "drux/trace/qrts_trace.h"
#include "sys/posix/qrts_exit.h"

// error noproc: the process linked to does not exist.
#define FREASON_NOPROC ((13u << QRTS_FREASON_INDEX_SHIFT) | QRTS_FREASON_ERROR)
static_assert(FREASON_NOPROC == 0x3450);

// A remote identifier of an earlier incarnation of this node.
static bool old_incarnation(Term id) { return external_node(id)->dist_entry == qrts_this_dist_entry; }

// The priority bit of a link or monitor half set to prio; the caller's count
// of priority items follows the change.
static void set_priority(process* p, QrtsMonLnNode* node, bool prio)
{
    bool had = node->flags & QRTS_MLF_PRIORITY;
    if (prio == had)
        return;
    if (prio) {
        node->flags |= QRTS_MLF_PRIORITY;
        qrts_proc_sig_prio_item_added(p);
    } else {
        node->flags &= ~(Uint32)QRTS_MLF_PRIORITY;
        qrts_proc_sig_prio_item_deleted(p);
    }
}

// ---------------------------------------------------------------------------
// Links

static void trace_link(process* p, Term what, Term to)
{
    if (p->trace_flags & QRTS_TRACE_FLAG_PROCS)
        trace_proc(p, QRTS_PROC_LOCK_MAIN, p, what, to);
}

// A local process or port: the caller's half (reused when it exists; an
// unlink in progress is forgotten), and the other party's half sent along
// by send, which answers false when the party is gone; the caller is then
// sent the link exit noproc in its place.
template <typename Send>
static void link_local(process* p, Uint type, Term to, bool prio, Send send)
{
    int created;
    QrtsLink* lnk = qrts_link_internal_tree_lookup_create(&p->links, &created, type, to);
    set_priority(p, &lnk->node, prio);
    if (!created && !lnk->unlinking)
        return;
    lnk->unlinking = 0;
    QrtsLink* other = qrts_link_internal_create(QRTS_LINK_TYPE_PROCESS, p->id);
    if (!send(other))
        qrts_proc_sig_send_link_exit(p, to, other, am_noproc, NIL);
}

// A remote pid that cannot be reached (reason noconnection) or that belongs
// to an earlier incarnation of this node (reason noproc): the external pair
// belongs to no connection, and its link exit is sent to the caller at once.
// An existing link has its exit on the way already; an unlink in progress
// is forgotten, so that the exit counts again.
static void link_remote_down(process* p, Term to, bool prio, Term reason)
{
    int created;
    QrtsLink* lnk = qrts_link_external_tree_lookup_create(&p->links, &created, QRTS_LINK_TYPE_DIST_PROCESS, p->id, to);
    set_priority(p, &lnk->node, prio);
    QrtsELink* elnk = qrts_link_to_elink(lnk);
    elnk->unlinking = 0;
    if (!created)
        return;
    qrts_link_set_dead_dist(lnk, external_node(to)->sysname);
    if (reason == am_noconnection)
        qrts_proc_sig_send_link_exit_noconnection(&elnk->dist);
    else
        qrts_proc_sig_send_link_exit(p, to, &elnk->dist, reason, NIL);
}

// A remote pid of a node that is alive: the link crosses its connection, or
// ends at once with noconnection when the node cannot be reached.
static void link_remote(process* p, Term to, bool prio)
{
    int created;
    QrtsLink* lnk = qrts_link_external_tree_lookup_create(&p->links, &created, QRTS_LINK_TYPE_DIST_PROCESS, p->id, to);
    set_priority(p, &lnk->node, prio);
    QrtsELink* elnk = qrts_link_to_elink(lnk);
    elnk->unlinking = 0;
    if (!created)
        return;
    if (!qrts_dist_link(p, elnk, to)) {
        qrts_link_set_dead_dist(lnk, external_node(to)->sysname);
        qrts_proc_sig_send_link_exit_noconnection(&elnk->dist);
    }
}

static Term link(process* p, Term to, Term options)
{
    trace_link(p, am_link, to);
    Sint bits = qrts_link_opts(options, nullptr);
    if (bits < 0)
        return qrts_bif_badarg_cause(p, am_badopt);
    const bool prio = bits & QRTS_MLF_PRIORITY;
    const bool traps = p->flags & F_TRAPS_EXITS;

    if (to == p->id)
        return am_true;
    if (is_internal_pid(to)) {
        process* rp = qrts_proc_lookup_raw(to);
        if (!traps && (!rp || (qrts_proc_read_state(rp) & QRTS_PSFLG_EXITING)))
            return qrts_bif_fail(p, FREASON_NOPROC);
        link_local(p, QRTS_LINK_TYPE_PROCESS, to, prio,
                   [&](QrtsLink* other) { return qrts_proc_sig_send_link(p, p->id, to, other); });
        return am_true;
    }
    if (is_internal_port(to)) {
        Port* prt = qrts_port_lookup(to, QRTS_PORT_SFLGS_INVALID_LOOKUP);
        if (!prt && !traps)
            return qrts_bif_fail(p, FREASON_NOPROC);
        // A port that dies before it took the link answers noproc itself.
        link_local(p, QRTS_LINK_TYPE_PORT, to, prio, [&](QrtsLink* other) {
            return prt && qrts_port_link(p, prt, other, nullptr) != QRTS_PORT_SIG_RES_BADARG;
        });
        return am_true;
    }
    if (is_external_pid(to)) {
        if (old_incarnation(to)) {
            if (!traps)
                return qrts_bif_fail(p, FREASON_NOPROC);
            link_remote_down(p, to, prio, am_noproc);
            return am_true;
        }
        if (qrts_bif_node_alive())
            link_remote(p, to, prio);
        else
            link_remote_down(p, to, prio, am_noconnection);
        return am_true;
    }
    if (is_external_port(to) && old_incarnation(to)) {
        if (!traps)
            return qrts_bif_fail(p, FREASON_NOPROC);
        link_local(p, QRTS_LINK_TYPE_DIST_PORT, to, prio, [](QrtsLink*) { return false; });
        return am_true;
    }
    return qrts_bif_fail(p, QRTS_FREASON_BADARG);
}

Term link_1(process* p, Term* args, QrtsCodePtr I) { return link(p, args[0], NIL); }
Term link_2(process* p, Term* args, QrtsCodePtr I) { return link(p, args[0], args[1]); }

// Takes the link out of the tree and frees the caller's share.
static void drop_link(process* p, QrtsLink* lnk)
{
    set_priority(p, &lnk->node, false);
    qrts_link_tree_delete(&p->links, lnk);
    qrts_link_release(lnk);
}

Term unlink_1(process* p, Term* args, QrtsCodePtr I)
{
    Term to = args[0];
    trace_link(p, am_unlink, to);
    if (is_internal_pid(to)) {
        QrtsLink* lnk = qrts_link_tree_lookup(p->links, to);
        if (!lnk || lnk->unlinking)
            return am_true;
        set_priority(p, &lnk->node, false);
        // The link goes when the unlink is acknowledged, or now when the
        // other party is gone.
        Uint64 id = qrts_proc_sig_send_unlink(p, p->id, lnk);
        if (id)
            lnk->unlinking = id;
        else
            drop_link(p, lnk);
        return am_true;
    }
    if (is_internal_port(to)) {
        QrtsLink* lnk = qrts_link_tree_lookup(p->links, to);
        if (!lnk || lnk->unlinking)
            return am_true;
        set_priority(p, &lnk->node, false);
        // The link goes when the port acknowledges, or now when it is gone.
        if (Port* prt = qrts_port_lookup(to, QRTS_PORT_SFLGS_INVALID_UNLINK)) {
            QrtsUnlinkOp* op = qrts_proc_sig_make_unlink_op(p, p->id);
            lnk->unlinking = op->id;
            qrts_port_unlink(p, prt, op, nullptr);
        } else {
            drop_link(p, lnk);
        }
        return am_true;
    }
    if (is_external_port(to) && old_incarnation(to)) {
        if (QrtsLink* lnk = qrts_link_tree_lookup(p->links, to); lnk && !lnk->unlinking)
            drop_link(p, lnk);
        return am_true;
    }
    if (is_external_pid(to)) {
        if (old_incarnation(to))
            return am_true;
        QrtsLink* lnk = qrts_link_tree_lookup(p->links, to);
        if (!lnk || qrts_link_to_elink(lnk)->unlinking)
            return am_true;
        set_priority(p, &lnk->node, false);
        qrts_link_tree_delete(&p->links, lnk);
        qrts_dist_unlink(p, qrts_link_to_elink(lnk), to);
        qrts_link_release(lnk);
        return am_true;
    }
    return qrts_bif_fail(p, QRTS_FREASON_BADARG);
}

// ---------------------------------------------------------------------------
// Monitors

// Makes a monitor pair with the option bits and puts its origin half in
// the caller's tree.
static QrtsMonitorData* new_monitor(process* p, Uint type, Term ref, Term target, Term name, Term tag, Uint32 bits)
{
    QrtsMonitorData* md = qrts_monitor_create(type, ref, p->id, target, name, tag);
    md->origin.node.flags |= bits;
    md->target.node.flags |= bits;
    qrts_monitor_tree_insert(&p->monitors, &md->origin);
    return md;
}

// A monitor of a process or name here: the target half goes to the process,
// or comes back as a monitor-down noproc when there is none.
static void monitor_local(process* p, Term ref, Term target, Term name, Term tag, Uint32 bits)
{
    QrtsMonitorData* md = new_monitor(p, QRTS_MON_TYPE_PROCESS, ref, target, name, tag, bits);
    if (!is_internal_pid(target) || !qrts_proc_sig_send_monitor(p, p->id, &md->target, target))
        qrts_proc_sig_send_monitor_down(p, target, &md->target, am_noproc);
}

// A monitor whose item is gone, or can never be reached: made and at once
// down with reason.
static void monitor_down_now(process* p, Uint type, Term ref, Term target, Term name, Term tag, Uint32 bits,
                             Term reason)
{
    QrtsMonitorData* md = new_monitor(p, type, ref, target, name, tag, bits);
    if (reason == am_noconnection)
        qrts_monitor_set_dead_dist(&md->origin, external_node(target)->sysname);
    qrts_proc_sig_send_monitor_down(p, target, &md->target, reason);
}

// A registered name as a process or port monitor's item takes: Name, or
// {Name, Node} with Node this node (*other_node when it is another).
static bool item_name(Term item, Term* name, bool* other_node)
{
    *other_node = false;
    if (is_atom(item)) {
        *name = item;
        return true;
    }
    if (!is_tuple_arity(item, 2) || !is_atom(tuple_val(item)[1]) || !is_atom(tuple_val(item)[2]))
        return false;
    *name = tuple_val(item)[1];
    *other_node = tuple_val(item)[2] != qrts_this_node->sysname;
    return true;
}

// Monitors of processes; 0 when no monitor was made (the caller itself),
// 1 when one was, -1 for a bad item.
static int monitor_process(process* p, Term item, Term ref, Term tag, Uint32 bits)
{
    Term name;
    bool other_node;
    if (item == p->id)
        return 0;
    if (is_internal_pid(item)) {
        monitor_local(p, ref, item, NIL, tag, bits);
        return 1;
    }
    if (item_name(item, &name, &other_node)) {
        if (other_node) {
            if (!qrts_bif_node_alive())
                return -1;
            Term node = tuple_val(item)[2];
            QrtsMonitorData* md = new_monitor(p, QRTS_MON_TYPE_DIST_PROCESS, ref, name, name, tag, bits);
            if (!qrts_dist_monitor(p, md, name, node)) {
                qrts_monitor_set_dead_dist(&md->origin, node);
                qrts_proc_sig_send_monitor_down(p, name, &md->target, am_noconnection);
            }
            return 1;
        }
        Term id = qrts_whereis_name_to_id(p, name);
        if (id == p->id)
            return 0;
        monitor_local(p, ref, is_internal_pid(id) ? id : name, name, tag, bits);
        return 1;
    }
    if (is_external_pid(item)) {
        if (old_incarnation(item)) {
            monitor_down_now(p, QRTS_MON_TYPE_DIST_PROCESS, ref, item, NIL, tag, bits, am_noproc);
            return 1;
        }
        if (!qrts_bif_node_alive()) {
            monitor_down_now(p, QRTS_MON_TYPE_DIST_PROCESS, ref, item, NIL, tag, bits, am_noconnection);
            return 1;
        }
        QrtsMonitorData* md = new_monitor(p, QRTS_MON_TYPE_DIST_PROCESS, ref, item, NIL, tag, bits);
        if (!qrts_dist_monitor(p, md, item, external_node(item)->sysname)) {
            qrts_monitor_set_dead_dist(&md->origin, external_node(item)->sysname);
            qrts_proc_sig_send_monitor_down(p, item, &md->target, am_noconnection);
        }
        return 1;
    }
    return -1;
}

// A monitor of a port: the target half goes to the port, which answers
// noproc when it dies before it took it; a port that is gone answers now.
static void monitor_port_id(process* p, Term ref, Term port, Term name, Term tag, Uint32 bits)
{
    Port* prt = is_internal_port(port) ? qrts_port_lookup(port, QRTS_PORT_SFLGS_INVALID_LOOKUP) : nullptr;
    if (!prt) {
        monitor_down_now(p, QRTS_MON_TYPE_PORT, ref, port, name, tag, bits, am_noproc);
        return;
    }
    QrtsMonitorData* md = new_monitor(p, QRTS_MON_TYPE_PORT, ref, port, name, tag, bits);
    if (qrts_port_monitor(p, prt, &md->target) == QRTS_PORT_SIG_RES_DROPPED)
        qrts_proc_sig_send_monitor_down(p, port, &md->target, am_noproc);
}

static int monitor_port(process* p, Term item, Term ref, Term tag, Uint32 bits)
{
    Term name;
    bool other_node;
    if (is_internal_port(item)) {
        monitor_port_id(p, ref, item, NIL, tag, bits);
        return 1;
    }
    if (item_name(item, &name, &other_node) && !other_node) {
        Term id = qrts_whereis_name_to_id(p, name);
        monitor_port_id(p, ref, is_internal_port(id) ? id : name, name, tag, bits);
        return 1;
    }
    if (is_external_port(item) && old_incarnation(item)) {
        monitor_down_now(p, QRTS_MON_TYPE_DIST_PORT, ref, item, NIL, tag, bits, am_noproc);
        return 1;
    }
    return -1;
}

static Term monitor(process* p, Term type, Term item, Term options)
{
    Term tag;
    Sint bits = qrts_monitor_opts(options, &tag);
    if (bits < 0)
        return qrts_bif_badarg_cause(p, am_badopt);
    if (type != am_process && type != am_port && type != am_time_offset)
        return qrts_bif_badarg_cause(p, am_badtype);
    if (type == am_time_offset && item != am_clock_service)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);

    Term ref = (bits & QRTS_MLF_ALIAS_MASK) ? qrts_make_pid_ref(p) : qrts_make_ref(p);
    int made;
    if (type == am_process) {
        made = monitor_process(p, item, ref, tag, (Uint32)bits);
    } else if (type == am_port) {
        made = monitor_port(p, item, ref, tag, (Uint32)bits);
    } else {
        QrtsMonitorData* md = new_monitor(p, QRTS_MON_TYPE_TIME_OFFSET, ref, am_clock_service, NIL, tag, (Uint32)bits);
        qrts_monitor_time_offset(&md->target);
        made = 1;
    }
    if (made == -1)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    if (made && (bits & QRTS_MLF_PRIORITY))
        qrts_proc_sig_prio_item_added(p);
    return ref;
}

Term monitor_2(process* p, Term* args, QrtsCodePtr I) { return monitor(p, args[0], args[1], NIL); }
Term monitor_3(process* p, Term* args, QrtsCodePtr I) { return monitor(p, args[0], args[1], args[2]); }

// ---------------------------------------------------------------------------
// Demonitors

enum DemonitorResult { DEMON_FALSE, DEMON_TRUE, DEMON_BADARG };

// Ends the monitor of ref; *flush_anyway: messages of the monitor may be
// queued although it was active (a time-offset monitor's).
static DemonitorResult demonitor(process* p, Term ref, bool* flush_anyway)
{
    if (is_external_ref(ref) && old_incarnation(ref))
        return DEMON_FALSE;
    if (!is_internal_ref(ref))
        return DEMON_BADARG;
    QrtsMonitor* mon = qrts_monitor_tree_lookup(p->monitors, ref);
    if (!mon)
        return DEMON_FALSE;
    Uint32 flags = mon->node.flags;
    if (flags & QRTS_MLF_TARGET)
        return DEMON_BADARG;
    Uint type = qrts_ml_type(&mon->node);
    if (type == QRTS_MON_TYPE_ALIAS || (flags & QRTS_MLF_SPAWN_PENDING))
        return DEMON_FALSE;

    // An explicit-unalias alias outlives its monitor as an alias of its own.
    if ((flags & QRTS_MLF_ALIAS_MASK) == QRTS_MLF_ALIAS_UNALIAS) {
        const Uint32 alias_bits = QRTS_MLF_ALIAS_MASK | QRTS_MLF_ALIAS_PRIORITY;
        QrtsMonitorData* amd = qrts_monitor_create(QRTS_MON_TYPE_ALIAS, ref, p->id, NIL, NIL, 0);
        amd->origin.node.flags |= flags & alias_bits;
        mon->node.flags &= ~alias_bits;
        qrts_monitor_tree_replace(&p->monitors, mon, &amd->origin);
    } else {
        qrts_monitor_tree_delete(&p->monitors, mon);
    }
    if (flags & QRTS_MLF_PRIORITY)
        qrts_proc_sig_prio_item_deleted(p);

    switch (type) {
    case QRTS_MON_TYPE_PROCESS:
        qrts_proc_sig_send_demonitor(p, p->id, 0, mon);
        return DEMON_TRUE;
    case QRTS_MON_TYPE_PORT:
        if (Port* prt = qrts_port_lookup(mon->node.other, QRTS_PORT_SFLGS_DEAD))
            qrts_port_demonitor_sig(p, prt, mon);
        else
            qrts_monitor_release(mon);
        return DEMON_TRUE;
    case QRTS_MON_TYPE_DIST_PORT:
        // Its node is an earlier incarnation of this one: nobody to tell.
        qrts_monitor_release(mon);
        return DEMON_TRUE;
    case QRTS_MON_TYPE_TIME_OFFSET:
        *flush_anyway = true;
        qrts_demonitor_time_offset(&qrts_monitor_to_data(mon)->target);
        qrts_monitor_release(mon);
        return DEMON_TRUE;
    case QRTS_MON_TYPE_DIST_PROCESS: {
        // A monitor of this node's earlier incarnation was never active;
        // any other ends over its connection, if it still has one.
        Term target = mon->node.other;
        if (is_external_pid(target) && old_incarnation(target)) {
            qrts_monitor_release(mon);
            return DEMON_FALSE;
        }
        qrts_dist_demonitor(p, mon);
        return DEMON_TRUE;
    }
    default:
        QRTS_INTERNAL_ERROR("Unexpected monitor type");
    }
}

Term demonitor_1(process* p, Term* args, QrtsCodePtr I)
{
    bool flush_anyway = false;
    switch (demonitor(p, args[0], &flush_anyway)) {
    case DEMON_BADARG:
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    default:
        return am_true;
    }
}

// demonitor(Ref, Options): Options a proper list of flush and info. With
// info the answer tells whether the monitor was active; with flush its
// messages already queued are removed (by the library, through
// qrts_internal:flush_monitor_messages/3).
Term demonitor_2(process* p, Term* args, QrtsCodePtr I)
{
    bool flush = false, info = false;
    Term l = args[1];
    for (; is_list(l); l = CDR(list_val(l))) {
        Term opt = CAR(list_val(l));
        if (opt == am_flush)
            flush = true;
        else if (opt == am_info)
            info = true;
        else
            break;
    }
    if (!is_nil(l))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);

    bool flush_anyway = false;
    DemonitorResult res = demonitor(p, args[0], &flush_anyway);
    if (res == DEMON_BADARG)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    Term answer = res == DEMON_TRUE || !info ? am_true : am_false;
    if (!flush || (res == DEMON_TRUE && !flush_anyway))
        return answer;
    const Term trap_args[3] = {args[0], flush_anyway ? am_true : am_false, answer};
    return qrts_bif_trap(p, flush_monitor_messages_trap, trap_args, 3);
}

// ---------------------------------------------------------------------------
// Aliases

Term alias_1(process* p, Term* args, QrtsCodePtr I)
{
    Uint32 bits = QRTS_MLF_ALIAS_UNALIAS;
    Term l = args[0];
    for (; is_list(l); l = CDR(list_val(l))) {
        Term opt = CAR(list_val(l));
        if (opt == am_priority)
            bits |= QRTS_MLF_ALIAS_PRIORITY;
        else if (opt == am_reply)
            bits |= QRTS_MLF_ALIAS_REPLY_DEMONITOR;
        else if (opt == am_explicit_unalias)
            bits = (bits & ~(Uint32)QRTS_MLF_ALIAS_MASK) | QRTS_MLF_ALIAS_UNALIAS;
        else
            break;
    }
    if (!is_nil(l))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    Term ref = qrts_make_pid_ref(p);
    QrtsMonitorData* md = qrts_monitor_create(QRTS_MON_TYPE_ALIAS, ref, p->id, NIL, NIL, 0);
    md->origin.node.flags |= bits;
    qrts_monitor_tree_insert(&p->monitors, &md->origin);
    if (bits & QRTS_MLF_ALIAS_PRIORITY)
        qrts_proc_sig_prio_item_added(p);
    return ref;
}

Term unalias_1(process* p, Term* args, QrtsCodePtr I)
{
    Term alias = args[0];
    if (is_internal_pid_ref(alias) ? qrts_pid_ref_pid(alias) != p->id : is_ref(alias))
        return am_false;
    if (!is_internal_pid_ref(alias))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    QrtsMonitor* mon = qrts_monitor_tree_lookup(p->monitors, alias);
    if (!mon || !(mon->node.flags & QRTS_MLF_ALIAS_MASK))
        return am_false;
    Uint32 flags = mon->node.flags;
    mon->node.flags &= ~(Uint32)(QRTS_MLF_ALIAS_MASK | QRTS_MLF_ALIAS_PRIORITY);
    if (qrts_ml_type(&mon->node) == QRTS_MON_TYPE_ALIAS) {
        qrts_monitor_tree_delete(&p->monitors, mon);
        qrts_monitor_release(mon);
    }
    if (flags & QRTS_MLF_ALIAS_PRIORITY)
        qrts_proc_sig_prio_item_deleted(p);
    return am_true;
}

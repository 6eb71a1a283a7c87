// Connections: naming this node, pending connections and their handles,
// attaching a controller process after the capability check, giving up a
// pending connection, and auto-connect.
#include "drux/dist/qrts_dist_internal.h"
#include "drux/include/qmb_driver.h"
#include "drux/port/qrts_driver.h"
#include "drux/port/qrts_port.h"
#include "drux/qmb_port.h"
#include "drux/print/qrts_logger.h"
#include "drux/proc/qrts_register.h"
#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_register.h"
#include "drux/proc/qrts_suspend.h"
#include "drux/sig/qrts_message.h"
#include "drux/sig/qrts_monitor_link.h"
#include "drux/term/qrts_atom.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/term/qrts_dist_flags.h"
#include "drux/term/qrts_term_build.h"
#include "drux/thr/qrts_thr_progress.h"
#include "sys/posix/qrts_exit.h"

Uint32 qrts_is_alive;

static void abort_pending_rwunlock(DistEntry* dep);

void qrts_init_dist_connections(void)
{
    qrts_init_dist_spawn();
    qrts_is_alive = 0;
    qrts_node_tab_abort_pending_hook = abort_pending_rwunlock;
    qrts_init_dflags_record();
    qrts_init_node_monitors();
}

bool qrts_is_node_name_atom(Term term)
{
    if (!is_atom(term))
        return false;
    const AtomEntry* ae = atom_tab(atom_val(term));
    const byte* text = qrts_atom_get_name(ae);
    const int len = ae->len;
    int at = -1;
    for (int i = 0; i < len; i++) {
        const byte c = text[i];
        if (at < 0) {
            if (c == '@') {
                at = i;
            } else if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_')) {
                return false;
            }
        } else if (c == '@') {
            return false;
        }
    }
    return at > 0 && at < len - 1;
}

// The process registered as net_kernel with a reference taken, or null.
static process* net_kernel(process* c_p)
{
    Term id = qrts_whereis_name_to_id(c_p, am_net_kernel);
    return is_internal_pid(id) ? qrts_proc_lookup_inc_refc(id) : nullptr;
}

// Sends msg (built by build in words words) to rp from the system.
template <typename B>
static void send_system_message(process* rp, Uint32 rp_locks, Uint words, B build)
{
    Term* hp;
    qmb_mesg* m = qrts_alloc_message(words, &hp);
    Term msg = build(&hp, &qrts_msg_inline_frag(m)->off_heap);
    qrts_queue_message(rp, rp_locks, m, msg, am_system);
}

// ---------------------------------------------------------------------------
// setnode/2 and get_creation/0

Term setnode_2(process* p, Term* args, QrtsCodePtr I)
{
    Term node = args[0], creation = args[1];
    Uint64 cr;
    if (!is_small(creation) || signed_val(creation) < 0 || (cr = (Uint64)signed_val(creation)) > 0xFFFFFFFFu ||
        !qrts_is_node_name_atom(node) || node == am_nonode_at_nohost || qrts_is_alive)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    process* nk = net_kernel(p);
    if (!nk)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);

    qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
    qrts_thr_progress_block();
    bool ok = !(qrts_proc_read_state(nk) & QRTS_PSFLG_EXITING) && !qrts_psd_get(nk, QRTS_PSD_DIST_ENTRY) &&
              !qrts_is_alive;
    if (ok) {
        // Creations 0 to 3 are taken as 4; one whose node entry is still
        // referenced (pids of the earlier incarnation live) is skipped.
        Uint32 value = (Uint32)cr;
        for (;;) {
            if (value < 4)
                value = 4;
            NodeEntry* ne = qrts_find_node(node, value);
            if (!ne || ne->refc.load(std::memory_order_relaxed) == 0)
                break;
            value++;
        }
        qrts_set_this_node(node, value);
        qrts_this_dist_entry->creation = value;
        qrts_is_alive = 1;
        qrts_send_nodes_mon_msgs(am_nodeup, node, ~(Uint32)0, true, NIL);
        qrts_proc_lock(nk, QRTS_PROC_LOCKS_ALL & ~(nk == p ? 0 : 0));
        nk->flags |= F_DIST_CONTROLLER;
        qrts_psd_set(nk, QRTS_PSD_DIST_ENTRY, qrts_ref_dist_entry(qrts_this_dist_entry));
        qrts_proc_unlock(nk, QRTS_PROC_LOCKS_ALL);
    }
    qrts_thr_progress_unblock();
    qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
    qrts_proc_dec_refc(nk);
    return ok ? am_true : qrts_bif_fail(p, QRTS_FREASON_BADARG);
}

Term qrts_internal_get_creation_0(process* p, Term* args, QrtsCodePtr I)
{
    const Uint32 cr = qrts_this_dist_entry->creation;
    return cr == 0 ? am_undefined : make_small(cr);
}

// ---------------------------------------------------------------------------
// new_connection/1

Term qrts_internal_new_connection_1(process* p, Term* args, QrtsCodePtr I)
{
    Term node = args[0];
    if (!qrts_is_node_name_atom(node))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    DistEntry* dep = qrts_find_or_insert_dist_entry(node);
    if (dep == qrts_this_dist_entry) {
        qrts_deref_dist_entry(dep);
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    }
    qthr_rwmutex_rwlock(&dep->rwmtx);
    switch (dep->state) {
    case QRTS_DE_STATE_IDLE:
        qrts_set_dist_entry_pending(dep);
        break;
    case QRTS_DE_STATE_PENDING:
    case QRTS_DE_STATE_CONNECTED:
    case QRTS_DE_STATE_EXITING:
        break;
    default:
        qrts_exit(QRTS_EXIT_ERROR, "Invalid dep->state (%d)\n", (int)dep->state);
    }
    const Uint32 id = dep->connection_id;
    qthr_rwmutex_rwunlock(&dep->rwmtx);
    Term handle = qrts_make_dhandle(p, dep, id);
    qrts_deref_dist_entry(dep);
    return handle;
}

// ---------------------------------------------------------------------------
// create_dist_channel/3

// A word that lacks a mandatory capability is refused, and the logger told.
static bool check_mandatory(process* p, Term node, Uint64 dflags)
{
    if (qrts_dflags_has_mandatory(dflags))
        return true;
    DsBuf* ds = qrts_create_logger_dsbuf();
    qrts_dsprintf(ds, "%T", p->id);
    if (p->reg_name)
        qrts_dsprintf(ds, " (%T)", p->reg_name->name);
    qrts_dsprintf(ds,
                  " attempted to enable connection to node %T which does not support all mandatory "
                  "capabilities.\n",
                  node);
    qrts_send_error_to_logger(p->group_leader, ds);
    return false;
}

// The connect step, the entry write-locked (and unlocked here): tells
// net_kernel, makes the entry connected with the controller, sends what was
// queued while pending, sends nodeup.
static bool connect_step(process* c_p, DistEntry* dep, Term controller, Uint64 dflags, Uint32 creation)
{
    process* nk = net_kernel(c_p);
    if (!nk || (qrts_proc_read_state(nk) & QRTS_PSFLG_EXITING) ||
        qrts_psd_get(nk, QRTS_PSD_DIST_ENTRY) != qrts_this_dist_entry) {
        if (nk)
            qrts_proc_dec_refc(nk);
        qthr_rwmutex_rwunlock(&dep->rwmtx);
        return false;
    }
    const Term node = dep->sysname;
    const Term requester = c_p->id;
    dep->creation = creation;
    qrts_set_dist_entry_connected(dep, controller, dflags);
    const bool visible = dep->dflags & QRTS_DFLAG_VISIBLE;
    const Uint32 id = dep->connection_id;
    qthr_mutex_lock(&dep->qlock);
    const bool queued = dep->qsize != 0;
    qthr_mutex_unlock(&dep->qlock);
    qthr_rwmutex_rwunlock(&dep->rwmtx);
    // net_kernel hears of the controller once the entry is unlocked (its
    // queue lock ranks below the entry's).
    send_system_message(nk, nk == c_p ? QRTS_PROC_LOCK_MAIN : 0, 5, [&](Term** hpp, OffHeap*) {
        Term* hp = *hpp;
        hp[0] = make_arityval(4);
        hp[1] = am_dist_ctrlr;
        hp[2] = controller;
        hp[3] = node;
        hp[4] = requester;
        *hpp += 5;
        return make_boxed(hp);
    });
    qrts_proc_dec_refc(nk);
    if (queued) {
        if (is_internal_port(controller))
            qrts_dist_schedule_port_output(dep);
        else
            qrts_dist_notify_controller(dep, c_p);
    }
    qrts_send_nodes_mon_msgs(am_nodeup, node, id, visible, NIL);
    return true;
}

// Waits for the clean-up of dep's previous connection (the entry
// write-locked, and unlocked here): the caller is suspended and tries
// again when it ends; badarg when another caller waits already.
static Term await_cleanup(process* p, Term* args, DistEntry* dep)
{
    const bool wait = !dep->cleanup_waiter;
    if (wait) {
        qrts_proc_inc_refc(p);
        dep->cleanup_waiter = p;
    }
    qthr_rwmutex_rwunlock(&dep->rwmtx);
    qrts_deref_dist_entry(dep);
    if (!wait)
        return am_badarg;
    qrts_suspend(p, QRTS_PROC_LOCK_MAIN, nullptr);
    return qrts_bif_yield_trap(p, &bif_trap_exports__[BIF_qrts_internal_create_dist_channel_3], args, 3);
}

// A port as the controller: a live port of a driver that takes forced
// output while busy, carrying no other connection, for an entry that is
// pending without a controller. The port lock comes before the caller's
// main lock.
static Term attach_port(process* p, Term* args, DistEntry* dep, Term port, Uint64 dflags, Uint32 creation)
{
    Port* prt = qrts_port_lookup(port, QRTS_PORT_SFLGS_INVALID_LOOKUP);
    if (!prt) {
        qrts_deref_dist_entry(dep);
        return am_badarg;
    }
    if (qrts_port_trylock(prt) != 0) {
        qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
        qrts_port_lock(prt);
        qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
    }
    bool ok = !(qrts_port_state(prt) & QRTS_PORT_SFLGS_INVALID_LOOKUP) &&
              (prt->drv_ptr->flags & QMB_DRV_FLAG_SOFT_BUSY) && qrts_dist_port_is_free(prt);
    qthr_rwmutex_rwlock(&dep->rwmtx);
    if (ok && dep->cleanup) {
        qrts_port_unlock(prt);
        return await_cleanup(p, args, dep);
    }
    ok = ok && dep->state == QRTS_DE_STATE_PENDING && dep->cid == NIL;
    const Uint32 id = dep->connection_id;
    if (ok) {
        qrts_dist_port_set(prt, dep, id);
        ok = connect_step(p, dep, port, dflags, creation);
        if (!ok)
            qrts_dist_port_set(prt, nullptr, 0);
    } else {
        qthr_rwmutex_rwunlock(&dep->rwmtx);
    }
    if (ok) {
        // A connection's port never holds back its senders by its message
        // queue.
        QmbDrvSizeT low = (QmbDrvSizeT)-1, high = 0;
        qmb_drv_busy_msgq_limits(prt, &low, &high);
    }
    qrts_port_unlock(prt);
    if (!ok) {
        qrts_deref_dist_entry(dep);
        return am_badarg;
    }
    // The port's data holds the lookup's reference on the entry.
    Term* hp = qrts_halloc(p, 3, 0);
    Term handle = qrts_make_dhandle(p, dep, id);
    return qrts_tuple2(hp, am_ok, handle);
}

// Makes p the controller of dep (the slot holds the caller's reference),
// or (dep null) no controller.
static void set_controller(process* p, DistEntry* dep)
{
    qrts_proc_lock(p, QRTS_PROC_LOCKS_ALL & ~QRTS_PROC_LOCK_MAIN);
    if (dep)
        p->flags |= F_DIST_CONTROLLER;
    else
        p->flags &= ~F_DIST_CONTROLLER;
    qrts_psd_set(p, QRTS_PSD_DIST_ENTRY, dep);
    qrts_proc_unlock(p, QRTS_PROC_LOCKS_ALL & ~QRTS_PROC_LOCK_MAIN);
}

Term qrts_internal_create_dist_channel_3(process* p, Term* args, QrtsCodePtr I)
{
    Term node = args[0], controller = args[1], info = args[2];
    process* nk = net_kernel(p);
    if (!nk)
        return am_badarg;
    const bool nk_ok = qrts_psd_get(nk, QRTS_PSD_DIST_ENTRY) == qrts_this_dist_entry;
    qrts_proc_dec_refc(nk);
    if (!nk_ok || !qrts_is_node_name_atom(node) || !is_tuple_arity(info, 2))
        return am_badarg;
    Uint64 dflags;
    Term cr = tuple_val(info)[2];
    if (!term_to_Uint64(tuple_val(info)[1], &dflags) || !is_small(cr) || signed_val(cr) < 0 ||
        signed_val(cr) > 0xFFFFFFFFl)
        return am_badarg;
    // A controller is the calling process itself or a port.
    if (controller != p->id && !is_internal_port(controller))
        return am_badarg;
    if (!check_mandatory(p, node, dflags))
        return am_badarg;
    DistEntry* dep = qrts_find_or_insert_dist_entry(node);
    if (dep == qrts_this_dist_entry) {
        qrts_deref_dist_entry(dep);
        return am_badarg;
    }
    if (is_internal_port(controller))
        return attach_port(p, args, dep, controller, dflags, (Uint32)signed_val(cr));
    if (p->flags & F_DIST_CONTROLLER) {
        qrts_deref_dist_entry(dep);
        return am_badarg;
    }
    // The caller becomes a controller before the entry is locked (process
    // locks rank below the entry's), and stops being one if it fails.
    set_controller(p, dep);
    qthr_rwmutex_rwlock(&dep->rwmtx);
    if (dep->cleanup) {
        // The previous connection is still being cleaned up.
        Term res = await_cleanup(p, args, dep);
        set_controller(p, nullptr);
        return res;
    }
    const Uint32 id = dep->connection_id;
    bool ok = dep->state == QRTS_DE_STATE_PENDING && dep->cid == NIL &&
              !(qrts_proc_read_state(p) & QRTS_PSFLG_EXITING);
    if (ok)
        ok = connect_step(p, dep, p->id, dflags, (Uint32)signed_val(cr));
    else
        qthr_rwmutex_rwunlock(&dep->rwmtx);
    if (!ok) {
        set_controller(p, nullptr);
        qrts_deref_dist_entry(dep);
        return am_badarg;
    }
    qrts_charge_reds(p, 5);
    Term* hp = qrts_halloc(p, 3, 0);
    Term handle = qrts_make_dhandle(p, dep, id);
    return qrts_tuple2(hp, am_ok, handle);
}

// ---------------------------------------------------------------------------
// Giving up a pending connection

// The entry write-locked: a pending connection goes back to idle with what
// was queued for it; returns with the entry unlocked.
static void abort_pending_rwunlock(DistEntry* dep)
{
    if (dep->state != QRTS_DE_STATE_PENDING) {
        qthr_rwmutex_rwunlock(&dep->rwmtx);
        return;
    }
    QrtsMonLinkDist* mld = dep->mld;
    dep->mld = nullptr;
    qthr_mutex_lock(&dep->qlock);
    QrtsDistOutBuf* bufs = dep->out_first;
    dep->out_first = dep->out_last = nullptr;
    dep->qsize = dep->qsize_busy = 0;
    // Relaxed: qlock orders the flags with the queues.
    dep->qflgs.store(0, std::memory_order_relaxed);
    QrtsProcList* suspended = dep->suspended;
    dep->suspended = nullptr;
    qthr_mutex_unlock(&dep->qlock);
    dep->notify.store(0, std::memory_order_relaxed);
    qrts_set_dist_entry_not_connected(dep);
    qthr_rwmutex_rwunlock(&dep->rwmtx);
    if (mld)
        qrts_dist_cleanup_container(mld);
    qrts_dist_resume_suspended(suspended);
    while (bufs) {
        QrtsDistOutBuf* next = bufs->next;
        qrts_dist_free_out_buf(bufs);
        bufs = next;
    }
}

Term qrts_internal_abort_pending_connection_2(process* p, Term* args, QrtsCodePtr I)
{
    Uint32 id;
    DistEntry* dep = qrts_dhandle_to_dist_entry(args[1], &id);
    if (!is_atom(args[0]) || !dep || dep->sysname != args[0] || dep == qrts_this_dist_entry)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    qthr_rwmutex_rwlock(&dep->rwmtx);
    if (dep->connection_id != id) {
        qthr_rwmutex_rwunlock(&dep->rwmtx);
        return am_true;
    }
    const bool connected = dep->state == QRTS_DE_STATE_CONNECTED;
    abort_pending_rwunlock(dep);
    return connected ? am_false : am_true;
}

// ---------------------------------------------------------------------------
// Auto-connect

int qrts_auto_connect(DistEntry* dep, process* proc, Uint32 proc_locks)
{
    qthr_rwmutex_rwlock(&dep->rwmtx);
    if (dep->state != QRTS_DE_STATE_IDLE) {
        qthr_rwmutex_rwunlock(&dep->rwmtx);
        return 1;
    }
    qrts_set_dist_entry_pending(dep);
    const Uint32 id = dep->connection_id;
    qthr_rwmutex_rwunlock(&dep->rwmtx);

    process* nk = net_kernel(proc);
    if (!nk) {
        qthr_rwmutex_rwlock(&dep->rwmtx);
        if (dep->connection_id == id)
            abort_pending_rwunlock(dep);
        else
            qthr_rwmutex_rwunlock(&dep->rwmtx);
        return 0;
    }
    const Term node = dep->sysname;
    send_system_message(nk, nk == proc ? proc_locks : 0, 4 + QRTS_DHANDLE_SIZE, [&](Term** hpp, OffHeap* ohp) {
        Term handle = qrts_build_dhandle(hpp, ohp, dep, id);
        Term* hp = *hpp;
        *hpp += 4;
        return qrts_tuple3(hp, am_auto_connect, node, handle);
    });
    qrts_proc_dec_refc(nk);
    return 1;
}

// ---------------------------------------------------------------------------
// Controllers

void qrts_dist_notify_controller(DistEntry* dep, process* c_p)
{
    // acq_rel: pairs with the controller's exchange in
    // dist_ctrl_get_data_notification/1.
    if (dep->notify.exchange(0, std::memory_order_acq_rel) == 0)
        return;
    qthr_rwmutex_rlock(&dep->rwmtx);
    const Term cid = dep->cid;
    qthr_rwmutex_runlock(&dep->rwmtx);
    process* rp = c_p && c_p->id == cid ? c_p : qrts_proc_lookup_raw_inc_refc(cid);
    if (!rp)
        return;
    Term* hp;
    qmb_mesg* m = qrts_alloc_message(0, &hp);
    qrts_queue_message(rp, rp == c_p ? QRTS_PROC_LOCK_MAIN : 0, m, am_dist_data, am_system);
    if (rp != c_p)
        qrts_proc_dec_refc(rp);
}

int qrts_dist_resume_suspended(QrtsProcList* list)
{
    return 5 * qrts_resume_processes(list);
}

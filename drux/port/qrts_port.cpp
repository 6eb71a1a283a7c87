// The life of a port (see qrts_port.h): creation, the delayed start,
// exits, termination and the release of the record, busy ports.
#include "drux/dist/qrts_dist.h"
#include "drux/port/qrts_port.h"

#include <cerrno>
#include <cstring>

#include "drux/port/qrts_bif_port.h"
#include "drux/port/qrts_ddll.h"
#include "drux/port/qrts_driver_output.h"
#include "drux/port/qrts_port_task.h"
#include "drux/proc/qrts_proc_dump.h"
#include "drux/proc/qrts_aux_work.h"
#include "drux/proc/qrts_msacc.h"
#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_proc_timer.h"
#include "drux/proc/qrts_ptab.h"
#include "drux/proc/qrts_register.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_suspend.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_ref.h"
#include "drux/tracing/qrts_trace_events.h"
#include "drux/tracing/qrts_tracing.h"
#include "sys/posix/qrts_errno_id.h"
#include "sys/posix/qrts_exit.h"

// Makes ports, ends them and frees their records. qrts_open_driver and driver_create_port both
// build the record through create_port, which returns it locked and in the port table; undo_create
// takes it out again if the start fails. An exit goes through qrts_deliver_port_exit, which
// signals the linked and monitoring processes and then calls qrts_terminate_port, at once or after
// the output queue has drained. The state word and the task flags record how far this has got, and
// the port lock orders the steps. The record itself lives on until its last reference goes and
// port_free runs.
int qrts_port_sync_signals;
int qrts_port_schedule_all_signals;

// One port being created by driver_create_port inside a callback of
// another, which unlocks it when the callback returns.
struct QrtsXPortsList {
    QrtsXPortsList* next;
    Port* port;
};

// ---------------------------------------------------------------------------
// Lookups and references

Port* qrts_port_lookup_raw(Term id)
{
    if (!is_internal_port(id) || !qrts_ptab_initialized(&qrts_port))
        return nullptr;
    return (Port*)qrts_ptab_lookup(&qrts_port, id);
}

// A port in any of the mask's states counts as absent. This takes neither the lock nor a
// reference, so the state may have changed by the time the caller looks again.
Port* qrts_port_lookup(Term id, Uint32 mask)
{
    Port* prt = qrts_port_lookup_raw(id);
    return prt && !(qrts_port_state(prt) & mask) ? prt : nullptr;
}

// Checks the state twice: once to turn down a dead port without waiting, and again under the lock,
// since the port may have ended while this thread waited for it. A port that is returned is
// locked, and the caller has to unlock it.
Port* qrts_port_lookup_lock_open(Term id)
{
    Port* prt = qrts_port_lookup(id, QRTS_PORT_SFLGS_INVALID_LOOKUP);
    if (!prt)
        return nullptr;
    qrts_port_lock(prt);
    if (qrts_port_state(prt) & QRTS_PORT_SFLGS_INVALID_LOOKUP) {
        qrts_port_unlock(prt);
        return nullptr;
    }
    return prt;
}

// -1 is what driver_create_port returns on failure, so it is caught here along with null. Other
// values are dereferenced and must point to a record that still exists.
Port* qrts_drvport2port_valid(QmbDrvPort port)
{
    if (!port || port == (QmbDrvPort)-1)
        return nullptr;
    return (qrts_port_state(port) & QRTS_PORT_SFLGS_DEAD) ? nullptr : port;
}

static void port_free(Port* prt);

void qrts_port_dec_refc(Port* prt)
{
    // Release: this holder's use ends before the count drops.
    if (qthr_atomic_dec_read_relb(&prt->refc) == 0) {
        // Acquire: every other holder's use ended before the record goes.
        (void)qthr_atomic_read_acqb(&prt->refc);
        port_free(prt);
    }
}

static void release_table_ref_now(void* arg) { qrts_port_dec_refc((Port*)arg); }

// Puts the decrement off to a later operation. Its node is kept inside the record, so nothing has
// to be allocated for it, and the static assertion checks that it fits.
void qrts_port_release_table_ref(Port* prt)
{
    static_assert(sizeof(QrtsThrPrgrLaterOp) <= sizeof(prt->release_lop));
    QrtsThrPrgrLaterOp* lop = (QrtsThrPrgrLaterOp*)prt->release_lop;
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    if (esdp && esdp->type == QRTS_SCHED_TYPE_NORMAL) {
        qrts_schedule_thr_prgr_later_cleanup_op(release_table_ref_now, prt, lop, sizeof(Port));
    } else {
        // Later operations run on normal schedulers only.
        qrts_schedule_misc_aux_work(1, [](void* arg) {
            Port* p = (Port*)arg;
            qrts_schedule_thr_prgr_later_cleanup_op(release_table_ref_now, p, (QrtsThrPrgrLaterOp*)p->release_lop,
                                                    sizeof(Port));
        }, prt);
    }
}

// ---------------------------------------------------------------------------
// Creation

struct PortTabInit {
    Port* port;
};

// The table chose data for the port's slot: its id, and INITIALIZING until
// creation publishes the port.
static void port_ptab_element_init(void* arg, Uint64 data)
{
    Port* prt = ((PortTabInit*)arg)->port;
    prt->id = make_internal_port_data(qrts_ptab_data2number(&qrts_port, data));
    // No barrier: the table publishes the element with a release store.
    qthr_atomic32_init(&prt->state, (Sint32)QRTS_PORT_SFLG_INITIALIZING);
}

static QrtsRunQueue* creator_run_queue(void)
{
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    QrtsRunQueue* rq = esdp && esdp->type == QRTS_SCHED_TYPE_NORMAL ? esdp->run_queue : qrts_aligned_run_queues;
    if (!rq)
        QRTS_INTERNAL_ERROR("Missing run-queue");
    return rq;
}

// A new port, locked, in the table; null with *error 12 (no memory) or 0
// (table full).
static Port* create_port(const char* name, QrtsDriver* driver, qthr_mutex* driver_lock, int parallelism,
                         Term connected, int* error)
{
    // Lays out one block: the Port, the queue limits unless the driver refuses them, the mutex if
    // the driver has no lock of its own, and the name. A single free in port_free therefore
    // releases them all.
    const size_t name_len = strlen(name);
    const bool limits = !(driver->flags & QMB_DRV_FLAG_NO_BUSY_MSGQ);
    size_t size = sizeof(Port);
    const size_t limits_at = size;
    if (limits)
        size += sizeof(QrtsPortBusyMsgqLimits);
    // Rounds up to the mutex's alignment and moves size along with it; with an alignment of 8,
    // 1001 becomes (1001 + 7) & ~7 = 1008.
    const size_t mutex_at = size = (size + alignof(qthr_mutex) - 1) & ~(alignof(qthr_mutex) - 1);
    if (!driver_lock)
        size += sizeof(qthr_mutex);
    const size_t name_at = size;
    size += name_len + 1;
    byte* block = (byte*)qrts_try_alloc(QRTS_ALC_T_PORT, size);
    if (!block) {
        *error = ENOMEM;
        return nullptr;
    }
    Port* prt = (Port*)block;
    memset((void*)prt, 0, sizeof(Port));
    Uint32 initial_state = QRTS_PORT_SFLG_CONNECTED;
    // A driver lock is shared with the driver's other ports. Otherwise the port gets a mutex
    // inside its own block, and QRTS_PORT_SFLG_PORT_LOCK tells port_free that this one has to be
    // destroyed.
    if (driver_lock) {
        prt->lock = driver_lock;
    } else {
        prt->lock = (qthr_mutex*)(block + mutex_at);
        if (int res = qthr_mutex_init(prt->lock))
            qrts_thr_fatal_error(res, "initialize mutex");
        initial_state |= QRTS_PORT_SFLG_PORT_LOCK;
    }
    qthr_mutex_lock(prt->lock);
    qthr_atomic_init(&prt->run_queue, (Sint)creator_run_queue());
    if (limits) {
        QrtsPortBusyMsgqLimits* l = (QrtsPortBusyMsgqLimits*)(block + limits_at);
        l->high = 8192;
        l->low = 4096;
        qthr_atomic_init(&l->size, 0);
        prt->busy_msgq_limits = l;
    }
    prt->name = (char*)block + name_at;
    memcpy(prt->name, name, name_len + 1);
    prt->drv_ptr = driver;
    qrts_init_port_data(prt);
    prt->os_pid = -1;
    qthr_atomic_init(&prt->connected, (Sint)connected);
    prt->caller = NIL;
    qthr_atomic_init(&prt->refc, 0);
    qthr_atomic_init(&prt->timer, 0);
    qthr_atomic_init(&prt->psd, 0);
    qthr_atomic32_init(&prt->task_flags, 0);
    if (int res = qthr_mutex_init(&prt->sched_mutex))
        qrts_thr_fatal_error(res, "initialize mutex");

    PortTabInit init = {prt};
    // No slot was given. The mutexes are destroyed by hand and the block freed directly, because
    // port_free would also drop the driver reference, which the callers give back themselves.
    if (!qrts_ptab_new_element(&qrts_port, (QrtsPTabElement*)prt, &init, port_ptab_element_init)) {
        qthr_mutex_unlock(prt->lock);
        if (!driver_lock && qthr_mutex_destroy(prt->lock) != 0)
            qrts_thr_fatal_error(EINVAL, "destroy mutex");
        if (int res = qthr_mutex_destroy(&prt->sched_mutex))
            qrts_thr_fatal_error(res, "destroy mutex");
        qrts_free(QRTS_ALC_T_PORT, prt);
        *error = 0;
        return nullptr;
    }
    qrts_ioq_init(&prt->ioq, QRTS_ALC_T_IO_QUEUE);
    prt->ioq.driver = 1;
    Uint32 tflags = 0;
    if (qrts_port_schedule_all_signals)
        tflags |= QRTS_PTS_FLG_FORCE_SCHED;
    if (parallelism)
        tflags |= QRTS_PTS_FLG_PARALLELISM;
    // No barrier: published with the state below.
    qthr_atomic32_read_bor(&prt->task_flags, (Sint32)tflags);
    // Release: every field above is set before lookups see the port.
    qthr_atomic32_set_relb(&prt->state, (Sint32)initial_state);
    return prt;
}

// Takes the half-made port out again after its start failed or its owner
// was gone (port lock held; unlocked on return).
static void undo_create(Port* prt)
{
    qrts_cancel_port_timer(prt);
    qrts_port_release_ioq(prt);
    qrts_free_linebuf(prt->linebuf);
    prt->linebuf = nullptr;
    // Only the port count goes down here; the driver reference stays with the record until
    // port_free gives it back.
    qrts_ddll_decrement_port_count(prt->drv_ptr->handle);
    qrts_ptab_delete_element(&qrts_port, (QrtsPTabElement*)prt);
    qrts_port_task_free_port(prt);
    qrts_port_unlock(prt);
}

// On success the port comes back still locked. On failure error_kind tells how to read
// error_value: -3 goes with an atom, badarg or system_limit, -2 with an errno value, and -1 is the
// driver's general error. A null driver is looked up by name.
Port* qrts_open_driver(QrtsDriver* driver, Term pid, char* name, QrtsOpenPortOpts* opts, int* error_kind,
                       int* error_value)
{
    *error_kind = *error_value = 0;
    // The list lock is held from the lookup until the count and the reference are taken, so that
    // no gap is left between finding the driver fit and holding it.
    qthr_rwmutex_rlock(&qrts_driver_list_lock);
    if (!driver)
        driver = qrts_lookup_driver(name, strlen(name));
    if (!driver || !qrts_ddll_driver_ok(driver->handle) ||
        qrts_open_opts_refused(opts, driver)) {
        qthr_rwmutex_runlock(&qrts_driver_list_lock);
        *error_kind = -3;
        *error_value = (int)am_badarg;
        return nullptr;
    }
    qrts_ddll_increment_port_count(driver->handle);
    qrts_ddll_reference_driver(driver->handle);
    qthr_rwmutex_runlock(&qrts_driver_list_lock);

    int error;
    Port* prt = create_port(name, driver, driver->lock, qrts_open_opts_parallelism(opts), pid, &error);
    if (!prt) {
        qrts_ddll_decrement_port_count(driver->handle);
        qrts_ddll_dereference_driver(driver->handle);
        if (error == 0) {
            *error_kind = -3;
            *error_value = (int)am_system_limit;
        } else {
            *error_kind = -2;
            *error_value = error;
        }
        return nullptr;
    }
    qrts_open_opts_apply_busy_msgq(opts, prt);
    QmbDrvData drv_data = nullptr;
    if (driver->start) {
        prt->caller = pid;
        drv_data = driver->start(prt, name, (QmbDrvOpenOpts*)opts);
        // Read at once, before the calls below can overwrite errno.
        const int saved_errno = errno;
        prt->caller = NIL;
        // Also needed when start failed: ports that it put on the list are locked and wait for
        // this call.
        qrts_port_handle_xports(prt);
        if (drv_data == QMB_DRV_ERROR_GENERAL || drv_data == QMB_DRV_ERROR_ERRNO ||
            drv_data == QMB_DRV_ERROR_BADARG) {
            *error_kind = drv_data == QMB_DRV_ERROR_GENERAL ? -1 : drv_data == QMB_DRV_ERROR_ERRNO ? -2 : -3;
            *error_value = drv_data == QMB_DRV_ERROR_ERRNO ? saved_errno : (int)am_badarg;
            undo_create(prt);
            return nullptr;
        }
    }
    prt->drv_data = drv_data;
    // Relaxed: see qrts_change_new_ports_tracing.
    if (qthr_atomic_read(&qrts_new_ports_trace_cnt))
        qrts_trace_new_port(prt);
    if (prt->trace_flags & QRTS_TRACE_FLAG_PORTS)
        qrts_trace_port_open(prt, pid, driver->name_atom);
    return prt;
}

// Makes a further port for the creator's driver from inside one of its callbacks. Start is not
// called for it; drv_data comes straight from the caller. It needs a normal scheduler thread and
// an internal pid as owner, and each failure returns -1.
QmbDrvPort driver_create_port(QmbDrvPort creator_port, QmbDrvTermData owner, char* name, QmbDrvData drv_data)
{
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    Port* creator = qrts_drvport2port_valid(creator_port);
    if (!esdp || esdp->type != QRTS_SCHED_TYPE_NORMAL || !creator || !is_internal_pid((Term)owner))
        return (QmbDrvPort)-1;
    QrtsDriver* driver = creator->drv_ptr;
    qthr_rwmutex_rlock(&qrts_driver_list_lock);
    if (!qrts_ddll_driver_ok(driver->handle)) {
        qthr_rwmutex_runlock(&qrts_driver_list_lock);
        return (QmbDrvPort)-1;
    }
    qrts_ddll_increment_port_count(driver->handle);
    qrts_ddll_reference_driver(driver->handle);
    qthr_rwmutex_runlock(&qrts_driver_list_lock);
    int error;
    Port* prt = create_port(name, driver, driver->lock,
                            (qrts_port_task_flags(creator) & QRTS_PTS_FLG_PARALLELISM) != 0, (Term)owner, &error);
    if (!prt) {
        qrts_ddll_decrement_port_count(driver->handle);
        qrts_ddll_dereference_driver(driver->handle);
        return (QmbDrvPort)-1;
    }
    // A link has two halves: lnk in the port's tree and other, sent to the owner. If the signal
    // cannot be sent, both are released and the port is undone, so that no port is left without
    // its owner.
    QrtsLink* lnk = qrts_link_internal_create(QRTS_LINK_TYPE_PROCESS, (Term)owner);
    qrts_link_tree_insert(&prt->links, lnk);
    QrtsLink* other = qrts_link_internal_create(QRTS_LINK_TYPE_PORT, prt->id);
    if (!qrts_proc_sig_send_link(nullptr, prt->id, (Term)owner, other)) {
        qrts_link_tree_delete(&prt->links, lnk);
        qrts_link_release(lnk);
        qrts_link_release(other);
        undo_create(prt);
        return (QmbDrvPort)-1;
    }
    if (!driver->lock) {
        // Unlocked by qrts_port_handle_xports once the creator's callback
        // returned, so that nothing runs the new port before then.
        QrtsXPortsList* x = (QrtsXPortsList*)qrts_alloc(QRTS_ALC_T_EXTRA_PORT_LIST, sizeof(QrtsXPortsList));
        x->port = prt;
        x->next = creator->xports;
        creator->xports = x;
    }
    prt->drv_data = drv_data;
    return prt;
}

// False means the driver has no such callback and data was not touched. Otherwise ports created in
// the callback are released first, and then the port itself is ended if it is closing and its
// queue is empty; the caller must allow for that.
bool qrts_port_async_ready(Port* prt, void* data)
{
    if (!prt->drv_ptr->ready_async)
        return false;
    const QrtsMsaccState prev = qrts_msacc_set_state(QRTS_MSACC_STATE_PORT);
    prt->caller = NIL;
    prt->drv_ptr->ready_async((QmbDrvData)prt->drv_data, data);
    qrts_port_handle_xports(prt);
    qrts_port_check_closing(prt);
    qrts_msacc_set_state(prev);
    return true;
}

// Unlocks the ports that a callback on prt created. Each one may have created ports in turn, hence
// the recursion, or may have begun to close. The result is a cost: one per port plus 80 for one
// that is terminated, so two created ports, one of them ending, give 82.
int qrts_port_handle_xports(Port* prt)
{
    int reds = 0;
    QrtsXPortsList* x = prt->xports;
    prt->xports = nullptr;
    while (x) {
        Port* created = x->port;
        reds += qrts_port_handle_xports(created);
        reds += qrts_port_check_closing(created);
        qrts_port_unlock(created);
        QrtsXPortsList* next = x->next;
        qrts_free(QRTS_ALC_T_EXTRA_PORT_LIST, x);
        x = next;
        reds++;
    }
    return reds;
}

// ---------------------------------------------------------------------------
// The delayed start

struct QrtsPortAsyncOpen {
    Term to;
    Uint32 ref[3];
};

void qrts_port_set_async_open(Port* prt, Term opener, const Uint32 ref[3])
{
    QrtsPortAsyncOpen* aop = (QrtsPortAsyncOpen*)qrts_alloc(QRTS_ALC_T_PORT_SPECIFIC_DATA, sizeof(*aop));
    aop->to = opener;
    memcpy(aop->ref, ref, sizeof(aop->ref));
    prt->async_open_port = aop;
}

// Answers the opener {Ref, Reply}; a reply that is no port id unlinks the
// opener first, so that it is not hurt by the port's exit.
static void port_init_ack_reply(Port* prt, Term reply)
{
    QrtsPortAsyncOpen* aop = prt->async_open_port;
    if (reply != prt->id) {
        QrtsLink* lnk = qrts_link_tree_lookup(prt->links, aop->to);
        // A link that is already being unlinked needs no second signal. With an id of 0 from the
        // send the link is removed at once; otherwise it stays in the tree, marked with the id.
        if (lnk && !lnk->unlinking) {
            Uint64 id = qrts_proc_sig_send_unlink(nullptr, prt->id, lnk);
            if (id) {
                lnk->unlinking = id;
            } else {
                qrts_link_tree_delete(&prt->links, lnk);
                qrts_link_release(lnk);
            }
        }
    }
    qrts_port_send_reply(aop->to, aop->ref, reply, prt);
    qrts_free(QRTS_ALC_T_PORT_SPECIFIC_DATA, aop);
    prt->async_open_port = nullptr;
}

// The driver's answer to a delayed start. The three error values become a reason atom and end the
// port; any other result is kept as the driver's data and answered with the port id. In the errno
// case errno must still be set at the call.
void qmb_drv_init_ack(QmbDrvPort port, QmbDrvData result)
{
    Port* prt = qrts_drvport2port_valid(port);
    if (!prt || !prt->async_open_port)
        return;
    Term reason;
    if (result == QMB_DRV_ERROR_BADARG)
        reason = am_badarg;
    else if (result == QMB_DRV_ERROR_GENERAL)
        reason = am_einval;
    else if (result == QMB_DRV_ERROR_ERRNO)
        reason = qrts_errno_atom(errno);
    else {
        port_init_ack_reply(prt, prt->id);
        prt->drv_data = result;
        return;
    }
    // The reply has to come first: it clears async_open_port, and qrts_port_failure would
    // otherwise answer the opener with the port id as if the start had worked.
    port_init_ack_reply(prt, reason);
    qrts_port_failure(prt, am_normal, 0);
}

void qmb_drv_set_os_pid(QmbDrvPort port, long os_pid)
{
    if (Port* prt = qrts_drvport2port_valid(port))
        prt->os_pid = os_pid;
}

int get_port_flags(QmbDrvPort port)
{
    Port* prt = qrts_drvport2port_valid(port);
    if (!prt)
        return 0;
    Uint32 state = qrts_port_state(prt);
    return ((state & QRTS_PORT_SFLG_BINARY_IO) ? PORT_FLAG_BINARY : 0) |
           ((state & QRTS_PORT_SFLG_LINEBUF_IO) ? PORT_FLAG_LINE : 0);
}

void set_port_control_flags(QmbDrvPort port, int flags)
{
    if (Port* prt = qrts_drvport2port_valid(port))
        prt->control_flags = flags;
}

// ---------------------------------------------------------------------------
// Exits

int qrts_port_failure(Port* prt, Term reason, int eof)
{
    if (!qrts_drvport2port_valid(prt))
        return -1;
    if (prt->async_open_port)
        port_init_ack_reply(prt, prt->id);
    Uint32 state = qrts_port_state(prt);
    if (eof && (state & QRTS_PORT_SFLG_LINEBUF_IO))
        qrts_port_flush_linebuf(prt);
    // A closing port has sent its exit signals already and was only waiting for its output; that
    // wait is over now.
    if (state & QRTS_PORT_SFLG_CLOSING) {
        qrts_terminate_port(prt);
        return 0;
    }
    if (eof && (state & QRTS_PORT_SFLG_SOFT_EOF)) {
        qrts_port_send_result(nullptr, prt->id, qrts_port_connected(prt), am_eof);
        return 0;
    }
    // Drops the pending output, so that the exit ends the port now instead of waiting for a drain.
    qrts_port_ioq_forget(prt);
    qrts_deliver_port_exit(prt, prt->id, eof ? am_normal : reason, 0, 0);
    return 0;
}

// What the walks below need for each signal. The reason is changed between them: kill reaches
// linked processes as killed, monitoring ones as kill itself.
struct ExitSend {
    Port* prt;
    Term reason;
};

static int exit_link(QrtsLink* lnk, void* arg, Sint)
{
    ExitSend* es = (ExitSend*)arg;
    if (lnk->unlinking)
        qrts_link_release(lnk);
    else
        qrts_proc_sig_send_link_exit(nullptr, es->prt->id, lnk, es->reason, NIL);
    return 1;
}

static int exit_monitored_by(QrtsMonitor* mon, void* arg, Sint)
{
    ExitSend* es = (ExitSend*)arg;
    mon->node.flags &= ~(Uint32)QRTS_MLF_IN_TREE;
    qrts_proc_sig_send_monitor_down(nullptr, es->prt->id, mon, es->reason);
    return 1;
}

static int exit_monitor(QrtsMonitor* mon, void* arg, Sint)
{
    qrts_proc_sig_send_demonitor(nullptr, ((ExitSend*)arg)->prt->id, 0, mon);
    return 1;
}

// Starts the end of a port and returns 1, or 0 if the exit was ignored, as for a port already
// exiting or closing. With drop_normal a normal exit counts only from the connected process or the
// port itself. After a 1 the port may be terminated already or still draining its output.
int qrts_deliver_port_exit(Port* prt, Term from, Term reason, int send_closed, int drop_normal)
{
    Uint32 state = qrts_port_state(prt);
    if (state & (QRTS_PORT_SFLGS_INVALID_UNLINK | QRTS_PORT_SFLG_CLOSING | QRTS_PORT_SFLG_EXITING))
        return 0;
    if (reason == am_normal && drop_normal && from != qrts_port_connected(prt) && from != prt->id)
        return 0;
    const Term link_reason = reason == am_kill ? am_killed : reason;
    if (prt->trace_flags & QRTS_TRACE_FLAG_PORTS)
        qrts_trace_port(prt, am_closed, link_reason, QRTS_TRACE_FLAG_PORTS);
    // No barrier: the port lock orders these with everything else here.
    qthr_atomic32_read_bor(&prt->task_flags, (Sint32)QRTS_PTS_FLG_EXITING);
    qthr_atomic32_read_bor(&prt->state,
                           (Sint32)(QRTS_PORT_SFLG_EXITING | (send_closed ? (Uint32)QRTS_PORT_SFLG_SEND_CLOSED : 0u)));
    set_busy_port(prt, 0);

    QrtsLink* links = prt->links;
    QrtsMonitor* monitored_by = prt->monitored_by;
    QrtsMonitor* monitors = prt->monitors;
    prt->links = nullptr;
    prt->monitored_by = nullptr;
    prt->monitors = nullptr;
    if (prt->reg)
        qrts_unregister_name(nullptr, 0, prt, prt->reg->name);

    ExitSend es = {prt, link_reason};
    qrts_link_tree_foreach_delete(&links, exit_link, &es);
    es.reason = reason;
    qrts_port_pdl_lock(prt);
    qrts_monitor_list_foreach_delete(&monitored_by, exit_monitored_by, &es);
    qrts_monitor_tree_foreach_delete(&monitors, exit_monitor, &es);
    qrts_port_pdl_unlock(prt);

    if (reason == am_kill || qrts_is_port_ioq_empty(prt)) {
        qrts_terminate_port(prt);
        return 1;
    }
    // Drains first: EXITING becomes CLOSING, and the driver may flush.
    for (;;) {
        // Both bits change in one exchange, so no reader catches the port between the two states;
        // the loop retries if another thread changed the word in between.
        Sint32 old = qthr_atomic32_read(&prt->state);
        Sint32 want = (old & ~(Sint32)QRTS_PORT_SFLG_EXITING) | (Sint32)QRTS_PORT_SFLG_CLOSING;
        // Acquire and release: the state word orders the drain with readers.
        if (qthr_atomic32_cmpxchg_mb(&prt->state, want, old) == old)
            break;
    }
    if (prt->drv_ptr->flush) {
        prt->drv_ptr->flush((QmbDrvData)prt->drv_data);
        qrts_port_handle_xports(prt);
    }
    // Read afresh, as flush may have ended the port already. If output remains, the end is left to
    // qrts_port_check_closing after a later callback.
    if (!(qrts_port_state(prt) & QRTS_PORT_SFLGS_INVALID_UNLINK) && qrts_is_port_ioq_empty(prt))
        qrts_terminate_port(prt);
    return 1;
}

// Called after driver callbacks, which may have written the last output of a closing port. 80 is
// the cost that qrts_port_handle_xports adds up; 0 means nothing was ended.
int qrts_port_check_closing(Port* prt)
{
    Uint32 state = qrts_port_state(prt);
    if ((state & QRTS_PORT_SFLG_CLOSING) && !(state & QRTS_PORT_SFLGS_INVALID_UNLINK) && qrts_is_port_ioq_empty(prt)) {
        qrts_terminate_port(prt);
        return 80;
    }
    return 0;
}

// The final step, under the port lock: the driver's stop runs, what the port holds is released and
// the table entry goes. The record stays, with its driver reference, until port_free. No exit
// signals are sent here; qrts_deliver_port_exit does that.
void qrts_terminate_port(Port* prt)
{
    // No barrier: the port lock orders it.
    Uint32 old = (Uint32)qthr_atomic32_read_band(&prt->state, ~(Sint32)QRTS_PORT_SFLG_SEND_CLOSED);
    const bool send_closed = old & QRTS_PORT_SFLG_SEND_CLOSED;
    const Term connected = qrts_port_connected(prt);
    // A distribution port takes its connection with it.
    if (old & QRTS_PORT_SFLG_DISTR)
        qrts_dist_port_terminated(prt);
    qrts_cancel_port_timer(prt);
    if (prt->drv_ptr->stop)
        prt->drv_ptr->stop((QmbDrvData)prt->drv_data);
    qrts_port_handle_xports(prt);
    qthr_rwmutex_rlock(&qrts_driver_list_lock);
    qrts_ddll_decrement_port_count(prt->drv_ptr->handle);
    qthr_rwmutex_runlock(&qrts_driver_list_lock);
    qrts_port_release_ioq(prt);
    qrts_free_linebuf(prt->linebuf);
    prt->linebuf = nullptr;
    qrts_cleanup_port_data(prt);
    if (prt->async_open_port) {
        qrts_free(QRTS_ALC_T_PORT_SPECIFIC_DATA, prt->async_open_port);
        prt->async_open_port = nullptr;
    }
    qrts_ptab_delete_element(&qrts_port, (QrtsPTabElement*)prt);
    if (prt->tracer_refs)
        qrts_delete_all_trace_refs(prt);
    qrts_port_task_free_port(prt);
    if (old & QRTS_PORT_SFLG_HALT)
        qrts_halt_port_freed();
    // Sent last, when the port is out of the table, so a process that receives closed no longer
    // finds the port.
    if (send_closed)
        qrts_port_send_result(nullptr, prt->id, connected, am_closed);
}

static int release_link(QrtsLink* lnk, void*, Sint)
{
    qrts_link_release(lnk);
    return 1;
}

static int release_monitor(QrtsMonitor* mon, void*, Sint)
{
    mon->node.flags &= ~(Uint32)QRTS_MLF_IN_TREE;
    qrts_monitor_release(mon);
    return 1;
}

// The halt kills every port without telling the processes linked to it or
// monitoring it: they never run again, and a link exit reaching the
// process that asked for the halt (init, for one) would end it with reason
// killed while the runtime is still on its way out.
void qrts_port_halt_all(void)
{
    const Uint max = qrts_ptab_max(&qrts_port);
    for (Uint i = 0; i < max; i++) {
        Port* prt = (Port*)qrts_ptab_pix2intptr_acqb(&qrts_port, i);
        if (!prt || prt == (Port*)qrts_port.fixed.invalid_element)
            continue;
        // The reference keeps the record for the unlock at the end, since the exit below can
        // terminate the port.
        qrts_port_inc_refc(prt);
        qrts_port_lock(prt);
        Uint32 state = qrts_port_state(prt);
        const bool heart = prt->reg && prt->reg->name == am_heart_port;
        if (!(state & (QRTS_PORT_SFLGS_INVALID_LOOKUP | QRTS_PORT_SFLG_HALT)) && !heart) {
            // No barrier: the port lock orders it.
            qthr_atomic32_read_bor(&prt->state, (Sint32)QRTS_PORT_SFLG_HALT);
            // One more port to wait for; qrts_terminate_port reports it through
            // qrts_halt_port_freed, which depends on the HALT bit set here.
            qthr_atomic32_inc(&qrts_halt_progress);
            qrts_link_tree_foreach_delete(&prt->links, release_link, nullptr);
            qrts_monitor_list_foreach_delete(&prt->monitored_by, release_monitor, nullptr);
            // The exit reason below is killed, not kill, so the exit would wait for pending output
            // if it were still there.
            qrts_port_ioq_forget(prt);
            qrts_deliver_port_exit(prt, prt->id, am_killed, 0, 0);
        }
        qrts_port_unlock(prt);
        qrts_port_dec_refc(prt);
    }
}

// Runs once the last reference is gone, so it takes no lock. The driver reference is given back
// here, not at termination, because the record uses drv_ptr until then. The last free also
// releases the name, the limits and a mutex of the port's own, which share the block.
static void port_free(Port* prt)
{
    if (int res = qthr_mutex_destroy(&prt->sched_mutex))
        qrts_thr_fatal_error(res, "destroy mutex");
    if (qrts_port_state(prt) & QRTS_PORT_SFLG_PORT_LOCK)
        if (int res = qthr_mutex_destroy(prt->lock))
            qrts_thr_fatal_error(res, "destroy mutex");
    if (void** psd = (void**)qthr_atomic_read(&prt->psd))
        qrts_free(QRTS_ALC_T_PORT_SPECIFIC_DATA, psd);
    qrts_ddll_dereference_driver(prt->drv_ptr->handle);
    qrts_free(QRTS_ALC_T_PORT, prt);
}

// ---------------------------------------------------------------------------
// Busy ports

void set_busy_port(QmbDrvPort port, int on)
{
    Port* prt = qrts_drvport2port_valid(port);
    if (!prt)
        return;
    if (on) {
        // No barrier: the flags are read by compare-and-swap loops.
        Uint32 old = (Uint32)qthr_atomic32_read_bor(&prt->task_flags, (Sint32)QRTS_PTS_FLG_BUSY_PORT);
        // Only the change to busy matters: tasks that must not suspend are given up, and for a
        // port that was busy before this has been done.
        if ((old & QRTS_PTS_FLG_NS_TASKS) && !(old & QRTS_PTS_FLG_BUSY_PORT))
            qrts_port_task_abort_nosuspend_tasks(prt);
    } else {
        Uint32 old = (Uint32)qthr_atomic32_read_band(&prt->task_flags, ~(Sint32)QRTS_PTS_FLG_BUSY_PORT);
        // A busy message queue is a reason of its own to stay suspended, so the processes are not
        // resumed here while BUSY_Q is set.
        if ((old & QRTS_PTS_FLG_BUSY_PORT) && !(old & QRTS_PTS_FLG_BUSY_Q))
            qrts_port_resume_procs(prt);
        if ((old & QRTS_PTS_FLG_BUSY_PORT) && (old & QRTS_PTS_FLG_BUSY_TASKS))
            qrts_port_task_run_busy_queue(prt);
    }
}

// Puts p on the port's suspended list if the port is still busy; false means p was not stored. The
// test and the insertion share sched_mutex with qrts_port_resume_procs, and set_busy_port clears
// its flag before it resumes: p either sees the flag gone or is on the list in time to be woken.
bool qrts_save_suspend_process_on_port(Port* prt, process* p)
{
    bool saved = false;
    qthr_mutex_lock(&prt->sched_mutex);
    Uint32 flags = qrts_port_task_flags(prt);
    if ((flags & (QRTS_PTS_FLG_BUSY_PORT | QRTS_PTS_FLG_BUSY_Q)) && !(flags & QRTS_PTS_FLG_EXIT)) {
        QrtsProcList* plp = qrts_proclist_create(p);
        qrts_proclist_store_last(&prt->suspended, plp);
        saved = true;
    }
    qthr_mutex_unlock(&prt->sched_mutex);
    return saved;
}

void qrts_port_resume_procs(Port* prt)
{
    qthr_mutex_lock(&prt->sched_mutex);
    QrtsProcList* plp = prt->suspended;
    prt->suspended = nullptr;
    qthr_mutex_unlock(&prt->sched_mutex);
    if (plp)
        qrts_resume_processes(plp);
}

// ---------------------------------------------------------------------------
// The output queue

Uint qrts_port_ioq_size(Port* prt)
{
    qrts_port_pdl_lock(prt);
    Uint size = qrts_ioq_size(&prt->ioq);
    qrts_port_pdl_unlock(prt);
    return size;
}

void qrts_port_ioq_forget(Port* prt)
{
    qrts_port_pdl_lock(prt);
    // Sets only the size to zero; the queued buffers themselves are not released here.
    if (prt->ioq.v_start)
        prt->ioq.size = 0;
    qrts_port_pdl_unlock(prt);
}

// ---------------------------------------------------------------------------
// Line buffers

QrtsLineBuf* qrts_allocate_linebuf(Sint max_line)
{
    // Starts small: max_line 4096 allocates 100 bytes and max_line 80 allocates 80. ovsiz keeps
    // the full limit and bufsiz what is allocated now.
    Sint initial = max_line < 100 ? max_line : 100;
    QrtsLineBuf* lb = (QrtsLineBuf*)qrts_alloc(QRTS_ALC_T_LINE_BUF, sizeof(QrtsLineBuf));
    lb->data = (char*)qrts_alloc(QRTS_ALC_T_LINE_BUF, (Uint)initial);
    lb->ovsiz = max_line;
    lb->bufsiz = initial;
    lb->ovlen = 0;
    lb->state = LINEBUF_NORMAL;
    return lb;
}

// Null is accepted, so a port without line buffering can be ended the same way.
void qrts_free_linebuf(QrtsLineBuf* lb)
{
    if (!lb)
        return;
    qrts_free(QRTS_ALC_T_LINE_BUF, lb->data);
    qrts_free(QRTS_ALC_T_LINE_BUF, lb);
}

// Turns an errno value into the atom spelled by qmb_errno_id, the form in which a failed delayed
// start is reported to its opener.
Term qrts_errno_atom(int err)
{
    const char* name = qmb_errno_id(err);
    return qrts_atom_put((const byte*)name, (Sint)strlen(name), QRTS_ATOM_ENC_LATIN1, 1);
}

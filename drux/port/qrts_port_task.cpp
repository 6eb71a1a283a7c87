// Port tasks (see qrts_port_task.h): queueing a task and making its port
// runnable, running a port's tasks on a scheduler within the port time
// slice, waiting while the port is busy, aborting tasks.
#include "drux/port/qrts_port_task.h"

#include <cstring>

#include "drux/dist/qrts_dist.h"
#include "drux/port/qrts_driver.h"
#include "drux/proc/qrts_msacc.h"
#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_sched_deps.h"
#include "drux/proc/qrts_sched_engine.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_suspend.h"
#include "drux/thr/qrts_thr_progress.h"
#include "drux/term/qrts_utils.h"
#include "drux/trace/qrts_sys_monitor.h"
#include "drux/tracing/qrts_trace_events.h"
#include "sys/common/qrts_check_io.h"
#include "sys/posix/qrts_exit.h"

// Input and output tasks queued from a scheduler's own poll set and not yet
// run, and NIF select input messages whose handles are held (check-I/O
// counts those): schedulers poll their poll set only when there are none.
static qthr_atomic32 outstanding_io_tasks;

// A port runs until its reductions pass this (1000 at the start, 200 per
// task, and what the tasks report).
#define PORT_REDS_LIMIT 4000
#define PORT_REDS_START 1000
#define PORT_REDS_PER_TASK 200

// One caller's tasks in the busy queue: how many, and the last of them,
// after which its next signal goes so that its signals keep their order.
struct QrtsPortBusyCaller {
    QrtsPortBusyCaller* next;
    Term caller;
    Uint count;
    QrtsPortTask* last;
};
struct QrtsPortBusyCallerTable {
    QrtsPortBusyCaller* first;
};

struct QrtsPortTaskHandleList {
    qthr_atomic task;  // cleared once the task is taken or aborted
    QrtsPortTaskHandleList* next;
};

// ---------------------------------------------------------------------------
// Tasks

static QrtsPortTask* task_alloc(Uint extra)
{
    QrtsPortTask* ptp = (QrtsPortTask*)qrts_alloc(QRTS_ALC_T_PORT_TASK, sizeof(QrtsPortTask) + extra);
    qthr_atomic32_init(&ptp->state, QRTS_PORT_TASK_STATE_IDLE);
    ptp->next = nullptr;
    ptp->handle = nullptr;
    ptp->flags = 0;
    return ptp;
}

static void task_free_now(void* arg) { qrts_free(QRTS_ALC_T_PORT_TASK, arg); }

// Freed after thread progress: a thread holding a stale handle may still
// compare-and-swap its state. Threads that are no scheduler free it at once
// through a scheduler's misc aux work.
static void task_free(QrtsPortTask* ptp)
{
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    if (esdp && esdp->type == QRTS_SCHED_TYPE_NORMAL)
        qrts_schedule_thr_prgr_later_cleanup_op(task_free_now, ptp, &ptp->u.release, sizeof(QrtsPortTask));
    else
        qrts_schedule_misc_aux_work(1, [](void* arg) {
            QrtsPortTask* t = (QrtsPortTask*)arg;
            qrts_schedule_thr_prgr_later_cleanup_op(task_free_now, t, &t->u.release, sizeof(QrtsPortTask));
        }, ptp);
}

static QrtsPortTask* sig_task(QrtsProc2PortSigData* sig)
{
    return (QrtsPortTask*)((char*)sig - offsetof(QrtsPortTask, u.psig.data));
}

QrtsProc2PortSigData* qrts_port_task_alloc_p2p_sig_data(void)
{
    QrtsPortTask* ptp = task_alloc(0);
    ptp->type = QRTS_PORT_TASK_PROC_SIG;
    ptp->flags = QRTS_PORT_TASK_FLAG_SIGNAL;
    return &ptp->u.psig.data;
}

QrtsProc2PortSigData* qrts_port_task_alloc_p2p_sig_data_extra(Uint extra, void** extrap)
{
    QrtsPortTask* ptp = task_alloc(extra);
    ptp->type = QRTS_PORT_TASK_PROC_SIG;
    ptp->flags = QRTS_PORT_TASK_FLAG_SIGNAL;
    *extrap = ptp + 1;
    return &ptp->u.psig.data;
}

void qrts_port_task_free_p2p_sig_data(QrtsProc2PortSigData* sig) { task_free(sig_task(sig)); }

static void handle_set(QrtsPortTaskHandle* h, QrtsPortTask* ptp)
{
    // Release: the task is complete before its handle shows it.
    qthr_atomic_set_relb(h, (Sint)ptp);
}

static void handle_reset(QrtsPortTaskHandle* h)
{
    // Release: what the task did is done before the handle says so.
    qthr_atomic_set_relb(h, 0);
}

static void task_reset_handle(QrtsPortTask* ptp)
{
    if (!ptp->handle)
        return;
    if (ptp->flags & QRTS_PORT_TASK_FLAG_NOSUSPEND)
        qthr_atomic_set_relb(&((QrtsPortTaskHandleList*)ptp->handle)->task, 0);
    else
        handle_reset((QrtsPortTaskHandle*)ptp->handle);
}

// Claims an idle task for whoever runs or answers it.
static bool task_claim(QrtsPortTask* ptp, int to)
{
    // Acquire: the task's data is seen complete by the one who claims it.
    return qthr_atomic32_cmpxchg_acqb(&ptp->state, to, QRTS_PORT_TASK_STATE_IDLE) == QRTS_PORT_TASK_STATE_IDLE;
}

Uint qrts_p2p_sig_output_size(const QrtsProc2PortSigData* sig)
{
    switch (sig->flags & QRTS_P2P_TYPE_MASK) {
    case QRTS_P2P_OUTPUT:
        return sig->u.output.size;
    case QRTS_P2P_OUTPUTV:
        return sig->u.outputv.evp->size;
    default:
        return 0;
    }
}

static Uint task_output_size(QrtsPortTask* ptp)
{
    return ptp->type == QRTS_PORT_TASK_PROC_SIG ? qrts_p2p_sig_output_size(&ptp->u.psig.data) : 0;
}

// ---------------------------------------------------------------------------
// Run queues

static QrtsRunQueue* port_runq_lock(Port* prt)
{
    for (;;) {
        // Acquire: the queue read is the one the port was put on.
        QrtsRunQueue* rq = (QrtsRunQueue*)qthr_atomic_read_acqb(&prt->run_queue);
        if (!rq)
            QRTS_INTERNAL_ERROR("Missing run-queue");
        qrts_runq_lock(rq);
        if ((QrtsRunQueue*)qthr_atomic_read(&prt->run_queue) == rq)
            return rq;
        qrts_runq_unlock(rq);
    }
}

// Appends the port to rq's port queue (rq locked).
static void enqueue_port(QrtsRunQueue* rq, Port* prt)
{
    prt->sched_next = nullptr;
    if (rq->ports.end)
        rq->ports.end->sched_next = prt;
    else
        rq->ports.start = prt;
    rq->ports.end = prt;
    // No barriers: the queue's mutex orders the lengths with the queue.
    Sint32 len = qthr_atomic32_inc_read(&rq->ports.info.len);
    if (len > rq->ports.info.max_len)
        rq->ports.info.max_len = len;
    if (len == 1) {
        qrts_non_empty_runq(rq);
        qthr_atomic32_read_bor(&rq->flags, (Sint32)QRTS_RUNQ_FLG_PORTS);
    }
}

static Port* dequeue_port(QrtsRunQueue* rq)
{
    Port* prt = rq->ports.start;
    if (!prt)
        return nullptr;
    rq->ports.start = prt->sched_next;
    if (!rq->ports.start)
        rq->ports.end = nullptr;
    // No barrier: as above.
    if (qthr_atomic32_dec_read(&rq->ports.info.len) == 0)
        qthr_atomic32_read_band(&rq->flags, ~(Sint32)QRTS_RUNQ_FLG_PORTS);
    return prt;
}

static void make_runnable(Port* prt)
{
    QrtsRunQueue* rq = port_runq_lock(prt);
    enqueue_port(rq, prt);
    qrts_runq_unlock(rq);
    qrts_notify_inc_runq(rq);
}

Port* qrts_move_first_port(QrtsRunQueue* from, QrtsRunQueue* to)
{
    Port* prt = dequeue_port(from);
    if (!prt)
        return nullptr;
    // Release: the port's run queue changes while it is off every queue.
    qthr_atomic_set_relb(&prt->run_queue, (Sint)to);
    qrts_runq_unlock(from);
    qrts_runq_lock(to);
    enqueue_port(to, prt);
    return prt;
}

// ---------------------------------------------------------------------------
// Scheduling

// Sets HAVE_TASKS (and more) and, when the port is neither queued nor
// running, IN_RUNQ: true when this call must queue the port.
static bool set_have_tasks(Port* prt, Uint32 more)
{
    Sint32 old = qthr_atomic32_read(&prt->task_flags);
    for (;;) {
        if (old & QRTS_PTS_FLG_EXIT)
            return false;
        Sint32 want = old | (Sint32)(QRTS_PTS_FLG_HAVE_TASKS | more);
        if (!(old & (QRTS_PTS_FLG_IN_RUNQ | QRTS_PTS_FLG_EXEC)))
            want |= QRTS_PTS_FLG_IN_RUNQ;
        // Acquire and release: the queued task is seen by whoever runs the
        // port next.
        Sint32 seen = qthr_atomic32_cmpxchg_mb(&prt->task_flags, want, old);
        if (seen == old)
            return (want & QRTS_PTS_FLG_IN_RUNQ) && !(old & QRTS_PTS_FLG_IN_RUNQ);
        old = seen;
    }
}

// Sets HAVE_TASKS (and more) and queues the port when nobody runs or
// queued it. With runnable ports profiled, sched_mutex is held across the
// change and its active message, as the executor holds it across clearing
// EXEC and its inactive message: the two come in the order of the changes.
static void have_tasks(Port* prt, Uint32 more)
{
    const bool profiled = qrts_system_profile_flags & QRTS_PROFILE_RUNNABLE_PORTS;
    if (profiled)
        qthr_mutex_lock(&prt->sched_mutex);
    const bool queue = set_have_tasks(prt, more);
    if (queue && profiled && !(qrts_port_task_flags(prt) & QRTS_PTS_FLG_EXEC_IMM))
        profile_runnable_port(prt, am_active);
    if (profiled)
        qthr_mutex_unlock(&prt->sched_mutex);
    if (queue)
        make_runnable(prt);
}

// The port for a task scheduled from any thread: looked up with a reference
// (dropped by the caller), under a thread-progress delay on unmanaged
// threads.
static Port* task_port(Term id)
{
    QrtsThrPrgrDelayHandle dh = qrts_thr_progress_unmanaged_delay();
    Port* prt = qrts_port_lookup_raw(id);
    if (prt)
        qrts_port_inc_refc(prt);
    qrts_thr_progress_unmanaged_continue(dh);
    return prt;
}

// Answers a signal that could not be queued.
static void abort_signal(QrtsPortTask* ptp, int op)
{
    QrtsProc2PortSigData* sig = &ptp->u.psig.data;
    ptp->u.psig.callback(nullptr, QRTS_PORT_SFLG_INVALID, op, sig);
}

// Queues ptp on prt (one reference held by the caller, dropped here): 0,
// -1 when the port is exiting, -2 for a nosuspend task on a busy port.
static int queue_task(Port* prt, QrtsPortTask* ptp, QrtsPortTaskHandleList* ns)
{
    qthr_mutex_lock(&prt->sched_mutex);
    Uint32 flags = qrts_port_task_flags(prt);
    if ((flags & QRTS_PTS_FLG_EXIT) || (ns && (flags & QRTS_PTS_FLG_BUSY_PORT))) {
        qthr_mutex_unlock(&prt->sched_mutex);
        return (flags & QRTS_PTS_FLG_EXIT) ? -1 : -2;
    }
    if (ns) {
        ns->next = prt->ns_handles;
        prt->ns_handles = ns;
    }
    if (prt->in_queue_last)
        prt->in_queue_last->next = ptp;
    else
        prt->in_queue_first = ptp;
    prt->in_queue_last = ptp;
    if (QrtsPortBusyMsgqLimits* l = prt->busy_msgq_limits) {
        if (Uint size = task_output_size(ptp)) {
            // No barrier: counted under sched_mutex, read by the executor.
            Uint total = (Uint)qthr_atomic_add_read(&l->size, (Sint)size);
            if (!(flags & QRTS_PTS_FLG_BUSY_Q) && total > l->high) {
                qthr_atomic32_read_bor(&prt->task_flags, (Sint32)QRTS_PTS_FLG_BUSY_Q);
                if ((Uint)qthr_atomic_read(&l->size) < l->low)
                    qthr_atomic32_read_bor(&prt->task_flags, (Sint32)QRTS_PTS_FLG_CHK_UNSET_BUSY_Q);
            }
        }
    }
    qthr_mutex_unlock(&prt->sched_mutex);
    have_tasks(prt, ns ? (Uint32)QRTS_PTS_FLG_NS_TASKS : 0u);
    return 0;
}

static int schedule_task(Term id, QrtsPortTask* ptp)
{
    Port* prt = task_port(id);
    if (!prt) {
        task_reset_handle(ptp);
        task_free(ptp);
        return -1;
    }
    int res = queue_task(prt, ptp, nullptr);
    if (res < 0) {
        task_reset_handle(ptp);
        task_free(ptp);
    }
    qrts_port_dec_refc(prt);
    return res;
}

int qrts_port_task_schedule_io(Term id, QrtsPortTaskHandle* handle, int type, QmbDrvEvent event, int sched_poll)
{
    QrtsPortTask* ptp = task_alloc(0);
    ptp->type = type;
    ptp->handle = handle;
    ptp->u.io.event = event;
    ptp->u.io.sched_poll = sched_poll;
    handle_set(handle, ptp);
    if (sched_poll)
        qthr_atomic32_inc(&outstanding_io_tasks);  // no barrier: a count
    int res = schedule_task(id, ptp);
    if (res < 0 && sched_poll)
        qthr_atomic32_dec(&outstanding_io_tasks);
    return res;
}

int qrts_port_task_schedule_timeout(Term id, QrtsPortTaskHandle* handle)
{
    QrtsPortTask* ptp = task_alloc(0);
    ptp->type = QRTS_PORT_TASK_TIMEOUT;
    ptp->handle = handle;
    handle_set(handle, ptp);
    return schedule_task(id, ptp);
}

int qrts_port_task_schedule_dist_cmd(Term id, QrtsPortTaskHandle* handle)
{
    QrtsPortTask* ptp = task_alloc(0);
    ptp->type = QRTS_PORT_TASK_DIST_CMD;
    ptp->handle = handle;
    handle_set(handle, ptp);
    return schedule_task(id, ptp);
}

int qrts_port_task_schedule_sig(Term id, QrtsPortTaskHandle* handle, QrtsProc2PortSigData* sig,
                                QrtsP2PSigCallback callback, int task_flags)
{
    QrtsPortTask* ptp = sig_task(sig);
    ptp->u.psig.callback = callback;
    ptp->flags |= task_flags;
    QrtsPortTaskHandleList* ns = nullptr;
    if (task_flags & QRTS_PORT_TASK_FLAG_NOSUSPEND) {
        ns = (QrtsPortTaskHandleList*)qrts_alloc(QRTS_ALC_T_PORT_TASK_HANDLE_LIST, sizeof(*ns));
        qthr_atomic_init(&ns->task, (Sint)ptp);
        ptp->handle = ns;
    } else if (handle) {
        ptp->handle = handle;
        handle_set(handle, ptp);
    }
    Port* prt = task_port(id);
    int res = prt ? queue_task(prt, ptp, ns) : -1;
    if (prt)
        qrts_port_dec_refc(prt);
    if (res < 0) {
        task_reset_handle(ptp);
        if (ns)
            qrts_free(QRTS_ALC_T_PORT_TASK_HANDLE_LIST, ns);
        ptp->handle = nullptr;
        abort_signal(ptp, res == -2 ? QRTS_P2P_OP_ABORT_NOSUSPEND : QRTS_P2P_OP_ABORT);
        task_free(ptp);
        return res == -2 ? 0 : -1;
    }
    return 0;
}

void qrts_port_task_run_busy_queue(Port* prt) { have_tasks(prt, 0); }

// ---------------------------------------------------------------------------
// Aborting

int qrts_port_task_abort_handle(QrtsPortTaskHandle* handle)
{
    QrtsThrPrgrDelayHandle dh = qrts_thr_progress_unmanaged_delay();
    int res = -1;
    // Acquire: the task behind the handle is seen whole.
    QrtsPortTask* ptp = (QrtsPortTask*)qthr_atomic_read_acqb(handle);
    if (ptp && task_claim(ptp, QRTS_PORT_TASK_STATE_ABORTED)) {
        handle_reset(handle);
        if ((ptp->type == QRTS_PORT_TASK_INPUT || ptp->type == QRTS_PORT_TASK_OUTPUT) && ptp->u.io.sched_poll)
            qthr_atomic32_dec(&outstanding_io_tasks);  // no barrier: a count
        res = 0;
    }
    qrts_thr_progress_unmanaged_continue(dh);
    return res;
}

static void ns_handle_free(QrtsPortTaskHandleList* ns) { qrts_free(QRTS_ALC_T_PORT_TASK_HANDLE_LIST, ns); }

// Takes output that left the queue off the busy message-queue size.
static void msgq_output_done(Port* prt, Uint size, bool check)
{
    QrtsPortBusyMsgqLimits* l = prt->busy_msgq_limits;
    if (!l || !size)
        return;
    // No barrier: a count; the check below reads it under sched_mutex.
    Uint total = (Uint)qthr_atomic_add_read(&l->size, -(Sint)size);
    Uint32 flags = qrts_port_task_flags(prt);
    if ((flags & QRTS_PTS_FLG_BUSY_Q) && total < l->low) {
        if (check)
            qrts_port_check_unset_busy_q(prt);
        else
            qthr_atomic32_read_bor(&prt->task_flags, (Sint32)QRTS_PTS_FLG_CHK_UNSET_BUSY_Q);
    }
}

void qrts_port_task_abort_nosuspend_tasks(Port* prt)
{
    qthr_mutex_lock(&prt->sched_mutex);
    qthr_atomic32_read_band(&prt->task_flags, ~(Sint32)QRTS_PTS_FLG_NS_TASKS);
    QrtsPortTaskHandleList* ns = prt->ns_handles;
    prt->ns_handles = nullptr;
    qthr_mutex_unlock(&prt->sched_mutex);
    while (ns) {
        QrtsPortTaskHandleList* next = ns->next;
        QrtsPortTask* ptp = (QrtsPortTask*)qthr_atomic_read_acqb(&ns->task);
        if (ptp && task_claim(ptp, QRTS_PORT_TASK_STATE_ABORTED)) {
            qthr_atomic_set_relb(&ns->task, 0);
            // The task stays queued (aborted, freed by the executor); its
            // sender is answered from a copy of the signal.
            QrtsProc2PortSigData copy = ptp->u.psig.data;
            Uint size = qrts_p2p_sig_output_size(&copy);
            ptp->u.psig.callback(nullptr, QRTS_PORT_SFLG_INVALID, QRTS_P2P_OP_ABORT_NOSUSPEND, &copy);
            msgq_output_done(prt, size, false);
        }
        ns_handle_free(ns);
        ns = next;
    }
}

// ---------------------------------------------------------------------------
// The busy message-queue limits

void qrts_port_check_unset_busy_q(Port* prt)
{
    QrtsPortBusyMsgqLimits* l = prt->busy_msgq_limits;
    bool resume = false;
    qthr_mutex_lock(&prt->sched_mutex);
    if (!l || (Uint)qthr_atomic_read(&l->size) < l->low) {
        Uint32 old = (Uint32)qthr_atomic32_read_band(
            &prt->task_flags, ~(Sint32)(QRTS_PTS_FLG_BUSY_Q | QRTS_PTS_FLG_CHK_UNSET_BUSY_Q));
        resume = (old & QRTS_PTS_FLG_BUSY_Q) && !(old & QRTS_PTS_FLG_BUSY_PORT);
    } else {
        qthr_atomic32_read_band(&prt->task_flags, ~(Sint32)QRTS_PTS_FLG_CHK_UNSET_BUSY_Q);
    }
    qthr_mutex_unlock(&prt->sched_mutex);
    if (resume)
        qrts_port_resume_procs(prt);
}

void qmb_drv_busy_msgq_limits(QmbDrvPort port, QmbDrvSizeT* lowp, QmbDrvSizeT* highp)
{
    Port* prt = qrts_drvport2port_valid(port);
    if (!prt || !prt->busy_msgq_limits) {
        if (lowp)
            *lowp = -1;
        if (highp)
            *highp = -1;
        return;
    }
    QmbDrvSizeT low = lowp ? *lowp : 0;
    QmbDrvSizeT high = highp ? *highp : 0;
    bool resume = false;
    qthr_mutex_lock(&prt->sched_mutex);
    QrtsPortBusyMsgqLimits* l = prt->busy_msgq_limits;
    if (low == -1 || high == -1) {
        prt->busy_msgq_limits = nullptr;
        Uint32 old = (Uint32)qthr_atomic32_read_band(
            &prt->task_flags, ~(Sint32)(QRTS_PTS_FLG_BUSY_Q | QRTS_PTS_FLG_CHK_UNSET_BUSY_Q));
        resume = (old & QRTS_PTS_FLG_BUSY_Q) && !(old & QRTS_PTS_FLG_BUSY_PORT);
    } else if (low != 0 || high != 0) {
        if (low) {
            l->low = (Uint)low;
            if (l->high < l->low)
                l->high = l->low;
        }
        if (high) {
            l->high = (Uint)high;
            if (l->low > l->high)
                l->low = l->high;
        }
        Uint size = (Uint)qthr_atomic_read(&l->size);
        if (size > l->high)
            qthr_atomic32_read_bor(&prt->task_flags, (Sint32)QRTS_PTS_FLG_BUSY_Q);
        else if (size < l->low)
            qthr_atomic32_read_bor(&prt->task_flags, (Sint32)QRTS_PTS_FLG_CHK_UNSET_BUSY_Q);
        low = (QmbDrvSizeT)l->low;
        high = (QmbDrvSizeT)l->high;
    } else {
        low = (QmbDrvSizeT)l->low;
        high = (QmbDrvSizeT)l->high;
    }
    qthr_mutex_unlock(&prt->sched_mutex);
    if (lowp)
        *lowp = low;
    if (highp)
        *highp = high;
    if (resume)
        qrts_port_resume_procs(prt);
}

int qmb_drv_consume_timeslice(QmbDrvPort port, int percent)
{
    Port* prt = qrts_drvport2port_valid(port);
    if (!prt)
        return -1;
    if (percent < 1)
        percent = 1;
    else if (percent > 100)
        percent = 100;
    prt->reds += 40 * percent;
    if (prt->reds >= PORT_REDS_LIMIT) {
        prt->reds = PORT_REDS_LIMIT;
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The busy queue: tasks that wait while the port is busy, each caller's
// signals behind its earlier ones. It and the caller table belong to the
// scheduler that runs the port.

static QrtsPortBusyCaller* busy_caller(Port* prt, Term caller)
{
    if (!prt->busy_callers)
        return nullptr;
    for (QrtsPortBusyCaller* bc = prt->busy_callers->first; bc; bc = bc->next)
        if (bc->caller == caller)
            return bc;
    return nullptr;
}

static void busy_append(Port* prt, QrtsPortTask* ptp)
{
    ptp->next = nullptr;
    if (prt->busy_queue_last)
        prt->busy_queue_last->next = ptp;
    else
        prt->busy_queue_first = ptp;
    prt->busy_queue_last = ptp;
}

static Term task_caller(QrtsPortTask* ptp)
{
    return ptp->type == QRTS_PORT_TASK_PROC_SIG ? ptp->u.psig.data.caller : NIL;
}

// A task goes to the busy queue: appended (a task that waits), or inserted
// behind its caller's last one.
static void busy_enqueue(Port* prt, QrtsPortTask* ptp, QrtsPortBusyCaller* bc)
{
    if (!prt->busy_callers) {
        prt->busy_callers = (QrtsPortBusyCallerTable*)qrts_alloc(QRTS_ALC_T_BUSY_CALLER_TABLE,
                                                                  sizeof(QrtsPortBusyCallerTable));
        prt->busy_callers->first = nullptr;
        qthr_atomic32_read_bor(&prt->task_flags, (Sint32)QRTS_PTS_FLG_BUSY_TASKS);
    }
    if (bc) {
        ptp->next = bc->last->next;
        bc->last->next = ptp;
        if (prt->busy_queue_last == bc->last)
            prt->busy_queue_last = ptp;
    } else {
        busy_append(prt, ptp);
        bc = (QrtsPortBusyCaller*)qrts_alloc(QRTS_ALC_T_BUSY_CALLER, sizeof(QrtsPortBusyCaller));
        bc->caller = task_caller(ptp);
        bc->count = 0;
        bc->next = prt->busy_callers->first;
        prt->busy_callers->first = bc;
    }
    bc->count++;
    bc->last = ptp;
}

// A task left the busy queue: its caller's count goes down.
static void busy_dequeued(Port* prt, QrtsPortTask* ptp)
{
    QrtsPortBusyCaller** bcp = &prt->busy_callers->first;
    while (*bcp && (*bcp)->caller != task_caller(ptp))
        bcp = &(*bcp)->next;
    QrtsPortBusyCaller* bc = *bcp;
    if (bc && --bc->count == 0) {
        *bcp = bc->next;
        qrts_free(QRTS_ALC_T_BUSY_CALLER, bc);
    }
    if (!prt->busy_queue_first) {
        prt->busy_queue_last = nullptr;
        qrts_free(QRTS_ALC_T_BUSY_CALLER_TABLE, prt->busy_callers);
        prt->busy_callers = nullptr;
        qthr_atomic32_read_band(&prt->task_flags, ~(Sint32)QRTS_PTS_FLG_BUSY_TASKS);
    }
}

static QrtsPortTask* busy_pop(Port* prt)
{
    QrtsPortTask* ptp = prt->busy_queue_first;
    if (!ptp)
        return nullptr;
    prt->busy_queue_first = ptp->next;
    busy_dequeued(prt, ptp);
    return ptp;
}

// Takes the incoming queue into the local one; frees the nosuspend handles
// whose tasks are gone.
static void fetch_in_queue(Port* prt)
{
    qthr_mutex_lock(&prt->sched_mutex);
    QrtsPortTask* first = prt->in_queue_first;
    prt->in_queue_first = prt->in_queue_last = nullptr;
    if (!first)
        qthr_atomic32_read_band(&prt->task_flags, ~(Sint32)QRTS_PTS_FLG_HAVE_TASKS);
    QrtsPortTaskHandleList* gone = nullptr;
    QrtsPortTaskHandleList** nsp = &prt->ns_handles;
    while (*nsp) {
        QrtsPortTaskHandleList* ns = *nsp;
        if (qthr_atomic_read(&ns->task) == 0) {
            *nsp = ns->next;
            ns->next = gone;
            gone = ns;
        } else {
            nsp = &ns->next;
        }
    }
    if (!prt->ns_handles)
        qthr_atomic32_read_band(&prt->task_flags, ~(Sint32)QRTS_PTS_FLG_NS_TASKS);
    qthr_mutex_unlock(&prt->sched_mutex);
    prt->local_queue = first;
    while (gone) {
        QrtsPortTaskHandleList* next = gone->next;
        ns_handle_free(gone);
        gone = next;
    }
}

// ---------------------------------------------------------------------------
// Running

static void reset_io_handle(QrtsPortTaskHandle* h) { handle_reset(h); }

// Runs one claimed task: its reductions.
static int run_task(Port* prt, QrtsPortTask* ptp, int* io_done)
{
    QrtsDriver* drv = prt->drv_ptr;
    switch (ptp->type) {
    case QRTS_PORT_TASK_INPUT:
    case QRTS_PORT_TASK_OUTPUT: {
        QrtsPortTaskHandle* h = (QrtsPortTaskHandle*)ptp->handle;
        if (ptp->type == QRTS_PORT_TASK_INPUT)
            drv->ready_input((QmbDrvData)prt->drv_data, ptp->u.io.event);
        else
            drv->ready_output((QmbDrvData)prt->drv_data, ptp->u.io.event);
        // The poll sets fire once per arming: check-I/O arms the descriptor
        // again for what the driver still selects (and cleans up after a
        // deselect), whatever the flag says.
        qthr_atomic32_read_band(&prt->state, ~(Sint32)QRTS_PORT_SFLG_CHECK_FD_CLEANUP);
        qrts_io_notify_port_task_executed(ptp->type, h, reset_io_handle);
        if (ptp->u.io.sched_poll)
            (*io_done)++;
        return 40;
    }
    case QRTS_PORT_TASK_TIMEOUT:
        handle_reset((QrtsPortTaskHandle*)ptp->handle);
        // Only a timer that fired and was not cancelled since.
        if (qthr_atomic_cmpxchg_acqb(&prt->timer, 0, 1) == 1 &&
            !(qrts_port_state(prt) & QRTS_PORT_SFLG_INITIALIZING)) {
            drv->timeout((QmbDrvData)prt->drv_data);
            return 40;
        }
        return 0;
    case QRTS_PORT_TASK_DIST_CMD:
        handle_reset((QrtsPortTaskHandle*)ptp->handle);
        return qrts_dist_command(prt, QRTS_DIST_PORT_TASK_REDS);
    case QRTS_PORT_TASK_PROC_SIG: {
        if (ptp->handle)
            task_reset_handle(ptp);
        Uint size = task_output_size(ptp);
        int reds = ptp->u.psig.callback(prt, qrts_port_state(prt), QRTS_P2P_OP_EXECUTE, &ptp->u.psig.data);
        msgq_output_done(prt, size, true);
        return reds;
    }
    default:
        QRTS_INTERNAL_ERROR("Invalid port task type: %d\n", ptp->type);
    }
}

// Aborts everything a dead port still holds.
static void handle_remaining(Port* prt);

void qrts_port_task_execute(QrtsRunQueue* rq, Port** curr_port)
{
    Port* prt = dequeue_port(rq);
    if (!prt)
        return;
    qrts_runq_unlock(rq);
    *curr_port = prt;

    // Acquire: the tasks queued before IN_RUNQ was set are seen.
    Sint32 old = qthr_atomic32_read(&prt->task_flags);
    for (;;) {
        Sint32 want = (old & ~(Sint32)QRTS_PTS_FLG_IN_RUNQ) | (Sint32)QRTS_PTS_FLG_EXEC;
        Sint32 seen = qthr_atomic32_cmpxchg_mb(&prt->task_flags, want, old);
        if (seen == old)
            break;
        old = seen;
    }
    qrts_port_lock(prt);
    if (prt->trace_flags & QRTS_TRACE_FLAG_RUNNING_PORTS)
        qrts_trace_sched_ports(prt, am_in, make_small(0));
    QrtsMsaccState msacc = qrts_msacc_set_state(QRTS_MSACC_STATE_PORT);
    prt->reds = PORT_REDS_START;
    int loop_cost = 0, last_reds = 0, io_done = 0;
    bool dead = qrts_port_state(prt) & QRTS_PORT_SFLG_FREE;
    while (!dead) {
        loop_cost += PORT_REDS_PER_TASK;
        prt->reds += PORT_REDS_PER_TASK + last_reds;
        last_reds = 0;
        if (prt->reds >= PORT_REDS_LIMIT)
            break;
        Uint32 flags = qrts_port_task_flags(prt);
        if (flags & QRTS_PTS_FLG_CHK_UNSET_BUSY_Q)
            qrts_port_check_unset_busy_q(prt);
        QrtsPortTask* ptp;
        // The busy queue first while the port is not busy.
        if (prt->busy_queue_first && !(qrts_port_task_flags(prt) & QRTS_PTS_FLG_BUSY_PORT)) {
            ptp = busy_pop(prt);
        } else {
            if (!prt->local_queue)
                fetch_in_queue(prt);
            ptp = prt->local_queue;
            if (!ptp)
                break;
            prt->local_queue = ptp->next;
            if (ptp->flags & QRTS_PORT_TASK_FLAG_SIGNAL) {
                QrtsPortBusyCaller* bc = prt->busy_queue_first ? busy_caller(prt, task_caller(ptp)) : nullptr;
                const bool wait = (ptp->flags & QRTS_PORT_TASK_FLAG_WAIT_BUSY) &&
                                  (qrts_port_task_flags(prt) & QRTS_PTS_FLG_BUSY_PORT);
                if (bc || wait) {
                    busy_enqueue(prt, ptp, bc);
                    continue;
                }
            }
        }
        if (!task_claim(ptp, QRTS_PORT_TASK_STATE_EXECUTING)) {
            task_free(ptp);  // aborted
            continue;
        }
        // Read once: system_monitor/3 may change it meanwhile.
        const Uint long_schedule = qrts_system_monitor_long_schedule;
        const Sint64 start = long_schedule ? qrts_timestamp_millis() : 0;
        last_reds = run_task(prt, ptp, &io_done);
        if (long_schedule) {
            const Uint64 elapsed = (Uint64)(qrts_timestamp_millis() - start);
            if (elapsed >= 1 && elapsed > long_schedule)
                monitor_long_schedule_port(prt, ptp->type, (Uint)elapsed);
        }
        last_reds += qrts_port_check_closing(prt);
        last_reds += qrts_port_handle_xports(prt);
        task_free(ptp);
        dead = qrts_port_state(prt) & QRTS_PORT_SFLG_FREE;
    }
    qrts_msacc_set_state(msacc);
    if (io_done)
        qthr_atomic32_add(&outstanding_io_tasks, -io_done);  // no barrier: a count
    if (!dead && (qrts_port_task_flags(prt) & QRTS_PTS_FLG_CHK_UNSET_BUSY_Q))
        qrts_port_check_unset_busy_q(prt);
    if (dead)
        handle_remaining(prt);

    // Tasks left (or new ones): back on a run queue.
    const bool profiled = qrts_system_profile_flags & QRTS_PROFILE_RUNNABLE_PORTS;
    if (profiled)
        qthr_mutex_lock(&prt->sched_mutex);  // see have_tasks
    bool requeue = false;
    old = qthr_atomic32_read(&prt->task_flags);
    for (;;) {
        Sint32 want = old & ~(Sint32)QRTS_PTS_FLG_EXEC;
        const bool more = !dead && ((old & QRTS_PTS_FLG_HAVE_TASKS) || prt->local_queue ||
                                    (prt->busy_queue_first && !(old & QRTS_PTS_FLG_BUSY_PORT)));
        if (more)
            want |= QRTS_PTS_FLG_IN_RUNQ;
        // Release: what the tasks did is seen by the next one to run it.
        Sint32 seen = qthr_atomic32_cmpxchg_mb(&prt->task_flags, want, old);
        if (seen == old) {
            requeue = more;
            break;
        }
        old = seen;
    }
    if (profiled) {
        if (!requeue && !(old & QRTS_PTS_FLG_EXEC_IMM))
            profile_runnable_port(prt, am_inactive);
        qthr_mutex_unlock(&prt->sched_mutex);
    }
    int reds = prt->reds - loop_cost;
    if (reds < 0)
        reds = 0;
    if (prt->trace_flags & QRTS_TRACE_FLAG_RUNNING_PORTS)
        qrts_trace_sched_ports(prt, am_out, make_small(0));
    qrts_port_unlock(prt);
    *curr_port = nullptr;
    if (requeue)
        make_runnable(prt);
    if (dead)
        qrts_port_release_table_ref(prt);
    qrts_runq_lock(rq);
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    esdp->reductions += (Uint64)reds;
    rq->reductions += (Uint64)reds;
    rq->ports.info.reds += reds;
}

// ---------------------------------------------------------------------------
// The death of a port

void qrts_port_task_free_port(Port* prt)
{
    QrtsRunQueue* rq = port_runq_lock(prt);
    qthr_mutex_lock(&prt->sched_mutex);
    Uint32 flags = (Uint32)qthr_atomic32_read_bor(&prt->task_flags, (Sint32)QRTS_PTS_FLG_EXIT);
    Sint32 state = qthr_atomic32_read(&prt->state);
    for (;;) {
        Sint32 want = (state & ~(Sint32)(QRTS_PORT_SFLG_CONNECTED | QRTS_PORT_SFLG_EXITING | QRTS_PORT_SFLG_CLOSING)) |
                      (Sint32)QRTS_PORT_SFLG_FREE;
        Sint32 seen = qthr_atomic32_cmpxchg_mb(&prt->state, want, state);
        if (seen == state)
            break;
        state = seen;
    }
    qthr_mutex_unlock(&prt->sched_mutex);
    qrts_runq_unlock(rq);
    // Nobody runs the port: its leftovers go now, and the table's reference
    // after thread progress. Otherwise the executor does both.
    if (!(flags & (QRTS_PTS_FLG_IN_RUNQ | QRTS_PTS_FLG_EXEC | QRTS_PTS_FLG_EXEC_IMM)))
        qrts_port_task_dead_port(prt);
}

void qrts_port_task_dead_port(Port* prt)
{
    handle_remaining(prt);
    qrts_port_release_table_ref(prt);
}

static void abort_remaining(Port* prt, QrtsPortTask* ptp)
{
    while (ptp) {
        QrtsPortTask* next = ptp->next;
        if (task_claim(ptp, QRTS_PORT_TASK_STATE_EXECUTING)) {
            switch (ptp->type) {
            case QRTS_PORT_TASK_INPUT:
            case QRTS_PORT_TASK_OUTPUT:
                handle_reset((QrtsPortTaskHandle*)ptp->handle);
                if (ptp->u.io.sched_poll)
                    qthr_atomic32_dec(&outstanding_io_tasks);  // no barrier: a count
                qrts_stale_drv_select(prt->id, prt, (int)ptp->u.io.event,
                                      ptp->type == QRTS_PORT_TASK_INPUT ? QMB_DRV_READ : QMB_DRV_WRITE, 1);
                break;
            case QRTS_PORT_TASK_TIMEOUT:
            case QRTS_PORT_TASK_DIST_CMD:
                handle_reset((QrtsPortTaskHandle*)ptp->handle);
                break;
            case QRTS_PORT_TASK_PROC_SIG: {
                task_reset_handle(ptp);
                Uint size = task_output_size(ptp);
                ptp->u.psig.callback(nullptr, QRTS_PORT_SFLG_INVALID, QRTS_P2P_OP_ABORT_CLOSED, &ptp->u.psig.data);
                msgq_output_done(prt, size, false);
                break;
            }
            default:
                QRTS_INTERNAL_ERROR("Invalid port task type: %d\n", ptp->type);
            }
        }
        task_free(ptp);
        ptp = next;
    }
}

static void handle_remaining(Port* prt)
{
    QrtsPortTask* busy = prt->busy_queue_first;
    QrtsPortTask* local = prt->local_queue;
    prt->busy_queue_first = prt->busy_queue_last = prt->local_queue = nullptr;
    if (prt->busy_callers) {
        for (QrtsPortBusyCaller* bc = prt->busy_callers->first; bc;) {
            QrtsPortBusyCaller* next = bc->next;
            qrts_free(QRTS_ALC_T_BUSY_CALLER, bc);
            bc = next;
        }
        qrts_free(QRTS_ALC_T_BUSY_CALLER_TABLE, prt->busy_callers);
        prt->busy_callers = nullptr;
    }
    qthr_mutex_lock(&prt->sched_mutex);
    QrtsPortTask* in = prt->in_queue_first;
    prt->in_queue_first = prt->in_queue_last = nullptr;
    qthr_mutex_unlock(&prt->sched_mutex);
    abort_remaining(prt, busy);
    abort_remaining(prt, local);
    abort_remaining(prt, in);
    qthr_atomic32_read_band(&prt->task_flags, ~(Sint32)(QRTS_PTS_FLG_HAVE_TASKS | QRTS_PTS_FLG_BUSY_PORT |
                                                          QRTS_PTS_FLG_BUSY_Q | QRTS_PTS_FLG_BUSY_TASKS));
    qthr_mutex_lock(&prt->sched_mutex);
    QrtsPortTaskHandleList* ns = prt->ns_handles;
    prt->ns_handles = nullptr;
    QrtsProcList* suspended = prt->suspended;
    prt->suspended = nullptr;
    qthr_mutex_unlock(&prt->sched_mutex);
    while (ns) {
        QrtsPortTaskHandleList* next = ns->next;
        ns_handle_free(ns);
        ns = next;
    }
    if (suspended)
        qrts_resume_processes(suspended);
}

// ---------------------------------------------------------------------------
// What the scheduler loop asks

int qrts_port_task_outstanding_io_tasks(void)
{
    // No barrier: a hint for when to poll.
    return qthr_atomic32_read(&outstanding_io_tasks);
}

void qrts_port_task_add_outstanding_io(int delta)
{
    qthr_atomic32_add(&outstanding_io_tasks, delta);  // no barrier: a count
}

void qrts_port_task_init(void) { qthr_atomic32_init(&outstanding_io_tasks, 0); }

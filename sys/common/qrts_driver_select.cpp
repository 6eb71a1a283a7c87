// The driver side of check-I/O: driver_select, and re-arming a descriptor
// once its port's input or output task has run.
#include <cstddef>

#include "drux/mem/qrts_alloc.h"
#include "drux/print/qrts_logger.h"
#include "drux/proc/qrts_msacc.h"
#include "sys/common/qrts_check_io_state.h"
#include "sys/posix/qrts_exit.h"

// Applies a port driver's select and deselect calls to a descriptor's entry and its poll set, and
// arms the descriptor again once the port's input or output task has run. The entry's events hold
// what the owner wants and active_events what is armed now; a direction in the first but not the
// second has fired or has a task pending. Both entry points lock the entry, change these fields
// together with the poll registration, collect callbacks, frees and log texts in a
// QrtsCheckIoWork, and carry that out after unlocking. A direction whose task is still scheduled
// when it is selected is left unarmed here and armed by the task's report.
static void print_call_header(DsBuf* ds, QmbDrvPort port, int fd, int mode, int on, Term id, Port* prt)
{
    qrts_dsprintf(ds, "driver_select(%p, %bpd,%s%s%s%s, %d) by ", (void*)port, (Sint)fd,
                  (mode & QMB_DRV_READ) ? " QMB_DRV_READ" : "", (mode & QMB_DRV_WRITE) ? " QMB_DRV_WRITE" : "",
                  (mode & QMB_DRV_USE) ? " QMB_DRV_USE" : "",
                  (mode & (QMB_DRV_USE_NO_CALLBACK & ~QMB_DRV_USE)) ? "_NO_CALLBACK" : "", on);
    qrts_check_io_print_port_names(ds, id, prt);
    qrts_dsprintf(ds, "driver %T ", id);
}

// "stealing control of fd=... from ..." for the directions of a driver
// owner that another port takes.
static void print_steal(DsBuf* ds, const QrtsDrvEventState* st, int stolen)
{
    qrts_dsprintf(ds, "stealing control of fd=%bpd from ", (Sint)st->fd);
    const QrtsDrvSelectDataState* dsdsp = st->driver_select;
    bool any = false;
    if ((stolen & QRTS_POLL_EV_IN) && dsdsp->inport != NIL) {
        qrts_dsprintf(ds, "input driver ");
        qrts_check_io_print_port_names(ds, dsdsp->inport, nullptr);
        qrts_dsprintf(ds, "%T ", dsdsp->inport);
        any = true;
    }
    if ((stolen & QRTS_POLL_EV_OUT) && dsdsp->outport != NIL) {
        if (any)
            qrts_dsprintf(ds, "and ");
        qrts_dsprintf(ds, "output driver ");
        qrts_check_io_print_port_names(ds, dsdsp->outport, nullptr);
        qrts_dsprintf(ds, "%T ", dsdsp->outport);
        any = true;
    }
    if (!any)
        qrts_dsprintf(ds, "no one");
    qrts_dsprintf(ds, "\n");
}

static Term* io_port(QrtsDrvSelectDataState* dsdsp, int direction)
{
    return direction == QRTS_POLL_EV_IN ? &dsdsp->inport : &dsdsp->outport;
}

static QrtsIoTask* io_task(QrtsDrvSelectDataState* dsdsp, int direction)
{
    return direction == QRTS_POLL_EV_IN ? &dsdsp->iready : &dsdsp->oready;
}

static const int directions[] = {QRTS_POLL_EV_IN, QRTS_POLL_EV_OUT};

// Returns -1 when the port cannot be resolved or the descriptor can have no entry. Other outcomes
// return 0, even an ignored repeated call or a refused registration: those reach the log or the
// driver's ready callback instead.
static int select_for_port(QmbDrvPort port, QmbDrvEvent event, int mode, int on)
{
    Port* prt = qrts_drvport2port(port);
    if (!prt)
        return -1;
    int fd = (int)event;
    Term id = qrts_port_id(prt);
    // Must come before the lock, which needs an existing entry. A negative descriptor fails
    // without a log line, one beyond the limit with one.
    if (!qrts_check_io_ensure_entry(fd)) {
        if (fd >= 0) {
            DsBuf* ds = qrts_create_logger_dsbuf();
            print_call_header(ds, port, fd, mode, on, id, prt);
            qrts_dsprintf(ds, "failed: fd=%d is larger than the largest allowed fd=%d\n", fd,
                          qrts_check_io_max_files() - 1);
            qrts_send_error_to_logger_nogl(ds);
        }
        return -1;
    }

    QrtsDriver* drv = qrts_port_driver(prt);
    int ev = ((mode & QMB_DRV_READ) ? QRTS_POLL_EV_IN : 0) | ((mode & QMB_DRV_WRITE) ? QRTS_POLL_EV_OUT : 0);
    // Deselecting QMB_DRV_USE asks for the descriptor to be released, with
    // a stop_select call unless _NO_CALLBACK says otherwise.
    bool stop_request = !on && (mode & QMB_DRV_USE_NO_CALLBACK) == QMB_DRV_USE;
    QrtsCheckIoWork work = {};
    QrtsDrvEventState* st = qrts_check_io_lock_entry(fd);

    if (!on && st->type == QRTS_EV_TYPE_NONE) {
        // Nothing selected: a release needs only the stop_select call.
        if (stop_request) {
            work.stop_select = drv;
            work.stop_fd = fd;
        }
        goto done;
    }
    // A release covers both directions, whichever of QMB_DRV_READ and QMB_DRV_WRITE the caller
    // named.
    if (stop_request)
        ev = QRTS_POLL_EV_IN | QRTS_POLL_EV_OUT;

    switch (st->type) {
    // An earlier release still waits for the poller. A new select, or a release by another driver,
    // cancels that wait: the entry becomes unowned and the call goes on below as for a fresh
    // descriptor. Any other deselect changes nothing.
    case QRTS_EV_TYPE_DRIVER_STOP: {
        DsBuf* ds = qrts_check_io_log(&work);
        print_call_header(ds, port, fd, mode, on, id, prt);
        if (on || (stop_request && st->stop_target != drv)) {
            qrts_dsprintf(ds, "called before stop_select was called for driver '%s'\n",
                          qrts_driver_name(st->stop_target));
            // The reference taken when the entry entered DRIVER_STOP is dropped by the deferred
            // work, after the unlock.
            work.deref = st->stop_target;
            st->stop_target = nullptr;
            st->type = QRTS_EV_TYPE_NONE;
            st->flags = 0;
            st->count = 0;
            st->last_select_pid = NIL;
            break;
        }
        qrts_dsprintf(ds, "ignored repeated call\n");
        goto end;
    }
    case QRTS_EV_TYPE_DRIVER_SELECT: {
        int stolen = 0;
        for (int dir : directions) {
            Term other = *io_port(st->driver_select, dir);
            if (!(ev & dir) || other == NIL || other == id)
                continue;
            // A living port loses the direction with a logged steal; a port that is gone is
            // reported as stale and its direction forgotten, so it does not count as stolen.
            if (qrts_port_lookup_alive(other)) {
                stolen |= dir;
            } else {
                qrts_stale_drv_select(other, nullptr, fd, dir, 0);
                qrts_check_io_forget(st, dir, &work);
            }
        }
        if (stolen) {
            DsBuf* ds = qrts_check_io_log(&work);
            print_call_header(ds, port, fd, mode, on, id, prt);
            print_steal(ds, st, stolen);
            // Comes after print_steal, which reads the port names out of the selection dropped
            // here.
            qrts_check_io_forget(st, stolen, &work);
        }
        break;
    }
    default:
        break;
    }

    {
        int op, res = 0, wake = 0;
        if (!on) {
            // Only directions that were really selected count from here on. With IN and OUT
            // selected, deselecting QMB_DRV_READ leaves events at OUT, sets ev to IN and gives a
            // MOD that arms OUT if it was armed before.
            int selected = st->events & ev;
            st->events &= ~ev;
            st->active_events &= ~selected;
            ev = selected;
            // The descriptor stays registered while the other direction is selected, or while it
            // is declared in use and this call does not take that back.
            bool keep = st->events != 0 || ((st->flags & QRTS_EV_FLG_USED) && !(mode & QMB_DRV_USE));
            op = keep ? QRTS_POLL_OP_MOD : QRTS_POLL_OP_DEL;
        } else {
            int added = ev & ~st->events;
            op = (st->events != 0 || (st->flags & QRTS_EV_FLG_USED)) ? QRTS_POLL_OP_MOD : QRTS_POLL_OP_ADD;
            st->events |= ev;
            // Selecting what is already selected leaves ev at 0, so neither the poll set nor the
            // ports are touched.
            ev = added;
            // A direction whose task is still scheduled is selected but not armed;
            // qrts_io_notify_port_task_executed arms it when the task has run.
            for (int dir : directions)
                if ((ev & dir) &&
                    !(st->driver_select && qrts_port_task_is_scheduled(&io_task(st->driver_select, dir)->task)))
                    st->active_events |= dir;
        }
        bool had_schd = st->flags & QRTS_EV_FLG_SCHD;  // routing a DEL clears it
        if (op == QRTS_POLL_OP_DEL || ev != 0)
            res = qrts_check_io_route(st, op, st->active_events, &wake);

        if (!on && (st->type == QRTS_EV_TYPE_DRIVER_SELECT || st->type == QRTS_EV_TYPE_NONE)) {
            QrtsDrvSelectDataState* dsdsp = st->driver_select;
            for (int dir : directions) {
                if (!(ev & dir) || !dsdsp)
                    continue;
                QrtsIoTask* task = io_task(dsdsp, dir);
                if (qrts_port_task_is_scheduled(&task->task))
                    qrts_port_task_abort(&task->task);
                *io_port(dsdsp, dir) = NIL;
            }
            // The entry is given up only when nothing is selected and no use declaration outlives
            // the call. An input select message may still be in flight, so that flag survives.
            if (st->events == 0 && ((mode & QMB_DRV_USE) || !(st->flags & QRTS_EV_FLG_USED))) {
                st->type = QRTS_EV_TYPE_NONE;
                if (had_schd)
                    qrts_port_set_check_fd_cleanup(prt);
                st->flags &= QRTS_EV_FLG_NIF_SELECT;
                st->count = 0;
                st->last_select_pid = NIL;
                if (stop_request) {
                    if (wake) {
                        // The poller applies the removal later; it makes
                        // the stop_select call once it has.
                        st->type = QRTS_EV_TYPE_DRIVER_STOP;
                        st->stop_target = drv;
                        // Gives the waiting entry a driver reference of its own; the DRIVER_STOP
                        // case above passes it on when the stop is cancelled.
                        qrts_ddll_reference_referenced_driver(drv);
                    } else {
                        work.stop_select = drv;
                        work.stop_fd = fd;
                    }
                }
            }
        } else if (on && ev != 0) {
            if (!st->driver_select) {
                QrtsDrvSelectDataState* dsdsp = (QrtsDrvSelectDataState*)qrts_alloc(
                    QRTS_ALC_T_DRIVER_SELECT_DATA_STATE, sizeof(QrtsDrvSelectDataState));
                dsdsp->inport = dsdsp->outport = NIL;
                qthr_atomic_init(&dsdsp->iready.task, 0);
                qthr_atomic_init(&dsdsp->oready.task, 0);
                // Both tasks carry the descriptor, because the task report starts from the handle
                // alone and needs fd to find the stripe to lock.
                dsdsp->iready.fd = dsdsp->oready.fd = fd;
                st->driver_select = dsdsp;
            }
            if (st->type == QRTS_EV_TYPE_NONE)
                st->type = QRTS_EV_TYPE_DRIVER_SELECT;
            for (int dir : directions) {
                if (!(ev & dir))
                    continue;
                *io_port(st->driver_select, dir) = id;
                // The driver meets the error in its ready callback.
                if (res & (QRTS_POLL_EV_NVAL | QRTS_POLL_EV_ERR))
                    qrts_check_io_schedule_task(st, dir, &work);
            }
        }
        // Set last, so that the choice between ADD and MOD above goes by the flag as earlier calls
        // left it.
        if (on && (mode & QMB_DRV_USE))
            st->flags |= QRTS_EV_FLG_USED;
    }

end:
    qrts_check_io_cleanup(st, &work);
done:
    qrts_check_io_unlock_entry(fd);
    qrts_check_io_do_work(&work);
    return 0;
}

int driver_select(QmbDrvPort port, QmbDrvEvent event, int mode, int on)
{
    QrtsMsaccState prev = qrts_msacc_set_state(QRTS_MSACC_STATE_CHECK_IO);
    int res = select_for_port(port, event, mode, on);
    qrts_msacc_set_state(prev);
    return res;
}

// Gets from the handle back to its QrtsIoTask and so to the descriptor. Any type but input or
// output ends the runtime, as the handle would then not lie inside a QrtsIoTask.
void qrts_io_notify_port_task_executed(int type, QrtsPortTaskHandle* handle,
                                       void (*reset)(QrtsPortTaskHandle* handle))
{
    if (type != QRTS_PORT_TASK_INPUT && type != QRTS_PORT_TASK_OUTPUT)
        qrts_exit(QRTS_EXIT_ABORT, "Invalid IO port task type");
    QrtsIoTask* io = (QrtsIoTask*)((char*)handle - offsetof(QrtsIoTask, task));
    int fd = io->fd;
    QrtsCheckIoWork work = {};
    QrtsDrvEventState* st = qrts_check_io_lock_entry(fd);
    // Done under the stripe lock: a concurrent select either finds the task scheduled and leaves
    // arming to the code below, or finds the handle free and arms the direction itself.
    reset(handle);
    int dir = type == QRTS_PORT_TASK_INPUT ? QRTS_POLL_EV_IN : QRTS_POLL_EV_OUT;
    if (st->type == QRTS_EV_TYPE_DRIVER_SELECT && !(st->active_events & dir) && (st->events & dir)) {
        st->active_events |= dir;
        int res, wake = 0;
        // The count is tested last and before it is raised, so only runs that could move are
        // counted: the first sees 0, the twelfth sees 11 and moves the input.
        if (dir == QRTS_POLL_EV_IN && qrts_check_io_sched_pollset && !(st->flags & QRTS_EV_FLG_FLBK) &&
            st->count++ >= 11) {
            // Busy input: from now on the schedulers poll it themselves.
            res = qrts_poll_control(qrts_check_io_sched_pollset, fd, QRTS_POLL_OP_ADD, QRTS_POLL_EV_IN, &wake);
            st->flags |= QRTS_EV_FLG_SCHD | QRTS_EV_FLG_IN_SCHD;
        } else {
            res = qrts_check_io_route(st, QRTS_POLL_OP_MOD, st->active_events, &wake);
        }
        if (res & QRTS_POLL_EV_NVAL) {
            // It cannot be armed again: the driver meets that in a task.
            int active = st->active_events;
            // Both directions may have been armed, and each gets a task. They are marked unarmed
            // first and the descriptor then leaves its poll set.
            st->active_events = 0;
            for (int d : directions)
                if (active & d)
                    qrts_check_io_schedule_task(st, d, &work);
            qrts_check_io_route(st, QRTS_POLL_OP_DEL, 0, &wake);
        }
    }
    // A scheduled task keeps select data alive after its owner has gone; with the handle reset,
    // cleanup may now take it off.
    if (st->active_events == 0)
        qrts_check_io_cleanup(st, &work);
    qrts_check_io_unlock_entry(fd);
    qrts_check_io_do_work(&work);
}

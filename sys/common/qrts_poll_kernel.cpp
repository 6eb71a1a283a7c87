// The kernel poll set.
//
// Interest in a descriptor goes to the kernel event queue at once, from any
// thread, also while a thread waits in the set; the kernel serialises the
// changes. Only one thread at a time waits in a set with a wake-up pipe.
#include <cerrno>
#include <unistd.h>

#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_time_sup.h"
#include "drux/proc/qrts_msacc.h"
#include "drux/thr/qrts_thr_progress.h"
#include "sys/common/qrts_poll.h"
#include "sys/common/qrts_poll_common.h"
#include "sys/posix/qrts_errno_id.h"
#include "sys/posix/qrts_kevent.h"

struct QrtsPollSet {
    int id;  // >= 0: a poll thread's set (one-shot, no pipe); -1: the scheduler poll set
    int internal_fd_limit;  // one more than the largest descriptor the set uses itself
    // Descriptors added minus descriptors removed, the pipe not counted.
    // Relaxed: a statistic, changed by any thread that controls the set.
    qthr_atomic no_of_fds;
    int kq_fd;
    int oneshot;  // 1 for every id but -1
    QrtsPollWakeup wakeup;
};

void qrts_poll_init(int* concurrent_updates)
{
    qrts_poll_read_max_fds();
    *concurrent_updates = 1;
}

int qrts_poll_max_fds(void)
{
    return qrts_poll_max_fds__;
}

static void raise_internal_limit(QrtsPollSet* ps, int fd)
{
    if (fd >= ps->internal_fd_limit)
        ps->internal_fd_limit = fd + 1;
}

QrtsPollSet* qrts_poll_create_pollset(int id)
{
    QrtsPollSet* ps = (QrtsPollSet*)qrts_alloc(QRTS_ALC_T_POLLSET, sizeof(QrtsPollSet));
    ps->id = id;
    ps->internal_fd_limit = 0;
    qthr_atomic_init(&ps->no_of_fds, 0);
    ps->kq_fd = qrts_kevent_create();
    if (ps->kq_fd < 0) {
        int err = errno;
        qrts_poll_fatal("qrts_poll_create_pollset(): Failed to create kqueue: %s (%d)\n", qmb_errno_id(err), err);
    }
    raise_internal_limit(ps, ps->kq_fd);
    ps->oneshot = id != -1;
    if (id >= 0) {
        qrts_poll_wakeup_init_none(&ps->wakeup);
    } else {
        qrts_poll_wakeup_init_pipe(&ps->wakeup);
        // Level-triggered whatever the set's mode: a byte left in the pipe
        // must end every later sleep until it is read.
        int err = qrts_kevent_add(ps->kq_fd, ps->wakeup.read_fd, QRTS_POLL_EV_IN, 0);
        if (err != 0)
            qrts_poll_fatal("%s:%d:create_wakeup_pipe(): Failed to create pipe: %s (%d)\n", QRTS_POLL_SOURCE,
                            QRTS_POLL_LINE_CREATE_PIPE, qmb_errno_id(err), err);
        raise_internal_limit(ps, ps->wakeup.read_fd);
        raise_internal_limit(ps, ps->wakeup.write_fd);
    }
    return ps;
}

static bool is_own_fd(const QrtsPollSet* ps, int fd)
{
    return fd == ps->kq_fd || fd == ps->wakeup.read_fd || fd == ps->wakeup.write_fd;
}

int qrts_poll_control(QrtsPollSet* ps, int fd, int op, int events, int* wake)
{
    if (fd < 0 || fd >= qrts_poll_max_fds__)
        return QRTS_POLL_EV_NVAL;
    if (is_own_fd(ps, fd))
        return QRTS_POLL_EV_NVAL;
    // Standard input, output and error always go to the fallback poll set.
    if (op == QRTS_POLL_OP_ADD && fd <= 2)
        return QRTS_POLL_EV_NVAL;

    // The count follows the registrations: check-I/O controls only the
    // descriptors it added, so a registration that a MOD or DEL finds gone
    // (the kernel drops a descriptor when it is closed) or that a failed MOD
    // removes is counted out as a DEL's is.
    int res = events;
    int err;
    switch (op) {
    case QRTS_POLL_OP_ADD:
        err = qrts_kevent_add(ps->kq_fd, fd, events, ps->oneshot);
        if (err == EEXIST) {
            // Held already (a driver deselected and selected again before
            // the removal came): an add updates it, as a kqueue add does;
            // it stays counted once.
            err = qrts_kevent_modify(ps->kq_fd, fd, events, ps->oneshot);
            if (err != 0)
                qthr_atomic_dec(&ps->no_of_fds);
        } else if (err == 0) {
            qthr_atomic_inc(&ps->no_of_fds);
        }
        break;
    case QRTS_POLL_OP_MOD:
        err = qrts_kevent_modify(ps->kq_fd, fd, events, ps->oneshot);
        if (err != 0)
            qthr_atomic_dec(&ps->no_of_fds);
        break;
    default:
        err = qrts_kevent_delete(ps->kq_fd, fd);
        qthr_atomic_dec(&ps->no_of_fds);
        if (err != 0)
            res = 0;
        break;
    }
    if (err != 0 && op != QRTS_POLL_OP_DEL) {
        // Refused (a regular file, a closed descriptor): leave nothing
        // registered.
        qrts_kevent_delete(ps->kq_fd, fd);
        res = QRTS_POLL_EV_NVAL;
    }
    if (*wake)
        qrts_poll_wakeup_wake(&ps->wakeup, 0);
    return res;
}

Sint64 qrts_poll_wait_time_ns(Sint64 timeout, Sint64 now)
{
    if (timeout == QRTS_POLL_NO_BLOCK)
        return 0;
    if (timeout == QRTS_POLL_NO_TIMEOUT)
        return -1;
    Sint64 r = timeout - now;
    if (r <= 0)
        return 0;
    // Wake a little early: the time taken to wake up, and a wait that ends
    // before the timeout is simply repeated.
    if (r < 1000000)
        return r;
    if (r < 5000000)
        return r - 500000;
    if (r < 20000000)
        return r - 3000000;
    return r - 15000000;
}

int qrts_poll_wait(QrtsPollSet* ps, QrtsPollResult* results, int* count, QrtsThrPrgrData* tpd, Sint64 timeout)
{
    int capacity = *count;
    *count = 0;
    bool has_pipe = qrts_poll_wakeup_has_pipe(&ps->wakeup);
    // A poll without waiting of a set that holds no descriptor and has no
    // wake-up pending finds nothing: it is answered without asking the
    // kernel (the schedulers make such a poll every few thousand reductions
    // of work, and a system call costs more than the rest of it). A byte of
    // a wake-up that raced with this stays in the pipe and ends the next
    // wait, as it would had it come just after the poll. Relaxed read: a
    // descriptor added meanwhile is as one added after the poll.
    if (timeout == QRTS_POLL_NO_BLOCK && qthr_atomic_read(&ps->no_of_fds) == 0 &&
        (!has_pipe || qrts_poll_wakeup_may_sleep(&ps->wakeup)))
        return ETIMEDOUT;
    if (timeout != QRTS_POLL_NO_BLOCK && has_pipe && !qrts_poll_wakeup_may_sleep(&ps->wakeup))
        timeout = QRTS_POLL_NO_BLOCK;
    bool sleeping = timeout != QRTS_POLL_NO_BLOCK;
    QrtsThrPrgrData* sleeper = sleeping ? qrts_poll_sleeper_tpd(tpd) : nullptr;
    if (sleeper) {
        qrts_thr_progress_prepare_wait(sleeper);
        qrts_msacc_set_state(QRTS_MSACC_STATE_SLEEP);
    }

    int n;
    for (;;) {
        Sint64 now = timeout == QRTS_POLL_NO_BLOCK || timeout == QRTS_POLL_NO_TIMEOUT
                         ? 0
                         : qrts_get_monotonic_time(nullptr);
        n = qrts_kevent_wait(ps->kq_fd, results, capacity, qrts_poll_wait_time_ns(timeout, now));
        if (n != 0 || timeout == QRTS_POLL_NO_BLOCK)
            break;
        if (timeout != QRTS_POLL_NO_TIMEOUT && qrts_get_monotonic_time(nullptr) >= timeout)
            break;
    }
    int err = n < 0 ? errno : 0;

    if (sleeper) {
        qrts_thr_progress_finalize_wait(sleeper);
        qrts_msacc_set_state(QRTS_MSACC_STATE_CHECK_IO);
    }
    qrts_poll_wakeup_end_wait(&ps->wakeup);
    if (n < 0)
        return err;
    if (n == 0)
        return ETIMEDOUT;
    if (n > capacity)
        n = capacity;
    if (!has_pipe) {
        *count = n;
        return 0;
    }
    int real = 0;
    for (int i = 0; i < n; i++) {
        if (qrts_poll_result_fd(&results[i]) == ps->wakeup.read_fd) {
            qrts_poll_wakeup_drain(&ps->wakeup);
            qrts_poll_result_set(&results[i], -1, QRTS_POLL_EV_NONE);
        } else {
            real++;
        }
    }
    if (real == 0)
        return qrts_poll_wakeup_nothing_found(&ps->wakeup);
    *count = n;
    return 0;
}

void qrts_poll_interrupt(QrtsPollSet* ps, int set)
{
    qrts_poll_wakeup_interrupt(&ps->wakeup, set);
}

void qrts_poll_info(QrtsPollSet* ps, QrtsPollInfo* info)
{
    info->primary = "kqueue";
    info->kernel_poll = "kqueue";
    info->memory_size = sizeof(QrtsPollSet);
    info->poll_set_size = (Uint)qthr_atomic_read(&ps->no_of_fds) + 1;
    info->lazy_updates = 0;
    info->pending_updates = 0;
    info->batch_updates = 0;
    info->concurrent_updates = 1;
    info->is_fallback = 0;
    info->max_fds = (Uint)qrts_poll_max_fds__;
}

void qrts_poll_get_selected_events(QrtsPollSet* ps, int* events, int length)
{
    for (int i = 0; i < length; i++)
        events[i] = QRTS_POLL_EV_NONE;
}

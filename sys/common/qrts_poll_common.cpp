// The descriptor limit, the fatal report and the wake-up pipe of the poll
// sets.
#include "sys/common/qrts_poll_common.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "base/qrts_printf.h"
#include "drux/thr/qrts_thr_progress.h"
#include "drux/trace/qrts_crash_dump.h"
#include "sys/common/qrts_poll.h"
#include "sys/posix/qrts_errno_id.h"

#define QRTS_POLL_DEFAULT_MAX_FDS 0x6000

int qrts_poll_max_fds__ QRTS_LOW_WRITE;

void qrts_poll_fatal(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    qrts_vfprintf(stderr, format, args);
    va_end(args);
    if (!qrts_is_crash_dumping())
        abort();
}

void qrts_poll_read_max_fds(void)
{
    errno = 0;
    long limit = sysconf(_SC_OPEN_MAX);
    if (limit < 0) {
        if (errno != 0) {
            qrts_poll_fatal("qrts_poll_init(): Failed to get max number of files: %s\n", qmb_errno_id(errno));
            limit = QRTS_POLL_DEFAULT_MAX_FDS;
        } else {
            limit = QRTS_POLL_DEFAULT_MAX_FDS;
        }
    }
    qrts_poll_max_fds__ = limit > INT32_MAX ? INT32_MAX : (int)limit;
}

int qrts_poll_new_table_len(int current, int needed)
{
    const int step_limit = 1 << 21;
    if (needed < 1024)
        return 1024;
    int len = current > 1024 ? current : 1024;
    do {
        if (len < step_limit)
            len *= 2;
        else
            len += step_limit;
    } while (len < needed);
    return len;
}

int qrts_poll_set_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return errno;
    return 0;
}

void qrts_poll_wakeup_init_none(QrtsPollWakeup* w)
{
    qthr_atomic32_init(&w->state, QRTS_POLL_WOKEN);
    w->read_fd = w->write_fd = -1;
}

void qrts_poll_wakeup_init_pipe(QrtsPollWakeup* w)
{
    int fds[2];
    int err = 0;
    if (pipe(fds) < 0)
        err = errno;
    else if ((err = qrts_poll_set_nonblocking(fds[0])) == 0)
        err = qrts_poll_set_nonblocking(fds[1]);
    if (err != 0)
        qrts_poll_fatal("%s:%d:create_wakeup_pipe(): Failed to create pipe: %s (%d)\n", QRTS_POLL_SOURCE,
                        QRTS_POLL_LINE_CREATE_PIPE, qmb_errno_id(err), err);
    qthr_atomic32_init(&w->state, QRTS_POLL_NOT_WOKEN);
    w->read_fd = fds[0];
    w->write_fd = fds[1];
}

int qrts_poll_wakeup_may_sleep(QrtsPollWakeup* w)
{
    // Acquire: the work a waker published before changing the state is seen
    // once the change is.
    return qthr_atomic32_read_acqb(&w->state) == QRTS_POLL_NOT_WOKEN;
}

void qrts_poll_wakeup_wake(QrtsPollWakeup* w, int interrupt)
{
    if (!qrts_poll_wakeup_has_pipe(w))
        return;
    // Whatever the waker did before waking (the work it queued) is seen by
    // the waiter once the waiter sees the new state or the byte.
    qthr_full_barrier();
    Sint32 old;
    if (interrupt)
        // Full barrier (_mb): the state change itself is ordered with the
        // pipe write that may follow.
        old = qthr_atomic32_xchg_mb(&w->state, QRTS_POLL_INTERRUPTED);
    else
        // Full barrier (_mb): as for the interrupt.
        old = qthr_atomic32_cmpxchg_mb(&w->state, QRTS_POLL_WOKEN, QRTS_POLL_NOT_WOKEN);
    if (old != QRTS_POLL_NOT_WOKEN)
        return;
    for (;;) {
        if (write(w->write_fd, "!", 1) >= 0)
            return;
        int err = errno;
        if (err == EINTR)
            continue;
        if (err == EAGAIN)  // the pipe is full: the waiter wakes anyway
            return;
        qrts_poll_fatal("%s:%d:wake_poller(): Failed to write to wakeup pipe fd=%d: %s (%d)\n",
                        QRTS_POLL_SOURCE, QRTS_POLL_LINE_WAKE, w->write_fd, qmb_errno_id(err), err);
        return;
    }
}

void qrts_poll_wakeup_drain(QrtsPollWakeup* w)
{
    char buf[32];
    bool got = false;
    for (;;) {
        ssize_t n = read(w->read_fd, buf, sizeof(buf));
        if (n > 0) {
            got = true;
            continue;
        }
        if (n == 0)
            break;
        int err = errno;
        if (err == EINTR)
            continue;
        if (err == EAGAIN)
            break;
        qrts_poll_fatal("%s:%d:cleanup_wakeup_pipe(): Failed to read on wakeup pipe fd=%d: %s (%d)\n",
                        QRTS_POLL_SOURCE, QRTS_POLL_LINE_DRAIN, w->read_fd, qmb_errno_id(err), err);
        break;
    }
    if (got)
        // No ordering needed: only the waiter reads the state after this,
        // and it is this thread.
        qthr_atomic32_set(&w->state, QRTS_POLL_INTERRUPTED);
}

void qrts_poll_wakeup_end_wait(QrtsPollWakeup* w)
{
    if (!qrts_poll_wakeup_has_pipe(w))
        return;
    // No ordering needed: wakers that find WOKEN only skip their write; the
    // barrier of the waker orders the work it published.
    qthr_atomic32_cmpxchg(&w->state, QRTS_POLL_WOKEN, QRTS_POLL_NOT_WOKEN);
}

int qrts_poll_wakeup_nothing_found(QrtsPollWakeup* w)
{
    // Acquire and release (_mb): what an interrupter published before its
    // exchange is seen by this thread once it reports the interruption, and
    // the reset is ordered before this thread's next look at shared work.
    Sint32 old = qthr_atomic32_xchg_mb(&w->state, QRTS_POLL_NOT_WOKEN);
    return old == QRTS_POLL_INTERRUPTED ? EINTR : EAGAIN;
}

void qrts_poll_wakeup_interrupt(QrtsPollWakeup* w, int set)
{
    if (!qrts_poll_wakeup_has_pipe(w))
        return;
    if (set)
        qrts_poll_wakeup_wake(w, 1);
    else
        // Full barrier (_mb): the reset comes before the caller's next look
        // at the work that wakers publish.
        qthr_atomic32_set_mb(&w->state, QRTS_POLL_NOT_WOKEN);
}

QrtsThrPrgrData* qrts_poll_sleeper_tpd(QrtsThrPrgrData* tpd)
{
    return tpd ? tpd : qrts_thr_progress_data();
}

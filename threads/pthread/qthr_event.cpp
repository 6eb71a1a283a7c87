// One-shot events over POSIX threads: untimed sleeps on a condition
// variable, timed sleeps in select() on a non-blocking pipe.
#include <fcntl.h>
#include <sched.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "threads/include/internal/pthread/qthr_event.h"
#include "threads/include/internal/qthread.h"

static const char QTHR_SITE[] = "pthread/qthr_event";
#define QTHR_FATAL(err) qthr_fatal_error__(QTHR_SITE, __LINE__, __func__, (err))

int qthr_init_event__(void)
{
    return 0;
}

int qthr_event_init(qthr_event* e)
{
    qthr_atomic32_init(&e->state, QTHR_EVENT_OFF);
    int res = pthread_mutex_init(&e->mtx, nullptr);
    if (res != 0)
        return res;
    res = pthread_cond_init(&e->cnd, nullptr);
    if (res != 0) {
        pthread_mutex_destroy(&e->mtx);
        return res;
    }
    e->fd[0] = e->fd[1] = -1;
    e->fd_sets = nullptr;
    return 0;
}

int qthr_event_destroy(qthr_event* e)
{
    int first = 0;
    if (e->fd[0] >= 0) {
        if (close(e->fd[0]) != 0 && !first)
            first = errno;
        if (close(e->fd[1]) != 0 && !first)
            first = errno;
        e->fd[0] = e->fd[1] = -1;
    }
    free(e->fd_sets);
    e->fd_sets = nullptr;
    int res = pthread_mutex_destroy(&e->mtx);
    if (res != 0 && !first)
        first = res;
    res = pthread_cond_destroy(&e->cnd);
    if (res != 0 && !first)
        first = res;
    return first;
}

// Makes the pipe and the descriptor sets for select(). Each set has room
// for the read end, rounded up to whole 64-bit words (the unit the kernel
// reads), and never less than a standard 1024-bit set.
static void setup_nonblocking_pipe(qthr_event* e)
{
    int fds[2];
    if (pipe(fds) != 0)
        QTHR_FATAL(errno);
    for (int fd : fds) {
        int flags = fcntl(fd, F_GETFL, 0);
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
            QTHR_FATAL(errno);
    }
    size_t words = (size_t)fds[0] / 64 + 1;
    if (words < 1024 / 64)
        words = 1024 / 64;
    QthrEventFdSets* sets = (QthrEventFdSets*)malloc(sizeof(QthrEventFdSets) + 2 * words * sizeof(Uint64));
    if (!sets)
        QTHR_FATAL(ENOMEM);
    sets->read_set = (Uint64*)(sets + 1);
    sets->error_set = sets->read_set + words;
    sets->sets_bytes = 2 * words * sizeof(Uint64);
    e->fd[0] = fds[0];
    e->fd[1] = fds[1];
    // The pipe is complete before the record says so.
    qthr_store_barrier();
    e->fd_sets = sets;
}

int qthr_event_prepare_timed(qthr_event* e)
{
    if (e->fd[0] < 0)
        setup_nonblocking_pipe(e);
    return 0;
}

// Empties the wake-up pipe so that select() sleeps until the next set.
static void drain_pipe(qthr_event* e)
{
    char buf[64];
    for (;;) {
        ssize_t n = read(e->fd[0], buf, sizeof(buf));
        if (n > 0)
            continue;
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        if (errno != EINTR)
            qthr_fatal_error__(QTHR_SITE, __LINE__, "wait__", errno);
    }
}

// The microseconds one select() may sleep when `left` nanoseconds remain:
// rounded up, but waking a little early on long waits (0.5, 3 or 15 ms) so
// that the deadline is checked on the monotonic clock, not on select's.
static Sint64 select_timeout_us(Sint64 left)
{
    if (left <= 0)
        return 0;
    Sint64 us = (left + 999) / 1000;
    if (left > 19999000)
        us -= 15000;
    else if (left > 4999000)
        us -= 3000;
    else if (left > 999000)
        us -= 500;
    return us;
}

// The longest single select() sleep.
#define QTHR_MAX_SELECT_US ((Sint64)2678399999999)
#define QTHR_CAPPED_SELECT_S 2678399

// The wait behind all four public forms. A negative timeout means none.
static int wait__(qthr_event* e, int spincount, Sint64 timeout)
{
    // Acquire: what the setter did before setting is visible after the wait.
    Sint32 val = qthr_atomic32_read_acqb(&e->state);
    if (val == QTHR_EVENT_ON)
        return 0;

    Sint64 deadline = 0;
    if (timeout >= 0) {
        if (timeout == 0)
            return ETIMEDOUT;
        deadline = qthr_get_monotonic_time() + timeout;
        if (e->fd[0] < 0)
            setup_nonblocking_pipe(e);
    }

    if (spincount < 0)
        QTHR_FATAL(EINVAL);
    // Spinning never yields the processor. Here a sched_yield hands it to
    // any other runnable thread for the rest of a time slice: with more
    // runnable threads than processors, waiters that yield keep the thread
    // they wait for from running, and a contended read/write mutex fell from
    // about a million operations a second to a few thousand (bench/rwmutex
    // in its fixed-work mode, four threads on two busy processors). Spun out,
    // the waiter sleeps, which lets the other thread run just as well.
    // Rejected: a yield every 50th round, as where a yield is a short hint;
    // stopping at the first yield (one yield already gives a slice away).
    for (int i = 1; i <= spincount; i++) {
        qthr_spin_body();
        val = qthr_atomic32_read_acqb(&e->state);
        if (val == QTHR_EVENT_ON)
            return 0;
    }

    if (timeout < 0) {
        if (val != QTHR_EVENT_OFF_WAITER) {
            // Acquire: finding the event set ends the wait as above.
            Sint32 act = qthr_atomic32_cmpxchg_acqb(&e->state, QTHR_EVENT_OFF_WAITER, val);
            if (act == QTHR_EVENT_ON)
                return 0;
            QTHR_ASSERT(act == val);
        }
        int res = pthread_mutex_lock(&e->mtx);
        if (res != 0)
            QTHR_FATAL(res);
        // A setter that saw OFF_WAITER signals under the mutex, so it cannot
        // slip between this check and the wait.
        while (qthr_atomic32_read_acqb(&e->state) != QTHR_EVENT_ON) {
            res = pthread_cond_wait(&e->cnd, &e->mtx);
            if (res == EINTR)
                break;
            if (res != 0)
                QTHR_FATAL(res);
        }
        int ures = pthread_mutex_unlock(&e->mtx);
        if (ures != 0)
            QTHR_FATAL(ures);
        return res;
    }

    for (;;) {
        Sint64 us = select_timeout_us(deadline - qthr_get_monotonic_time());
        int capped = us > QTHR_MAX_SELECT_US;
        struct timeval tv;
        if (capped) {
            tv.tv_sec = QTHR_CAPPED_SELECT_S;
            tv.tv_usec = 0;
        } else {
            tv.tv_sec = us / 1000000;
            tv.tv_usec = us % 1000000;
        }

        drain_pipe(e);

        if (val != QTHR_EVENT_OFF_WAITER_SELECT) {
            // Release: a setter that sees OFF_WAITER_SELECT reads the pipe's
            // descriptors. Acquire: finding the event set ends the wait.
            Sint32 act = qthr_atomic32_cmpxchg_mb(&e->state, QTHR_EVENT_OFF_WAITER_SELECT, val);
            if (act == QTHR_EVENT_ON)
                return 0;
            QTHR_ASSERT(act == val);
            val = QTHR_EVENT_OFF_WAITER_SELECT;
        }

        QthrEventFdSets* sets = e->fd_sets;
        int fd = e->fd[0];
        memset(sets->read_set, 0, sets->sets_bytes);
        sets->read_set[fd / 64] |= (Uint64)1 << (fd % 64);
        sets->error_set[fd / 64] |= (Uint64)1 << (fd % 64);
        int sres = select(fd + 1, (fd_set*)sets->read_set, nullptr, (fd_set*)sets->error_set, &tv);
        if (sres < 0 && errno != EINTR)
            QTHR_FATAL(errno);

        if (qthr_atomic32_read_acqb(&e->state) == QTHR_EVENT_ON)
            return 0;
        if (sres != 0 || capped)
            return EINTR;  // woken, or a capped sleep ended: the caller looks again
        if (qthr_get_monotonic_time() >= deadline)
            return ETIMEDOUT;
    }
}

int qthr_event_wait(qthr_event* e)
{
    return wait__(e, 0, -1);
}

int qthr_event_swait(qthr_event* e, int spincount)
{
    return wait__(e, spincount, -1);
}

int qthr_event_twait(qthr_event* e, Sint64 timeout)
{
    return wait__(e, 0, timeout);
}

int qthr_event_stwait(qthr_event* e, int spincount, Sint64 timeout)
{
    return wait__(e, spincount, timeout);
}

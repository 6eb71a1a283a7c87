// The kernel event queue over epoll.
#include "sys/posix/qrts_kevent.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/epoll.h>

// The registered mask travels in the event's data beside the descriptor, so
// that a hang-up can be reported as the events that were armed.
static Uint64 event_data(int fd, int events)
{
    return (Uint64)(Uint32)fd | ((Uint64)(Uint32)events << 32);
}

static int control(int kq, int op, int fd, int events, int one_shot)
{
    struct epoll_event ev = {};
    if (events & QRTS_POLL_EV_IN)
        ev.events |= EPOLLIN | EPOLLRDHUP;
    if (events & QRTS_POLL_EV_OUT)
        ev.events |= EPOLLOUT;
    if (one_shot || ev.events == 0)
        ev.events |= EPOLLONESHOT;
    ev.data.u64 = event_data(fd, events & (QRTS_POLL_EV_IN | QRTS_POLL_EV_OUT));
    return epoll_ctl(kq, op, fd, &ev) < 0 ? errno : 0;
}

int qrts_kevent_create(void)
{
    return epoll_create1(EPOLL_CLOEXEC);
}

int qrts_kevent_add(int kq, int fd, int events, int one_shot)
{
    return control(kq, EPOLL_CTL_ADD, fd, events, one_shot);
}

int qrts_kevent_modify(int kq, int fd, int events, int one_shot)
{
    return control(kq, EPOLL_CTL_MOD, fd, events, one_shot);
}

int qrts_kevent_delete(int kq, int fd)
{
    struct epoll_event ev = {};
    return epoll_ctl(kq, EPOLL_CTL_DEL, fd, &ev) < 0 ? errno : 0;
}

// The events of an epoll report, in poll-set bits.
static int ready_events(Uint32 reported, int armed)
{
    int events = 0;
    if (reported & (EPOLLIN | EPOLLPRI | EPOLLRDHUP))
        events |= QRTS_POLL_EV_IN;
    if (reported & EPOLLOUT)
        events |= QRTS_POLL_EV_OUT;
    if (reported & (EPOLLERR | EPOLLHUP))
        events |= armed;
    return events & armed;
}

int qrts_kevent_wait(int kq, QrtsPollResult* results, int capacity, Sint64 timeout_ns)
{
    // The kernel writes its records over the start of the result array
    // (they are smaller). They are turned into results from the last one
    // back: result i covers only epoll records i and later, which have been
    // read by then.
    static_assert(sizeof(struct epoll_event) <= sizeof(QrtsPollResult), "epoll records fit in place");
    struct epoll_event* events = (struct epoll_event*)(void*)results;
    int n;
    if (timeout_ns > 0 && timeout_ns % 1000000 != 0) {
        // epoll waits whole milliseconds: a part of one would become a whole
        // one. The queue is a descriptor that polls readable while it has
        // events: wait on it to the nanosecond, then take them.
        struct timespec ts = {(time_t)(timeout_ns / 1000000000), (long)(timeout_ns % 1000000000)};
        struct pollfd pfd = {kq, POLLIN, 0};
        n = ppoll(&pfd, 1, &ts, nullptr);
        if (n <= 0)
            return n;
        n = epoll_wait(kq, events, capacity, 0);
    } else {
        Sint64 ms = timeout_ns < 0 ? -1 : timeout_ns / 1000000;
        n = epoll_wait(kq, events, capacity, ms > INT32_MAX ? INT32_MAX : (int)ms);
    }
    if (n <= 0)
        return n;
    for (int i = n - 1; i >= 0; i--) {
        struct epoll_event ev;
        memcpy(&ev, (const char*)results + i * sizeof(ev), sizeof(ev));
        int fd = (int)(Uint32)ev.data.u64;
        int armed = (int)(ev.data.u64 >> 32);
        qrts_poll_result_set(&results[i], fd, ready_events(ev.events, armed));
    }
    // A descriptor with nothing armed reported a hang-up or an error: it
    // has no events to deliver, and being one-shot it will not come again.
    int kept = 0;
    for (int i = 0; i < n; i++)
        if (qrts_poll_result_events(&results[i]) != 0)
            results[kept++] = results[i];
    return kept;
}

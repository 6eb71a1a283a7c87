// tcp_inet: stream sockets. Its requests, connecting (with a timeout),
// listening, accepting with any number of waiting acceptors, the list
// timers behind the port's one timer, and closing. Receiving is
// qrts_tcp_recv.cpp, sending qrts_tcp_send.cpp.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "drivers/common/qrts_inet_int.h"

// --- list timers

static void set_port_timer(TcpDescriptor* desc, int64_t when)
{
    int64_t now = qmb_drv_monotonic_time(QMB_DRV_MSEC);
    // A deadline already reached gives 0, so the port timer fires at once instead of a negative
    // difference turning into a huge unsigned wait. With now at 1000, a deadline of 1250 gives 250
    // and one of 900 gives 0.
    int64_t left = when == INT64_MIN || when <= now ? 0 : when - now;
    driver_set_timer(desc->inet.port, (unsigned long)left);
}

// Puts a timer into the list sorted by deadline and returns its node, which stays owned by the
// list; the caller may keep the pointer to cancel it with remove_multi_timer. Callers leave out a
// timeout of -1 (no limit) before coming here, as a negative value would give a deadline in the
// past.
InetTimer* add_multi_timer(TcpDescriptor* desc, QmbDrvTermData caller, int timeout, InetTimerCallback cb)
{
    // One released node is kept in timer_spare for the next timer. The slot has to be emptied when
    // its node is taken, or two timers would share the same memory.
    InetTimer* t = desc->timer_spare;
    if (t)
        desc->timer_spare = nullptr;
    else
        t = (InetTimer*)inet_alloc(sizeof *t);
    // A timeout of 0 gets the lowest possible deadline, which sorts ahead of the timed entries and
    // counts as due in fire_multi_timers whatever the clock says.
    t->when = timeout == 0 ? INT64_MIN : qmb_drv_monotonic_time(QMB_DRV_MSEC) + timeout;
    t->caller = caller;
    t->callback = cb;
    InetTimer* prev = nullptr;
    InetTimer* at = desc->timers;
    while (at && at->when < t->when) {
        prev = at;
        at = at->next;
    }
    t->next = at;
    t->prev = prev;
    if (at)
        at->prev = t;
    if (prev) {
        prev->next = t;
    } else {
        // The port timer stands for the head of the list, so it is set again only when the new
        // node becomes the head. A node put further back is reached when the ones before it have
        // fired or been removed.
        desc->timers = t;
        driver_set_timer(desc->inet.port, (unsigned long)timeout);
    }
    return t;
}

// Takes a node that is already off the list. It fills the empty spare slot or is freed, so t must
// not be used by the caller afterwards.
static void drop_timer_node(TcpDescriptor* desc, InetTimer* t)
{
    if (!desc->timer_spare)
        desc->timer_spare = t;
    else
        driver_free(t);
}

// Takes a timer off the list before it fires. Whoever holds a pointer to the node, such as the
// timer field of a waiting acceptor, must drop it, because the node may be reused by the next
// add_multi_timer.
void remove_multi_timer(TcpDescriptor* desc, InetTimer* t)
{
    bool head = desc->timers == t;
    if (t->prev)
        t->prev->next = t->next;
    else
        desc->timers = t->next;
    if (t->next)
        t->next->prev = t->prev;
    drop_timer_node(desc, t);
    // If the head went, the port timer was running for its deadline, so it is cancelled and set
    // for the new head. Removing a later node leaves the port timer right as it is.
    if (head) {
        driver_cancel_timer(desc->inet.port);
        if (desc->timers)
            set_port_timer(desc, desc->timers->when);
    }
}

// Finds the earliest timer with this callback; a caller of 0 matches any process. The receive and
// send code look up their timeouts this way instead of keeping the node.
InetTimer* find_multi_timer(TcpDescriptor* desc, QmbDrvTermData caller, InetTimerCallback cb)
{
    for (InetTimer* t = desc->timers; t; t = t->next)
        if (t->callback == cb && (caller == 0 || t->caller == caller))
            return t;
    return nullptr;
}

// Runs the callbacks of the timers that are due, in order of deadline, then sets the port timer
// for the first one that is not. All of them are compared with one reading of the clock.
static void fire_multi_timers(TcpDescriptor* desc)
{
    int64_t now = qmb_drv_monotonic_time(QMB_DRV_MSEC);
    while (desc->timers) {
        InetTimer* t = desc->timers;
        if (t->when != INT64_MIN && t->when > now) {
            set_port_timer(desc, t->when);
            return;
        }
        desc->timers = t->next;
        if (t->next)
            t->next->prev = nullptr;
        // The caller and callback are copied and the node is given up before the callback runs.
        // The callback may then add or remove timers itself, even reusing this node, without
        // upsetting the loop, which starts again from the head each time.
        QmbDrvTermData caller = t->caller;
        InetTimerCallback cb = t->callback;
        drop_timer_node(desc, t);
        // A negative answer ends the run without looking at desc again and without setting the
        // port timer for what is left.
        if (cb(desc, caller) < 0)
            return;
    }
}

// Frees the whole list and the spare node without running a callback. Pointers to these nodes held
// elsewhere are dead afterwards, which is why multi_answer_all drops its waiters before
// tcp_close_check gets here.
void clean_multi_timers(TcpDescriptor* desc)
{
    if (desc->timers)
        driver_cancel_timer(desc->inet.port);
    while (InetTimer* t = desc->timers) {
        desc->timers = t->next;
        driver_free(t);
    }
    driver_free(desc->timer_spare);
    desc->timer_spare = nullptr;
}

// --- start and stop

static QmbDrvData tcp_inet_start(QmbDrvPort port, char*, QmbDrvOpenOpts*)
{
    // The size passed is that of the whole TcpDescriptor. Its InetDescriptor must stay the first
    // member, since the request functions get an InetDescriptor pointer and cast it back.
    TcpDescriptor* desc = (TcpDescriptor*)inet_start(port, sizeof(TcpDescriptor), IPPROTO_TCP);
    desc->high_watermark = INET_HIGH_WATERMARK;
    desc->low_watermark = INET_LOW_WATERMARK;
    desc->send_timeout = -1;
    // 0 is a valid descriptor number, so -1 stands for no file.
    desc->sendfile.dup_fd = -1;
    return (QmbDrvData)desc;
}

// Forgets the input, delivered or not. A null i_buf is how tcp_recv knows to allocate a new
// buffer, and i_remain goes to 0 so that the next read starts at a packet boundary.
void tcp_clear_input(TcpDescriptor* desc)
{
    if (desc->i_buf)
        release_buffer(desc->i_buf);
    desc->i_buf = nullptr;
    desc->i_remain = 0;
    desc->i_ptr = nullptr;
    desc->i_ptr_start = nullptr;
    desc->i_bufsz = 0;
}

// Throws away bytes still queued for sending. send_empty_out_q_msgs comes after the dequeue
// because it is about the queue having become empty.
void tcp_clear_output(TcpDescriptor* desc)
{
    QmbDrvPort ix = desc->inet.port;
    QmbDrvSizeT qsz = driver_sizeq(ix);
    if (qsz > 0)
        driver_deq(ix, qsz);
    send_empty_out_q_msgs(&desc->inet);
}

// Gives up one waiter that multi_unlink has already taken off the queue: its list timer, its
// monitor and its memory. The id and caller needed for an answer must be copied out first, as
// accept_ready does.
static void multi_drop(TcpDescriptor* desc, InetMultiAccept* m)
{
    if (m->timer)
        remove_multi_timer(desc, m->timer);
    driver_demonitor_process(desc->inet.port, &m->monitor);
    driver_free(m);
}

static void multi_answer_all(TcpDescriptor* desc, QmbDrvTermData reason)
{
    // Each waiter is unlinked before it is answered and freed, so multi_first does not point at a
    // freed entry during the loop.
    while (InetMultiAccept* m = desc->multi_first) {
        desc->multi_first = m->next;
        QmbDrvTermData r[] = {DRV_TERM_ATOM, inet_atoms.error, DRV_TERM_ATOM, reason, DRV_TERM_TUPLE, 2};
        send_async_result(&desc->inet, m->caller, m->id, r, 6);
        m->timer = nullptr;  // freed with the others below
        driver_demonitor_process(desc->inet.port, &m->monitor);
        driver_free(m);
    }
    desc->multi_last = nullptr;
}

// Tells the processes still waiting on the socket that it is closed, according to the state, and
// drops the list timers. It comes before the descriptor is closed, and a listening socket goes
// back to plain LISTENING so that no acceptor is counted as waiting.
void tcp_close_check(TcpDescriptor* desc)
{
    InetDescriptor* d = &desc->inet;
    if (d->state == INET_STATE_CONNECTED || d->state == INET_STATE_CONNECTING) {
        async_error_am_all(d, inet_atoms.closed);
    } else if (d->state == INET_STATE_ACCEPTING) {
        sock_select(d, QMB_DRV_READ, 0);
        d->state = INET_STATE_LISTENING;
        // The monitor is kept in the pending operation, so it has to be dropped while op_head
        // still describes the acceptor, before the answer is sent.
        if (d->op_head)
            driver_demonitor_process(d->port, &d->op_head->monitor);
        async_error_am(d, inet_atoms.closed);
    } else if (d->state == INET_STATE_MULTI_ACCEPTING) {
        sock_select(d, QMB_DRV_READ, 0);
        d->state = INET_STATE_LISTENING;
        if (d->op_head)
            driver_demonitor_process(d->port, &d->op_head->monitor);
        async_error_am(d, inet_atoms.closed);
        multi_answer_all(desc, inet_atoms.closed);
    }
    clean_multi_timers(desc);
}

void tcp_desc_close(TcpDescriptor* desc)
{
    tcp_clear_input(desc);
    tcp_clear_output(desc);
    inet_close(&desc->inet);
}

static void tcp_inet_stop(QmbDrvData data)
{
    TcpDescriptor* desc = (TcpDescriptor*)data;
    INET_DBG(&desc->inet, "tcp_inet_stop -> entry");
    // Waiting processes are answered first, while the state still tells who they are. inet_stop
    // goes last, as the steps before it still work on desc and its port.
    tcp_close_check(desc);
    tcp_clear_input(desc);
    tcp_inet_stop_sendfile(desc);
    inet_stop(&desc->inet);
}

static void tcp_inet_flush(QmbDrvData data)
{
    TcpDescriptor* desc = (TcpDescriptor*)data;
    // Queued bytes are kept only while write events are selected, which is what gets them sent,
    // and only if neither the zero linger option nor a sendfile is set. Otherwise the queue is
    // dropped.
    if (!(desc->inet.event_mask & QMB_DRV_WRITE) ||
        (desc->tcp_add_flags & (TCP_ADDF_LINGER_ZERO | TCP_ADDF_SENDFILE)))
        tcp_clear_output(desc);
}

// The flag makes the closed message go out once, though both the read path and a delayed close can
// come here. A repeated call returns 0 and sends nothing.
int tcp_send_closed(TcpDescriptor* desc)
{
    if (desc->tcp_add_flags & TCP_ADDF_CLOSE_SENT)
        return 0;
    desc->tcp_add_flags |= TCP_ADDF_CLOSE_SENT;
    return inet_send_tag(&desc->inet, inet_atoms.tcp_closed);
}

int tcp_error_message(TcpDescriptor* desc, QmbDrvTermData reason)
{
    QmbDrvTermData spec[] = {DRV_TERM_ATOM, inet_atoms.tcp_error, DRV_TERM_PORT, desc->inet.dport,
                             DRV_TERM_ATOM, reason,               DRV_TERM_TUPLE, 3};
    return driver_output_term(desc->inet.port, spec, 8);
}

void tcp_report_delayed_close(TcpDescriptor* desc)
{
    InetDescriptor* d = &desc->inet;
    if (desc->tcp_add_flags & TCP_ADDF_DELAYED_ECONNRESET) {
        // The flag is cleared as the error is reported, so the reset is told once. The error
        // message goes ahead of the closed message, the same order tcp_recv_ended keeps.
        desc->tcp_add_flags &= ~TCP_ADDF_DELAYED_ECONNRESET;
        tcp_error_message(desc, inet_atoms.econnreset);
    }
    tcp_send_closed(desc);
    if (d->exitf)
        driver_exit(d->port, 0);
    else
        sock_select(d, QMB_DRV_READ, 0);
}

// --- requests

static QmbDrvSSizeT tcp_ctl_open(InetDescriptor* d, char* buf, QmbDrvSizeT len, char** rbuf, QmbDrvSizeT rsize)
{
    // The request is exactly three bytes: family, type and protocol. They are checked in that
    // order, so the first bad one decides the error the caller sees.
    if (len != 3)
        return ctl_xerror("einval", rbuf, rsize);
    int domain;
    switch (buf[0]) {
    case INET_AF_INET:
        domain = AF_INET;
        break;
    case INET_AF_INET6:
        domain = AF_INET6;
        break;
    case INET_AF_LOCAL:
        domain = AF_UNIX;
        break;
    default:
        return ctl_xerror("eafnosupport", rbuf, rsize);
    }
    if (buf[1] != INET_TYPE_STREAM)
        return ctl_xerror("einval", rbuf, rsize);
    if (buf[2] != 0 && buf[2] != 1)
        return ctl_xerror("eprotonosupport", rbuf, rsize);
    return inet_ctl_open(d, domain, SOCK_STREAM, IPPROTO_TCP, rbuf, rsize);
}

static QmbDrvSSizeT tcp_ctl_fdopen(InetDescriptor* d, char* buf, QmbDrvSizeT len, char** rbuf, QmbDrvSizeT rsize)
{
    return inet_ctl_fdopen(d, buf, len, rbuf, rsize);
}

static QmbDrvSSizeT tcp_ctl_close(InetDescriptor* d, char*, QmbDrvSizeT, char** rbuf, QmbDrvSizeT rsize)
{
    TcpDescriptor* desc = (TcpDescriptor*)d;
    // Waiters have to be answered before tcp_desc_close, because the checks in tcp_close_check
    // depend on the state the socket had while open.
    tcp_close_check(desc);
    tcp_desc_close(desc);
    return ctl_ok(rbuf, rsize);
}

static QmbDrvSSizeT tcp_ctl_connect(InetDescriptor* d, char* buf, QmbDrvSizeT len, char** rbuf, QmbDrvSizeT rsize)
{
    TcpDescriptor* desc = (TcpDescriptor*)d;
    if (!IS_OPEN(d))
        return ctl_xerror("exbadport", rbuf, rsize);
    if (IS_CONNECTED(d))
        return ctl_error(EISCONN, rbuf, rsize);
    // A second connect is refused while one is running. The least length is the four timeout bytes
    // and two more for an address, so get_int32 does not read past the request.
    if (IS_CONNECTING(d) || len < 6)
        return ctl_error(EINVAL, rbuf, rsize);
    int timeout = (int)get_int32(buf);
    buf += 4;
    len -= 4;
    socklen_t sz;
    if (const char* e = inet_set_address(d->sfamily, &d->remote, &buf, &len, &sz))
        return ctl_xerror(e, rbuf, rsize);
    if (connect(d->s, &d->remote.sa, sz) == 0) {
        d->state = INET_STATE_CONNECTED;
        if (d->active)
            sock_select(d, QMB_DRV_READ, 1);
        return ctl_ok(rbuf, rsize);
    }
    // These two errors mean that the attempt goes on in the background; any other ends the request
    // here, with the state unchanged.
    if (errno != EINPROGRESS && errno != EAGAIN)
        return ctl_error(errno, rbuf, rsize);
    INET_DBG(d, "tcp_inet_ctl(connect) -> would block => select");
    // The end of the attempt shows as the socket becoming writable, which leads through
    // tcp_inet_drv_output to connect_done. The caller gets a two-byte id now and the result later
    // as a message carrying it.
    sock_select(d, QMB_DRV_WRITE, 1);
    d->state = INET_STATE_CONNECTING;
    // This uses the port timer directly, not the timer list. tcp_inet_timeout tells the two uses
    // apart by the state, so the state must be CONNECTING while this timer runs.
    if (timeout != -1)
        driver_set_timer(d->port, (unsigned long)timeout);
    char id[2];
    enq_async(d, id, INET_REQ_CONNECT, timeout, nullptr);
    (void)desc;
    return ctl_reply(1, id, 2, rbuf, rsize);
}

static QmbDrvSSizeT tcp_ctl_listen(InetDescriptor* d, char* buf, QmbDrvSizeT len, char** rbuf, QmbDrvSizeT rsize)
{
    if (d->state == INET_STATE_CLOSED || !IS_OPEN(d))
        return ctl_xerror("exbadport", rbuf, rsize);
    if (len != 2)
        return ctl_error(EINVAL, rbuf, rsize);
    // The backlog is read as a signed 16-bit number, so the bytes FF FF reach listen as -1, not
    // 65535.
    if (listen(d->s, (int)(int16_t)get_int16(buf)) < 0)
        return ctl_error(errno, rbuf, rsize);
    d->state = INET_STATE_LISTENING;
    return ctl_ok(rbuf, rsize);
}

// A new port for an accepted connection, owned by owner; its settings are
// the listening port's. Null when the port table is full (the fd is then
// the caller's to close).
static TcpDescriptor* tcp_inet_copy(TcpDescriptor* desc, int fd, QmbDrvTermData owner, int* err)
{
    InetDescriptor* d = &desc->inet;
    TcpDescriptor* c = (TcpDescriptor*)inet_alloc(sizeof *c);
    // Zeroing leaves the new connection with no input buffer, no pending operations and no timers,
    // and passive, since active is 0. The settings that must differ from zero follow one by one.
    memset((void*)c, 0, sizeof *c);
    InetDescriptor* cd = &c->inet;
    cd->s = fd;
    cd->event = fd;
    cd->caller = inet_atoms.undefined;
    cd->subscribers.pid = driver_mk_term_nil();
    cd->delimiter = '\n';
    cd->sprotocol = IPPROTO_TCP;
    cd->mode = d->mode;
    cd->exitf = d->exitf;
    cd->deliver = d->deliver;
    cd->htype = d->htype;
    cd->psize = d->psize;
    cd->stype = d->stype;
    cd->sfamily = d->sfamily;
    cd->hsz = d->hsz;
    cd->bufsz = d->bufsz;
    c->high_watermark = desc->high_watermark;
    c->low_watermark = desc->low_watermark;
    c->send_timeout = desc->send_timeout;
    c->send_timeout_close = desc->send_timeout_close;
    // Only lasting options are inherited. Flags that record what has happened to one connection,
    // such as CLOSE_SENT, must not pass to a new one.
    c->tcp_add_flags = desc->tcp_add_flags & (TCP_ADDF_SHOW_ECONNRESET | TCP_ADDF_LINGER_ZERO | TCP_ADDF_NO_READ_AHEAD);
    c->sendfile.dup_fd = -1;
    // The finished descriptor is handed over as the port's data, so the defaults that
    // tcp_inet_start would set have to be filled in here as well.
    QmbDrvPort port = driver_create_port(d->port, owner, (char*)"tcp_inet", (QmbDrvData)c);
    if (port == (QmbDrvPort)-1) {
        driver_free(c);
        *err = INET_ERRNO_SYSTEM_LIMIT;
        return nullptr;
    }
    cd->port = port;
    cd->dport = driver_mk_port(port);
    QmbDrvSizeT low = 0, high = 0;
    // The first call, with both limits 0, reads the listening port's limits; the second gives them
    // to the new port.
    qmb_drv_busy_msgq_limits(d->port, &low, &high);
    qmb_drv_busy_msgq_limits(port, &low, &high);
    return c;
}

// Takes an accepted fd for caller: the new connection's port, or an error
// in *err.
static TcpDescriptor* accepted(TcpDescriptor* desc, int fd, InetAddress* peer, QmbDrvTermData caller, int* err)
{
    TcpDescriptor* c = tcp_inet_copy(desc, fd, caller, err);
    if (!c) {
        close(fd);
        return nullptr;
    }
    c->inet.remote = *peer;
    // The receive loop relies on EAGAIN to find out that nothing more has come, so the socket has
    // to be non-blocking before the first read.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    c->inet.state = INET_STATE_CONNECTED;
    return c;
}

static int do_accept(InetDescriptor* d, InetAddress* peer)
{
    socklen_t sz = sizeof *peer;
    int fd;
    do
        fd = accept(d->s, &peer->sa, &sz);
    while (fd < 0 && errno == EINTR);
    return fd;
}

static int tcp_inet_multi_timeout(TcpDescriptor* desc, QmbDrvTermData caller);

// The first acceptor uses the ordinary operation slot and the port timer (ACCEPTING). When a
// second one comes, both go to a queue with a list timer each (MULTI_ACCEPTING), and later ones
// are added at its end. The caller always gets an id first and the new port in a later message.
static QmbDrvSSizeT tcp_ctl_accept(InetDescriptor* d, char* buf, QmbDrvSizeT len, char** rbuf, QmbDrvSizeT rsize)
{
    TcpDescriptor* desc = (TcpDescriptor*)d;
    if (len != 4 || (d->state != INET_STATE_LISTENING && d->state != INET_STATE_ACCEPTING &&
                     d->state != INET_STATE_MULTI_ACCEPTING))
        return ctl_error(EINVAL, rbuf, rsize);
    int timeout = (int)get_int32(buf);
    char id[2];
    QmbDrvTermData caller = driver_caller(d->port);
    QmbDrvMonitor monitor;
    if (d->state == INET_STATE_LISTENING) {
        InetAddress peer;
        // With nobody waiting, a connection may already be there, so it is tried before setting up
        // a monitor, timer or read event.
        int fd = do_accept(d, &peer);
        if (fd >= 0) {
            int err;
            TcpDescriptor* c = accepted(desc, fd, &peer, caller, &err);
            if (!c)
                return ctl_error(err, rbuf, rsize);
            // The operation is entered just to get an id and is answered at once by async_ok_port,
            // so it needs neither timeout nor monitor.
            enq_async(d, id, INET_REQ_ACCEPT, -1, nullptr);
            async_ok_port(d, c->inet.dport);
            return ctl_reply(1, id, 2, rbuf, rsize);
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return ctl_error(errno, rbuf, rsize);
        // The monitor lets tcp_inet_process_exit remove the waiter if its process dies. It is set
        // up before the operation is entered, so a caller already gone leaves nothing behind.
        if (driver_monitor_process(d->port, caller, &monitor) != 0)
            return ctl_xerror("noproc", rbuf, rsize);
        enq_async(d, id, INET_REQ_ACCEPT, timeout, &monitor);
        d->state = INET_STATE_ACCEPTING;
        sock_select(d, QMB_DRV_READ, 1);
        if (timeout != -1)
            driver_set_timer(d->port, (unsigned long)timeout);
        return ctl_reply(1, id, 2, rbuf, rsize);
    }
    if (driver_monitor_process(d->port, caller, &monitor) != 0)
        return ctl_xerror("noproc", rbuf, rsize);
    if (d->state == INET_STATE_ACCEPTING) {
        // The first acceptor moves from the operation slot to the queue,
        // taking its time left with it onto a list timer.
        int oid, oreq, otimeout;
        QmbDrvTermData ocaller;
        QmbDrvMonitor omonitor;
        deq_async_w_tmo(d, &oid, &ocaller, &oreq, &otimeout, &omonitor);
        InetMultiAccept* m = (InetMultiAccept*)inet_alloc(sizeof *m);
        m->timer = nullptr;
        if (otimeout != -1) {
            unsigned long left = 0;
            // The time left must be read before the timer is cancelled. If the first acceptor
            // asked for 5000 ms and 1200 remain, it gets a list timer of 1200. A reading of 0
            // becomes 1, since add_multi_timer treats 0 as already due.
            driver_read_timer(d->port, &left);
            driver_cancel_timer(d->port);
            m->timer = add_multi_timer(desc, ocaller, left == 0 ? 1 : (int)left, tcp_inet_multi_timeout);
        }
        m->id = oid;
        m->caller = ocaller;
        m->req = oreq;
        m->monitor = omonitor;
        m->next = nullptr;
        desc->multi_first = desc->multi_last = m;
        d->state = INET_STATE_MULTI_ACCEPTING;
    }
    InetMultiAccept* m = (InetMultiAccept*)inet_alloc(sizeof *m);
    m->timer = timeout != -1 ? add_multi_timer(desc, caller, timeout, tcp_inet_multi_timeout) : nullptr;
    // Ids are sent as two bytes, so the counter is cut to 16 bits to match the reply: after 65535
    // comes 0.
    m->id = d->aid & 0xFFFF;
    d->aid++;
    m->caller = caller;
    m->req = INET_REQ_ACCEPT;
    m->monitor = monitor;
    m->next = nullptr;
    if (desc->multi_last)
        desc->multi_last->next = m;
    else
        desc->multi_first = m;
    desc->multi_last = m;
    put_int16((uint16_t)m->id, id);
    return ctl_reply(1, id, 2, rbuf, rsize);
}

// With no waiter left, read events are switched off, or pending connections would keep waking the
// port, and the state returns to LISTENING so that the next accept is again the first one.
static void multi_became_empty(TcpDescriptor* desc)
{
    if (!desc->multi_first) {
        desc->multi_last = nullptr;
        sock_select(&desc->inet, QMB_DRV_READ, 0);
        desc->inet.state = INET_STATE_LISTENING;
    }
}

// Unlinks the first waiter of caller (any when caller is 0) matching the
// monitor when one is given.
static InetMultiAccept* multi_unlink(TcpDescriptor* desc, QmbDrvTermData caller, const QmbDrvMonitor* mon)
{
    InetMultiAccept* prev = nullptr;
    for (InetMultiAccept* m = desc->multi_first; m; prev = m, m = m->next) {
        if ((caller && m->caller != caller) || (mon && driver_compare_monitors(&m->monitor, mon) != 0))
            continue;
        if (prev)
            prev->next = m->next;
        else
            desc->multi_first = m->next;
        // Taking out the last waiter makes its predecessor the tail. For a sole waiter prev is
        // null, so both ends become null and the queue is empty.
        if (desc->multi_last == m)
            desc->multi_last = prev;
        return m;
    }
    return nullptr;
}

// Called by fire_multi_timers with the node already off the list, so the waiter is freed without
// removing its timer. Returning 0 lets the other due timers go on.
static int tcp_inet_multi_timeout(TcpDescriptor* desc, QmbDrvTermData caller)
{
    InetMultiAccept* m = multi_unlink(desc, caller, nullptr);
    if (!m)
        return 0;
    m->timer = nullptr;  // already taken off the list
    int id = m->id;
    driver_demonitor_process(desc->inet.port, &m->monitor);
    driver_free(m);
    multi_became_empty(desc);
    QmbDrvTermData r[] = {DRV_TERM_ATOM, inet_atoms.error, DRV_TERM_ATOM, inet_atoms.timeout, DRV_TERM_TUPLE, 2};
    send_async_result(&desc->inet, caller, id, r, 6);
    return 0;
}

static void accept_ready(TcpDescriptor* desc)
{
    InetDescriptor* d = &desc->inet;
    InetAddress peer;
    if (d->state == INET_STATE_ACCEPTING) {
        int fd = do_accept(d, &peer);
        // The connection may have gone between the event and the accept. The acceptor then keeps
        // waiting with its timer and read event untouched.
        if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // Saved now because the calls that follow may change errno. It has meaning only when fd is
        // negative.
        int err = errno;
        sock_select(d, QMB_DRV_READ, 0);
        d->state = INET_STATE_LISTENING;
        if (d->op_head)
            driver_demonitor_process(d->port, &d->op_head->monitor);
        driver_cancel_timer(d->port);
        if (fd < 0) {
            async_error(d, err);
            return;
        }
        // Read before the answer is sent, since async_ok_port deals with this pending operation.
        // The process becomes the owner of the new port.
        QmbDrvTermData caller = d->op_head ? d->op_head->caller : 0;
        TcpDescriptor* c = accepted(desc, fd, &peer, caller, &err);
        if (!c)
            async_error(d, err);
        else
            async_ok_port(d, c->inet.dport);
        return;
    }
    // One event may stand for several connections, so they are handed out in queue order until
    // accept would block or the last waiter is served, when multi_became_empty changes the state
    // and ends the loop.
    while (d->state == INET_STATE_MULTI_ACCEPTING) {
        int fd = do_accept(d, &peer);
        if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        int err = errno;
        // The first waiter gets the result of this accept, be it a connection or an error; the
        // ones behind it go on waiting.
        InetMultiAccept* m = multi_unlink(desc, 0, nullptr);
        if (!m) {
            if (fd >= 0)
                close(fd);
            return;
        }
        multi_became_empty(desc);
        int id = m->id;
        QmbDrvTermData caller = m->caller;
        multi_drop(desc, m);
        TcpDescriptor* c = fd >= 0 ? accepted(desc, fd, &peer, caller, &err) : nullptr;
        if (c) {
            QmbDrvTermData r[] = {DRV_TERM_ATOM, inet_atoms.ok, DRV_TERM_PORT, c->inet.dport, DRV_TERM_TUPLE, 2};
            send_async_result(d, caller, id, r, 6);
        } else {
            QmbDrvTermData r[] = {DRV_TERM_ATOM, inet_atoms.error, DRV_TERM_ATOM, inet_errno_atom(err),
                                  DRV_TERM_TUPLE, 2};
            send_async_result(d, caller, id, r, 6);
        }
    }
}

static void tcp_inet_drv_input(QmbDrvData data, QmbDrvEvent)
{
    TcpDescriptor* desc = (TcpDescriptor*)data;
    InetDescriptor* d = &desc->inet;
    // The accepting states share the INET_F_ACC bit, so this covers one acceptor and many. In any
    // other state but connected, reading is switched off so that the event does not come back.
    if (d->state & INET_F_ACC)
        accept_ready(desc);
    else if (IS_CONNECTED(d))
        tcp_recv(desc, 0);
    else
        sock_select(d, QMB_DRV_READ, 0);
}

// The end of a connect that was in progress: the socket is writable.
static void connect_done(TcpDescriptor* desc)
{
    InetDescriptor* d = &desc->inet;
    sock_select(d, QMB_DRV_WRITE, 0);
    driver_cancel_timer(d->port);
    int error = 0;
    socklen_t sz = sizeof error;
    // A writable socket only means that the attempt has ended. SO_ERROR tells how, with 0 for
    // success.
    if (getsockopt(d->s, SOL_SOCKET, SO_ERROR, &error, &sz) < 0)
        error = errno;
    if (error != 0) {
        // A failed attempt leaves the socket open, so the owner can close it or try to connect
        // again.
        d->state = INET_STATE_OPEN;
        async_error(d, error);
        return;
    }
    d->state = INET_STATE_CONNECTED;
    // A passive socket selects reading later, when a RECV has to wait.
    if (d->active)
        sock_select(d, QMB_DRV_READ, 1);
    async_ok(d);
}

static void tcp_inet_drv_output(QmbDrvData data, QmbDrvEvent)
{
    TcpDescriptor* desc = (TcpDescriptor*)data;
    if (IS_CONNECTING(&desc->inet))
        connect_done(desc);
    else
        tcp_inet_output(desc);
}

// The port has one timer with three uses: the timer list while connected or with many acceptors,
// the time limit of a connect, and that of a single acceptor. The state decides which one has run
// out.
static void tcp_inet_timeout(QmbDrvData data)
{
    TcpDescriptor* desc = (TcpDescriptor*)data;
    InetDescriptor* d = &desc->inet;
    int state = d->state;
    if ((state & INET_F_MULTI_CLIENT) || IS_CONNECTED(d)) {
        fire_multi_timers(desc);
    } else if ((state & INET_STATE_CONNECTING) == INET_STATE_CONNECTING) {
        // A connect that timed out is given up by closing the socket, whereas an accept that timed
        // out, below, leaves the socket listening.
        tcp_desc_close(desc);
        async_error_am(d, inet_atoms.timeout);
    } else if (state == INET_STATE_ACCEPTING) {
        sock_select(d, QMB_DRV_READ, 0);
        if (d->op_head)
            driver_demonitor_process(d->port, &d->op_head->monitor);
        d->state = INET_STATE_LISTENING;
        async_error_am(d, inet_atoms.timeout);
    }
}

// An acceptor died while waiting. It is removed without an answer, along with its timer, and the
// socket goes back to LISTENING if nobody else waits. The monitor has already fired, so it is not
// dropped here.
static void tcp_inet_process_exit(QmbDrvData data, QmbDrvMonitor* monitor)
{
    TcpDescriptor* desc = (TcpDescriptor*)data;
    InetDescriptor* d = &desc->inet;
    INET_DBG(d, "tcp_inet_process_exit -> entry with\r\n   who: %T\r\n",
             (unsigned long)driver_get_monitored_process(d->port, monitor));
    if (d->state == INET_STATE_MULTI_ACCEPTING) {
        if (InetMultiAccept* m = multi_unlink(desc, 0, monitor)) {
            if (m->timer)
                remove_multi_timer(desc, m->timer);
            driver_free(m);
            multi_became_empty(desc);
        }
    } else if (d->state == INET_STATE_ACCEPTING) {
        int id, req, timeout;
        QmbDrvTermData caller;
        deq_async_w_tmo(d, &id, &caller, &req, &timeout, nullptr);
        driver_cancel_timer(d->port);
        sock_select(d, QMB_DRV_READ, 0);
        d->state = INET_STATE_LISTENING;
    }
    INET_DBG(d, "tcp_inet_process_exit -> done");
}

static const InetCtlEntry tcp_requests[] = {
    {INET_REQ_OPEN, tcp_ctl_open},       {INET_REQ_CLOSE, tcp_ctl_close},   {INET_REQ_CONNECT, tcp_ctl_connect},
    {INET_REQ_FDOPEN, tcp_ctl_fdopen},   {INET_REQ_ACCEPT, tcp_ctl_accept}, {INET_REQ_LISTEN, tcp_ctl_listen},
    {INET_REQ_RECV, tcp_ctl_recv},       {INET_REQ_UNRECV, tcp_ctl_unrecv}, {INET_REQ_SHUTDOWN, tcp_ctl_shutdown},
    {INET_REQ_SENDFILE, tcp_ctl_sendfile},
};

static QmbDrvSSizeT tcp_inet_ctl(QmbDrvData data, unsigned int command, char* buf, QmbDrvSizeT len, char** rbuf,
                                 QmbDrvSizeT rsize)
{
    // The count is worked out from the array, so a row added to tcp_requests is found without a
    // change here.
    return inet_dispatch((InetDescriptor*)data, tcp_requests, (int)(sizeof tcp_requests / sizeof *tcp_requests),
                         command, buf, len, rbuf, rsize, "tcp_inet_ctl");
}

static int tcp_inet_init(void) { return 0; }

// The entry is filled by position, so the nullptr slots must stay to keep the later callbacks in
// their places.
QmbDrvEntry tcp_inet_driver_entry = {
    tcp_inet_init,
    tcp_inet_start,
    tcp_inet_stop,
    tcp_inet_command,
    tcp_inet_drv_input,
    tcp_inet_drv_output,
    "tcp_inet",
    nullptr,
    nullptr,
    tcp_inet_ctl,
    tcp_inet_timeout,
    tcp_inet_commandv,
    nullptr,
    tcp_inet_flush,
    nullptr,
    nullptr,
    (int)QMB_DRV_EXTENDED_MARKER,
    QMB_DRV_EXTENDED_MAJOR_VERSION,
    QMB_DRV_EXTENDED_MINOR_VERSION,
    QMB_DRV_FLAG_PORT_LOCKING | QMB_DRV_FLAG_SOFT_BUSY,
    nullptr,
    tcp_inet_process_exit,
    stop_select_close,
    inet_emergency_close,
};

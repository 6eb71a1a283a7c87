// tcp_inet sending: port commands written straight to the socket while the
// port's output queue is empty and queued otherwise; the queue written on
// writability; the busy port between the high and the low watermark, with
// the send timeout; delayed sending; SHUTDOWN after the queue drained;
// SENDFILE after the queued data; write errors.
#include <sys/sendfile.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "drivers/common/qrts_inet_int.h"
#include "drux/port/qrts_packet_parser.h"
#include "sys/posix/qrts_exit.h"

// The framing header of a command of len bytes: its length.
static int packet_header(TcpDescriptor* desc, char* h, QmbDrvSizeT len)
{
    // len is the payload size alone, since tcp_sendv asks for the header before adding it to
    // ev->size. Types other than these three yield 0, and tcp_sendv then leaves element 0
    // untouched.
    switch (desc->inet.htype) {
    case PACKET_1:
        h[0] = (char)len;
        return 1;
    case PACKET_2:
        put_int16((uint16_t)len, h);
        return 2;
    case PACKET_4:
        put_int32((uint32_t)len, h);
        return 4;
    default:
        return 0;
    }
}

// Data was queued: replies ok while the queue stays below the high
// watermark, else makes the port busy and leaves the reply for later.
static void queued_reply(TcpDescriptor* desc, QmbDrvSizeT before, QmbDrvSizeT added)
{
    InetDescriptor* d = &desc->inet;
    // Reaching the mark already counts as busy: with a high watermark of 8192 and 8000 bytes
    // queued, adding 100 is answered at once, while adding 192 is not.
    if (before + added < (QmbDrvSizeT)desc->high_watermark) {
        inet_reply_ok(d);
        return;
    }
    // A timeout of 0 never waits: the caller gets the timeout error and the port does not turn
    // busy, yet the bytes stay queued and are still written.
    if (desc->send_timeout == 0) {
        inet_reply_error_am(d, inet_atoms.timeout);
        return;
    }
    d->state |= INET_F_BUSY;
    set_busy_port(d->port, 1);
    // No reply goes out here. release_if_low sends the ok once enough has drained,
    // tcp_inet_send_timeout sends the error if the timer wins, and tcp_send_error covers a failing
    // socket. With -1 there is no timer, so the caller waits without limit.
    if (desc->send_timeout != -1) {
        desc->busy_on_send = 1;
        add_multi_timer(desc, d->caller, desc->send_timeout, tcp_inet_send_timeout);
    }
}

// Writes what the socket takes of the vector; the rest goes to the queue.
// The vector's first element may be the framing header.
static void send_vector(TcpDescriptor* desc, QmbIOVec* ev, QmbDrvSizeT skip)
{
    InetDescriptor* d = &desc->inet;
    QmbDrvSizeT total = ev->size;
    // While the port is ignored nothing touches the socket and no write interest is requested;
    // INET_IGNORED_WRITE records that output is waiting.
    if (d->iflags & INET_IGNORED) {
        d->iflags |= INET_IGNORED_WRITE;
        driver_enqv(d->port, ev, skip);
        inet_reply_ok(d);
        return;
    }
    ssize_t n = 0;
    if (!(desc->tcp_add_flags & TCP_ADDF_DELAY_SEND)) {
        // A vector longer than inet_iov_max is written only in part. The byte count then falls
        // short of total, so the remainder takes the same path as a short write.
        int cnt = ev->vsize < inet_iov_max ? ev->vsize : inet_iov_max;
        do
            n = writev(d->s, ev->iov, cnt);
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            int err = errno;
            // A full socket buffer is no error: n becomes 0 and the whole vector is queued.
            if (err != EAGAIN && err != EWOULDBLOCK) {
                // EPIPE without a write shutdown of our own means the peer dropped the connection,
                // so it is turned into ECONNRESET, the one error tcp_send_error can show by name.
                if (err == EPIPE && !(desc->tcp_add_flags & TCP_ADDF_SHUTDOWN_WR_DONE))
                    err = ECONNRESET;
                tcp_send_error(desc, err);
                return;
            }
            n = 0;
        }
        if ((QmbDrvSizeT)n == total) {
            inet_reply_ok(d);
            return;
        }
    }
    // Skips what the socket took: of 100 bytes with 60 written, the last 40 are queued.
    driver_enqv(d->port, ev, (QmbDrvSizeT)n + skip);
    // With delayed sending a zero timer starts the write instead of the socket. Commands arriving
    // before it fires find a non-empty queue and are appended, so they go out together.
    if (desc->tcp_add_flags & TCP_ADDF_DELAY_SEND)
        add_multi_timer(desc, d->caller, 0, tcp_inet_delay_send);
    else
        sock_select(d, QMB_DRV_WRITE, 1);
    inet_reply_ok(d);
}

// Common path of both command entry points: frames the data, then picks the queue or a direct
// write. The caller must supply an empty element 0 whenever the packet type has a header.
static void tcp_sendv(TcpDescriptor* desc, QmbIOVec* ev)
{
    InetDescriptor* d = &desc->inet;
    char h[4];
    int hlen = packet_header(desc, h, ev->size);
    inet_output_count(d, (uint64_t)(ev->size + hlen));
    // The header goes into element 0, which the runtime leaves empty.
    if (hlen > 0) {
        // Overwriting a non-empty element would lose payload, so such a vector is refused before
        // anything is sent or queued.
        if (ev->vsize == 0 || ev->iov[0].iov_len != 0) {
            inet_reply_error_am(d, inet_atoms.einval);
            return;
        }
        ev->iov[0].iov_base = h;
        ev->iov[0].iov_len = (size_t)hlen;
        ev->size += hlen;
    }
    QmbDrvSizeT qsz = driver_sizeq(d->port);
    // Writing directly now would let this data overtake bytes already queued. During a sendfile
    // the queue may be empty while the file is still going out, hence the separate flag test.
    if ((desc->tcp_add_flags & TCP_ADDF_SENDFILE) || qsz > 0) {
        driver_enqv(d->port, ev, 0);
        queued_reply(desc, qsz, ev->size);
        return;
    }
    // Only an empty command without a header gets here; with a header the size is at least 1 and
    // the header is sent.
    if (ev->size == 0) {
        inet_reply_ok(d);
        return;
    }
    send_vector(desc, ev, 0);
}

// Entry for flat buffers. After inet_init_caller has taken its prefix, the rest is wrapped as a
// two-element vector so that tcp_sendv can treat it like any other.
void tcp_inet_command(QmbDrvData data, char* buf, QmbDrvSizeT len)
{
    TcpDescriptor* desc = (TcpDescriptor*)data;
    InetDescriptor* d = &desc->inet;
    INET_DBG(d, "tcp_inet_command -> entry");
    if (inet_init_caller(d, &buf, &len) < 0) {
        driver_failure_posix(d->port, EINVAL);
        return;
    }
    if (!IS_CONNECTED(d)) {
        inet_reply_error(d, ENOTCONN);
        return;
    }
    // Element 0 is left empty as the slot for the framing header.
    SysIOVec iov[2] = {{nullptr, 0}, {buf, (size_t)len}};
    QmbDrvBinary* binv[2] = {nullptr, nullptr};
    QmbIOVec ev = {2, (size_t)len, iov, binv};
    tcp_sendv(desc, &ev);
    INET_DBG(d, "tcp_inet_command -> done");
}

// Takes the reply-reference prefix off the front of a vector.
static int vector_init_caller(InetDescriptor* d, QmbIOVec* ev)
{
    char prefix[2 + 256];
    QmbDrvSizeT have = driver_vec_to_buf(ev, prefix, sizeof prefix);
    char* p = prefix;
    QmbDrvSizeT len = have;
    // For a local caller the vector is left as it is. Otherwise it starts with a two-byte length n
    // and n bytes of reference, which must be removed before the payload is framed.
    if (!is_local_pid(driver_caller(d->port)))
        return inet_init_caller(d, &p, &len);
    if (have < 2)
        return -1;
    unsigned n = get_int16(prefix);
    // For example, n = 300 needs 302 bytes, more than the 258 that prefix holds.
    if (2 + n > (unsigned)sizeof prefix) {
        // A long reference: gather it whole.
        char* all = (char*)inet_alloc(2 + n);
        QmbDrvSizeT got = driver_vec_to_buf(ev, all, 2 + n);
        p = all;
        len = got;
        int r = inet_init_caller(d, &p, &len);
        driver_free(all);
        if (r < 0)
            return -1;
    } else if (inet_init_caller(d, &p, &len) < 0) {
        return -1;
    }
    // Skip 2 + n bytes of the vector.
    size_t skip = 2 + n;
    ev->size -= skip;
    // Elements are shortened in place and never removed, so indices stay valid. With n = 10, skip
    // is 12, and lengths 0, 5, 100 become 0, 0, 93.
    for (int i = 0; i < ev->vsize && skip > 0; i++) {
        size_t take = ev->iov[i].iov_len < skip ? ev->iov[i].iov_len : skip;
        ev->iov[i].iov_base = (char*)ev->iov[i].iov_base + take;
        ev->iov[i].iov_len -= take;
        skip -= take;
    }
    return 0;
}

void tcp_inet_commandv(QmbDrvData data, QmbIOVec* ev)
{
    TcpDescriptor* desc = (TcpDescriptor*)data;
    InetDescriptor* d = &desc->inet;
    if (vector_init_caller(d, ev) < 0) {
        driver_failure_posix(d->port, EINVAL);
        return;
    }
    if (!IS_CONNECTED(d)) {
        // An earlier send error had no local caller to answer, so tcp_send_error left this flag.
        // It is cleared on use: this send learns why the connection ended, and later ones get
        // ENOTCONN.
        if (desc->tcp_add_flags & TCP_ADDF_DELAYED_CLOSE_SEND) {
            desc->tcp_add_flags &= ~TCP_ADDF_DELAYED_CLOSE_SEND;
            if (desc->tcp_add_flags & TCP_ADDF_DELAYED_ECONNRESET)
                inet_reply_error_am(d, inet_atoms.econnreset);
            else
                inet_reply_error_am(d, inet_atoms.closed);
        } else {
            inet_reply_error(d, ENOTCONN);
        }
        return;
    }
    // A requested write shutdown is still waiting for the queue, so no new data may join it. EPIPE
    // is passed unconverted and is therefore reported as closed.
    if (desc->tcp_add_flags & (TCP_ADDF_PENDING_SHUT_WR | TCP_ADDF_PENDING_SHUT_RDWR)) {
        tcp_send_error(desc, EPIPE);
        return;
    }
    // Element 0 must be free for the header: the runtime leaves it empty,
    // but the reference prefix may have been taken from it, leaving it
    // empty too.
    tcp_sendv(desc, ev);
}

// --- the queue

static void tcp_shutdown_async(TcpDescriptor* desc)
{
    if (!(desc->tcp_add_flags & (TCP_ADDF_PENDING_SHUT_WR | TCP_ADDF_PENDING_SHUT_RDWR)))
        return;
    int how = desc->tcp_add_flags & TCP_ADDF_PENDING_SHUT_WR ? SHUT_WR : SHUT_RDWR;
    // Cleared before the call so that the shutdown is attempted once, whatever its outcome.
    desc->tcp_add_flags &= ~(TCP_ADDF_PENDING_SHUT_WR | TCP_ADDF_PENDING_SHUT_RDWR);
    if (shutdown(desc->inet.s, how) == 0)
        desc->tcp_add_flags |= TCP_ADDF_SHUTDOWN_WR_DONE;
    else
        tcp_send_error(desc, errno);
}

// Runs when nothing is left to write. Write interest goes first, or an idle writable socket would
// keep waking the driver; the shutdown goes last because its failure can close the descriptor.
static void queue_drained(TcpDescriptor* desc)
{
    sock_select(&desc->inet, QMB_DRV_WRITE, 0);
    send_empty_out_q_msgs(&desc->inet);
    tcp_shutdown_async(desc);
}

// Sends the ok that queued_reply held back. Waiting for the low mark rather than the high one
// keeps the port from flipping between busy and free on every write.
static void release_if_low(TcpDescriptor* desc)
{
    InetDescriptor* d = &desc->inet;
    if ((d->state & INET_F_BUSY) && driver_sizeq(d->port) <= (QmbDrvSizeT)desc->low_watermark) {
        tcp_release_busy(desc);
        inet_reply_ok(d);
    }
}

static int tcp_inet_sendfile(TcpDescriptor* desc);

// Writes the queue until it is empty or the socket is full. Returns 0 in both cases and -1 once
// tcp_send_error has dealt with a failure, after which the descriptor should not be used for
// output.
int tcp_inet_output(TcpDescriptor* desc)
{
    InetDescriptor* d = &desc->inet;
    if (!IS_CONNECTED(d)) {
        sock_select(d, QMB_DRV_WRITE, 0);
        return 0;
    }
    // Only the sendfile code knows how many queued bytes precede the file; writing the queue from
    // here could put later data ahead of it.
    if (desc->tcp_add_flags & TCP_ADDF_SENDFILE)
        return tcp_inet_sendfile(desc);
    for (;;) {
        int vsize;
        SysIOVec* iov = driver_peekq(d->port, &vsize);
        if (!iov || vsize == 0) {
            queue_drained(desc);
            return 0;
        }
        if (vsize > inet_iov_max)
            vsize = inet_iov_max;
        ssize_t n;
        do
            n = writev(d->s, iov, vsize);
        while (n < 0 && errno == EINTR);
        // A zero result says nothing about progress, so the first non-empty element is sent alone,
        // to get either a byte count or an errno for the checks below.
        if (n == 0) {
            for (int i = 0; i < vsize; i++)
                if (iov[i].iov_len > 0) {
                    size_t len = iov[i].iov_len > 0x7FFFFFFF ? 0x7FFFFFFF : iov[i].iov_len;
                    n = send(d->s, iov[i].iov_base, len, 0);
                    break;
                }
        }
        if (n < 0) {
            int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
                // Delayed data was queued without asking for write interest, so it is requested
                // here once the socket is full. On the ordinary path send_vector has already done
                // so.
                if (desc->tcp_add_flags & TCP_ADDF_DELAY_SEND)
                    sock_select(d, QMB_DRV_WRITE, 1);
                return 0;
            }
            if (err == EPIPE && !(desc->tcp_add_flags & TCP_ADDF_SHUTDOWN_WR_DONE))
                err = ECONNRESET;
            return tcp_send_error(desc, err);
        }
        driver_deq(d->port, n);
        // Checked after each write, so a blocked sender resumes as soon as the low mark is
        // reached, not only when the queue is empty.
        release_if_low(desc);
    }
}

int tcp_inet_delay_send(TcpDescriptor* desc, QmbDrvTermData) { return tcp_inet_output(desc) < 0 ? -1 : 0; }

// Ends the wait begun in queued_reply. The queued bytes are kept and still go out, unless
// send_timeout_close asks for the connection to be closed; -1 then tells that the descriptor was
// closed.
int tcp_inet_send_timeout(TcpDescriptor* desc, QmbDrvTermData)
{
    InetDescriptor* d = &desc->inet;
    d->state &= ~INET_F_BUSY;
    desc->busy_on_send = 0;
    set_busy_port(d->port, 0);
    inet_reply_error_am(d, inet_atoms.timeout);
    if (desc->send_timeout_close) {
        tcp_desc_close(desc);
        return -1;
    }
    return 0;
}

// Common end of a failed write. An active socket is told by messages; a passive one gets flags
// that let the next send or receive report the cause. The result is -1 on each path, so callers
// can return it directly.
int tcp_send_error(TcpDescriptor* desc, int err)
{
    InetDescriptor* d = &desc->inet;
    bool show = err == ECONNRESET && (desc->tcp_add_flags & TCP_ADDF_SHOW_ECONNRESET);
    QmbDrvTermData reason = show ? inet_atoms.econnreset : inet_atoms.closed;
    if (d->state & INET_F_BUSY)
        tcp_release_busy(desc);
    if (d->active) {
        if (show)
            tcp_error_message(desc, inet_atoms.econnreset);
        tcp_send_closed(desc);
        // During a sendfile there is no send command to answer; sendfile_failed has already sent
        // its own message.
        if (!(desc->tcp_add_flags & TCP_ADDF_SENDFILE))
            inet_reply_error_am(d, reason);
        if (d->exitf)
            driver_exit(d->port, 0);
        else
            tcp_desc_close(desc);
    } else {
        tcp_close_check(desc);
        if (!is_local_pid(d->caller))
            desc->tcp_add_flags |= TCP_ADDF_DELAYED_CLOSE_SEND;
        else if (!(desc->tcp_add_flags & TCP_ADDF_SENDFILE))
            inet_reply_error_am(d, reason);
        tcp_desc_close(desc);
        desc->tcp_add_flags |= TCP_ADDF_DELAYED_CLOSE_RECV;
        if (show)
            desc->tcp_add_flags |= TCP_ADDF_DELAYED_ECONNRESET;
    }
    return -1;
}

// --- shutdown

QmbDrvSSizeT tcp_ctl_shutdown(InetDescriptor* d, char* buf, QmbDrvSizeT len, char** rbuf, QmbDrvSizeT rsize)
{
    TcpDescriptor* desc = (TcpDescriptor*)d;
    if (!IS_CONNECTED(d))
        return ctl_error(ENOTCONN, rbuf, rsize);
    if (len != 1)
        return ctl_error(EINVAL, rbuf, rsize);
    int how = buf[0];
    static const char* const names[] = {"read", "write", "read_write"};
    INET_DBG(d, "tcp_inet_ctl(shutdown) -> how: %s (%d)", how >= 0 && how <= 2 ? names[how] : "?", how);
    // Closing the write side now would cut off queued bytes. The request is noted and answered ok,
    // and tcp_shutdown_async performs it after the drain; a failure then surfaces through
    // tcp_send_error, not through this reply. Shutting down reading alone need not wait.
    if (how != 0 && driver_sizeq(d->port) > 0) {
        desc->tcp_add_flags |= how == 1 ? TCP_ADDF_PENDING_SHUT_WR : TCP_ADDF_PENDING_SHUT_RDWR;
        return ctl_ok(rbuf, rsize);
    }
    if (shutdown(d->s, how) < 0)
        return ctl_error(errno, rbuf, rsize);
    if (how != 0)
        desc->tcp_add_flags |= TCP_ADDF_SHUTDOWN_WR_DONE;
    return ctl_ok(rbuf, rsize);
}

// --- sendfile

void tcp_inet_stop_sendfile(TcpDescriptor* desc)
{
    if (desc->tcp_add_flags & TCP_ADDF_SENDFILE) {
        desc->tcp_add_flags &= ~TCP_ADDF_SENDFILE;
        close(desc->sendfile.dup_fd);
        INET_DBG(&desc->inet, "tcp_inet_stop -> SENDFILE dup closed %d", desc->sendfile.dup_fd);
        desc->sendfile.dup_fd = -1;
    }
}

// Builds {sendfile, Port, {error, Reason}}. The 12 counts array words: four tagged values and two
// tuple markers, two words each.
int tcp_sendfile_error_message(TcpDescriptor* desc, QmbDrvTermData reason)
{
    QmbDrvTermData spec[] = {DRV_TERM_ATOM,  inet_atoms.sendfile, DRV_TERM_PORT,  desc->inet.dport,
                             DRV_TERM_ATOM,  inet_atoms.error,    DRV_TERM_ATOM,  reason,
                             DRV_TERM_TUPLE, 2,                   DRV_TERM_TUPLE, 3};
    return driver_output_term(desc->inet.port, spec, 12);
}

// The order matters: the message uses the original error, before EPIPE is converted, and the
// SENDFILE flag stays set through tcp_send_error so that no extra send reply goes out.
static int sendfile_failed(TcpDescriptor* desc, int err)
{
    tcp_sendfile_error_message(desc, err == EPIPE || err == ECONNRESET || err == ENOTCONN ? inet_atoms.closed
                                                                                           : inet_errno_atom(err));
    if (err == EPIPE && !(desc->tcp_add_flags & TCP_ADDF_SHUTDOWN_WR_DONE))
        err = ECONNRESET;
    tcp_send_error(desc, err);
    tcp_inet_stop_sendfile(desc);
    return -1;
}

// Writes the queued bytes that came before the file, then the file.
// 0: done or waiting for writability; -1: failed.
static int tcp_inet_sendfile(TcpDescriptor* desc)
{
    InetDescriptor* d = &desc->inet;
    while (desc->sendfile.ioq_skip > 0) {
        int vsize;
        SysIOVec* iov = driver_peekq(d->port, &vsize);
        if (!iov || vsize == 0)
            qrts_exit(QRTS_EXIT_ABORT, "%s:%d:%s(): Internal error: %s\n", "drivers/common/inet_drv", __LINE__,
                      "tcp_inet_sendfile", "ioq empty when sendfile.ioq_skip > 0");
        // Never sends past the boundary: with ioq_skip 100 and elements of 60 and 70 bytes, 60 go
        // out, then 40, and the last 30 wait until after the file.
        size_t len = iov[0].iov_len < desc->sendfile.ioq_skip ? iov[0].iov_len : desc->sendfile.ioq_skip;
        ssize_t n = send(d->s, iov[0].iov_base, len, 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return 0;
            if (errno == EINTR)
                continue;
            return sendfile_failed(desc, errno);
        }
        driver_deq(d->port, n);
        desc->sendfile.ioq_skip -= (uint64_t)n;
    }
    while (desc->sendfile.length > 0) {
        // Limits a single call to 1073741823 bytes; 3000000000 bytes take at least three calls.
        size_t chunk = desc->sendfile.length > 0x3FFFFFFF ? 0x3FFFFFFF : (size_t)desc->sendfile.length;
        // sendfile advances this local copy; the stored offset moves by n below, together with the
        // two counters, so a later call resumes at the right place.
        off_t offset = (off_t)desc->sendfile.offset;
        ssize_t n = sendfile(d->s, desc->sendfile.dup_fd, &offset, chunk);
        if (n > 0) {
            desc->sendfile.offset += n;
            desc->sendfile.bytes_sent += (uint64_t)n;
            desc->sendfile.length -= (uint64_t)n;
            continue;
        }
        // The file was shorter than requested. This counts as success, and the final message
        // carries the bytes really sent.
        if (n == 0) {
            desc->sendfile.length = 0;  // the end of the file
            break;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        return sendfile_failed(desc, errno);
    }
    // The flag must be down before queue_drained, whose pending shutdown may fail and enter
    // tcp_send_error, which behaves differently during a sendfile.
    tcp_inet_stop_sendfile(desc);
    release_if_low(desc);
    // Data queued behind the file may remain; write interest then stays on and tcp_inet_output
    // writes it next.
    if (driver_sizeq(d->port) == 0)
        queue_drained(desc);
    uint64_t sent = desc->sendfile.bytes_sent;
    // Builds {sendfile, Port, {ok, Low, High}}, the count split into 32-bit halves: 5368709120
    // bytes give Low 1073741824 and High 1.
    QmbDrvTermData spec[] = {DRV_TERM_ATOM, inet_atoms.sendfile, DRV_TERM_PORT,  d->dport,
                             DRV_TERM_ATOM, inet_atoms.ok,       DRV_TERM_UINT,  (QmbDrvTermData)(uint32_t)sent,
                             DRV_TERM_UINT, (QmbDrvTermData)(uint32_t)(sent >> 32),
                             DRV_TERM_TUPLE, 3,                  DRV_TERM_TUPLE, 3};
    driver_output_term(d->port, spec, (int)(sizeof spec / sizeof *spec));
    return 0;
}

// Starts a sendfile from a 20-byte request: descriptor (4), offset (8) and length (8), the 64-bit
// values with their high half first. One transfer runs at a time; a second is refused with EINVAL.
QmbDrvSSizeT tcp_ctl_sendfile(InetDescriptor* d, char* buf, QmbDrvSizeT len, char** rbuf, QmbDrvSizeT rsize)
{
    TcpDescriptor* desc = (TcpDescriptor*)d;
    if (len != 20)
        return ctl_error(EINVAL, rbuf, rsize);
    if (!IS_CONNECTED(d))
        return ctl_error(ENOTCONN, rbuf, rsize);
    if (desc->tcp_add_flags & TCP_ADDF_SENDFILE)
        return ctl_error(EINVAL, rbuf, rsize);
    int fd = (int)get_int32(buf);
    // The driver holds its own duplicate, so the transfer survives the caller closing its
    // descriptor; tcp_inet_stop_sendfile closes the duplicate.
    int dup_fd = dup(fd);
    if (dup_fd < 0)
        return ctl_error(errno, rbuf, rsize);
    INET_DBG(d, "tcp_inet_ctl(sendfile) -> dup: %d", dup_fd);
    desc->sendfile.dup_fd = dup_fd;
    desc->sendfile.offset = (int64_t)(((uint64_t)get_int32(buf + 4) << 32) | get_int32(buf + 8));
    desc->sendfile.length = ((uint64_t)get_int32(buf + 12) << 32) | get_int32(buf + 16);
    desc->sendfile.bytes_sent = 0;
    // Fixes the file's place in the stream: what is queued now goes before it, what is queued
    // later goes after.
    desc->sendfile.ioq_skip = (uint64_t)driver_sizeq(d->port);
    desc->tcp_add_flags |= TCP_ADDF_SENDFILE;
    // The first attempt is made at once. Only a transfer still unfinished needs write interest;
    // completion and failure are reported by message, so the control reply is ok either way.
    if (tcp_inet_sendfile(desc) == 0 && (desc->tcp_add_flags & TCP_ADDF_SENDFILE))
        sock_select(d, QMB_DRV_WRITE, 1);
    return ctl_ok(rbuf, rsize);
}

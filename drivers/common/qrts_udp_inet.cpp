// udp_inet: datagram sockets. Each port command sends one datagram to the
// address it carries (or to the connected peer); datagrams received come
// with their source address, as messages while active or as the answer to
// a RECV while passive, with their ancillary data (TOS, traffic class,
// TTL) when the port asked for it.
//
// A datagram buffer holds INET_UDP_ADDR_ROOM bytes for the encoded source
// address and then bufsz bytes for the datagram; after a read the address
// is written just before the data, so [address, data] is contiguous.
#include <cerrno>
#include <cstring>

#include "drivers/common/qrts_inet_int.h"

// A socket address of 16 zero bytes; connect(2) with it and length 2
// dissolves a datagram socket's association.
static struct sockaddr unspecified_address;

static int udp_inet_init(void)
{
    memset(&unspecified_address, 0, sizeof unspecified_address);
    return 0;
}

// Allocates the descriptor through inet_start with the size of the larger UdpDescriptor. The
// callbacks cast the same pointer to UdpDescriptor or to InetDescriptor, so the inet part has to
// stay at the start of the struct. read_packets caps how many datagrams an active port takes per
// readiness event.
static QmbDrvData udp_inet_start(QmbDrvPort port, char*, QmbDrvOpenOpts*)
{
    UdpDescriptor* desc = (UdpDescriptor*)inet_start(port, sizeof(UdpDescriptor), IPPROTO_UDP);
    desc->read_packets = 5;
    return (QmbDrvData)desc;
}

// Requests still waiting are answered with closed while the descriptor can still be used;
// inet_stop comes last because nothing here may touch desc after it.
static void udp_inet_stop(QmbDrvData data)
{
    UdpDescriptor* desc = (UdpDescriptor*)data;
    if (desc->i_buf)
        release_buffer(desc->i_buf);
    desc->i_buf = nullptr;
    async_error_am_all(&desc->inet, inet_atoms.closed);
    inet_stop(&desc->inet);
}

// Maps the type byte of OPEN to a socket type; -1 marks an unknown code, which udp_ctl_open
// answers with einval.
static int type_of_code(int code)
{
    return code == INET_TYPE_STREAM ? SOCK_STREAM : code == INET_TYPE_DGRAM ? SOCK_DGRAM : -1;
}

// The request is exactly three bytes: address family, socket type and protocol. Each is checked
// before a socket is made, so a bad request leaves the descriptor as it was.
static QmbDrvSSizeT udp_ctl_open(InetDescriptor* d, char* buf, QmbDrvSizeT len, char** rbuf, QmbDrvSizeT rsize)
{
    if (len != 3)
        return ctl_xerror("einval", rbuf, rsize);
    int domain = buf[0] == INET_AF_INET    ? AF_INET
                 : buf[0] == INET_AF_INET6 ? AF_INET6
                 : buf[0] == INET_AF_LOCAL ? AF_UNIX
                                           : -1;
    if (domain < 0)
        return ctl_xerror("eafnosupport", rbuf, rsize);
    int type = type_of_code(buf[1]);
    if (type < 0)
        return ctl_xerror("einval", rbuf, rsize);
    int protocol;
    switch (buf[2]) {
    // Protocol 0 leaves the choice to the system, which takes the default for the family and type.
    case 0:
        protocol = 0;
        break;
    case 2:
        protocol = IPPROTO_UDP;
        break;
    case 3:
        protocol = 132;  // sctp
        break;
    default:
        return ctl_xerror("eprotonosupport", rbuf, rsize);
    }
    QmbDrvSSizeT r = inet_ctl_open(d, domain, type, protocol, rbuf, rsize);
    // The state, not r, tells whether there is a socket now, since r only describes the reply. A
    // port that is already active must be selected here, or no readiness event would start its
    // first read.
    if (d->state != INET_STATE_CLOSED && d->active)
        sock_select(d, QMB_DRV_READ, 1);
    return r;
}

// Takes over an existing descriptor; as after OPEN, an active port has to be selected for reading
// at once.
static QmbDrvSSizeT udp_ctl_fdopen(InetDescriptor* d, char* buf, QmbDrvSizeT len, char** rbuf, QmbDrvSizeT rsize)
{
    QmbDrvSSizeT r = inet_ctl_fdopen(d, buf, len, rbuf, rsize);
    if (IS_OPEN(d) && d->active)
        sock_select(d, QMB_DRV_READ, 1);
    return r;
}

static QmbDrvSSizeT udp_ctl_close(InetDescriptor* d, char*, QmbDrvSizeT, char** rbuf, QmbDrvSizeT rsize)
{
    inet_close(d);
    return ctl_ok(rbuf, rsize);
}

// Clearing INET_F_ACTIVE makes packet_inet_command use the address in each command again, and
// packet_inet_input take the source from each datagram instead of from d->remote. The result of
// connect is ignored, so the flag is cleared in either case.
static void dissolve(InetDescriptor* d)
{
    connect(d->s, &unspecified_address, 2);
    d->state &= ~INET_F_ACTIVE;
}

// An empty request disconnects. Otherwise four bytes are skipped unread and the peer's encoded
// address follows, so the shortest request accepted is six bytes: those four and two of address.
static QmbDrvSSizeT udp_ctl_connect(InetDescriptor* d, char* buf, QmbDrvSizeT len, char** rbuf, QmbDrvSizeT rsize)
{
    if (!IS_OPEN(d))
        return ctl_xerror("exbadport", rbuf, rsize);
    if (len == 0) {
        dissolve(d);
        return ctl_ok(rbuf, rsize);
    }
    if (len < 6)
        return ctl_error(EINVAL, rbuf, rsize);
    buf += 4;
    len -= 4;
    socklen_t sz;
    if (const char* e = inet_set_address(d->sfamily, &d->remote, &buf, &len, &sz))
        return ctl_xerror(e, rbuf, rsize);
    if (connect(d->s, &d->remote.sa, sz) < 0) {
        // errno is saved first because dissolve calls connect again and may overwrite it.
        // d->remote already holds the new address at this point, so the flag must not stay set
        // from an earlier association.
        int err = errno;
        dissolve(d);
        return ctl_error(err, rbuf, rsize);
    }
    // This flag means that the socket has a peer. It is separate from d->active, which says
    // whether datagrams are delivered as messages without a RECV.
    d->state |= INET_F_ACTIVE;
    return ctl_ok(rbuf, rsize);
}

static int packet_inet_input(UdpDescriptor* desc);

// Handles RECV on a passive port. Of the eight bytes only the first four are read: the timeout in
// milliseconds, with -1 for no limit. The reply carries just the two-byte request id; the
// datagram, an error or the timeout comes separately as the asynchronous answer to that id.
static QmbDrvSSizeT udp_ctl_recv(InetDescriptor* d, char* buf, QmbDrvSizeT len, char** rbuf, QmbDrvSizeT rsize)
{
    UdpDescriptor* desc = (UdpDescriptor*)d;
    if (!IS_OPEN(d))
        return ctl_xerror("exbadport", rbuf, rsize);
    if (len != 8 || d->active)
        return ctl_error(EINVAL, rbuf, rsize);
    int timeout = (int)get_int32(buf);
    char id[2];
    // The request is queued before the read because udp_deliver takes it off the queue to learn
    // whom to answer.
    if (enq_async(d, id, INET_REQ_UDP_RECV, timeout, nullptr) < 0)
        return ctl_error(EALREADY, rbuf, rsize);
    // A datagram that is already waiting is delivered inside this call and needs no timer. When
    // none was delivered, op_head shows whether the request is still queued: a read that ended in
    // an error may have answered it already, and a timer would then fire for nothing.
    if (packet_inet_input(desc) <= 0 && timeout != -1 && d->op_head)
        driver_set_timer(d->port, (unsigned long)timeout);
    return ctl_reply(1, id, 2, rbuf, rsize);
}

// Read selection ends first, so a datagram that comes after the timeout stays in the socket for
// the next RECV instead of arriving with no request to answer.
static void packet_inet_timeout(QmbDrvData data)
{
    InetDescriptor* d = (InetDescriptor*)data;
    INET_DBG(d, "packet_inet_timeout -> entry");
    sock_select(d, QMB_DRV_READ, 0);
    async_error_am(d, inet_atoms.timeout);
}

// --- sending

// The ancillary items of a send as control messages; the length used, or
// -1 for a bad item.
static int build_cmsgs(const char* items, uint32_t alen, char* cbuf, size_t csize)
{
    size_t used = 0;
    // Each item is five bytes, a code and a 32-bit value. With alen 10 the loop runs at 0 and 5
    // and ends; with alen 7 it finds two bytes left at 5 and returns -1.
    for (uint32_t at = 0; at < alen; at += 5) {
        if (alen - at < 5)
            return -1;
        int level, type;
        switch (items[at]) {
        case 9:
            level = IPPROTO_IP;
            type = IP_TOS;
            break;
        case 41:
            level = IPPROTO_IPV6;
            type = IPV6_TCLASS;
            break;
        case 46:
            level = IPPROTO_IP;
            type = IP_TTL;
            break;
        default:
            return -1;
        }
        // CMSG_SPACE includes the padding that aligns the next header, while cmsg_len below leaves
        // it out. Where one message takes 24 bytes, as on 64-bit Linux, the caller's buffer holds
        // 48: used goes 0, 24, 48, and a third item is refused.
        if (used + CMSG_SPACE(sizeof(int)) > csize)
            return -1;
        struct cmsghdr* c = (struct cmsghdr*)(cbuf + used);
        c->cmsg_level = level;
        c->cmsg_type = type;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        int v = (int)get_int32(items + at + 1);
        memcpy(CMSG_DATA(c), &v, sizeof v);
        used += CMSG_SPACE(sizeof(int));
    }
    return (int)used;
}

// The command holds, in order, the caller prefix, the destination address, a four-byte length of
// the ancillary items, the items, and the data. Each step moves buf and len past what it read, so
// the order of the steps is the format. Once the caller is known, every path ends in exactly one
// reply.
static void packet_inet_command(QmbDrvData data, char* buf, QmbDrvSizeT len)
{
    InetDescriptor* d = (InetDescriptor*)data;
    // Without a caller there is nobody to reply to, so this failure goes to the port itself.
    if (inet_init_caller(d, &buf, &len) < 0) {
        INET_DBG(d, "packet_inet_command -> init caller failed");
        driver_failure_posix(d->port, EINVAL);
        return;
    }
    if (!IS_OPEN(d)) {
        INET_DBG(d, "packet_inet_command -> not open");
        inet_reply_error(d, EINVAL);
        return;
    }
    // The address is parsed even on a connected socket, because the rest of the command starts
    // after it; it is then left unused.
    InetAddress other;
    socklen_t sz;
    if (const char* e = inet_set_address(d->sfamily, &other, &buf, &len, &sz)) {
        inet_reply_error_am(d, driver_mk_atom((char*)e));
        return;
    }
    if (len < 4) {
        inet_reply_error(d, EINVAL);
        return;
    }
    uint32_t alen = get_int32(buf);
    buf += 4;
    len -= 4;
    // Without this check buf would move beyond the command and len would no longer be the data's
    // length: alen 10 with 8 bytes left is refused.
    if ((QmbDrvSizeT)alen > len) {
        inet_reply_error(d, EINVAL);
        return;
    }
    // Two control messages at most: 32 bytes of them.
    union {
        char bytes[2 * CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } cbuf;
    int clen = 0;
    if (alen > 0 && (clen = build_cmsgs(buf, alen, cbuf.bytes, sizeof cbuf.bytes)) < 0) {
        inet_reply_error(d, EINVAL);
        return;
    }
    buf += alen;
    len -= alen;
    inet_output_count(d, (uint64_t)len);
    // With a peer set the address is left out of the call, since some systems refuse a destination
    // on a connected datagram socket with EISCONN.
    bool connected = (d->state & INET_F_ACTIVE) != 0;
    ssize_t n;
    if (alen > 0) {
        INET_DBG(d, "packet_inet_command -> try sendmsg");
        struct iovec iov = {buf, (size_t)len};
        struct msghdr mh;
        memset(&mh, 0, sizeof mh);
        mh.msg_name = connected ? nullptr : &other;
        mh.msg_namelen = connected ? 0 : sz;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = cbuf.bytes;
        // The length is what build_cmsgs filled, not the buffer size; otherwise the system would
        // parse unset bytes as a further message.
        mh.msg_controllen = (size_t)clen;
        n = sendmsg(d->s, &mh, 0);
    } else if (connected) {
        INET_DBG(d, "packet_inet_command -> try send (connected)");
        n = send(d->s, buf, (size_t)len, 0);
    } else {
        INET_DBG(d, "packet_inet_command -> try sendto");
        n = sendto(d->s, buf, (size_t)len, 0, &other.sa, sz);
    }
    if (n < 0) {
        // Saved before the debug output, which may change errno. A full socket buffer is reported
        // like other errors; the datagram is not kept for a retry.
        int err = errno;
        INET_DBG(d, "packet_inet_command -> send failed: \r\n   error: %d (%s)\r\n", err, inet_errno_name(err));
        inet_reply_error(d, err);
        return;
    }
    INET_DBG(d, "packet_inet_command -> ok");
    inet_reply_ok(d);
}

static void udp_inet_drv_output(QmbDrvData data, QmbDrvEvent)
{
    InetDescriptor* d = (InetDescriptor*)data;
    sock_select(d, QMB_DRV_WRITE, 0);
    set_busy_port(d->port, 0);
    inet_reply_ok(d);
}

// --- receiving

// AncData: one {tos, V}, {tclass, V} or {ttl, V} per control message.
static int anc_data_spec(struct msghdr* mh, QmbDrvTermData* spec, int i, int max, uint64_t* values)
{
    int count = 0;
    // An item takes six entries and the list end three. With max 120 the last item may start at
    // 111, which brings i to 117 and then exactly 120, so the array must only have room beyond max
    // for what the caller adds.
    for (struct cmsghdr* c = CMSG_FIRSTHDR(mh); c && i + 8 < max; c = CMSG_NXTHDR(mh, c)) {
        QmbDrvTermData tag;
        // Systems differ in whether a received message is labelled with the option's own name or
        // with its RECV name, so both are accepted.
        if (c->cmsg_level == IPPROTO_IP && (c->cmsg_type == IP_TOS || c->cmsg_type == IP_RECVTOS))
            tag = inet_atoms.tos;
        else if (c->cmsg_level == IPPROTO_IP && (c->cmsg_type == IP_TTL || c->cmsg_type == IP_RECVTTL))
            tag = inet_atoms.ttl;
        else if (c->cmsg_level == IPPROTO_IPV6 && (c->cmsg_type == IPV6_TCLASS || c->cmsg_type == IPV6_RECVTCLASS))
            tag = inet_atoms.tclass;
        else
            continue;
        const unsigned char* p = CMSG_DATA(c);
        uint64_t v = 0;
        // The payload size is the message length without its header. It varies: Linux sends the
        // TOS as one byte but the TTL as an int. A size not listed leaves the value 0.
        switch (c->cmsg_len - CMSG_LEN(0)) {
        case 1:
            v = p[0];
            break;
        case 2: {
            uint16_t x;
            memcpy(&x, p, 2);
            v = x;
            break;
        }
        case 4: {
            uint32_t x;
            memcpy(&x, p, 4);
            v = x;
            break;
        }
        case 8:
            memcpy(&v, p, 8);
            break;
        default:
            break;
        }
        values[count] = v;
        spec[i++] = DRV_TERM_ATOM;
        spec[i++] = tag;
        spec[i++] = DRV_TERM_UINT64;
        // The spec holds a pointer, not the number, so each item needs its own slot in values, and
        // the array must live until the term has been sent.
        spec[i++] = (QmbDrvTermData)&values[count];
        spec[i++] = DRV_TERM_TUPLE;
        spec[i++] = 2;
        count++;
        // This is the length of the callers' values array; the two must change together.
        if (count == 8)
            break;
    }
    // The list count includes the tail, so two items give 3 and no items give 1, the empty list.
    spec[i++] = DRV_TERM_NIL;
    spec[i++] = DRV_TERM_LIST;
    spec[i++] = (QmbDrvTermData)(count + 1);
    return i;
}

// Address and PortNo of an active port's message, from the encoded address.
static int source_spec(InetDescriptor*, const char* a, int alen, QmbDrvTermData* spec, int i)
{
    const unsigned char* p = (const unsigned char*)a;
    if (alen >= 7 && p[0] == INET_AF_INET) {
        for (int k = 0; k < 4; k++) {
            spec[i++] = DRV_TERM_INT;
            spec[i++] = p[3 + k];
        }
        spec[i++] = DRV_TERM_TUPLE;
        spec[i++] = 4;
        spec[i++] = DRV_TERM_INT;
        spec[i++] = (QmbDrvTermData)get_int16(a + 1);
        return i;
    }
    if (alen >= 19 && p[0] == INET_AF_INET6) {
        // The eight 16-bit groups lie at offsets 3, 5 and so on up to 17.
        for (int k = 0; k < 8; k++) {
            spec[i++] = DRV_TERM_INT;
            spec[i++] = (QmbDrvTermData)get_int16(a + 3 + 2 * k);
        }
        spec[i++] = DRV_TERM_TUPLE;
        spec[i++] = 8;
        spec[i++] = DRV_TERM_INT;
        spec[i++] = (QmbDrvTermData)get_int16(a + 1);
        return i;
    }
    spec[i++] = DRV_TERM_ATOM;
    // Other sources become a pair of tag and binary, with port 0. A local address gives its path,
    // whose length is the second byte; an empty address gives unspec and an unknown one undefined,
    // both with an empty binary.
    QmbDrvTermData tag = inet_atoms.undefined;
    const char* path = "";
    int plen = 0;
    if (alen >= 2 && p[0] == INET_AF_LOCAL) {
        tag = inet_atoms.local;
        path = a + 2;
        plen = p[1];
    } else if (alen == 0) {
        tag = inet_atoms.unspec;
    }
    spec[i++] = tag;
    spec[i++] = DRV_TERM_BUFFER_BINARY;
    spec[i++] = (QmbDrvTermData)path;
    spec[i++] = (QmbDrvTermData)plen;
    spec[i++] = DRV_TERM_TUPLE;
    spec[i++] = 2;
    spec[i++] = DRV_TERM_INT;
    spec[i++] = 0;
    return i;
}

// Delivers one datagram: [address (alen bytes), data (dlen bytes)] at
// start in the buffer bin.
static int udp_deliver(UdpDescriptor* desc, QmbDrvBinary* bin, char* start, int alen, int dlen,
                       struct msghdr* mh)
{
    InetDescriptor* d = &desc->inet;
    // Binary terms name their bytes by an offset into bin, while string terms use the pointer
    // itself.
    long offset = start - bin->orig_bytes;
    bool anc = d->recv_cmsgflags != 0;
    QmbDrvTermData spec[160];
    uint64_t values[8];
    // Without term delivery the bytes go out raw, address first. The header size hsz counts from
    // the start of the address here, whereas in the passive answer below it counts data bytes
    // only.
    if (!d->deliver) {
        long total = alen + dlen;
        if (d->mode && (unsigned long)total >= d->hsz)
            return driver_output_binary(d->port, start, (QmbDrvSizeT)d->hsz, bin, offset + d->hsz,
                                        total - (long)d->hsz);
        return driver_output2(d->port, start, total, nullptr, 0);
    }
    int i = 0;
    if (d->active) {
        spec[i++] = DRV_TERM_ATOM;
        spec[i++] = inet_atoms.udp;
        spec[i++] = DRV_TERM_PORT;
        spec[i++] = d->dport;
        i = source_spec(d, start, alen, spec, i);
        if (anc)
            i = anc_data_spec(mh, spec, i, 120, values);
        i = inet_data_spec(d, spec, i, start + alen, bin, offset + alen, dlen);
        spec[i++] = DRV_TERM_TUPLE;
        // The elements are udp, the port, the address, the port number and the data, with AncData
        // before the data when it was asked for.
        spec[i++] = anc ? 6 : 5;
        return driver_output_term(d->port, spec, i);
    }
    // Passive: the address bytes lead the data, as the socket library
    // decodes them.
    int id;
    QmbDrvTermData caller;
    // With no request waiting there is nobody to answer; -1 tells packet_inet_input that the
    // datagram was not delivered.
    if (deq_async_w_tmo(d, &id, &caller, nullptr, nullptr, nullptr) < 0)
        return -1;
    spec[i++] = DRV_TERM_ATOM;
    spec[i++] = inet_atoms.ok;
    long total = alen + dlen;
    // The address and the first hsz data bytes become a list whose tail is a binary of the rest.
    // With alen 7, dlen 100 and hsz 4, head is 11, and the binary has 96 bytes starting 11 bytes
    // after start. A datagram shorter than hsz goes out wholly as a list.
    if (d->mode && (unsigned long)dlen >= d->hsz) {
        long head = alen + (long)d->hsz;
        spec[i++] = DRV_TERM_BINARY;
        spec[i++] = (QmbDrvTermData)bin;
        spec[i++] = (QmbDrvTermData)(total - head);
        spec[i++] = (QmbDrvTermData)(offset + head);
        spec[i++] = DRV_TERM_STRING_CONS;
        spec[i++] = (QmbDrvTermData)start;
        spec[i++] = (QmbDrvTermData)head;
    } else {
        spec[i++] = DRV_TERM_STRING;
        spec[i++] = (QmbDrvTermData)start;
        spec[i++] = (QmbDrvTermData)total;
    }
    // The data is paired with its AncData, and that pair is what follows ok in the outer tuple.
    if (anc) {
        i = anc_data_spec(mh, spec, i, 120, values);
        spec[i++] = DRV_TERM_TUPLE;
        spec[i++] = 2;
    }
    spec[i++] = DRV_TERM_TUPLE;
    spec[i++] = 2;
    return send_async_result(d, caller, id, spec, i);
}

// Reads and delivers datagrams until the socket is empty, the limit is reached or something fails,
// and returns how many were delivered. A passive port reads one, for its RECV; an active port
// stops at read_packets so that a busy socket cannot hold the thread for long.
static int packet_inet_input(UdpDescriptor* desc)
{
    InetDescriptor* d = &desc->inet;
    int count = 0;
    int packets = d->active ? desc->read_packets : 1;
    while (packets-- > 0) {
        long size = (long)d->bufsz + INET_UDP_ADDR_ROOM;
        QmbDrvBinary* bin = alloc_buffer(size);
        if (!bin) {
            if (!d->active)
                async_error_am(d, inet_atoms.enomem);
            driver_failure_posix(d->port, ENOMEM);
            return count;
        }
        desc->i_buf = bin;
        desc->i_alloc = (int)size;
        char* data = bin->orig_bytes + INET_UDP_ADDR_ROOM;
        InetAddress from;
        socklen_t fromlen = sizeof from;
        union {
            char bytes[1024];
            struct cmsghdr align;
        } cbuf;
        struct msghdr mh;
        // udp_deliver looks into mh whenever recv_cmsgflags is set, even after the plain recv of a
        // connected socket. The zero control length then makes CMSG_FIRSTHDR return null, and
        // AncData is an empty list.
        memset(&mh, 0, sizeof mh);
        ssize_t n;
        if (d->state & INET_F_ACTIVE) {
            n = recv(d->s, data, (size_t)d->bufsz, 0);
            from = d->remote;
        } else if (d->recv_cmsgflags) {
            struct iovec iov = {data, (size_t)d->bufsz};
            mh.msg_name = &from;
            mh.msg_namelen = fromlen;
            mh.msg_iov = &iov;
            mh.msg_iovlen = 1;
            mh.msg_control = cbuf.bytes;
            mh.msg_controllen = sizeof cbuf.bytes;
            n = recvmsg(d->s, &mh, 0);
            fromlen = mh.msg_namelen;
        } else {
            n = recvfrom(d->s, data, (size_t)d->bufsz, 0, &from.sa, &fromlen);
        }
        // Only a negative result is an error: 0 is an empty datagram, not an end of file, and is
        // delivered like any other.
        if (n < 0) {
            int err = errno;
            desc->i_buf = nullptr;
            release_buffer(bin);
            // No datagram is there yet. A passive port starts read selection so that the arrival
            // calls udp_inet_drv_input and the queued RECV is answered then; an active port is
            // selected already.
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
                if (!d->active)
                    sock_select(d, QMB_DRV_READ, 1);
                return count;
            }
            // An active port reports the error as a udp_error message and stays open. A passive
            // one drops its timer and selection before it answers, so that neither fires for a
            // request that has ended.
            if (d->active) {
                QmbDrvTermData spec[] = {DRV_TERM_ATOM, inet_atoms.udp_error, DRV_TERM_PORT,  d->dport,
                                         DRV_TERM_ATOM, inet_errno_atom(err), DRV_TERM_TUPLE, 3};
                driver_output_term(d->port, spec, 8);
            } else {
                driver_cancel_timer(d->port);
                sock_select(d, QMB_DRV_READ, 0);
                async_error(d, err);
            }
            return count;
        }
        inet_input_count(d, (uint64_t)n);
        char abuf[sizeof(InetAddress) + 2];
        // A length of 0 means that the sender has no address, as with an unbound local socket;
        // alen 0 later becomes the unspec tag.
        int alen = fromlen == 0 ? 0 : inet_get_address(abuf, &from, fromlen);
        if (alen < 0)
            alen = 0;
        char* start = data - alen;
        memcpy(start, abuf, (size_t)alen);
        // Shrinking pays only when part of the buffer goes out as a binary and more than about a
        // quarter of bufsz is unused. With bufsz 8000, a 7-byte address and 100 data bytes, 2107
        // is below the allocated size, so the rest is given back.
        if (d->mode && n > (ssize_t)d->hsz && alen + n + d->bufsz / 4 < desc->i_alloc) {
            // Give back what the datagram did not use.
            long off = start - bin->orig_bytes;
            // The block may move, so start is worked out again from its offset. When the call
            // returns null, the old block is still valid and is used as it is.
            if (QmbDrvBinary* nb = driver_realloc_binary(bin, INET_UDP_ADDR_ROOM + n)) {
                bin = nb;
                start = nb->orig_bytes + off;
            }
        }
        int r = udp_deliver(desc, bin, start, alen, (int)n, &mh);
        if (r >= 0) {
            count++;
            inet_count_active(d, inet_atoms.udp_passive);
        }
        desc->i_buf = nullptr;
        release_buffer(bin);
        if (r < 0)
            return count;
        // The mode is read again after each datagram, so a port that turned passive during the
        // loop stops here even with packets left. The timer and the selection belong to the RECV
        // just answered and end with it.
        if (!d->active) {
            driver_cancel_timer(d->port);
            sock_select(d, QMB_DRV_READ, 0);
            return count;
        }
    }
    return count;
}

static void udp_inet_drv_input(QmbDrvData data, QmbDrvEvent) { packet_inet_input((UdpDescriptor*)data); }

// The requests this driver handles itself. The handlers share one signature, and packet_inet_ctl
// takes the row count from the array's size, so a new row needs no other change.
static const InetCtlEntry udp_requests[] = {
    {INET_REQ_OPEN, udp_ctl_open},     {INET_REQ_CLOSE, udp_ctl_close},   {INET_REQ_CONNECT, udp_ctl_connect},
    {INET_REQ_FDOPEN, udp_ctl_fdopen}, {INET_REQ_UDP_RECV, udp_ctl_recv},
};

static QmbDrvSSizeT packet_inet_ctl(QmbDrvData data, unsigned int command, char* buf, QmbDrvSizeT len, char** rbuf,
                                    QmbDrvSizeT rsize)
{
    return inet_dispatch((InetDescriptor*)data, udp_requests, (int)(sizeof udp_requests / sizeof *udp_requests),
                         command, buf, len, rbuf, rsize, "packet_inet_ctl");
}

// The members are set by position, so their order must match QmbDrvEntry, and a null stands for a
// callback this driver does not have.
QmbDrvEntry udp_inet_driver_entry = {
    udp_inet_init,
    udp_inet_start,
    udp_inet_stop,
    packet_inet_command,
    udp_inet_drv_input,
    udp_inet_drv_output,
    "udp_inet",
    nullptr,
    nullptr,
    packet_inet_ctl,
    packet_inet_timeout,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    (int)QMB_DRV_EXTENDED_MARKER,
    QMB_DRV_EXTENDED_MAJOR_VERSION,
    QMB_DRV_EXTENDED_MINOR_VERSION,
    QMB_DRV_FLAG_PORT_LOCKING,
    nullptr,
    nullptr,
    stop_select_close,
    inet_emergency_close,
};

// The options of an inet port: SETOPTS decodes a sequence of options and
// applies them in order, GETOPTS answers the values of a sequence of option
// codes. One table says, per option code, what setting and reading it do:
// a socket option (level and number), a field of the descriptor, or an
// option that is accepted and ignored; the codes with more to them
// (records, watermarks, active) are handled by name.
#include <net/if.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <cstring>

#include "drivers/common/qrts_inet_int.h"
#include "drux/port/qrts_packet_parser.h"
#include "sys/posix/qrts_exit.h"

// How a direction treats an option code.
enum OptKind {
    OPT_UNKNOWN,   // fails the request
    OPT_SOCK,      // an int socket option; a failing system call is ignored
    OPT_SOCK_FAIL, // an int socket option; a failing system call fails the request
    OPT_ZERO,      // set: accepted and ignored; get: answers 0
    OPT_OWN,       // handled by name below
};

// Which ports an option applies to; on others it is skipped silently.
enum OptScope { SCOPE_ALL, SCOPE_STREAM, SCOPE_DGRAM, SCOPE_TCP, SCOPE_INET6 };

// One row of the table. code is the byte that names the option in a request, and name serves the
// debug trace. set and get are chosen separately: rcvbuf is set by name because it also touches
// bufsz, yet it is read as a plain socket option. level and opt feed the generic socket calls;
// rows with no socket option behind them hold 0.
struct InetOption {
    int code;
    const char* name;
    OptKind set;
    OptKind get;
    int level;
    int opt;
    OptScope scope;
};

// The wire codes; the list is the protocol and never changes.
#define INET_OPT_LIST(X)                                                                \
    X(0, reuseaddr, OPT_SOCK, OPT_SOCK, SOL_SOCKET, SO_REUSEADDR, SCOPE_ALL)            \
    X(1, keepalive, OPT_SOCK, OPT_SOCK, SOL_SOCKET, SO_KEEPALIVE, SCOPE_ALL)            \
    X(2, dontroute, OPT_SOCK, OPT_SOCK, SOL_SOCKET, SO_DONTROUTE, SCOPE_ALL)            \
    X(3, linger, OPT_OWN, OPT_OWN, SOL_SOCKET, SO_LINGER, SCOPE_ALL)                    \
    X(4, broadcast, OPT_SOCK, OPT_SOCK, SOL_SOCKET, SO_BROADCAST, SCOPE_ALL)            \
    X(5, oobinline, OPT_SOCK, OPT_SOCK, SOL_SOCKET, SO_OOBINLINE, SCOPE_ALL)            \
    X(6, sndbuf, OPT_SOCK, OPT_SOCK, SOL_SOCKET, SO_SNDBUF, SCOPE_ALL)                  \
    X(7, rcvbuf, OPT_OWN, OPT_SOCK, SOL_SOCKET, SO_RCVBUF, SCOPE_ALL)                   \
    X(8, prio, OPT_ZERO, OPT_ZERO, 0, 0, SCOPE_ALL)                                     \
    X(9, tos, OPT_SOCK_FAIL, OPT_SOCK, IPPROTO_IP, IP_TOS, SCOPE_ALL)                   \
    X(10, nodelay, OPT_SOCK, OPT_SOCK, IPPROTO_TCP, TCP_NODELAY, SCOPE_ALL)             \
    X(11, multicast_if, OPT_OWN, OPT_OWN, 0, 0, SCOPE_ALL)                              \
    X(12, multicast_ttl, OPT_SOCK, OPT_SOCK, IPPROTO_IP, IP_MULTICAST_TTL, SCOPE_ALL)   \
    X(13, multicast_loop, OPT_SOCK, OPT_SOCK, IPPROTO_IP, IP_MULTICAST_LOOP, SCOPE_ALL) \
    X(14, add_membership, OPT_OWN, OPT_UNKNOWN, 0, 0, SCOPE_ALL)                        \
    X(15, drop_membership, OPT_OWN, OPT_UNKNOWN, 0, 0, SCOPE_ALL)                       \
    X(16, ipv6_v6only, OPT_SOCK_FAIL, OPT_SOCK, IPPROTO_IPV6, IPV6_V6ONLY, SCOPE_ALL)   \
    X(17, reuseport, OPT_SOCK, OPT_SOCK, SOL_SOCKET, SO_REUSEPORT, SCOPE_ALL)           \
    X(18, reuseport_lb, OPT_ZERO, OPT_ZERO, 0, 0, SCOPE_ALL)                            \
    X(19, exclusiveaddruse, OPT_ZERO, OPT_ZERO, 0, 0, SCOPE_ALL)                        \
    X(20, buffer, OPT_OWN, OPT_OWN, 0, 0, SCOPE_ALL)                                    \
    X(21, header, OPT_OWN, OPT_OWN, 0, 0, SCOPE_ALL)                                    \
    X(22, active, OPT_OWN, OPT_OWN, 0, 0, SCOPE_ALL)                                    \
    X(23, packet, OPT_OWN, OPT_OWN, 0, 0, SCOPE_ALL)                                    \
    X(24, mode, OPT_OWN, OPT_OWN, 0, 0, SCOPE_ALL)                                      \
    X(25, deliver, OPT_OWN, OPT_OWN, 0, 0, SCOPE_ALL)                                   \
    X(26, exit_on_close, OPT_OWN, OPT_OWN, 0, 0, SCOPE_ALL)                             \
    X(27, high_watermark, OPT_OWN, OPT_OWN, 0, 0, SCOPE_STREAM)                         \
    X(28, low_watermark, OPT_OWN, OPT_OWN, 0, 0, SCOPE_STREAM)                          \
    X(30, send_timeout, OPT_OWN, OPT_OWN, 0, 0, SCOPE_STREAM)                           \
    X(31, delay_send, OPT_OWN, OPT_OWN, 0, 0, SCOPE_STREAM)                             \
    X(32, packet_size, OPT_OWN, OPT_OWN, 0, 0, SCOPE_ALL)                               \
    X(33, read_packets, OPT_OWN, OPT_OWN, 0, 0, SCOPE_DGRAM)                            \
    X(34, raw, OPT_OWN, OPT_OWN, 0, 0, SCOPE_ALL)                                       \
    X(35, send_timeout_close, OPT_OWN, OPT_OWN, 0, 0, SCOPE_STREAM)                     \
    X(36, high_msgq_watermark, OPT_OWN, OPT_OWN, 0, 0, SCOPE_ALL)                       \
    X(37, low_msgq_watermark, OPT_OWN, OPT_OWN, 0, 0, SCOPE_ALL)                        \
    X(39, show_econnreset, OPT_OWN, OPT_OWN, 0, 0, SCOPE_TCP)                           \
    X(40, line_delimiter, OPT_OWN, OPT_UNKNOWN, 0, 0, SCOPE_ALL)                        \
    X(41, tclass, OPT_SOCK_FAIL, OPT_SOCK, IPPROTO_IPV6, IPV6_TCLASS, SCOPE_ALL)        \
    X(42, bind_to_device, OPT_OWN, OPT_OWN, SOL_SOCKET, SO_BINDTODEVICE, SCOPE_ALL)     \
    X(43, recvtos, OPT_OWN, OPT_SOCK, IPPROTO_IP, IP_RECVTOS, SCOPE_ALL)                \
    X(44, recvtclass, OPT_OWN, OPT_SOCK, IPPROTO_IPV6, IPV6_RECVTCLASS, SCOPE_ALL)      \
    X(45, pktoptions, OPT_UNKNOWN, OPT_OWN, IPPROTO_IPV6, IPV6_2292PKTOPTIONS, SCOPE_ALL) \
    X(46, ttl, OPT_SOCK_FAIL, OPT_SOCK, IPPROTO_IP, IP_TTL, SCOPE_ALL)                  \
    X(47, recvttl, OPT_OWN, OPT_SOCK, IPPROTO_IP, IP_RECVTTL, SCOPE_ALL)                \
    X(48, nopush, OPT_ZERO, OPT_ZERO, 0, 0, SCOPE_ALL)                                  \
    X(49, read_ahead, OPT_OWN, OPT_OWN, 0, 0, SCOPE_TCP)                                \
    X(50, non_block_send, OPT_ZERO, OPT_OWN, 0, 0, SCOPE_ALL)                           \
    X(51, keepcnt, OPT_SOCK, OPT_SOCK, IPPROTO_TCP, TCP_KEEPCNT, SCOPE_ALL)             \
    X(53, keepintvl, OPT_SOCK, OPT_SOCK, IPPROTO_TCP, TCP_KEEPINTVL, SCOPE_ALL)         \
    X(99, debug, OPT_OWN, OPT_OWN, 0, 0, SCOPE_ALL)

// The first expansion of the list gives OPT_reuseaddr = 0, OPT_keepalive = 1 and so on, for the
// switches in set_own and fill_own. These names share the OPT_ prefix with OptKind, so an option
// name must not collide with a kind such as OPT_SOCK.
enum {
#define INET_OPT_X(code, name, set, get, level, opt, scope) OPT_##name = code,
    INET_OPT_LIST(INET_OPT_X)
#undef INET_OPT_X
};

// The second expansion of the same list, so the constants and the rows cannot drift apart. The
// codes have gaps (29, 38 and 52 are absent), so a row's index is not its code and find_option has
// to search.
static const InetOption options[] = {
#define INET_OPT_X(code, name, set, get, level, opt, scope) {code, #name, set, get, level, opt, scope},
    INET_OPT_LIST(INET_OPT_X)
#undef INET_OPT_X
};

// Returns null for a code without a row, such as 29; both request loops treat that like
// OPT_UNKNOWN and fail the request.
static const InetOption* find_option(int code)
{
    for (const InetOption& o : options)
        if (o.code == code)
            return &o;
    return nullptr;
}

// Stream and datagram options go by socket type, SCOPE_TCP by protocol. The handlers lean on this
// check: the read_packets cases cast to UdpDescriptor, and the show_econnreset and read_ahead
// cases use the tcp pointer without a null test, so it has to come before set_own and fill_own.
static bool in_scope(InetDescriptor* desc, OptScope scope)
{
    switch (scope) {
    case SCOPE_STREAM:
        return desc->stype == SOCK_STREAM;
    case SCOPE_DGRAM:
        return desc->stype == SOCK_DGRAM;
    case SCOPE_TCP:
        return desc->sprotocol == IPPROTO_TCP;
    default:
        return true;
    }
}

// Keeps low_watermark <= high_watermark by letting the mark just set drag the other along; a
// negative argument leaves its mark alone. With high 8192 and low 4096, setting high to 1000
// lowers low to 1000, and setting low to 5000 after that raises high to 5000.
static void set_watermarks(TcpDescriptor* tcp, int high, int low)
{
    if (high >= 0) {
        tcp->high_watermark = high;
        if (tcp->low_watermark > high)
            tcp->low_watermark = high;
    }
    if (low >= 0) {
        tcp->low_watermark = low;
        if (tcp->high_watermark < low)
            tcp->high_watermark = low;
    }
}

// Applies one option of a driver field or a record; false fails the
// request. buf and len are past the code and its 4-byte value.
static bool set_own(InetDescriptor* desc, const InetOption* o, int ival, char** bufp, QmbDrvSizeT* lenp)
{
    // Null for other protocols, so the cases open to all ports (linger, active) test it before
    // use.
    TcpDescriptor* tcp = desc->sprotocol == IPPROTO_TCP ? (TcpDescriptor*)desc : nullptr;
    char* buf = *bufp;
    QmbDrvSizeT len = *lenp;
    switch (o->code) {
    case OPT_linger: {
        // ival is the on/off word and the linger time follows as a second word. It must be
        // consumed here, or the loop in inet_set_opts would take its first byte for the next
        // option code.
        if (len < 4)
            return false;
        struct linger l = {ival, (int)get_int32(buf)};
        *bufp += 4;
        *lenp -= 4;
        setsockopt(desc->s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        if (tcp) {
            // The flag mirrors one combination, linger on with time 0. Every other pair clears it,
            // so a later {0, 0} or {1, 5} undoes an earlier {1, 0}.
            if (l.l_onoff && l.l_linger == 0)
                tcp->tcp_add_flags |= TCP_ADDF_LINGER_ZERO;
            else
                tcp->tcp_add_flags &= ~TCP_ADDF_LINGER_ZERO;
        }
        return true;
    }
    case OPT_rcvbuf:
        // Without an explicit buffer option, the user buffer follows the kernel's receive buffer.
        // A stream port only grows: with bufsz 1460, rcvbuf 8192 gives 8192 but rcvbuf 1000
        // changes nothing. A datagram port goes to 65536 when more than that is asked for and
        // otherwise keeps its bufsz.
        if (!(desc->iflags & INET_IFLG_BUFFER_SET)) {
            if (desc->stype == SOCK_DGRAM && ival > 65536) {
                INET_DBG(desc, "inet_set_opts -> force update of 'buffer' to max-mtu (%d)", 65536);
                desc->bufsz = 65536;
            } else if (desc->stype != SOCK_DGRAM && ival > desc->bufsz) {
                INET_DBG(desc, "inet_set_opts -> force update of 'buffer'");
                desc->bufsz = ival;
            }
        }
        setsockopt(desc->s, SOL_SOCKET, SO_RCVBUF, &ival, sizeof ival);
        return true;
    case OPT_multicast_if:
        if (desc->sfamily == AF_INET) {
            // The caller has stepped past the value, so buf - 4 points at its four bytes as
            // received. They are an IPv4 address in network order; ival, decoded to a host
            // integer, would have them swapped on a little-endian machine. For IPv6 the value is
            // an interface index, so ival is right there.
            setsockopt(desc->s, IPPROTO_IP, IP_MULTICAST_IF, buf - 4, 4);
            return true;
        }
        if (desc->sfamily == AF_INET6) {
            setsockopt(desc->s, IPPROTO_IPV6, IPV6_MULTICAST_IF, &ival, sizeof ival);
            return true;
        }
        return false;
    case OPT_add_membership:
    case OPT_drop_membership: {
        // domain (in ival), interface index 4, then the addresses.
        if (len < 4)
            return false;
        int ifindex = (int)get_int32(buf);
        bool add = o->code == OPT_add_membership;
        // The domain in the record must agree with the family of the socket: 1 goes with AF_INET,
        // 2 with AF_INET6, and a mismatch fails the request.
        if (ival == 1 && desc->sfamily == AF_INET) {
            // Twelve bytes: the index just read, the group address and the address of the local
            // interface, four each. The addresses are copied as bytes because they already are in
            // network order.
            if (len < 12)
                return false;
            struct ip_mreqn mr;
            memset(&mr, 0, sizeof mr);
            memcpy(&mr.imr_multiaddr, buf + 4, 4);
            memcpy(&mr.imr_address, buf + 8, 4);
            mr.imr_ifindex = ifindex;
            setsockopt(desc->s, IPPROTO_IP, add ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &mr, sizeof mr);
            *bufp += 12;
            *lenp -= 12;
            return true;
        }
        if (ival == 2 && desc->sfamily == AF_INET6) {
            // Twenty bytes: the index and a 16-byte group address. IPv6 names the interface by
            // index alone, so no second address follows.
            if (len < 20)
                return false;
            struct ipv6_mreq mr;
            memcpy(&mr.ipv6mr_multiaddr, buf + 4, 16);
            mr.ipv6mr_interface = (unsigned)ifindex;
            setsockopt(desc->s, IPPROTO_IPV6, add ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP, &mr, sizeof mr);
            *bufp += 20;
            *lenp -= 20;
            return true;
        }
        return false;
    }
    case OPT_buffer:
        // A size below 1 becomes 1, so bufsz stays positive. The flag records an explicit choice,
        // and from then on rcvbuf leaves bufsz alone, whichever order later requests use.
        desc->bufsz = ival < 1 ? 1 : ival;
        desc->iflags |= INET_IFLG_BUFFER_SET;
        return true;
    case OPT_header:
        desc->hsz = (unsigned)ival;
        return true;
    case OPT_active:
        desc->active = ival;
        // The count has a meaning in INET_MULTI mode alone, so a change to another mode drops it.
        // A later switch back to INET_MULTI then starts counting from 0.
        if (ival != INET_MULTI) {
            desc->active_count = 0;
        } else {
            if (len < 2)
                return false;
            // The record carries a signed 16-bit change, not a new total: it is added to what is
            // left of the count, and a negative number takes messages away.
            int16_t n = (int16_t)get_int16(buf);
            *bufp += 2;
            *lenp -= 2;
            // Added up as int so that a result outside 16 bits can be seen before it is stored:
            // 32000 left plus 1000 makes 33000, above 32767, and the request fails.
            int sum = desc->active_count + n;
            if (sum > INT16_MAX || sum < INT16_MIN)
                return false;
            // A count used up at once means passive mode, and the tag tells the receiver so. With
            // 3 left and a change of -5 the sum is -2, which is stored as 0.
            if (sum <= 0) {
                desc->active_count = 0;
                desc->active = INET_PASSIVE;
                inet_send_tag(desc, desc->stype == SOCK_STREAM ? inet_atoms.tcp_passive : inet_atoms.udp_passive);
            } else {
                desc->active_count = (int16_t)sum;
            }
        }
        // Has to come after the count is settled: a count that ran out has put the port back to
        // INET_PASSIVE by now. A stream port that is closed but becomes active gets its held-back
        // close report here.
        if (desc->stype == SOCK_STREAM && desc->active && desc->state == INET_STATE_CLOSED && tcp)
            tcp_report_delayed_close(tcp);
        return true;
    case OPT_packet:
        desc->htype = ival;
        return true;
    case OPT_mode:
        desc->mode = ival;
        return true;
    case OPT_deliver:
        desc->deliver = ival;
        return true;
    case OPT_exit_on_close:
        desc->exitf = ival;
        return true;
    case OPT_high_watermark:
        // Negative requests are raised to 0 first, because set_watermarks reads a negative
        // argument as "leave this mark alone".
        set_watermarks(tcp, ival < 0 ? 0 : ival, -1);
        return true;
    case OPT_low_watermark:
        set_watermarks(tcp, -1, ival < 0 ? 0 : ival);
        return true;
    case OPT_send_timeout:
        tcp->send_timeout = ival;
        return true;
    case OPT_delay_send:
        if (ival)
            tcp->tcp_add_flags |= TCP_ADDF_DELAY_SEND;
        else
            tcp->tcp_add_flags &= ~TCP_ADDF_DELAY_SEND;
        return true;
    case OPT_packet_size:
        desc->psize = (unsigned)ival;
        return true;
    case OPT_read_packets:
        if (ival < 1)
            return false;
        ((UdpDescriptor*)desc)->read_packets = ival;
        return true;
    case OPT_raw: {
        // level (in ival), option 4, length 4, value.
        if (len < 8)
            return false;
        int optname = (int)get_int32(buf);
        uint32_t vlen = get_int32(buf + 4);
        if (len - 8 < (QmbDrvSizeT)vlen)
            return false;
        setsockopt(desc->s, ival, optname, buf + 8, vlen);
        *bufp += 8 + vlen;
        *lenp -= 8 + vlen;
        return true;
    }
    case OPT_send_timeout_close:
        tcp->send_timeout_close = ival;
        return true;
    case OPT_high_msgq_watermark:
    case OPT_low_msgq_watermark: {
        // These two values are refused before the call. Zero cannot serve as a limit here: it is
        // what this code passes for the limit it does not mean to change, and what fill_own passes
        // for both when it wants to read them.
        if ((uint32_t)ival == 0 || (uint32_t)ival == 0xFFFFFFFFu)
            return false;
        QmbDrvSizeT v = (QmbDrvSizeT)(int32_t)ival, none = 0;
        if (o->code == OPT_high_msgq_watermark)
            qmb_drv_busy_msgq_limits(desc->port, &none, &v);
        else
            qmb_drv_busy_msgq_limits(desc->port, &v, &none);
        return true;
    }
    case OPT_show_econnreset:
        if (ival)
            tcp->tcp_add_flags |= TCP_ADDF_SHOW_ECONNRESET;
        else
            tcp->tcp_add_flags &= ~TCP_ADDF_SHOW_ECONNRESET;
        return true;
    case OPT_line_delimiter:
        desc->delimiter = (char)ival;
        return true;
    case OPT_bind_to_device: {
        // the length (in ival), then the name.
        if ((uint32_t)ival > IFNAMSIZ || (QmbDrvSizeT)ival > len)
            return false;
        char name[IFNAMSIZ];
        // The whole array goes to the system call, so the bytes behind a shorter name must be zero
        // to end it.
        memset(name, 0, sizeof name);
        memcpy(name, buf, (size_t)ival);
        *bufp += ival;
        *lenp -= ival;
        // Here a refusal by the kernel fails the request, unlike most options with a case of their
        // own, which ignore the result.
        return setsockopt(desc->s, SOL_SOCKET, SO_BINDTODEVICE, name, IFNAMSIZ) == 0;
    }
    case OPT_recvtos:
    case OPT_recvtclass:
    case OPT_recvttl: {
        // The descriptor's bit changes after the kernel has accepted the option, so recv_cmsgflags
        // does not claim a control message that the socket was not told to deliver.
        if (setsockopt(desc->s, o->level, o->opt, &ival, sizeof ival) < 0)
            return false;
        int bit = o->code == OPT_recvtos ? INET_CMSG_RECVTOS : o->code == OPT_recvtclass ? INET_CMSG_RECVTCLASS
                                                                                         : INET_CMSG_RECVTTL;
        if (ival)
            desc->recv_cmsgflags |= bit;
        else
            desc->recv_cmsgflags &= ~bit;
        return true;
    }
    case OPT_read_ahead:
        // Stored inverted: turning the option on clears the flag. fill_own turns it round again
        // when it answers.
        if (ival)
            tcp->tcp_add_flags &= ~TCP_ADDF_NO_READ_AHEAD;
        else
            tcp->tcp_add_flags |= TCP_ADDF_NO_READ_AHEAD;
        return true;
    case OPT_debug:
        desc->debug = ival != 0;
        return true;
    default:
        // Also reached by a row marked OPT_OWN for setting that has no case above, so a new one
        // needs both.
        return false;
    }
}

// Applies the options; false (with those before it applied) at the first
// that fails.
static bool inet_set_opts(InetDescriptor* desc, char* buf, QmbDrvSizeT len)
{
    // Every option starts with a code byte and a 4-byte value, five bytes in all. Longer records
    // are taken from buf and len by set_own, which is why it gets their addresses; the loop
    // continues at whatever they leave.
    while (len >= 5) {
        // Read as unsigned, since a plain char may be signed and would turn codes from 128 up into
        // negative numbers.
        int code = (unsigned char)buf[0];
        int ival = (int)get_int32(buf + 1);
        buf += 5;
        len -= 5;
        INET_DBG(desc, "inet_set_opts -> opt: %d", code);
        const InetOption* o = find_option(code);
        if (!o || o->set == OPT_UNKNOWN)
            return false;
        INET_DBG(desc, "inet_set_opts -> %s", o->name);
        // An option for another kind of port does not count as an error, so one list can be sent
        // to stream and datagram ports alike.
        if (!in_scope(desc, o->scope)) {
            // Skipped, with the bytes of its record.
            if (code == OPT_linger)
                buf += 4, len -= 4;
            continue;
        }
        switch (o->set) {
        case OPT_SOCK:
            setsockopt(desc->s, o->level, o->opt, &ival, sizeof ival);
            break;
        case OPT_SOCK_FAIL:
            if (setsockopt(desc->s, o->level, o->opt, &ival, sizeof ival) < 0)
                return false;
            break;
        case OPT_ZERO:
            break;
        default:
            if (!set_own(desc, o, ival, &buf, &len))
                return false;
            break;
        }
    }
    return true;
}

QmbDrvSSizeT inet_ctl_setopts(InetDescriptor* desc, char* buf, QmbDrvSizeT len, char** rbuf, QmbDrvSizeT rsize)
{
    // The mode and packet type from before the request. One request may change both, several times
    // even; what follows depends on the difference between start and end, not on the single
    // options.
    int old_active = desc->active;
    int old_htype = desc->htype;
    bool ok = inet_set_opts(desc, buf, len);
    INET_DBG(desc, "inet_ctl(setopts) -> sres: %d", ok ? 0 : -1);
    if (!ok)
        return ctl_error(EINVAL, rbuf, rsize);
    // There is nothing to poll or deliver on a datagram port that is not open, a stream port that
    // is not connected or a socket of another type. The new values stay in the descriptor and the
    // request is answered.
    if ((desc->stype == SOCK_DGRAM && !IS_OPEN(desc)) || (desc->stype == SOCK_STREAM && !IS_CONNECTED(desc)) ||
        (desc->stype != SOCK_DGRAM && desc->stype != SOCK_STREAM))
        return ctl_ok(rbuf, rsize);
    TcpDescriptor* tcp = desc->stype == SOCK_STREAM && desc->sprotocol == IPPROTO_TCP ? (TcpDescriptor*)desc : nullptr;
    if (tcp && old_active == INET_PASSIVE && (desc->active == INET_ONCE || desc->active == INET_MULTI) &&
        old_htype == desc->htype) {
        // Data may be waiting in the socket: read it at once.
        if (tcp_recv(tcp, 0) >= 0 && desc->active)
            sock_select(desc, QMB_DRV_READ, 1);
        return ctl_ok(rbuf, rsize);
    }
    if (desc->active != old_active) {
        // A datagram port that goes passive drops its pending timer, so a timeout does not fire
        // for a receive that is no longer wanted.
        if (desc->stype == SOCK_DGRAM && desc->active == INET_PASSIVE)
            driver_cancel_timer(desc->port);
        sock_select(desc, QMB_DRV_READ, desc->active >= 1);
    }
    if (tcp && desc->active) {
        // Reached from passive mode when the packet type changed too, or when the new mode is
        // neither INET_ONCE nor INET_MULTI. Input already buffered causes no new poll event, so it
        // has to be delivered by hand.
        if (old_active == INET_PASSIVE) {
            tcp_deliver(tcp, 0);
        } else if (old_htype != desc->htype) {
            // The port was active already and the packet type is new. What i_remain holds was
            // worked out under the old type, so it is cleared before the buffered bytes are looked
            // at again.
            tcp->i_remain = 0;
            tcp_deliver(tcp, 0);
        }
    }
    return ctl_ok(rbuf, rsize);
}

// --- reading options

struct OptBuf {
    // The reply under construction, in driver memory. used counts the leading status byte too, so
    // it starts at 1.
    char* p;
    size_t used;
    size_t size;
};

// Makes room for more bytes without changing used. The buffer may move, so pointers into b->p must
// be taken after this call. It at least doubles: 250 used of 256 and 20 more gives 512, while 600
// more gives exactly 850.
static bool ensure(OptBuf* b, size_t more)
{
    // The extra 1 is the status byte, which does not count against the limit. This is the one way
    // to get false, as running out of memory ends the program below.
    if (b->used + more > INET_MAX_OPT_BUFFER + 1)
        return false;
    if (b->used + more > b->size) {
        size_t n = b->size * 2 > b->used + more ? b->size * 2 : b->used + more;
        char* p = (char*)driver_realloc(b->p, (QmbDrvSizeT)n);
        if (!p)
            qrts_exit(QRTS_EXIT_ERROR, "Out of virtual memory in realloc (%s)\n", "drivers/common/inet_drv");
        b->p = p;
        b->size = n;
    }
    return true;
}

// Appends the common entry: the code and a 4-byte value, the same form in which SETOPTS takes it.
static bool put_opt(OptBuf* b, int code, uint32_t v)
{
    if (!ensure(b, 5))
        return false;
    b->p[b->used] = (char)code;
    put_int32(v, b->p + b->used + 1);
    b->used += 5;
    return true;
}

// Appends one option's entry; false fails the request.
static bool fill_own(InetDescriptor* desc, const InetOption* o, OptBuf* b, char** bufp, QmbDrvSizeT* lenp)
{
    TcpDescriptor* tcp = desc->sprotocol == IPPROTO_TCP ? (TcpDescriptor*)desc : nullptr;
    switch (o->code) {
    case OPT_linger: {
        struct linger l;
        socklen_t sz = sizeof l;
        // A failing system call is no error for the request: returning true with nothing appended
        // leaves the option out of the answer. The raw, bind_to_device and pktoptions cases do
        // likewise.
        if (getsockopt(desc->s, SOL_SOCKET, SO_LINGER, &l, &sz) < 0)
            return true;
        if (!ensure(b, 9))
            return false;
        b->p[b->used] = (char)o->code;
        put_int32((uint32_t)l.l_onoff, b->p + b->used + 1);
        put_int32((uint32_t)l.l_linger, b->p + b->used + 5);
        b->used += 9;
        return true;
    }
    case OPT_multicast_if: {
        if (desc->sfamily != AF_INET && desc->sfamily != AF_INET6)
            return false;
        if (!ensure(b, 9))
            return false;
        char* e = b->p + b->used;
        e[0] = (char)o->code;
        e[1] = e[2] = e[3] = 0;
        // The family as a 4-byte number, big end first: 1 for IPv4 and 2 for IPv6, as in the
        // membership records. The interface follows as the four bytes the kernel wrote, with no
        // conversion.
        e[4] = desc->sfamily == AF_INET ? 1 : 2;
        b->used += 5;
        char v[4];
        socklen_t sz = 4;
        int r = desc->sfamily == AF_INET ? getsockopt(desc->s, IPPROTO_IP, IP_MULTICAST_IF, v, &sz)
                                         : getsockopt(desc->s, IPPROTO_IPV6, IPV6_MULTICAST_IF, v, &sz);
        if (r == 0) {
            memcpy(b->p + b->used, v, 4);
            b->used += 4;
        }
        return true;
    }
    case OPT_buffer:
        return put_opt(b, o->code, (uint32_t)desc->bufsz);
    case OPT_header:
        return put_opt(b, o->code, desc->hsz);
    case OPT_active:
        if (!put_opt(b, o->code, (uint32_t)desc->active))
            return false;
        // The count follows in this mode alone, so a reader must look at the value to know whether
        // two more bytes belong to the entry.
        if (desc->active == INET_MULTI) {
            if (!ensure(b, 2))
                return false;
            put_int16((uint16_t)desc->active_count, b->p + b->used);
            b->used += 2;
        }
        return true;
    case OPT_packet:
        return put_opt(b, o->code, (uint32_t)desc->htype);
    case OPT_mode:
        return put_opt(b, o->code, (uint32_t)desc->mode);
    case OPT_deliver:
        return put_opt(b, o->code, (uint32_t)desc->deliver);
    case OPT_exit_on_close:
        return put_opt(b, o->code, (uint32_t)desc->exitf);
    case OPT_high_watermark:
        return put_opt(b, o->code, (uint32_t)tcp->high_watermark);
    case OPT_low_watermark:
        return put_opt(b, o->code, (uint32_t)tcp->low_watermark);
    case OPT_send_timeout:
        return put_opt(b, o->code, (uint32_t)tcp->send_timeout);
    case OPT_delay_send:
        return put_opt(b, o->code, (tcp->tcp_add_flags & TCP_ADDF_DELAY_SEND) != 0);
    case OPT_packet_size:
        return put_opt(b, o->code, desc->psize);
    case OPT_read_packets:
        return put_opt(b, o->code, (uint32_t)((UdpDescriptor*)desc)->read_packets);
    case OPT_raw: {
        // level 4, option 4, flag 1, length 4, [initial value]
        char* buf = *bufp;
        QmbDrvSizeT len = *lenp;
        if (len < 13)
            return false;
        int level = (int)get_int32(buf);
        int optname = (int)get_int32(buf + 4);
        int has_value = buf[8];
        uint32_t vlen = get_int32(buf + 9);
        // The cap limits how much a single request can make the reply grow, and it keeps 13 + vlen
        // from wrapping around.
        if (vlen > 65536)
            return false;
        buf += 13;
        len -= 13;
        if (has_value && len < (QmbDrvSizeT)vlen)
            return false;
        if (!ensure(b, 13 + vlen))
            return false;
        // The kernel writes straight into the reply, behind the place kept for the 13-byte head.
        // used does not move until the call has succeeded, so after a failure the next entry
        // simply overwrites these bytes.
        char* out = b->p + b->used + 13;
        // Some options read their buffer as well as fill it; the request can supply that input.
        // Otherwise the space is zeroed, so no old heap contents reach the reply.
        if (has_value) {
            memcpy(out, buf, vlen);
            buf += vlen;
            len -= vlen;
        } else {
            memset(out, 0, vlen);
        }
        *bufp = buf;
        *lenp = len;
        socklen_t sz = vlen;
        if (getsockopt(desc->s, level, optname, out, &sz) < 0)
            return true;
        char* e = b->p + b->used;
        e[0] = (char)o->code;
        put_int32((uint32_t)level, e + 1);
        put_int32((uint32_t)optname, e + 5);
        // The length the kernel reported, not the one asked for: a request for 64 bytes answered
        // with 4 makes an entry of 17.
        put_int32((uint32_t)sz, e + 9);
        b->used += 13 + sz;
        return true;
    }
    case OPT_send_timeout_close:
        return put_opt(b, o->code, (uint32_t)tcp->send_timeout_close);
    case OPT_high_msgq_watermark:
    case OPT_low_msgq_watermark: {
        QmbDrvSizeT low = 0, high = 0;
        qmb_drv_busy_msgq_limits(desc->port, &low, &high);
        QmbDrvSizeT v = o->code == OPT_high_msgq_watermark ? high : low;
        // Limits that do not fit a positive 32-bit number are answered as 2147483647.
        return put_opt(b, o->code, (uint32_t)(v > 0x7FFFFFFF || v < 0 ? 0x7FFFFFFF : v));
    }
    case OPT_show_econnreset:
        return put_opt(b, o->code, (tcp->tcp_add_flags & TCP_ADDF_SHOW_ECONNRESET) != 0);
    case OPT_bind_to_device: {
        char name[IFNAMSIZ];
        socklen_t sz = IFNAMSIZ;
        if (getsockopt(desc->s, SOL_SOCKET, SO_BINDTODEVICE, name, &sz) < 0)
            return true;
        // The name is sent with its length and without the terminating zero; strnlen also copes
        // with a name that fills the array. An unbound socket whose name comes back empty gives an
        // entry of five bytes.
        size_t n = strnlen(name, sz);
        if (!ensure(b, 5 + n))
            return false;
        b->p[b->used] = (char)o->code;
        put_int32((uint32_t)n, b->p + b->used + 1);
        memcpy(b->p + b->used + 5, name, n);
        b->used += 5 + n;
        return true;
    }
    case OPT_pktoptions: {
        if (desc->sfamily != AF_INET6)
            return false;
        // The union gives the byte array the alignment of a cmsghdr, which the CMSG macros need to
        // read headers in place.
        union {
            char bytes[32];
            struct cmsghdr align;
        } cbuf;
        socklen_t sz = sizeof cbuf.bytes;
        if (getsockopt(desc->s, IPPROTO_IPV6, IPV6_2292PKTOPTIONS, cbuf.bytes, &sz) < 0)
            return true;
        struct msghdr mh;
        memset(&mh, 0, sizeof mh);
        mh.msg_control = cbuf.bytes;
        mh.msg_controllen = sz;
        if (!ensure(b, 5 + 2 * 5))
            return false;
        char* head = b->p + b->used;
        head[0] = (char)o->code;
        // Nested entries start behind the outer code and length. The length is not known before
        // the loop ends, so it is written last: two entries of five bytes make it 10.
        size_t at = b->used + 5;
        // Stops when the next entry would not fit the allocation. Growing the buffer here is no
        // option, as only the space checked above is guaranteed.
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&mh); c && at + 5 <= b->size; c = CMSG_NXTHDR(&mh, c)) {
            int code;
            if (c->cmsg_level == IPPROTO_IPV6 && (c->cmsg_type == IPV6_TCLASS || c->cmsg_type == IPV6_RECVTCLASS))
                code = OPT_tclass;
            else if (c->cmsg_level == IPPROTO_IP && (c->cmsg_type == IP_TTL || c->cmsg_type == IP_RECVTTL))
                code = OPT_ttl;
            else if (c->cmsg_level == IPPROTO_IP && (c->cmsg_type == IP_TOS || c->cmsg_type == IP_RECVTOS))
                code = OPT_tos;
            else
                continue;
            uint32_t v = 0;
            // The payload size without the header. One byte is read as unsigned, two or four are
            // copied, and any other size is answered as 0.
            size_t plen = c->cmsg_len - CMSG_LEN(0);
            if (plen == 1)
                v = *(unsigned char*)CMSG_DATA(c);
            else if (plen == 2 || plen == 4)
                memcpy(&v, CMSG_DATA(c), plen);
            b->p[at] = (char)code;
            put_int32(v, b->p + at + 1);
            at += 5;
        }
        put_int32((uint32_t)(at - b->used - 5), b->p + b->used + 1);
        b->used = at;
        return true;
    }
    case OPT_read_ahead:
        return put_opt(b, o->code, !(tcp->tcp_add_flags & TCP_ADDF_NO_READ_AHEAD));
    case OPT_non_block_send:
        return put_opt(b, o->code, (desc->iflags & INET_IFLG_NON_BLOCK_SEND) != 0);
    case OPT_debug:
        return put_opt(b, o->code, (uint32_t)desc->debug);
    default:
        return false;
    }
}

QmbDrvSSizeT inet_ctl_getopts(InetDescriptor* desc, char* buf, QmbDrvSizeT len, char** rbuf, QmbDrvSizeT rsize)
{
    // The status byte 1 marks success and comes first; the entries follow in the order of the
    // codes asked for.
    OptBuf b = {(char*)inet_alloc(256), 1, 256};
    b.p[0] = 1;
    bool ok = true;
    while (ok && len > 0) {
        int code = (unsigned char)buf[0];
        buf++;
        len--;
        INET_DBG(desc, "inet_fill_opts -> opt %d", code);
        const InetOption* o = find_option(code);
        if (!o || o->get == OPT_UNKNOWN) {
            ok = false;
            break;
        }
        // Skipped options leave no trace in the answer, so it can hold fewer entries than there
        // were codes, and a reader must match them by code.
        if (!in_scope(desc, o->scope))
            continue;
        switch (o->get) {
        case OPT_SOCK: {
            INET_DBG(desc, "inet_fill_opts -> try get opt (proto %d, type %d)", o->level, o->opt);
            int v = 0;
            socklen_t sz = sizeof v;
            if (getsockopt(desc->s, o->level, o->opt, &v, &sz) < 0) {
                INET_DBG(desc, "inet_fill_opts -> failed get option (%d) %d: \r\n   errno: %d\r\n", o->level,
                         o->opt, errno);
                // Leaves the switch with ok still true, so the option is left out and the loop
                // goes on.
                break;
            }
            ok = put_opt(&b, code, (uint32_t)v);
            break;
        }
        case OPT_ZERO:
            ok = put_opt(&b, code, 0);
            break;
        default:
            // Takes the addresses of buf and len because a raw request has arguments behind its
            // code, which must be consumed before the next code is read.
            ok = fill_own(desc, o, &b, &buf, &len);
            break;
        }
    }
    if (!ok) {
        driver_free(b.p);
        return ctl_error(EINVAL, rbuf, rsize);
    }
    // A reply that fits goes into the caller's buffer and the working one is freed. A longer one
    // is handed over through *rbuf, and with it the duty to free it.
    if ((QmbDrvSSizeT)b.used <= rsize) {
        memcpy(*rbuf, b.p, b.used);
        driver_free(b.p);
    } else {
        *rbuf = b.p;
    }
    return (QmbDrvSSizeT)b.used;
}

// The inet requests that tell about a port and its host: statistics, the
// host name, services, the network interfaces (listed, read, changed),
// subscriptions to the empty output queue, handing the fd to other code
// (IGNOREFD), and the local and peer addresses.
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "drivers/common/qrts_inet_int.h"

// --- subscribers

void free_subscribers(InetDescriptor* desc)
{
    // The first subscriber is stored inside the descriptor, so only the nodes chained after it
    // were allocated and are freed.
    InetSubscriber* s = desc->subscribers.next;
    while (s) {
        InetSubscriber* next = s->next;
        driver_free(s);
        s = next;
    }
    desc->subscribers.next = nullptr;
    desc->subscribers.pid = driver_mk_term_nil();
}

// Tells every subscriber once with {empty_out_q, Port} and then drops them all; a process that
// wants the next event has to subscribe again. A nil pid in the embedded entry stands for an empty
// list.
void send_empty_out_q_msgs(InetDescriptor* desc)
{
    if (desc->subscribers.pid == driver_mk_term_nil())
        return;
    QmbDrvTermData spec[] = {DRV_TERM_ATOM, inet_atoms.empty_out_q, DRV_TERM_PORT, desc->dport, DRV_TERM_TUPLE, 2};
    for (InetSubscriber* s = &desc->subscribers; s; s = s->next)
        driver_send_term(desc->port, s->pid, spec, 6);
    free_subscribers(desc);
}

// The first pid fills the embedded entry and later ones go in right behind it, so A, B, C are told
// in the order A, C, B. Duplicates are kept, and such a process gets one message for each.
static void add_subscriber(InetDescriptor* desc, QmbDrvTermData pid)
{
    if (desc->subscribers.pid == driver_mk_term_nil()) {
        desc->subscribers.pid = pid;
        return;
    }
    InetSubscriber* s = (InetSubscriber*)inet_alloc(sizeof *s);
    s->pid = pid;
    s->next = desc->subscribers.next;
    desc->subscribers.next = s;
}

// --- a growing reply

struct Reply {
    // Owned by the Reply until reply_done frees it or passes it on; a handler that gives up
    // earlier must free it itself.
    char* p;
    size_t used;
    size_t size;
};

// Makes room for more bytes, growing by at least 512 to keep reallocations few. With 510 of 512
// used, 4 more bytes give a size of 1024 and 2000 more give 2512. The buffer may move, so pointers
// into it do not survive a put.
static void reply_need(Reply* r, size_t more)
{
    if (r->used + more <= r->size)
        return;
    size_t n = r->size + (more > 512 ? more : 512);
    char* p = (char*)driver_realloc(r->p, (QmbDrvSizeT)n);
    if (!p)
        p = (char*)inet_alloc(0);  // ends the runtime: out of memory
    r->p = p;
    r->size = n;
}

static void reply_put(Reply* r, const void* bytes, size_t n)
{
    reply_need(r, n);
    memcpy(r->p + r->used, bytes, n);
    r->used += n;
}

static void reply_byte(Reply* r, int b)
{
    char c = (char)b;
    reply_put(r, &c, 1);
}

static void reply_int32(Reply* r, uint32_t v)
{
    char b[4];
    put_int32(v, b);
    reply_put(r, b, 4);
}

// Finishes the reply and gives up its buffer: a reply that fits rsize is copied to the caller's
// buffer and its own is freed, while a larger one becomes *rbuf and belongs to the caller. The
// Reply must not be used afterwards.
static QmbDrvSSizeT reply_done(Reply* r, char** rbuf, QmbDrvSizeT rsize)
{
    if ((QmbDrvSSizeT)r->used <= rsize) {
        memcpy(*rbuf, r->p, r->used);
        driver_free(r->p);
    } else {
        *rbuf = r->p;
    }
    return (QmbDrvSSizeT)r->used;
}

// The first byte is the same ok code that ctl_reply writes, so handlers append only their data.
static Reply reply_start(void)
{
    Reply r = {(char*)inet_alloc(512), 0, 512};
    reply_byte(&r, 1);
    return r;
}

// --- statistics and subscriptions

static QmbDrvSSizeT ctl_getstat(InetDescriptor* desc, char* buf, QmbDrvSizeT len, char** rbuf, QmbDrvSizeT rsize)
{
    Reply r = reply_start();
    // Each request byte asks for one statistic and is answered by that byte and its value, in the
    // order asked.
    for (QmbDrvSizeT i = 0; i < len; i++) {
        int code = (unsigned char)buf[i];
        uint64_t v;
        switch (code) {
        case 1:
            v = desc->recv_cnt;
            break;
        case 2:
            v = desc->recv_max;
            break;
        case 3:
            v = (uint64_t)desc->recv_avg;
            break;
        case 4:
            // recv_dvi is signed, and a negative double must not be converted to an unsigned
            // integer, so the magnitude is sent.
            v = (uint64_t)std::fabs(desc->recv_dvi);
            break;
        case 5:
            v = desc->send_cnt;
            break;
        case 6:
            v = desc->send_max;
            break;
        case 7:
            v = (uint64_t)desc->send_avg;
            break;
        case 8:
            v = (uint64_t)driver_sizeq(desc->port);
            break;
        case 9:
            v = desc->recv_oct;
            break;
        case 10:
            v = desc->send_oct;
            break;
        default:
            // An unknown code fails the whole request, and the partly built reply has to be freed
            // here.
            driver_free(r.p);
            return -1;
        }
        reply_byte(&r, code);
        // The two octet totals go out as 64 bits, high half first, so 0x100000005 is sent as 1 and
        // then 5. The other values are cut to their low 32 bits.
        if (code == 9 || code == 10)
            reply_int32(&r, (uint32_t)(v >> 32));
        reply_int32(&r, (uint32_t)v);
    }
    if (r.used > INET_MAX_OPT_BUFFER)
        r.used = 0;
    return reply_done(&r, rbuf, rsize);
}

static QmbDrvSSizeT ctl_subscribe(InetDescriptor* desc, char* buf, QmbDrvSizeT len, char** rbuf, QmbDrvSizeT rsize)
{
    Reply r = reply_start();
    for (QmbDrvSizeT i = 0; i < len; i++) {
        if (buf[i] != 1) {
            driver_free(r.p);
            return -1;
        }
        // The size is reported either way, but the caller is subscribed only when output is
        // queued: a reply of 0 already says the queue is empty, and no message follows.
        QmbDrvSizeT qsz = driver_sizeq(desc->port);
        reply_byte(&r, 1);
        reply_int32(&r, (uint32_t)qsz);
        if (qsz > 0)
            add_subscriber(desc, driver_caller(desc->port));
    }
    if (r.used > INET_MAX_OPT_BUFFER)
        r.used = 0;
    return reply_done(&r, rbuf, rsize);
}

// --- names and services

static QmbDrvSSizeT ctl_gethostname(QmbDrvSizeT len, char** rbuf, QmbDrvSizeT rsize)
{
    if (len != 0)
        return ctl_error(EINVAL, rbuf, rsize);
    char name[256];
    if (gethostname(name, sizeof name) < 0)
        return ctl_error(errno, rbuf, rsize);
    // gethostname may leave a cut name without a terminator, which the strlen below needs.
    name[sizeof name - 1] = 0;
    return ctl_reply(1, name, (QmbDrvSSizeT)strlen(name), rbuf, rsize);
}

// A length-prefixed string of the request, as a C string in out.
static bool take_string(char** bufp, QmbDrvSizeT* lenp, char* out, size_t size)
{
    if (*lenp < 1)
        return false;
    // The string must lie within the request and leave room in out for the terminator; the
    // callers' 256-byte buffers hold the longest a one-byte length allows, 255. The cursor moves
    // only on success.
    size_t n = (unsigned char)(*bufp)[0];
    if ((QmbDrvSizeT)(1 + n) > *lenp || n >= size)
        return false;
    memcpy(out, *bufp + 1, n);
    out[n] = 0;
    *bufp += 1 + n;
    *lenp -= (QmbDrvSizeT)(1 + n);
    return true;
}

static QmbDrvSSizeT ctl_getservbyname(char* buf, QmbDrvSizeT len, char** rbuf, QmbDrvSizeT rsize)
{
    char name[256], proto[256];
    if (!take_string(&buf, &len, name, sizeof name) || !take_string(&buf, &len, proto, sizeof proto))
        return ctl_error(EINVAL, rbuf, rsize);
    struct servent se, *s = nullptr;
    // The strings of the entry found are stored in this buffer, so the reply must be made before
    // the function returns.
    char work[1024];
    getservbyname_r(name, proto, &se, work, sizeof work, &s);  // the plain call's buffer is shared
    if (!s)
        return ctl_error(EINVAL, rbuf, rsize);
    return ctl_reply(1, (const char*)&s->s_port, 2, rbuf, rsize);  // network order, as stored
}

static QmbDrvSSizeT ctl_getservbyport(char* buf, QmbDrvSizeT len, char** rbuf, QmbDrvSizeT rsize)
{
    // Two bytes of port and at least the length byte of the protocol name.
    if (len < 3)
        return ctl_error(EINVAL, rbuf, rsize);
    uint16_t port;
    // Kept in network order, which is what getservbyport_r expects.
    memcpy(&port, buf, 2);
    buf += 2;
    len -= 2;
    char proto[256];
    if (!take_string(&buf, &len, proto, sizeof proto))
        return ctl_error(EINVAL, rbuf, rsize);
    struct servent se, *s = nullptr;
    char work[1024];
    getservbyport_r(port, proto, &se, work, sizeof work, &s);
    if (!s)
        return ctl_error(EINVAL, rbuf, rsize);
    return ctl_reply(1, s->s_name, (QmbDrvSSizeT)strlen(s->s_name), rbuf, rsize);
}

// --- interfaces

// The driver's flag bits from the system's.
static uint32_t if_flags(unsigned sys)
{
    // IFF_UP sets two of the driver's bits, 0x1 and 0x10. An interface that is up with broadcast
    // and multicast gives 0x11 | 0x2 | 0x20 = 0x33.
    return (sys & IFF_UP ? 0x1 | 0x10 : 0) | (sys & IFF_BROADCAST ? 0x2 : 0) | (sys & IFF_LOOPBACK ? 0x4 : 0) |
           (sys & IFF_POINTOPOINT ? 0x8 : 0) | (sys & IFF_MULTICAST ? 0x20 : 0);
}

// An interface address: [1, 4 bytes] or [2, 16 bytes]; false for another
// family.
static bool put_if_address(Reply* r, const struct sockaddr* sa)
{
    // An address without a family is written in the IPv4 form, from the same four bytes.
    if (sa->sa_family == AF_INET || sa->sa_family == AF_UNSPEC) {
        reply_byte(r, INET_AF_INET);
        reply_put(r, &((const struct sockaddr_in*)sa)->sin_addr, 4);
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        reply_byte(r, INET_AF_INET6);
        reply_put(r, &((const struct sockaddr_in6*)sa)->sin6_addr, 16);
        return true;
    }
    return false;
}

static QmbDrvSSizeT ctl_getiflist(InetDescriptor* desc, char** rbuf, QmbDrvSizeT rsize)
{
    if (!IS_OPEN(desc))
        return ctl_xerror("exbadport", rbuf, rsize);
    size_t size = 3200;
    int last = -1;
    char* ifbuf = nullptr;
    struct ifconf ifc;
    // SIOCGIFCONF does not say when the list was cut to fit, so the buffer grows until two calls
    // in a row return the same length. A list of 120 bytes is read at size 3200, read again at
    // 3520 and then accepted.
    for (;;) {
        ifbuf = (char*)driver_realloc(ifbuf, (QmbDrvSizeT)size);
        ifc.ifc_len = (int)size;
        ifc.ifc_buf = ifbuf;
        if (ioctl(desc->s, SIOCGIFCONF, &ifc) < 0) {
            int err = errno;
            // EINVAL on the first call is taken as a buffer too small: the length counts as 0 and
            // a larger buffer is tried. Once a round has passed, any error ends the request.
            if (err != EINVAL || last != -1) {
                driver_free(ifbuf);
                return ctl_error(err, rbuf, rsize);
            }
            ifc.ifc_len = 0;
        }
        if (ifc.ifc_len == last)
            break;
        last = ifc.ifc_len;
        size += 320;
    }
    Reply r = reply_start();
    for (char* p = ifbuf; p < ifbuf + ifc.ifc_len; p += sizeof(struct ifreq)) {
        struct ifreq* ifr = (struct ifreq*)p;
        int fam = ifr->ifr_addr.sa_family;
        if (fam == AF_INET || fam == AF_INET6) {
            // A name that fills the field has no terminator, so its length is bounded; the zero
            // byte added after it separates the names in the reply.
            size_t n = strnlen(ifr->ifr_name, IFNAMSIZ);
            reply_put(&r, ifr->ifr_name, n);
            reply_byte(&r, 0);
        }
    }
    driver_free(ifbuf);
    return reply_done(&r, rbuf, rsize);
}

// The name of an IFGET or IFSET request into ifr; false when it does not
// fit the request.
static bool take_ifname(char** bufp, QmbDrvSizeT* lenp, struct ifreq* ifr)
{
    if (*lenp < 1)
        return false;
    size_t n = (unsigned char)(*bufp)[0];
    if ((QmbDrvSizeT)(1 + n) > *lenp)
        return false;
    memset(ifr, 0, sizeof *ifr);
    // Longer names are cut to IFNAMSIZ - 1 bytes, and the memset leaves a zero at the end, but the
    // cursor still moves past the full name.
    memcpy(ifr->ifr_name, *bufp + 1, n < IFNAMSIZ - 1 ? n : IFNAMSIZ - 1);
    *bufp += 1 + n;
    *lenp -= (QmbDrvSizeT)(1 + n);
    return true;
}

// Takes the hardware address from the interface's AF_PACKET entry and appends code, two-byte
// length and address. If there is none, nothing is appended and the result is false.
static bool find_hwaddr(const char* name, Reply* r, int code)
{
    struct ifaddrs* all;
    if (getifaddrs(&all) < 0)
        return false;
    bool found = false;
    for (struct ifaddrs* a = all; a; a = a->ifa_next) {
        // An interface can be listed without an address, so the pointer is tested before the
        // family is read.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET || strcmp(a->ifa_name, name) != 0)
            continue;
        const struct sockaddr_ll* ll = (const struct sockaddr_ll*)a->ifa_addr;
        char h[2];
        reply_byte(r, code);
        put_int16(ll->sll_halen, h);
        reply_put(r, h, 2);
        reply_put(r, ll->sll_addr, ll->sll_halen);
        found = true;
        break;
    }
    freeifaddrs(all);
    return found;
}

static QmbDrvSSizeT ctl_ifget(InetDescriptor* desc, char* buf, QmbDrvSizeT len, char** rbuf, QmbDrvSizeT rsize)
{
    if (!IS_OPEN(desc))
        return ctl_xerror("exbadport", rbuf, rsize);
    struct ifreq ifr;
    if (!take_ifname(&buf, &len, &ifr))
        return ctl_error(EINVAL, rbuf, rsize);
    char name[IFNAMSIZ];
    memcpy(name, ifr.ifr_name, IFNAMSIZ);
    Reply r = reply_start();
    // One item is answered per request byte. An item the system cannot supply is left out of the
    // reply, so the reader must go by the codes; only an unknown code fails the request.
    for (QmbDrvSizeT i = 0; i < len; i++) {
        int code = (unsigned char)buf[i];
        // Indexed by item code. The zero entries, 0 and 4, are not reached, since only codes 1, 2,
        // 3 and 5 use the table.
        static const unsigned long addr_requests[] = {0, SIOCGIFADDR, SIOCGIFBRDADDR, SIOCGIFDSTADDR, 0,
                                                      SIOCGIFNETMASK};
        // The ioctls write their results into the same structure, so the name is put back before
        // each one.
        memcpy(ifr.ifr_name, name, IFNAMSIZ);
        switch (code) {
        case 1:
        case 2:
        case 3:
        case 5:
            if (ioctl(desc->s, addr_requests[code], &ifr) < 0)
                break;
            reply_byte(&r, code);
            put_if_address(&r, &ifr.ifr_addr);
            break;
        case 4:
            if (ioctl(desc->s, SIOCGIFMTU, &ifr) < 0)
                break;
            reply_byte(&r, code);
            reply_int32(&r, (uint32_t)ifr.ifr_mtu);
            break;
        case 6: {
            // ifr_flags is a signed short. Going through unsigned short keeps a set top bit from
            // spreading: 0x8000 would otherwise become 0xFFFF8000.
            unsigned flags = ioctl(desc->s, SIOCGIFFLAGS, &ifr) < 0 ? 0 : (unsigned)(unsigned short)ifr.ifr_flags;
            reply_byte(&r, code);
            reply_int32(&r, if_flags(flags));
            break;
        }
        case 7:
            find_hwaddr(name, &r, code);
            break;
        default:
            driver_free(r.p);
            return ctl_error(EINVAL, rbuf, rsize);
        }
    }
    return reply_done(&r, rbuf, rsize);
}

// An interface address of an IFSET item into sa.
static bool take_if_address(char** bufp, QmbDrvSizeT* lenp, struct sockaddr* sa)
{
    if (*lenp < 1)
        return false;
    int tag = (*bufp)[0];
    // The address size follows from the tag; 0 marks an unknown tag, which is refused. The
    // sockaddr is then cleared, so no bytes of an earlier item stay in it.
    size_t n = tag == INET_AF_INET ? 4 : tag == INET_AF_INET6 ? 16 : 0;
    if (n == 0 || (QmbDrvSizeT)(1 + n) > *lenp)
        return false;
    memset(sa, 0, sizeof(struct sockaddr));
    if (tag == INET_AF_INET) {
        sa->sa_family = AF_INET;
        memcpy(&((struct sockaddr_in*)sa)->sin_addr, *bufp + 1, 4);
    } else {
        sa->sa_family = AF_INET6;  // an ifreq holds no inet6 address: the ioctl fails
    }
    *bufp += 1 + n;
    *lenp -= (QmbDrvSizeT)(1 + n);
    return true;
}

static QmbDrvSSizeT ctl_ifset(InetDescriptor* desc, char* buf, QmbDrvSizeT len, char** rbuf, QmbDrvSizeT rsize)
{
    if (!IS_OPEN(desc))
        return ctl_xerror("exbadport", rbuf, rsize);
    struct ifreq ifr;
    if (!take_ifname(&buf, &len, &ifr))
        return ctl_error(EINVAL, rbuf, rsize);
    static const unsigned long addr_requests[] = {0, SIOCSIFADDR, SIOCSIFBRDADDR, SIOCSIFDSTADDR, 0, SIOCSIFNETMASK};
    // Items are applied as they are read, so those before a malformed one have already taken
    // effect when EINVAL is returned. The ioctl results are not looked at: an ok reply says that
    // the request could be parsed.
    while (len > 0) {
        int code = (unsigned char)buf[0];
        buf++;
        len--;
        switch (code) {
        case 1:
        case 2:
        case 3:
        case 5:
            if (!take_if_address(&buf, &len, &ifr.ifr_addr))
                return ctl_error(EINVAL, rbuf, rsize);
            ioctl(desc->s, addr_requests[code], &ifr);
            break;
        case 4:
            if (len < 4)
                return ctl_error(EINVAL, rbuf, rsize);
            ifr.ifr_mtu = (int)get_int32(buf);
            buf += 4;
            len -= 4;
            ioctl(desc->s, SIOCSIFMTU, &ifr);
            break;
        case 6: {
            if (len < 4)
                return ctl_error(EINVAL, rbuf, rsize);
            // Of the four bytes, the third lists bits to clear and the fourth bits to set;
            // clearing wins if a bit is in both. The bytes 0, 0, 1, 2 take the interface down and
            // turn broadcast on. Bits missing from the map below are ignored.
            unsigned clear = (unsigned char)buf[2], set = (unsigned char)buf[3];
            buf += 4;
            len -= 4;
            // SIOCSIFFLAGS replaces the whole flag word, so the current flags are read first and
            // only the mapped bits are changed.
            unsigned old = ioctl(desc->s, SIOCGIFFLAGS, &ifr) < 0 ? 0 : (unsigned)(unsigned short)ifr.ifr_flags;
            unsigned flags = old;
            static const struct {
                unsigned bit, sys;
            } map[] = {{0x1, IFF_UP}, {0x2, IFF_BROADCAST}, {0x8, IFF_POINTOPOINT}};
            for (const auto& m : map) {
                if (clear & m.bit)
                    flags &= ~m.sys;
                else if (set & m.bit)
                    flags |= m.sys;
            }
            if (flags != old) {
                ifr.ifr_flags = (short)flags;
                ioctl(desc->s, SIOCSIFFLAGS, &ifr);
            }
            break;
        }
        case 7: {
            if (len < 2)
                return ctl_error(EINVAL, rbuf, rsize);
            unsigned n = get_int16(buf);
            if ((QmbDrvSizeT)(2 + n) > len)
                return ctl_error(EINVAL, rbuf, rsize);
            buf += 2 + n;
            len -= 2 + n;
            break;
        }
        default:
            return ctl_error(EINVAL, rbuf, rsize);
        }
    }
    return ctl_ok(rbuf, rsize);
}

static QmbDrvSSizeT ctl_getifaddrs(InetDescriptor* desc, char** rbuf, QmbDrvSizeT rsize)
{
    if (!IS_OPEN(desc))
        return ctl_xerror("exbadport", rbuf, rsize);
    INET_DBG(desc, "%s -> get if addrs", "inet_ctl_getifaddrs");
    struct ifaddrs* all;
    if (getifaddrs(&all) < 0)
        return ctl_error(errno, rbuf, rsize);
    Reply r = reply_start();
    // getifaddrs lists an interface once for each of its addresses, so a name can come up
    // repeatedly. Each entry is written as the name, a zero byte, items of code and value, and a
    // closing zero byte.
    for (struct ifaddrs* a = all; a; a = a->ifa_next) {
        INET_DBG(desc, "%s -> process if-addr %s\r\n   flags: 0x%X\r\n", "inet_ctl_getifaddrs", a->ifa_name,
                 a->ifa_flags);
        // The name from Latin-1 to UTF-8.
        for (const unsigned char* c = (const unsigned char*)a->ifa_name; *c; c++) {
            if (*c < 0x80) {
                reply_byte(&r, *c);
            } else {
                // Codes from 0x80 up take two bytes: 0xE9 becomes 0xC3 0xA9.
                reply_byte(&r, 0xC0 | (*c >> 6));
                reply_byte(&r, 0x80 | (*c & 0x3F));
            }
        }
        reply_byte(&r, 0);
        reply_byte(&r, 6);
        reply_int32(&r, if_flags(a->ifa_flags));
        // An interface without an address still gets its name and flags.
        if (a->ifa_addr) {
            int fam = a->ifa_addr->sa_family;
            if (fam == AF_INET || fam == AF_INET6) {
                reply_byte(&r, 1);
                put_if_address(&r, a->ifa_addr);
                if (a->ifa_netmask) {
                    reply_byte(&r, 5);
                    put_if_address(&r, a->ifa_netmask);
                }
                // The broadcast and the point-to-point destination address share one field of the
                // entry; the flags tell which it is, and so whether code 3 or 2 is sent.
                if (a->ifa_broadaddr && (a->ifa_flags & (IFF_POINTOPOINT | IFF_BROADCAST))) {
                    reply_byte(&r, a->ifa_flags & IFF_POINTOPOINT ? 3 : 2);
                    put_if_address(&r, a->ifa_broadaddr);
                }
            } else if (fam == AF_PACKET) {
                const struct sockaddr_ll* ll = (const struct sockaddr_ll*)a->ifa_addr;
                if (ll->sll_halen >= 2) {
                    char h[2];
                    reply_byte(&r, 7);
                    put_int16(ll->sll_halen, h);
                    reply_put(&r, h, 2);
                    reply_put(&r, ll->sll_addr, ll->sll_halen);
                }
            }
        }
        reply_byte(&r, 0);
    }
    // The names and addresses belong to this list, so it is freed only after everything has been
    // copied into the reply.
    freeifaddrs(all);
    INET_DBG(desc, "%s -> done when buffer size: %d", "inet_ctl_getifaddrs", (int)r.used);
    return reply_done(&r, rbuf, rsize);
}

// --- IGNOREFD and the addresses

static QmbDrvSSizeT ctl_ignorefd(InetDescriptor* desc, char* buf, QmbDrvSizeT len, char** rbuf, QmbDrvSizeT rsize)
{
    if (!IS_CONNECTED(desc))
        return ctl_error(ENOTCONN, rbuf, rsize);
    if (desc->stype != SOCK_STREAM || len != 1)
        return ctl_error(EINVAL, rbuf, rsize);
    bool ignored = (desc->iflags & INET_IGNORED) != 0;
    INET_DBG(desc, "inet_ctl -> IGNOREFD: %s", buf[0] ? "true" : "false");
    // Asking for the state already in effect matches neither branch and is refused with EINVAL, so
    // a descriptor cannot be lent out or taken back twice.
    if (buf[0] == 1 && !ignored) {
        // Deselected without the stop_select callback, which would close the descriptor that other
        // code is about to use.
        driver_select(desc->port, desc->event, QMB_DRV_READ | QMB_DRV_WRITE | QMB_DRV_USE_NO_CALLBACK, 0);
        desc->event_mask = 0;
        // Remembers whether the port was active when lent out; sock_select adds to these flags
        // while INET_IGNORED is set.
        desc->iflags |= INET_IGNORED | (desc->active ? INET_IGNORED_READ : INET_IGNORED_PASSIVE);
        return ctl_ok(rbuf, rsize);
    }
    if (buf[0] == 0 && ignored) {
        // All the lending flags go together, and both directions are selected again, which puts
        // the descriptor back under the driver's control.
        desc->iflags &= ~(INET_IGNORED | INET_IGNORED_READ | INET_IGNORED_WRITE | INET_IGNORED_PASSIVE);
        driver_select(desc->port, desc->event, QMB_DRV_READ | QMB_DRV_WRITE | QMB_DRV_USE, 1);
        desc->event_mask |= QMB_DRV_READ | QMB_DRV_WRITE;
        return ctl_ok(rbuf, rsize);
    }
    return ctl_error(EINVAL, rbuf, rsize);
}

static QmbDrvSSizeT ctl_addrs(InetDescriptor* desc, bool peer, QmbDrvSizeT len, char** rbuf, QmbDrvSizeT rsize)
{
    // The request has to be exactly four bytes long, though their contents are not read.
    if (len != 4)
        return ctl_error(EINVAL, rbuf, rsize);
    if (!IS_OPEN(desc))
        return ctl_xerror("exbadport", rbuf, rsize);
    InetAddress a;
    socklen_t sz = sizeof a;
    // Asks the socket itself; an address set by SETNAME or SETPEER plays no part here, unlike in
    // NAME and PEER.
    if ((peer ? getpeername(desc->s, &a.sa, &sz) : getsockname(desc->s, &a.sa, &sz)) < 0)
        return ctl_error(errno, rbuf, rsize);
    char out[sizeof(InetAddress) + 2];
    int n = inet_get_address(out, &a, sz);
    // An address that has no wire form gives an ok reply without data rather than an error.
    return ctl_reply(1, out, n < 0 ? 0 : n, rbuf, rsize);
}

// Last stop for a general request. *handled tells inet_ctl whether the number was known, since -1
// alone could also come from a handler such as ctl_getstat.
QmbDrvSSizeT inet_info_ctl(InetDescriptor* desc, unsigned req, char* buf, QmbDrvSizeT len, char** rbuf,
                           QmbDrvSizeT rsize, int* handled)
{
    *handled = 1;
    switch (req) {
    case INET_REQ_GETSTAT:
        return ctl_getstat(desc, buf, len, rbuf, rsize);
    case INET_REQ_GETHOSTNAME:
        return ctl_gethostname(len, rbuf, rsize);
    case INET_REQ_GETSERVBYNAME:
        return ctl_getservbyname(buf, len, rbuf, rsize);
    case INET_REQ_GETSERVBYPORT:
        return ctl_getservbyport(buf, len, rbuf, rsize);
    case INET_REQ_GETIFLIST:
        return ctl_getiflist(desc, rbuf, rsize);
    case INET_REQ_IFGET:
        return ctl_ifget(desc, buf, len, rbuf, rsize);
    case INET_REQ_IFSET:
        return ctl_ifset(desc, buf, len, rbuf, rsize);
    case INET_REQ_SUBSCRIBE:
        return ctl_subscribe(desc, buf, len, rbuf, rsize);
    case INET_REQ_GETIFADDRS:
        return ctl_getifaddrs(desc, rbuf, rsize);
    case INET_REQ_IGNOREFD:
        return ctl_ignorefd(desc, buf, len, rbuf, rsize);
    case INET_REQ_GETLADDRS:
        return ctl_addrs(desc, false, len, rbuf, rsize);
    case INET_REQ_GETPADDRS:
        return ctl_addrs(desc, true, len, rbuf, rsize);
    default:
        *handled = 0;
        return -1;
    }
}

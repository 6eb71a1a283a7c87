// The synchronous back end: ioctl requests on a socket (bytes waiting, the
// urgent mark) and on the interfaces reached through it (list, addresses,
// flags, MTU). Each request is one ioctl; nothing is queued or selected
// (unix_socket_syncio.h).
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <sys/ioctl.h>

#include "nifs/unix/unix_socket_syncio.h"

// ---------------------------------------------------------------------------
// Requests with no argument

static QmbNifTerm make_ifreq(qnif_environment_t* env, const struct ifreq* req)
{
    QmbNifTerm keys[] = { qsock_atom_name, qsock_atom_addr };
    QmbNifTerm addr;
    // SIOCGIFCONF and the address reads give no length for the address, so 0 is passed here, where
    // qssio_recvfrom passes the length the kernel reported.
    qsock_encode_sockaddr(env, reinterpret_cast<const QSockAddress*>(&req->ifr_addr), 0, &addr);
    // A name that fills all IFNAMSIZ bytes has no terminating zero, so the length is bounded by
    // the field.
    QmbNifTerm vals[]
        = { qnif_make_string_len(env, req->ifr_name, qsock_strnlen(req->ifr_name, IFNAMSIZ), QMB_NIF_LATIN1), addr };
    return qsock_make_map(env, keys, vals, 2);
}

// The entries of an interface list of len bytes: one struct ifreq each on
// this platform.
static QmbNifTerm encode_ioctl_ifconf(qnif_environment_t* env, const unsigned char* buf, size_t len)
{
    QSockTArray* ta = qsock_tarray_create(32);
    // A tail shorter than one record is ignored, and a len of 0 gives an empty list.
    for (size_t pos = 0; pos + sizeof(struct ifreq) <= len; pos += sizeof(struct ifreq)) {
        struct ifreq req;
        memcpy(&req, buf + pos, sizeof req);
        qsock_tarray_add(ta, make_ifreq(env, &req));
    }
    return qsock_make_ok2(env, qsock_tarray_tolist(ta, env));
}

// The kernel cuts the list to the room it is given and still reports success, so one call cannot
// show that the list is whole. The buffer grows by 320 bytes a round until two rounds in a row
// report the same length. With 80 bytes of entries the first round sets last to 80; the second,
// with room for 3520, gets 80 again and ends the loop.
static QmbNifTerm ioctl_gifconf(qnif_environment_t* env, QSockDescriptor* descP)
{
    size_t size = 3200;
    int last = 0;
    unsigned char* buf = nullptr;
    for (;;) {
        void* p = qnif_realloc(buf, size);
        QSOCK_ASSERT(p != NULL);
        buf = static_cast<unsigned char*>(p);
        struct ifconf ifc = {};
        // ifc_len is the room on the way in and the bytes filled on the way out, so it has to be
        // set again for each round.
        ifc.ifc_len = static_cast<int>(size);
        ifc.ifc_buf = reinterpret_cast<char*>(buf);
        if (ioctl(descP->sock, SIOCGIFCONF, &ifc) < 0) {
            // errno is saved first because qnif_free may change it.
            int err = errno;
            if (last != 0 || err != EINVAL) {
                qnif_free(buf);
                return qsock_make_error_errno(env, err);
            }
            ifc.ifc_len = 0;
        }
        if (ifc.ifc_len == last)
            break;
        last = ifc.ifc_len;
        size += 320;
    }
    QmbNifTerm result = encode_ioctl_ifconf(env, buf, static_cast<size_t>(last));
    qnif_free(buf);
    return result;
}

QmbNifTerm qssio_ioctl2(qnif_environment_t* env, QSockDescriptor* descP, unsigned long req)
{
    if (req == SIOCGIFCONF)
        return ioctl_gifconf(env, descP);
    // Both remaining requests write one int through the argument pointer. Any other request is
    // refused here, since the kernel could write more than an int into value.
    if (req != FIONREAD && req != SIOCATMARK)
        return qsock_make_error(env, qsock_atom_enotsup);
    int value = 0;
    if (ioctl(descP->sock, req, &value) < 0)
        return qsock_make_error_errno(env, errno);
    return req == FIONREAD ? qsock_encode_ioctl_ivalue(env, descP, value)
                           : qsock_encode_ioctl_bvalue(env, descP, value);
}

// ---------------------------------------------------------------------------
// Interface requests

// The interface record with the name of term (at most 15 bytes); false for
// a term that is no string.
static bool fill_ifreq_name(qnif_environment_t* env, QmbNifTerm term, struct ifreq* req)
{
    char* name;
    if (!qsock_decode_string(env, term, &name))
        return false;
    memset(req, 0, sizeof *req);
    // A name of 20 bytes measures 16 here and is cut to 15. The zero left by memset then ends it.
    size_t n = qsock_strnlen(name, IFNAMSIZ);
    if (n > IFNAMSIZ - 1)
        n = IFNAMSIZ - 1;
    memcpy(req->ifr_name, name, n);
    qnif_free(name);
    return true;
}

// The four addresses share one union inside struct ifreq, so qssio_ioctl3 can read whichever was
// asked for through ifr_addr.
static bool is_addr_read(unsigned long req)
{
    return req == SIOCGIFADDR || req == SIOCGIFDSTADDR || req == SIOCGIFBRDADDR || req == SIOCGIFNETMASK;
}

QmbNifTerm qssio_ioctl3(qnif_environment_t* env, QSockDescriptor* descP, unsigned long req, QmbNifTerm arg)
{
    // The request is checked before the name is decoded, so an unsupported one gets enotsup even
    // with a bad arg.
    if (req != SIOCGIFFLAGS && req != SIOCGIFMTU && !is_addr_read(req))
        return qsock_make_error(env, qsock_atom_enotsup);
    struct ifreq ifr;
    if (!fill_ifreq_name(env, arg, &ifr))
        return qnif_make_badarg(env);
    if (ioctl(descP->sock, req, &ifr) < 0)
        return qsock_make_error_errno(env, errno);
    // ifr_flags is a signed short. Without the cast, a set top bit would be sign-extended: 0x8000
    // would become 0xFFFF8000 and look like many extra flags.
    if (req == SIOCGIFFLAGS)
        // encode_ioctl_flags: the 16-bit flags through the flag table.
        return qsock_make_ok2(env,
            qsock_encode_flags(
                env, qsock_ioctl_flags, qsock_ioctl_flags_length, static_cast<unsigned short>(ifr.ifr_flags)));
    if (req == SIOCGIFMTU)
        return qsock_make_ok2(env, qnif_make_int(env, ifr.ifr_mtu));
    QmbNifTerm addr;
    qsock_encode_sockaddr(env, reinterpret_cast<const QSockAddress*>(&ifr.ifr_addr), 0, &addr);
    return qsock_make_ok2(env, addr);
}

// decode_ioctl_flags: the current flags changed by a map of flag values to
// true (set) or anything else (clear).
static QmbNifTerm set_flags(qnif_environment_t* env, QSockDescriptor* descP, struct ifreq* ifr, QmbNifTerm map)
{
    // The current flags are read first so that those the map does not mention keep their value.
    // The name already in ifr serves both this request and the write below.
    if (ioctl(descP->sock, SIOCGIFFLAGS, ifr) < 0)
        return qsock_make_error_errno(env, errno);
    QmbNifMapIterator it;
    if (!qnif_map_iterator_create(env, map, &it, QMB_NIF_MAP_ITERATOR_FIRST))
        return qnif_make_badarg(env);
    QmbNifTerm key, value;
    int flags = ifr->ifr_flags;
    while (qnif_map_iterator_get_pair(env, &it, &key, &value)) {
        int f;
        if (!qnif_get_int(env, key, &f)) {
            qnif_map_iterator_destroy(env, &it);
            return qnif_make_badarg(env);
        }
        // Each key is a bit mask. With flags 0x1043, the pair 1 => false gives 0x1042, and 1 =>
        // true then gives 0x1043 again.
        flags = value == qsock_atom_true ? (flags | f) : (flags & ~f);
        qnif_map_iterator_next(env, &it);
    }
    qnif_map_iterator_destroy(env, &it);
    ifr->ifr_flags = static_cast<short>(flags);
    // The interface is written once, after the whole map has decoded, so a bad key changes
    // nothing.
    if (ioctl(descP->sock, SIOCSIFFLAGS, ifr) < 0)
        return qsock_make_error_errno(env, errno);
    return qsock_atom_ok;
}

QmbNifTerm qssio_ioctl4(
    qnif_environment_t* env, QSockDescriptor* descP, unsigned long req, QmbNifTerm arg1, QmbNifTerm arg2)
{
    bool addrWrite = req == SIOCSIFADDR || req == SIOCSIFDSTADDR || req == SIOCSIFBRDADDR || req == SIOCSIFNETMASK;
    if (!addrWrite && req != SIOCSIFMTU && req != SIOCSIFFLAGS)
        return qsock_make_error(env, qsock_atom_enotsup);
    struct ifreq ifr;
    if (!fill_ifreq_name(env, arg1, &ifr))
        return qnif_make_badarg(env);
    if (req == SIOCSIFFLAGS)
        return set_flags(env, descP, &ifr, arg2);
    if (addrWrite) {
        // decode_ioctl_sockaddr
        QSockAddress addr;
        socklen_t len;
        // ifr_addr has room for a plain struct sockaddr only. A longer address, such as the 28
        // bytes of an IPv6 one, is refused before the copy could run past it.
        if (!qsock_decode_sockaddr(env, arg2, &addr, &len) || len > sizeof ifr.ifr_addr)
            return qsock_make_invalid(env, qsock_atom_sockaddr);
        memcpy(&ifr.ifr_addr, &addr, len);
    } else {
        // decode_ioctl_mtu
        int mtu;
        if (!qnif_get_int(env, arg2, &mtu))
            return qsock_make_invalid(env, qsock_atom_mtu);
        // The MTU shares its storage with the address, so just one of the two branches may fill
        // the record. The range is left for the kernel to judge.
        ifr.ifr_mtu = mtu;
    }
    if (ioctl(descP->sock, req, &ifr) < 0)
        return qsock_make_error_errno(env, errno);
    return qsock_atom_ok;
}

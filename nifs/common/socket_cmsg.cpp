// Control messages, message flags, interface flags and ioctl values: the
// vocabulary tables and the conversions between native form and terms
// (prim_socket_nif.h).
#include <algorithm>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/time.h>

#include "nifs/common/prim_socket_nif.h"

// ---------------------------------------------------------------------------
// Encoders (native data to term) and decoders (term to a control message).

static bool encode_timeval(qnif_environment_t* env, const unsigned char* data, size_t len, QmbNifTerm* valueP)
{
    // The bytes are copied into a local struct because data is a plain byte pointer with no
    // promise of timeval alignment. A payload shorter than the struct is refused before the copy,
    // and bytes past the struct are ignored.
    struct timeval tv;
    if (len < sizeof tv)
        return false;
    memcpy(&tv, data, sizeof tv);
    *valueP = qsock_encode_timeval(env, &tv);
    return true;
}

// Reads only the first byte, so it fits a payload that carries the type of service as a single
// byte. An empty payload gives false and leaves *valueP unset, as the other encoders do when the
// data is too short.
static bool encode_tos_byte(qnif_environment_t* env, const unsigned char* data, size_t len, QmbNifTerm* valueP)
{
    if (len < 1)
        return false;
    *valueP = qsock_encode_ip_tos(env, data[0]);
    return true;
}

// Needs at least sizeof(int) bytes in native byte order. A one-byte payload fails here, which is
// why encode_byte exists beside it.
static bool encode_int(qnif_environment_t* env, const unsigned char* data, size_t len, QmbNifTerm* valueP)
{
    int v;
    if (len < sizeof v)
        return false;
    memcpy(&v, data, sizeof v);
    *valueP = qnif_make_int(env, v);
    return true;
}

static bool encode_byte(qnif_environment_t* env, const unsigned char* data, size_t len, QmbNifTerm* valueP)
{
    if (len < 1)
        return false;
    *valueP = qnif_make_uint(env, data[0]);
    return true;
}

static bool encode_pktinfo(qnif_environment_t* env, const unsigned char* data, size_t len, QmbNifTerm* valueP)
{
    struct in_pktinfo pi;
    if (len < sizeof pi)
        return false;
    memcpy(&pi, data, sizeof pi);
    // keys and vals are matched by index, so a new field must go at the same position in both
    // arrays and raise the count passed to qsock_make_map.
    QmbNifTerm keys[] = { qsock_atom_ifindex, qsock_atom_spec_dst, qsock_atom_addr };
    QmbNifTerm vals[] = { qnif_make_uint(env, static_cast<unsigned>(pi.ipi_ifindex)),
        qsock_encode_in_addr(env, &pi.ipi_spec_dst), qsock_encode_in_addr(env, &pi.ipi_addr) };
    *valueP = qsock_make_map(env, keys, vals, 3);
    return true;
}

// Prepares one control message with room for size payload bytes and returns where the payload
// goes, or nullptr, with nothing written, when rem is too small. On success *usedP is the distance
// to the next header. The level and type stay zero here, so they have to be set after this call,
// not before it.
void* qsock_init_cmsghdr(struct cmsghdr* cmsgP, size_t rem, size_t size, size_t* usedP)
{
    // CMSG_SPACE counts the header, the payload and the trailing alignment padding, while CMSG_LEN
    // leaves that padding out. On 64-bit Linux a 4-byte int gives a length of 20 but takes 24
    // bytes of the buffer.
    size_t space = CMSG_SPACE(size);
    if (rem < space)
        return nullptr;
    // Clears the padding as well, so no stale buffer bytes remain between this payload and the
    // next header.
    memset(cmsgP, 0, space);
    cmsgP->cmsg_len = CMSG_LEN(size);
    *usedP = space;
    return CMSG_DATA(cmsgP);
}

// Shared last step of the int, bool and type-of-service decoders: each turns its term into a
// native int first, then stores it here as a payload of sizeof(int) bytes.
static bool decode_native_int(struct cmsghdr* cmsgP, size_t rem, size_t* usedP, int v)
{
    void* p = qsock_init_cmsghdr(cmsgP, rem, sizeof v, usedP);
    if (p == nullptr)
        return false;
    memcpy(p, &v, sizeof v);
    return true;
}

bool qsock_cmsg_decode_int(qnif_environment_t* env, QmbNifTerm value, struct cmsghdr* cmsgP, size_t rem, size_t* usedP)
{
    int v;
    // The term is checked first, so a value that is not an int leaves the buffer and *usedP
    // untouched. False therefore means either a bad value or too little room.
    return qnif_get_int(env, value, &v) && decode_native_int(cmsgP, rem, usedP, v);
}

bool qsock_cmsg_decode_bool(qnif_environment_t* env, QmbNifTerm value, struct cmsghdr* cmsgP, size_t rem, size_t* usedP)
{
    (void)env;
    bool b;
    return qsock_decode_bool(value, &b) && decode_native_int(cmsgP, rem, usedP, b ? 1 : 0);
}

static bool decode_timeval(qnif_environment_t* env, QmbNifTerm value, struct cmsghdr* cmsgP, size_t rem, size_t* usedP)
{
    struct timeval tv;
    if (!qsock_decode_timeval(env, value, &tv))
        return false;
    void* p = qsock_init_cmsghdr(cmsgP, rem, sizeof tv, usedP);
    if (p == nullptr)
        return false;
    memcpy(p, &tv, sizeof tv);
    return true;
}

static bool decode_tos(qnif_environment_t* env, QmbNifTerm value, struct cmsghdr* cmsgP, size_t rem, size_t* usedP)
{
    int tos;
    return qsock_decode_ip_tos(env, value, &tos) && decode_native_int(cmsgP, rem, usedP, tos);
}

// ---------------------------------------------------------------------------
// The tables, one per level; sorted by type atom at load.

static QSockCmsgSpec cmsgLevelSocket[] = {
    { SCM_CREDENTIALS, nullptr, nullptr, &qsock_atom_credentials },
    { SCM_RIGHTS, nullptr, nullptr, &qsock_atom_rights },
    { SCM_TIMESTAMP, encode_timeval, decode_timeval, &qsock_atom_timestamp },
};

// A null decoder marks a type that has no conversion from a term. IP_TOS is asymmetric: it is
// encoded from one byte but decoded into a full int.
static QSockCmsgSpec cmsgLevelIP[] = {
    { IP_TOS, encode_tos_byte, decode_tos, &qsock_atom_tos },
    { IP_TTL, encode_int, qsock_cmsg_decode_int, &qsock_atom_ttl },
    { IP_RECVTTL, encode_byte, nullptr, &qsock_atom_recvttl },
    { IP_PKTINFO, encode_pktinfo, nullptr, &qsock_atom_pktinfo },
    { IP_RECVTOS, encode_tos_byte, nullptr, &qsock_atom_recvtos },
};

static QSockCmsgSpec cmsgLevelIPV6[] = {
    { IPV6_TCLASS, encode_int, qsock_cmsg_decode_int, &qsock_atom_tclass },
    { IPV6_RECVTCLASS, encode_int, nullptr, &qsock_atom_recvtclass },
};

// Orders the rows by the atom terms that nameP points to, so those atoms must already be created.
// N is deduced from the array, so adding a row needs no change here.
template <size_t N> static void sort_by_atom(QSockCmsgSpec (&table)[N])
{
    std::sort(table, table + N,
        [](const QSockCmsgSpec& a, const QSockCmsgSpec& b) { return qnif_compare(*a.nameP, *b.nameP) < 0; });
}

// Must run before qsock_lookup_cmsg_spec, whose binary search relies on this order. Sorting moves
// rows in place, so a row pointer taken earlier may then refer to a different type.
void qsock_sort_cmsg_tables(void)
{
    sort_by_atom(cmsgLevelSocket);
    sort_by_atom(cmsgLevelIP);
    sort_by_atom(cmsgLevelIPV6);
}

// For a level with no table the result is nullptr and *countP is not written, so callers must test
// the pointer before they use the count.
QSockCmsgSpec* qsock_lookup_cmsg_table(int level, size_t* countP)
{
    switch (level) {
    case SOL_SOCKET: *countP = sizeof cmsgLevelSocket / sizeof cmsgLevelSocket[0]; return cmsgLevelSocket;
    case IPPROTO_IP: *countP = sizeof cmsgLevelIP / sizeof cmsgLevelIP[0]; return cmsgLevelIP;
    case IPPROTO_IPV6: *countP = sizeof cmsgLevelIPV6 / sizeof cmsgLevelIPV6[0]; return cmsgLevelIPV6;
    default: return nullptr;
    }
}

QSockCmsgSpec* qsock_lookup_cmsg_spec(QSockCmsgSpec* table, size_t count, QmbNifTerm typeAtom)
{
    // The search must compare with qnif_compare, just as the sort does. It yields the first row
    // not below typeAtom, which may be a different atom or the end of the table, hence the check
    // that follows.
    QSockCmsgSpec* p = std::lower_bound(table, table + count, typeAtom,
        [](const QSockCmsgSpec& a, QmbNifTerm t) { return qnif_compare(*a.nameP, t) < 0; });
    return p != table + count && qnif_compare(*p->nameP, typeAtom) == 0 ? p : nullptr;
}

// *typeTermP is set on every path: the atom of a known type, or else the number itself. True means
// that *dataTermP was set too. False covers an unknown level or type, a row without an encoder and
// a payload that is too short, and the caller still has the raw bytes to fall back on.
bool qsock_encode_cmsg(qnif_environment_t* env, int level, int type, const unsigned char* dataP, size_t dataLen,
    QmbNifTerm* typeTermP, QmbNifTerm* dataTermP)
{
    size_t count;
    QSockCmsgSpec* table = qsock_lookup_cmsg_table(level, &count);
    // Matches on the native type number, which the tables are not sorted by, so this is a linear
    // scan. Testing table first keeps the unset count from being read.
    for (size_t i = 0; table && i < count; i++)
        if (table[i].type == type) {
            *typeTermP = *table[i].nameP;
            return table[i].encode && table[i].encode(env, dataP, dataLen, dataTermP);
        }
    *typeTermP = qnif_make_int(env, type);
    return false;
}

// ---------------------------------------------------------------------------
// Flags

const QSockFlag qsock_msg_flags[] = {
    { MSG_CMSG_CLOEXEC, &qsock_atom_cmsg_cloexec },
    { MSG_CONFIRM, &qsock_atom_confirm },
    { MSG_CTRUNC, &qsock_atom_ctrunc },
    { MSG_DONTROUTE, &qsock_atom_dontroute },
    { MSG_EOR, &qsock_atom_eor },
    { MSG_ERRQUEUE, &qsock_atom_errqueue },
    { MSG_MORE, &qsock_atom_more },
    { MSG_NOSIGNAL, &qsock_atom_nosignal },
    { MSG_OOB, &qsock_atom_oob },
    { MSG_PEEK, &qsock_atom_peek },
    { MSG_TRUNC, &qsock_atom_trunc },
};
const size_t qsock_msg_flags_length = sizeof qsock_msg_flags / sizeof qsock_msg_flags[0];

// Interface flags; 0 where this platform has no such flag.
const QSockFlag qsock_ioctl_flags[] = {
    { IFF_UP, &qsock_atom_up },
    { IFF_BROADCAST, &qsock_atom_broadcast },
    { IFF_DEBUG, &qsock_atom_debug },
    { IFF_LOOPBACK, &qsock_atom_loopback },
    { IFF_POINTOPOINT, &qsock_atom_pointopoint },
    { IFF_NOTRAILERS, &qsock_atom_notrailers },
    { 0, &qsock_atom_knowsepoch },
    { IFF_RUNNING, &qsock_atom_running },
    { IFF_NOARP, &qsock_atom_noarp },
    { IFF_PROMISC, &qsock_atom_promisc },
    { IFF_ALLMULTI, &qsock_atom_allmulti },
    { IFF_MASTER, &qsock_atom_master },
    { 0, &qsock_atom_oactive },
    { IFF_SLAVE, &qsock_atom_slave },
    { 0, &qsock_atom_simplex },
    { IFF_MULTICAST, &qsock_atom_multicast },
    { 0, &qsock_atom_link0 },
    { 0, &qsock_atom_link1 },
    { 0, &qsock_atom_link2 },
    { IFF_PORTSEL, &qsock_atom_portsel },
    { IFF_AUTOMEDIA, &qsock_atom_automedia },
    { IFF_DYNAMIC, &qsock_atom_dynamic },
    { 0, &qsock_atom_cantconfig },
    { 0, &qsock_atom_lower_up },
    { 0, &qsock_atom_ppromisc },
    { 0, &qsock_atom_dormant },
    { 0, &qsock_atom_monitor },
    { 0, &qsock_atom_echo },
    { 0, &qsock_atom_staticarp },
    { 0, &qsock_atom_dying },
    { 0, &qsock_atom_renaming },
    { 0, &qsock_atom_nogroup },
    { 0, &qsock_atom_dhcprunning },
    { 0, &qsock_atom_private },
};
// The count includes the rows whose flag is 0; qsock_encode_flags skips them.
const size_t qsock_ioctl_flags_length = sizeof qsock_ioctl_flags / sizeof qsock_ioctl_flags[0];

// Here the atom comes first and the number second, the reverse of the flag tables.
const QSockIoctlRequest qsock_ioctl_requests[] = {
    { &qsock_atom_gifconf, SIOCGIFCONF },
    { &qsock_atom_nread, FIONREAD },
    { &qsock_atom_atmark, SIOCATMARK },
    { &qsock_atom_gifflags, SIOCGIFFLAGS },
    { &qsock_atom_gifaddr, SIOCGIFADDR },
    { &qsock_atom_gifdstaddr, SIOCGIFDSTADDR },
    { &qsock_atom_gifbrdaddr, SIOCGIFBRDADDR },
    { &qsock_atom_gifnetmask, SIOCGIFNETMASK },
    { &qsock_atom_gifmtu, SIOCGIFMTU },
    { &qsock_atom_sifflags, SIOCSIFFLAGS },
    { &qsock_atom_sifaddr, SIOCSIFADDR },
    { &qsock_atom_sifdstaddr, SIOCSIFDSTADDR },
    { &qsock_atom_sifbrdaddr, SIOCSIFBRDADDR },
    { &qsock_atom_sifmtu, SIOCSIFMTU },
};
const size_t qsock_ioctl_requests_length = sizeof qsock_ioctl_requests / sizeof qsock_ioctl_requests[0];

// Each matched flag is cleared from value, so what remains is what no row has named. With MSG_PEEK
// (2) and MSG_TRUNC (0x20) on Linux, 0x22 drops to 0x20 at peek and to 0 at trunc, which ends the
// loop.
QmbNifTerm qsock_encode_flags(qnif_environment_t* env, const QSockFlag* table, size_t length, unsigned value)
{
    QSockTArray* ta = qsock_tarray_create(8);
    for (size_t i = 0; i < length && value != 0; i++) {
        unsigned f = static_cast<unsigned>(table[i].flag);
        // Without the zero test, a row with flag 0 would match every value. Comparing with f, not
        // just with nonzero, makes a flag of several bits match only when all of them are set.
        if (f != 0 && (value & f) == f) {
            qsock_tarray_add(ta, *table[i].nameP);
            value &= ~f;
        }
    }
    // Bits that no row names are kept as one integer element, so unknown flags are not lost.
    if (value != 0)
        qsock_tarray_add(ta, qnif_make_uint(env, value));
    return qsock_tarray_tolist(ta, env);
}

QmbNifTerm qsock_encode_msg_flags(qnif_environment_t* env, QSockDescriptor* descP, int flags)
{
    (void)descP;
    return qsock_encode_flags(env, qsock_msg_flags, qsock_msg_flags_length, static_cast<unsigned>(flags));
}

QmbNifTerm qsock_encode_ioctl_ivalue(qnif_environment_t* env, QSockDescriptor* descP, int value)
{
    (void)descP;
    return qsock_make_ok2(env, qnif_make_int(env, value));
}

QmbNifTerm qsock_encode_ioctl_bvalue(qnif_environment_t* env, QSockDescriptor* descP, int value)
{
    (void)descP;
    // Any nonzero value counts as true, so 2 gives the same term as 1.
    return qsock_make_ok2(env, qsock_encode_bool(value != 0));
}

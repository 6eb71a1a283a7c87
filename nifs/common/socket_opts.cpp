// Socket options: the level and option tables with their value handlers,
// native options of any level, and the kiv options, settings of the socket
// layer itself (prim_socket_nif.h).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>

#include "nifs/common/prim_socket_nif.h"

// ---------------------------------------------------------------------------
// Value handlers. Each set handler ends in one setsockopt, each get handler
// in one getsockopt; a failing call answers {error, Errno}.

typedef QmbNifTerm (*SetHandler)(qnif_environment_t* env, QSockDescriptor* descP, int level, int opt, QmbNifTerm value);
typedef QmbNifTerm (*GetHandler)(qnif_environment_t* env, QSockDescriptor* descP, int level, int opt);

static QmbNifTerm set_bytes(
    qnif_environment_t* env, QSockDescriptor* descP, int level, int opt, const void* val, socklen_t len)
{
    // Reads descP->sock, so it has to run under the mutex that the calling option slot holds.
    if (setsockopt(descP->sock, level, opt, val, len) != 0)
        return qsock_make_error_errno(env, errno);
    return qsock_atom_ok;
}

static QmbNifTerm set_int_value(qnif_environment_t* env, QSockDescriptor* descP, int level, int opt, int v)
{
    return set_bytes(env, descP, level, opt, &v, sizeof v);
}

// Reads a 4-byte value; false with *result the error term on failure.
static bool get_int_value(
    qnif_environment_t* env, QSockDescriptor* descP, int level, int opt, int* v, QmbNifTerm* result)
{
    // Starts at zero so that bytes the kernel does not fill read as zero; *v is written only on
    // success.
    int val = 0;
    socklen_t len = sizeof val;
    if (getsockopt(descP->sock, level, opt, &val, &len) != 0) {
        *result = qsock_make_error_errno(env, errno);
        return false;
    }
    *v = val;
    return true;
}

// The options whose value is one 4-byte int: Decode makes the int of the
// term (false: {invalid, value}), Encode the term of the int.
template <bool (*Decode)(qnif_environment_t*, QmbNifTerm, int*)>
static QmbNifTerm set_int_kind(qnif_environment_t* env, QSockDescriptor* descP, int level, int opt, QmbNifTerm value)
{
    // Decode and Encode are template arguments rather than parameters, so that each instance has
    // the plain SetHandler or GetHandler type and fits into a table row.
    int v;
    if (!Decode(env, value, &v))
        return qsock_make_invalid(env, qsock_atom_value);
    return set_int_value(env, descP, level, opt, v);
}

template <QmbNifTerm (*Encode)(qnif_environment_t*, int)>
static QmbNifTerm get_int_kind(qnif_environment_t* env, QSockDescriptor* descP, int level, int opt)
{
    int v;
    QmbNifTerm r;
    // Exactly one of v and r is set: v when the call succeeded, r when it failed.
    return get_int_value(env, descP, level, opt, &v, &r) ? qsock_make_ok2(env, Encode(env, v)) : r;
}

static bool decode_bool_int(qnif_environment_t*, QmbNifTerm term, int* v)
{
    bool b;
    if (!qsock_decode_bool(term, &b))
        return false;
    *v = b;
    // True becomes 1 and false 0. The way back, encode_bool_int, takes any nonzero value as true,
    // since the kernel need not answer with 1.
    return true;
}

static QmbNifTerm encode_bool_int(qnif_environment_t*, int v) { return qsock_encode_bool(v != 0); }

static bool decode_int(qnif_environment_t* env, QmbNifTerm term, int* v) { return qnif_get_int(env, term, v) != 0; }

static QmbNifTerm encode_int(qnif_environment_t* env, int v) { return qnif_make_int(env, v); }

// Hops: 0..255, or default for the system's own (-1).
static bool decode_hops(qnif_environment_t* env, QmbNifTerm term, int* v)
{
    if (term == qsock_atom_default) {
        *v = -1;
        return true;
    }
    // 0 and 255 pass, while 256 is refused. A literal -1 is refused as well, although the default
    // atom maps to it. *v may already be overwritten on refusal, so callers must not use it then.
    return qnif_get_int(env, term, v) && *v >= 0 && *v <= 255;
}

// The longest value in characters, without a terminator; the buffers below add their own room for
// that.
#define QSOCK_OPT_STR_MAX 15

static QmbNifTerm qsock_setopt_str_opt(
    qnif_environment_t* env, QSockDescriptor* descP, int level, int opt, QmbNifTerm value)
{
    char str[QSOCK_OPT_STR_MAX + 1];
    size_t len;
    QmbNifBinary bin;
    if (qnif_inspect_binary(env, value, &bin)) {
        // A binary ends at its first zero byte or after 15 bytes, whichever comes first, so 20
        // bytes without a zero are cut to 15. The string branch refuses longer values instead.
        len = qsock_strnlen(reinterpret_cast<const char*>(bin.data), std::min<size_t>(bin.size, QSOCK_OPT_STR_MAX));
        memcpy(str, bin.data, len);
    } else {
        unsigned n;
        // The length is checked before the characters are fetched, so an accepted string fits the
        // 16-byte buffer together with its terminator.
        if (!qnif_get_string_length(env, value, &n, QMB_NIF_LATIN1) || n > QSOCK_OPT_STR_MAX
            || qnif_get_string(env, value, str, sizeof str, QMB_NIF_LATIN1) <= 0)
            return qsock_make_invalid(env, qsock_atom_value);
        len = n;
    }
    // The explicit length matters: after a binary, str holds no terminator.
    return set_bytes(env, descP, level, opt, str, static_cast<socklen_t>(len));
}

static QmbNifTerm qsock_getopt_str_opt(qnif_environment_t* env, QSockDescriptor* descP, int level, int opt)
{
    char str[QSOCK_OPT_STR_MAX + 2] = {};
    socklen_t len = sizeof str;
    if (getsockopt(descP->sock, level, opt, str, &len) != 0)
        return qsock_make_error_errno(env, errno);
    // The length from the kernel may include the terminator, so the text ends at the first zero
    // byte within len.
    return qsock_make_ok2(env, qnif_make_string_len(env, str, qsock_strnlen(str, len), QMB_NIF_LATIN1));
}

static QmbNifTerm qsock_setopt_linger(
    qnif_environment_t* env, QSockDescriptor* descP, int level, int opt, QmbNifTerm value)
{
    struct linger l = {};
    // The abort atom stands for linger on with zero seconds, which makes closing a TCP connection
    // reset it and discard unsent data.
    if (value == qsock_atom_abort) {
        l.l_onoff = 1;
        l.l_linger = 0;
    } else {
        QmbNifTerm onoff, secs;
        bool b;
        int s;
        // The map must hold both keys, even when onoff is false and the time has no effect. A
        // negative time is refused; #{onoff => true, linger => 5} gives l_onoff 1 and l_linger 5.
        if (!qnif_is_map(env, value) || !qnif_get_map_value(env, value, qsock_atom_onoff, &onoff)
            || !qnif_get_map_value(env, value, qsock_atom_linger, &secs) || !qsock_decode_bool(onoff, &b)
            || !qnif_get_int(env, secs, &s) || s < 0)
            return qsock_make_invalid(env, qsock_atom_value);
        l.l_onoff = b;
        l.l_linger = s;
    }
    return set_bytes(env, descP, level, opt, &l, sizeof l);
}

static QmbNifTerm qsock_getopt_linger(qnif_environment_t* env, QSockDescriptor* descP, int level, int opt)
{
    struct linger l = {};
    socklen_t len = sizeof l;
    if (getsockopt(descP->sock, level, opt, &l, &len) != 0)
        return qsock_make_error_errno(env, errno);
    // The two arrays run in parallel, key by key. The answer is always a map, also for a setting
    // made with the abort atom.
    QmbNifTerm keys[] = { qsock_atom_onoff, qsock_atom_linger };
    QmbNifTerm vals[] = { qsock_encode_bool(l.l_onoff != 0), qnif_make_int(env, l.l_linger) };
    return qsock_make_ok2(env, qsock_make_map(env, keys, vals, 2));
}

static bool map_in_addr(qnif_environment_t* env, QmbNifTerm map, QmbNifTerm key, struct in_addr* addr)
{
    QmbNifTerm v;
    // False covers both a missing key and a value that is no IPv4 address, so callers give one
    // answer for either.
    return qnif_get_map_value(env, map, key, &v) && qsock_decode_in_addr(env, v, addr);
}

static QmbNifTerm qsock_setopt_in_update_membership(
    qnif_environment_t* env, QSockDescriptor* descP, int level, int opt, QmbNifTerm value)
{
    // One handler serves add_membership and drop_membership; opt alone tells the kernel which is
    // meant.
    struct ip_mreq mreq = {};
    if (!qnif_is_map(env, value) || !map_in_addr(env, value, qsock_atom_multiaddr, &mreq.imr_multiaddr)
        || !map_in_addr(env, value, qsock_atom_interface, &mreq.imr_interface))
        return qsock_make_invalid(env, qsock_atom_value);
    return set_bytes(env, descP, level, opt, &mreq, sizeof mreq);
}

static QmbNifTerm set_source_membership(
    qnif_environment_t* env, QSockDescriptor* descP, int level, int opt, QmbNifTerm value)
{
    // Shared by the add, drop, block and unblock rows for sources. The fields are set by name
    // because their order in the structure differs between systems.
    struct ip_mreq_source mreq = {};
    if (!qnif_is_map(env, value) || !map_in_addr(env, value, qsock_atom_multiaddr, &mreq.imr_multiaddr)
        || !map_in_addr(env, value, qsock_atom_interface, &mreq.imr_interface)
        || !map_in_addr(env, value, qsock_atom_sourceaddr, &mreq.imr_sourceaddr))
        return qsock_make_invalid(env, qsock_atom_value);
    return set_bytes(env, descP, level, opt, &mreq, sizeof mreq);
}

static QmbNifTerm set_in_addr(qnif_environment_t* env, QSockDescriptor* descP, int level, int opt, QmbNifTerm value)
{
    struct in_addr a;
    // The address is decoded into the structure before any system call, so a bad value leaves the
    // socket unchanged.
    if (!qsock_decode_in_addr(env, value, &a))
        return qsock_make_invalid(env, qsock_atom_value);
    return set_bytes(env, descP, level, opt, &a, sizeof a);
}

static QmbNifTerm get_in_addr(qnif_environment_t* env, QSockDescriptor* descP, int level, int opt)
{
    struct in_addr a = {};
    socklen_t len = sizeof a;
    if (getsockopt(descP->sock, level, opt, &a, &len) != 0)
        return qsock_make_error_errno(env, errno);
    return qsock_make_ok2(env, qsock_encode_in_addr(env, &a));
}

// The named TOS values; the value decoding of ((T & 0x1e) - 2) >> 1.
static const struct {
    // A pointer to the atom variable, so the atom is read when a lookup runs and not copied when
    // the table is initialised.
    QmbNifTerm* atom;
    int tos;
    // For IPTOS_LOWDELAY, 0x10, the formula gives (16 - 2) >> 1 = 7; for IPTOS_MINCOST, 0x02, it
    // gives 0. A new row must get its code in the same way.
    unsigned code;
} tos_names[] = { { &qsock_atom_lowdelay, IPTOS_LOWDELAY, 7 }, { &qsock_atom_throughput, IPTOS_THROUGHPUT, 3 },
    { &qsock_atom_reliability, IPTOS_RELIABILITY, 1 }, { &qsock_atom_mincost, IPTOS_MINCOST, 0 } };

bool qsock_decode_ip_tos(qnif_environment_t* env, QmbNifTerm term, int* tos)
{
    for (const auto& row : tos_names)
        if (*row.atom == term) {
            *tos = row.tos;
            return true;
        }
    // A term that is none of the names has to be an integer, which is passed on without a range
    // check.
    return qnif_get_int(env, term, tos);
}

QmbNifTerm qsock_encode_ip_tos(qnif_environment_t* env, int tos)
{
    // The unsigned cast decides the case of no TOS bits: 0 - 2 becomes a huge number that matches
    // no row, so 0 is returned as the integer 0. Bits outside 0x1e do not count, so 0x30 also
    // encodes as lowdelay. A combination such as 0x18 gives 11 and comes back as the integer 24.
    unsigned code = static_cast<unsigned>((tos & 0x1e) - 2) >> 1;
    for (const auto& row : tos_names)
        if (row.code == code)
            return *row.atom;
    return qnif_make_int(env, tos);
}

// ---------------------------------------------------------------------------
// The tables. A row with native number 0 names an option of the language's
// vocabulary that this platform does not offer.

struct QSockOptSpec {
    int opt;
    // A null handler means that the option cannot be used in this direction; qsock_setopt and
    // qsock_getopt then answer as for an unknown option.
    SetHandler setopt;
    GetHandler getopt;
    const char* name;
};
struct QSockLevelSpec {
    int level;
    size_t num;
    // Not const, because qsock_sort_option_tables reorders the rows in place.
    QSockOptSpec* opts;
    const char* name;
};

// Each of these expands to two initialisers, the set handler and then the get handler, so a row
// reads as number, pair, name.
#define BOOL set_int_kind<decode_bool_int>, get_int_kind<encode_bool_int>
#define INT set_int_kind<decode_int>, get_int_kind<encode_int>
#define NONE nullptr, nullptr

// Rows may be written in any order of native number, as the table is sorted before use. Among the
// rows numbered 0 the written order survives the sort and shows, reversed, in the supports list.
// The type option has no set handler and can only be read.
static QSockOptSpec optLevelSocket[] = {
    { SO_DEBUG, INT, "debug" },
    { SO_ACCEPTCONN, BOOL, "acceptconn" },
    { SO_REUSEADDR, BOOL, "reuseaddr" },
    { SO_KEEPALIVE, BOOL, "keepalive" },
    { SO_DONTROUTE, BOOL, "dontroute" },
    { SO_BROADCAST, BOOL, "broadcast" },
    { SO_LINGER, qsock_setopt_linger, qsock_getopt_linger, "linger" },
    { SO_OOBINLINE, BOOL, "oobinline" },
    { SO_REUSEPORT, BOOL, "reuseport" },
    { SO_TIMESTAMP, BOOL, "timestamp" },
    { SO_SNDBUF, INT, "sndbuf" },
    { SO_RCVBUF, INT, "rcvbuf" },
    { SO_SNDLOWAT, INT, "sndlowat" },
    { SO_RCVLOWAT, INT, "rcvlowat" },
    { SO_TYPE, nullptr, get_int_kind<qsock_encode_type>, "type" },
    { SO_BINDTODEVICE, qsock_setopt_str_opt, qsock_getopt_str_opt, "bindtodevice" },
    { 0, NONE, "acceptfilter" },
    { 0, NONE, "bsp_state" },
    { 0, NONE, "busy_poll" },
    { 0, NONE, "domain" },
    { 0, NONE, "error" },
    { 0, NONE, "exclusiveaddruse" },
    { 0, NONE, "mark" },
    { 0, NONE, "maxdg" },
    { 0, NONE, "max_msg_size" },
    { 0, NONE, "passcred" },
    { 0, NONE, "peek_off" },
    { 0, NONE, "peercred" },
    { 0, NONE, "priority" },
    { 0, NONE, "protocol" },
    { 0, NONE, "rcvbufforce" },
    { 0, NONE, "rcvtimeo" },
    { 0, NONE, "rxq_ovfl" },
    { 0, NONE, "setfib" },
    { 0, NONE, "sndbufforce" },
    { 0, NONE, "sndtimeo" },
    // The second busy_poll row: a name of the vocabulary, kept for the
    // supports list only.
    { 0, NONE, "busy_poll" },
};

// The membership and source rows have no get handler, so they can only be set. multicast_if takes
// and returns an address here, unlike the option of the same name for IPv6, which is an integer.
static QSockOptSpec optLevelIP[] = {
    { IP_HDRINCL, BOOL, "hdrincl" },
    { IP_TOS, set_int_kind<qsock_decode_ip_tos>, get_int_kind<qsock_encode_ip_tos>, "tos" },
    { IP_TTL, INT, "ttl" },
    { IP_RECVOPTS, BOOL, "recvopts" },
    { 0, NONE, "recvdstaddr" },
    { IP_RETOPTS, BOOL, "retopts" },
    { IP_MULTICAST_IF, set_in_addr, get_in_addr, "multicast_if" },
    { IP_MULTICAST_TTL, INT, "multicast_ttl" },
    { IP_MULTICAST_LOOP, BOOL, "multicast_loop" },
    { IP_ADD_MEMBERSHIP, qsock_setopt_in_update_membership, nullptr, "add_membership" },
    { IP_DROP_MEMBERSHIP, qsock_setopt_in_update_membership, nullptr, "drop_membership" },
    { 0, NONE, "recvif" },
    { IP_RECVTTL, BOOL, "recvttl" },
    { IP_PKTINFO, BOOL, "pktinfo" },
    { IP_RECVTOS, BOOL, "recvtos" },
    { IP_ADD_SOURCE_MEMBERSHIP, set_source_membership, nullptr, "add_source_membership" },
    { IP_DROP_SOURCE_MEMBERSHIP, set_source_membership, nullptr, "drop_source_membership" },
    { IP_BLOCK_SOURCE, set_source_membership, nullptr, "block_source" },
    { IP_UNBLOCK_SOURCE, set_source_membership, nullptr, "unblock_source" },
    { 0, NONE, "dontfrag" },
    { 0, NONE, "freebind" },
    { 0, NONE, "minttl" },
    { 0, NONE, "msfilter" },
    { 0, NONE, "mtu" },
    { 0, NONE, "mtu_discover" },
    { 0, NONE, "multicast_all" },
    { 0, NONE, "nodefrag" },
    { 0, NONE, "options" },
    { 0, NONE, "pktoptions" },
    { 0, NONE, "recverr" },
    { 0, NONE, "recvorigdstaddr" },
    { 0, NONE, "router_alert" },
    { 0, NONE, "sendsrcaddr" },
    { 0, NONE, "transparent" },
};

// The two hop limits accept 0 to 255 or the default atom, but they read back as plain integers and
// never as the atom.
static QSockOptSpec optLevelIPV6[] = {
    { IPV6_UNICAST_HOPS, set_int_kind<decode_hops>, get_int_kind<encode_int>, "unicast_hops" },
    { IPV6_MULTICAST_IF, INT, "multicast_if" },
    { IPV6_MULTICAST_HOPS, set_int_kind<decode_hops>, get_int_kind<encode_int>, "multicast_hops" },
    { IPV6_MULTICAST_LOOP, BOOL, "multicast_loop" },
    { IPV6_V6ONLY, BOOL, "v6only" },
    { IPV6_RECVTCLASS, BOOL, "recvtclass" },
    { IPV6_TCLASS, INT, "tclass" },
    { 0, NONE, "addrform" },
    { 0, NONE, "add_membership" },
    { 0, NONE, "authhdr" },
    { 0, NONE, "auth_level" },
    { 0, NONE, "checksum" },
    { 0, NONE, "drop_membership" },
    { 0, NONE, "dstopts" },
    { 0, NONE, "esp_network_level" },
    { 0, NONE, "esp_trans_level" },
    { 0, NONE, "faith" },
    { 0, NONE, "flowinfo" },
    { 0, NONE, "hoplimit" },
    { 0, NONE, "hopopts" },
    { 0, NONE, "ipcomp_level" },
    { 0, NONE, "join_group" },
    { 0, NONE, "leave_group" },
    { 0, NONE, "mtu" },
    { 0, NONE, "mtu_discover" },
    { 0, NONE, "portrange" },
    { 0, NONE, "pktoptions" },
    { 0, NONE, "recverr" },
    { 0, NONE, "recvhoplimit" },
    { 0, NONE, "recvpktinfo" },
    { 0, NONE, "router_alert" },
    { 0, NONE, "rthdr" },
    { 0, NONE, "use_min_mtu" },
};

static QSockOptSpec optLevelTCP[] = {
    { TCP_NODELAY, BOOL, "nodelay" },
    { TCP_MAXSEG, INT, "maxseg" },
    { 0, NONE, "nopush" },
    { TCP_KEEPINTVL, INT, "keepintvl" },
    { TCP_KEEPCNT, INT, "keepcnt" },
    { 0, NONE, "congestion" },
    { 0, NONE, "cork" },
    { 0, NONE, "info" },
    { 0, NONE, "keepidle" },
    { 0, NONE, "md5sig" },
    { 0, NONE, "noopt" },
    { 0, NONE, "syncnt" },
    { 0, NONE, "user_timeout" },
};

// The only row has number 0, so no lookup at this level succeeds; the table is there for the
// supports list.
static QSockOptSpec optLevelUDP[] = {
    { 0, NONE, "cork" },
};

#undef BOOL
#undef INT
#undef NONE

// The row count comes from sizeof, which works only while table names an array and not a pointer.
#define QSOCK_LEVEL_ROW(level, table, name)                                                                            \
    {                                                                                                                  \
        level, sizeof table / sizeof table[0], table, name                                                             \
    }
static QSockLevelSpec levels[] = {
    QSOCK_LEVEL_ROW(SOL_SOCKET, optLevelSocket, "socket"),
    QSOCK_LEVEL_ROW(IPPROTO_IP, optLevelIP, "ip"),
    QSOCK_LEVEL_ROW(IPPROTO_IPV6, optLevelIPV6, "ipv6"),
    QSOCK_LEVEL_ROW(IPPROTO_UDP, optLevelUDP, "udp"),
    QSOCK_LEVEL_ROW(IPPROTO_TCP, optLevelTCP, "tcp"),
};
#undef QSOCK_LEVEL_ROW
static const size_t numLevels = sizeof levels / sizeof levels[0];

// Has to run before the first lookup, since lookup_opt searches on the assumption of ascending
// numbers. It rewrites shared static tables without a lock, so it must not run while other threads
// use them.
void qsock_sort_option_tables(void)
{
    // The sort of options is stable because many rows share the number 0; levels have distinct
    // numbers, so a plain sort will do.
    for (QSockLevelSpec& l : levels)
        std::stable_sort(
            l.opts, l.opts + l.num, [](const QSockOptSpec& a, const QSockOptSpec& b) { return a.opt < b.opt; });
    std::sort(
        levels, levels + numLevels, [](const QSockLevelSpec& a, const QSockLevelSpec& b) { return a.level < b.level; });
}

// Binary searches on the sorted tables; the first matching row.
static QSockOptSpec* lookup_opt(int level, int opt)
{
    const QSockLevelSpec* l = std::lower_bound(
        levels, levels + numLevels, level, [](const QSockLevelSpec& a, int v) { return a.level < v; });
    // lower_bound gives the first level not below the wanted one, which may be another level or
    // the end. Asking for 10 lands on UDP, 17, and has to be turned down here.
    if (l == levels + numLevels || l->level != level)
        return nullptr;
    QSockOptSpec* o
        = std::lower_bound(l->opts, l->opts + l->num, opt, [](const QSockOptSpec& a, int v) { return a.opt < v; });
    // The same test for options. Number 0 never matches, since it marks names without a native
    // option.
    if (o == l->opts + l->num || o->opt != opt || opt == 0)
        return nullptr;
    return o;
}

QmbNifTerm qsock_supports_options(qnif_environment_t* env)
{
    QmbNifTerm result = qnif_make_list(env, 0);
    // Levels ascending, options ascending: consing gives both descending.
    for (size_t i = 0; i < numLevels; i++) {
        // With TCP 6, UDP 17 and IPv6 41 sorted ascending, the finished list has IPv6 ahead of UDP
        // and UDP ahead of TCP.
        const QSockLevelSpec& l = levels[i];
        QmbNifTerm opts = qnif_make_list(env, 0);
        for (size_t j = 0; j < l.num; j++) {
            const QSockOptSpec& o = l.opts[j];
            QmbNifTerm name = qnif_make_atom(env, o.name);
            // An option with a handler appears as {Name, Number}, as in {nodelay, 1}, and one
            // without as its bare name, so the caller can tell offered options from merely known
            // ones.
            QmbNifTerm item = (o.setopt || o.getopt) ? qnif_make_tuple(env, 2, name, qnif_make_int(env, o.opt)) : name;
            opts = qnif_make_list_cell(env, item, opts);
        }
        result = qnif_make_list_cell(
            env, qnif_make_tuple(env, 3, qnif_make_atom(env, l.name), qnif_make_int(env, l.level), opts), result);
    }
    return result;
}

// ---------------------------------------------------------------------------
// The option slots

QmbNifTerm qsock_setopt(qnif_environment_t* env, QSockDescriptor* descP, int level, int opt, QmbNifTerm value)
{
    // Held from the state check until the handler is done, so a close that needs this mutex cannot
    // take the descriptor away in between.
    qnif_mutex_lock(descP->writeMtx);
    QmbNifTerm result;
    QSockOptSpec* spec;
    if (!QSOCK_IS_OPEN(descP->writeState))
        result = qsock_make_error_closed(env);
    else if ((spec = lookup_opt(level, opt)) == nullptr || spec->setopt == nullptr)
        result = qsock_make_invalid(env, qsock_atom_socket_option);
    else
        result = spec->setopt(env, descP, level, opt, value);
    qnif_mutex_unlock(descP->writeMtx);
    return result;
}

QmbNifTerm qsock_getopt(qnif_environment_t* env, QSockDescriptor* descP, int level, int opt)
{
    // Reads use the other mutex and state word than qsock_setopt, so getting and setting options
    // do not block each other.
    qnif_mutex_lock(descP->readMtx);
    QmbNifTerm result;
    QSockOptSpec* spec;
    if (!QSOCK_IS_OPEN(descP->readState))
        result = qsock_make_error_closed(env);
    else if ((spec = lookup_opt(level, opt)) == nullptr || spec->getopt == nullptr)
        result = qsock_make_invalid(env, qsock_atom_socket_option);
    else
        result = spec->getopt(env, descP, level, opt);
    qnif_mutex_unlock(descP->readMtx);
    return result;
}

// Goes past the tables, so level and opt reach the kernel as given. The type of the value decides
// its form: booleans and integers become a 4-byte int, while an iolist or binary is passed byte
// for byte, so [1, 2] sends two bytes.
QmbNifTerm qsock_setopt_native(qnif_environment_t* env, QSockDescriptor* descP, int level, int opt, QmbNifTerm value)
{
    qnif_mutex_lock(descP->writeMtx);
    QmbNifTerm result;
    QmbNifBinary bin;
    int i;
    bool b;
    if (!QSOCK_IS_OPEN(descP->writeState))
        result = qsock_make_error_closed(env);
    else if (qsock_decode_bool(value, &b))
        result = set_int_value(env, descP, level, opt, b ? 1 : 0);
    else if (qnif_get_int(env, value, &i))
        result = set_int_value(env, descP, level, opt, i);
    else if (qnif_inspect_iolist_as_binary(env, value, &bin))
        result = set_bytes(env, descP, level, opt, bin.data, static_cast<socklen_t>(bin.size));
    else
        result = qsock_make_error_invalid(env, qsock_atom_value);
    qnif_mutex_unlock(descP->writeMtx);
    return result;
}

// getsockopt into a buffer of size bytes that starts as init (or zeroes).
static QmbNifTerm getopt_buffer(
    qnif_environment_t* env, QSockDescriptor* descP, int level, int opt, size_t size, const unsigned char* init)
{
    // Only the failing path releases bin by hand; on success qnif_make_binary turns it into the
    // result term.
    QmbNifBinary bin;
    if (!qnif_alloc_binary(size, &bin))
        return qsock_make_error_errno(env, ENOMEM);
    if (init)
        memcpy(bin.data, init, size);
    else
        memset(bin.data, 0, size);
    socklen_t len = static_cast<socklen_t>(size);
    if (getsockopt(descP->sock, level, opt, bin.data, &len) != 0) {
        // Saved before the release, which may change errno.
        int err = errno;
        qnif_release_binary(&bin);
        return qsock_make_error_errno(env, err);
    }
    // The kernel reports how much it wrote: a request for 16 bytes that yields 4 returns a 4-byte
    // binary, without the zero padding.
    if (len < size)
        qnif_realloc_binary(&bin, len);
    return qsock_make_ok2(env, qnif_make_binary(env, &bin));
}

QmbNifTerm qsock_getopt_native(
    qnif_environment_t* env, QSockDescriptor* descP, int level, int opt, QmbNifTerm valueSpec)
{
    qnif_mutex_lock(descP->readMtx);
    QmbNifTerm result;
    unsigned long n;
    QmbNifBinary bin;
    if (!QSOCK_IS_OPEN(descP->readState)) {
        result = qsock_make_error_closed(env);
    } else if (qnif_get_ulong(env, valueSpec, &n) && n > 0 && n < (1ul << 32)) {
        // The size must fit socklen_t: 4294967295 still passes, while 4294967296 matches no branch
        // and ends as an invalid value.
        result = getopt_buffer(env, descP, level, opt, n, nullptr);
    } else if (qnif_get_ulong(env, valueSpec, &n) && n == 0) {
        // Size zero asks for no value, only whether the call succeeds, so the answer is a bare ok
        // without data.
        socklen_t len = 0;
        result = getsockopt(descP->sock, level, opt, nullptr, &len) != 0 ? qsock_make_error_errno(env, errno)
                                                                         : qsock_atom_ok;
    } else if (valueSpec == qsock_atom_integer) {
        // Uses the handlers of the tables directly, without a lookup, so an option that has no row
        // can still be read as an integer or boolean.
        result = get_int_kind<encode_int>(env, descP, level, opt);
    } else if (valueSpec == qsock_atom_boolean) {
        result = get_int_kind<encode_bool_int>(env, descP, level, opt);
    } else if (qnif_inspect_binary(env, valueSpec, &bin)) {
        // A binary gives both the size and the starting contents of the buffer, for options that
        // read input from it. An 8-byte binary makes an 8-byte buffer; from 4 GiB on, the length
        // would not fit socklen_t.
        result = bin.size >= (1ull << 32) ? qsock_make_error_invalid(env, qsock_atom_data_size)
                                          : getopt_buffer(env, descP, level, opt, bin.size, bin.data);
    } else {
        result = qsock_make_invalid(env, qsock_atom_value);
    }
    qnif_mutex_unlock(descP->readMtx);
    return result;
}

// ---------------------------------------------------------------------------
// kiv options: codes from 1001, settings of the socket layer.

enum {
    KIV_DEBUG = 1001,
    KIV_IOW = 1002,
    KIV_CTRL_PROC = 1003,
    KIV_RCVBUF = 1004,
    KIV_RCVCTRLBUF = 1006,
    KIV_SNDCTRLBUF = 1007,
    KIV_FD = 1008,
    KIV_META = 1009,
    KIV_USE_REGISTRY = 1010,
    KIV_SELECT_READ = 1011,
    KIV_DOMAIN = 1999,
};

// Which mutexes an option takes and which state word says closed.
enum KivLock { KIV_R, KIV_W, KIV_RW };
static void kiv_lock(QSockDescriptor* descP, KivLock lock)
{
    // With both needed, read is locked before write, as in qsock_close_socket; a different order
    // could deadlock. kiv_unlock goes the opposite way.
    if (lock != KIV_W)
        qnif_mutex_lock(descP->readMtx);
    if (lock != KIV_R)
        qnif_mutex_lock(descP->writeMtx);
}
static void kiv_unlock(QSockDescriptor* descP, KivLock lock)
{
    if (lock != KIV_R)
        qnif_mutex_unlock(descP->writeMtx);
    if (lock != KIV_W)
        qnif_mutex_unlock(descP->readMtx);
}

static QmbNifTerm set_bool_field(qnif_environment_t* env, int* field, QmbNifTerm value)
{
    bool b;
    // Nothing is stored unless the value decodes, so a refused setting keeps the old one.
    if (!qsock_decode_bool(value, &b))
        return qsock_make_invalid(env, qsock_atom_value);
    *field = b;
    return qsock_atom_ok;
}

// Hands the socket to another process. Only the present owner may do this. It writes the owner,
// its monitor and both state words, which is why the option runs under both mutexes.
static QmbNifTerm set_controlling_process(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm value)
{
    QmbNifPid caller, newPid;
    // There is no caller to compare with outside a process, so being called from there is treated
    // as a fatal error.
    if (qnif_self(env, &caller) == nullptr)
        qsock_abort("qnif_self(env, &caller) != NULL", __func__, __FILE__, __LINE__);
    if (qnif_compare(caller.pid, descP->ctrlPid.pid) != 0)
        return qsock_make_error_invalid(env, qsock_atom_not_owner);
    // The new pid is checked before the old monitor is dropped, so a bad value leaves the
    // ownership as it was.
    if (!qnif_get_local_pid(env, value, &newPid)) {
        qsock_warning_msg("Failed get pid of new controlling process\r\n");
        return qsock_make_invalid(env, qsock_atom_value);
    }
    int res = qsock_demonitor("setopt_ctrl_proc -> old", env, descP, &descP->ctrlMon);
    // 1 only says that no monitor was active, which is no reason to warn or to stop. Other
    // failures are logged and the handover goes on.
    if (res != 0 && res != 1)
        qsock_warning_msg("Failed demonitor (%d) old controlling process %T (%T)\r\n", res, descP->ctrlPid.pid,
            qsock_make_monitor_term(env, &descP->ctrlMon));
    descP->ctrlPid = newPid;
    int xres = qsock_monitor("setopt_ctrl_proc -> new", env, descP, &descP->ctrlPid, &descP->ctrlMon);
    // A negative result is ruled out by the assertion; zero means monitored, and a positive one
    // means that the process is gone.
    QSOCK_ASSERT(0 <= xres);
    if (xres > 0) {
        // The new owner is already dead: the socket goes as with any owner's
        // death.
        qnif_set_pid_undefined(&descP->ctrlPid);
        // Gets newPid because ctrlPid has just been made undefined. The caller still receives ok,
        // as the handover itself went through.
        qssio_down_ctrl(env, descP, &newPid);
        descP->readState |= QSOCK_STATE_CLOSING;
        descP->writeState |= QSOCK_STATE_CLOSING;
    }
    return qsock_atom_ok;
}

static QmbNifTerm set_rcvbuf(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm value)
{
    int arity;
    const QmbNifTerm* el;
    // Stays 0 for a plain size, which also clears a count set earlier. {4, 2048} stores count 4
    // and size 2048; a later plain 4096 stores count 0 and size 4096.
    unsigned n = 0;
    size_t sz;
    QmbNifTerm szTerm = value;
    if (qnif_get_tuple(env, value, &arity, &el)) {
        if (arity != 2 || !qnif_get_uint(env, el[0], &n) || n == 0)
            return qsock_make_invalid(env, qsock_atom_value);
        szTerm = el[1];
    }
    if (!qsock_decode_bufsz(env, szTerm, 8192, &sz))
        return qsock_make_invalid(env, qsock_atom_value);
    // Both fields are written only after the whole value has been decoded, so a bad size does not
    // leave a new count with the old size.
    descP->rNum = n;
    descP->rBufSz = sz;
    return qsock_atom_ok;
}

// dflt goes to the decoder and is not stored unless the decoder returns it, so an undecodable
// value is an error and not a reset.
static QmbNifTerm set_size_field(qnif_environment_t* env, size_t* field, size_t dflt, QmbNifTerm value)
{
    size_t sz;
    if (!qsock_decode_bufsz(env, value, dflt, &sz))
        return qsock_make_invalid(env, qsock_atom_value);
    *field = sz;
    return qsock_atom_ok;
}

static QmbNifTerm set_meta(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm value)
{
    QmbNifPid caller;
    // ctrlPid can be compared under the write mutex alone, because set_controlling_process changes
    // it while holding both.
    if (qnif_self(env, &caller) == nullptr || qnif_compare(caller.pid, descP->ctrlPid.pid) != 0)
        return qsock_make_error_invalid(env, qsock_atom_not_owner);
    // Frees the previous meta term, so repeated settings do not pile up in the environment. The
    // copy is needed because value belongs to the environment of this call.
    qnif_clear_env(descP->metaEnv);
    descP->metaRef = qnif_make_copy(descP->metaEnv, value);
    return qsock_atom_ok;
}

static QmbNifTerm set_use_registry(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm value)
{
    // The registry can only be switched on. False is refused, and true on a socket that already
    // uses it answers ok without a second add message.
    if (value != qsock_atom_true)
        return qsock_make_invalid(env, qsock_atom_value);
    if (!descP->useReg) {
        descP->useReg = 1;
        qsock_send_reg_add_msg(env, descP, qnif_make_resource(env, descP));
    }
    return qsock_atom_ok;
}

QmbNifTerm qsock_setopt_kiv(qnif_environment_t* env, QSockDescriptor* descP, int opt, QmbNifTerm value)
{
    KivLock lock;
    // This first switch only chooses the mutexes and turns unknown codes away; the second does the
    // work. A new option needs a case in both.
    switch (opt) {
    case KIV_DEBUG:
    case KIV_IOW:
    case KIV_CTRL_PROC: lock = KIV_RW; break;
    case KIV_RCVBUF:
    case KIV_RCVCTRLBUF:
    case KIV_SELECT_READ: lock = KIV_R; break;
    case KIV_SNDCTRLBUF:
    case KIV_META:
    case KIV_USE_REGISTRY: lock = KIV_W; break;
    default:
        qnif_mutex_lock(descP->readMtx);
        qnif_mutex_unlock(descP->readMtx);
        return qsock_raise_invalid(env, qnif_make_tuple(env, 2, qsock_atom_kiv_socket_option, qnif_make_int(env, opt)));
    }
    kiv_lock(descP, lock);
    // With both mutexes held, the write state is the one that decides.
    uint32_t state = lock == KIV_R ? descP->readState : descP->writeState;
    QmbNifTerm result;
    if (!QSOCK_IS_OPEN(state)) {
        result = qsock_make_error_closed(env);
    } else {
        switch (opt) {
        case KIV_DEBUG: result = set_bool_field(env, &descP->dbg, value); break;
        case KIV_IOW: result = set_bool_field(env, &descP->iow, value); break;
        case KIV_CTRL_PROC: result = set_controlling_process(env, descP, value); break;
        case KIV_RCVBUF: result = set_rcvbuf(env, descP, value); break;
        case KIV_RCVCTRLBUF: result = set_size_field(env, &descP->rCtrlSz, 1024, value); break;
        case KIV_SNDCTRLBUF: result = set_size_field(env, &descP->wCtrlSz, 1024, value); break;
        case KIV_META: result = set_meta(env, descP, value); break;
        case KIV_USE_REGISTRY: result = set_use_registry(env, descP, value); break;
        // Only KIV_SELECT_READ can get here, as the first switch has sorted out the other codes.
        default: result = set_bool_field(env, &descP->selectRead, value); break;
        }
    }
    kiv_unlock(descP, lock);
    return result;
}

// Mirrors qsock_setopt_kiv, but one mutex is enough for reading: dbg, iow and ctrlPid change only
// with both held, so the read mutex alone keeps them steady.
QmbNifTerm qsock_getopt_kiv(qnif_environment_t* env, QSockDescriptor* descP, int opt)
{
    KivLock lock = KIV_R;
    bool checkState = true;
    switch (opt) {
    case KIV_DEBUG:
    case KIV_IOW:
    case KIV_CTRL_PROC:
    case KIV_RCVBUF:
    case KIV_RCVCTRLBUF:
    case KIV_FD:
    case KIV_SELECT_READ:
    case KIV_DOMAIN: break;
    // Can be answered for a closed socket too, since useReg stays in the descriptor after the
    // close.
    case KIV_USE_REGISTRY: checkState = false; break;
    case KIV_SNDCTRLBUF:
    case KIV_META: lock = KIV_W; break;
    default:
        qnif_mutex_lock(descP->readMtx);
        qnif_mutex_unlock(descP->readMtx);
        return qsock_raise_invalid(env, qnif_make_tuple(env, 2, qsock_atom_kiv_socket_option, qnif_make_int(env, opt)));
    }
    kiv_lock(descP, lock);
    uint32_t state = lock == KIV_R ? descP->readState : descP->writeState;
    QmbNifTerm v;
    if (checkState && !QSOCK_IS_OPEN(state)) {
        kiv_unlock(descP, lock);
        return qsock_make_error_closed(env);
    }
    switch (opt) {
    case KIV_DEBUG: v = qsock_encode_bool(descP->dbg); break;
    case KIV_IOW: v = qsock_encode_bool(descP->iow); break;
    case KIV_CTRL_PROC: v = descP->ctrlPid.pid; break;
    case KIV_RCVBUF:
        v = qnif_make_ulong(env, descP->rBufSz);
        // Gives back the form that was set: the bare size when there is no count, otherwise
        // {Count, Size}.
        if (descP->rNum)
            v = qnif_make_tuple(env, 2, qnif_make_uint(env, descP->rNum), v);
        break;
    case KIV_RCVCTRLBUF: v = qnif_make_ulong(env, descP->rCtrlSz); break;
    case KIV_SNDCTRLBUF: v = qnif_make_ulong(env, descP->wCtrlSz); break;
    case KIV_FD: v = qnif_make_int(env, descP->sock); break;
    // Copied while the mutex is held, since set_meta or a close clears metaEnv and the stored term
    // with it.
    case KIV_META: v = qnif_make_copy(env, descP->metaRef); break;
    case KIV_USE_REGISTRY: v = qsock_encode_bool(descP->useReg); break;
    case KIV_SELECT_READ: v = qsock_encode_bool(descP->selectRead); break;
    // Only KIV_DOMAIN is left for this case.
    default: v = qsock_encode_domain(env, descP->domain); break;
    }
    kiv_unlock(descP, lock);
    return qsock_make_ok2(env, v);
}

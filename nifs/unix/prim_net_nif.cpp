// prim_net: network questions that need no socket, each one call of the
// resolver or the interface functions with its result turned into terms:
// the host name, address and name resolution, services, the interfaces
// and their addresses. It shares the socket module's address and value
// conversions (socket_util.h).
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include "nifs/common/prim_socket_nif.h"

// Written at load and by nif_command, read by every call.
static bool net_debug;

// The do/while wrapper makes the macro one statement, so it can stand under an if without braces
// and still take its semicolon. The arguments are evaluated only while debugging is on, so they
// must not carry side effects the call depends on.
#define NET_DBG(...)                                                                                                   \
    do {                                                                                                               \
        if (net_debug)                                                                                                 \
            qsock_dbg_printf("NET", __VA_ARGS__);                                                                      \
    } while (0)

// Resolver error names: EAI code, getaddrinfo's atom, getnameinfo's atom
// (null: einval).
static const struct {
    // Rows are matched on this code by a linear search in eai_error, so their order does not
    // matter as long as no code appears twice.
    int code;
    // A pointer to the atom variable, not its value: the table is static data, while the atoms get
    // their values when load calls qsock_make_atoms.
    QmbNifTerm* addrinfo;
    // Null marks a code that getnameinfo reports as plain einval. EAI_SERVICE, for example, gives
    // eservice for getaddrinfo and einval for getnameinfo.
    QmbNifTerm* nameinfo;
} eai_names[] = {
    { EAI_ADDRFAMILY, &qsock_atom_eaddrfamily, nullptr },
    { EAI_AGAIN, &qsock_atom_eagain, &qsock_atom_eagain },
    { EAI_BADFLAGS, &qsock_atom_ebadflags, &qsock_atom_ebadflags },
    { EAI_FAIL, &qsock_atom_efail, &qsock_atom_efail },
    { EAI_FAMILY, &qsock_atom_efamily, &qsock_atom_efamily },
    { EAI_MEMORY, &qsock_atom_emem, &qsock_atom_emem },
    { EAI_NODATA, &qsock_atom_enodata, nullptr },
    { EAI_NONAME, &qsock_atom_enoname, &qsock_atom_enoname },
    { EAI_SERVICE, &qsock_atom_eservice, nullptr },
    { EAI_SOCKTYPE, &qsock_atom_esocktype, nullptr },
    { EAI_OVERFLOW, &qsock_atom_einval, &qsock_atom_eoverflow },
};

// Turns a nonzero resolver result into an error term. nameinfo picks the column of eai_names, as
// the two calls name some codes differently: EAI_OVERFLOW is einval for getaddrinfo and eoverflow
// for getnameinfo. A code outside the table becomes einval.
static QmbNifTerm eai_error(qnif_environment_t* env, int code, bool nameinfo)
{
    // EAI_SYSTEM only says that the cause is in errno. The getnameinfo side translates that errno,
    // the getaddrinfo side reports the fixed atom esystem.
    if (code == EAI_SYSTEM)
        return qsock_make_error(env, nameinfo ? qsock_errno_to_term(env, errno) : qsock_atom_esystem);
    for (const auto& row : eai_names)
        if (row.code == code) {
            QmbNifTerm* atom = nameinfo ? row.nameinfo : row.addrinfo;
            return qsock_make_error(env, atom ? *atom : qsock_atom_einval);
        }
    return qsock_make_error(env, qsock_atom_einval);
}

// Reports the module state as a map of two keys: debug follows the current net_debug, netns is the
// constant false.
static QmbNifTerm nif_info(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    (void)argv;
    if (argc != 0)
        return qnif_make_badarg(env);
    QmbNifTerm keys[] = { qsock_atom_debug, qsock_atom_netns };
    QmbNifTerm vals[] = { qsock_encode_bool(net_debug), qsock_atom_false };
    return qsock_make_map(env, keys, vals, 2);
}

// Takes a map with the keys command and data. A missing key or a term that is no map is a badarg,
// while an unknown command or a data value that is no boolean raises an invalid error carrying the
// offending pair. Debug is the one command accepted.
static QmbNifTerm nif_command(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    QSOCK_ASSERT(argc == 1);
    QmbNifTerm cmd, cdata;
    bool b;
    if (!qnif_is_map(env, argv[0]) || !qnif_get_map_value(env, argv[0], qsock_atom_command, &cmd)
        || !qnif_get_map_value(env, argv[0], qsock_atom_data, &cdata))
        return qnif_make_badarg(env);
    if (cmd != qsock_atom_debug)
        return qsock_raise_invalid(env, qnif_make_tuple(env, 2, qsock_atom_command, cmd));
    if (!qsock_decode_bool(cdata, &b))
        return qsock_raise_invalid(env, qnif_make_tuple(env, 2, qsock_atom_data, cdata));
    // Assigned only after both checks have passed, so a refused command leaves the old setting in
    // place.
    net_debug = b;
    return qsock_atom_ok;
}

// Returns the name as a Latin-1 string in an ok tuple. Failures with a known errno give an atom,
// others the bare errno number.
static QmbNifTerm nif_gethostname(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    (void)argv;
    if (argc != 0)
        return qnif_make_badarg(env);
    char buf[256];
    if (gethostname(buf, sizeof buf) != 0) {
        // Saved at once, since later calls may overwrite errno.
        int err = errno;
        switch (err) {
        case EFAULT: return qsock_make_error(env, qsock_atom_efault);
        case EINVAL: return qsock_make_error(env, qsock_atom_einval);
        case ENAMETOOLONG: return qsock_make_error(env, qsock_atom_enametoolong);
        default: return qsock_make_error(env, qnif_make_int(env, err));
        }
    }
    // POSIX leaves open whether a truncated name is terminated, so the last byte is forced to zero
    // before the buffer is read as a string.
    buf[sizeof buf - 1] = 0;
    return qsock_make_ok2(env, qnif_make_string(env, buf, QMB_NIF_LATIN1));
}

// Name-information flags: atom and value.
static const struct {
    QmbNifTerm* atom;
    // The bit that decode_nameinfo_flags ORs into the result when the atom of the row is in the
    // list.
    int flag;
} nameinfo_flags[] = { { &qsock_atom_nofqdn, NI_NOFQDN }, { &qsock_atom_numerichost, NI_NUMERICHOST },
    { &qsock_atom_namereqd, NI_NAMEREQD }, { &qsock_atom_numericserv, NI_NUMERICSERV },
    { &qsock_atom_dgram, NI_DGRAM } };

// Folds a list of atoms into the flag word for getnameinfo. Both undefined and the empty list give
// 0, and [numerichost, dgram] gives NI_NUMERICHOST | NI_DGRAM. A repeated atom changes nothing. An
// unknown element refuses the whole list, and *flags may then hold a partial value that the caller
// must not use.
static bool decode_nameinfo_flags(qnif_environment_t* env, QmbNifTerm term, int* flags)
{
    *flags = 0;
    if (term == qsock_atom_undefined)
        return true;
    if (!qnif_is_list(env, term))
        return false;
    QmbNifTerm head, tail;
    while (qnif_get_list_cell(env, term, &head, &tail)) {
        bool found = false;
        for (const auto& row : nameinfo_flags)
            if (*row.atom == head) {
                *flags |= row.flag;
                found = true;
            }
        if (!found)
            return false;
        term = tail;
    }
    // The loop also stops at an improper tail, so only a list that ends in the empty list is
    // accepted.
    return qnif_is_empty_list(env, term);
}

// Resolves a socket address to host and service names. An address that cannot be decoded is
// returned as an einval error, whereas bad flags are a badarg.
static QmbNifTerm nif_getnameinfo(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    if (argc != 2)
        return qnif_make_badarg(env);
    QSockAddress addr;
    socklen_t len;
    int flags;
    if (!qsock_decode_sockaddr(env, argv[0], &addr, &len))
        return qsock_make_error(env, qsock_atom_einval);
    if (!decode_nameinfo_flags(env, argv[1], &flags))
        return qnif_make_badarg(env);
    // Both results are written to the stack, so nothing needs freeing on the error path.
    char host[256], serv[256];
    int res = getnameinfo(&addr.sa, len, host, sizeof host, serv, sizeof serv, flags);
    NET_DBG("getnameinfo -> %d\r\n", res);
    if (res != 0)
        return eai_error(env, res, true);
    QmbNifTerm keys[] = { qsock_atom_host, qsock_atom_service };
    QmbNifTerm vals[] = { qnif_make_string(env, host, QMB_NIF_LATIN1), qnif_make_string(env, serv, QMB_NIF_LATIN1) };
    return qsock_make_ok2(env, qsock_make_map(env, keys, vals, 2));
}

// A host or service argument: undefined gives none; false for another atom
// or a term that is no string.
static bool decode_optional_string(qnif_environment_t* env, QmbNifTerm term, char** str)
{
    *str = nullptr;
    // Undefined is itself an atom, so this test has to come before the one that refuses atoms. On
    // success *str may therefore be null; a decoded string belongs to the caller, who releases it
    // with qnif_free.
    if (term == qsock_atom_undefined)
        return true;
    if (qnif_is_atom(env, term))
        return false;
    return qsock_decode_string(env, term, str);
}

// Turns one node of the getaddrinfo result into a map of family, socktype, protocol and addr.
static QmbNifTerm make_address_info(qnif_environment_t* env, const struct addrinfo* ai)
{
    QmbNifTerm type = qsock_encode_type(env, ai->ai_socktype);
    // Socket type 0 means no particular type in an addrinfo, so it replaces whatever the type
    // encoder gave with the atom any.
    if (ai->ai_socktype == 0)
        type = qsock_atom_any;
    QmbNifTerm addr;
    qsock_encode_sockaddr(
        env, reinterpret_cast<const QSockAddress*>(ai->ai_addr), static_cast<int>(ai->ai_addrlen), &addr);
    QmbNifTerm keys[] = { qsock_atom_family, qsock_atom_socktype, qsock_atom_protocol, qsock_atom_addr };
    QmbNifTerm vals[] = { qsock_encode_domain(env, ai->ai_family), type, qnif_make_int(env, ai->ai_protocol), addr };
    return qsock_make_map(env, keys, vals, 4);
}

// Looks up a host, a service or both, and returns a list with one map for each node of the result.
// At least one of the two must be given: undefined for both is a badarg.
static QmbNifTerm nif_getaddrinfo(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    if (argc != 3)
        return qnif_make_badarg(env);
    char *host = nullptr, *serv = nullptr;
    if (!decode_optional_string(env, argv[0], &host) || !decode_optional_string(env, argv[1], &serv)
        || (host == nullptr && serv == nullptr)) {
        // The host may already be decoded when the service is refused, so both are released here;
        // one that was never decoded is still null.
        qnif_free(host);
        qnif_free(serv);
        return qnif_make_badarg(env);
    }
    struct addrinfo* res = nullptr;
    // Null hints put no limit on family or socket type, so the same address can come back several
    // times, once for each socket type.
    int r = getaddrinfo(host, serv, nullptr, &res);
    // The strings are needed only for the lookup, so they are released before the result is
    // tested, which covers the success and error paths alike.
    qnif_free(host);
    qnif_free(serv);
    NET_DBG("getaddrinfo -> %d\r\n", r);
    if (r != 0)
        return eai_error(env, r, false);
    QSockTArray* ta = qsock_tarray_create(16);
    for (const struct addrinfo* ai = res; ai; ai = ai->ai_next)
        qsock_tarray_add(ta, make_address_info(env, ai));
    // The loop reads the nodes and the addresses they point to, so the chain can be released only
    // after it. On an error the function has already returned, with no chain to free.
    freeaddrinfo(res);
    return qsock_make_ok2(env, qsock_tarray_tolist(ta, env));
}

// Interface flags getifaddrs reports, in this order.
static const QSockFlag ifaddrs_flags[] = {
    { IFF_UP, &qsock_atom_up },
    { IFF_BROADCAST, &qsock_atom_broadcast },
    { IFF_DEBUG, &qsock_atom_debug },
    { IFF_LOOPBACK, &qsock_atom_loopback },
    { IFF_POINTOPOINT, &qsock_atom_pointopoint },
    { IFF_NOTRAILERS, &qsock_atom_notrailers },
    { IFF_RUNNING, &qsock_atom_running },
    { IFF_NOARP, &qsock_atom_noarp },
    { IFF_PROMISC, &qsock_atom_promisc },
    { IFF_MULTICAST, &qsock_atom_multicast },
};

// Encodes an interface address from a local copy, so that the family can be patched without
// touching the list owned by getifaddrs. familyIfZero replaces a family of 0; passing 0 keeps the
// family as found.
static QmbNifTerm encode_addr(qnif_environment_t* env, const struct sockaddr* sa, int familyIfZero)
{
    QSockAddress a;
    memset(&a, 0, sizeof a);
    size_t len = sa->sa_family == AF_INET6 ? sizeof(struct sockaddr_in6)
        : sa->sa_family == AF_INET         ? sizeof(struct sockaddr_in)
                                           : sizeof(struct sockaddr_storage);
    memcpy(&a, sa, len);
    // Without a family the encoder could not tell how to read the bytes. A netmask with family 0
    // on an AF_INET interface is thus encoded as AF_INET.
    if (a.sa.sa_family == 0 && familyIfZero)
        a.sa.sa_family = static_cast<sa_family_t>(familyIfZero);
    QmbNifTerm t;
    qsock_encode_sockaddr(env, &a, 0, &t);
    return t;
}

// Builds the map for one interface entry. Name and flags are there for every entry; the addresses
// only when the system supplied them, so n counts the keys in use.
static QmbNifTerm make_ifaddrs(qnif_environment_t* env, const struct ifaddrs* ifa)
{
    // Five slots are enough: name, flags, addr, netmask, and either dstaddr or broadaddr, which
    // exclude each other below. A further key needs larger arrays.
    QmbNifTerm keys[5], vals[5];
    size_t n = 0;
    keys[n] = qsock_atom_name;
    vals[n++] = ifa->ifa_name ? qnif_make_string(env, ifa->ifa_name, QMB_NIF_LATIN1) : qsock_atom_undefined;
    QSockTArray* ta = qsock_tarray_create(8);
    // The list follows the order of the table, not of the bits: an interface that is up, running
    // and loopback gives [up, loopback, running].
    for (const QSockFlag& f : ifaddrs_flags)
        if (ifa->ifa_flags & static_cast<unsigned>(f.flag))
            qsock_tarray_add(ta, *f.nameP);
    keys[n] = qsock_atom_flags;
    vals[n++] = qsock_tarray_tolist(ta, env);
    // Remembered for the netmask below, whose own family may be 0.
    bool inet = ifa->ifa_addr && ifa->ifa_addr->sa_family == AF_INET;
    if (ifa->ifa_addr) {
        keys[n] = qsock_atom_addr;
        vals[n++] = encode_addr(env, ifa->ifa_addr, 0);
    }
    if (ifa->ifa_netmask) {
        keys[n] = qsock_atom_netmask;
        vals[n++] = encode_addr(env, ifa->ifa_netmask, inet ? AF_INET : 0);
    }
    // On Linux the broadcast and destination addresses share one union in ifaddrs, so the
    // interface flags decide which key the pointer is reported under. Point-to-point is tested
    // first and wins if both flags are set; with neither flag the pointer is ignored.
    if (ifa->ifa_broadaddr && (ifa->ifa_flags & IFF_POINTOPOINT)) {
        keys[n] = qsock_atom_dstaddr;
        vals[n++] = encode_addr(env, ifa->ifa_broadaddr, AF_INET);
    } else if (ifa->ifa_broadaddr && (ifa->ifa_flags & IFF_BROADCAST)) {
        keys[n] = qsock_atom_broadaddr;
        vals[n++] = encode_addr(env, ifa->ifa_broadaddr, 0);
    }
    return qsock_make_map(env, keys, vals, n);
}

// Returns one map for each entry of the system's list. An interface appears once for each of its
// addresses, so the same name can occur in several maps. The argument map may carry debug, which
// switches on tracing for this call alone, independent of net_debug.
static QmbNifTerm nif_getifaddrs(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    if (argc != 1 || !qnif_is_map(env, argv[0]))
        return qnif_make_badarg(env);
    bool dbg = qsock_get_bool_from_map(env, argv[0], qsock_atom_debug, false);
    struct ifaddrs* ifap;
    if (getifaddrs(&ifap) != 0)
        return qsock_make_error_errno(env, errno);
    QSockTArray* ta = qsock_tarray_create(16);
    for (const struct ifaddrs* ifa = ifap; ifa; ifa = ifa->ifa_next) {
        if (dbg)
            qsock_dbg_printf("NET", "getifaddrs: %s\r\n", ifa->ifa_name ? ifa->ifa_name : "");
        qsock_tarray_add(ta, make_ifaddrs(env, ifa));
    }
    // Names and addresses in the entries live in this list, so it is released only after every
    // entry has been turned into a map.
    freeifaddrs(ifap);
    return qsock_make_ok2(env, qsock_tarray_tolist(ta, env));
}

// The adapter queries of another platform.
static QmbNifTerm nif_notsup(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    (void)argc;
    (void)argv;
    // Raised as an exception, not returned as an error tuple, whatever the argument.
    return qnif_raise_exception(env, qsock_atom_notsup);
}

// A string of at most max characters into buf; false otherwise.
static bool get_short_string(qnif_environment_t* env, QmbNifTerm term, char* buf, unsigned max)
{
    // The length is checked before copying, so an overlong string is refused and not cut short.
    // The buffer must hold max + 1 bytes for the terminator: with max 255 and a 256-byte buffer,
    // 255 characters fit and 256 are refused.
    unsigned len;
    return qnif_get_string_length(env, term, &len, QMB_NIF_LATIN1) && len <= max
        && qnif_get_string(env, term, buf, max + 1, QMB_NIF_LATIN1) > 0;
}

// Finds the port number of a service by name and protocol. Arguments that are no short strings and
// a service that is not found both give einval.
static QmbNifTerm nif_getservbyname(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    if (argc != 2)
        return qnif_make_badarg(env);
    char name[256], proto[256];
    if (!get_short_string(env, argv[0], name, 255) || !get_short_string(env, argv[1], proto, 255))
        return qsock_make_error(env, qsock_atom_einval);
    // The protocol "any" becomes a null pointer, with which the lookup matches the service under
    // whichever protocol it is listed.
    struct servent* s = getservbyname(name, strcmp(proto, "any") == 0 ? nullptr : proto);
    if (s == nullptr)
        return qsock_make_error(env, qsock_atom_einval);
    // s_port is in network byte order. On a little-endian machine port 80 is stored as 0x5000, and
    // ntohs turns it back into 80.
    return qsock_make_ok2(env, qnif_make_uint(env, ntohs(static_cast<uint16_t>(s->s_port))));
}

// The reverse of nif_getservbyname: the port goes to network byte order before the lookup, and
// "any" again lifts the restriction on the protocol.
static QmbNifTerm nif_getservbyport(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    if (argc != 2)
        return qnif_make_badarg(env);
    unsigned port;
    char proto[256];
    if (!qnif_get_uint(env, argv[0], &port) || !get_short_string(env, argv[1], proto, 255))
        return qsock_make_error(env, qsock_atom_einval);
    struct servent* s = getservbyport(htons(static_cast<uint16_t>(port)), strcmp(proto, "any") == 0 ? nullptr : proto);
    if (s == nullptr)
        return qsock_make_error(env, qsock_atom_einval);
    return qsock_make_ok2(env, qnif_make_string(env, s->s_name, QMB_NIF_LATIN1));
}

// Maps an interface name to its index. A name longer than IFNAMSIZ characters is refused with
// einval before the system is asked.
static QmbNifTerm nif_if_name2index(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    if (argc != 1)
        return qnif_make_badarg(env);
    char name[IFNAMSIZ + 1];
    if (!get_short_string(env, argv[0], name, IFNAMSIZ))
        return qsock_make_error(env, qsock_atom_einval);
    unsigned idx = if_nametoindex(name);
    // Valid indexes start at 1, so 0 signals failure and errno holds the reason.
    if (idx == 0)
        return qsock_make_error_errno(env, errno);
    return qsock_make_ok2(env, qnif_make_uint(env, idx));
}

// Maps an index back to its name. An argument that is no unsigned integer is a badarg, and a
// failed lookup is reported as enxio whatever errno says.
static QmbNifTerm nif_if_index2name(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    unsigned idx;
    if (argc != 1 || !qnif_get_uint(env, argv[0], &idx))
        return qnif_make_badarg(env);
    // if_indextoname requires room for at least IFNAMSIZ bytes, terminator included.
    char name[IFNAMSIZ + 1];
    if (if_indextoname(idx, name) == nullptr)
        return qsock_make_error(env, qsock_atom_enxio);
    return qsock_make_ok2(env, qnif_make_string(env, name, QMB_NIF_LATIN1));
}

// Returns a list of {Index, Name} tuples for the interfaces of the system.
static QmbNifTerm nif_if_names(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    (void)argv;
    if (argc != 0)
        return qnif_make_badarg(env);
    struct if_nameindex* names = if_nameindex();
    if (names == nullptr)
        return qsock_make_error_errno(env, errno);
    QSockTArray* ta = qsock_tarray_create(16);
    // The array carries no count: its end is an entry with index 0 and a null name.
    for (const struct if_nameindex* p = names; !(p->if_index == 0 && p->if_name == nullptr); p++)
        qsock_tarray_add(ta,
            qnif_make_tuple(
                env, 2, qnif_make_uint(env, p->if_index), qnif_make_string(env, p->if_name, QMB_NIF_LATIN1)));
    // The array and the names in it are one allocation of if_nameindex, released after the loop
    // has made strings of them.
    if_freenameindex(names);
    return qsock_make_ok2(env, qsock_tarray_tolist(ta, env));
}

// Runs when the module is loaded; a nonzero result reports failure, here when the resource type
// "net" cannot be opened.
static int load(qnif_environment_t* env, void** priv_data, QmbNifTerm load_info)
{
    (void)priv_data;
    // Has to come first: the lookup below uses the atom debug, and the tables above point to atoms
    // that are filled in here.
    qsock_make_atoms(env);
    // Debugging starts off unless load_info is a map with debug set to true; nif_command can
    // change it later.
    net_debug = qnif_is_map(env, load_info) && qsock_get_bool_from_map(env, load_info, qsock_atom_debug, false);
    int tried;
    QmbNifResourceTypeInit init = {};
    return qnif_open_resource_type_x(env, "net", &init, QMB_NIF_RT_CREATE, &tried) ? 0 : 1;
}

// Marks functions to be run on the threads for I/O-bound jobs, so that a slow system call does not
// hold up a normal scheduler. Undefined again after the table.
#define DIRTY_IO QMB_NIF_DIRTY_JOB_IO_BOUND
// Each row gives the name, the arity, the function and its scheduling flags. The arity must agree
// with the argc test inside the function: a row with the wrong one would make that function answer
// badarg on each call.
static QmbNifFunc prim_net_funcs[] = {
    { "nif_info", 0, nif_info, 0 },
    { "nif_command", 1, nif_command, 0 },
    { "nif_gethostname", 0, nif_gethostname, 0 },
    { "nif_getnameinfo", 2, nif_getnameinfo, 0 },
    { "nif_getaddrinfo", 3, nif_getaddrinfo, 0 },
    { "nif_getifaddrs", 1, nif_getifaddrs, DIRTY_IO },
    { "nif_get_adapters_addresses", 1, nif_notsup, DIRTY_IO },
    { "nif_get_if_entry", 1, nif_notsup, DIRTY_IO },
    { "nif_get_interface_info", 1, nif_notsup, DIRTY_IO },
    { "nif_get_ip_address_table", 1, nif_notsup, DIRTY_IO },
    { "nif_getservbyname", 2, nif_getservbyname, DIRTY_IO },
    { "nif_getservbyport", 2, nif_getservbyport, DIRTY_IO },
    { "nif_if_name2index", 1, nif_if_name2index, 0 },
    { "nif_if_index2name", 1, nif_if_index2name, 0 },
    { "nif_if_names", 0, nif_if_names, 0 },
};
#undef DIRTY_IO

// Gives out the address of a static entry, so the pointer stays valid for the life of the program
// and each call returns the same one. The function count comes from the size of the table, so a
// new row needs no change here.
const QmbNifEntry* prim_net_nif_entry(void)
{
    static QmbNifEntry entry = {
        QMB_NIF_MAJOR_VERSION,
        QMB_NIF_MINOR_VERSION,
        "prim_net",
        sizeof prim_net_funcs / sizeof prim_net_funcs[0],
        prim_net_funcs,
        load,
        nullptr,
        nullptr,
        nullptr,
        QMB_NIF_VM_VARIANT,
        1, // dirty functions supported
        sizeof(QmbNifResourceTypeInit),
        QMB_NIF_MIN_QRTS_VERSION,
    };
    return &entry;
}

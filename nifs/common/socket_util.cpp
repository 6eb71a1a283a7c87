// The socket modules' shared conversions, result terms, assertion path,
// debug output and message log (socket_util.h).
#include "nifs/common/socket_util.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/un.h>
#include <unistd.h>

#include "sys/posix/qrts_errno_id.h"
#include "sys/posix/qrts_exit.h"

// Turns terms into native socket values and back, builds the ok, error and invalid result terms,
// and writes debug and log lines. Decoders return a bool and hand the value over through a
// pointer, while encoders build terms, mostly from the shared atom variables. Those variables are
// filled by qsock_make_atoms, which must run before anything here compares or returns an atom.
// Address conversion works in layers: the family is decoded first and selects the layout, and
// addresses that don't fit a known layout are carried as plain bytes. The debug stream is the
// other shared state, set by qsock_dbg_init and read on each debug line.
#define QSOCK_ATOM_DEF_A(name) QmbNifTerm qsock_atom_##name;
#define QSOCK_ATOM_DEF_S(name, text) QmbNifTerm qsock_atom_##name;
// The same list is expanded here to define the variables and again in qsock_make_atoms to fill
// them, so an atom added to the list gets both.
QSOCK_ATOM_LIST(QSOCK_ATOM_DEF_A, QSOCK_ATOM_DEF_S)
#undef QSOCK_ATOM_DEF_A
#undef QSOCK_ATOM_DEF_S

void qsock_make_atoms(qnif_environment_t* env)
{
// The A form uses the variable's own suffix as the atom text; the S form takes the text
// separately, for atoms whose text differs from the identifier.
#define QSOCK_ATOM_MAKE_A(name) qsock_atom_##name = qnif_make_atom(env, #name);
#define QSOCK_ATOM_MAKE_S(name, text) qsock_atom_##name = qnif_make_atom(env, text);
    QSOCK_ATOM_LIST(QSOCK_ATOM_MAKE_A, QSOCK_ATOM_MAKE_S)
#undef QSOCK_ATOM_MAKE_A
#undef QSOCK_ATOM_MAKE_S
}

// Formats the failed expression last, although it is the first parameter, giving for example
// "a.cpp:12:f() Assertion failed: p != NULL", and ends the runtime through qrts_exit.
void qsock_abort(const char* expr, const char* func, const char* file, int line)
{
    qrts_exit(QRTS_EXIT_DUMP, "%s:%d:%s() Assertion failed: %s\n", file, line, func, expr);
}

// ---------------------------------------------------------------------------
// Result terms

QmbNifTerm qsock_make_ok2(qnif_environment_t* env, QmbNifTerm value)
{
    return qnif_make_tuple(env, 2, qsock_atom_ok, value);
}

// Builds {error, Reason}; the other error constructors go through here, so the outer shape is set
// in one place.
QmbNifTerm qsock_make_error(qnif_environment_t* env, QmbNifTerm reason)
{
    return qnif_make_tuple(env, 2, qsock_atom_error, reason);
}

QmbNifTerm qsock_make_error_closed(qnif_environment_t* env) { return qsock_make_error(env, qsock_atom_closed); }

// The reason is always an atom: a number without a known name becomes whatever text qmb_errno_id
// gives for it, so the number itself is lost. qsock_errno_to_term keeps it.
QmbNifTerm qsock_make_error_errno(qnif_environment_t* env, int error)
{
    return qsock_make_error(env, qnif_make_atom(env, qmb_errno_id(error)));
}

// A number that qmb_errno_id calls "unknown" is returned as an integer, so the caller can still
// see which error it was.
QmbNifTerm qsock_errno_to_term(qnif_environment_t* env, int error)
{
    const char* name = qmb_errno_id(error);
    return strcmp(name, "unknown") == 0 ? qnif_make_int(env, error) : qnif_make_atom(env, name);
}

// Nests the pair, giving {error, {A, B}} and not a three-element tuple.
QmbNifTerm qsock_make_error_t2r(qnif_environment_t* env, QmbNifTerm a, QmbNifTerm b)
{
    return qsock_make_error(env, qnif_make_tuple(env, 2, a, b));
}

QmbNifTerm qsock_make_error_invalid(qnif_environment_t* env, QmbNifTerm what)
{
    return qsock_make_error_t2r(env, qsock_atom_invalid, what);
}

// Gives {invalid, What} without the error tag; qsock_make_error_invalid is the variant that wraps
// it in {error, ...}.
QmbNifTerm qsock_make_invalid(qnif_environment_t* env, QmbNifTerm what)
{
    return qnif_make_tuple(env, 2, qsock_atom_invalid, what);
}

// The result is {invalid, {integer_range, Term}}, with no outer error tag, so code matching on
// {error, _} does not match it.
QmbNifTerm qsock_make_error_integer_range(qnif_environment_t* env, QmbNifTerm term)
{
    return qsock_make_invalid(env, qnif_make_tuple(env, 2, qsock_atom_integer_range, term));
}

// Returns the result of raising {invalid, What}; a caller should return this term at once, as the
// call itself does not leave the calling function.
QmbNifTerm qsock_raise_invalid(qnif_environment_t* env, QmbNifTerm what)
{
    return qnif_raise_exception(env, qsock_make_invalid(env, what));
}

// Pairs keys[i] with values[i] for n entries, so both arrays need at least n elements in matching
// order. A failed build is an assertion failure and not a result the caller can test.
QmbNifTerm qsock_make_map(qnif_environment_t* env, const QmbNifTerm* keys, const QmbNifTerm* values, size_t n)
{
    QmbNifTerm map;
    QSOCK_ASSERT(qnif_make_map_from_arrays(env, keys, values, n, &map));
    return map;
}

// ---------------------------------------------------------------------------
// Other helpers

QmbNifTerm qsock_self(qnif_environment_t* env)
{
    QmbNifPid pid;
    // A null environment is checked first because there is then nothing to ask for a process; both
    // that case and a call with no current process give the atom undefined.
    if (env == nullptr || qnif_self(env, &pid) == nullptr)
        return qsock_atom_undefined;
    return pid.pid;
}

bool qsock_is_integer(qnif_environment_t* env, QmbNifTerm term)
{
    return qnif_term_type(env, term) == QMB_NIF_TERM_TYPE_INTEGER;
}

// Copies the bytes into a new binary term, so the caller's buffer can be reused afterwards.
QmbNifTerm qsock_make_new_binary(qnif_environment_t* env, const void* data, size_t len)
{
    QmbNifTerm term;
    unsigned char* p = qnif_make_new_binary(env, len, &term);
    QSOCK_ASSERT(p != NULL);
    // With zero length the copy is skipped, so data may then be null; memcpy does not allow a null
    // pointer even for zero bytes.
    if (len)
        memcpy(p, data, len);
    return term;
}

// Counts up to the first zero byte or max, whichever comes first. Socket paths need this because
// they may fill their field without a terminator.
size_t qsock_strnlen(const char* text, size_t max)
{
    size_t n = 0;
    // The bound is tested before the byte is read, so text[max] is never touched.
    while (n < max && text[n])
        n++;
    return n;
}

// Names the lock after its descriptor, as in "name[7]". A name that does not fit is cut at 63
// characters, which can drop the descriptor part.
QmbNifMutex* qsock_mutex_create(const char* name, int fd)
{
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%s[%d]", name, fd);
    return qnif_mutex_create(buffer);
}

// Returns string literals, which the caller must not free. Domains without a case, AF_PACKET among
// them, give "undefined".
const char* qsock_domain_to_string(int domain)
{
    switch (domain) {
    case AF_UNSPEC: return "unspec";
    case AF_LOCAL: return "local";
    case AF_INET: return "inet";
    case AF_INET6: return "inet6";
    default: return "undefined";
    }
}

// Works on protocol numbers directly, so 6 gives "tcp" and 17 gives "udp"; a number without a case
// gives "undefined", not an error.
const char* qsock_protocol_to_string(int protocol)
{
    switch (protocol) {
    case 0: return "ip";
    case 1: return "icmp";
    case 2: return "igmp";
    case 6: return "tcp";
    case 17: return "udp";
    case 132: return "sctp";
    case 255: return "raw";
    default: return "undefined";
    }
}

// ---------------------------------------------------------------------------
// Values

bool qsock_decode_bool(QmbNifTerm term, bool* value)
{
    // Atoms are compared as term values, so only the atoms true and false pass. For other terms
    // *value keeps what it held.
    if (term == qsock_atom_true)
        *value = true;
    else if (term == qsock_atom_false)
        *value = false;
    else
        return false;
    return true;
}

QmbNifTerm qsock_encode_bool(bool value) { return value ? qsock_atom_true : qsock_atom_false; }

// Native number and atom of each domain, type and level the terms name.
struct QSockNamedValue {
    int value;
    // A pointer and not the atom itself: the tables are constant data, while the atom variables
    // get their values later, in qsock_make_atoms.
    QmbNifTerm* atom;
};
static const QSockNamedValue domains[] = { { AF_INET, &qsock_atom_inet }, { AF_INET6, &qsock_atom_inet6 },
    { AF_LOCAL, &qsock_atom_local }, { AF_UNSPEC, &qsock_atom_unspec }, { AF_PACKET, &qsock_atom_packet } };
static const QSockNamedValue types[] = { { SOCK_STREAM, &qsock_atom_stream }, { SOCK_DGRAM, &qsock_atom_dgram },
    { SOCK_RAW, &qsock_atom_raw }, { SOCK_RDM, &qsock_atom_rdm }, { SOCK_SEQPACKET, &qsock_atom_seqpacket } };

// Searches by atom for the decoders. On a miss *value is left alone, so callers can try another
// reading of the term.
template <size_t N> static bool value_of(const QSockNamedValue (&table)[N], QmbNifTerm atom, int* value)
{
    for (const QSockNamedValue& row : table)
        if (*row.atom == atom) {
            *value = row.value;
            return true;
        }
    return false;
}

// Searches by number for the encoders and falls back to the plain integer, so a native value
// without an atom still reaches the caller.
template <size_t N> static QmbNifTerm atom_of(qnif_environment_t* env, const QSockNamedValue (&table)[N], int value)
{
    for (const QSockNamedValue& row : table)
        if (row.value == value)
            return *row.atom;
    return qnif_make_int(env, value);
}

// Accepts a domain atom or an integer. *raw tells them apart: inet gives AF_INET with raw false,
// while the same number as an integer sets raw, which makes qsock_decode_sockaddr read the address
// as plain bytes.
bool qsock_decode_domain(qnif_environment_t* env, QmbNifTerm term, int* domain, bool* raw)
{
    *raw = false;
    // packet addresses are encoded only; as a domain to open it is refused.
    if (term != qsock_atom_packet && value_of(domains, term, domain))
        return true;
    if (qnif_get_int(env, term, domain)) {
        *raw = true;
        return true;
    }
    return false;
}

QmbNifTerm qsock_encode_domain(qnif_environment_t* env, int domain) { return atom_of(env, domains, domain); }

bool qsock_decode_type(qnif_environment_t* env, QmbNifTerm term, int* type)
{
    // The atom rdm is kept from the table and then fails the integer read, so it is refused,
    // although qsock_encode_type can produce it. The number of SOCK_RDM is still accepted.
    if (term != qsock_atom_rdm && value_of(types, term, type))
        return true;
    return qnif_get_int(env, term, type);
}

QmbNifTerm qsock_encode_type(qnif_environment_t* env, int type) { return atom_of(env, types, type); }

// Only the socket level has an atom; other levels must be given as protocol numbers.
bool qsock_decode_level(qnif_environment_t* env, QmbNifTerm term, int* level)
{
    if (term == qsock_atom_socket) {
        *level = SOL_SOCKET;
        return true;
    }
    return qnif_get_int(env, term, level);
}

QmbNifTerm qsock_encode_level(qnif_environment_t* env, int level)
{
    return level == SOL_SOCKET ? qsock_atom_socket : qnif_make_int(env, level);
}

// Needs a map with both sec and usec. All reads go to locals first, so *tv is unchanged when one
// of them fails.
bool qsock_decode_timeval(qnif_environment_t* env, QmbNifTerm term, struct timeval* tv)
{
    QmbNifTerm sec, usec;
    long s;
    int u;
    if (!qnif_is_map(env, term) || !qnif_get_map_value(env, term, qsock_atom_sec, &sec)
        || !qnif_get_map_value(env, term, qsock_atom_usec, &usec) || !qnif_get_long(env, sec, &s)
        || !qnif_get_int(env, usec, &u))
        return false;
    tv->tv_sec = s;
    tv->tv_usec = u;
    return true;
}

QmbNifTerm qsock_encode_timeval(qnif_environment_t* env, const struct timeval* tv)
{
    QmbNifTerm keys[] = { qsock_atom_sec, qsock_atom_usec };
    QmbNifTerm vals[] = { qnif_make_long(env, tv->tv_sec), qnif_make_long(env, tv->tv_usec) };
    return qsock_make_map(env, keys, vals, 2);
}

// The atom default selects dflt, which is not checked itself. A given size must be a positive
// integer: 0 is refused, and so is a negative number, which the unsigned read does not take.
bool qsock_decode_bufsz(qnif_environment_t* env, QmbNifTerm term, size_t dflt, size_t* sz)
{
    if (term == qsock_atom_default) {
        *sz = dflt;
        return true;
    }
    unsigned long v;
    if (!qnif_get_ulong(env, term, &v) || v == 0)
        return false;
    *sz = v;
    return true;
}

// On success the caller owns *str and must release it with qnif_free. On failure nothing is left
// allocated and *str is not written.
bool qsock_decode_string(qnif_environment_t* env, QmbNifTerm term, char** str)
{
    unsigned len;
    if (!qnif_get_list_length(env, term, &len))
        return false;
    // One byte more than the list length, for the terminating zero.
    char* s = static_cast<char*>(qnif_alloc(len + 1));
    QSOCK_ASSERT(s != NULL);
    // A list can have a length and still not be text, for example when it holds a tuple; the
    // buffer is then freed here because the caller never sees it.
    if (qnif_get_string(env, term, s, len + 1, QMB_NIF_LATIN1) <= 0) {
        qnif_free(s);
        return false;
    }
    *str = s;
    return true;
}

// Lists the binaries that a vectored read filled. With buffers of 100 and 100 bytes and read =
// 150, the result is the first binary whole and a 50-byte part of the second; buffers after the
// last byte read are left out.
QmbNifTerm qsock_encode_iov(
    qnif_environment_t* env, size_t read, const struct iovec* iov, size_t count, const QmbNifTerm* bins)
{
    QmbNifTerm list = qnif_make_list(env, 0);
    size_t n = 0, rest = read;
    QmbNifTerm parts[64];
    // parts is a fixed array on the stack, so count must be checked before the loop writes to it.
    QSOCK_ASSERT(count <= 64);
    while (n < count && rest > 0) {
        size_t take = iov[n].iov_len < rest ? iov[n].iov_len : rest;
        // A fully used buffer keeps its own binary; only a partly filled one needs a sub-binary,
        // which hides the bytes that were not read.
        parts[n] = take == iov[n].iov_len ? bins[n] : qnif_make_sub_binary(env, bins[n], 0, take);
        rest -= take;
        n++;
    }
    // With nothing read, the empty list made at the top is returned.
    if (n)
        list = qnif_make_list_from_array(env, parts, static_cast<unsigned>(n));
    return list;
}

// ---------------------------------------------------------------------------
// Map access

unsigned qsock_get_uint_from_map(qnif_environment_t* env, QmbNifTerm map, QmbNifTerm key, unsigned dflt)
{
    // A missing key and a value of the wrong type both give dflt, so a caller cannot tell a bad
    // option from an absent one. qsock_get_bool_from_map does the same.
    QmbNifTerm v;
    unsigned u;
    if (qnif_get_map_value(env, map, key, &v) && qnif_get_uint(env, v, &u))
        return u;
    return dflt;
}

bool qsock_get_bool_from_map(qnif_environment_t* env, QmbNifTerm map, QmbNifTerm key, bool dflt)
{
    QmbNifTerm v;
    bool b;
    if (qnif_get_map_value(env, map, key, &v) && qsock_decode_bool(v, &b))
        return b;
    return dflt;
}

// Unlike the getters with a default, this reports a missing key or a wrong type as false, so the
// caller must check the result before using *pid.
bool qsock_extract_pid_from_map(qnif_environment_t* env, QmbNifTerm map, QmbNifTerm key, QmbNifPid* pid)
{
    QmbNifTerm v;
    return qnif_get_map_value(env, map, key, &v) && qnif_get_local_pid(env, v, pid);
}

bool qsock_extract_int_from_map(qnif_environment_t* env, QmbNifTerm map, QmbNifTerm key, int* value)
{
    QmbNifTerm v;
    return qnif_get_map_value(env, map, key, &v) && qnif_get_int(env, v, value);
}

// ---------------------------------------------------------------------------
// Socket addresses

bool qsock_decode_in_addr(qnif_environment_t* env, QmbNifTerm term, struct in_addr* addr)
{
    if (term == qsock_atom_loopback) {
        // s_addr is held in network byte order, while the INADDR constants are in host order.
        addr->s_addr = htonl(INADDR_LOOPBACK);
        return true;
    }
    if (term == qsock_atom_any) {
        addr->s_addr = htonl(INADDR_ANY);
        return true;
    }
    if (term == qsock_atom_broadcast) {
        addr->s_addr = htonl(INADDR_BROADCAST);
        return true;
    }
    // Otherwise the address must be a tuple of four integers from 0 to 255.
    int arity;
    const QmbNifTerm* el;
    if (!qnif_get_tuple(env, term, &arity, &el) || arity != 4)
        return false;
    // Writing byte by byte gives network order on any host: {127,0,0,1} is stored as the bytes
    // 127, 0, 0, 1, with no swap needed. A bad element returns false after earlier bytes were
    // already written, so addr must not be used then.
    unsigned char* b = reinterpret_cast<unsigned char*>(&addr->s_addr);
    for (int i = 0; i < 4; i++) {
        int v;
        if (!qnif_get_int(env, el[i], &v) || v < 0 || v > 255)
            return false;
        b[i] = static_cast<unsigned char>(v);
    }
    return true;
}

QmbNifTerm qsock_encode_in_addr(qnif_environment_t* env, const struct in_addr* addr)
{
    // Reads the bytes in memory order, the reverse of the decoder, so it also needs no swap.
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&addr->s_addr);
    return qnif_make_tuple(
        env, 4, qnif_make_int(env, b[0]), qnif_make_int(env, b[1]), qnif_make_int(env, b[2]), qnif_make_int(env, b[3]));
}

// Takes loopback, any, or a tuple of eight integers from 0 to 65535. There is no broadcast atom as
// in the IPv4 decoder.
bool qsock_decode_in6_addr(qnif_environment_t* env, QmbNifTerm term, struct in6_addr* addr)
{
    if (term == qsock_atom_loopback) {
        *addr = in6addr_loopback;
        return true;
    }
    if (term == qsock_atom_any) {
        *addr = in6addr_any;
        return true;
    }
    int arity;
    const QmbNifTerm* el;
    if (!qnif_get_tuple(env, term, &arity, &el) || arity != 8)
        return false;
    for (int i = 0; i < 8; i++) {
        int v;
        if (!qnif_get_int(env, el[i], &v) || v < 0 || v > 65535)
            return false;
        // Each group is stored high byte first: 8193 (0x2001) becomes 32 and 1, and the encoder
        // rebuilds it as 32 * 256 + 1.
        addr->s6_addr[2 * i] = static_cast<unsigned char>(v >> 8);
        addr->s6_addr[2 * i + 1] = static_cast<unsigned char>(v);
    }
    return true;
}

QmbNifTerm qsock_encode_in6_addr(qnif_environment_t* env, const struct in6_addr* addr)
{
    QmbNifTerm parts[8];
    for (int i = 0; i < 8; i++)
        parts[i] = qnif_make_int(env, (addr->s6_addr[2 * i] << 8) | addr->s6_addr[2 * i + 1]);
    return qnif_make_tuple_from_array(env, parts, 8);
}

// The bytes of an iolist of at most max bytes.
static bool get_bytes(qnif_environment_t* env, QmbNifTerm term, size_t max, QmbNifBinary* bin)
{
    // The size limit matters as much as the conversion: callers copy bin->size bytes into
    // fixed-size address fields without another check.
    return qnif_inspect_iolist_as_binary(env, term, bin) && bin->size <= max;
}

// Fills addr and *len from an address map. The family decides which other keys are required, and a
// missing or ill-typed one fails the whole call. *len is set only on success, but addr may be
// partly filled on failure.
bool qsock_decode_sockaddr(qnif_environment_t* env, QmbNifTerm term, QSockAddress* addr, socklen_t* len)
{
    QmbNifTerm family, v;
    int domain;
    bool raw;
    if (!qnif_is_map(env, term) || !qnif_get_map_value(env, term, qsock_atom_family, &family)
        || !qsock_decode_domain(env, family, &domain, &raw))
        return false;
    // Clears the whole union first, so padding and fields not set below reach the system as zero.
    memset(addr, 0, sizeof *addr);
    // An integer family or unspec has no known layout here, so addr is taken as the bytes after
    // the two-byte family field. Six bytes of data, for example, give a length of 8.
    if (raw || domain == AF_UNSPEC) {
        QmbNifBinary bin;
        if (!qnif_get_map_value(env, term, qsock_atom_addr, &v) || !get_bytes(env, v, sizeof addr->sa.sa_data, &bin))
            return false;
        addr->sa.sa_family = static_cast<sa_family_t>(domain);
        memcpy(addr->sa.sa_data, bin.data, bin.size);
        *len = static_cast<socklen_t>(bin.size + 2);
        return true;
    }
    int port;
    if (domain == AF_INET) {
        struct sockaddr_in* in = reinterpret_cast<struct sockaddr_in*>(addr);
        if (!qnif_get_map_value(env, term, qsock_atom_port, &v) || !qnif_get_int(env, v, &port)
            || !qnif_get_map_value(env, term, qsock_atom_addr, &v) || !qsock_decode_in_addr(env, v, &in->sin_addr))
            return false;
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        *len = sizeof *in;
        return true;
    }
    if (domain == AF_INET6) {
        // All four keys besides family are required, flowinfo and scope_id included; neither gets
        // a default.
        struct sockaddr_in6* in6 = reinterpret_cast<struct sockaddr_in6*>(addr);
        unsigned flowinfo, scope;
        if (!qnif_get_map_value(env, term, qsock_atom_port, &v) || !qnif_get_int(env, v, &port)
            || !qnif_get_map_value(env, term, qsock_atom_flowinfo, &v) || !qnif_get_uint(env, v, &flowinfo)
            || !qnif_get_map_value(env, term, qsock_atom_scope_id, &v) || !qnif_get_uint(env, v, &scope)
            || !qnif_get_map_value(env, term, qsock_atom_addr, &v) || !qsock_decode_in6_addr(env, v, &in6->sin6_addr))
            return false;
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        // The flow information goes into network order like the port, but the scope id is an
        // interface number and stays in host order.
        in6->sin6_flowinfo = htonl(flowinfo);
        in6->sin6_scope_id = scope;
        *len = sizeof *in6;
        return true;
    }
    if (domain == AF_LOCAL) {
        struct sockaddr_un* un = reinterpret_cast<struct sockaddr_un*>(addr);
        QmbNifBinary bin;
        // The path and its terminating zero fit in sun_path.
        if (!qnif_get_map_value(env, term, qsock_atom_path, &v) || !get_bytes(env, v, sizeof un->sun_path - 5, &bin))
            return false;
        un->sun_family = AF_LOCAL;
        // The zero after the path comes from the memset above. *len counts the family field and
        // the path bytes only, so a path of 10 bytes gives 12.
        memcpy(un->sun_path, bin.data, bin.size);
        *len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + bin.size);
        return true;
    }
    return false;
}

// #{family => Family, addr => Bytes}: the bytes after the two header bytes.
static QmbNifTerm native_map(qnif_environment_t* env, QmbNifTerm family, const QSockAddress* addr, int len)
{
    // Lengths of 2 or less leave no data, and the subtraction is avoided so that it can't wrap to
    // a huge size_t. A length of 16 gives 14 bytes.
    size_t n = len > 2 ? static_cast<size_t>(len - 2) : 0;
    QmbNifTerm keys[] = { qsock_atom_family, qsock_atom_addr };
    QmbNifTerm vals[] = { family, qsock_make_new_binary(env, addr->bytes + 2, n) };
    return qsock_make_map(env, keys, vals, 2);
}

// Builds the map for a link-level address. Hardware types without an atom appear as their number.
static QmbNifTerm encode_packet(qnif_environment_t* env, const struct sockaddr_ll* ll, int len)
{
    QmbNifTerm hatype;
    switch (ll->sll_hatype) {
    case ARPHRD_ETHER: hatype = qsock_atom_ether; break;
    case ARPHRD_IEEE802: hatype = qsock_atom_ieee802; break;
    case ARPHRD_IEEE1394: hatype = qsock_atom_ieee1394; break;
    default: hatype = qnif_make_uint(env, ll->sll_hatype); break;
    }
    // sll_halen comes with the address and can be larger than the sll_addr array, so the copy is
    // limited to the array's size.
    size_t alen = ll->sll_halen <= sizeof ll->sll_addr ? ll->sll_halen : sizeof ll->sll_addr;
    QmbNifTerm keys[] = { qsock_atom_family, qsock_atom_protocol, qsock_atom_ifindex, qsock_atom_pkttype,
        qsock_atom_hatype, qsock_atom_addr };
    QmbNifTerm vals[]
        = { qsock_atom_packet, qnif_make_uint(env, ntohs(ll->sll_protocol)), qnif_make_int(env, ll->sll_ifindex),
              qnif_make_uint(env, ll->sll_pkttype), hatype, qsock_make_new_binary(env, ll->sll_addr, alen) };
    (void)len;
    return qsock_make_map(env, keys, vals, 6);
}

// Converts by family and writes the result to *term. For families with a known layout, a len of 0
// or less stands for an unknown length and is replaced by the full structure size, or by the
// measured path for local sockets. Lengths too short for the layout fall back to the plain bytes.
void qsock_encode_sockaddr(qnif_environment_t* env, const QSockAddress* addr, int len, QmbNifTerm* term)
{
    // One byte cannot hold the two-byte family field, so it is returned as a bare binary before
    // the family is read.
    if (len == 1) {
        *term = qsock_make_new_binary(env, addr->bytes, 1);
        return;
    }
    int family = addr->sa.sa_family;
    switch (family) {
    case AF_UNSPEC: *term = native_map(env, qsock_atom_unspec, addr, len); return;
    case AF_LOCAL: {
        const struct sockaddr_un* un = reinterpret_cast<const struct sockaddr_un*>(addr);
        if (len <= 0)
            len = static_cast<int>(qsock_strnlen(un->sun_path, sizeof un->sun_path) + 2);
        if (len < 2) {
            *term = native_map(env, qsock_atom_local, addr, len);
            return;
        }
        // A length beyond the structure cannot describe a valid path, so the atom bad_data is
        // returned in place of a map.
        if (len > static_cast<int>(sizeof(struct sockaddr_un))) {
            *term = qsock_atom_bad_data;
            return;
        }
        // The given length may count the terminating zero, so the path ends at the first zero
        // within it. For "/tmp/s" with len 9, at most 7 bytes are searched and 6 are returned.
        size_t n = qsock_strnlen(un->sun_path, static_cast<size_t>(len - 2));
        QmbNifTerm keys[] = { qsock_atom_family, qsock_atom_path };
        QmbNifTerm vals[] = { qsock_atom_local, qsock_make_new_binary(env, un->sun_path, n) };
        *term = qsock_make_map(env, keys, vals, 2);
        return;
    }
    case AF_INET: {
        if (len <= 0)
            len = sizeof(struct sockaddr_in);
        // Family, port and address take 2 + 2 + 4 = 8 bytes; the padding after them is not read,
        // so an address without it is still decoded.
        if (len < 8) {
            *term = native_map(env, qsock_atom_inet, addr, len);
            return;
        }
        const struct sockaddr_in* in = reinterpret_cast<const struct sockaddr_in*>(addr);
        QmbNifTerm keys[] = { qsock_atom_family, qsock_atom_port, qsock_atom_addr };
        QmbNifTerm vals[]
            = { qsock_atom_inet, qnif_make_int(env, ntohs(in->sin_port)), qsock_encode_in_addr(env, &in->sin_addr) };
        *term = qsock_make_map(env, keys, vals, 3);
        return;
    }
    case AF_INET6: {
        if (len <= 0)
            len = sizeof(struct sockaddr_in6);
        // The scope id is the last field of the structure and is read below, so here the full size
        // is required.
        if (len < static_cast<int>(sizeof(struct sockaddr_in6))) {
            *term = native_map(env, qsock_atom_inet6, addr, len);
            return;
        }
        const struct sockaddr_in6* in6 = reinterpret_cast<const struct sockaddr_in6*>(addr);
        QmbNifTerm keys[]
            = { qsock_atom_family, qsock_atom_port, qsock_atom_addr, qsock_atom_flowinfo, qsock_atom_scope_id };
        QmbNifTerm vals[] = { qsock_atom_inet6, qnif_make_int(env, ntohs(in6->sin6_port)),
            qsock_encode_in6_addr(env, &in6->sin6_addr), qnif_make_uint(env, ntohl(in6->sin6_flowinfo)),
            qnif_make_uint(env, in6->sin6_scope_id) };
        *term = qsock_make_map(env, keys, vals, 5);
        return;
    }
    case AF_PACKET: {
        // The link-level address of this platform.
        if (len <= 0)
            len = sizeof(struct sockaddr_ll);
        // The fixed fields end where sll_addr begins; a shorter address would lack some of the
        // fields that encode_packet reads.
        if (len < static_cast<int>(offsetof(struct sockaddr_ll, sll_addr))) {
            *term = native_map(env, qsock_atom_packet, addr, len);
            return;
        }
        *term = encode_packet(env, reinterpret_cast<const struct sockaddr_ll*>(addr), len);
        return;
    }
    default:
        // Other families are shown as a number with their bytes; an unknown length is taken as a
        // plain sockaddr.
        if (len <= 0)
            len = sizeof(struct sockaddr);
        *term = native_map(env, qnif_make_int(env, family), addr, len);
        return;
    }
}

// Hardware address families of interfaces: ARPHRD numbers and their atoms.
static const QSockNamedValue hwfamilies[]
    = { { ARPHRD_ETHER, &qsock_atom_ether }, { ARPHRD_IEEE802, &qsock_atom_ieee802 },
          { ARPHRD_DLCI, &qsock_atom_frelay }, { ARPHRD_IEEE1394, &qsock_atom_ieee1394 } };

// Here sa_family holds an ARPHRD hardware type and not an address family, so the name is looked up
// in hwfamilies.
void qsock_encode_hwsockaddr(qnif_environment_t* env, const struct sockaddr* addr, int len, QmbNifTerm* term)
{
    // Too short to hold the family field, so the byte, or an empty binary for 0 and negative
    // lengths, is returned without a map.
    if (len <= 1) {
        *term = qsock_make_new_binary(env, addr, len < 0 ? 0 : static_cast<size_t>(len));
        return;
    }
    *term
        = native_map(env, atom_of(env, hwfamilies, addr->sa_family), reinterpret_cast<const QSockAddress*>(addr), len);
}

// The family must be one of the atoms in hwfamilies. Integers, which the encoder gives for other
// hardware types, are not accepted here.
bool qsock_decode_hwsockaddr(qnif_environment_t* env, QmbNifTerm term, QSockAddress* addr, socklen_t* len)
{
    QmbNifTerm family, v;
    int hw;
    QmbNifBinary bin;
    if (!qnif_is_map(env, term) || !qnif_get_map_value(env, term, qsock_atom_family, &family)
        || !value_of(hwfamilies, family, &hw) || !qnif_get_map_value(env, term, qsock_atom_addr, &v)
        || !get_bytes(env, v, sizeof addr->sa.sa_data, &bin))
        return false;
    // Reached only after all checks have passed, so on failure addr and *len keep their old
    // contents.
    memset(addr, 0, sizeof *addr);
    addr->sa.sa_family = static_cast<sa_family_t>(hw);
    memcpy(addr->sa.sa_data, bin.data, bin.size);
    *len = static_cast<socklen_t>(bin.size + 2);
    return true;
}

// ---------------------------------------------------------------------------
// Term array

QSockTArray* qsock_tarray_create(uint32_t sz)
{
    // sz is the starting capacity, not a number of terms; the array grows when more are added.
    QSOCK_ASSERT((sz > 0));
    QSockTArray* tarrayP = static_cast<QSockTArray*>(qnif_alloc(sizeof(QSockTArray)));
    QSOCK_ASSERT((tarrayP != NULL));
    tarrayP->array = static_cast<QmbNifTerm*>(qnif_alloc(sz * sizeof(QmbNifTerm)));
    QSOCK_ASSERT((tarrayP->array != NULL));
    // sz holds the allocated slots and idx the number in use, which is also the next free slot.
    tarrayP->sz = sz;
    tarrayP->idx = 0;
    return tarrayP;
}

static void qsock_tarray_ensure_fits(QSockTArray* ta)
{
    if (ta->idx < ta->sz)
        return;
    // Doubling keeps repeated adds cheap: an array created with 4 slots goes to 8 on the fifth
    // add, then to 16.
    uint32_t sz = ta->sz < 1 ? 2 : ta->sz * 2;
    void* mem = qnif_realloc(ta->array, sz * sizeof(QmbNifTerm));
    QSOCK_ASSERT((mem != NULL));
    // The array may have moved, so pointers into it taken before an add must not be kept.
    ta->array = static_cast<QmbNifTerm*>(mem);
    ta->sz = sz;
}

void qsock_tarray_add(QSockTArray* ta, QmbNifTerm term)
{
    qsock_tarray_ensure_fits(ta);
    ta->array[ta->idx++] = term;
}

// Gives the number of terms added, not the capacity.
uint32_t qsock_tarray_sz(const QSockTArray* ta) { return ta->idx; }

// Consumes the array: it is freed once the list is built, so ta must not be used or deleted
// afterwards.
QmbNifTerm qsock_tarray_tolist(QSockTArray* ta, qnif_environment_t* env)
{
    QmbNifTerm list = qnif_make_list_from_array(env, ta->array, ta->idx);
    qsock_tarray_delete(ta);
    return list;
}

// The inner array goes first, since its pointer is read from the structure being freed.
void qsock_tarray_delete(QSockTArray* ta)
{
    qnif_free(ta->array);
    qnif_free(ta);
}

// ---------------------------------------------------------------------------
// Time, debug output and the message log

int64_t qsock_timestamp(void) { return qnif_monotonic_time(QMB_NIF_USEC) + qnif_time_offset(QMB_NIF_USEC); }

// Writes local time with microseconds. A value of 1000042 is split into second 1 and the fraction
// ".000042". Returns false if either part does not fit, and the buffer is then not to be used.
bool qsock_format_timestamp(int64_t usecs, char* buffer, size_t size)
{
    time_t sec = static_cast<time_t>(usecs / 1000000);
    struct tm t;
    if (localtime_r(&sec, &t) == nullptr)
        return false;
    size_t n = strftime(buffer, size, "%d-%b-%Y::%T", &t);
    if (n == 0)
        return false;
    // Zero padding to six digits is needed for the fraction to read correctly: 42 without it would
    // look like 0.42 seconds.
    int m = snprintf(buffer + n, size - n, ".%06lu", static_cast<unsigned long>(usecs % 1000000));
    return m > 0 && static_cast<size_t>(m) < size - n;
}

static bool timestamp_str(char* buffer, size_t size) { return qsock_format_timestamp(qsock_timestamp(), buffer, size); }

// The debug stream: standard output until qsock_dbg_init opens a file.
// Written at load, before any socket exists.
static FILE* dbgout;

// A null or empty name selects standard output and counts as success. If a file cannot be opened,
// output goes to standard output as well, but false tells the caller so.
bool qsock_dbg_init(const char* filename)
{
    if (filename == nullptr || *filename == 0) {
        dbgout = stdout;
        return true;
    }
    size_t n = strlen(filename);
    FILE* f;
    if (n >= 6 && strcmp(filename + n - 6, "??????") == 0) {
        // mkstemp writes the chosen name into its argument, so it needs a copy that can be
        // changed.
        char* name = strdup(filename);
        if (name == nullptr)
            return false;
        memset(name + n - 6, 'X', 6);
        int fd = mkstemp(name);
        free(name);
        // Once fdopen succeeds the stream owns the descriptor; if it fails the descriptor is still
        // open and is closed here.
        f = fd < 0 ? nullptr : fdopen(fd, "w+");
        if (f == nullptr && fd >= 0)
            close(fd);
    } else {
        f = fopen(filename, "w+");
    }
    dbgout = f ? f : stdout;
    return f != nullptr;
}

// Builds a new format string from prefix, time stamp, thread name and the caller's format, then
// expands it with the caller's arguments. Without a time stamp that part is left out.
void qsock_dbg_printf(const char* prefix, const char* format, ...)
{
    char stamp[64], line[512];
    const char* thread = qnif_thread_name(qnif_thread_self());
    int n = timestamp_str(stamp, sizeof stamp)
        ? snprintf(line, sizeof line, "%s [%s] [%s] %s", prefix, stamp, thread ? thread : "", format)
        : snprintf(line, sizeof line, "%s [%s] %s", prefix, thread ? thread : "", format);
    // A line that does not fit is dropped whole. A format cut in the middle could split a
    // conversion and no longer match the arguments.
    if (n <= 0 || n >= static_cast<int>(sizeof line))
        return;
    // Covers calls made before qsock_dbg_init has chosen a stream.
    FILE* out = dbgout ? dbgout : stdout;
    va_list args;
    va_start(args, format);
    qnif_vfprintf(out, line, args);
    va_end(args);
    // Flushing after each line keeps the output complete up to the last call if the process ends
    // abruptly.
    fflush(out);
}

// Shared body of the three message functions. It works like qsock_dbg_printf, but always writes to
// standard output, whatever debug file is set.
static void message(const char* kind, const char* format, va_list args)
{
    char stamp[64], line[520];
    int n = timestamp_str(stamp, sizeof stamp)
        ? snprintf(line, sizeof line, "=QSOCK %s MSG==== %s ===\r\n%s", kind, stamp, format)
        : snprintf(line, sizeof line, "=QSOCK %s MSG==== %s", kind, format);
    if (n <= 0 || n >= static_cast<int>(sizeof line))
        return;
    qnif_vfprintf(stdout, line, args);
    fflush(stdout);
}

// A variadic function cannot pass its arguments on directly, so each generated function opens a
// va_list, hands it to message and closes it again.
#define QSOCK_MESSAGE_FN(fn, kind)                                                                                     \
    void fn(const char* format, ...)                                                                                   \
    {                                                                                                                  \
        va_list args;                                                                                                  \
        va_start(args, format);                                                                                        \
        message(kind, format, args);                                                                                   \
        va_end(args);                                                                                                  \
    }
QSOCK_MESSAGE_FN(qsock_error_msg, "ERROR")
QSOCK_MESSAGE_FN(qsock_warning_msg, "WARNING")
QSOCK_MESSAGE_FN(qsock_info_msg, "INFO")
#undef QSOCK_MESSAGE_FN

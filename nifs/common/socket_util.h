// What the socket module, its I/O back end and prim_net share: the atoms of
// their vocabulary, conversions between native socket addresses and values
// and their terms, result and error terms, the assertion path, the debug
// output and the timestamped message log. Plain functions over the NIF
// interface; the only state is the debug stream and the atoms, made once
// at load and only read afterwards.
#pragma once

#include <stdint.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "drux/include/qmb_nif.h"

// The vocabulary. A(name) is the atom of that name; S(cname, text) one whose
// text is no C identifier. Made by qsock_make_atoms, read as qsock_atom_NAME.
#define QSOCK_ATOM_LIST(A, S)                                                                                                                        \
    S(dollar_socket, "$socket")                                                                                                                      \
    A(abort)                                                                                                                                         \
    A(accepting)                                                                                                                                     \
    A(acc_fails) A(acc_success) A(acc_tries) A(acc_waits) A(add) A(addr) A(already) A(any) A(atmark) A(automedia) A(                                 \
        bad_data) A(bound) A(broadaddr) A(broadcast) A(cancelled) A(cantconfig) A(closed) A(close) A(closing)                                        \
        A(cmsg_cloexec) A(command) A(confirm) A(connected) A(connecting) A(counters) A(counter_wrap) A(credentials) A(                               \
            ctrl) A(ctrunc) A(ctype) A(data) A(data_size) A(debug) A(default) A(del) A(dgram) A(dhcprunning) A(domain)                               \
            A(dontroute) A(dormant) A(dstaddr) A(dtor) A(dying) A(dynamic) A(echo) A(eei) A(efault) A(einval) A(                                     \
                enametoolong) A(enotsup) A(enxio) A(eor) A(errqueue) A(error) A(ether) A(false) A(family) A(flags)                                   \
                A(flowinfo) A(fromfd) A(gifaddr) A(gifbrdaddr) A(gifconf) A(                                                                         \
                    gifdstaddr) A(gifflags) A(gifmtu) A(gifnetmask) A(hatype) A(host) A(how) A(ieee1394) A(ieee802) A(ifindex) A(inet)               \
                    A(inet6) A(info) A(integer_range) A(interface) A(invalid) A(io_backend) A(iov) A(iov_max) A(iow) A(                              \
                        ip) A(ipv6) A(kiv_socket_option) A(knowsepoch) A(level) A(line) A(link0) A(link1) A(link2) A(linger)                         \
                        A(listening) A(local) A(loopback) A(lower_up) A(master) A(mincost) A(monitor) A(more) A(mtu) A(                              \
                            msg_flags) A(multiaddr) A(multicast) A(name) A(netmask) A(netns) A(noarp)                                                \
                            A(nogroup) A(normal) A(nosignal) A(not_found) A(not_owner) A(notrailers) A(notsup) A(nread) A(                           \
                                oactive) A(ok) A(onoff) A(oob) A(options)                                                                            \
                                A(owner) A(packet) A(path) A(peek) A(pktinfo) A(pkttype) A(pointopoint) A(port) A(                                   \
                                    portsel) A(ppromisc) A(private) A(promisc) A(protocol) A(protocols) A(qfile) A(raw) A(rdm)                       \
                                    A(read_byte) A(read_fails) A(read_pkg) A(read_pkg_max) A(read_tries) A(read_waits) A(                            \
                                        read_write) A(read) A(recvtclass)                                                                            \
                                        A(recvtos) A(recvttl) A(reliability) A(renaming) A(rights) A(rstates) A(                                     \
                                            running) A(scope_id) A(sctp) A(select) A(selected) A(select_failed)                                      \
                                            A(select_read) A(select_sent) A(select_write) A(sendfile) A(sendfile_byte) A(sendfile_deferred_close) A( \
                                                sendfile_fails) A(sendfile_max) A(sendfile_pkg) A(sendfile_pkg_max) A(sendfile_tries)                \
                                                A(sendfile_waits) A(seqpacket) A(service) A(sifaddr) A(sifbrdaddr) A(                                \
                                                    sifdstaddr) A(sifflags) A(sifmtu) A(simplex)                                                     \
                                                    A(slave) A(socket) A(sockaddr) A(socket_debug) A(socket_option) A(socktype) A(                   \
                                                        sourceaddr) A(spec_dst) A(state) A(staticarp) A(stream)                                      \
                                                        A(tclass) A(tcp) A(throughput) A(timeout) A(timestamp) A(                                    \
                                                            tos) A(true) A(trunc)                                                                    \
                                                            A(ttl) A(type) A(udp) A(undefined) A(unspec) A(                                          \
                                                                up) A(use_registry) A(usec) A(sec) A(value) A(write)                                 \
                                                                A(write_byte) A(write_fails) A(write_pkg) A(write_pkg_max) A(                        \
                                                                    write_tries) A(write_waits) A(wstates)                                           \
                                                                    A(num_acceptors) A(num_cnt_bits) A(num_dinet) A(num_dinet6) A(                   \
                                                                        num_dlocal) A(num_pip) A(num_psctp) A(num_ptcp) A(num_pudp)                  \
                                                                        A(num_readers) A(num_sockets) A(num_tdgrams) A(                              \
                                                                            num_tseqpkgs) A(num_tstreams)                                            \
                                                                            A(num_writers) A(file) A(function) A(                                    \
                                                                                raw_info) A(igmp)                                                    \
                                                                                A(prim_file) A(unix_qssio) A(lowdelay) A(                            \
                                                                                    eagain) A(eaddrfamily)                                           \
                                                                                    A(ebadflags) A(efail) A(                                         \
                                                                                        efamily) A(emem) A(enodata)                                  \
                                                                                        A(enoname) A(eservice) A(                                    \
                                                                                            esocktype) A(esystem) A(eoverflow)                       \
                                                                                            A(nofqdn) A(numerichost) A(                              \
                                                                                                namereqd) A(numericserv)                             \
                                                                                                A(ioctl_requests) A(                                 \
                                                                                                    ioctl_flags) A(kiv)                              \
                                                                                                    A(frelay) A(dup) A(                              \
                                                                                                        zero) A(allmulti)                            \
                                                                                                        A(integer) A(                                \
                                                                                                            boolean)                                 \
                                                                                                            A(registry)                              \
                                                                                                                A(debug_filename)                    \
                                                                                                                    A(io_num_threads)

#define QSOCK_ATOM_DECL_A(name) extern QmbNifTerm qsock_atom_##name;
#define QSOCK_ATOM_DECL_S(name, text) extern QmbNifTerm qsock_atom_##name;
QSOCK_ATOM_LIST(QSOCK_ATOM_DECL_A, QSOCK_ATOM_DECL_S)
#undef QSOCK_ATOM_DECL_A
#undef QSOCK_ATOM_DECL_S

// Makes every atom of the list; each module's load calls it (idempotent).
void qsock_make_atoms(qnif_environment_t* env);

// A native socket address of any family, as large as the system's largest.
typedef union {
    struct sockaddr sa;
    struct sockaddr_storage ss;
    unsigned char bytes[sizeof(struct sockaddr_storage)];
} QSockAddress;

// The assertion path: ends the runtime (exit code -3) with
// "file:line:function() Assertion failed: expression".
[[noreturn]] void qsock_abort(const char* expr, const char* func, const char* file, int line);
#define QSOCK_ASSERT(e) ((e) ? (void)0 : qsock_abort(#e, __func__, __FILE__, __LINE__))

// Socket addresses. Decoders answer false for a term they do not accept.
bool qsock_decode_sockaddr(qnif_environment_t* env, QmbNifTerm term, QSockAddress* addr, socklen_t* len);
// len <= 0: take the length from the structure itself.
void qsock_encode_sockaddr(qnif_environment_t* env, const QSockAddress* addr, int len, QmbNifTerm* term);
void qsock_encode_hwsockaddr(qnif_environment_t* env, const struct sockaddr* addr, int len, QmbNifTerm* term);
bool qsock_decode_hwsockaddr(qnif_environment_t* env, QmbNifTerm term, QSockAddress* addr, socklen_t* len);
bool qsock_decode_in_addr(qnif_environment_t* env, QmbNifTerm term, struct in_addr* addr);
QmbNifTerm qsock_encode_in_addr(qnif_environment_t* env, const struct in_addr* addr);
bool qsock_decode_in6_addr(qnif_environment_t* env, QmbNifTerm term, struct in6_addr* addr);
QmbNifTerm qsock_encode_in6_addr(qnif_environment_t* env, const struct in6_addr* addr);

// Values.
// A domain: its native number; *raw set when it was an integer (the address
// decoder then takes the addr key as raw bytes).
bool qsock_decode_domain(qnif_environment_t* env, QmbNifTerm term, int* domain, bool* raw);
QmbNifTerm qsock_encode_domain(qnif_environment_t* env, int domain);
bool qsock_decode_type(qnif_environment_t* env, QmbNifTerm term, int* type);
QmbNifTerm qsock_encode_type(qnif_environment_t* env, int type);
bool qsock_decode_level(qnif_environment_t* env, QmbNifTerm term, int* level);
QmbNifTerm qsock_encode_level(qnif_environment_t* env, int level);
bool qsock_decode_bool(QmbNifTerm term, bool* value);
QmbNifTerm qsock_encode_bool(bool value);
bool qsock_decode_timeval(qnif_environment_t* env, QmbNifTerm term, struct timeval* tv);
QmbNifTerm qsock_encode_timeval(qnif_environment_t* env, const struct timeval* tv);
// A positive integer, or default for dflt; 0 and other terms refused.
bool qsock_decode_bufsz(qnif_environment_t* env, QmbNifTerm term, size_t dflt, size_t* sz);
// A Latin-1 list into a new NUL-terminated string (qnif_free it).
bool qsock_decode_string(qnif_environment_t* env, QmbNifTerm term, char** str);
// The list of binaries holding the first `read` bytes of iov.
QmbNifTerm qsock_encode_iov(
    qnif_environment_t* env, size_t read, const struct iovec* iov, size_t count, const QmbNifTerm* bins);

// Map access: a missing key or a value of the wrong type gives the default.
unsigned qsock_get_uint_from_map(qnif_environment_t* env, QmbNifTerm map, QmbNifTerm key, unsigned dflt);
bool qsock_get_bool_from_map(qnif_environment_t* env, QmbNifTerm map, QmbNifTerm key, bool dflt);
bool qsock_extract_pid_from_map(qnif_environment_t* env, QmbNifTerm map, QmbNifTerm key, QmbNifPid* pid);
bool qsock_extract_int_from_map(qnif_environment_t* env, QmbNifTerm map, QmbNifTerm key, int* value);

// Result and error terms.
QmbNifTerm qsock_make_ok2(qnif_environment_t* env, QmbNifTerm value);
QmbNifTerm qsock_make_error(qnif_environment_t* env, QmbNifTerm reason);
QmbNifTerm qsock_make_error_closed(qnif_environment_t* env);
QmbNifTerm qsock_make_error_errno(qnif_environment_t* env, int error);
QmbNifTerm qsock_errno_to_term(qnif_environment_t* env, int error);
QmbNifTerm qsock_make_error_t2r(qnif_environment_t* env, QmbNifTerm a, QmbNifTerm b);
QmbNifTerm qsock_make_error_invalid(qnif_environment_t* env, QmbNifTerm what);
QmbNifTerm qsock_make_invalid(qnif_environment_t* env, QmbNifTerm what);
QmbNifTerm qsock_make_error_integer_range(qnif_environment_t* env, QmbNifTerm term);
QmbNifTerm qsock_raise_invalid(qnif_environment_t* env, QmbNifTerm what);
QmbNifTerm qsock_make_map(qnif_environment_t* env, const QmbNifTerm* keys, const QmbNifTerm* values, size_t n);

// Other helpers.
QmbNifTerm qsock_self(qnif_environment_t* env);
bool qsock_is_integer(qnif_environment_t* env, QmbNifTerm term);
QmbNifTerm qsock_make_new_binary(qnif_environment_t* env, const void* data, size_t len);
size_t qsock_strnlen(const char* text, size_t max);
// A mutex named "name[fd]".
QmbNifMutex* qsock_mutex_create(const char* name, int fd);
const char* qsock_domain_to_string(int domain);
const char* qsock_protocol_to_string(int protocol);

// Term array: a growable array of terms that becomes a list.
struct QSockTArray {
    uint32_t sz;
    uint32_t idx;
    QmbNifTerm* array;
};
QSockTArray* qsock_tarray_create(uint32_t sz);
void qsock_tarray_add(QSockTArray* ta, QmbNifTerm term);
uint32_t qsock_tarray_sz(const QSockTArray* ta);
// The list in the order of adding; frees the array.
QmbNifTerm qsock_tarray_tolist(QSockTArray* ta, qnif_environment_t* env);
void qsock_tarray_delete(QSockTArray* ta);

// Debug output: standard output until qsock_dbg_init names a file. A name
// ending in six '?' becomes a fresh temporary file. false when the file
// cannot be opened (output then stays on standard output).
bool qsock_dbg_init(const char* filename);
// One line "PREFIX [timestamp] [thread] text"; %T prints a term.
void qsock_dbg_printf(const char* prefix, const char* format, ...);

// The message log on standard output, "=QSOCK ERROR MSG==== time ===".
void qsock_error_msg(const char* format, ...);
void qsock_warning_msg(const char* format, ...);
void qsock_info_msg(const char* format, ...);

// Time: microseconds of system time, and its text "%d-%b-%Y::%T.usecs".
int64_t qsock_timestamp(void);
bool qsock_format_timestamp(int64_t usecs, char* buffer, size_t size);

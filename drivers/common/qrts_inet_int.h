// The inside of the TCP and UDP drivers (tcp_inet, udp_inet): the port
// data of both, the control requests, the pending-operation queue, replies
// and messages, the input buffers and what each file of the driver offers
// the others.
//
// A socket is one port. The language's socket library (boot/prim_inet)
// speaks to it through port_control requests (INET_REQ_BASE + a request
// number; the reply's first byte is 1 for ok or 0 for an error followed by
// the error's name), through port commands (data to send, each answered
// {inet_reply, Port, Status}) and through the messages the port sends
// ({tcp, Port, Data}, {inet_async, Port, Id, Result} ...).
//
// Threads: every function runs in a callback of the port whose descriptor
// it is given, under that port's own lock (the drivers lock per port). The
// only state shared between ports is written once by inet_init (atoms,
// inet_iov_max) and the input-buffer stacks, one per thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>

#include "drux/include/qmb_driver.h"

#define INET_REQ_BASE 0x03F1A300u

// The control requests: number, name in the code, name as the debug trace
// prints it. Numbers are the wire protocol and never change.
#define INET_REQ_LIST(X)                         \
    X(1, OPEN, "OPEN")                           \
    X(2, CLOSE, "CLOSE")                         \
    X(3, CONNECT, "CONNECT")                     \
    X(4, PEER, "PEER")                           \
    X(5, NAME, "NAME")                           \
    X(6, BIND, "BIND")                           \
    X(7, SETOPTS, "SETOPTS")                     \
    X(8, GETOPTS, "GETOPTS")                     \
    X(11, GETSTAT, "GETSTAT")                    \
    X(12, GETHOSTNAME, "GETHOSTNAME")            \
    X(13, FDOPEN, "FDOPEN")                      \
    X(14, GETFD, "GETFD")                        \
    X(15, GETTYPE, "GETTYPE")                    \
    X(16, GETSTATUS, "GETSTATUS")                \
    X(17, GETSERVBYNAME, "GETSERVBYNAME")        \
    X(18, GETSERVBYPORT, "GETSERVBYPORT")        \
    X(19, SETNAME, "SETNAME")                    \
    X(20, SETPEER, "SETPEER")                    \
    X(21, GETIFLIST, "GETIFLIST")                \
    X(22, IFGET, "IFGET")                        \
    X(23, IFSET, "IFSET")                        \
    X(24, SUBSCRIBE, "SUBSCRIBE")                \
    X(25, GETIFADDRS, "GETIFADDRS")              \
    X(26, ACCEPT, "ACCEPT")                      \
    X(27, LISTEN, "LISTEN")                      \
    X(28, IGNOREFD, "IGNOREFD")                  \
    X(29, GETLADDRS, "GETLADDRS")                \
    X(30, GETPADDRS, "GETPADDRS")                \
    X(42, RECV, "RECV")                          \
    X(43, UNRECV, "UNRECV")                      \
    X(44, SHUTDOWN, "SHUTDOWN")                  \
    X(45, SENDFILE, "SENDFILE")                  \
    X(60, UDP_RECV, "RECV")

enum InetReq {
#define INET_REQ_X(no, name, text) INET_REQ_##name = no,
    INET_REQ_LIST(INET_REQ_X)
#undef INET_REQ_X
};

// The trace name of a request number, or null for a number no table lists.
const char* inet_req_name(unsigned req);

// The atoms the driver sends, made once by inet_init.
#define INET_ATOM_LIST(X)                                                                                      \
    X(ok) X(undefined) X(unspec) X(tcp) X(udp) X(error) X(inet_async) X(inet_reply) X(timeout) X(closed)     \
    X(tcp_passive) X(tcp_closed) X(tcp_error) X(udp_passive) X(udp_error) X(local) X(empty_out_q) X(ssl_tls) \
    X(tos) X(tclass) X(ttl) X(http_eoh) X(http_header) X(http_request) X(http_response) X(http_error)         \
    X(abs_path) X(absoluteURI) X(star) X(http) X(https) X(scheme) X(sendfile) X(econnreset) X(enomem)       \
    X(emsgsize) X(enotconn) X(einval) X(eafnosupport)

struct InetAtoms {
#define INET_ATOM_X(name) QmbDrvTermData name;
    INET_ATOM_LIST(INET_ATOM_X)
#undef INET_ATOM_X
};
extern InetAtoms inet_atoms;
// The most elements one writev takes (sysconf of the I/O-vector limit).
extern int inet_iov_max;

// The state word: bits and the named states.
#define INET_F_OPEN 0x0001
#define INET_F_BOUND 0x0002
#define INET_F_ACTIVE 0x0004  // connected
#define INET_F_LISTEN 0x0008
#define INET_F_CON 0x0010     // connecting
#define INET_F_ACC 0x0020     // accepting
#define INET_F_BUSY 0x0080    // send queue above the high watermark
#define INET_F_MULTI_CLIENT 0x0100
#define INET_STATE_CLOSED 0
#define INET_STATE_OPEN INET_F_OPEN
#define INET_STATE_CONNECTED (INET_F_OPEN | INET_F_ACTIVE)
#define INET_STATE_LISTENING (INET_F_OPEN | INET_F_LISTEN)
#define INET_STATE_CONNECTING (INET_F_OPEN | INET_F_CON)
#define INET_STATE_ACCEPTING (INET_STATE_LISTENING | INET_F_ACC)
#define INET_STATE_MULTI_ACCEPTING (INET_STATE_ACCEPTING | INET_F_MULTI_CLIENT)
#define IS_OPEN(d) (((d)->state & INET_F_OPEN) == INET_F_OPEN)
#define IS_CONNECTED(d) (((d)->state & INET_STATE_CONNECTED) == INET_STATE_CONNECTED)
#define IS_CONNECTING(d) (((d)->state & INET_F_CON) == INET_F_CON)

// Wire codes of families and types.
#define INET_AF_INET 1
#define INET_AF_INET6 2
#define INET_AF_ANY 3
#define INET_AF_LOOPBACK 4
#define INET_AF_LOCAL 5
#define INET_TYPE_STREAM 1
#define INET_TYPE_DGRAM 2

// active
#define INET_PASSIVE 0
#define INET_ACTIVE 1
#define INET_ONCE 2
#define INET_MULTI 3

// iflags
#define INET_IFLG_BUFFER_SET 0x01
#define INET_IGNORED 0x02
#define INET_IGNORED_READ 0x04
#define INET_IGNORED_WRITE 0x08
#define INET_IGNORED_PASSIVE 0x10
#define INET_IFLG_NON_BLOCK_SEND 0x20

// recv_cmsgflags
#define INET_CMSG_RECVTOS 0x1
#define INET_CMSG_RECVTCLASS 0x2
#define INET_CMSG_RECVTTL 0x4

// tcp_add_flags
#define TCP_ADDF_DELAY_SEND 0x001
#define TCP_ADDF_CLOSE_SENT 0x002        // {tcp_closed, Port} sent
#define TCP_ADDF_DELAYED_CLOSE_RECV 0x004 // closed while passive: next RECV reports it
#define TCP_ADDF_DELAYED_CLOSE_SEND 0x008 // next send reports the close
#define TCP_ADDF_PENDING_SHUT_WR 0x010
#define TCP_ADDF_PENDING_SHUT_RDWR 0x020
#define TCP_ADDF_SHOW_ECONNRESET 0x040
#define TCP_ADDF_DELAYED_ECONNRESET 0x080
#define TCP_ADDF_SHUTDOWN_WR_DONE 0x100
#define TCP_ADDF_LINGER_ZERO 0x200
#define TCP_ADDF_SENDFILE 0x400
#define TCP_ADDF_NO_READ_AHEAD 0x800

#define INET_DEF_BUFFER 9216
#define INET_HIGH_WATERMARK 8192
#define INET_LOW_WATERMARK 4096
#define INET_HIGH_MSGQ_WATERMARK 8192
#define INET_LOW_MSGQ_WATERMARK 4096
#define INET_MAX_ASYNC 1
#define INET_MAX_OPT_BUFFER 65536
// The room in front of a datagram for its encoded source address.
#define INET_UDP_ADDR_ROOM 108
// A RECV of more than this many bytes answers enomem.
#define TCP_MAX_PACKET_SIZE 0x4000000
// The pseudo error number named "system_limit".
#define INET_ERRNO_SYSTEM_LIMIT 3840

// A socket address of any family the driver speaks.
union InetAddress {
    struct sockaddr sa;
    struct sockaddr_in sai;
    struct sockaddr_in6 sai6;
    struct sockaddr_un sal;
    struct sockaddr_storage ss;
};

// The one pending asynchronous operation (CONNECT, ACCEPT, RECV).
struct InetAsyncOp {
    int id;  // 16 bits
    QmbDrvTermData caller;
    int req;
    int timeout;  // ms, -1 none
    QmbDrvMonitor monitor;
};

// A process told when the output queue runs empty.
struct InetSubscriber {
    QmbDrvTermData pid;
    InetSubscriber* next;
};

// The part every inet port's data begins with. Fields are written only by
// the port's own callbacks. Invariant: op_head is null exactly when no
// operation is queued; with one slot, op_head == op_tail == &op_slot then.
struct InetDescriptor {
    int s;  // the socket, -1 when none
    QmbDrvEvent event;
    unsigned long event_mask;  // the modes believed selected: QMB_DRV_READ | QMB_DRV_WRITE
    QmbDrvPort port;
    QmbDrvTermData dport;
    int state;
    int dont_close;  // adopted by FDOPEN: never closed here
    int mode;        // 0 list, 1 binary
    int exitf;       // exit the port when the peer closes
    int deliver;     // 1 term, 0 port data
    QmbDrvTermData caller;  // of the current port command, or undefined
    unsigned long caller_ref_len;
    char* caller_ref;  // external term format of the reply reference
    InetAsyncOp* op_head;
    InetAsyncOp* op_tail;
    InetAsyncOp op_slot;
    int aid;
    int active;
    int16_t active_count;
    int stype;
    int sprotocol;
    int sfamily;
    int htype;
    unsigned psize;
    InetAddress remote;
    InetAddress peer_store;
    InetAddress name_store;
    InetAddress* peer_ptr;
    InetAddress* name_ptr;
    unsigned peer_len;
    unsigned name_len;
    int bufsz;
    unsigned hsz;
    uint64_t recv_oct;
    uint64_t recv_cnt;
    uint64_t recv_max;
    double recv_avg;
    double recv_dvi;
    uint64_t send_oct;
    char delimiter;
    uint64_t send_cnt;
    uint64_t send_max;
    double send_avg;
    InetSubscriber subscribers;  // the first inline; pid NIL when none
    int iflags;
    int recv_cmsgflags;
    int debug;
};

struct TcpDescriptor;
typedef int (*InetTimerCallback)(TcpDescriptor* desc, QmbDrvTermData caller);

// A list timer of a tcp port; the list is in expiry order and the port
// timer always runs for its head.
struct InetTimer {
    int64_t when;  // monotonic ms; a zero timeout is INT64_MIN
    QmbDrvTermData caller;
    InetTimerCallback callback;
    InetTimer* next;
    InetTimer* prev;
};

// One process waiting in accept while another already waits.
struct InetMultiAccept {
    int id;
    QmbDrvTermData caller;
    int req;
    InetTimer* timer;
    QmbDrvMonitor monitor;
    InetMultiAccept* next;
};

struct TcpDescriptor {
    InetDescriptor inet;  // first: the drivers' data points at both
    int high_watermark;
    int low_watermark;
    int send_timeout;  // ms, -1 never
    int send_timeout_close;
    int busy_on_send;  // a send-timeout timer is armed
    int i_bufsz;
    QmbDrvBinary* i_buf;
    char* i_ptr;        // end of what was read
    char* i_ptr_start;  // start of what was not delivered
    int i_remain;       // bytes missing of the current packet; 0 unknown
    int tcp_add_flags;
    int http_state;
    InetMultiAccept* multi_first;
    InetMultiAccept* multi_last;
    InetTimer* timers;
    InetTimer* timer_spare;
    struct {
        uint64_t ioq_skip;
        int dup_fd;
        uint64_t bytes_sent;
        int64_t offset;
        uint64_t length;
    } sendfile;
};

struct UdpDescriptor {
    InetDescriptor inet;
    int read_packets;
    int i_alloc;
    QmbDrvBinary* i_buf;
    char* i_ptr;
};

// A control request's handler and the tables of them.
typedef QmbDrvSSizeT (*InetCtlFn)(InetDescriptor* desc, char* buf, QmbDrvSizeT len, char** rbuf,
                                  QmbDrvSizeT rsize);
struct InetCtlEntry {
    unsigned req;
    InetCtlFn fn;
};
// Runs the handler of req in the table, else the common inet_ctl.
QmbDrvSSizeT inet_dispatch(InetDescriptor* desc, const InetCtlEntry* table, int n, unsigned int command, char* buf,
                           QmbDrvSizeT len, char** rbuf, QmbDrvSizeT rsize, const char* who);

// Debug trace: one line per event while desc->debug is on.
#define INET_DBG(desc, ...) (void)((desc)->debug && (inet_debug((desc), __LINE__, __VA_ARGS__), 0))
void inet_debug(InetDescriptor* desc, int line, const char* format, ...);

// --- qrts_inet_drv.cpp: descriptors, replies, addresses, buffers

InetDescriptor* inet_start(QmbDrvPort port, size_t size, int protocol);
void inet_stop(InetDescriptor* desc);
void inet_close(InetDescriptor* desc);
void* inet_alloc(size_t size);
// Selects or deselects the socket for the modes, keeping event_mask in step.
void sock_select(InetDescriptor* desc, int modes, int on);

QmbDrvSSizeT ctl_reply(int code, const char* data, QmbDrvSSizeT len, char** rbuf, QmbDrvSSizeT rsize);
QmbDrvSSizeT ctl_error(int err, char** rbuf, QmbDrvSSizeT rsize);
QmbDrvSSizeT ctl_xerror(const char* text, char** rbuf, QmbDrvSSizeT rsize);
QmbDrvSSizeT ctl_ok(char** rbuf, QmbDrvSSizeT rsize);
const char* inet_errno_name(int err);
QmbDrvTermData inet_errno_atom(int err);

// Decodes a request address for the socket's family; 0, or the error text.
const char* inet_set_address(int family, InetAddress* dst, char** buf, QmbDrvSizeT* len, socklen_t* addrlen);
// Encodes a socket address as a reply address; its length, or -1.
int inet_get_address(char* dst, const InetAddress* src, socklen_t len);

int enq_async(InetDescriptor* desc, char* id_out, int req, int timeout, QmbDrvMonitor* monitor);
int deq_async_w_tmo(InetDescriptor* desc, int* id, QmbDrvTermData* caller, int* req, int* timeout,
                    QmbDrvMonitor* monitor);
int async_ok(InetDescriptor* desc);
int async_ok_port(InetDescriptor* desc, QmbDrvTermData port2);
int async_error_am(InetDescriptor* desc, QmbDrvTermData reason);
int async_error(InetDescriptor* desc, int err);
void async_error_am_all(InetDescriptor* desc, QmbDrvTermData reason);
// Sends {inet_async, Port, Id, Result} to caller, Result built from the
// driver term data given (n words).
int send_async_result(InetDescriptor* desc, QmbDrvTermData caller, int id, QmbDrvTermData* result, int n);

int inet_init_caller(InetDescriptor* desc, char** buf, QmbDrvSizeT* len);
int inet_reply_ok(InetDescriptor* desc);
int inet_reply_error_am(InetDescriptor* desc, QmbDrvTermData reason);
int inet_reply_error(InetDescriptor* desc, int err);
int is_local_pid(QmbDrvTermData t);
// {Tag, Port} to the connected process (tcp_passive, udp_passive ...).
int inet_send_tag(InetDescriptor* desc, QmbDrvTermData tag);
// After a packet was delivered: active once turns passive, active N counts
// down and at 0 turns passive and sends {PassiveTag, Port}.
void inet_count_active(InetDescriptor* desc, QmbDrvTermData passive_tag);

QmbDrvBinary* alloc_buffer(long size);
void release_buffer(QmbDrvBinary* buf);
void inet_input_count(InetDescriptor* desc, uint64_t n);
void inet_output_count(InetDescriptor* desc, uint64_t n);

// Appends the term spec of Data (list or binary mode, hsz header bytes)
// for len bytes at ptr; bin, when not null, holds them at offset (the
// binary is then shared, else the bytes are copied). Returns the new count.
int inet_data_spec(InetDescriptor* desc, QmbDrvTermData* spec, int i, const char* ptr, QmbDrvBinary* bin,
                   long offset, long len);

// The requests of inet_ctl that every port answers.
QmbDrvSSizeT inet_ctl(InetDescriptor* desc, unsigned req, char* buf, QmbDrvSizeT len, char** rbuf,
                      QmbDrvSizeT rsize);
QmbDrvSSizeT inet_ctl_open(InetDescriptor* desc, int domain, int type, int protocol, char** rbuf,
                           QmbDrvSizeT rsize);
QmbDrvSSizeT inet_ctl_fdopen(InetDescriptor* desc, char* buf, QmbDrvSizeT len, char** rbuf, QmbDrvSizeT rsize);
// The wire code of a family; -1 when unknown.
int inet_family_code(int family);

void stop_select_close(QmbDrvEvent event, void* reserved);
void inet_emergency_close(QmbDrvData data);

// --- qrts_inet_opts.cpp
QmbDrvSSizeT inet_ctl_setopts(InetDescriptor* desc, char* buf, QmbDrvSizeT len, char** rbuf, QmbDrvSizeT rsize);
QmbDrvSSizeT inet_ctl_getopts(InetDescriptor* desc, char* buf, QmbDrvSizeT len, char** rbuf, QmbDrvSizeT rsize);

// --- qrts_inet_info.cpp: statistics, names, interfaces, subscriptions
QmbDrvSSizeT inet_info_ctl(InetDescriptor* desc, unsigned req, char* buf, QmbDrvSizeT len, char** rbuf,
                           QmbDrvSizeT rsize, int* handled);
void send_empty_out_q_msgs(InetDescriptor* desc);
void free_subscribers(InetDescriptor* desc);

// --- qrts_tcp_inet.cpp: connections, timers, closing
extern QmbDrvEntry tcp_inet_driver_entry;
void tcp_close_check(TcpDescriptor* desc);
void tcp_desc_close(TcpDescriptor* desc);
void tcp_clear_input(TcpDescriptor* desc);
void tcp_clear_output(TcpDescriptor* desc);
InetTimer* add_multi_timer(TcpDescriptor* desc, QmbDrvTermData caller, int timeout, InetTimerCallback cb);
void remove_multi_timer(TcpDescriptor* desc, InetTimer* t);
InetTimer* find_multi_timer(TcpDescriptor* desc, QmbDrvTermData caller, InetTimerCallback cb);
void clean_multi_timers(TcpDescriptor* desc);
// The delayed close of a port made active again: reported now.
void tcp_report_delayed_close(TcpDescriptor* desc);
int tcp_send_closed(TcpDescriptor* desc);
// {tcp_error, Port, Reason} to the connected process.
int tcp_error_message(TcpDescriptor* desc, QmbDrvTermData reason);

// --- qrts_tcp_recv.cpp
int tcp_recv(TcpDescriptor* desc, int request_len);
int tcp_deliver(TcpDescriptor* desc, int len);
int tcp_recv_error(TcpDescriptor* desc, int err);
int tcp_inet_recv_timeout(TcpDescriptor* desc, QmbDrvTermData caller);
QmbDrvSSizeT tcp_ctl_recv(InetDescriptor* d, char* buf, QmbDrvSizeT len, char** rbuf, QmbDrvSizeT rsize);
QmbDrvSSizeT tcp_ctl_unrecv(InetDescriptor* d, char* buf, QmbDrvSizeT len, char** rbuf, QmbDrvSizeT rsize);
void tcp_release_busy(TcpDescriptor* desc);

// --- qrts_tcp_send.cpp
void tcp_inet_command(QmbDrvData data, char* buf, QmbDrvSizeT len);
void tcp_inet_commandv(QmbDrvData data, QmbIOVec* ev);
int tcp_inet_output(TcpDescriptor* desc);
int tcp_send_error(TcpDescriptor* desc, int err);
int tcp_inet_send_timeout(TcpDescriptor* desc, QmbDrvTermData caller);
int tcp_inet_delay_send(TcpDescriptor* desc, QmbDrvTermData caller);
QmbDrvSSizeT tcp_ctl_shutdown(InetDescriptor* d, char* buf, QmbDrvSizeT len, char** rbuf, QmbDrvSizeT rsize);
QmbDrvSSizeT tcp_ctl_sendfile(InetDescriptor* d, char* buf, QmbDrvSizeT len, char** rbuf, QmbDrvSizeT rsize);
void tcp_inet_stop_sendfile(TcpDescriptor* desc);
// {sendfile, Port, {error, Reason}} to the connected process.
int tcp_sendfile_error_message(TcpDescriptor* desc, QmbDrvTermData reason);

// --- qrts_udp_inet.cpp
extern QmbDrvEntry udp_inet_driver_entry;

// Big-endian integers of requests and replies.
static inline uint32_t get_int32(const char* s)
{
    const unsigned char* p = (const unsigned char*)s;
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
static inline uint16_t get_int16(const char* s)
{
    const unsigned char* p = (const unsigned char*)s;
    return (uint16_t)((p[0] << 8) | p[1]);
}
static inline void put_int32(uint32_t v, char* s)
{
    s[0] = (char)(v >> 24);
    s[1] = (char)(v >> 16);
    s[2] = (char)(v >> 8);
    s[3] = (char)v;
}
static inline void put_int16(uint16_t v, char* s)
{
    s[0] = (char)(v >> 8);
    s[1] = (char)v;
}

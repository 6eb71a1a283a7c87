// prim_socket: the socket NIF module and the contract between its
// platform-independent front end and an I/O back end.
//
// A socket is one QSockDescriptor, a resource of the type "sockets". The
// front end (prim_socket_nif.cpp) decodes each NIF's arguments, takes the
// socket's mutexes and calls one slot of the back-end table QSockIoBackend;
// the back end (nifs/unix/unix_socket_syncio*.cpp) makes one non-blocking
// system call per request. A request that would block makes its caller the
// current requestor of its kind and arms a select with the caller's
// reference; requests of other processes wait in FIFO queues behind it and
// are made current one at a time (socket_desc.cpp). Every current or queued
// requestor is monitored from the resource, so that its death reaches the
// down callback.
#pragma once

#include <stdint.h>
#include <sys/socket.h>

#include "nifs/common/socket_util.h"

typedef uint64_t QSockCounter;

struct QSockMonitor {
    QmbNifMonitor mon;
    int isActive; // set and must be removed
};

// A request being served or waiting: empty = pid undefined, monitor
// inactive, env null, ref undefined, dataP null.
struct QSockRequestor {
    QmbNifPid pid;
    QSockMonitor mon;
    qnif_environment_t* env; // owns ref
    QmbNifTerm ref;
    void* dataP;
};

struct QSockRequestQueueElement {
    QSockRequestQueueElement* next;
    QSockRequestor data;
};

// Appended at last, taken at first; both null when empty.
struct QSockRequestQueue {
    QSockRequestQueueElement* first;
    QSockRequestQueueElement* last;
};

struct QSockSendfileCounters {
    QSockCounter cnt, byteCnt, fails, max, maxCnt, pkg, pkgMax, tries, waits;
};

// State bits of readState and writeState; the atoms socket info reports,
// in bit order.
#define QSOCK_STATE_LIST(X)                                                                                            \
    X(BOUND, 0x1, bound)                                                                                               \
    X(LISTENING, 0x2, listening)                                                                                       \
    X(ACCEPTING, 0x4, accepting)                                                                                       \
    X(CONNECTING, 0x10, connecting)                                                                                    \
    X(CONNECTED, 0x20, connected)                                                                                      \
    X(SELECTED, 0x100, selected)                                                                                       \
    X(CLOSING, 0x200, closing)                                                                                         \
    X(CLOSED, 0x400, closed)                                                                                           \
    X(DTOR, 0x8000, dtor)
enum : uint32_t {
#define QSOCK_STATE_ENUM(name, bit, atom) QSOCK_STATE_##name = bit,
    QSOCK_STATE_LIST(QSOCK_STATE_ENUM)
#undef QSOCK_STATE_ENUM
};
#define QSOCK_IS_OPEN(state) (((state) & (QSOCK_STATE_CLOSING | QSOCK_STATE_CLOSED)) == 0)
#define QSOCK_IS_CLOSED(state) (((state)&QSOCK_STATE_CLOSED) != 0)

#define QSOCK_INVALID_SOCKET (-1)
#define QSOCK_INVALID_HANDLE (-1)
#define QSOCK_PATTERN_ALIVE 0x03030303u
#define QSOCK_PATTERN_DEAD 0xC0C0C4C0u

// One socket. readMtx guards the read side: readState, currentReader,
// readersQ, currentAcceptor, acceptorsQ, the read and accept counters,
// rBufSz, rNum, rNumCnt, rCtrlSz, selectRead. writeMtx guards the write
// side: writeState, currentWriter, writersQ, connector, the write and
// sendfile counters, sendfileHandle, wCtrlSz, meta. Everything else (the
// owner, the closer, sock, the flags) is changed only with both held, read
// first, then write; a NIF holding either may read it.
struct QSockDescriptor {
    uint32_t pattern; // QSOCK_PATTERN_ALIVE until the destructor
    int domain;
    int type;
    int protocol;

    QmbNifMutex* writeMtx;
    uint32_t writeState;
    QSockRequestor currentWriter;
    QSockRequestor* currentWriterP; // &currentWriter while a writer is active
    QSockRequestQueue writersQ;
    QSockCounter writePkgCnt, writePkgMax, writePkgMaxCnt, writeByteCnt, writeTries, writeWaits, writeFails;
    int sendfileHandle;
    QSockSendfileCounters* sendfileCountersP;
    QSockRequestor connector;
    QSockRequestor* connectorP; // &connector while a connect is pending
    size_t wCtrlSz;
    qnif_environment_t* metaEnv;
    QmbNifTerm metaRef;

    QmbNifMutex* readMtx;
    uint32_t readState;
    QSockRequestor currentReader;
    QSockRequestor* currentReaderP;
    QmbNifBinary buf; // data null when none
    QSockRequestQueue readersQ;
    QSockCounter readPkgCnt, readPkgMax, readPkgMaxCnt, readByteCnt, readTries, readWaits, readFails;
    QSockRequestor currentAcceptor;
    QSockRequestor* currentAcceptorP;
    QSockRequestQueue acceptorsQ;
    QSockCounter accSuccess, accTries, accWaits, accFails;
    size_t rBufSz;
    unsigned rNum;
    unsigned rNumCnt;
    size_t rCtrlSz;

    QmbNifPid closerPid;
    QSockMonitor closerMon;
    qnif_environment_t* closeEnv;
    QmbNifTerm closeRef;
    int iow;
    QmbNifPid ctrlPid;
    QSockMonitor ctrlMon;
    int sock;
    int origFD;
    int closeOnClose;
    int selectRead;
    int dbg;
    int useReg;
};

#define QSOCK_COUNTER_NAMES 11
// The module's global record.
struct QSockData {
    int dbg;
    int useReg;
    int eei;
    QmbNifPid regPid;
    int iov_max;
    int iow;
    QmbNifMutex* protocolsMtx;
    QmbNifMutex* cntMtx; // the counters, useReg and sockDbg changes, socket creation
    QSockCounter numSockets, numTypeStreams, numTypeDGrams, numTypeSeqPkgs, numDomainInet, numDomainInet6,
        numDomainLocal, numProtoIP, numProtoTCP, numProtoUDP, numProtoSCTP;
    int sockDbg;
};
extern QSockData qsock_data;
extern QmbNifResourceType* qsocks;

// The back-end table: each NIF calls one slot. An empty slot raises notsup.
struct QSockIoBackend {
    int (*init)(unsigned numThreads, const QSockData* dataP);
    void (*finish)(void* priv);
    QmbNifTerm (*info)(qnif_environment_t* env);
    QmbNifTerm (*cmd)(qnif_environment_t* env, QmbNifTerm command, QmbNifTerm cdata);
    QmbNifTerm (*supports_0)(qnif_environment_t* env);
    QmbNifTerm (*supports_1)(qnif_environment_t* env, QmbNifTerm key);
    QmbNifTerm (*open_with_fd)(qnif_environment_t* env, int fd, QmbNifTerm eopts, const QSockData* dataP);
    QmbNifTerm (*open_plain)(
        qnif_environment_t* env, int domain, int type, int protocol, QmbNifTerm eopts, const QSockData* dataP);
    QmbNifTerm (*bind)(qnif_environment_t* env, QSockDescriptor* descP, QSockAddress* addr, socklen_t len);
    QmbNifTerm (*connect)(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm connRef,
        QSockAddress* addr, socklen_t len);
    QmbNifTerm (*listen)(qnif_environment_t* env, QSockDescriptor* descP, int backlog);
    QmbNifTerm (*accept)(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm accRef);
    QmbNifTerm (*send)(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm sendRef,
        QmbNifBinary* data, int flags);
    QmbNifTerm (*sendto)(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm sendRef,
        QmbNifBinary* data, int flags, QSockAddress* addr, socklen_t len);
    QmbNifTerm (*sendmsg)(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm sendRef,
        QmbNifTerm msg, int flags, QmbNifTerm iov, const QSockData* dataP);
    QmbNifTerm (*sendv)(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm sendRef,
        QmbNifTerm iov, const QSockData* dataP);
    QmbNifTerm (*sendfile_start)(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef,
        QmbNifTerm sendRef, int64_t offset, uint64_t count, QmbNifTerm fRef);
    QmbNifTerm (*sendfile_cont)(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm sendRef,
        int64_t offset, uint64_t count);
    QmbNifTerm (*sendfile_deferred_close)(qnif_environment_t* env, QSockDescriptor* descP);
    QmbNifTerm (*recv)(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm recvRef,
        uint64_t len, int flags);
    QmbNifTerm (*recvfrom)(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm recvRef,
        uint64_t len, int flags);
    QmbNifTerm (*recvmsg)(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm recvRef,
        uint64_t bufSz, uint64_t ctrlSz, int flags);
    QmbNifTerm (*close)(qnif_environment_t* env, QSockDescriptor* descP);
    QmbNifTerm (*fin_close)(qnif_environment_t* env, QSockDescriptor* descP);
    QmbNifTerm (*shutdown)(qnif_environment_t* env, QSockDescriptor* descP, int how);
    QmbNifTerm (*sockname)(qnif_environment_t* env, QSockDescriptor* descP);
    QmbNifTerm (*peername)(qnif_environment_t* env, QSockDescriptor* descP);
    QmbNifTerm (*cancel_connect)(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm opRef);
    QmbNifTerm (*cancel_accept)(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm opRef);
    QmbNifTerm (*cancel_send)(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm opRef);
    QmbNifTerm (*cancel_recv)(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm opRef);
    QmbNifTerm (*setopt)(qnif_environment_t* env, QSockDescriptor* descP, int level, int opt, QmbNifTerm value);
    QmbNifTerm (*setopt_native)(qnif_environment_t* env, QSockDescriptor* descP, int level, int opt, QmbNifTerm value);
    QmbNifTerm (*setopt_kiv)(qnif_environment_t* env, QSockDescriptor* descP, int opt, QmbNifTerm value);
    QmbNifTerm (*getopt)(qnif_environment_t* env, QSockDescriptor* descP, int level, int opt);
    QmbNifTerm (*getopt_native)(
        qnif_environment_t* env, QSockDescriptor* descP, int level, int opt, QmbNifTerm valueSpec);
    QmbNifTerm (*getopt_kiv)(qnif_environment_t* env, QSockDescriptor* descP, int opt);
    QmbNifTerm (*ioctl_2)(qnif_environment_t* env, QSockDescriptor* descP, unsigned long req);
    QmbNifTerm (*ioctl_3)(qnif_environment_t* env, QSockDescriptor* descP, unsigned long req, QmbNifTerm arg);
    QmbNifTerm (*ioctl_4)(
        qnif_environment_t* env, QSockDescriptor* descP, unsigned long req, QmbNifTerm arg1, QmbNifTerm arg2);
    void (*dtor)(qnif_environment_t* env, QSockDescriptor* descP);
    void (*stop)(qnif_environment_t* env, QSockDescriptor* descP);
    void (*down)(qnif_environment_t* env, QSockDescriptor* descP, const QmbNifPid* pid, const QmbNifMonitor* mon);
};

// ---------------------------------------------------------------------------
// Descriptor helpers (socket_desc.cpp). The caller holds the mutex of the
// side a helper touches.

qnif_environment_t* qsock_alloc_env(const char* label);
void qsock_free_env(const char* label, qnif_environment_t* env);
void qsock_clear_env(const char* label, qnif_environment_t* env);

QSockDescriptor* qsock_alloc_descriptor(int fd);
void qsock_dealloc_descriptor(qnif_environment_t* env, QSockDescriptor* descP);
void qsock_requestor_init(QSockRequestor* reqP);
void qsock_monitor_init(QSockMonitor* monP);

int qsock_monitor(
    const char* label, qnif_environment_t* env, QSockDescriptor* descP, const QmbNifPid* pid, QSockMonitor* monP);
int qsock_demonitor(const char* label, qnif_environment_t* env, QSockDescriptor* descP, QSockMonitor* monP);
QmbNifTerm qsock_make_monitor_term(qnif_environment_t* env, const QSockMonitor* monP);
bool qsock_monitor_eq(const QSockMonitor* monP, const QmbNifMonitor* otherMon);

// The queue operations of one kind (acceptor, writer, reader).
struct QSockQueueKind {
    const char* name;
    QSockRequestQueue QSockDescriptor::*queue;
    QSockRequestor QSockDescriptor::*current;
    QSockRequestor* QSockDescriptor::*currentP;
    uint32_t QSockDescriptor::*state;
    bool read; // arms read selects (acceptor, reader) or write selects
};
extern const QSockQueueKind qsock_acceptor, qsock_writer, qsock_reader;

void qsock_queue_push(const QSockQueueKind* kind, qnif_environment_t* env, QSockDescriptor* descP, const QmbNifPid* pid,
    QmbNifTerm ref, void* dataP);
bool qsock_queue_pop(const QSockQueueKind* kind, qnif_environment_t* env, QSockDescriptor* descP, QSockRequestor* reqP);
bool qsock_queue_search4pid(
    const QSockQueueKind* kind, qnif_environment_t* env, QSockDescriptor* descP, const QmbNifPid* pid);
bool qsock_queue_unqueue(const QSockQueueKind* kind, qnif_environment_t* env, QSockDescriptor* descP,
    const QmbNifTerm* refP, const QmbNifPid* pid);
// Makes the next queued requestor current and arms its select; false when
// the queue ran empty.
bool qsock_activate_next(
    const QSockQueueKind* kind, qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef);
// Pops every queued requestor, sends it an abort with reason, demonitors it.
void qsock_abort_queue(
    const QSockQueueKind* kind, qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm reason);

bool qsock_requestor_pop(QSockRequestQueue* q, QSockRequestor* reqP);
void qsock_free_request_queue(QSockRequestQueue* q);
void qsock_requestor_release(const char* label, qnif_environment_t* env, QSockDescriptor* descP, QSockRequestor* reqP);
void qsock_stop_handle_current(
    qnif_environment_t* env, const char* label, QSockDescriptor* descP, QmbNifTerm sockRef, QSockRequestor* reqP);
void qsock_inform_waiting_procs(qnif_environment_t* env, const char* label, QSockDescriptor* descP, QmbNifTerm sockRef,
    QSockRequestQueue* q, QmbNifTerm reason);

int qsock_select_read(qnif_environment_t* env, int fd, QSockDescriptor* descP, const QmbNifPid* pid, QmbNifTerm sockRef,
    QmbNifTerm selectRef);
int qsock_select_write(qnif_environment_t* env, int fd, QSockDescriptor* descP, const QmbNifPid* pid,
    QmbNifTerm sockRef, QmbNifTerm selectRef);
int qsock_select_stop(qnif_environment_t* env, int fd, QSockDescriptor* descP);
int qsock_select_cancel(qnif_environment_t* env, int fd, int mode, QSockDescriptor* descP);
QmbNifTerm qsock_cancel_read_select(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm opRef);
QmbNifTerm qsock_cancel_write_select(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm opRef);

QmbNifTerm qsock_mk_socket(qnif_environment_t* env, QmbNifTerm sockRef);
QmbNifTerm qsock_mk_socket_msg(qnif_environment_t* env, QmbNifTerm sockRef, QmbNifTerm tag, QmbNifTerm info);
bool qsock_send_msg(qnif_environment_t* env, const QmbNifPid* pid, QmbNifTerm msg, qnif_environment_t* msgEnv);
void qsock_send_abort_msg(
    qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QSockRequestor* reqP, QmbNifTerm reason);
void qsock_send_simple_abort_msg(
    qnif_environment_t* env, QSockDescriptor* descP, const QmbNifPid* pid, QmbNifTerm sockRef, QmbNifTerm reason);
void qsock_send_close_msg(qnif_environment_t* env, QSockDescriptor* descP, const QmbNifPid* pid);
void qsock_send_wrap_msg(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm counterAtom);
void qsock_send_reg_add_msg(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef);
void qsock_send_reg_del_msg(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef);
void qsock_send_sendfile_deferred_close_msg(qnif_environment_t* env, QSockDescriptor* descP);

bool qsock_cnt_inc(QSockCounter* cntP, QSockCounter inc);
void qsock_cnt_dec(QSockCounter* cntP, QSockCounter dec);
// Counts and, when the counter wrapped, tells the owner.
void qsock_count(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QSockCounter* cntP,
    QSockCounter inc, QmbNifTerm counterAtom);
void qsock_inc_socket(int domain, int type, int protocol);
void qsock_dec_socket(int domain, int type, int protocol);

bool qsock_open_is_debug(qnif_environment_t* env, QmbNifTerm eopts, int dflt);
bool qsock_open_use_registry(qnif_environment_t* env, QmbNifTerm eopts, int dflt);
bool qsock_open_which_protocol(int fd, int* protocolP);
bool qsock_open_which_domain(int fd, int* domainP);
bool qsock_getopt_int(int fd, int level, int opt, int* valP);

int qsock_close_socket(qnif_environment_t* env, QSockDescriptor* descP, bool unlock);

// Debug line of a socket (prefix "SOCKET"), when its dbg is on.
#define QSOCK_DBG(descP, ...)                                                                                          \
    do {                                                                                                               \
        if ((descP)->dbg)                                                                                              \
            qsock_dbg_printf("SOCKET", __VA_ARGS__);                                                                   \
    } while (0)

// ---------------------------------------------------------------------------
// Options (socket_opts.cpp), control messages and flags (socket_cmsg.cpp),
// module functions (prim_socket_nif.cpp).

QmbNifTerm qsock_setopt(qnif_environment_t* env, QSockDescriptor* descP, int level, int opt, QmbNifTerm value);
QmbNifTerm qsock_setopt_native(qnif_environment_t* env, QSockDescriptor* descP, int level, int opt, QmbNifTerm value);
QmbNifTerm qsock_setopt_kiv(qnif_environment_t* env, QSockDescriptor* descP, int opt, QmbNifTerm value);
QmbNifTerm qsock_getopt(qnif_environment_t* env, QSockDescriptor* descP, int level, int opt);
QmbNifTerm qsock_getopt_native(
    qnif_environment_t* env, QSockDescriptor* descP, int level, int opt, QmbNifTerm valueSpec);
QmbNifTerm qsock_getopt_kiv(qnif_environment_t* env, QSockDescriptor* descP, int opt);
void qsock_sort_option_tables(void);
QmbNifTerm qsock_supports_options(qnif_environment_t* env);
// The TOS value atom of T (mincost, reliability, throughput, lowdelay) or T.
QmbNifTerm qsock_encode_ip_tos(qnif_environment_t* env, int tos);
bool qsock_decode_ip_tos(qnif_environment_t* env, QmbNifTerm term, int* tos);

struct QSockCmsgSpec {
    int type;
    bool (*encode)(qnif_environment_t* env, const unsigned char* data, size_t dataLen, QmbNifTerm* valueP);
    bool (*decode)(qnif_environment_t* env, QmbNifTerm value, struct cmsghdr* cmsgP, size_t rem, size_t* usedP);
    QmbNifTerm* nameP;
};
bool qsock_encode_cmsg(qnif_environment_t* env, int level, int type, const unsigned char* dataP, size_t dataLen,
    QmbNifTerm* typeTermP, QmbNifTerm* dataTermP);
QSockCmsgSpec* qsock_lookup_cmsg_table(int level, size_t* countP);
QSockCmsgSpec* qsock_lookup_cmsg_spec(QSockCmsgSpec* table, size_t count, QmbNifTerm typeAtom);
void* qsock_init_cmsghdr(struct cmsghdr* cmsgP, size_t rem, size_t size, size_t* usedP);
bool qsock_cmsg_decode_int(qnif_environment_t* env, QmbNifTerm value, struct cmsghdr* cmsgP, size_t rem, size_t* usedP);
bool qsock_cmsg_decode_bool(
    qnif_environment_t* env, QmbNifTerm value, struct cmsghdr* cmsgP, size_t rem, size_t* usedP);
void qsock_sort_cmsg_tables(void);
QmbNifTerm qsock_encode_msg_flags(qnif_environment_t* env, QSockDescriptor* descP, int flags);
QmbNifTerm qsock_encode_ioctl_ivalue(qnif_environment_t* env, QSockDescriptor* descP, int value);
QmbNifTerm qsock_encode_ioctl_bvalue(qnif_environment_t* env, QSockDescriptor* descP, int value);

struct QSockFlag {
    int flag;
    QmbNifTerm* nameP;
};
extern const QSockFlag qsock_msg_flags[];
extern const size_t qsock_msg_flags_length;
extern const QSockFlag qsock_ioctl_flags[];
extern const size_t qsock_ioctl_flags_length;
struct QSockIoctlRequest {
    QmbNifTerm* nameP;
    unsigned long request;
};
extern const QSockIoctlRequest qsock_ioctl_requests[];
extern const size_t qsock_ioctl_requests_length;
// The flag atoms of value walked through table; leftover bits as an integer.
QmbNifTerm qsock_encode_flags(qnif_environment_t* env, const QSockFlag* table, size_t length, unsigned value);

QmbNifTerm qsock_command(qnif_environment_t* env, QmbNifTerm command, QmbNifTerm cdata);
QmbNifTerm qsock_supports_0(qnif_environment_t* env);
QmbNifTerm qsock_supports_1(qnif_environment_t* env, QmbNifTerm key);
QmbNifTerm qsock_listen(qnif_environment_t* env, QSockDescriptor* descP, int backlog);
QmbNifTerm qsock_shutdown(qnif_environment_t* env, QSockDescriptor* descP, int how);
QmbNifTerm qsock_sockname(qnif_environment_t* env, QSockDescriptor* descP);
QmbNifTerm qsock_peername(qnif_environment_t* env, QSockDescriptor* descP);

// The slots this module serves itself (command, supports, listen, shutdown,
// names, options).
void qsock_fill_generic_slots(QSockIoBackend* io);
// The synchronous back end (nifs/unix), which fills the table at load.
void qssio_fill_backend(QSockIoBackend* io);
// Its controller-down handling, which the controlling-process option uses
// when the new owner is already dead.
void qssio_down_ctrl(qnif_environment_t* env, QSockDescriptor* descP, const QmbNifPid* pid);

// The library entries of prim_socket and prim_net, rows of the built-in
// NIF libraries.
const QmbNifEntry* prim_socket_nif_entry(void);
const QmbNifEntry* prim_net_nif_entry(void);

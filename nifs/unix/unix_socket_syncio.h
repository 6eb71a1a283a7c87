// The synchronous POSIX back end of prim_socket: every operation is one
// non-blocking system call on the scheduler thread that runs the NIF; one
// that would block makes the caller the current requestor of its kind and
// arms a select (prim_socket_nif.h). The slots, by file:
//   unix_socket_syncio.cpp  life cycle, open, bind, connect, accept
//   unix_socket_send.cpp    send, sendto, sendmsg, sendv, sendfile
//   unix_socket_recv.cpp    recv, recvfrom, recvmsg
//   unix_socket_close.cpp   close, finalize close, cancel, dtor/stop/down
//   unix_socket_ioctl.cpp   ioctl requests
#pragma once

#include "nifs/common/prim_socket_nif.h"

// The back end's own debug flag, copied from the module's at init, for the
// destructor's lines (the socket's own flag may be meaningless by then).
extern int qssio_dbg;

#define QSSIO_DBG(descP, ...)                                                                                          \
    do {                                                                                                               \
        if ((descP)->dbg)                                                                                              \
            qsock_dbg_printf("UNIX-QSSIO", __VA_ARGS__);                                                               \
    } while (0)

// The calling process; a NIF always has one.
QmbNifPid qssio_self(qnif_environment_t* env, const char* text);
// Monitor and demonitor that must succeed: a failure ends the runtime
// through the assertion path with text.
void qssio_monitor_or_abort(
    const char* text, qnif_environment_t* env, QSockDescriptor* descP, const QmbNifPid* pid, QSockMonitor* monP);
void qssio_demonitor_or_abort(const char* text, qnif_environment_t* env, QSockDescriptor* descP, QSockMonitor* monP);
// The current requestor's request reference becomes a copy of ref.
void qssio_renew_ref(QSockRequestor* reqP, QmbNifTerm ref);
// The caller becomes the current requestor of kind with reference ref.
void qssio_make_current(const QSockQueueKind* kind, const char* text, qnif_environment_t* env, QSockDescriptor* descP,
    const QmbNifPid* caller, QmbNifTerm ref);
// The current requestor of kind is done: demonitor it and activate the
// next one, clearing the current pointer when none is left.
void qssio_current_done(
    const QSockQueueKind* kind, const char* text, qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef);
// The current requestor of kind failed with reason: release it, abort every
// queued one with reason, clear the current pointer.
void qssio_error_current(
    const QSockQueueKind* kind, qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm reason);

QmbNifTerm qssio_send(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm sendRef,
    QmbNifBinary* data, int flags);
QmbNifTerm qssio_sendto(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm sendRef,
    QmbNifBinary* data, int flags, QSockAddress* addr, socklen_t len);
QmbNifTerm qssio_sendmsg(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm sendRef,
    QmbNifTerm msg, int flags, QmbNifTerm iov, const QSockData* dataP);
QmbNifTerm qssio_sendv(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm sendRef,
    QmbNifTerm iov, const QSockData* dataP);
QmbNifTerm qssio_sendfile_start(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm sendRef,
    int64_t offset, uint64_t count, QmbNifTerm fRef);
QmbNifTerm qssio_sendfile_cont(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm sendRef,
    int64_t offset, uint64_t count);
QmbNifTerm qssio_sendfile_deferred_close(qnif_environment_t* env, QSockDescriptor* descP);

QmbNifTerm qssio_recv(
    qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm recvRef, uint64_t len, int flags);
QmbNifTerm qssio_recvfrom(
    qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm recvRef, uint64_t len, int flags);
QmbNifTerm qssio_recvmsg(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm recvRef,
    uint64_t bufSz, uint64_t ctrlSz, int flags);

QmbNifTerm qssio_close(qnif_environment_t* env, QSockDescriptor* descP);
QmbNifTerm qssio_fin_close(qnif_environment_t* env, QSockDescriptor* descP);
QmbNifTerm qssio_cancel_connect(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm opRef);
QmbNifTerm qssio_cancel_accept(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm opRef);
QmbNifTerm qssio_cancel_send(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm opRef);
QmbNifTerm qssio_cancel_recv(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm opRef);
void qssio_dtor(qnif_environment_t* env, QSockDescriptor* descP);
void qssio_stop(qnif_environment_t* env, QSockDescriptor* descP);
void qssio_down(qnif_environment_t* env, QSockDescriptor* descP, const QmbNifPid* pid, const QmbNifMonitor* mon);

QmbNifTerm qssio_ioctl2(qnif_environment_t* env, QSockDescriptor* descP, unsigned long req);
QmbNifTerm qssio_ioctl3(qnif_environment_t* env, QSockDescriptor* descP, unsigned long req, QmbNifTerm arg);
QmbNifTerm qssio_ioctl4(
    qnif_environment_t* env, QSockDescriptor* descP, unsigned long req, QmbNifTerm arg1, QmbNifTerm arg2);

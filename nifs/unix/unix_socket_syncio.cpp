// The synchronous back end: its life-cycle slots, the shared requestor
// steps, opening (new or from a descriptor), bind, connect and the accept
// family (unix_socket_syncio.h).
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "nifs/unix/unix_socket_syncio.h"
#include "sys/posix/qrts_errno_id.h"

// Runs sockets on non-blocking descriptors: a system call is tried at once, and if it would block
// the process is recorded as a requestor, a select is set up and the caller gets the select atom.
// The process then calls again with a new reference, and that call finishes the work or waits once
// more. Connect keeps one pending process, while accept keeps a current one plus a queue, and
// finishing or failing the current acceptor hands the slot on or empties the queue. The bits in
// readState and writeState and the current pointers carry this state between calls.
// qssio_fill_backend publishes the functions as a table of slots.
int qssio_dbg;

// ---------------------------------------------------------------------------
// Shared requestor steps

QmbNifPid qssio_self(qnif_environment_t* env, const char* text)
{
    // The pid is filled in through the pointer, and a null result ends in qsock_abort, so callers
    // use the returned pid without a check. The text is only the expression reported in that
    // abort.
    QmbNifPid self;
    if (qnif_self(env, &self) == nullptr)
        qsock_abort(text, __func__, __FILE__, __LINE__);
    return self;
}

void qssio_monitor_or_abort(
    const char* text, qnif_environment_t* env, QSockDescriptor* descP, const QmbNifPid* pid, QSockMonitor* monP)
{
    // Zero means the monitor was set. Anything else aborts, so there is no result for callers to
    // test.
    if (qsock_monitor(text, env, descP, pid, monP) != 0)
        qsock_abort(text, __func__, __FILE__, __LINE__);
}

void qssio_demonitor_or_abort(const char* text, qnif_environment_t* env, QSockDescriptor* descP, QSockMonitor* monP)
{
    if (qsock_demonitor(text, env, descP, monP) != 0)
        qsock_abort(text, __func__, __FILE__, __LINE__);
}

void qssio_renew_ref(QSockRequestor* reqP, QmbNifTerm ref)
{
    // Clearing first drops the old reference, so the environment does not grow with each renewal.
    // The ref passed in must not live in reqP->env itself, as the clear would invalidate it before
    // the copy.
    qnif_clear_env(reqP->env);
    reqP->ref = qnif_make_copy(reqP->env, ref);
}

void qssio_make_current(const QSockQueueKind* kind, const char* text, qnif_environment_t* env, QSockDescriptor* descP,
    const QmbNifPid* caller, QmbNifTerm ref)
{
    // The kind holds pointers to members, so the same code serves each queue: with qsock_acceptor,
    // this picks the descriptor's acceptor slot.
    QSockRequestor* reqP = &(descP->*(kind->current));
    reqP->pid = *caller;
    qssio_monitor_or_abort(text, env, descP, &reqP->pid, &reqP->mon);
    // The slot must have no environment left from an earlier request, because the next line
    // overwrites the pointer and the old one would be lost.
    QSOCK_ASSERT(reqP->env == NULL);
    reqP->env = qsock_alloc_env(text);
    // The reference is copied into the requestor's own environment because it has to outlive the
    // call that passed it in.
    reqP->ref = qnif_make_copy(reqP->env, ref);
    descP->*(kind->currentP) = reqP;
}

void qssio_current_done(
    const QSockQueueKind* kind, const char* text, qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef)
{
    if (descP->*(kind->currentP) == nullptr)
        return;
    // The monitor goes before the next requestor is activated, since activation may reuse this
    // same slot and its mon field.
    qssio_demonitor_or_abort(text, env, descP, &(descP->*(kind->current)).mon);
    // The current pointer is cleared only if nobody was waiting; otherwise the slot already
    // belongs to the next process.
    if (!qsock_activate_next(kind, env, descP, sockRef))
        descP->*(kind->currentP) = nullptr;
}

void qssio_error_current(
    const QSockQueueKind* kind, qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm reason)
{
    if (descP->*(kind->currentP) == nullptr)
        return;
    // The current requestor is released first, then everyone still queued is failed with the same
    // reason, and the null pointer at the end marks the slot as free. With no current requestor
    // the function does nothing.
    qsock_requestor_release("error current", env, descP, &(descP->*(kind->current)));
    qsock_abort_queue(kind, env, descP, sockRef, reason);
    descP->*(kind->currentP) = nullptr;
}

// ---------------------------------------------------------------------------
// Life cycle

static int qssio_init(unsigned numThreads, const QSockData* dataP)
{
    (void)numThreads;
    qssio_dbg = dataP->dbg;
    return 0;
}

static void qssio_finish(void* priv) { (void)priv; }

static QmbNifTerm qssio_info(qnif_environment_t* env)
{
    // The result is a map with a single pair, so the addresses of the two locals serve as arrays
    // of length 1.
    QmbNifTerm key = qsock_atom_name, val = qsock_atom_unix_qssio;
    return qsock_make_map(env, &key, &val, 1);
}

// ---------------------------------------------------------------------------
// Open

static bool set_nonblocking(int fd)
{
    // F_SETFL replaces the whole set of status flags, so the present ones are read first and
    // O_NONBLOCK is added to them.
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The descriptor of sock, made non-blocking; null with errno set when that
// fails (sock then closed when it is the socket's own).
static QSockDescriptor* new_descriptor(int sock, bool own, int domain, int type, int protocol)
{
    if (!set_nonblocking(sock)) {
        // errno is saved because close may overwrite it, and callers build their error from errno
        // after the null return.
        int err = errno;
        if (own)
            close(sock);
        errno = err;
        return nullptr;
    }
    QSockDescriptor* descP = qsock_alloc_descriptor(sock);
    descP->domain = domain;
    descP->type = type;
    descP->protocol = protocol;
    return descP;
}

// Steps shared by both opens once the descriptor exists: the resource term,
// the owner's monitor, the flags, the counters and the registry.
static QmbNifTerm finish_open(
    qnif_environment_t* env, QSockDescriptor* descP, bool dbg, bool useReg, const char* monText)
{
    // The term is made before the release: descP is still used below, and from then on it is the
    // term's reference that keeps it alive.
    QmbNifTerm sockRef = qnif_make_resource(env, descP);
    qnif_release_resource(descP);
    // The process that opens the socket becomes its owner, and the monitor on it is kept in
    // ctrlMon.
    descP->ctrlPid = qssio_self(env, "qnif_self(env, &self) != NULL");
    qssio_monitor_or_abort(monText, env, descP, &descP->ctrlPid, &descP->ctrlMon);
    descP->dbg = dbg;
    descP->useReg = useReg;
    qsock_inc_socket(descP->domain, descP->type, descP->protocol);
    if (useReg)
        qsock_send_reg_add_msg(env, descP, sockRef);
    return qsock_make_ok2(env, sockRef);
}

static QmbNifTerm qssio_open_with_fd(qnif_environment_t* env, int fd, QmbNifTerm eopts, const QSockData* dataP)
{
    // The debug and registry settings come from the options, with the global values in dataP as
    // defaults.
    bool dbg = qsock_open_is_debug(env, eopts, dataP->sockDbg);
    bool useReg = qsock_open_use_registry(env, eopts, dataP->useReg);
    int domain, type, protocol;
    QmbNifTerm v;
    bool raw;
    // The options name the domain; without them the descriptor tells.
    if (qnif_get_map_value(env, eopts, qsock_atom_domain, &v)) {
        if (!qsock_decode_domain(env, v, &domain, &raw))
            return qsock_make_invalid(env, qsock_atom_domain);
    } else if (!qsock_open_which_domain(fd, &domain)) {
        return qsock_make_invalid(env, qsock_atom_domain);
    }
    // Here the order is the reverse of the domain's: the kernel's SO_TYPE wins, and the type
    // option is used only when that query fails. If neither gives a type, the open is refused.
    if (!qsock_getopt_int(fd, SOL_SOCKET, SO_TYPE, &type)
        && (!qnif_get_map_value(env, eopts, qsock_atom_type, &v) || !qsock_decode_type(env, v, &type)))
        return qsock_make_invalid(env, qsock_atom_type);
    // The protocol is taken from the options, then from the descriptor, and falls back to 0, so it
    // never makes the open fail.
    if (!qsock_extract_int_from_map(env, eopts, qsock_atom_protocol, &protocol)
        && !qsock_open_which_protocol(fd, &protocol))
        protocol = 0;
    // Duplicating is the default. With dup set to false, sock stays equal to fd and the caller's
    // own descriptor is used directly.
    bool dup_fd = qsock_get_bool_from_map(env, eopts, qsock_atom_dup, true);
    int sock = fd;
    if (dup_fd && (sock = dup(fd)) < 0)
        return qsock_make_error_errno(env, errno);
    // Passing dup_fd as the ownership flag means that a failure closes the duplicate but leaves
    // the caller's descriptor open.
    QSockDescriptor* descP = new_descriptor(sock, dup_fd, domain, type, protocol);
    if (descP == nullptr)
        return qsock_make_error_errno(env, errno);
    // Only a duplicate is marked for closing; a descriptor used directly still belongs to whoever
    // supplied it. origFD keeps the number that was passed in, which differs from sock after a
    // dup.
    descP->closeOnClose = dup_fd;
    descP->origFD = fd;
    QSockAddress peer;
    memset(&peer, 0, sizeof peer);
    socklen_t len = sizeof peer;
    // getpeername succeeds only on a connected socket, so a descriptor that arrives connected gets
    // the matching state bit. The address itself is not used.
    if (getpeername(sock, &peer.sa, &len) == 0)
        descP->writeState |= QSOCK_STATE_CONNECTED;
    return finish_open(env, descP, dbg, useReg,
        "MONP(\"qssio_open_with_fd -> ctrl\", env, descP, &descP->ctrlPid, &descP->ctrlMon) == 0");
}

static QmbNifTerm qssio_open_plain(
    qnif_environment_t* env, int domain, int type, int protocol, QmbNifTerm eopts, const QSockData* dataP)
{
    bool dbg = qsock_open_is_debug(env, eopts, dataP->sockDbg);
    bool useReg = qsock_open_use_registry(env, eopts, dataP->useReg);
    int sock = socket(domain, type, protocol);
    if (sock < 0)
        return qsock_make_error_errno(env, errno);
    // Protocol 0 lets the system choose, so the socket is asked which protocol it really got, and
    // that one is stored and counted.
    if (protocol == 0)
        qsock_open_which_protocol(sock, &protocol);
    QSockDescriptor* descP = new_descriptor(sock, true, domain, type, protocol);
    if (descP == nullptr)
        return qsock_make_error_errno(env, errno);
    return finish_open(
        env, descP, dbg, useReg, "MONP(\"qsock_open -> ctrl\", env, descP, &descP->ctrlPid, &descP->ctrlMon) == 0");
}

// ---------------------------------------------------------------------------
// Bind and connect

static QmbNifTerm qssio_bind(qnif_environment_t* env, QSockDescriptor* descP, QSockAddress* addr, socklen_t len)
{
    // The open check uses readState, and the bound bit is stored there too, whereas connect works
    // on writeState.
    if (!QSOCK_IS_OPEN(descP->readState))
        return qsock_make_error_closed(env);
    if (bind(descP->sock, &addr->sa, len) != 0)
        return qsock_make_error_errno(env, errno);
    descP->readState |= QSOCK_STATE_BOUND;
    return qsock_atom_ok;
}

static QmbNifTerm qssio_connect(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm connRef,
    QSockAddress* addr, socklen_t len)
{
    if (!QSOCK_IS_OPEN(descP->writeState))
        return qsock_make_error_closed(env);
    // A connect is refused while a writer is current, before anything is changed.
    if (descP->currentWriterP)
        return qsock_make_error_invalid(env, qsock_atom_state);
    QmbNifPid self = qssio_self(env, "qnif_self(env, &self) != NULL");
    // A set connectorP means a connect is in progress. Only the process that started it may
    // complete it: another one gets the already error if it passed an address, and an exception if
    // it did not.
    if (descP->connectorP) {
        if (qnif_compare(self.pid, descP->connector.pid.pid) != 0)
            return addr ? qsock_make_error(env, qsock_atom_already) : qsock_raise_invalid(env, qsock_atom_state);
        // The completion call after the select message.
        qsock_requestor_release("connect completion", env, descP, &descP->connector);
        // The pending state is cleared before the outcome is read, so a failed attempt leaves the
        // descriptor free for a new connect.
        descP->connectorP = nullptr;
        descP->writeState &= ~QSOCK_STATE_CONNECTING;
        int err;
        // SO_ERROR holds the outcome of the background connect: 0 leads to the connected state
        // below, while ECONNREFUSED, for example, is returned as an error. If the query itself
        // fails, its errno is reported instead.
        if (!qsock_getopt_int(descP->sock, SOL_SOCKET, SO_ERROR, &err))
            err = errno;
        if (err != 0)
            return qsock_make_error_errno(env, err);
    } else {
        if (addr == nullptr)
            return qsock_raise_invalid(env, qsock_atom_state);
        // An immediate success skips this block and goes straight to the connected state.
        // EINPROGRESS means that the connect goes on in the background; other errors are final.
        if (connect(descP->sock, &addr->sa, len) != 0) {
            int err = errno;
            if (err != EINPROGRESS)
                return qsock_make_error_errno(env, err);
            // The select comes before the connector is recorded, so a failed select raises without
            // leaving a monitor or a connectorP behind.
            int sres = qsock_select_write(env, descP->sock, descP, &self, sockRef, connRef);
            if (sres < 0)
                return qnif_raise_exception(
                    env, qnif_make_tuple(env, 2, qsock_atom_select_write, qnif_make_int(env, sres)));
            descP->connector.pid = self;
            qssio_monitor_or_abort("MONP(\"qssio_connect -> conn\", env, descP, &self, &descP->connector.mon) == 0",
                env, descP, &self, &descP->connector.mon);
            descP->connector.env = qsock_alloc_env("connector");
            descP->connector.ref = qnif_make_copy(descP->connector.env, connRef);
            descP->connectorP = &descP->connector;
            descP->writeState |= QSOCK_STATE_CONNECTING | QSOCK_STATE_SELECTED;
            return qsock_atom_select;
        }
    }
    descP->writeState |= QSOCK_STATE_CONNECTED;
    return qsock_atom_ok;
}

// ---------------------------------------------------------------------------
// Accept

static void count_acc(
    qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QSockCounter* cntP, QmbNifTerm atom)
{
    qsock_count(env, descP, sockRef, cntP, 1, atom);
}

static QmbNifTerm qssio_accept_accepted(
    qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, int newFd, const QmbNifPid* controller)
{
    // Both accept paths end here. The controller is the process that will own the new socket: the
    // caller, or the acceptor that had been waiting.
    count_acc(env, descP, sockRef, &descP->accSuccess, qsock_atom_acc_success);
    QSockDescriptor* accDescP = qsock_alloc_descriptor(newFd);
    accDescP->domain = descP->domain;
    accDescP->type = descP->type;
    accDescP->protocol = descP->protocol;
    // The listening socket's write mutex is held while its settings are copied and until the new
    // descriptor is complete. cntMtx is taken inside it, so code that needs both must lock in this
    // order to avoid a deadlock.
    qnif_mutex_lock(descP->writeMtx);
    accDescP->rBufSz = descP->rBufSz;
    accDescP->rNum = descP->rNum;
    // Sizes and flags are inherited, but this running count starts afresh for the new socket.
    accDescP->rNumCnt = 0;
    accDescP->rCtrlSz = descP->rCtrlSz;
    accDescP->wCtrlSz = descP->wCtrlSz;
    accDescP->iow = descP->iow;
    accDescP->dbg = descP->dbg;
    accDescP->useReg = descP->useReg;
    qnif_mutex_lock(qsock_data.cntMtx);
    qsock_inc_socket(accDescP->domain, accDescP->type, accDescP->protocol);
    qnif_mutex_unlock(qsock_data.cntMtx);
    QmbNifTerm accRef = qnif_make_resource(env, accDescP);
    qnif_release_resource(accDescP);
    accDescP->ctrlPid = *controller;
    qssio_monitor_or_abort(
        "MONP(\"qssio_accept_accepted -> ctrl\", env, accDescP, &accDescP->ctrlPid, &accDescP->ctrlMon) == 0", env,
        accDescP, &accDescP->ctrlPid, &accDescP->ctrlMon);
    set_nonblocking(newFd);
    // An accepted socket already has its peer, so it is connected without passing through
    // qssio_connect.
    accDescP->writeState |= QSOCK_STATE_CONNECTED;
    qnif_mutex_unlock(descP->writeMtx);
    if (descP->useReg)
        qsock_send_reg_add_msg(env, descP, accRef);
    return qsock_make_ok2(env, accRef);
}

// No acceptor is left: clear accepting and the current pointer.
static void acceptors_done(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef)
{
    // If a queued acceptor takes over, both the accepting bit and the current pointer stay,
    // because the slot is in use again.
    if (!qsock_activate_next(&qsock_acceptor, env, descP, sockRef)) {
        descP->readState &= ~QSOCK_STATE_ACCEPTING;
        descP->currentAcceptorP = nullptr;
    }
}

static QmbNifTerm qssio_accept_busy_retry(
    qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm accRef, const QmbNifPid* pid)
{
    // The current acceptor must already be filled in, because the failure path below removes its
    // monitor and passes the slot on before raising.
    int sres = qsock_select_read(env, descP->sock, descP, pid, sockRef, accRef);
    if (sres >= 0) {
        descP->readState |= QSOCK_STATE_ACCEPTING | QSOCK_STATE_SELECTED;
        return qsock_atom_select;
    }
    qssio_demonitor_or_abort("DEMONP(\"qssio_accept_busy_retry - select failed\", env, descP, "
                             "&descP->currentAcceptor.mon) == 0",
        env, descP, &descP->currentAcceptor.mon);
    acceptors_done(env, descP, sockRef);
    return qnif_raise_exception(env, qnif_make_tuple(env, 2, qsock_atom_select_read, qnif_make_int(env, sres)));
}

static QmbNifTerm qssio_accept_listening_error(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef,
    QmbNifTerm accRef, const QmbNifPid* caller, int err)
{
    if (err == EAGAIN || err == EWOULDBLOCK) {
        // The caller is made current before the select, as qssio_accept_busy_retry relies on it.
        // With any other error the slot is left untouched and only the failure is counted.
        qssio_make_current(&qsock_acceptor,
            "MONP(\"qssio_accept_listening -> current acceptor\", env, descP, "
            "&descP->currentAcceptor.pid, &descP->currentAcceptor.mon) == 0",
            env, descP, caller, accRef);
        return qssio_accept_busy_retry(env, descP, sockRef, accRef, caller);
    }
    count_acc(env, descP, sockRef, &descP->accFails, qsock_atom_acc_fails);
    return qsock_make_error_errno(env, err);
}

static QmbNifTerm qssio_accept_accepting_current(
    qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm accRef)
{
    count_acc(env, descP, sockRef, &descP->accTries, qsock_atom_acc_tries);
    int fd = accept(descP->sock, nullptr, nullptr);
    if (fd >= 0) {
        // The new socket goes to the recorded acceptor. Its pid is read and the result built
        // before acceptors_done, which may put the next queued process into this slot.
        QmbNifPid controller = descP->currentAcceptor.pid;
        QmbNifTerm result = qssio_accept_accepted(env, descP, sockRef, fd, &controller);
        qssio_demonitor_or_abort("DEMONP(\"qssio_accept_accepting_current_accept -> \" \"current acceptor\", env, "
                                 "descP, &descP->currentAcceptor.mon) == 0",
            env, descP, &descP->currentAcceptor.mon);
        acceptors_done(env, descP, sockRef);
        return result;
    }
    // errno is saved at once, since the calls that follow may change it.
    int err = errno;
    // Being told to retry does not guarantee a connection: if it is gone by now, accept reports
    // EAGAIN and the process has to wait again.
    if (err == EAGAIN || err == EWOULDBLOCK) {
        count_acc(env, descP, sockRef, &descP->accWaits, qsock_atom_acc_waits);
        // The old select is cancelled before a new one is made. Any result but ok is handed back
        // to the caller.
        QmbNifTerm res = qsock_cancel_read_select(env, descP, accRef);
        if (res != qsock_atom_ok)
            return res;
        // The old request is answered cancelled; the same process waits on
        // under its new reference.
        qsock_send_abort_msg(env, descP, sockRef, &descP->currentAcceptor, qsock_atom_cancelled);
        // Only the environment and reference are set anew; pid and mon are not, because the
        // waiting process is the same.
        descP->currentAcceptor.env = qsock_alloc_env("acceptor renew");
        descP->currentAcceptor.ref = qnif_make_copy(descP->currentAcceptor.env, accRef);
        QmbNifPid pid = descP->currentAcceptor.pid;
        return qssio_accept_busy_retry(env, descP, sockRef, accRef, &pid);
    }
    count_acc(env, descP, sockRef, &descP->accFails, qsock_atom_acc_fails);
    qsock_requestor_release("accept failed", env, descP, &descP->currentAcceptor);
    QmbNifTerm reason = qnif_make_atom(env, qmb_errno_id(err));
    // A real accept error ends the wait for everyone: the queued acceptors are failed with the
    // same reason that this caller gets.
    qsock_abort_queue(&qsock_acceptor, env, descP, sockRef, reason);
    descP->currentAcceptorP = nullptr;
    return qsock_make_error(env, reason);
}

static QmbNifTerm qssio_accept(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm accRef)
{
    if (!QSOCK_IS_OPEN(descP->readState))
        return qsock_make_error_closed(env);
    // Accepting is refused while a reader is current on the same descriptor.
    if (descP->currentReaderP)
        return qsock_make_error_invalid(env, qsock_atom_state);
    QmbNifPid caller = qssio_self(env, "qnif_self(env, &caller) != NULL");
    // With nobody waiting, accept is tried directly, and the caller becomes current only if it
    // would block.
    if (descP->currentAcceptorP == nullptr) {
        count_acc(env, descP, sockRef, &descP->accTries, qsock_atom_acc_tries);
        int fd = accept(descP->sock, nullptr, nullptr);
        if (fd >= 0)
            return qssio_accept_accepted(env, descP, sockRef, fd, &caller);
        return qssio_accept_listening_error(env, descP, sockRef, accRef, &caller, errno);
    }
    // Suppose A is current. A call from B queues B and returns select; a second call from B while
    // queued raises, as a process may wait only once; a call from A goes on to retry the accept.
    if (qnif_compare(caller.pid, descP->currentAcceptor.pid.pid) != 0) {
        if (qsock_queue_search4pid(&qsock_acceptor, env, descP, &caller))
            return qsock_raise_invalid(env, qsock_atom_state);
        // No select is made for a queued process. It waits until acceptors_done activates it.
        qsock_queue_push(&qsock_acceptor, env, descP, &caller, accRef, nullptr);
        return qsock_atom_select;
    }
    return qssio_accept_accepting_current(env, descP, sockRef, accRef);
}

// ---------------------------------------------------------------------------
// The table

void qssio_fill_backend(QSockIoBackend* io)
{
    // Order matters here: the table is zeroed, then given the generic slots, and the assignments
    // below come last so that they win over a generic entry. A slot that neither step sets stays
    // null.
    memset(io, 0, sizeof *io);
    qsock_fill_generic_slots(io);
    io->init = qssio_init;
    io->finish = qssio_finish;
    io->info = qssio_info;
    io->open_with_fd = qssio_open_with_fd;
    io->open_plain = qssio_open_plain;
    io->bind = qssio_bind;
    io->connect = qssio_connect;
    io->accept = qssio_accept;
    io->send = qssio_send;
    io->sendto = qssio_sendto;
    io->sendmsg = qssio_sendmsg;
    io->sendv = qssio_sendv;
    io->sendfile_start = qssio_sendfile_start;
    io->sendfile_cont = qssio_sendfile_cont;
    io->sendfile_deferred_close = qssio_sendfile_deferred_close;
    io->recv = qssio_recv;
    io->recvfrom = qssio_recvfrom;
    io->recvmsg = qssio_recvmsg;
    io->close = qssio_close;
    io->fin_close = qssio_fin_close;
    io->cancel_connect = qssio_cancel_connect;
    io->cancel_accept = qssio_cancel_accept;
    io->cancel_send = qssio_cancel_send;
    io->cancel_recv = qssio_cancel_recv;
    io->ioctl_2 = qssio_ioctl2;
    io->ioctl_3 = qssio_ioctl3;
    io->ioctl_4 = qssio_ioctl4;
    io->dtor = qssio_dtor;
    io->stop = qssio_stop;
    io->down = qssio_down;
}

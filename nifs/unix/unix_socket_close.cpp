// The synchronous back end: the two-step close, cancelling a pending
// request, and the back end's halves of the resource callbacks
// (unix_socket_syncio.h).
//
// The close protocol, as the language side sees it: close answers ok when
// no select is pending (the caller, now the closer, finalizes at once), or
// {ok, CloseRef} when the poll set still holds the descriptor: the stop
// callback then sends the closer {'$socket', Socket, close, CloseRef}.
// Finalize close, on a dirty I/O scheduler, closes the descriptor in
// blocking mode so that a lingering close may wait. A closer that dies in
// between, or an owner that dies, closes the socket through the down
// callback.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "nifs/unix/unix_socket_syncio.h"
#include "sys/posix/qrts_errno_id.h"

// Aborts the current requestor of kind with closed when its select was
// cancelled (its message never went out), then every queued one.
static void stop_kind(
    const QSockQueueKind* kind, qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, bool cancelled)
{
    // When the select was not cancelled, its message is already on the way to the current
    // requestor, so that one gets no abort and is only forgotten below.
    if (descP->*(kind->currentP) && cancelled)
        qsock_stop_handle_current(env, "do_stop", descP, sockRef, &(descP->*(kind->current)));
    // Queued requestors are aborted whatever cancelled says: no select was made for them, so no
    // other message would end their wait.
    qsock_inform_waiting_procs(env, "do_stop", descP, sockRef, &(descP->*(kind->queue)), qsock_atom_closed);
    descP->*(kind->currentP) = nullptr;
}

// Stops selection and aborts the requestors whose select was still
// pending; true when the stop callback is scheduled.
static bool do_stop(qnif_environment_t* env, QSockDescriptor* descP)
{
    // Stays 0 when the descriptor was never selected. Both cancelled flags below are then false,
    // and only queued requestors are aborted.
    int sres = 0;
    bool scheduled = false;
    // The read and write sides share one descriptor in the poll set, so the bit in either state is
    // enough to need a stop.
    if ((descP->readState | descP->writeState) & QSOCK_STATE_SELECTED) {
        // The call itself sits inside the assertion, so QSOCK_ASSERT must evaluate its argument in
        // every build; otherwise selection would go on and sres would stay 0.
        QSOCK_ASSERT((sres = qsock_select_stop(env, (QmbNifEvent)descP->sock, descP)) >= 0);
        // If the stop callback was already called within the select call, nothing is left to wait
        // for and the caller may go on to close. Otherwise it must have been scheduled, and the
        // descriptor has to stay open until it runs.
        if (!(sres & QMB_NIF_SELECT_STOP_CALLED)) {
            QSOCK_ASSERT((sres & QMB_NIF_SELECT_STOP_SCHEDULED) != 0);
            scheduled = true;
        }
    }
    QmbNifTerm sockRef = qnif_make_resource(env, descP);
    // Each direction is judged by its own bit. If sres holds only the write-cancelled bit, the
    // current writer and the connector are aborted, while the current reader and acceptor are
    // merely cleared.
    bool wCancelled = (sres & QMB_NIF_SELECT_WRITE_CANCELLED) != 0;
    bool rCancelled = (sres & QMB_NIF_SELECT_READ_CANCELLED) != 0;
    stop_kind(&qsock_writer, env, descP, sockRef, wCancelled);
    // A connect waits for writability, so it follows the write bit. It has no queue behind it,
    // which is why stop_kind does not serve here.
    if (descP->connectorP && wCancelled)
        qsock_stop_handle_current(env, "do_stop connector", descP, sockRef, &descP->connector);
    descP->connectorP = nullptr;
    stop_kind(&qsock_reader, env, descP, sockRef, rCancelled);
    stop_kind(&qsock_acceptor, env, descP, sockRef, rCancelled);
    return scheduled;
}

QmbNifTerm qssio_close(qnif_environment_t* env, QSockDescriptor* descP)
{
    if (!QSOCK_IS_OPEN(descP->readState))
        return qsock_make_error_closed(env);
    // Set before do_stop, because the stop callback looks at closerPid to choose between messaging
    // a closer and closing the socket by itself.
    descP->closerPid = qssio_self(env, "qnif_self(env, &self) != NULL");
    // The owner is already watched through ctrlMon, so a second monitor is made only for another
    // process. qssio_down relies on this: a dead closer matches either closerMon or ctrlMon.
    if (qnif_compare(descP->closerPid.pid, descP->ctrlPid.pid) != 0)
        qssio_monitor_or_abort(
            "MONP(\"qssio_close-check -> closer\", env, descP, &descP->closerPid, &descP->closerMon) == 0", env, descP,
            &descP->closerPid, &descP->closerMon);
    // qssio_fin_close demands this bit in readState, so it has to be set on the path that answers
    // plain ok as well as on the one that answers a reference.
    descP->readState |= QSOCK_STATE_CLOSING;
    descP->writeState |= QSOCK_STATE_CLOSING;
    if (!do_stop(env, descP))
        return qsock_atom_ok;
    // The reference must outlive this call, so it gets an environment of its own. A non-null
    // closeEnv also marks that the stop callback is still awaited; qssio_fin_close and qssio_down
    // both test it.
    descP->closeEnv = qsock_alloc_env("close");
    descP->closeRef = qnif_make_ref(descP->closeEnv);
    // The caller gets a copy made in its own environment, since the original belongs to closeEnv.
    return qsock_make_ok2(env, qnif_make_copy(env, descP->closeRef));
}

QmbNifTerm qssio_fin_close(qnif_environment_t* env, QSockDescriptor* descP)
{
    if (QSOCK_IS_CLOSED(descP->readState))
        return qsock_make_error_closed(env);
    QmbNifPid caller = qssio_self(env, "qnif_self(env, &self) != NULL");
    // Finalizing is refused without a close before it, from a process other than the closer, or
    // too early. For example, a closer that got {ok, CloseRef} and finalizes before the close
    // message still finds closeEnv set and raises the state error. Once qssio_stop has cleared
    // closeEnv the same call passes, even if the selected bit remains.
    bool selected = ((descP->readState | descP->writeState) & QSOCK_STATE_SELECTED) != 0;
    if (!(descP->readState & QSOCK_STATE_CLOSING) || (selected && descP->closeEnv != nullptr)
        || qnif_compare(caller.pid, descP->closerPid.pid) != 0)
        return qsock_raise_invalid(env, qsock_atom_state);
    // From here on the death of the closer or the owner must not start a second close, so both
    // pids are cleared and both monitors dropped before the descriptor is closed.
    qnif_set_pid_undefined(&descP->closerPid);
    qsock_demonitor("fin_close closer", env, descP, &descP->closerMon);
    qnif_set_pid_undefined(&descP->ctrlPid);
    qsock_demonitor("fin_close ctrl", env, descP, &descP->ctrlMon);
    // Taken out of the descriptor first, so that the field no longer names a handle that is about
    // to be closed; qssio_dtor asserts that it is invalid.
    int sendfileHandle = descP->sendfileHandle;
    descP->sendfileHandle = QSOCK_INVALID_HANDLE;
    // Blocking, so that a close with linger waits for the kernel.
    int flags = fcntl(descP->sock, F_GETFL);
    // If the flags could not be read they are left alone, and the close goes ahead in whatever
    // mode the socket has.
    if (flags >= 0)
        fcntl(descP->sock, F_SETFL, flags & ~O_NONBLOCK);
    // The error is kept in a local, so closing the sendfile handle next cannot disturb the answer.
    int err = qsock_close_socket(env, descP, true);
    if (sendfileHandle != QSOCK_INVALID_HANDLE)
        close(sendfileHandle);
    if (err == 0)
        return qsock_atom_ok;
    // EAGAIN from the close is answered as timeout instead of as an errno term.
    if (err == EAGAIN)
        return qsock_make_error(env, qsock_atom_timeout);
    return qsock_make_error_errno(env, err);
}

// Closes a socket nobody will finalize; a failure is only reported.
static void close_unattended(qnif_environment_t* env, QSockDescriptor* descP, const char* format, QmbNifTerm who)
{
    // The sendfile handle is not closed here, as qssio_fin_close does on its dirty scheduler; a
    // message defers that work.
    if (descP->sendfileHandle != QSOCK_INVALID_HANDLE)
        qsock_send_sendfile_deferred_close_msg(env, descP);
    // Copied beforehand for the warning, since a closed descriptor no longer holds its number in
    // sock.
    int fd = descP->sock;
    int err = qsock_close_socket(env, descP, false);
    // Every format passed in must take a term, an int, an int and a term, in this order.
    if (err != 0)
        qsock_warning_msg(format, who, fd, err, qsock_errno_to_term(env, err));
}

// Runs once the poll set has let go of the descriptor. It either hands the socket to the closer,
// who then calls qssio_fin_close, or closes it here when there is no closer.
void qssio_stop(qnif_environment_t* env, QSockDescriptor* descP)
{
    if (descP->dbg && descP->sendfileCountersP) {
        const QSockSendfileCounters* c = descP->sendfileCountersP;
        qsock_dbg_printf("UNIX-QSSIO", "[%d] stop: sendfile cnt %lu bytes %lu fails %lu\r\n", descP->sock,
            (unsigned long)c->cnt, (unsigned long)c->byteCnt, (unsigned long)c->fails);
    }
    // No closer means that the owner died without a close under way, or that the closer died while
    // this callback was pending; qssio_down clears closerPid in the second case.
    if (qnif_is_pid_undefined(&descP->closerPid)) {
        close_unattended(env, descP,
            "[UNIX-QSSIO] Failed closing socket without closer process: \r\n"
            "   Controlling Process: %T\r\n"
            "   Descriptor:          %d\r\n"
            "   Errno:               %d (%T)\r\n",
            descP->ctrlPid.pid);
        return;
    }
    qsock_send_close_msg(env, descP, &descP->closerPid);
    // A null closeEnv lets qssio_fin_close proceed. It also tells qssio_down that this callback
    // will not come again, so that a closer dying now has its socket closed there.
    descP->closeEnv = nullptr;
    // The old reference belonged to closeEnv and must not be used once that is given up.
    descP->closeRef = qsock_atom_undefined;
}

void qssio_down_ctrl(qnif_environment_t* env, QSockDescriptor* descP, const QmbNifPid* pid)
{
    // True means the poll set still holds the descriptor, so closing it now would be too early.
    if (do_stop(env, descP))
        return; // the stop callback closes, without a closer
    close_unattended(env, descP,
        "[UNIX-QSSIO] Failed closing socket for terminating owner process: \r\n"
        "   Owner Process:  %T\r\n"
        "   Descriptor:     %d\r\n"
        "   Errno:          %d (%T)\r\n",
        pid->pid);
}

// A dead reader, acceptor or writer: the next one becomes current, or the
// dead one leaves the queue.
static bool down_kind(const QSockQueueKind* kind, qnif_environment_t* env, QSockDescriptor* descP, const QmbNifPid* pid,
    const QmbNifMonitor* mon)
{
    // The result is true only when the current requestor died and no queued one took its place.
    // qssio_down uses that to decide whether accepting has ended.
    if (descP->*(kind->currentP) == nullptr)
        return false;
    QSockRequestor* cur = &(descP->*(kind->current));
    if (qsock_monitor_eq(&cur->mon, mon)) {
        // The monitor has just fired, so it is marked inactive and not demonitored.
        cur->mon.isActive = 0;
        if (!qsock_activate_next(kind, env, descP, qnif_make_resource(env, descP)))
            descP->*(kind->currentP) = nullptr;
        return descP->*(kind->currentP) == nullptr;
    }
    // Not the current requestor, so it can only be queued. There is no reference to match by,
    // hence the null; the pid alone identifies it.
    qsock_queue_unqueue(kind, env, descP, nullptr, pid);
    return false;
}

// The tests run from the most to the least far-reaching role: closer, owner, connector, then
// ordinary requestors. The closer comes first because it may also be the owner, and its death must
// then finish the close already begun instead of starting a new one.
void qssio_down(qnif_environment_t* env, QSockDescriptor* descP, const QmbNifPid* pid, const QmbNifMonitor* mon)
{
    if (!qnif_is_pid_undefined(&descP->closerPid) && qnif_compare(pid->pid, descP->closerPid.pid) == 0) {
        qnif_set_pid_undefined(&descP->closerPid);
        if (qsock_monitor_eq(&descP->closerMon, mon)) {
            descP->closerMon.isActive = 0;
        } else {
            // The closer has no monitor of its own only when it is the owner, so the monitor that
            // fired must be ctrlMon, and the owner is gone too.
            QSOCK_ASSERT(qsock_monitor_eq(&descP->ctrlMon, mon));
            descP->ctrlMon.isActive = 0;
            qnif_set_pid_undefined(&descP->ctrlPid);
        }
        // The close message will never be sent, so its environment is freed here. With closerPid
        // cleared above, qssio_stop takes its path without a closer.
        if (descP->closeEnv) {
            // The stop callback has not run yet; it closes the socket.
            qnif_free_env(descP->closeEnv);
            descP->closeEnv = nullptr;
            descP->closeRef = qsock_atom_undefined;
        } else {
            close_unattended(env, descP,
                "[UNIX-QSSIO] Failed closing socket for terminating closer process: \r\n"
                "   Closer Process: %T\r\n"
                "   Descriptor:     %d\r\n"
                "   Errno:          %d (%T)\r\n",
                pid->pid);
        }
        return;
    }
    if (qsock_monitor_eq(&descP->ctrlMon, mon)) {
        descP->ctrlMon.isActive = 0;
        qnif_set_pid_undefined(&descP->ctrlPid);
        // When a close is already under way, its closer is another process and remains responsible
        // for it.
        if (!QSOCK_IS_OPEN(descP->readState))
            return;
        qssio_down_ctrl(env, descP, pid);
        // Marked in both directions whether the socket has just been closed or still waits for the
        // stop callback.
        descP->readState |= QSOCK_STATE_CLOSING;
        descP->writeState |= QSOCK_STATE_CLOSING;
        return;
    }
    // A dead connector has no successor, so the connecting bit is dropped at once and another
    // connect can be tried.
    if (descP->connectorP && qsock_monitor_eq(&descP->connector.mon, mon)) {
        descP->connector.mon.isActive = 0;
        qsock_requestor_release("down connector", env, descP, &descP->connector);
        descP->connectorP = nullptr;
        descP->writeState &= ~QSOCK_STATE_CONNECTING;
        return;
    }
    if (QSOCK_IS_CLOSED(descP->readState))
        return;
    // One process may wait in several roles, so all three kinds are tried. Only accepting has a
    // state bit to clear when its last requestor goes.
    down_kind(&qsock_reader, env, descP, pid, mon);
    if (down_kind(&qsock_acceptor, env, descP, pid, mon))
        descP->readState &= ~QSOCK_STATE_ACCEPTING;
    down_kind(&qsock_writer, env, descP, pid, mon);
}

void qssio_dtor(qnif_environment_t* env, QSockDescriptor* descP)
{
    (void)env;
    // A selected descriptor must have gone through the stop callback and a close before
    // destruction; closing it here could leave the poll set with a stale descriptor.
    if ((descP->readState | descP->writeState) & QSOCK_STATE_SELECTED) {
        QSOCK_ASSERT(QSOCK_IS_CLOSED(descP->readState));
        QSOCK_ASSERT(QSOCK_IS_CLOSED(descP->writeState));
        QSOCK_ASSERT(descP->sock == QSOCK_INVALID_SOCKET);
    } else if (descP->sock != QSOCK_INVALID_SOCKET) {
        // Never selected and never closed: dropped without a close. The
        // counters and the registry still count it.
        qsock_dec_socket(descP->domain, descP->type, descP->protocol);
        close(descP->sock);
        descP->sock = QSOCK_INVALID_SOCKET;
    }
    if (qssio_dbg)
        qsock_dbg_printf("UNIX-QSSIO", "dtor of socket\r\n");
    // Set on both sides even when the socket was closed properly, and the pattern is overwritten,
    // so later checks can recognize a dead descriptor.
    descP->readState |= QSOCK_STATE_DTOR | QSOCK_STATE_CLOSED;
    descP->writeState |= QSOCK_STATE_DTOR | QSOCK_STATE_CLOSED;
    descP->pattern = QSOCK_PATTERN_DEAD;
    if (descP->buf.data) {
        qnif_release_binary(&descP->buf);
        descP->buf.data = nullptr;
    }
    // Each pointer is cleared after its environment is freed, so the descriptor keeps no dangling
    // reference.
    qsock_free_env("dtor reader", descP->currentReader.env);
    descP->currentReader.env = nullptr;
    qsock_free_env("dtor writer", descP->currentWriter.env);
    descP->currentWriter.env = nullptr;
    qsock_free_env("dtor acceptor", descP->currentAcceptor.env);
    descP->currentAcceptor.env = nullptr;
    qsock_free_env("dtor connector", descP->connector.env);
    descP->connector.env = nullptr;
    qsock_free_request_queue(&descP->readersQ);
    qsock_free_request_queue(&descP->writersQ);
    qsock_free_request_queue(&descP->acceptorsQ);
    // Whoever closed the socket must have disposed of the sendfile handle as well; nothing here
    // would close it.
    QSOCK_ASSERT(descP->sendfileHandle == QSOCK_INVALID_HANDLE);
    qnif_free(descP->sendfileCountersP);
    descP->sendfileCountersP = nullptr;
}

// ---------------------------------------------------------------------------
// Cancel

static QmbNifTerm cancel_current(const QSockQueueKind* kind, const char* text, qnif_environment_t* env,
    QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm opRef)
{
    // Must come before qsock_activate_next, which reuses the same current slot for the next
    // requestor and its monitor.
    qssio_demonitor_or_abort(text, env, descP, &(descP->*(kind->current)).mon);
    QmbNifTerm res
        = kind->read ? qsock_cancel_read_select(env, descP, opRef) : qsock_cancel_write_select(env, descP, opRef);
    // The answer stays that of the cancelled select, whether or not a queued requestor takes over.
    // With none left, the kind becomes idle.
    if (!qsock_activate_next(kind, env, descP, sockRef)) {
        descP->*(kind->currentP) = nullptr;
        if (kind == &qsock_acceptor)
            descP->readState &= ~QSOCK_STATE_ACCEPTING;
    }
    return res;
}

static QmbNifTerm cancel_kind(const QSockQueueKind* kind, const char* text, qnif_environment_t* env,
    QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm opRef)
{
    if (!QSOCK_IS_OPEN(descP->*(kind->state)))
        return qsock_make_error_closed(env);
    // Without a current requestor the queue is taken to be empty too, so it is not searched.
    if (descP->*(kind->currentP) == nullptr)
        return qsock_atom_not_found;
    QmbNifPid caller = qssio_self(env, "qnif_self(env, &self) != NULL");
    QSockRequestor* cur = &(descP->*(kind->current));
    // A queued request has no select to cancel, so removing it is enough. Both the reference and
    // the caller must match, which keeps one process from cancelling another's request.
    if (qnif_compare(caller.pid, cur->pid.pid) != 0)
        return qsock_queue_unqueue(kind, env, descP, &opRef, &caller) ? qsock_atom_ok : qsock_atom_not_found;
    // The caller is the current requestor but names another request, such as one that has already
    // finished; the current one is left untouched.
    if (qnif_compare(opRef, cur->ref) != 0)
        return qsock_atom_not_found;
    return cancel_current(kind, text, env, descP, sockRef, opRef);
}

QmbNifTerm qssio_cancel_accept(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm opRef)
{
    return cancel_kind(&qsock_acceptor,
        "DEMONP(\"qssio_cancel_accept_current -> current acceptor\", env, descP, "
        "&descP->currentAcceptor.mon) == 0",
        env, descP, sockRef, opRef);
}

QmbNifTerm qssio_cancel_send(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm opRef)
{
    return cancel_kind(&qsock_writer,
        "DEMONP(\"qssio_cancel_send_current -> current writer\", env, descP, "
        "&descP->currentWriter.mon) == 0",
        env, descP, sockRef, opRef);
}

QmbNifTerm qssio_cancel_recv(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm opRef)
{
    return cancel_kind(&qsock_reader,
        "DEMONP(\"qssio_cancel_recv_current -> current reader\", env, descP, "
        "&descP->currentReader.mon) == 0",
        env, descP, sockRef, opRef);
}

// Kept apart from cancel_kind because a connect has a single requestor and no queue. Not found is
// also answered differently here, as an error and not as the bare atom.
QmbNifTerm qssio_cancel_connect(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm opRef)
{
    if (!QSOCK_IS_OPEN(descP->writeState))
        return qsock_make_error_closed(env);
    QmbNifPid caller = qssio_self(env, "qnif_self(env, &self) != NULL");
    if (descP->connectorP == nullptr || qnif_compare(caller.pid, descP->connector.pid.pid) != 0
        || qnif_compare(opRef, descP->connector.ref) != 0)
        return qsock_make_error(env, qsock_atom_not_found);
    // A pending connect is selected for write, so that is the select to cancel, before the
    // requestor is released.
    QmbNifTerm res = qsock_cancel_write_select(env, descP, opRef);
    qsock_requestor_release("cancel connect", env, descP, &descP->connector);
    descP->connectorP = nullptr;
    descP->writeState &= ~QSOCK_STATE_CONNECTING;
    return res;
}

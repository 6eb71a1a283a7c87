// The socket descriptor and the helpers every back end uses on it:
// environments, monitors, the waiter queues and activate-next, the select
// wrappers, the messages to waiters, closer, owner and registry, the
// counters and the common close (prim_socket_nif.h).
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "nifs/common/prim_socket_nif.h"
#include "sys/posix/qrts_errno_id.h"

// ---------------------------------------------------------------------------
// Environments

qnif_environment_t* qsock_alloc_env(const char* label)
{
    (void)label;
    // Running out of memory ends in the assertion, so the callers here use the result without a
    // null check.
    qnif_environment_t* env = qnif_alloc_env();
    QSOCK_ASSERT(env != NULL);
    return env;
}

void qsock_free_env(const char* label, qnif_environment_t* env)
{
    (void)label;
    // Null is accepted, so a release path can pass an environment that a send has already consumed
    // and reset.
    if (env)
        qnif_free_env(env);
}

void qsock_clear_env(const char* label, qnif_environment_t* env)
{
    (void)label;
    if (env)
        qnif_clear_env(env);
}

// ---------------------------------------------------------------------------
// Descriptor

void qsock_requestor_init(QSockRequestor* reqP)
{
    // The undefined pid and atom need not be zero, so zeroed memory still has to pass through here
    // before it counts as an empty requestor.
    qnif_set_pid_undefined(&reqP->pid);
    qsock_monitor_init(&reqP->mon);
    reqP->env = nullptr;
    reqP->ref = qsock_atom_undefined;
    reqP->dataP = nullptr;
}

// Clears the flag alone; mon keeps its old bytes, which is why the functions that read mon test
// isActive first.
void qsock_monitor_init(QSockMonitor* monP) { monP->isActive = 0; }

// Gives a descriptor with its two mutexes, a meta environment, no waiters and default sizes.
// domain, type and protocol stay 0 here, yet qsock_close_socket picks the counters to lower from
// them, so they must be set to what qsock_inc_socket was given.
QSockDescriptor* qsock_alloc_descriptor(int fd)
{
    QSockDescriptor* descP;
    // The allocation sits inside the assertion, so QSOCK_ASSERT has to evaluate its argument in
    // each build.
    QSOCK_ASSERT((descP = (QSockDescriptor*)qnif_alloc_resource(qsocks, sizeof(QSockDescriptor))) != NULL);
    // Zeroing first gives empty queues, a null closeEnv and cleared state bits; the lines below
    // then set what must not be zero.
    memset(descP, 0, sizeof *descP);
    descP->pattern = QSOCK_PATTERN_ALIVE;
    descP->writeMtx = qsock_mutex_create("qsock.w", fd);
    qsock_requestor_init(&descP->currentWriter);
    descP->sendfileHandle = QSOCK_INVALID_HANDLE;
    qsock_requestor_init(&descP->connector);
    descP->wCtrlSz = 1024;
    descP->metaEnv = qsock_alloc_env("alloc_descriptor - meta-env");
    descP->metaRef = qsock_atom_undefined;
    descP->readMtx = qsock_mutex_create("qsock.r", fd);
    qsock_requestor_init(&descP->currentReader);
    qsock_requestor_init(&descP->currentAcceptor);
    // The buffer defaults 8192 and 1024 are repeated in set_rcvbuf and qsock_setopt_kiv, where the
    // default is decoded, so they have to change together.
    descP->rBufSz = 8192;
    descP->rCtrlSz = 1024;
    qnif_set_pid_undefined(&descP->closerPid);
    qsock_monitor_init(&descP->closerMon);
    descP->closeRef = qsock_atom_undefined;
    qnif_set_pid_undefined(&descP->ctrlPid);
    qsock_monitor_init(&descP->ctrlMon);
    descP->sock = fd;
    descP->origFD = -1;
    descP->closeOnClose = 1;
    descP->useReg = 1;
    return descP;
}

// Releases the mutexes and environments and nulls each pointer, so a second call does nothing. It
// leaves the waiter queues and the file descriptor alone; these have to be dealt with earlier.
void qsock_dealloc_descriptor(qnif_environment_t* env, QSockDescriptor* descP)
{
    (void)env;
    if (descP->writeMtx) {
        qnif_mutex_destroy(descP->writeMtx);
        descP->writeMtx = nullptr;
    }
    if (descP->readMtx) {
        qnif_mutex_destroy(descP->readMtx);
        descP->readMtx = nullptr;
    }
    if (descP->closeEnv) {
        qnif_free_env(descP->closeEnv);
        descP->closeEnv = nullptr;
    }
    if (descP->metaEnv) {
        qnif_free_env(descP->metaEnv);
        descP->metaEnv = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Monitors

int qsock_monitor(
    const char* label, qnif_environment_t* env, QSockDescriptor* descP, const QmbNifPid* pid, QSockMonitor* monP)
{
    int res = qnif_monitor_process(env, descP, pid, &monP->mon);
    // A nonzero result means there is no monitor. With the flag cleared, a later qsock_demonitor
    // returns 1 and leaves mon unread.
    monP->isActive = res == 0;
    if (res != 0)
        QSOCK_DBG(descP, "[%d] %s: monitor %T failed: %d\r\n", descP->sock, label, pid->pid, res);
    return res;
}

// Returns 1 when no monitor was active, otherwise the result of qnif_demonitor_process. The flag
// drops even if that call fails, so the same monitor is not released twice.
int qsock_demonitor(const char* label, qnif_environment_t* env, QSockDescriptor* descP, QSockMonitor* monP)
{
    (void)label;
    if (!monP->isActive)
        return 1;
    int res = qnif_demonitor_process(env, descP, &monP->mon);
    monP->isActive = 0;
    return res;
}

QmbNifTerm qsock_make_monitor_term(qnif_environment_t* env, const QSockMonitor* monP)
{
    return monP->isActive ? qnif_make_monitor_term(env, &monP->mon) : qsock_atom_undefined;
}

bool qsock_monitor_eq(const QSockMonitor* monP, const QmbNifMonitor* otherMon)
{
    // An inactive monitor equals nothing, even if the bytes left in mon happen to match.
    return monP->isActive && qnif_compare_monitors(&monP->mon, otherMon) == 0;
}

// ---------------------------------------------------------------------------
// Queues

const QSockQueueKind qsock_acceptor = { "acceptor", &QSockDescriptor::acceptorsQ, &QSockDescriptor::currentAcceptor,
    &QSockDescriptor::currentAcceptorP, &QSockDescriptor::readState, true };
// The member pointers let one set of queue functions serve the three kinds: they choose the queue,
// the current slot and the state word, and the last field chooses read or write selection.
// Acceptors and readers share readState, writers use writeState.
const QSockQueueKind qsock_writer = { "writer", &QSockDescriptor::writersQ, &QSockDescriptor::currentWriter,
    &QSockDescriptor::currentWriterP, &QSockDescriptor::writeState, false };
const QSockQueueKind qsock_reader = { "reader", &QSockDescriptor::readersQ, &QSockDescriptor::currentReader,
    &QSockDescriptor::currentReaderP, &QSockDescriptor::readState, true };

// Appends a waiter at the tail. The element owns its monitor and an environment of its own, into
// which ref is copied because the caller's term lives only as long as the caller's environment.
void qsock_queue_push(const QSockQueueKind* kind, qnif_environment_t* env, QSockDescriptor* descP, const QmbNifPid* pid,
    QmbNifTerm ref, void* dataP)
{
    QSockRequestQueueElement* e;
    QSOCK_ASSERT((e = (QSockRequestQueueElement*)qnif_alloc(sizeof(QSockRequestQueueElement))) != NULL);
    QSockRequestor* reqP = &e->data;
    reqP->pid = *pid;
    reqP->dataP = dataP;
    // Without a monitor no down callback would report the death of this waiter, so failure here is
    // fatal rather than returned.
    if (qsock_monitor(kind->name, env, descP, pid, &reqP->mon) != 0)
        qsock_abort(
            "MONP(\"qsock_queue_push -> request\", env, descP, &pid, &reqP->mon) == 0", __func__, __FILE__, __LINE__);
    reqP->env = qsock_alloc_env("queue push");
    reqP->ref = qnif_make_copy(reqP->env, ref);
    e->next = nullptr;
    // A null last stands for an empty queue, so code that removes the final element must reset
    // last together with first.
    QSockRequestQueue* q = &(descP->*(kind->queue));
    if (q->last)
        q->last->next = e;
    else
        q->first = e;
    q->last = e;
}

// Moves the head of the queue into *reqP, which then owns its environment and monitor. The
// environment *reqP held before is freed first, so *reqP must have been initialised; a monitor it
// held is overwritten, so the caller has to demonitor beforehand if that matters.
bool qsock_requestor_pop(QSockRequestQueue* q, QSockRequestor* reqP)
{
    qsock_free_env("requestor_pop", reqP->env);
    reqP->env = nullptr;
    QSockRequestQueueElement* e = q->first;
    if (e == nullptr) {
        // On an empty queue the slot becomes an empty requestor instead of keeping the previous
        // waiter's pid and a reference whose environment is gone.
        qsock_requestor_init(reqP);
        return false;
    }
    q->first = e->next;
    if (q->first == nullptr)
        q->last = nullptr;
    *reqP = e->data;
    // Frees just the element; the environment inside it now belongs to *reqP.
    qnif_free(e);
    return true;
}

bool qsock_queue_pop(const QSockQueueKind* kind, qnif_environment_t* env, QSockDescriptor* descP, QSockRequestor* reqP)
{
    (void)env;
    return qsock_requestor_pop(&(descP->*(kind->queue)), reqP);
}

// Matches by pid whatever reference the process queued with. The current requestor lives in its
// own slot, not in the queue, so it is not found here.
bool qsock_queue_search4pid(
    const QSockQueueKind* kind, qnif_environment_t* env, QSockDescriptor* descP, const QmbNifPid* pid)
{
    (void)env;
    for (QSockRequestQueueElement* e = (descP->*(kind->queue)).first; e; e = e->next)
        if (qnif_compare(e->data.pid.pid, pid->pid) == 0)
            return true;
    return false;
}

// Removes the first entry of pid. With refP given, that entry must carry the same reference; if it
// differs the result is false and later entries are not looked at. A null refP accepts whatever
// reference it has.
bool qsock_queue_unqueue(const QSockQueueKind* kind, qnif_environment_t* env, QSockDescriptor* descP,
    const QmbNifTerm* refP, const QmbNifPid* pid)
{
    QSockRequestQueue* q = &(descP->*(kind->queue));
    QSockRequestQueueElement *prev = nullptr, *e = q->first;
    while (e && qnif_compare(e->data.pid.pid, pid->pid) != 0) {
        prev = e;
        e = e->next;
    }
    if (e == nullptr || (refP && qnif_compare(e->data.ref, *refP) != 0))
        return false;
    if (prev)
        prev->next = e->next;
    else
        q->first = e->next;
    // When the tail goes, its predecessor becomes the tail. For a queue of one, prev is null, so
    // first and last both end up null.
    if (q->last == e)
        q->last = prev;
    // The monitor is stored in the element, so it has to be released before the element is freed.
    qsock_demonitor("unqueue", env, descP, &e->data.mon);
    qsock_clear_env("unqueue", e->data.env);
    qsock_free_env("unqueue", e->data.env);
    qnif_free(e);
    return true;
}

// Pops waiters into the current slot until a select succeeds for one. True means that the slot
// holds a waiter now selected for; false means that the queue ran dry and the slot was reset.
bool qsock_activate_next(
    const QSockQueueKind* kind, qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef)
{
    QSockRequestor* reqP = &(descP->*(kind->current));
    for (;;) {
        if (!qsock_requestor_pop(&(descP->*(kind->queue)), reqP))
            return false;
        int res = kind->read ? qsock_select_read(env, descP->sock, descP, &reqP->pid, sockRef, reqP->ref)
                             : qsock_select_write(env, descP->sock, descP, &reqP->pid, sockRef, reqP->ref);
        // A negative result is a failure and sends this waiter an abort with {select_failed, Res},
        // such as {select_failed, -1}; the loop then tries the next one. Zero and above count as
        // selected.
        if (res >= 0) {
            descP->*(kind->state) |= QSOCK_STATE_SELECTED;
            return true;
        }
        // The monitor stays: the down callback finds nothing to do for it.
        qsock_send_abort_msg(
            env, descP, sockRef, reqP, qnif_make_tuple(env, 2, qsock_atom_select_failed, qnif_make_int(env, res)));
    }
}

void qsock_abort_queue(
    const QSockQueueKind* kind, qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm reason)
{
    QSockRequestor req;
    qsock_requestor_init(&req);
    // Each abort message consumes the environment of req and nulls it, so the next pop has nothing
    // left to free.
    while (qsock_requestor_pop(&(descP->*(kind->queue)), &req)) {
        qsock_send_abort_msg(env, descP, sockRef, &req, reason);
        // The assertion carries the demonitor call as well as the check. An active monitor is
        // expected, since qsock_queue_push lets no element in without one.
        QSOCK_ASSERT(qsock_demonitor("abort queue", env, descP, &req.mon) == 0);
    }
}

// Drops the waiters silently: no abort message is sent and no monitor is released, unlike in
// qsock_abort_queue and qsock_inform_waiting_procs.
void qsock_free_request_queue(QSockRequestQueue* q)
{
    while (q->first) {
        QSockRequestQueueElement* e = q->first;
        q->first = e->next;
        qsock_free_env("free_request_queue", e->data.env);
        qnif_free(e);
    }
    q->last = nullptr;
}

// Empties a requestor whose operation is over, without telling its process. The reference lives in
// the environment, so it is replaced by the undefined atom once that environment is freed.
void qsock_requestor_release(const char* label, qnif_environment_t* env, QSockDescriptor* descP, QSockRequestor* reqP)
{
    reqP->dataP = nullptr;
    qnif_set_pid_undefined(&reqP->pid);
    qsock_demonitor(label, env, descP, &reqP->mon);
    qsock_clear_env(label, reqP->env);
    qsock_free_env(label, reqP->env);
    reqP->env = nullptr;
    reqP->ref = qsock_atom_undefined;
}

void qsock_stop_handle_current(
    qnif_environment_t* env, const char* label, QSockDescriptor* descP, QmbNifTerm sockRef, QSockRequestor* reqP)
{
    // The message needs the pid and the reference, so both are reset only after the send. The send
    // also frees the environment and nulls reqP->env.
    qsock_demonitor(label, env, descP, &reqP->mon);
    qsock_send_abort_msg(env, descP, sockRef, reqP, qsock_atom_closed);
    qnif_set_pid_undefined(&reqP->pid);
    reqP->ref = qsock_atom_undefined;
}

void qsock_inform_waiting_procs(qnif_environment_t* env, const char* label, QSockDescriptor* descP, QmbNifTerm sockRef,
    QSockRequestQueue* q, QmbNifTerm reason)
{
    QSockRequestQueueElement* e = q->first;
    while (e) {
        // Read before the element is freed below. The order within the loop matters too: the
        // message and the demonitor both use data inside the element.
        QSockRequestQueueElement* next = e->next;
        qsock_send_abort_msg(env, descP, sockRef, &e->data, reason);
        qsock_demonitor(label, env, descP, &e->data.mon);
        qnif_free(e);
        e = next;
    }
    q->first = q->last = nullptr;
}

// ---------------------------------------------------------------------------
// Selection

static int select_custom(qnif_environment_t* env, int fd, int mode, QSockDescriptor* descP, const QmbNifPid* pid,
    QmbNifTerm sockRef, QmbNifTerm selectRef)
{
    // Readiness is reported as {$socket, Socket, select, Ref}, the same shape as the abort and
    // close messages, so a waiter can match on one form and tell them apart by the tag.
    QmbNifTerm msg = qsock_mk_socket_msg(env, sockRef, qsock_atom_select, selectRef);
    return qnif_select_x(env, fd, mode | QMB_NIF_SELECT_CUSTOM_MSG, descP, pid, msg, nullptr);
}

int qsock_select_read(qnif_environment_t* env, int fd, QSockDescriptor* descP, const QmbNifPid* pid, QmbNifTerm sockRef,
    QmbNifTerm selectRef)
{
    return select_custom(env, fd, QMB_NIF_SELECT_READ, descP, pid, sockRef, selectRef);
}

int qsock_select_write(qnif_environment_t* env, int fd, QSockDescriptor* descP, const QmbNifPid* pid,
    QmbNifTerm sockRef, QmbNifTerm selectRef)
{
    return select_custom(env, fd, QMB_NIF_SELECT_WRITE, descP, pid, sockRef, selectRef);
}

int qsock_select_stop(qnif_environment_t* env, int fd, QSockDescriptor* descP)
{
    // Stop and cancel concern the descriptor rather than one waiter, so they pass a null pid and
    // the undefined atom as reference.
    return qnif_select(env, fd, QMB_NIF_SELECT_STOP, descP, nullptr, qsock_atom_undefined);
}

int qsock_select_cancel(qnif_environment_t* env, int fd, int mode, QSockDescriptor* descP)
{
    return qnif_select(env, fd, mode | QMB_NIF_SELECT_CANCEL, descP, nullptr, qsock_atom_undefined);
}

static QmbNifTerm cancel_select(qnif_environment_t* env, QSockDescriptor* descP, int mode, int cancelled)
{
    int res = qsock_select_cancel(env, descP->sock, mode, descP);
    // There are three outcomes: a negative result means that no select was found, the cancelled
    // bit of this mode means that it was withdrawn in time, and anything else means that the
    // select message is already on its way.
    if (res < 0)
        return qsock_atom_not_found;
    return (res & cancelled) ? qsock_atom_ok : qsock_atom_select_sent;
}

QmbNifTerm qsock_cancel_read_select(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm opRef)
{
    (void)opRef;
    return cancel_select(env, descP, QMB_NIF_SELECT_READ, QMB_NIF_SELECT_READ_CANCELLED);
}

QmbNifTerm qsock_cancel_write_select(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm opRef)
{
    (void)opRef;
    return cancel_select(env, descP, QMB_NIF_SELECT_WRITE, QMB_NIF_SELECT_WRITE_CANCELLED);
}

// ---------------------------------------------------------------------------
// Messages

QmbNifTerm qsock_mk_socket(qnif_environment_t* env, QmbNifTerm sockRef)
{
    return qnif_make_tuple(env, 2, qsock_atom_dollar_socket, sockRef);
}

QmbNifTerm qsock_mk_socket_msg(qnif_environment_t* env, QmbNifTerm sockRef, QmbNifTerm tag, QmbNifTerm info)
{
    // The socket itself is the pair {$socket, SockRef}, so a message has the form {$socket,
    // {$socket, SockRef}, Tag, Info}. The terms passed in must belong to env.
    return qnif_make_tuple(env, 4, qsock_atom_dollar_socket, qsock_mk_socket(env, sockRef), tag, info);
}

// Takes over msgEnv and frees it whether or not the send succeeds, so the caller must drop its
// pointer and every term made there. With a null msgEnv, msg is a term of env and nothing is
// freed.
bool qsock_send_msg(qnif_environment_t* env, const QmbNifPid* pid, QmbNifTerm msg, qnif_environment_t* msgEnv)
{
    int ok = qnif_send(env, pid, msgEnv, msg);
    if (msgEnv)
        qnif_free_env(msgEnv);
    return ok != 0;
}

// Sends {$socket, Socket, abort, {Ref, Reason}} to the requestor. reqP->env must be live on entry,
// as the message is built in it, and is spent on return.
void qsock_send_abort_msg(
    qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QSockRequestor* reqP, QmbNifTerm reason)
{
    // Built in the requestor's environment, which owns its reference; the
    // socket reference and the reason are copied there.
    qnif_environment_t* msgEnv = reqP->env;
    QmbNifTerm info = qnif_make_tuple(msgEnv, 2, reqP->ref, qnif_make_copy(msgEnv, reason));
    QmbNifTerm msg = qsock_mk_socket_msg(msgEnv, qnif_make_copy(msgEnv, sockRef), qsock_atom_abort, info);
    if (!qsock_send_msg(env, &reqP->pid, msg, msgEnv))
        QSOCK_DBG(descP, "[%d] qsock_send_abort_msg: failed sending abort to %T\r\n", descP->sock, reqP->pid.pid);
    // The send has freed this environment; left in place, the pointer would be freed again by the
    // next pop or release. reqP->ref pointed into it and must not be read any more.
    reqP->env = nullptr;
}

// For a process without a requestor record: the info is the bare reason instead of {Ref, Reason},
// and the message is built in env, so reason and sockRef must be terms of env.
void qsock_send_simple_abort_msg(
    qnif_environment_t* env, QSockDescriptor* descP, const QmbNifPid* pid, QmbNifTerm sockRef, QmbNifTerm reason)
{
    QmbNifTerm msg = qsock_mk_socket_msg(env, sockRef, qsock_atom_abort, reason);
    if (!qsock_send_msg(env, pid, msg, nullptr))
        QSOCK_DBG(descP, "[%d] qsock_send_simple_abort_msg: failed sending to %T\r\n", descP->sock, pid->pid);
}

void qsock_send_close_msg(qnif_environment_t* env, QSockDescriptor* descP, const QmbNifPid* pid)
{
    // closeRef is used without a copy, so it has to live in closeEnv. The send frees closeEnv,
    // after which neither the environment nor closeRef may be used or freed again.
    qnif_environment_t* msgEnv = descP->closeEnv;
    QmbNifTerm msg = qsock_mk_socket_msg(msgEnv, qnif_make_resource(msgEnv, descP), qsock_atom_close, descP->closeRef);
    if (!qsock_send_msg(env, pid, msg, msgEnv))
        QSOCK_DBG(descP, "[%d] qsock_send_close_msg: failed sending to %T\r\n", descP->sock, pid->pid);
}

void qsock_send_wrap_msg(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm counterAtom)
{
    QmbNifTerm msg = qsock_mk_socket_msg(env, sockRef, qsock_atom_counter_wrap, counterAtom);
    if (!qsock_send_msg(env, &descP->ctrlPid, msg, nullptr))
        QSOCK_DBG(descP, "[%d] qsock_send_wrap_msg: failed sending to %T\r\n", descP->sock, descP->ctrlPid.pid);
}

// Built in an environment of its own: the close and the callbacks that
// send these run on dirty schedulers and in process-independent
// environments too.
static bool send_registry(qnif_environment_t* env, QmbNifTerm tag, QmbNifTerm sockRef)
{
    qnif_environment_t* msgEnv = qsock_alloc_env("registry message");
    // Registry messages are three-tuples, {$socket, Tag, {$socket, SockRef}}, one element shorter
    // than those to waiters. The socket reference is copied because it may come from another
    // environment.
    QmbNifTerm msg = qnif_make_tuple(
        msgEnv, 3, qsock_atom_dollar_socket, tag, qsock_mk_socket(msgEnv, qnif_make_copy(msgEnv, sockRef)));
    return qsock_send_msg(env, &qsock_data.regPid, msg, msgEnv);
}

void qsock_send_reg_add_msg(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef)
{
    if (!send_registry(env, qsock_atom_add, sockRef))
        QSOCK_DBG(descP, "[%d] qsock_send_reg_add_msg: failed sending to the registry\r\n", descP->sock);
}

void qsock_send_reg_del_msg(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef)
{
    if (!send_registry(env, qsock_atom_del, sockRef))
        QSOCK_DBG(descP, "[%d] qsock_send_reg_del_msg: failed sending to the registry\r\n", descP->sock);
}

void qsock_send_sendfile_deferred_close_msg(qnif_environment_t* env, QSockDescriptor* descP)
{
    // Failure is fatal here, while the add and del messages are only logged when they fail.
    if (!send_registry(env, qsock_atom_sendfile_deferred_close, qnif_make_resource(env, descP)))
        qsock_abort("qsock_send_msg(env, pid, msg, NULL)", __func__, __FILE__, __LINE__);
}

// ---------------------------------------------------------------------------
// Counters

bool qsock_cnt_inc(QSockCounter* cntP, QSockCounter inc)
{
    QSockCounter before = *cntP;
    *cntP = before + inc;
    // A sum below the old value shows that the counter wrapped: at its maximum, adding 1 gives 0.
    // The wrapped value is kept and counting goes on from there.
    return *cntP < before;
}

// Stops at zero instead of wrapping: 5 less 3 gives 2, while 3 less 5 gives 0.
void qsock_cnt_dec(QSockCounter* cntP, QSockCounter dec) { *cntP = *cntP > dec ? *cntP - dec : 0; }

void qsock_count(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QSockCounter* cntP,
    QSockCounter inc, QmbNifTerm counterAtom)
{
    // The owner hears of a wrap once per wrap, from the increment that caused it.
    if (qsock_cnt_inc(cntP, inc))
        qsock_send_wrap_msg(env, descP, sockRef, counterAtom);
}

// The global counters of a socket's domain, type and protocol.
static void socket_counters(int domain, int type, int protocol, QSockCounter* out[4])
{
    // Fills all four slots, with null where no counter exists for a value, so callers test each
    // one. AF_INET, SOCK_STREAM and protocol 6 select the socket, inet, stream and TCP counters;
    // protocol 0 counts as IP.
    QSockData* d = &qsock_data;
    out[0] = &d->numSockets;
    out[1] = domain == AF_LOCAL ? &d->numDomainLocal
        : domain == AF_INET     ? &d->numDomainInet
        : domain == AF_INET6    ? &d->numDomainInet6
                                : nullptr;
    out[2] = type == SOCK_STREAM ? &d->numTypeStreams
        : type == SOCK_DGRAM     ? &d->numTypeDGrams
        : type == SOCK_SEQPACKET ? &d->numTypeSeqPkgs
                                 : nullptr;
    out[3] = protocol == 0 ? &d->numProtoIP
        : protocol == 6    ? &d->numProtoTCP
        : protocol == 17   ? &d->numProtoUDP
                           : nullptr;
}

void qsock_inc_socket(int domain, int type, int protocol)
{
    QSockCounter* c[4];
    socket_counters(domain, type, protocol, c);
    for (QSockCounter* p : c)
        if (p)
            qsock_cnt_inc(p, 1);
}

void qsock_dec_socket(int domain, int type, int protocol)
{
    QSockCounter* c[4];
    socket_counters(domain, type, protocol, c);
    // Several sockets share these counters and the socket's own mutexes do not cover them, so the
    // read and the write are made under cntMtx.
    qnif_mutex_lock(qsock_data.cntMtx);
    for (QSockCounter* p : c)
        if (p)
            qsock_cnt_dec(p, 1);
    qnif_mutex_unlock(qsock_data.cntMtx);
}

// ---------------------------------------------------------------------------
// Open and option helpers

bool qsock_open_is_debug(qnif_environment_t* env, QmbNifTerm eopts, int dflt)
{
    return qsock_get_bool_from_map(env, eopts, qsock_atom_debug, dflt != 0);
}

bool qsock_open_use_registry(qnif_environment_t* env, QmbNifTerm eopts, int dflt)
{
    return qsock_get_bool_from_map(env, eopts, qsock_atom_use_registry, dflt != 0);
}

// Linux reports a socket's protocol and domain as options.
bool qsock_open_which_protocol(int fd, int* protocolP)
{
    // Asking the kernel covers a descriptor that was opened elsewhere, whose protocol is not known
    // from any arguments.
    return qsock_getopt_int(fd, SOL_SOCKET, SO_PROTOCOL, protocolP);
}

bool qsock_open_which_domain(int fd, int* domainP) { return qsock_getopt_int(fd, SOL_SOCKET, SO_DOMAIN, domainP); }

// On failure *valP keeps its old value and errno is left for the caller to read.
bool qsock_getopt_int(int fd, int level, int opt, int* valP)
{
    int v = 0;
    socklen_t len = sizeof v;
    if (getsockopt(fd, level, opt, &v, &len) != 0)
        return false;
    *valP = v;
    return true;
}

// ---------------------------------------------------------------------------
// Close

int qsock_close_socket(qnif_environment_t* env, QSockDescriptor* descP, bool unlock)
{
    // Marks the descriptor closed, then closes the file descriptor and returns 0 or the errno.
    // With unlock set, both mutexes must be held on entry and are held again on return, but they
    // are free during the close call, so the caller must not rely on state it read before.
    int fd = descP->sock;
    int err = 0;
    // The number is taken away and the closed bits are set before the mutexes are released, so a
    // thread that gets in during the close finds a closed socket and not a number the system may
    // hand out again.
    descP->sock = QSOCK_INVALID_SOCKET;
    descP->readState |= QSOCK_STATE_CLOSED;
    descP->writeState |= QSOCK_STATE_CLOSED;
    qsock_dec_socket(descP->domain, descP->type, descP->protocol);
    // Clearing frees the stored meta term, so metaRef must stop pointing at it.
    qnif_clear_env(descP->metaEnv);
    descP->metaRef = qsock_atom_undefined;
    if (descP->closeOnClose) {
        if (unlock) {
            qnif_mutex_unlock(descP->writeMtx);
            qnif_mutex_unlock(descP->readMtx);
        }
        // errno is saved at once, since the locking and logging below may change it.
        if (close(fd) != 0)
            err = errno;
        if (unlock) {
            // Read before write, the order kiv_lock uses too; taking them the other way round
            // could deadlock against a thread that holds one and waits for the other.
            qnif_mutex_lock(descP->readMtx);
            qnif_mutex_lock(descP->writeMtx);
        }
        if (err)
            QSOCK_DBG(descP, "qsock_close_socket(%d) -> %s (%d)\r\n", fd, qmb_errno_id(err), err);
    }
    // The registry is told even if close failed or was skipped, because the descriptor is finished
    // in either case.
    if (descP->useReg)
        qsock_send_reg_del_msg(env, descP, qnif_make_resource(env, descP));
    return err;
}

// The synchronous back end: send, sendto, sendmsg, sendv and sendfile. One
// non-blocking attempt per call; a write the kernel takes only in part, or
// not at all, makes the caller the current writer with a write select
// armed, and the answer says how much went (unix_socket_syncio.h).
#include <cerrno>
#include <cstring>
#include <sys/sendfile.h>
#include <unistd.h>

#include "nifs/common/prim_file_nif.h"
#include "nifs/unix/unix_socket_syncio.h"
#include "sys/posix/qrts_errno_id.h"

static void count_w(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QSockCounter* cntP,
    QSockCounter inc, QmbNifTerm atom)
{
    qsock_count(env, descP, sockRef, cntP, inc, atom);
}

// Checks common to every send slot; true when the send goes on, else
// *result is the answer.
static bool send_check_entry(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sendRef, QmbNifTerm* result)
{
    // A closed write side wins over the other checks, and a connect in progress refuses sends
    // before the queue is looked at.
    if (!QSOCK_IS_OPEN(descP->writeState)) {
        *result = qsock_make_error_closed(env);
        return false;
    }
    if (descP->connectorP) {
        *result = qsock_make_error_invalid(env, qsock_atom_state);
        return false;
    }
    // send_check_writer: another process's send waits its turn.
    if (descP->currentWriterP) {
        QmbNifPid caller = qssio_self(env, "qnif_self(env, &self) != NULL");
        // The current writer itself passes through, as it is sending the rest of its data. A
        // process already queued may not queue twice and gets an exception.
        if (qnif_compare(caller.pid, descP->currentWriter.pid.pid) != 0) {
            if (qsock_queue_search4pid(&qsock_writer, env, descP, &caller))
                *result = qsock_raise_invalid(env, qsock_atom_state);
            else {
                qsock_queue_push(&qsock_writer, env, descP, &caller, sendRef, nullptr);
                *result = qsock_atom_select;
            }
            return false;
        }
    }
    return true;
}

// A package is complete: its statistics.
static void package_done(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, size_t written)
{
    count_w(env, descP, sockRef, &descP->writePkgCnt, 1, qsock_atom_write_pkg);
    count_w(env, descP, sockRef, &descP->writeByteCnt, written, qsock_atom_write_byte);
    // Earlier partial writes of this package are in writePkgMaxCnt. If 6000 bytes went first and
    // 4000 now, the total compared is 10000, and the counter then starts again at 0.
    QSockCounter total = descP->writePkgMaxCnt + written;
    if (total > descP->writePkgMax)
        descP->writePkgMax = total;
    descP->writePkgMaxCnt = 0;
}

// The select could not be armed: the whole write side is aborted.
static QmbNifTerm select_failed(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, int sres)
{
    QmbNifTerm reason = qnif_make_tuple(env, 2, qsock_atom_select_write, qnif_make_int(env, sres));
    // qssio_sendfile_select and send_check_retry register the writer before they arm the select,
    // so that registration and its monitor have to be undone here.
    if (descP->currentWriterP) {
        qsock_demonitor("send select failed", env, descP, &descP->currentWriter.mon);
        qssio_error_current(&qsock_writer, env, descP, sockRef, reason);
    }
    return qnif_raise_exception(env, reason);
}

// Keeps the caller as current writer until the rest can go. A negative written means that nothing
// went and gives plain select; otherwise the count goes along, so the caller knows where to
// continue.
static QmbNifTerm send_check_retry(
    qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm sendRef, ssize_t written)
{
    if (written >= 0) {
        descP->writePkgMaxCnt += static_cast<QSockCounter>(written);
        if (descP->type != SOCK_STREAM) {
            // A datagram goes whole or not at all: what went is the package.
            descP->writePkgMaxCnt -= static_cast<QSockCounter>(written);
            package_done(env, descP, sockRef, static_cast<size_t>(written));
            qssio_current_done(
                &qsock_writer, "DEMONP(\"send_check_retry -> current writer\") == 0", env, descP, sockRef);
            return qsock_make_ok2(env, qnif_make_long(env, written));
        }
    }
    QmbNifPid caller = qssio_self(env, "qnif_self(env, &self) != NULL");
    // send_check_entry has let in only the current writer or, when there is none, any caller. So
    // an existing writer here is the caller, and only its reference changes.
    if (descP->currentWriterP)
        qssio_renew_ref(&descP->currentWriter, sendRef);
    else
        qssio_make_current(&qsock_writer,
            "MONP(\"send_check_retry -> current writer\", env, descP, &descP->currentWriter.pid, "
            "&descP->currentWriter.mon) == 0",
            env, descP, &caller, sendRef);
    // The kernel took the whole vector but the list had more elements than fit in it. The socket
    // may still have room, so no select is armed: the caller stays writer and sends the rest at
    // once.
    if (sendRef == qsock_atom_iov)
        return qnif_make_tuple(env, 2, qsock_atom_iov, qnif_make_long(env, written));
    int sres = qsock_select_write(env, descP->sock, descP, &caller, sockRef, sendRef);
    if (sres < 0)
        return select_failed(env, descP, sockRef, sres);
    count_w(env, descP, sockRef, &descP->writeWaits, 1, qsock_atom_write_waits);
    descP->writeState |= QSOCK_STATE_SELECTED;
    return written < 0 ? qsock_atom_select : qnif_make_tuple(env, 2, qsock_atom_select, qnif_make_long(env, written));
}

// Sorts the result of one send, sendto, sendmsg or writev. With 1000 bytes offered, 600 taken
// gives {select, 600}; all 1000 taken gives {iov, 1000} if the list has a tail with data, else ok.
// err is passed in because errno may change before it is looked at.
static QmbNifTerm send_check_result(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef,
    QmbNifTerm sendRef, ssize_t written, size_t dataSize, bool tailHasData, int err)
{
    // An interrupted call is handled like a full socket: nothing went, and the caller tries again
    // when told the socket is writable.
    if (written < 0 && (err == EINTR || err == EAGAIN || err == EWOULDBLOCK))
        return send_check_retry(env, descP, sockRef, sendRef, -1);
    if (written < 0) {
        // send_check_fail
        count_w(env, descP, sockRef, &descP->writeFails, 1, qsock_atom_write_fails);
        QmbNifTerm reason = qnif_make_atom(env, qmb_errno_id(err));
        // EINVAL goes back to this caller alone, and the current writer and its queue stay as they
        // were. Every other error is passed on to the write side as a whole.
        if (err != EINVAL)
            qssio_error_current(&qsock_writer, env, descP, sockRef, reason);
        return qsock_make_error(env, reason);
    }
    QSOCK_ASSERT(dataSize >= (size_t)written);
    // Tested before the tail: while part of the vector is unsent, the caller has to wait for room
    // whatever follows in the list.
    if (static_cast<size_t>(written) < dataSize)
        return send_check_retry(env, descP, sockRef, sendRef, written);
    if (tailHasData)
        return send_check_retry(env, descP, sockRef, qsock_atom_iov, written);
    // send_check_ok
    package_done(env, descP, sockRef, static_cast<size_t>(written));
    qssio_current_done(&qsock_writer,
        "DEMONP(\"send_check_ok -> current writer\", env, descP, &descP->currentWriter.mon) == 0", env, descP, sockRef);
    return qsock_atom_ok;
}

// The entry check comes first, so a caller that is queued or refused sends nothing and is not
// counted as a try. The length of data is what decides whether the write was complete.
QmbNifTerm qssio_send(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm sendRef,
    QmbNifBinary* data, int flags)
{
    QmbNifTerm result;
    if (!send_check_entry(env, descP, sendRef, &result))
        return result;
    count_w(env, descP, sockRef, &descP->writeTries, 1, qsock_atom_write_tries);
    ssize_t written = send(descP->sock, data->data, data->size, flags);
    return send_check_result(env, descP, sockRef, sendRef, written, data->size, false, errno);
}

QmbNifTerm qssio_sendto(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm sendRef,
    QmbNifBinary* data, int flags, QSockAddress* addr, socklen_t len)
{
    QmbNifTerm result;
    if (!send_check_entry(env, descP, sendRef, &result))
        return result;
    count_w(env, descP, sockRef, &descP->writeTries, 1, qsock_atom_write_tries);
    // Without an address both the pointer and the length are cleared, so the data goes to the
    // connected peer.
    ssize_t written = sendto(descP->sock, data->data, data->size, flags, addr ? &addr->sa : nullptr, addr ? len : 0);
    return send_check_result(env, descP, sockRef, sendRef, written, data->size, false, errno);
}

// The I/O vector of an iov term: at most iov_max elements, the rest in the
// tail. The vector belongs to the NIF environment, which frees it. false for anything but a list of binaries, a
// datagram that does not fit in one call, or a size that overflows.
static bool decode_iov(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm iov, const QSockData* dataP,
    QmbNifIOVec** vecP, size_t* sizeP, bool* tailHasData)
{
    QmbNifTerm tail;
    *vecP = nullptr;
    if (!qnif_inspect_iovec(env, static_cast<size_t>(dataP->iov_max), iov, &tail, vecP) || *vecP == nullptr)
        return false;
    // Leading empty binaries of the tail do not count as data.
    QmbNifTerm head, rest;
    QmbNifBinary bin;
    // Skipping these avoids an {iov, N} answer that would make the caller come back with nothing
    // to send. The loop stops at the first element that has bytes or is no binary, and that
    // element leaves the tail non-empty.
    while (qnif_get_list_cell(env, tail, &head, &rest) && qnif_inspect_binary(env, head, &bin) && bin.size == 0)
        tail = rest;
    *tailHasData = !qnif_is_empty_list(env, tail);
    // On a stream the rest can follow in another call. Elsewhere a second call would make a second
    // message, so the split is refused.
    if (*tailHasData && descP->type != SOCK_STREAM)
        return false;
    size_t size = 0;
    for (int i = 0; i < (*vecP)->iovcnt; i++) {
        size_t n = size + (*vecP)->iov[i].iov_len;
        // Unsigned addition wraps, so a sum smaller than the old size shows an overflow.
        if (n < size)
            return false;
        size = n;
    }
    *sizeP = size;
    return true;
}

// One control message of the map cmsg at buffer; false when it does not
// decode or fit.
static bool decode_cmsghdr(qnif_environment_t* env, QmbNifTerm cmsg, unsigned char* buffer, size_t rem, size_t* usedP)
{
    QmbNifTerm eLevel, eType, eData, eValue;
    int level;
    struct cmsghdr* hdr = reinterpret_cast<struct cmsghdr*>(buffer);
    if (!qnif_is_map(env, cmsg) || !qnif_get_map_value(env, cmsg, qsock_atom_level, &eLevel)
        || !qsock_decode_level(env, eLevel, &level) || !qnif_get_map_value(env, cmsg, qsock_atom_type, &eType))
        return false;
    bool hasData = qnif_get_map_value(env, cmsg, qsock_atom_data, &eData);
    bool hasValue = qnif_get_map_value(env, cmsg, qsock_atom_value, &eValue);
    // Exactly one of data and value has to be present: data carries the raw content, value one
    // that the table entry for this type can encode.
    if (hasData == hasValue)
        return false;
    size_t count;
    QSockCmsgSpec* table = qsock_lookup_cmsg_table(level, &count);
    int type;
    if (hasData) {
        // decode_cmsghdr_data
        if (!qnif_get_int(env, eType, &type)) {
            QSockCmsgSpec* spec;
            if (!qnif_is_atom(env, eType) || table == nullptr
                || (spec = qsock_lookup_cmsg_spec(table, count, eType)) == nullptr)
                return false;
            type = spec->type;
        }
        QmbNifBinary bin;
        // The forms are tried in order: bytes first, then an integer, then a boolean. Each writes
        // its content through hdr within rem bytes and reports the space taken in usedP.
        if (qnif_inspect_iolist_as_binary(env, eData, &bin)) {
            void* p = qsock_init_cmsghdr(hdr, rem, bin.size, usedP);
            if (p == nullptr)
                return false;
            memcpy(p, bin.data, bin.size);
        } else if (!qsock_cmsg_decode_int(env, eData, hdr, rem, usedP)
            && !qsock_cmsg_decode_bool(env, eData, hdr, rem, usedP)) {
            return false;
        }
    } else {
        // decode_cmsghdr_value
        QSockCmsgSpec* spec;
        // An integer type is not accepted here, since the encoder is found by the name of the
        // type. An entry without an encoder fails too.
        if (!qnif_is_atom(env, eType) || table == nullptr
            || (spec = qsock_lookup_cmsg_spec(table, count, eType)) == nullptr || spec->decode == nullptr
            || !spec->decode(env, eValue, hdr, rem, usedP))
            return false;
        type = spec->type;
    }
    // Set last, once the content has been written, because the encoders above are not given the
    // level or the type.
    hdr->cmsg_level = level;
    hdr->cmsg_type = type;
    return true;
}

// Packs the messages one after another, each getting the room the earlier ones left. With 1024
// bytes of room and two messages of 24, the second starts at 24 with 1000 left and the total is
// 48. An empty list succeeds with a total of 0.
static bool decode_cmsghdrs(
    qnif_environment_t* env, QmbNifTerm eCtrl, unsigned char* buffer, size_t room, size_t* usedP)
{
    size_t total = 0;
    QmbNifTerm head, rest;
    if (!qnif_is_list(env, eCtrl))
        return false;
    while (qnif_get_list_cell(env, eCtrl, &head, &rest)) {
        size_t used = 0;
        if (!decode_cmsghdr(env, head, buffer + total, room - total, &used))
            return false;
        total += used;
        eCtrl = rest;
    }
    *usedP = total;
    return true;
}

// The address and the vector are decoded before the control buffer is allocated, so their failures
// have nothing to free. After that, each way out has to free ctrl, and not before sendmsg has
// returned, since mhdr points into it.
QmbNifTerm qssio_sendmsg(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm sendRef,
    QmbNifTerm msg, int flags, QmbNifTerm iov, const QSockData* dataP)
{
    QmbNifTerm result;
    if (!send_check_entry(env, descP, sendRef, &result))
        return result;
    struct msghdr mhdr = {};
    QSockAddress addr;
    QmbNifTerm v;
    if (qnif_get_map_value(env, msg, qsock_atom_addr, &v)) {
        socklen_t len;
        if (!qsock_decode_sockaddr(env, v, &addr, &len))
            return qsock_make_invalid(env, qsock_atom_addr);
        mhdr.msg_name = &addr;
        mhdr.msg_namelen = len;
    }
    QmbNifIOVec* vec;
    size_t size;
    bool tailHasData;
    if (!decode_iov(env, descP, iov, dataP, &vec, &size, &tailHasData))
        return qsock_make_invalid(env, qsock_atom_iov);
    unsigned char* ctrl = nullptr;
    if (qnif_get_map_value(env, msg, qsock_atom_ctrl, &v)) {
        size_t used;
        ctrl = static_cast<unsigned char*>(qnif_alloc(descP->wCtrlSz));
        if (ctrl == nullptr)
            return qsock_make_error_errno(env, ENOMEM);
        // wCtrlSz is a hard limit: control messages that do not fit in it together are answered as
        // an invalid ctrl and nothing is sent.
        if (!decode_cmsghdrs(env, v, ctrl, descP->wCtrlSz, &used)) {
            qnif_free(ctrl);
            return qsock_make_invalid(env, qsock_atom_ctrl);
        }
        // With an empty list the message goes out with no control part at all.
        mhdr.msg_control = used ? ctrl : nullptr;
        mhdr.msg_controllen = used;
    }
    mhdr.msg_iov = vec->iov;
    mhdr.msg_iovlen = static_cast<size_t>(vec->iovcnt);
    count_w(env, descP, sockRef, &descP->writeTries, 1, qsock_atom_write_tries);
    ssize_t written = sendmsg(descP->sock, &mhdr, flags);
    // Saved at once, before later calls can change errno.
    int err = errno;
    result = send_check_result(env, descP, sockRef, sendRef, written, size, tailHasData, err);
    qnif_free(ctrl);
    return result;
}

// The same vector handling and answers as qssio_sendmsg, without address, control messages or
// flags. decode_iov has already limited the vector to iov_max elements, which writev requires.
QmbNifTerm qssio_sendv(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm sendRef,
    QmbNifTerm iov, const QSockData* dataP)
{
    QmbNifTerm result;
    if (!send_check_entry(env, descP, sendRef, &result))
        return result;
    QmbNifIOVec* vec;
    size_t size;
    bool tailHasData;
    if (!decode_iov(env, descP, iov, dataP, &vec, &size, &tailHasData))
        return qsock_make_invalid(env, qsock_atom_iov);
    count_w(env, descP, sockRef, &descP->writeTries, 1, qsock_atom_write_tries);
    ssize_t written = writev(descP->sock, vec->iov, vec->iovcnt);
    int err = errno;
    return send_check_result(env, descP, sockRef, sendRef, written, size, tailHasData, err);
}

// ---------------------------------------------------------------------------
// sendfile

static void sendfile_count(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QSockCounter* cntP,
    QSockCounter inc, QmbNifTerm atom)
{
    qsock_count(env, descP, sockRef, cntP, inc, atom);
}

// Allocated on the first sendfile of a socket and kept by the descriptor, so sockets that never
// use sendfile do not pay for it. New counters start at zero.
static QSockSendfileCounters* sendfile_counters(QSockDescriptor* descP)
{
    if (descP->sendfileCountersP == nullptr) {
        descP->sendfileCountersP = static_cast<QSockSendfileCounters*>(qnif_alloc(sizeof(QSockSendfileCounters)));
        QSOCK_ASSERT(descP->sendfileCountersP != NULL);
        memset(descP->sendfileCountersP, 0, sizeof(QSockSendfileCounters));
    }
    return descP->sendfileCountersP;
}

// sendfileHandle also marks a transfer in progress. It has to be reset with the close, or a later
// call would use or close a descriptor number that may by then belong to another file.
static void close_sendfile_handle(QSockDescriptor* descP)
{
    close(descP->sendfileHandle);
    descP->sendfileHandle = QSOCK_INVALID_HANDLE;
}

// The transfer loop: -1 failure (*errP the errno), 0 done, 1 would block;
// *countP becomes the bytes sent.
static int qssio_sendfile(
    qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, off_t offset, uint64_t* countP, int* errP)
{
    // Read without a check: qssio_sendfile_start makes the counters before its first round, and
    // qssio_sendfile_cont needs the handle that only a start sets.
    QSockSendfileCounters* c = descP->sendfileCountersP;
    // A count of 0 means up to the end of the file. The incoming value is what is left to send,
    // while sum collects what this round sends.
    uint64_t count = *countP, sum = 0;
    for (;;) {
        // One call asks for at most 0x20000000 bytes. A count of 0x30000000 goes as 0x20000000 and
        // then 0x10000000; a count of 0 asks for the full chunk each time.
        size_t chunk = (count >= 1 && count <= 0x1FFFFFFF) ? count : 0x20000000;
        off_t before = offset;
        ssize_t n = sendfile(descP->sock, descP->sendfileHandle, &offset, chunk);
        int err = n < 0 ? errno : 0;
        // Progress is taken from how far the kernel moved offset, which also covers a call that
        // was interrupted or would block. For any other error it is set to 0.
        off_t sbytes = offset - before;
        if (n < 0 && err != EINTR && err != EAGAIN)
            sbytes = 0;
        QSOCK_ASSERT(sbytes >= 0);
        QSOCK_ASSERT((off_t)chunk >= sbytes);
        sendfile_count(env, descP, sockRef, &c->cnt, 1, qsock_atom_sendfile);
        if (sbytes > 0) {
            sendfile_count(env, descP, sockRef, &c->pkg, 1, qsock_atom_sendfile_pkg);
            sendfile_count(
                env, descP, sockRef, &c->byteCnt, static_cast<QSockCounter>(sbytes), qsock_atom_sendfile_byte);
            sum += static_cast<uint64_t>(sbytes);
            // pkgMax is the most sent in a single round. max follows maxCnt, which runs on over
            // all rounds of one transfer because only a start resets it.
            if (sum > c->pkgMax)
                c->pkgMax = sum;
            c->maxCnt += static_cast<QSockCounter>(sbytes);
            if (c->maxCnt > c->max)
                c->max = c->maxCnt;
        }
        if (count != 0) {
            // Cannot go below 0, as the chunk was never larger than count. Reaching 0 ends the
            // loop before the error is looked at, so a finished transfer is reported as done.
            count -= static_cast<uint64_t>(sbytes);
            if (count == 0)
                break;
        }
        if (n >= 0) {
            if (sbytes == 0)
                break; // end of file
            // A call that sent less than the chunk is simply repeated; only one that sends nothing
            // shows the end of the file.
            continue;
        }
        if (err == EINTR)
            continue;
        *countP = sum;
        if (err == EAGAIN)
            return 1;
        *errP = err;
        return -1;
    }
    *countP = sum;
    return 0;
}

static QmbNifTerm qssio_sendfile_error(
    qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm reason)
{
    // Fetched through sendfile_counters because a start can fail before any counters exist.
    QSockSendfileCounters* c = sendfile_counters(descP);
    sendfile_count(env, descP, sockRef, &c->fails, 1, qsock_atom_sendfile_fails);
    // A first round that fails has no current writer yet, so there is no monitor to remove.
    // Callers close the file handle beforehand if one is open.
    if (descP->currentWriterP) {
        qsock_demonitor("sendfile error", env, descP, &descP->currentWriter.mon);
        qssio_error_current(&qsock_writer, env, descP, sockRef, reason);
    }
    return qsock_make_error(env, reason);
}

// Ends the caller's turn as writer and the transfer together. The answer counts the bytes of this
// last round only, so the caller adds up the earlier ones.
static QmbNifTerm qssio_sendfile_ok(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, uint64_t bytes)
{
    qssio_current_done(&qsock_writer, "DEMONP(\"qssio_sendfile_ok -> current writer\") == 0", env, descP, sockRef);
    descP->writePkgMaxCnt = 0;
    close_sendfile_handle(descP);
    return qsock_make_ok2(env, qnif_make_ulong(env, bytes));
}

// The caller must already be current writer. If the select cannot be armed the transfer is over,
// so the file handle is closed before the write side is aborted.
static QmbNifTerm qssio_sendfile_select(
    qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm sendRef, uint64_t bytes)
{
    QmbNifPid caller = qssio_self(env, "qnif_self(env, &self) != NULL");
    int sres = qsock_select_write(env, descP->sock, descP, &caller, sockRef, sendRef);
    if (sres < 0) {
        close_sendfile_handle(descP);
        return select_failed(env, descP, sockRef, sres);
    }
    sendfile_count(env, descP, sockRef, &descP->sendfileCountersP->waits, 1, qsock_atom_sendfile_waits);
    descP->writeState |= QSOCK_STATE_SELECTED;
    return qnif_make_tuple(env, 2, qsock_atom_select, qnif_make_ulong(env, bytes));
}

// One round of the transfer and its answer.
static QmbNifTerm sendfile_round(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef,
    QmbNifTerm sendRef, int64_t offset, uint64_t count)
{
    int err = 0;
    // count goes in as the bytes left and comes back as the bytes sent in this round.
    int res = qssio_sendfile(env, descP, sockRef, static_cast<off_t>(offset), &count, &err);
    if (res < 0) {
        close_sendfile_handle(descP);
        return qssio_sendfile_error(env, descP, sockRef, qnif_make_atom(env, qmb_errno_id(err)));
    }
    if (res == 0)
        return qssio_sendfile_ok(env, descP, sockRef, count);
    // Present when an earlier round or send already made the caller the writer; the entry checks
    // let nobody else get this far. Only the reference is new.
    if (descP->currentWriterP) {
        qssio_renew_ref(&descP->currentWriter, sendRef);
        return qssio_sendfile_select(env, descP, sockRef, sendRef, count);
    }
    QmbNifPid caller = qssio_self(env, "qnif_self(env, &self) != NULL");
    descP->currentWriter.pid = caller;
    int mres = qsock_monitor("sendfile -> current writer", env, descP, &caller, &descP->currentWriter.mon);
    QSOCK_ASSERT(mres >= 0);
    // Without a monitor the caller cannot be kept as writer. The pid is undone and currentWriterP
    // is still null, so the error path below finds no writer to clean up.
    if (mres > 0) {
        qnif_set_pid_undefined(&descP->currentWriter.pid);
        close_sendfile_handle(descP);
        return qssio_sendfile_error(env, descP, sockRef, qsock_make_invalid(env, qsock_atom_not_owner));
    }
    QSOCK_ASSERT(descP->currentWriter.env == NULL);
    descP->currentWriter.env = qsock_alloc_env("sendfile writer");
    // sendRef is valid only during this call, so a copy is kept in an environment that belongs to
    // the writer record.
    descP->currentWriter.ref = qnif_make_copy(descP->currentWriter.env, sendRef);
    // Set last: a non-null pointer tells the other methods that pid, monitor and reference are all
    // filled in.
    descP->currentWriterP = &descP->currentWriter;
    return qssio_sendfile_select(env, descP, sockRef, sendRef, count);
}

QmbNifTerm qssio_sendfile_start(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm sendRef,
    int64_t offset, uint64_t count, QmbNifTerm fRef)
{
    QmbNifTerm result;
    if (!send_check_entry(env, descP, sendRef, &result))
        return result;
    // One transfer at a time: the current writer passes the entry check, so this is what keeps it
    // from starting a second one over the first.
    if (descP->sendfileHandle != QSOCK_INVALID_HANDLE)
        return qsock_make_error_invalid(env, qsock_atom_state);
    // The error field starts as EINVAL, so a request that comes back unanswered reads as a failure
    // and not as a valid descriptor.
    QFileFdRequest request = { QFILE_FD_DUPLICATE, EINVAL, -1 };
    if (qnif_dynamic_resource_call(env, qsock_atom_prim_file, qsock_atom_qfile, fRef, &request) != 0)
        return qssio_sendfile_error(env, descP, sockRef, qsock_make_invalid(env, qsock_atom_qfile));
    if (request.error != 0)
        return qssio_sendfile_error(env, descP, sockRef, qnif_make_atom(env, qmb_errno_id(request.error)));
    // A duplicate that the socket now owns, so the transfer does not depend on the file staying
    // open elsewhere. From here on every end of the transfer has to close it.
    descP->sendfileHandle = request.fd;
    QSockSendfileCounters* c = sendfile_counters(descP);
    sendfile_count(env, descP, sockRef, &c->tries, 1, qsock_atom_sendfile_tries);
    // A new transfer begins; later rounds through qssio_sendfile_cont leave this total running.
    c->maxCnt = 0;
    return sendfile_round(env, descP, sockRef, sendRef, offset, count);
}

// Continues a transfer after its select. It does not use send_check_entry because it must never
// queue: only the process that is current writer, with a file handle still open, may go on, and
// others get an exception. The caller passes the new offset and what is left of the count.
QmbNifTerm qssio_sendfile_cont(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm sendRef,
    int64_t offset, uint64_t count)
{
    if (!QSOCK_IS_OPEN(descP->writeState))
        return qsock_make_error_closed(env);
    if (descP->connectorP)
        return qsock_make_error_invalid(env, qsock_atom_state);
    QmbNifPid caller = qssio_self(env, "qnif_self(env, &self) != NULL");
    if (descP->currentWriterP == nullptr || descP->sendfileHandle == QSOCK_INVALID_HANDLE
        || qnif_compare(caller.pid, descP->currentWriter.pid.pid) != 0)
        return qsock_raise_invalid(env, qsock_atom_state);
    return sendfile_round(env, descP, sockRef, sendRef, offset, count);
}

// Closes the file handle of a transfer that was left open. With none open it answers an error, so
// a second call does not close anything.
QmbNifTerm qssio_sendfile_deferred_close(qnif_environment_t* env, QSockDescriptor* descP)
{
    if (descP->sendfileHandle == QSOCK_INVALID_HANDLE)
        return qsock_make_error_invalid(env, qsock_atom_state);
    close_sendfile_handle(descP);
    return qsock_atom_ok;
}

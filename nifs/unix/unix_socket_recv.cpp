// The synchronous back end: recv, recvfrom and recvmsg. One non-blocking
// read per call into the buffer the descriptor keeps between reads; with
// nothing there the caller becomes the current reader with a read select
// armed. A request reference of zero means the caller will not wait: it is
// never queued nor selected and gets timeout (unix_socket_syncio.h).
#include <cerrno>
#include <cstring>

#include "nifs/unix/unix_socket_syncio.h"
#include "sys/posix/qrts_errno_id.h"

static void count_r(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QSockCounter* cntP,
    QSockCounter inc, QmbNifTerm atom)
{
    qsock_count(env, descP, sockRef, cntP, inc, atom);
}

// Tells a caller that can wait from one that cannot: whatever is not a reference, such as zero,
// must never reach the queue or a select.
static bool is_ref(qnif_environment_t* env, QmbNifTerm recvRef) { return qnif_is_ref(env, recvRef); }

// true when the read goes on; else *result is the answer.
static bool recv_check_entry(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm recvRef, QmbNifTerm* result)
{
    // The order of the checks decides the answer: a closed socket is reported as closed even if an
    // acceptor is also active.
    if (!QSOCK_IS_OPEN(descP->readState)) {
        *result = qsock_make_error_closed(env);
        return false;
    }
    if (descP->currentAcceptorP) {
        *result = qsock_make_error_invalid(env, qsock_atom_state);
        return false;
    }
    // With no current reader anyone may read. With one, that same process passes through to
    // continue its read, while others are queued or turned away.
    if (descP->currentReaderP) {
        QmbNifPid caller = qssio_self(env, "qnif_self(env, &self) != NULL");
        if (qnif_compare(caller.pid, descP->currentReader.pid.pid) != 0) {
            // A process may wait only once, so a second read from one that is already queued
            // raises instead of adding another entry.
            if (qsock_queue_search4pid(&qsock_reader, env, descP, &caller)) {
                *result = qsock_raise_invalid(env, qsock_atom_state);
            } else if (is_ref(env, recvRef)) {
                qsock_queue_push(&qsock_reader, env, descP, &caller, recvRef, nullptr);
                *result = qsock_atom_select;
            } else {
                *result = qsock_atom_timeout;
            }
            return false;
        }
    }
    return true;
}

// The descriptor's buffer of bufSz bytes; false when that much cannot be
// had (a size the program chose: answered {error, enomem}, the socket
// stays as it was).
static bool recv_alloc_buf(QSockDescriptor* descP, size_t bufSz)
{
    // No buffer is held before the first read, or after recv_create_bin has given the last one
    // away. Otherwise the old one is reused, and resized only when this read wants another size.
    if (descP->buf.data == nullptr)
        return qnif_alloc_binary(bufSz, &descP->buf) != 0;
    if (descP->buf.size != bufSz)
        return qnif_realloc_binary(&descP->buf, bufSz) != 0;
    return true;
}

static QmbNifTerm enomem(qnif_environment_t* env) { return qsock_make_error_errno(env, ENOMEM); }

// recv_check_entry, then the buffer of len bytes (0: the socket's default
// size); false with *result the answer when the read does not go on.
static bool recv_prepare(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm recvRef, uint64_t len,
    size_t* bufSz, QmbNifTerm* result)
{
    // The entry check comes first so that a caller who is only queued or refused does not resize
    // the buffer.
    if (!recv_check_entry(env, descP, recvRef, result))
        return false;
    *bufSz = len ? len : descP->rBufSz;
    if (!recv_alloc_buf(descP, *bufSz)) {
        *result = enomem(env);
        return false;
    }
    return true;
}

// Called only after recv_check_entry let the caller through, so an existing current reader is the
// caller itself. It then needs just the new reference; otherwise the caller is installed as
// reader.
static void recv_init_current_reader(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm recvRef)
{
    if (descP->currentReaderP) {
        qssio_renew_ref(&descP->currentReader, recvRef);
        return;
    }
    QmbNifPid caller = qssio_self(env, "qnif_self(env, &self) != NULL");
    qssio_make_current(&qsock_reader,
        "MONP(\"recv_init_current_reader -> current reader\", env, descP, "
        "&descP->currentReader.pid, &descP->currentReader.mon) == 0",
        env, descP, &caller, recvRef);
}

// Ends the caller's turn as current reader after a finished read, a failed select, or a read that
// will not wait.
static void recv_update_current_reader(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef)
{
    qssio_current_done(&qsock_reader,
        "DEMONP(\"recv_update_current_reader\", env, descP, &descP->currentReader.mon) == 0", env, descP, sockRef);
}

// Used when the socket itself failed or the peer closed: the reason goes to the reader side as a
// whole, unlike recv_update_current_reader, which ends one turn.
static void recv_error_current_reader(
    qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm reason)
{
    qssio_error_current(&qsock_reader, env, descP, sockRef, reason);
}

// Arms the select before registering the reader, so a failed select leaves no new reader behind
// and raises {select_read, Code}. On success the caller's prepared answer is returned: plain
// select, or a tuple that already carries data.
static QmbNifTerm recv_check_select(
    qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm recvRef, QmbNifTerm answer)
{
    QmbNifPid caller = qssio_self(env, "qnif_self(env, &self) != NULL");
    int sres = qsock_select_read(env, descP->sock, descP, &caller, sockRef, recvRef);
    if (sres < 0) {
        recv_update_current_reader(env, descP, sockRef);
        return qnif_raise_exception(env, qnif_make_tuple(env, 2, qsock_atom_select_read, qnif_make_int(env, sres)));
    }
    recv_init_current_reader(env, descP, recvRef);
    count_r(env, descP, sockRef, &descP->readWaits, 1, qsock_atom_read_waits);
    descP->readState |= QSOCK_STATE_SELECTED;
    return answer;
}

// The answer of a completed read: with select_read on, a new select is
// armed at once and the data comes as {select_read, Payload}.
static QmbNifTerm recv_done(
    qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm recvRef, QmbNifTerm payload)
{
    // A caller with no reference cannot be notified, so it gets the plain {ok, Payload} even with
    // select_read on.
    if (descP->selectRead && is_ref(env, recvRef))
        return recv_check_select(
            env, descP, sockRef, recvRef, qnif_make_tuple(env, 2, qsock_atom_select_read, payload));
    recv_update_current_reader(env, descP, sockRef);
    return qsock_make_ok2(env, payload);
}

// false when the read failed or found nothing; *result is then the answer.
static bool recv_check_fail(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm recvRef,
    ssize_t readResult, int err, QmbNifTerm* result)
{
    if (readResult > 0)
        return true;
    if (readResult < 0) {
        // rNumCnt counts full reads in a row, and a read that gets nothing breaks the row.
        descP->rNumCnt = 0;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            if (is_ref(env, recvRef)) {
                *result = recv_check_select(env, descP, sockRef, recvRef, qsock_atom_select);
            } else {
                // The caller will not wait, so it must not stay current reader and block the
                // others.
                recv_update_current_reader(env, descP, sockRef);
                *result = qsock_atom_timeout;
            }
            return false;
        }
        count_r(env, descP, sockRef, &descP->readFails, 1, qsock_atom_read_fails);
        QmbNifTerm reason = qnif_make_atom(env, qmb_errno_id(err));
        recv_error_current_reader(env, descP, sockRef, reason);
        *result = qsock_make_error(env, reason);
        return false;
    }
    // Zero bytes mean end of stream only on a stream socket. On other types it is a valid empty
    // message and the read goes on as a success.
    if (descP->type == SOCK_STREAM) {
        // The peer has closed.
        count_r(env, descP, sockRef, &descP->readFails, 1, qsock_atom_read_fails);
        recv_error_current_reader(env, descP, sockRef, qsock_atom_closed);
        *result = qsock_make_error_closed(env);
        return false;
    }
    return true; // an empty datagram
}

// The result binary of n bytes read into the buffer: a copy when it is
// small against the buffer (the buffer stays), else the buffer itself.
static QmbNifTerm recv_create_bin(qnif_environment_t* env, QSockDescriptor* descP, size_t n)
{
    size_t s = descP->buf.size;
    // Copying requires n to be below the buffer size, below that size rounded down to 4096, and
    // below three quarters of it. For 8192 bytes, 5000 is copied, while 7000 passes the 6144 limit
    // and the buffer itself is handed over. A buffer under 4096 bytes rounds down to 0 and is
    // never copied from.
    if (n < s && n < (s & ~static_cast<size_t>(4095)) && n < s / 2 + s / 4)
        return qsock_make_new_binary(env, descP->buf.data, n);
    // Shrunk before it is given away, so the term has exactly n bytes.
    if (n < s)
        QSOCK_ASSERT(qnif_realloc_binary(&descP->buf, n));
    QmbNifTerm bin = qnif_make_binary(env, &descP->buf);
    // The term now owns the memory. Clearing the record makes the next recv_alloc_buf allocate
    // afresh instead of writing into a binary the program already holds.
    memset(&descP->buf, 0, sizeof descP->buf);
    return bin;
}

// Keeps the largest package seen so far; a smaller total changes nothing.
static void pkg_max(QSockDescriptor* descP, QSockCounter total)
{
    if (total > descP->readPkgMax)
        descP->readPkgMax = total;
}

// The length read decides the outcome. A short read ends the package, unless a stream caller asked
// for a fixed len and still lacks bytes. A full read with len 0 on a stream may leave more
// waiting, so the caller is told to read again, up to rNum times. With 8192-byte reads, rNum 3 and
// 20000 bytes waiting, the answers are more, more, and then ok with the last 3616 bytes.
QmbNifTerm qssio_recv(
    qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm recvRef, uint64_t len, int flags)
{
    QmbNifTerm result;
    size_t bufSz;
    if (!recv_prepare(env, descP, recvRef, len, &bufSz, &result))
        return result;
    count_r(env, descP, sockRef, &descP->readTries, 1, qsock_atom_read_tries);
    ssize_t n = recv(descP->sock, descP->buf.data, bufSz, flags);
    if (!recv_check_fail(env, descP, sockRef, recvRef, n, errno, &result))
        return result;
    size_t got = static_cast<size_t>(n);
    QmbNifTerm bin = recv_create_bin(env, descP, got);
    bool stream = descP->type == SOCK_STREAM;
    if (got < bufSz) {
        // recv_check_partial
        descP->rNumCnt = 0;
        count_r(env, descP, sockRef, &descP->readByteCnt, got, qsock_atom_read_byte);
        // readPkgMaxCnt holds what earlier full reads of this package brought. In the 20000-byte
        // case it is 16384, and the last 3616 make the total that is compared.
        pkg_max(descP, descP->readPkgMaxCnt + got);
        descP->readPkgMaxCnt = 0;
        if (len > 0 && stream) {
            // The caller asked for len bytes but will not wait, so it gets the part that came,
            // marked timeout, and gives up its turn as reader.
            if (!is_ref(env, recvRef)) {
                count_r(env, descP, sockRef, &descP->readPkgCnt, 1, qsock_atom_read_pkg);
                recv_update_current_reader(env, descP, sockRef);
                return qnif_make_tuple(env, 2, qsock_atom_timeout, bin);
            }
            // The part read so far goes out with the select. The caller stays current reader and
            // asks for the rest when notified.
            return recv_check_select(env, descP, sockRef, recvRef, qnif_make_tuple(env, 2, qsock_atom_select, bin));
        }
        count_r(env, descP, sockRef, &descP->readPkgCnt, 1, qsock_atom_read_pkg);
        return recv_done(env, descP, sockRef, recvRef, bin);
    }
    bool counted = false;
    if (len == 0 && stream) {
        count_r(env, descP, sockRef, &descP->readByteCnt, got, qsock_atom_read_byte);
        descP->readPkgMaxCnt += got;
        // With rNum 3 the first two full reads answer more and the third ends the package, even if
        // data is still waiting.
        descP->rNumCnt++;
        counted = true;
        if (descP->rNumCnt < descP->rNum) {
            // recv_check_full_maybe_done: the caller reads again at once.
            recv_init_current_reader(env, descP, recvRef);
            return qnif_make_tuple(env, 2, qsock_atom_more, bin);
        }
    }
    // The package is done.
    descP->rNumCnt = 0;
    count_r(env, descP, sockRef, &descP->readPkgCnt, 1, qsock_atom_read_pkg);
    // A full read with len 0 on a stream has added its bytes above. This test keeps them from
    // being added twice.
    if (!counted) {
        count_r(env, descP, sockRef, &descP->readByteCnt, got, qsock_atom_read_byte);
        descP->readPkgMaxCnt += got;
    }
    pkg_max(descP, descP->readPkgMaxCnt);
    descP->readPkgMaxCnt = 0;
    return recv_done(env, descP, sockRef, recvRef, bin);
}

// Statistics of one datagram or message read whole.
static void count_message(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, size_t got)
{
    descP->rNumCnt = 0;
    count_r(env, descP, sockRef, &descP->readPkgCnt, 1, qsock_atom_read_pkg);
    count_r(env, descP, sockRef, &descP->readByteCnt, got, qsock_atom_read_byte);
    pkg_max(descP, got);
}

// Unlike qssio_recv there is no partial or more answer: whatever one call returns is a complete
// message, even when shorter than len.
QmbNifTerm qssio_recvfrom(
    qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm recvRef, uint64_t len, int flags)
{
    QmbNifTerm result;
    size_t bufSz;
    if (!recv_prepare(env, descP, recvRef, len, &bufSz, &result))
        return result;
    QSockAddress from;
    memset(&from, 0, sizeof from);
    // Holds the room for the address going in and the real length coming out, which is what the
    // encoding below uses.
    socklen_t fromLen = sizeof from;
    count_r(env, descP, sockRef, &descP->readTries, 1, qsock_atom_read_tries);
    ssize_t n = recvfrom(descP->sock, descP->buf.data, bufSz, flags, &from.sa, &fromLen);
    if (!recv_check_fail(env, descP, sockRef, recvRef, n, errno, &result))
        return result;
    QmbNifTerm bin = recv_create_bin(env, descP, static_cast<size_t>(n));
    count_message(env, descP, sockRef, static_cast<size_t>(n));
    QmbNifTerm source;
    qsock_encode_sockaddr(env, &from, static_cast<int>(fromLen), &source);
    return recv_done(env, descP, sockRef, recvRef, qnif_make_tuple(env, 2, source, bin));
}

// The control messages of the first len bytes of ctrl, sub-binaries of it.
static QmbNifTerm encode_cmsgs(qnif_environment_t* env, QmbNifTerm ctrlTerm, const unsigned char* ctrl, size_t len)
{
    QSockTArray* ta = qsock_tarray_create(128);
    const size_t hdrSz = CMSG_LEN(0);
    size_t pos = 0;
    // The sum is tested before each header is read, so padding or a scrap at the end too short for
    // a header ends the walk.
    while (len >= hdrSz && pos + hdrSz <= len) {
        struct cmsghdr hdr;
        memcpy(&hdr, ctrl + pos, sizeof hdr);
        // A length smaller than its own header would make the data size wrap around, and one past
        // the end would reach outside the buffer. The list then ends with bad_data, because the
        // next header cannot be found.
        if (hdr.cmsg_len < hdrSz || pos + hdr.cmsg_len > len) {
            qsock_tarray_add(ta, qsock_atom_bad_data);
            break;
        }
        size_t dataLen = hdr.cmsg_len - hdrSz;
        QmbNifTerm data = qnif_make_sub_binary(env, ctrlTerm, pos + hdrSz, dataLen);
        QmbNifTerm type, value;
        bool haveValue
            = qsock_encode_cmsg(env, hdr.cmsg_level, hdr.cmsg_type, ctrl + pos + hdrSz, dataLen, &type, &value);
        QmbNifTerm keys[] = { qsock_atom_level, qsock_atom_type, qsock_atom_data, qsock_atom_value };
        // Without a decoded value the last slot holds 0 and is never used, as the map is then
        // built from three pairs.
        QmbNifTerm vals[] = { qsock_encode_level(env, hdr.cmsg_level), type, data, haveValue ? value : 0 };
        qsock_tarray_add(ta, qsock_make_map(env, keys, vals, haveValue ? 4 : 3));
        // Headers start at aligned offsets. On a 64-bit system, 4 bytes of data give a cmsg_len of
        // 20, with the data at 16 and the next header at 24.
        pos += CMSG_ALIGN(hdr.cmsg_len);
    }
    return qsock_tarray_tolist(ta, env);
}

// Needs two buffers: the descriptor's own for the data, which outlives the call, and a fresh one
// for control messages. The latter belongs to this call until it becomes a term, so the failure
// path has to release it.
QmbNifTerm qssio_recvmsg(qnif_environment_t* env, QSockDescriptor* descP, QmbNifTerm sockRef, QmbNifTerm recvRef,
    uint64_t bufLen, uint64_t ctrlLen, int flags)
{
    QmbNifTerm result;
    size_t bufSz;
    if (!recv_prepare(env, descP, recvRef, bufLen, &bufSz, &result))
        return result;
    size_t ctrlSz = ctrlLen ? ctrlLen : descP->rCtrlSz;
    QmbNifBinary ctrl;
    if (!qnif_alloc_binary(ctrlSz, &ctrl))
        return enomem(env);
    // The buffer becomes a binary the program can refer to, so bytes the kernel leaves alone must
    // not show old memory.
    memset(ctrl.data, 0, ctrlSz);
    QSockAddress addr;
    memset(&addr, 0, sizeof addr);
    struct iovec iov = { descP->buf.data, bufSz };
    struct msghdr mhdr = {};
    mhdr.msg_name = &addr;
    mhdr.msg_namelen = sizeof addr;
    mhdr.msg_iov = &iov;
    mhdr.msg_iovlen = 1;
    mhdr.msg_control = ctrl.data;
    mhdr.msg_controllen = ctrlSz;
    count_r(env, descP, sockRef, &descP->readTries, 1, qsock_atom_read_tries);
    ssize_t n = recvmsg(descP->sock, &mhdr, flags);
    if (!recv_check_fail(env, descP, sockRef, recvRef, n, errno, &result)) {
        qnif_release_binary(&ctrl);
        return result;
    }
    size_t got = static_cast<size_t>(n);
    QmbNifTerm bin = recv_create_bin(env, descP, got);
    count_message(env, descP, sockRef, got);
    // encode_msg
    QmbNifTerm ctrlTerm = qnif_make_binary(env, &ctrl);
    QmbNifTerm keys[4], vals[4];
    size_t k = 0;
    // The kernel sets msg_namelen to 0 when it has no source address, and the map then has no addr
    // key. The arrays have room for the four pairs of the other case.
    if (mhdr.msg_namelen != 0) {
        keys[k] = qsock_atom_addr;
        qsock_encode_sockaddr(env, &addr, static_cast<int>(mhdr.msg_namelen), &vals[k++]);
    }
    keys[k] = qsock_atom_iov;
    struct iovec data = { nullptr, got };
    vals[k++] = qsock_encode_iov(env, got, &data, 1, &bin);
    keys[k] = qsock_atom_ctrl;
    // After the call msg_controllen is the number of bytes filled, not the size of the buffer.
    // ctrlTerm is made first because the data of each message refers into it.
    vals[k++] = encode_cmsgs(env, ctrlTerm, ctrl.data, mhdr.msg_controllen);
    keys[k] = qsock_atom_flags;
    vals[k++] = qsock_encode_msg_flags(env, descP, mhdr.msg_flags);
    return recv_done(env, descP, sockRef, recvRef, qsock_make_map(env, keys, vals, k));
}

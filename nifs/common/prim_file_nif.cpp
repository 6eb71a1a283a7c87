// prim_file: the NIF module through which the runtime's modules reach the
// file system. It turns terms into the file layer's arguments and its
// results into terms (the layer: prim_file_nif.h).
//
// Open files are resources of type "qfile" that belong to the process that
// opened them: each handle monitors its owner and is closed when the owner
// dies. A handle serves one call at a time; its state word, changed only by
// compare-and-swap, lets one call in and turns the others away at once with
// {error, einval}:
//
//   idle -> busy            a handle function or the dyncall starts
//   busy -> idle            it ends
//   busy -> close pending   the owner died during the call
//   close pending -> closed the call ends; its thread closes the descriptor
//   idle -> closed          close_nif; the owner's death (the descriptor is
//                           then closed by the closer process through
//                           delayed_close_nif); a failed owner monitor
//
// So the descriptor is closed exactly once and never while a call uses it.
// Closed is final.
#include "nifs/common/prim_file_nif.h"

#include <cerrno>
#include <cstring>

#include "base/qrts_base.h"
#include "sys/posix/qrts_errno_id.h"
#include "sys/posix/qrts_exit.h"

// The atoms of the module, made at load and only read afterwards.
#define PRIM_FILE_ATOM_LIST(X)                                                                                         \
    X(ok)                                                                                                              \
    X(error)                                                                                                           \
    X(eof)                                                                                                             \
    X(continue)                                                                                                        \
    X(close) X(bof) X(cur) X(read) X(write) X(append) X(exclusive) X(sync) X(skip_type_check) X(directory) X(normal)   \
        X(random) X(sequential) X(will_need) X(dont_need) X(no_reuse) X(file_info) X(device) X(regular) X(symlink)     \
            X(other) X(none) X(read_write) X(enomem) X(einval)
#define PRIM_FILE_ATOM_DECL(name) static QmbNifTerm am_##name;
PRIM_FILE_ATOM_LIST(PRIM_FILE_ATOM_DECL)
#undef PRIM_FILE_ATOM_DECL

// Written once at load, read by every call.
static QmbNifResourceType* qfile_type;
static QmbNifPid closer;

// The atom of each mode bit, filled at load from QFILE_MODE_LIST.
static struct {
    QmbNifTerm* atom;
    int bit;
} const mode_atoms[] = {
#define PRIM_FILE_MODE_ROW(name, bit, atom) {&am_##atom, bit},
    QFILE_MODE_LIST(PRIM_FILE_MODE_ROW)
#undef PRIM_FILE_MODE_ROW
};

// The file's largest and smallest times in seconds: 1902-01-01T00:00:00Z and
// 9999-12-31T23:59:59Z.
#define PRIM_FILE_MIN_TIME (-2145916800LL)
#define PRIM_FILE_MAX_TIME 253402300799LL

static QmbNifTerm posix_error(qnif_environment_t* env, int error)
{
    // Where ENOTSUP and EOPNOTSUPP share a number the error-number names
    // give the socket one; a file operation that is not supported is
    // enotsup.
    const char* name = error == ENOTSUP ? "enotsup" : qmb_errno_id(error);
    return qnif_make_tuple(env, 2, am_error, qnif_make_atom(env, name));
}

static QmbNifTerm einval(qnif_environment_t* env)
{
    return qnif_make_tuple(env, 2, am_error, am_einval);
}

static QmbNifTerm ok_tuple(qnif_environment_t* env, QmbNifTerm value)
{
    return qnif_make_tuple(env, 2, am_ok, value);
}

static QmbNifTerm ok_or_error(qnif_environment_t* env, int error)
{
    return error ? posix_error(env, error) : am_ok;
}

// The caller owns the handle exclusively (no other call can get in, the
// owner's death has been dealt with): mark it closed and close it.
static void close_owned(QFileHandle* handle)
{
    handle->state.store(QFILE_STATE_CLOSED, std::memory_order_relaxed);
    // Full barrier: a thread that finds the handle closed must not see the
    // descriptor still in use.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    int ignored;
    qfile_close(handle, &ignored);
}

// idle -> busy (or idle -> closed): acquire, so the call sees what the
// previous call on the handle wrote to it.
static bool enter_state(QFileHandle* handle, int32_t to)
{
    int32_t expected = QFILE_STATE_IDLE;
    return handle->state.compare_exchange_strong(expected, to, std::memory_order_acquire, std::memory_order_relaxed);
}

// busy -> idle; when the owner died meanwhile (close pending), this thread
// closes the handle.
static void leave_busy(QFileHandle* handle)
{
    // Full barrier: the next call, entering with acquire, sees everything
    // this one wrote to the handle.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    int32_t expected = QFILE_STATE_BUSY;
    if (!handle->state.compare_exchange_strong(expected, QFILE_STATE_IDLE, std::memory_order_relaxed)) {
        QRTS_ASSERT(expected == QFILE_STATE_CLOSE_PENDING);
        close_owned(handle);
    }
}

static bool get_handle(qnif_environment_t* env, QmbNifTerm term, QFileHandle** handle)
{
    return qnif_get_resource(env, term, qfile_type, reinterpret_cast<void**>(handle));
}

// Runs op(handle) as the one call on the handle in argv[0].
template <typename Op> static QmbNifTerm with_busy_handle(qnif_environment_t* env, const QmbNifTerm argv[], Op op)
{
    QFileHandle* handle;
    if (!get_handle(env, argv[0], &handle))
        return qnif_make_badarg(env);
    if (!enter_state(handle, QFILE_STATE_BUSY))
        return einval(env);
    QmbNifTerm result = op(handle);
    leave_busy(handle);
    return result;
}

// A non-negative 64-bit integer argument: 1 and the value; 0 for an integer
// out of range (answered {error, einval}); -1 for a non-number (badarg).
static int get_size(qnif_environment_t* env, QmbNifTerm term, int64_t* value)
{
    if (!qnif_is_number(env, term))
        return -1;
    long v;
    if (!qnif_get_long(env, term, &v) || v < 0)
        return 0;
    *value = v;
    return 1;
}

// Reads the path argument: 1, or 0 with *result set to {error, einval}.
static bool get_path(qnif_environment_t* env, QmbNifTerm term, QFilePath* path, QmbNifTerm* result)
{
    if (qfile_marshal_path(env, term, path) == 0)
        return true;
    *result = einval(env);
    return false;
}

// Runs op on the path in argv[0] (and the one in argv[1]) once both are
// marshalled; a bad path answers {error, einval}.
template <typename Op> static QmbNifTerm with_paths(qnif_environment_t* env, const QmbNifTerm argv[], int count, Op op)
{
    QFilePath paths[2];
    QmbNifTerm result = 0;
    for (int i = 0; i < count; i++)
        if (!get_path(env, argv[i], &paths[i], &result))
            return result;
    return op(paths);
}

// Monitors the caller from a new handle and answers {ok, Handle}; when the
// monitor cannot be set the handle is closed and the answer is
// {error, einval}.
static QmbNifTerm own_new_handle(qnif_environment_t* env, QFileHandle* handle)
{
    QmbNifPid self;
    if (!qnif_self(env, &self) || qnif_monitor_process(env, handle, &self, &handle->owner_monitor) != 0) {
        close_owned(handle);
        return einval(env);
    }
    return ok_tuple(env, qnif_make_resource(env, handle));
}

static QmbNifTerm open_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    if (!qnif_is_list(env, argv[1]))
        return qnif_make_badarg(env);
    int modes = 0;
    QmbNifTerm head, list = argv[1];
    while (qnif_get_list_cell(env, list, &head, &list))
        for (const auto& row : mode_atoms)
            if (qnif_is_identical(head, *row.atom))
                modes |= row.bit;
    // Append and exclusive write; a list naming neither read nor write reads.
    if (modes & (QFILE_MODE_APPEND | QFILE_MODE_EXCLUSIVE))
        modes |= QFILE_MODE_WRITE;
    else if (!(modes & (QFILE_MODE_READ | QFILE_MODE_WRITE)))
        modes |= QFILE_MODE_READ;
    return with_paths(env, argv, 1, [&](QFilePath* p) {
        QFileHandle* handle;
        int error = qfile_open(p, modes, qfile_type, &handle);
        return error ? posix_error(env, error) : own_new_handle(env, handle);
    });
}

static QmbNifTerm file_desc_to_ref_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    int fd;
    if (!qnif_get_int(env, argv[0], &fd))
        return qnif_make_badarg(env);
    QFileHandle* handle;
    int error = qfile_from_fd(fd, qfile_type, &handle);
    if (error)
        return posix_error(env, error);
    return own_new_handle(env, handle);
}

static QmbNifTerm close_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    QFileHandle* handle;
    if (!get_handle(env, argv[0], &handle))
        return qnif_make_badarg(env);
    if (!enter_state(handle, QFILE_STATE_CLOSED))
        return einval(env);
    qnif_demonitor_process(env, handle, &handle->owner_monitor);
    int error;
    if (!qfile_close(handle, &error))
        return posix_error(env, error);
    return am_ok;
}

// Only for a handle that owner_death_callback closed: its descriptor is
// still open.
static QmbNifTerm delayed_close_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    QFileHandle* handle;
    if (!get_handle(env, argv[0], &handle))
        return qnif_make_badarg(env);
    int ignored;
    qfile_close(handle, &ignored);
    return am_ok;
}

// Down callback: the owner died. An idle handle is closed and its
// descriptor handed to the closer; a busy one is left to the call that holds
// it (close pending).
static void owner_death_callback(qnif_environment_t* env, void* object, QmbNifPid* pid, QmbNifMonitor* monitor)
{
    QFileHandle* handle = static_cast<QFileHandle*>(object);
    for (;;) {
        if (enter_state(handle, QFILE_STATE_CLOSED)) {
            // The descriptor is closed on a dirty I/O scheduler, not here:
            // close can block.
            QmbNifTerm message = qnif_make_tuple(env, 2, am_close, qnif_make_resource(env, handle));
            if (!qnif_send(nullptr, &closer, env, message))
                QRTS_INTERNAL_ERROR("Failed to defer prim_file close.");
            return;
        }
        // Nothing to order: the call that holds the handle reads the word
        // again when it leaves.
        int32_t expected = QFILE_STATE_BUSY;
        if (handle->state.compare_exchange_strong(expected, QFILE_STATE_CLOSE_PENDING, std::memory_order_relaxed))
            return;
        if (expected != QFILE_STATE_IDLE)
            return; // close pending or closed already
    }
}

// Dyncall callback: lends a duplicate of the descriptor (QFileFdRequest).
static void fd_request_callback(qnif_environment_t* env, void* object, void* call_data)
{
    QFileHandle* handle = static_cast<QFileHandle*>(object);
    QFileFdRequest* request = static_cast<QFileFdRequest*>(call_data);
    if (request->operation != QFILE_FD_DUPLICATE) {
        request->error = ENOTSUP;
        return;
    }
    if (!enter_state(handle, QFILE_STATE_BUSY)) {
        request->error = EINVAL;
        return;
    }
    request->error = qfile_dup_handle(env, handle, &request->fd);
    leave_busy(handle);
}

// A binary of size bytes read by read (one vector at a time): {ok, Binary},
// eof or {error, Posix}.
template <typename Read>
static QmbNifTerm read_binary(
    qnif_environment_t* env, QFileHandle* handle, int64_t size, Read read, const char* shrink_failure)
{
    QmbNifBinary bin;
    if (!qnif_alloc_binary(static_cast<size_t>(size), &bin))
        return qnif_make_tuple(env, 2, am_error, am_enomem);
    struct iovec iov = {bin.data, bin.size};
    int64_t got = read(&iov);
    if (got <= 0) {
        qnif_release_binary(&bin);
        return got == 0 ? am_eof : posix_error(env, handle->last_error);
    }
    if (got < size && !qnif_realloc_binary(&bin, static_cast<size_t>(got)))
        QRTS_INTERNAL_ERROR("%s", shrink_failure);
    return ok_tuple(env, qnif_make_binary(env, &bin));
}

static QmbNifTerm read_nif_impl(qnif_environment_t* env, QFileHandle* handle, int64_t size)
{
    return read_binary(
        env, handle, size, [handle](struct iovec* iov) { return qfile_readv(handle, iov, 1); },
        "Failed to shrink read result.");
}

static QmbNifTerm pread_nif_impl(qnif_environment_t* env, QFileHandle* handle, int64_t offset, int64_t size)
{
    return read_binary(
        env, handle, size, [handle, offset](struct iovec* iov) { return qfile_preadv(handle, offset, iov, 1); },
        "Failed to shrink pread result.");
}

static QmbNifTerm read_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    return with_busy_handle(env, argv, [&](QFileHandle* handle) {
        int64_t size = 0;
        int got = get_size(env, argv[1], &size);
        if (got <= 0)
            return got < 0 ? qnif_make_badarg(env) : einval(env);
        return read_nif_impl(env, handle, size);
    });
}

static QmbNifTerm pread_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    return with_busy_handle(env, argv, [&](QFileHandle* handle) {
        int64_t offset = 0, size = 0;
        int got_offset = get_size(env, argv[1], &offset), got_size = get_size(env, argv[2], &size);
        if (got_offset < 0 || got_size < 0)
            return qnif_make_badarg(env);
        if (!got_offset || !got_size)
            return einval(env);
        return pread_nif_impl(env, handle, offset, size);
    });
}

// Elements of an I/O vector written per call.
#define WRITE_ELEMENTS 64

// Writes at most WRITE_ELEMENTS elements of an I/O vector (a list of
// binaries); at_offset >= 0 writes there. ok when the whole term was
// written, else what continue_tuple makes of the rest. The vector lives in
// env (the call's terms keep its binaries), so it is not freed here.
template <typename Continue>
static QmbNifTerm write_iovec(
    qnif_environment_t* env, QFileHandle* handle, QmbNifTerm data, int64_t at_offset, Continue continue_tuple)
{
    QmbNifIOVec small;
    QmbNifIOVec* vec = &small;
    QmbNifTerm tail;
    if (!qnif_inspect_iovec(env, WRITE_ELEMENTS, data, &tail, &vec))
        return qnif_make_badarg(env);
    int64_t written = at_offset < 0 ? qfile_writev(handle, vec->iov, vec->iovcnt)
                                    : qfile_pwritev(handle, at_offset, vec->iov, vec->iovcnt);
    if (written < 0)
        return posix_error(env, handle->last_error);
    if (qnif_is_empty_list(env, tail))
        return am_ok;
    return continue_tuple(written, tail);
}

static QmbNifTerm write_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    return with_busy_handle(env, argv, [&](QFileHandle* handle) {
        return write_iovec(env, handle, argv[1], -1,
            [&](int64_t, QmbNifTerm rest) { return qnif_make_tuple(env, 2, am_continue, rest); });
    });
}

static QmbNifTerm pwrite_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    return with_busy_handle(env, argv, [&](QFileHandle* handle) {
        int64_t offset = 0;
        int got = get_size(env, argv[1], &offset);
        if (got <= 0)
            return got < 0 ? qnif_make_badarg(env) : einval(env);
        return write_iovec(env, handle, argv[2], offset, [&](int64_t written, QmbNifTerm rest) {
            return qnif_make_tuple(env, 3, am_continue, qnif_make_long(env, written), rest);
        });
    });
}

static QmbNifTerm seek_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    return with_busy_handle(env, argv, [&](QFileHandle* handle) {
        long offset;
        if (!qnif_get_long(env, argv[2], &offset))
            return qnif_make_badarg(env);
        int whence;
        if (qnif_is_identical(argv[1], am_bof))
            whence = 0;
        else if (qnif_is_identical(argv[1], am_cur))
            whence = 1;
        else if (qnif_is_identical(argv[1], am_eof))
            whence = 2;
        else
            return qnif_make_badarg(env);
        int64_t position;
        if (!qfile_seek(handle, whence, offset, &position))
            return posix_error(env, handle->last_error);
        return ok_tuple(env, qnif_make_ulong(env, static_cast<unsigned long>(position)));
    });
}

// ok, or {error, Posix} from the handle's last error.
static QmbNifTerm handle_result(qnif_environment_t* env, QFileHandle* handle, int success)
{
    return success ? am_ok : posix_error(env, handle->last_error);
}

static QmbNifTerm sync_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    return with_busy_handle(env, argv, [&](QFileHandle* handle) {
        int data_only;
        if (!qnif_get_int(env, argv[1], &data_only))
            return qnif_make_badarg(env);
        return handle_result(env, handle, qfile_sync(handle, data_only));
    });
}

static QmbNifTerm truncate_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    return with_busy_handle(
        env, argv, [&](QFileHandle* handle) { return handle_result(env, handle, qfile_truncate(handle)); });
}

static QmbNifTerm allocate_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    return with_busy_handle(env, argv, [&](QFileHandle* handle) {
        int64_t offset = 0, length = 0;
        int got_offset = get_size(env, argv[1], &offset), got_length = get_size(env, argv[2], &length);
        if (got_offset < 0 || got_length < 0)
            return qnif_make_badarg(env);
        if (!got_offset || !got_length)
            return einval(env);
        return handle_result(env, handle, qfile_allocate(handle, offset, length));
    });
}

static QmbNifTerm advise_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    return with_busy_handle(env, argv, [&](QFileHandle* handle) {
        int64_t offset = 0, length = 0;
        int got_offset = get_size(env, argv[1], &offset), got_length = get_size(env, argv[2], &length);
        if (got_offset < 0 || got_length < 0)
            return qnif_make_badarg(env);
        const QmbNifTerm advice_atoms[]
            = {am_normal, am_random, am_sequential, am_will_need, am_dont_need, am_no_reuse};
        int advice = -1;
        for (int i = 0; i < (int)(sizeof advice_atoms / sizeof advice_atoms[0]); i++)
            if (qnif_is_identical(argv[3], advice_atoms[i]))
                advice = i;
        if (!got_offset || !got_length || advice < 0)
            return einval(env);
        return handle_result(env, handle, qfile_advise(handle, offset, length, advice));
    });
}

static int64_t clamp_time(int64_t seconds)
{
    return seconds < PRIM_FILE_MIN_TIME ? PRIM_FILE_MIN_TIME
        : seconds > PRIM_FILE_MAX_TIME  ? PRIM_FILE_MAX_TIME
                                        : seconds;
}

// The file information term of info.
static QmbNifTerm info_term(qnif_environment_t* env, const QFileInfo* info)
{
    const QmbNifTerm types[] = {am_device, am_directory, am_regular, am_symlink, am_other};
    const QmbNifTerm access[] = {am_none, am_read, am_write, am_read_write};
    QmbNifTerm type = info->type >= 0 && info->type <= QFILE_TYPE_OTHER ? types[info->type] : am_other;
    QmbNifTerm fields[] = {
        am_file_info,
        qnif_make_ulong(env, info->size),
        type,
        access[info->access & 3],
        qnif_make_long(env, clamp_time(info->atime)),
        qnif_make_long(env, clamp_time(info->mtime)),
        qnif_make_long(env, clamp_time(info->ctime)),
        qnif_make_uint(env, info->mode),
        qnif_make_uint(env, info->links),
        qnif_make_uint(env, info->major_device),
        qnif_make_uint(env, info->minor_device),
        qnif_make_uint(env, info->inode),
        qnif_make_uint(env, info->uid),
        qnif_make_uint(env, info->gid),
    };
    return qnif_make_tuple_from_array(env, fields, sizeof fields / sizeof fields[0]);
}

static QmbNifTerm read_handle_info_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    return with_busy_handle(env, argv, [&](QFileHandle* handle) {
        QFileInfo info;
        int error = qfile_read_handle_info(handle, &info);
        return error ? posix_error(env, error) : info_term(env, &info);
    });
}

static QmbNifTerm get_handle_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    return with_busy_handle(env, argv, [&](QFileHandle* handle) { return qfile_get_handle(env, handle); });
}

// An indexed read of a length-prefixed record: at offset, a big-endian
// 32-bit size and a 32-bit pointer; the record is size bytes at pointer.
static QmbNifTerm ipread_s32bu_p32bu_nif_impl(
    qnif_environment_t* env, QFileHandle* handle, int64_t offset, int64_t max_size)
{
    unsigned char header[8];
    struct iovec iov = {header, sizeof header};
    int64_t got = qfile_preadv(handle, offset, &iov, 1);
    if (got < 0)
        return posix_error(env, handle->last_error);
    if (got < 8)
        return am_eof;
    uint32_t size = (uint32_t)header[0] << 24 | (uint32_t)header[1] << 16 | (uint32_t)header[2] << 8 | header[3];
    uint32_t pointer = (uint32_t)header[4] << 24 | (uint32_t)header[5] << 16 | (uint32_t)header[6] << 8 | header[7];
    if (size > max_size)
        return am_eof;
    QmbNifBinary bin;
    if (!qnif_alloc_binary(size, &bin))
        return qnif_make_tuple(env, 2, am_error, am_enomem);
    iov = {bin.data, bin.size};
    got = qfile_preadv(handle, pointer, &iov, 1);
    if (got < 0) {
        qnif_release_binary(&bin);
        return posix_error(env, handle->last_error);
    }
    QmbNifTerm payload;
    if (got == 0) {
        qnif_release_binary(&bin);
        payload = am_eof;
    } else {
        if (got < size && !qnif_realloc_binary(&bin, static_cast<size_t>(got)))
            QRTS_INTERNAL_ERROR("Failed to shrink ipread payload.");
        payload = qnif_make_binary(env, &bin);
    }
    return ok_tuple(env, qnif_make_tuple(env, 3, qnif_make_uint(env, size), qnif_make_uint(env, pointer), payload));
}

static QmbNifTerm ipread_s32bu_p32bu_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    return with_busy_handle(env, argv, [&](QFileHandle* handle) {
        int64_t offset = 0, max_size = 0;
        int got_offset = get_size(env, argv[1], &offset), got_max = get_size(env, argv[2], &max_size);
        if (got_offset < 0 || got_max < 0)
            return qnif_make_badarg(env);
        if (!got_offset || !got_max || max_size >= (1LL << 31))
            return einval(env);
        return ipread_s32bu_p32bu_nif_impl(env, handle, offset, max_size);
    });
}

// Reads a whole file through a private handle (no term, no monitor): 0 and
// the binary, or errno.
static int read_file(qnif_environment_t* env, QFileHandle* handle, QmbNifTerm* result)
{
    QFileInfo info;
    uint64_t size = qfile_read_handle_info(handle, &info) == 0 ? info.size : 0;
    QmbNifBinary bin;
    if (!qnif_alloc_binary(size ? size : 16384, &bin))
        return ENOMEM;
    size_t total = 0;
    for (;;) {
        size_t room = bin.size - total;
        struct iovec iov = {bin.data + total, room};
        int64_t got = qfile_readv(handle, &iov, 1);
        if (got < 0) {
            qnif_release_binary(&bin);
            return handle->last_error;
        }
        total += static_cast<size_t>(got);
        // The layer reads until the vector is full or the file ends.
        if (total == size || static_cast<size_t>(got) < room)
            break;
        if (!qnif_realloc_binary(&bin, total * 2)) {
            qnif_release_binary(&bin);
            return ENOMEM;
        }
    }
    if (total < bin.size && !qnif_realloc_binary(&bin, total))
        QRTS_INTERNAL_ERROR("Failed to shrink read_file result.");
    *result = qnif_make_binary(env, &bin);
    return 0;
}

static QmbNifTerm read_file_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    return with_paths(env, argv, 1, [&](QFilePath* p) {
        QFileHandle* handle;
        int error = qfile_open(p, QFILE_MODE_READ, qfile_type, &handle);
        if (error)
            return posix_error(env, error);
        QmbNifTerm result = 0;
        error = read_file(env, handle, &result);
        close_owned(handle);
        return error ? posix_error(env, error) : ok_tuple(env, result);
    });
}

// Path functions: integer arguments are read before the path, then the
// path; each answers ok, {ok, Term} or {error, Posix}.

static QmbNifTerm make_hard_link_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    return with_paths(env, argv, 2, [&](QFilePath* p) { return ok_or_error(env, qfile_make_hard_link(&p[0], &p[1])); });
}

static QmbNifTerm make_soft_link_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    return with_paths(env, argv, 2, [&](QFilePath* p) { return ok_or_error(env, qfile_make_soft_link(&p[0], &p[1])); });
}

static QmbNifTerm rename_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    return with_paths(env, argv, 2, [&](QFilePath* p) { return ok_or_error(env, qfile_rename(&p[0], &p[1])); });
}

static QmbNifTerm read_info_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    int follow_links;
    if (!qnif_get_int(env, argv[1], &follow_links))
        return qnif_make_badarg(env);
    return with_paths(env, argv, 1, [&](QFilePath* p) {
        QFileInfo info;
        int error = qfile_read_info(p, follow_links, &info);
        return error ? posix_error(env, error) : info_term(env, &info);
    });
}

static QmbNifTerm set_permissions_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    unsigned int permissions;
    if (!qnif_get_uint(env, argv[1], &permissions))
        return qnif_make_badarg(env);
    return with_paths(env, argv, 1,
        [&](QFilePath* p) { return ok_or_error(env, qfile_set_permissions(p, static_cast<int>(permissions))); });
}

static QmbNifTerm set_owner_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    int uid, gid;
    if (!qnif_get_int(env, argv[1], &uid) || !qnif_get_int(env, argv[2], &gid))
        return qnif_make_badarg(env);
    return with_paths(env, argv, 1, [&](QFilePath* p) { return ok_or_error(env, qfile_set_owner(p, uid, gid)); });
}

static QmbNifTerm set_time_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    long atime, mtime, ctime;
    if (!qnif_get_long(env, argv[1], &atime) || !qnif_get_long(env, argv[2], &mtime)
        || !qnif_get_long(env, argv[3], &ctime))
        return qnif_make_badarg(env);
    return with_paths(
        env, argv, 1, [&](QFilePath* p) { return ok_or_error(env, qfile_set_time(p, atime, mtime, ctime)); });
}

// A path function whose result is a term: {ok, Term} or {error, Posix}.
static QmbNifTerm term_result(qnif_environment_t* env, int error, QmbNifTerm term)
{
    return error ? posix_error(env, error) : ok_tuple(env, term);
}

static QmbNifTerm read_link_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    return with_paths(env, argv, 1, [&](QFilePath* p) {
        QmbNifTerm result = 0;
        int error = qfile_read_link(env, p, &result);
        return term_result(env, error, result);
    });
}

static QmbNifTerm list_dir_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    return with_paths(env, argv, 1, [&](QFilePath* p) {
        QmbNifTerm result = 0;
        int error = qfile_list_dir(env, p, &result);
        return term_result(env, error, result);
    });
}

// The path functions with one path and no result term.
#define PRIM_FILE_PATH_NIF(name)                                                                                       \
    static QmbNifTerm name##_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])                           \
    {                                                                                                                  \
        return with_paths(env, argv, 1, [&](QFilePath* p) { return ok_or_error(env, qfile_##name(p)); });              \
    }
PRIM_FILE_PATH_NIF(make_dir)
PRIM_FILE_PATH_NIF(del_file)
PRIM_FILE_PATH_NIF(del_dir)
PRIM_FILE_PATH_NIF(set_cwd)
#undef PRIM_FILE_PATH_NIF

static QmbNifTerm get_device_cwd_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    int device;
    if (!qnif_get_int(env, argv[0], &device))
        return qnif_make_badarg(env);
    QmbNifTerm result = 0;
    int error = qfile_get_device_cwd(env, device, &result);
    return term_result(env, error, result);
}

static QmbNifTerm get_cwd_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    QmbNifTerm result = 0;
    int error = qfile_get_cwd(env, &result);
    return term_result(env, error, result);
}

static QmbNifTerm altname_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    return with_paths(env, argv, 1, [&](QFilePath* p) {
        QmbNifTerm result = 0;
        int error = qfile_altname(env, p, &result);
        return term_result(env, error, result);
    });
}

static int load(qnif_environment_t* env, void** priv_data, QmbNifTerm load_info)
{
    // Without a closer, an owner's death could not close its handles.
    if (!qnif_get_local_pid(env, load_info, &closer))
        return 1;
#define PRIM_FILE_ATOM_MAKE(name) am_##name = qnif_make_atom(env, #name);
    PRIM_FILE_ATOM_LIST(PRIM_FILE_ATOM_MAKE)
#undef PRIM_FILE_ATOM_MAKE
    QmbNifResourceTypeInit callbacks = {};
    callbacks.down = owner_death_callback;
    callbacks.dyncall = fd_request_callback;
    callbacks.members = 4;
    int tried;
    qfile_type = qnif_init_resource_type(env, "qfile", &callbacks, QMB_NIF_RT_CREATE, &tried);
    return qfile_type ? 0 : 1;
}

static int upgrade(qnif_environment_t* env, void** priv_data, void** old_priv_data, QmbNifTerm load_info)
{
    if (*priv_data || *old_priv_data)
        return -1;
    return load(env, priv_data, load_info);
}

static void unload(qnif_environment_t* env, void* priv_data)
{
}

// A function row's flags: a dirty I/O scheduler runs the function.
#define DIRTY_IO 2
static QmbNifFunc prim_file_funcs[] = {
    {"open_nif", 2, open_nif, DIRTY_IO},
    {"close_nif", 1, close_nif, DIRTY_IO},
    {"file_desc_to_ref_nif", 1, file_desc_to_ref_nif, DIRTY_IO},
    {"read_nif", 2, read_nif, DIRTY_IO},
    {"write_nif", 2, write_nif, DIRTY_IO},
    {"pread_nif", 3, pread_nif, DIRTY_IO},
    {"pwrite_nif", 3, pwrite_nif, DIRTY_IO},
    {"seek_nif", 3, seek_nif, DIRTY_IO},
    {"sync_nif", 2, sync_nif, DIRTY_IO},
    {"truncate_nif", 1, truncate_nif, DIRTY_IO},
    {"allocate_nif", 3, allocate_nif, DIRTY_IO},
    {"advise_nif", 4, advise_nif, DIRTY_IO},
    {"read_handle_info_nif", 1, read_handle_info_nif, DIRTY_IO},
    {"make_hard_link_nif", 2, make_hard_link_nif, DIRTY_IO},
    {"make_soft_link_nif", 2, make_soft_link_nif, DIRTY_IO},
    {"rename_nif", 2, rename_nif, DIRTY_IO},
    {"read_info_nif", 2, read_info_nif, DIRTY_IO},
    {"set_permissions_nif", 2, set_permissions_nif, DIRTY_IO},
    {"set_owner_nif", 3, set_owner_nif, DIRTY_IO},
    {"set_time_nif", 4, set_time_nif, DIRTY_IO},
    {"read_link_nif", 1, read_link_nif, DIRTY_IO},
    {"list_dir_nif", 1, list_dir_nif, DIRTY_IO},
    {"make_dir_nif", 1, make_dir_nif, DIRTY_IO},
    {"del_file_nif", 1, del_file_nif, DIRTY_IO},
    {"del_dir_nif", 1, del_dir_nif, DIRTY_IO},
    {"get_device_cwd_nif", 1, get_device_cwd_nif, DIRTY_IO},
    {"set_cwd_nif", 1, set_cwd_nif, DIRTY_IO},
    {"get_cwd_nif", 0, get_cwd_nif, DIRTY_IO},
    {"ipread_s32bu_p32bu_nif", 3, ipread_s32bu_p32bu_nif, DIRTY_IO},
    {"read_file_nif", 1, read_file_nif, DIRTY_IO},
    // The descriptor as bytes: quick, on a normal scheduler.
    {"get_handle_nif", 1, get_handle_nif, 0},
    {"delayed_close_nif", 1, delayed_close_nif, DIRTY_IO},
    {"altname_nif", 1, altname_nif, DIRTY_IO},
};
#undef DIRTY_IO

const QmbNifEntry* prim_file_nif_entry(void)
{
    static QmbNifEntry entry = {
        2, // the interface version 2.17
        17,
        "prim_file",
        sizeof prim_file_funcs / sizeof prim_file_funcs[0],
        prim_file_funcs,
        load,
        nullptr,
        upgrade,
        unload,
        "drux.vanilla",
        1, // dirty functions supported
        sizeof(QmbNifResourceTypeInit),
        "qrts-14.0",
    };
    return &entry;
}

// The file layer on POSIX systems (contract: nifs/common/prim_file_nif.h).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "nifs/common/prim_file_nif.h"
#include "sys/posix/qrts_exit.h"

// At most this many vectors go to one readv or writev call (the kernel's
// IOV_MAX).
#define QFILE_MAX_IOV 1024
// The largest single read or write that every kernel accepts.
#define QFILE_MAX_ONE_CALL ((size_t)INT_MAX)

int qfile_marshal_path(qnif_environment_t* env, QmbNifTerm term, QFilePath* path)
{
    QmbNifBinary bin;
    if (!qnif_inspect_binary(env, term, &bin))
        return EINVAL;
    const char* data = reinterpret_cast<const char*>(bin.data);
    const char* nul = static_cast<const char*>(memchr(data, 0, bin.size));
    if (!nul)
        return EINVAL;
    // Only NUL bytes may follow the first: the name used is the one given.
    for (const char* p = nul + 1; p < data + bin.size; p++)
        if (*p)
            return EINVAL;
    path->size = bin.size;
    path->data = data;
    return 0;
}

// A new idle handle over fd, holding the resource's creation reference.
static QFileHandle* new_handle(QmbNifResourceType* type, int fd, int modes)
{
    void* memory = qnif_alloc_resource(type, sizeof(QFileHandle));
    QFileHandle* handle = new (memory) QFileHandle;
    // Not yet shared: the resource term made from it publishes it.
    handle->state.store(QFILE_STATE_IDLE, std::memory_order_relaxed);
    handle->last_error = 0;
    handle->modes = modes;
    memset(&handle->owner_monitor, 0, sizeof(handle->owner_monitor));
    handle->fd = fd;
    return handle;
}

// The open(2) flags a handle's mode bits ask for. Callers set read or write.
static int open_flags(int modes)
{
    int flags;
    if ((modes & QFILE_MODE_READ) && (modes & QFILE_MODE_WRITE))
        flags = O_RDWR | O_CREAT;
    else if (modes & QFILE_MODE_WRITE)
        flags = O_WRONLY | O_CREAT | O_TRUNC;
    else
        flags = O_RDONLY;
    if (modes & QFILE_MODE_APPEND)
        flags = (flags & ~O_TRUNC) | O_APPEND;
    if (modes & QFILE_MODE_EXCLUSIVE)
        flags |= O_EXCL;
    if (modes & QFILE_MODE_SYNC)
        flags |= O_SYNC;
    if (modes & QFILE_MODE_DIRECTORY)
        flags |= O_DIRECTORY;
    return flags;
}

int qfile_open(const QFilePath* path, int modes, QmbNifResourceType* type, QFileHandle** handle)
{
    *handle = nullptr;
    mode_t create_mode = (modes & QFILE_MODE_DIRECTORY) ? 0777 : 0666;
    int fd;
    do {
        fd = open(path->data, open_flags(modes), create_mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    if (!(modes & (QFILE_MODE_SKIP_TYPE_CHECK | QFILE_MODE_DIRECTORY))) {
        // A directory opened as a file would fail later at every read; refuse it
        // here. A failing fstat leaves the decision to the later calls.
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            close(fd);
            return EISDIR;
        }
    }
    *handle = new_handle(type, fd, modes);
    return 0;
}

int qfile_from_fd(int fd, QmbNifResourceType* type, QFileHandle** handle)
{
    *handle = nullptr;
    if (fcntl(fd, F_GETFL) < 0 && errno == EBADF)
        return EBADF;
    *handle = new_handle(type, fd, QFILE_MODE_FROM_FD);
    return 0;
}

int qfile_close(QFileHandle* handle, int* error)
{
    int fd = handle->fd;
    handle->fd = -1;
    // The handle may be gone after this; only fd is used below.
    qnif_release_resource(handle);
    // Never repeated, even on EINTR: the descriptor is released either way and
    // its number may already belong to another open.
    if (close(fd) == 0)
        return 1;
    *error = errno;
    return 0;
}

QmbNifTerm qfile_get_handle(qnif_environment_t* env, QFileHandle* handle)
{
    QmbNifTerm result;
    int fd = handle->fd;
    unsigned char* bytes = qnif_make_new_binary(env, sizeof(fd), &result);
    memcpy(bytes, &fd, sizeof(fd));
    return result;
}

int qfile_dup_handle(qnif_environment_t* env, QFileHandle* handle, int* fd)
{
    int copy = dup(handle->fd);
    if (copy < 0)
        return errno;
    *fd = copy;
    return 0;
}

// Advances a vector array past moved bytes: finished vectors are skipped, a
// partly moved one is adjusted in place.
static void advance_iov(struct iovec** iov, int* count, size_t moved)
{
    while (*count > 0 && moved >= (*iov)->iov_len) {
        moved -= (*iov)->iov_len;
        (*iov)++;
        (*count)--;
    }
    if (*count > 0 && moved > 0) {
        (*iov)->iov_base = static_cast<char*>((*iov)->iov_base) + moved;
        (*iov)->iov_len -= moved;
    }
}

// The system calls of one direction of transfer.
struct QFileDirection {
    ssize_t (*vector)(int fd, const struct iovec* iov, int count);
    ssize_t (*single)(int fd, void* data, size_t size);
    ssize_t (*positioned)(int fd, void* data, size_t size, off_t offset);
};
static const QFileDirection QFILE_READ = {
    readv,
    [](int fd, void* data, size_t size) { return read(fd, data, size); },
    [](int fd, void* data, size_t size, off_t offset) { return pread(fd, data, size, offset); },
};
static const QFileDirection QFILE_WRITE = {
    writev,
    [](int fd, void* data, size_t size) { return write(fd, data, size); },
    [](int fd, void* data, size_t size, off_t offset) { return pwrite(fd, data, size, offset); },
};

// One vector call over at most QFILE_MAX_IOV vectors. A kernel that refuses
// the call (EINVAL: the total is too large for it) gets the first vector
// alone, and when that is refused too and is 2^31 bytes or more, its first
// 2^31 - 1 bytes.
static ssize_t transfer_once(const QFileDirection* dir, int fd, const struct iovec* iov, int count)
{
    for (;;) {
        ssize_t moved = dir->vector(fd, iov, count < QFILE_MAX_IOV ? count : QFILE_MAX_IOV);
        if (moved < 0 && errno == EINVAL) {
            moved = dir->single(fd, iov->iov_base, iov->iov_len);
            if (moved < 0 && errno == EINVAL && iov->iov_len > QFILE_MAX_ONE_CALL)
                moved = dir->single(fd, iov->iov_base, QFILE_MAX_ONE_CALL);
        }
        if (moved >= 0 || errno != EINTR)
            return moved;
    }
}

// Moves bytes until the vectors are used up, the file ends (a step moves 0
// bytes) or a step fails. step(fd, iov, count, total) makes one call over
// the remaining vectors, total bytes into the transfer.
template <typename Step>
static int64_t transfer(QFileHandle* handle, struct iovec* iov, int count, Step step)
{
    int fd = handle->fd;
    int64_t total = 0;
    int failed = 0;
    while (count > 0) {
        ssize_t moved = step(fd, iov, count, total);
        if (moved < 0) {
            failed = 1;
            break;
        }
        if (moved == 0)
            break;
        total += moved;
        advance_iov(&iov, &count, static_cast<size_t>(moved));
    }
    handle->last_error = errno;
    return failed ? -1 : total;
}

static int64_t transfer_vectors(const QFileDirection* dir, QFileHandle* handle, struct iovec* iov, int count)
{
    return transfer(handle, iov, count, [dir](int fd, const struct iovec* iov, int count, int64_t) {
        return transfer_once(dir, fd, iov, count);
    });
}

// Positioned transfers move one vector per call at an offset that follows
// the bytes moved.
static int64_t transfer_at(const QFileDirection* dir, QFileHandle* handle, int64_t offset, struct iovec* iov, int count)
{
    return transfer(handle, iov, count, [dir, offset](int fd, const struct iovec* iov, int, int64_t total) {
        ssize_t moved;
        do {
            moved = dir->positioned(fd, iov->iov_base, iov->iov_len, static_cast<off_t>(offset + total));
        } while (moved < 0 && errno == EINTR);
        return moved;
    });
}

int64_t qfile_readv(QFileHandle* handle, struct iovec* iov, int count)
{
    return transfer_vectors(&QFILE_READ, handle, iov, count);
}

int64_t qfile_writev(QFileHandle* handle, struct iovec* iov, int count)
{
    return transfer_vectors(&QFILE_WRITE, handle, iov, count);
}

int64_t qfile_preadv(QFileHandle* handle, int64_t offset, struct iovec* iov, int count)
{
    return transfer_at(&QFILE_READ, handle, offset, iov, count);
}

int64_t qfile_pwritev(QFileHandle* handle, int64_t offset, struct iovec* iov, int count)
{
    return transfer_at(&QFILE_WRITE, handle, offset, iov, count);
}

int qfile_seek(QFileHandle* handle, int whence, int64_t offset, int64_t* position)
{
    static const int WHENCE[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (whence < 0 || whence > 2)
        QRTS_INTERNAL_ERROR("Invalid seek parameter");
    errno = 0;
    off_t result = lseek(handle->fd, static_cast<off_t>(offset), WHENCE[whence]);
    if (result < 0) {
        handle->last_error = errno ? errno : EINVAL;
        return 0;
    }
    *position = result;
    return 1;
}

// fsync for both kinds: it orders the file's data and metadata before later
// writes, which a data-only sync must also give.
int qfile_sync(QFileHandle* handle, int data_only)
{
    if (fsync(handle->fd) == 0)
        return 1;
    handle->last_error = errno;
    return 0;
}

// Advice is accepted and ignored.
int qfile_advise(QFileHandle* handle, int64_t offset, int64_t length, int advice)
{
    return 1;
}

// The file's size, the position left where it was.
static int file_size(int fd, off_t* size)
{
    off_t position = lseek(fd, 0, SEEK_CUR);
    if (position < 0)
        return errno;
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0)
        return errno;
    if (lseek(fd, position, SEEK_SET) < 0)
        return errno;
    *size = end;
    return 0;
}

int qfile_allocate(QFileHandle* handle, int64_t offset, int64_t length)
{
    int fd = handle->fd;
    if (offset < 0 || length < 0 || offset > INT64_MAX - length) {
        handle->last_error = EINVAL;
        return 0;
    }
    off_t size = 0;
    int error = file_size(fd, &size);
    if (error) {
        handle->last_error = error;
        return 0;
    }
    int64_t end = offset + length;
    if (size >= end)
        return 1;
    // Reserve the blocks from the current end to the requested end; the file
    // then reaches that end.
    if (fallocate(fd, 0, size, static_cast<off_t>(end - size)) != 0 || ftruncate(fd, static_cast<off_t>(end)) != 0) {
        handle->last_error = errno;
        return 0;
    }
    return 1;
}

int qfile_truncate(QFileHandle* handle)
{
    int fd = handle->fd;
    off_t position = lseek(fd, 0, SEEK_CUR);
    if (position < 0 || ftruncate(fd, position) != 0) {
        handle->last_error = errno;
        return 0;
    }
    return 1;
}

static int file_type(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG:
        return QFILE_TYPE_REGULAR;
    case S_IFDIR:
        return QFILE_TYPE_DIRECTORY;
    case S_IFLNK:
        return QFILE_TYPE_SYMLINK;
    case S_IFCHR:
    case S_IFBLK:
        return QFILE_TYPE_DEVICE;
    default:
        return QFILE_TYPE_OTHER;
    }
}

// Everything of a QFileInfo but access.
static void fill_info(const struct stat* st, QFileInfo* info)
{
    info->size = static_cast<uint64_t>(st->st_size);
    info->type = file_type(st->st_mode);
    info->access = 0;
    info->mode = st->st_mode;
    info->links = static_cast<uint32_t>(st->st_nlink);
    info->major_device = static_cast<uint32_t>(st->st_dev);
    info->minor_device = static_cast<uint32_t>(st->st_rdev);
    info->inode = static_cast<uint32_t>(st->st_ino);
    info->uid = st->st_uid;
    info->gid = st->st_gid;
    info->atime = st->st_atim.tv_sec;
    info->mtime = st->st_mtim.tv_sec;
    info->ctime = st->st_ctim.tv_sec;
}

int qfile_read_info(const QFilePath* path, int follow_links, QFileInfo* info)
{
    struct stat st;
    if ((follow_links ? stat(path->data, &st) : lstat(path->data, &st)) != 0)
        return errno;
    fill_info(&st, info);
    // Access as the real user has it, through links.
    if (access(path->data, R_OK) == 0)
        info->access |= QFILE_ACCESS_READ;
    if (access(path->data, W_OK) == 0)
        info->access |= QFILE_ACCESS_WRITE;
    return 0;
}

int qfile_read_handle_info(QFileHandle* handle, QFileInfo* info)
{
    struct stat st;
    if (fstat(handle->fd, &st) != 0)
        return errno;
    fill_info(&st, info);
    // The permission bits of the class the effective user falls in.
    mode_t read_bit = S_IROTH, write_bit = S_IWOTH;
    if (st.st_uid == geteuid()) {
        read_bit = S_IRUSR;
        write_bit = S_IWUSR;
    } else if (st.st_gid == getegid()) {
        read_bit = S_IRGRP;
        write_bit = S_IWGRP;
    }
    if (st.st_mode & read_bit)
        info->access |= QFILE_ACCESS_READ;
    if (st.st_mode & write_bit)
        info->access |= QFILE_ACCESS_WRITE;
    return 0;
}

int qfile_set_permissions(const QFilePath* path, int permissions)
{
    // Never the sticky bit; when the set-id bits are refused, the rest alone.
    if (chmod(path->data, permissions & 06777) == 0)
        return 0;
    return chmod(path->data, permissions & 0777) == 0 ? 0 : errno;
}

int qfile_set_owner(const QFilePath* path, int uid, int gid)
{
    return chown(path->data, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) == 0 ? 0 : errno;
}

// The change time cannot be set; it is accepted and ignored.
int qfile_set_time(const QFilePath* path, int64_t atime, int64_t mtime, int64_t ctime)
{
    struct utimbuf times;
    times.actime = static_cast<time_t>(atime);
    times.modtime = static_cast<time_t>(mtime);
    return utime(path->data, &times) == 0 ? 0 : errno;
}

// Reads a text of unknown length into a binary: fill(data, size) answers the
// length written, -1 with errno set on failure, or size (or more) when the
// buffer may have been too small, which doubles it and tries again.
template <typename Fill> static int grow_into_binary(qnif_environment_t* env, Fill fill, QmbNifTerm* result)
{
    QmbNifBinary bin;
    if (!qnif_alloc_binary(256, &bin))
        return ENOMEM;
    for (;;) {
        ssize_t length = fill(reinterpret_cast<char*>(bin.data), bin.size);
        if (length < 0) {
            int error = errno;
            qnif_release_binary(&bin);
            return error;
        }
        if (static_cast<size_t>(length) < bin.size) {
            if (!qnif_realloc_binary(&bin, static_cast<size_t>(length))) {
                qnif_release_binary(&bin);
                return ENOMEM;
            }
            *result = qnif_make_binary(env, &bin);
            return 0;
        }
        if (!qnif_realloc_binary(&bin, bin.size * 2)) {
            qnif_release_binary(&bin);
            return ENOMEM;
        }
    }
}

int qfile_read_link(qnif_environment_t* env, const QFilePath* path, QmbNifTerm* result)
{
    return grow_into_binary(
        env, [path](char* data, size_t size) { return readlink(path->data, data, size); }, result);
}

int qfile_get_cwd(qnif_environment_t* env, QmbNifTerm* result)
{
    return grow_into_binary(
        env,
        [](char* data, size_t size) -> ssize_t {
            if (getcwd(data, size))
                return static_cast<ssize_t>(strlen(data));
            return errno == ERANGE ? static_cast<ssize_t>(size) : -1;
        },
        result);
}

int qfile_list_dir(qnif_environment_t* env, const QFilePath* path, QmbNifTerm* result)
{
    *result = qnif_make_list_from_array(env, nullptr, 0);
    DIR* dir = opendir(path->data);
    if (!dir)
        return errno;
    QmbNifTerm list = *result;
    // A readdir error ends the listing as the end of the directory does.
    while (struct dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (!strcmp(name, ".") || !strcmp(name, ".."))
            continue;
        size_t length = strlen(name);
        QmbNifTerm bin;
        memcpy(qnif_make_new_binary(env, length, &bin), name, length);
        list = qnif_make_list_cell(env, bin, list);
    }
    closedir(dir);
    *result = list;
    return 0;
}

int qfile_get_device_cwd(qnif_environment_t* env, int device, QmbNifTerm* result)
{
    return ENOTSUP;
}

int qfile_altname(qnif_environment_t* env, const QFilePath* path, QmbNifTerm* result)
{
    return ENOTSUP;
}

int qfile_rename(const QFilePath* old_path, const QFilePath* new_path)
{
    if (rename(old_path->data, new_path->data) == 0)
        return 0;
    if (errno == ENOTEMPTY)
        return EEXIST;
    if (!strcmp(old_path->data, "/"))
        return EINVAL;
    return errno;
}

int qfile_make_hard_link(const QFilePath* existing, const QFilePath* new_path)
{
    return link(existing->data, new_path->data) == 0 ? 0 : errno;
}

int qfile_make_soft_link(const QFilePath* existing, const QFilePath* new_path)
{
    return symlink(existing->data, new_path->data) == 0 ? 0 : errno;
}

int qfile_make_dir(const QFilePath* path)
{
    return mkdir(path->data, 0777) == 0 ? 0 : errno;
}

int qfile_del_file(const QFilePath* path)
{
    if (unlink(path->data) == 0)
        return 0;
    return errno == EISDIR ? EPERM : errno;
}

int qfile_del_dir(const QFilePath* path)
{
    if (rmdir(path->data) == 0)
        return 0;
    int error = errno;
    if (error != ENOTEMPTY && error != EEXIST)
        return error;
    // The working directory cannot be deleted however empty it is: tell it
    // apart from a directory that still holds entries.
    struct stat target, cwd;
    if (stat(path->data, &target) == 0 && stat(".", &cwd) == 0 && target.st_dev == cwd.st_dev
        && target.st_ino == cwd.st_ino)
        return EINVAL;
    return EEXIST;
}

int qfile_set_cwd(const QFilePath* path)
{
    return chdir(path->data) == 0 ? 0 : errno;
}

// The file layer under prim_file: the records it shares with the NIF module
// and the qfile_ functions, which every platform's layer implements
// (nifs/unix/unix_prim_file.cpp here). The layer is the only code of
// prim_file that calls the operating system's file functions. Each function
// performs one operation on a marshalled path or an open handle and reports
// an errno value (0 is success) or a success flag; it builds terms only for
// results that are byte strings or lists, in the caller's environment.
//
// Every function may block: the NIF module calls them on dirty I/O
// schedulers, all but qfile_get_handle. None takes a lock: the NIF module's
// state word lets one call at a time use a handle, and path functions share
// nothing. Calls the kernel can interrupt (open, readv, writev, read, write,
// pread, pwrite) are repeated on EINTR; close is called exactly once per
// descriptor, whatever it returns.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "drux/include/qmb_nif.h"

// A path as the caller handed it in: the bytes of the caller's binary, used
// in place as a NUL-terminated string. Valid only while the caller's term
// lives (one NIF call).
struct QFilePath {
    size_t size;
    const char* data;
};

// Mode bits of a handle; the names are the atoms that open_nif accepts.
#define QFILE_MODE_LIST(X)                                                                                             \
    X(READ, 0x1, read)                                                                                                 \
    X(WRITE, 0x2, write)                                                                                               \
    X(APPEND, 0x4, append)                                                                                             \
    X(EXCLUSIVE, 0x8, exclusive)                                                                                       \
    X(SYNC, 0x10, sync)                                                                                                \
    X(SKIP_TYPE_CHECK, 0x20, skip_type_check)                                                                          \
    X(DIRECTORY, 0x80, directory)
enum : int {
#define QFILE_MODE_ENUM(name, bit, atom) QFILE_MODE_##name = bit,
    QFILE_MODE_LIST(QFILE_MODE_ENUM)
#undef QFILE_MODE_ENUM
    // The handle wraps a descriptor that was already open (qfile_from_fd).
    QFILE_MODE_FROM_FD = 0x100,
};

// State word of a handle. The NIF module owns the transitions (idle <->
// busy, busy -> close pending, idle/close pending -> closed); the layer only
// sets idle when it creates a handle.
enum : int32_t {
    QFILE_STATE_IDLE = 0,
    QFILE_STATE_BUSY = 1,
    QFILE_STATE_CLOSE_PENDING = 2,
    QFILE_STATE_CLOSED = 3,
};

// The payload of a file-handle resource (type "qfile"). Everything but the
// state word is used only by the one call the state word let in, so those
// fields are plain.
struct QFileHandle {
    std::atomic<int32_t> state;
    // errno of the last failed vector transfer, seek, sync, allocate or
    // truncate; meaningful only right after one of them reported failure.
    int last_error;
    int modes;
    QmbNifMonitor owner_monitor; // filled by the NIF module
    int fd;                      // -1 once closed
};

// File types and access of a QFileInfo.
enum : int {
    QFILE_TYPE_DEVICE = 0,
    QFILE_TYPE_DIRECTORY = 1,
    QFILE_TYPE_REGULAR = 2,
    QFILE_TYPE_SYMLINK = 3,
    QFILE_TYPE_OTHER = 4,
};
enum : int {
    QFILE_ACCESS_READ = 0x1,
    QFILE_ACCESS_WRITE = 0x2
};

// A file's status.
struct QFileInfo {
    uint64_t size;
    int type;      // QFILE_TYPE_
    int access;    // QFILE_ACCESS_ bits
    uint32_t mode; // the whole st_mode, type bits included
    uint32_t links;
    uint32_t major_device; // st_dev
    uint32_t minor_device; // st_rdev
    uint32_t inode;        // low 32 bits of st_ino
    uint32_t uid, gid;
    int64_t atime, mtime, ctime; // seconds since 1970-01-01 UTC
};

// Paths and handles.
// 0, or EINVAL when the term is not a binary, holds no NUL byte, or holds a
// non-NUL byte after its first NUL (the name would stop short of what the
// caller gave).
int qfile_marshal_path(qnif_environment_t* env, QmbNifTerm term, QFilePath* path);
// 0 and a new idle handle holding the one reference qfile_close gives back,
// or an errno and a null handle.
int qfile_open(const QFilePath* path, int modes, QmbNifResourceType* type, QFileHandle** handle);
// Wraps an open descriptor (modes QFILE_MODE_FROM_FD); EBADF when it is not
// open.
int qfile_from_fd(int fd, QmbNifResourceType* type, QFileHandle** handle);
// Sets the descriptor to -1, gives back the creation reference, then closes
// the old descriptor: 1, or 0 with the errno in *error.
int qfile_close(QFileHandle* handle, int* error);
// A new 4-byte binary holding the descriptor in native byte order.
QmbNifTerm qfile_get_handle(qnif_environment_t* env, QFileHandle* handle);
// dup() of the descriptor into *fd: 0 or errno. env is not used.
int qfile_dup_handle(qnif_environment_t* env, QFileHandle* handle, int* fd);

// Transfers. The array is advanced in place past the bytes moved. Result:
// the bytes moved (0 at end of file), or -1 on an error even after a partial
// transfer; last_error is set to errno either way.
int64_t qfile_readv(QFileHandle* handle, struct iovec* iov, int count);
int64_t qfile_writev(QFileHandle* handle, struct iovec* iov, int count);
int64_t qfile_preadv(QFileHandle* handle, int64_t offset, struct iovec* iov, int count);
int64_t qfile_pwritev(QFileHandle* handle, int64_t offset, struct iovec* iov, int count);

// Handle operations: 1, or 0 with last_error set. whence is 0 (from the
// beginning), 1 (from the current position) or 2 (from the end); any other
// value is an internal error.
int qfile_seek(QFileHandle* handle, int whence, int64_t offset, int64_t* position);
int qfile_sync(QFileHandle* handle, int data_only);
int qfile_advise(QFileHandle* handle, int64_t offset, int64_t length, int advice);
int qfile_allocate(QFileHandle* handle, int64_t offset, int64_t length);
// Cuts the file at the current position.
int qfile_truncate(QFileHandle* handle);

// Status: 0 or errno.
int qfile_read_info(const QFilePath* path, int follow_links, QFileInfo* info);
int qfile_read_handle_info(QFileHandle* handle, QFileInfo* info);
int qfile_set_permissions(const QFilePath* path, int permissions);
int qfile_set_owner(const QFilePath* path, int uid, int gid);
int qfile_set_time(const QFilePath* path, int64_t atime, int64_t mtime, int64_t ctime);

// Results built in env: 0 and the term, or errno.
int qfile_read_link(qnif_environment_t* env, const QFilePath* path, QmbNifTerm* result);
// A list of binaries, one per entry but "." and ".."; the empty list on an
// error. No order is promised.
int qfile_list_dir(qnif_environment_t* env, const QFilePath* path, QmbNifTerm* result);
int qfile_get_cwd(qnif_environment_t* env, QmbNifTerm* result);
// ENOTSUP on this platform.
int qfile_get_device_cwd(qnif_environment_t* env, int device, QmbNifTerm* result);
int qfile_altname(qnif_environment_t* env, const QFilePath* path, QmbNifTerm* result);

// Directory entries: 0 or errno.
int qfile_rename(const QFilePath* old_path, const QFilePath* new_path);
int qfile_make_hard_link(const QFilePath* existing, const QFilePath* new_path);
// new_path becomes a symbolic link to existing.
int qfile_make_soft_link(const QFilePath* existing, const QFilePath* new_path);
int qfile_make_dir(const QFilePath* path);
int qfile_del_file(const QFilePath* path);
int qfile_del_dir(const QFilePath* path);
int qfile_set_cwd(const QFilePath* path);

// How another library borrows a handle's descriptor through the resource
// type's dyncall callback (the socket module's sendfile). The caller presets
// error to EINVAL; the duplicate in fd belongs to the caller.
struct QFileFdRequest {
    int operation; // QFILE_FD_DUPLICATE; nothing else is defined
    int error;     // 0 or the errno
    int fd;
};
enum : int { QFILE_FD_DUPLICATE = 0 };

// The library entry of prim_file, a row of the built-in NIF libraries.
const QmbNifEntry* prim_file_nif_entry(void);

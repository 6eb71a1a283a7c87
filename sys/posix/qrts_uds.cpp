// Bytes and descriptors over a UNIX stream socket (see qrts_uds.h).
#include "sys/posix/qrts_uds.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

// The control buffer of one call: room for the descriptors of a spawn
// (three) with plenty to spare, and what recvmsg may hand over.
enum { UDS_CONTROL_SIZE = 256, UDS_MAX_PARTS = 1024 };

// Sends at most one control message, and only when there are descriptors; otherwise msg_control
// stays null from the memset. The result may be a short count, so the caller has to be ready to
// send the remaining bytes.
ssize_t sys_uds_writev(int fd, struct iovec* parts, int part_count, const int* fds, int fd_count, int flags)
{
    alignas(struct cmsghdr) char control[UDS_CONTROL_SIZE];
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = parts;
    msg.msg_iovlen = part_count < UDS_MAX_PARTS ? part_count : UDS_MAX_PARTS;
    if (fd_count > 0) {
        const size_t data = (size_t)fd_count * sizeof(int);
        // With a 16-byte header and 8-byte alignment, as on 64-bit Linux, 60 descriptors need
        // exactly 256 bytes and fit, while 61 need 264 and are refused before anything is sent.
        if (CMSG_SPACE(data) > sizeof(control)) {
            errno = EINVAL;
            return -1;
        }
        memset(control, 0, sizeof(control));
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(data);
        struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        // The length leaves out the trailing padding that CMSG_SPACE counts: three descriptors
        // give 28 here and 32 above on 64-bit Linux.
        cmsg->cmsg_len = CMSG_LEN(data);
        memcpy(CMSG_DATA(cmsg), fds, data);
    }
    ssize_t res = sendmsg(fd, &msg, flags);
    if (res < 0 && errno == ETOOMANYREFS)
        errno = EMFILE;
    return res;
}

ssize_t sys_uds_write(int fd, const char* buf, size_t len, const int* fds, int fd_count, int flags)
{
    struct iovec part = {(void*)buf, len};
    return sys_uds_writev(fd, &part, 1, fds, fd_count, flags);
}

ssize_t sys_uds_readv(int fd, struct iovec* parts, int part_count, int* fds, int* fd_count, int flags)
{
    alignas(struct cmsghdr) char control[UDS_CONTROL_SIZE];
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = parts;
    msg.msg_iovlen = part_count < UDS_MAX_PARTS ? part_count : UDS_MAX_PARTS;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    // The count is both input and output: the room is saved first, then zeroed so that a failed
    // receive reports no descriptors.
    const int room = *fd_count;
    *fd_count = 0;
    // Close-on-exec is set as the descriptors arrive, leaving no moment in which another thread's
    // fork and exec could inherit them.
    ssize_t res = recvmsg(fd, &msg, flags | MSG_CMSG_CLOEXEC);
    if (res < 0) {
        if (errno == EMSGSIZE)
            errno = EMFILE;
        return -1;
    }
    // Every descriptor that arrived is ours to keep or close.
    bool refused = (msg.msg_flags & MSG_CTRUNC) != 0;
    for (struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
        if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS)
            continue;
        // The header's share is taken off first: a length of 28 less 16 leaves 12 bytes, which is
        // three descriptors.
        const int n = (int)((cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int));
        const unsigned char* data = (const unsigned char*)CMSG_DATA(cmsg);
        for (int i = 0; i < n; i++) {
            int d;
            memcpy(&d, data + i * sizeof(int), sizeof(int));
            // Once refused is set, later descriptors are closed as they are met. With room for two
            // and three arriving, two are stored, the third is closed, and the cleanup below
            // closes the first two.
            if (!refused && *fd_count < room)
                fds[(*fd_count)++] = d;
            else {
                refused = true;
                close(d);
            }
        }
    }
    if (refused) {
        for (int i = 0; i < *fd_count; i++)
            close(fds[i]);
        *fd_count = 0;
        // Set after the closes, since close may itself change errno.
        errno = EMFILE;
        return -1;
    }
    return res;
}

ssize_t sys_uds_read(int fd, char* buf, size_t len, int* fds, int* fd_count, int flags)
{
    struct iovec part = {buf, len};
    return sys_uds_readv(fd, &part, 1, fds, fd_count, flags);
}

// Bytes and descriptors over a UNIX stream socket: one sendmsg or recvmsg
// each, the descriptors travelling as one SCM_RIGHTS control message. The
// forker driver sends with them; the child-setup program receives.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

// Sends the parts with the descriptors attached (count 0: none); returns
// what sendmsg returns. ETOOMANYREFS (the receiver holds too many
// descriptors in flight) is reported as EMFILE. At most 1024 parts go in
// one call: the rest is left, as a short write leaves it.
ssize_t sys_uds_writev(int fd, struct iovec* parts, int part_count, const int* fds, int fd_count, int flags);
ssize_t sys_uds_write(int fd, const char* buf, size_t len, const int* fds, int fd_count, int flags);

// Receives into the parts; the descriptors of every SCM_RIGHTS message go
// to fds in order, their number to *fd_count (room on entry). More than
// room descriptors, or a cut control part, is -1 with EMFILE: the
// descriptors that did arrive are closed, none is written past the room.
ssize_t sys_uds_readv(int fd, struct iovec* parts, int part_count, int* fds, int* fd_count, int flags);
ssize_t sys_uds_read(int fd, char* buf, size_t len, int* fds, int* fd_count, int flags);

// Descriptors for the poll-set and check-I/O tests: pipes, socket pairs and
// regular files that close themselves, and moving a descriptor to a chosen
// number (above 1024, say).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// Two connected descriptors: r reads what w writes (a pipe, or the two ends
// of a stream socket pair).
struct FdPair {
    int r = -1, w = -1;
    FdPair(const FdPair&) = delete;
    FdPair& operator=(const FdPair&) = delete;
    explicit FdPair(bool socket_pair = false)
    {
        int fds[2];
        int res = socket_pair ? socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : pipe(fds);
        if (res != 0)
            abort();
        r = fds[0];
        w = fds[1];
        fcntl(r, F_SETFL, fcntl(r, F_GETFL) | O_NONBLOCK);
        fcntl(w, F_SETFL, fcntl(w, F_GETFL) | O_NONBLOCK);
    }
    ~FdPair()
    {
        if (r >= 0)
            close(r);
        if (w >= 0)
            close(w);
    }
    void put(const char* bytes = "x") const { ASSERT_GT(write(w, bytes, strlen(bytes)), 0); }
    // Reads everything there is.
    void drain() const
    {
        char buf[256];
        while (read(r, buf, sizeof buf) > 0) {
        }
    }
    // Moves the read end to descriptor number fd (which must be free).
    void move_read_end(int fd)
    {
        if (dup2(r, fd) != fd)
            abort();
        close(r);
        r = fd;
    }
};

// A regular file with a few bytes in it, removed and closed at the end.
struct RegularFile {
    int fd = -1;
    RegularFile()
    {
        char path[] = "/tmp/drux_fd_XXXXXX";
        fd = mkstemp(path);
        if (fd < 0 || write(fd, "data", 4) != 4)
            abort();
        unlink(path);
        lseek(fd, 0, SEEK_SET);
    }
    ~RegularFile() { close(fd); }
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;
};

// Bytes waiting to be read on a descriptor.
inline int bytes_waiting(int fd)
{
    int n = -1;
    ioctl(fd, FIONREAD, &n);
    return n;
}

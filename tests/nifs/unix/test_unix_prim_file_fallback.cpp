// The file layer's answer to a kernel that refuses a vector transfer: the
// first vector alone, and when that is refused for its length, its first
// 2^31 - 1 bytes. This program stands in for readv, writev, read and write
// (defining them here replaces the C library's for the runtime linked in) to
// refuse what a stricter kernel would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "nifs/common/prim_file_nif.h"
#include "tests/support/temp_dir.h"

namespace {
// While set, every vector call and every single call of more than INT_MAX
// bytes fails with EINVAL; the lengths of the single calls are recorded.
bool refuse;
std::vector<size_t> single_lengths;
// Single calls that pass move at most this much, so that the lengths claimed
// by a test's vectors need not be backed by memory.
const size_t REAL_LIMIT = 4096;
} // namespace

extern "C" ssize_t readv(int fd, const struct iovec* iov, int count)
{
    if (refuse) {
        errno = EINVAL;
        return -1;
    }
    return syscall(SYS_readv, fd, iov, count);
}

extern "C" ssize_t writev(int fd, const struct iovec* iov, int count)
{
    if (refuse) {
        errno = EINVAL;
        return -1;
    }
    return syscall(SYS_writev, fd, iov, count);
}

// The length a single call may move; -1 (EINVAL) when it is refused.
static ssize_t single_length(size_t size)
{
    if (!refuse)
        return (ssize_t)size;
    single_lengths.push_back(size);
    if (size > INT_MAX) {
        errno = EINVAL;
        return -1;
    }
    return (ssize_t)(size < REAL_LIMIT ? size : REAL_LIMIT);
}

extern "C" ssize_t read(int fd, void* data, size_t size)
{
    ssize_t length = single_length(size);
    return length < 0 ? -1 : syscall(SYS_read, fd, data, (size_t)length);
}

extern "C" ssize_t write(int fd, const void* data, size_t size)
{
    ssize_t length = single_length(size);
    return length < 0 ? -1 : syscall(SYS_write, fd, data, (size_t)length);
}

namespace {

struct Refusing {
    Refusing()
    {
        refuse = true;
        single_lengths.clear();
    }
    ~Refusing()
    {
        refuse = false;
    }
};

TEST(FileLayerFallback, RefusedVectorsGoOneAtATimeWithinTheLargestLength)
{
    TempDir dir;
    std::string path = dir / "f";
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    QFileHandle handle {};
    handle.fd = fd;

    std::string out(100, 'w');
    const size_t huge = (1ULL << 31) + 1000;
    {
        Refusing refusing;
        // Claims more than it holds; the stand-in write moves at most
        // REAL_LIMIT bytes per call and this file is written in one call.
        struct iovec iov[2] = {{out.data(), 60}, {out.data() + 60, 40}};
        EXPECT_EQ(qfile_writev(&handle, iov, 2), 100);
        EXPECT_EQ(single_lengths, (std::vector<size_t> {60, 40}));
    }
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    {
        Refusing refusing;
        std::vector<char> in(REAL_LIMIT);
        struct iovec iov[2] = {{in.data(), huge}, {in.data(), 10}};
        EXPECT_EQ(qfile_readv(&handle, iov, 2), 100);
        EXPECT_EQ(std::string(in.data(), 100), out);
        // The first vector: refused at its length, then read within 2^31 - 1
        // bytes; the rest of it again, up to the end of the file.
        EXPECT_EQ(single_lengths, (std::vector<size_t> {huge, INT_MAX, huge - 100, INT_MAX}));
        EXPECT_EQ(iov[0].iov_len, huge - 100);
    }
    {
        // Other errors end the transfer at once.
        Refusing refusing;
        QFileHandle closed {};
        closed.fd = -1;
        char byte;
        struct iovec iov = {&byte, 1};
        EXPECT_EQ(qfile_readv(&closed, &iov, 1), -1);
        EXPECT_EQ(closed.last_error, EBADF);
    }
    close(fd);
}

} // namespace

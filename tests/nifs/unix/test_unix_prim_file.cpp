// The POSIX file layer: opening with the flags a handle's modes ask for and
// nothing the caller did not name, transfers over vector arrays, positioned
// transfers far into a sparse file, status, directory operations and their
// error numbers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "nifs/common/prim_file_nif.h"
#include "tests/support/file_handle_type.h"
#include "tests/support/temp_dir.h"

namespace {

// Calls the qfile functions directly and checks what they did with stat, fcntl and plain reads, so
// that the layer is not its own witness. FileLayer holds what a test shares: a temporary
// directory, an environment, the path texts and the handles still to be closed. A handle from
// open_handle is closed by the destructor, which then compares the handles destroyed with those
// created. A test that closes a handle itself must therefore call forget, and one that makes a
// handle another way must raise created.
void write_file(const std::string& path, const std::string& bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    close(fd);
}

// Returns "<missing>" when the file cannot be opened, so that an absent file does not compare
// equal to an empty one.
std::string file_bytes(const std::string& path)
{
    std::string bytes;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return "<missing>";
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        bytes.append(buf, n);
    close(fd);
    return bytes;
}

// The bytes are copied out by length, so NULs inside them are kept and the text does not depend on
// the environment afterwards.
std::string binary_text(qnif_environment_t* env, QmbNifTerm term)
{
    QmbNifBinary bin;
    EXPECT_TRUE(qnif_inspect_binary(env, term, &bin));
    return std::string(reinterpret_cast<const char*>(bin.data), bin.size);
}

struct FileLayer : ::testing::Test {
    TempDir dir;
    qnif_environment_t* env = qnif_alloc_env();
    // Handles the destructor still has to close. A handle closed by the test must be taken out
    // first.
    std::vector<QFileHandle*> open_handles;
    // QFilePath holds a bare pointer into these strings. Adding to the end of a deque leaves its
    // elements where they are; a vector would move them when it grows, and short texts stored
    // inside the string object would move too.
    std::deque<std::string> kept_paths;
    int created = 0; // handles made by the test
    // The counter is shared by the tests of the process, so its value at the start is kept and
    // only the difference is compared.
    int destroyed_before = test_file_handles_destroyed;

    // Runs before the members are destroyed, so the temporary directory still exists while the
    // handles are closed. The count is taken last, after the handles are closed and the
    // environment is freed.
    ~FileLayer() override
    {
        for (QFileHandle* handle : open_handles)
            close_handle(handle);
        qnif_free_env(env);
        // Each close gave back the one reference its handle was made with.
        EXPECT_EQ(test_file_handles_destroyed - destroyed_before, created);
    }
    // A path for the path functions: the text with its terminating NUL,
    // kept until the test ends.
    QFilePath P(const std::string& text)
    {
        // The reference is to the stored copy, not to the argument, which may be a temporary. The
        // size counts the terminating NUL: "a" gives 2.
        const std::string& kept = kept_paths.emplace_back(text);
        return QFilePath {kept.size() + 1, kept.c_str()};
    }
    // Opens path with the mode bits: 0 and the handle, or the errno.
    int open_handle(const std::string& path, int modes, QFileHandle** handle)
    {
        QFilePath p = P(path);
        // On failure the layer must set *handle to null, even if the caller's variable still holds
        // an earlier handle, as it does in ExclusiveAndDirectoryOpens.
        int error = qfile_open(&p, modes, test_file_handle_type(), handle);
        if (error == 0) {
            open_handles.push_back(*handle);
            created++;
        } else
            EXPECT_EQ(*handle, nullptr);
        return error;
    }
    // For opens that have to succeed. A failure is recorded and null is returned, so a caller that
    // could not go on must check the handle.
    QFileHandle* must_open(const std::string& path, int modes)
    {
        QFileHandle* handle = nullptr;
        EXPECT_EQ(open_handle(path, modes, &handle), 0) << path;
        return handle;
    }
    void close_handle(QFileHandle* handle)
    {
        int error = 0;
        EXPECT_EQ(qfile_close(handle, &error), 1);
    }
    // Takes the handle off the list so that the destructor does not close it a second time.
    // created stays as it is, because the handle must still be counted as destroyed.
    void forget(QFileHandle* handle)
    {
        std::erase(open_handles, handle);
    }
    // Adds no terminator, unlike P, so that a test can pass names with a missing or misplaced NUL.
    QmbNifTerm binary(const std::string& bytes)
    {
        QmbNifTerm term;
        memcpy(qnif_make_new_binary(env, bytes.size(), &term), bytes.data(), bytes.size());
        return term;
    }
};

// NULs are accepted at the end of the name only, and at least one is needed. Any other NUL would
// make the system call act on a shorter name than the caller gave.
TEST_F(FileLayer, MarshalledPathIsExactlyTheNameGiven)
{
    // The rows with NULs give an explicit length, since a string built from a plain literal would
    // stop at the first one.
    struct Row {
        std::string bytes;
        int error;
    } rows[] = {
        {std::string("name\0", 5), 0}, {std::string("name\0\0", 6), 0}, // trailing NULs only
        {"name", EINVAL}, // no terminator
        {std::string("", 0), EINVAL}, // nothing at all
        {std::string("na\0me\0", 6), EINVAL}, // would open "na", not what was named
        {std::string("\0", 1), 0}, // the empty name: open's own error follows
    };
    for (const Row& row : rows) {
        QFilePath path {0, nullptr};
        EXPECT_EQ(qfile_marshal_path(env, binary(row.bytes), &path), row.error) << row.bytes;
        if (row.error == 0) {
            // The size keeps every trailing NUL, so "name\0\0" gives 6, while the text comparison
            // stops at the first.
            EXPECT_EQ(path.size, row.bytes.size());
            EXPECT_STREQ(path.data, row.bytes.c_str());
        }
    }
    QFilePath path {0, nullptr};
    // A term that is not a binary is refused as well, and the path given in stays null.
    EXPECT_EQ(qfile_marshal_path(env, qnif_make_atom(env, "name"), &path), EINVAL);
    EXPECT_EQ(path.data, nullptr);
}

// Two rules can be read from the table: a missing file is created exactly when the write mode is
// given, and an existing one loses its bytes only for write without read or append.
TEST_F(FileLayer, OpenUsesTheFlagsOfTheModes)
{
    struct Row {
        const char* what;
        int modes;
        int access; // O_ACCMODE of the descriptor
        bool append; // O_APPEND set
        bool truncates; // an existing file loses its bytes
        int missing; // result for a file that does not exist
    } rows[] = {
        {"read", QFILE_MODE_READ, O_RDONLY, false, false, ENOENT},
        {"write", QFILE_MODE_WRITE, O_WRONLY, false, true, 0},
        {"read write", QFILE_MODE_READ | QFILE_MODE_WRITE, O_RDWR, false, false, 0},
        {"write append", QFILE_MODE_WRITE | QFILE_MODE_APPEND, O_WRONLY, true, false, 0},
        {"read append", QFILE_MODE_READ | QFILE_MODE_APPEND, O_RDONLY, true, false, ENOENT},
        {"read write append", QFILE_MODE_READ | QFILE_MODE_WRITE | QFILE_MODE_APPEND, O_RDWR, true, false, 0},
        {"write sync", QFILE_MODE_WRITE | QFILE_MODE_SYNC, O_WRONLY, false, true, 0},
    };
    // The umask can be read only by setting it, so it is set to 0 and put back at once. It belongs
    // to the whole process.
    mode_t mask = umask(0);
    umask(mask);
    for (const Row& row : rows) {
        std::string existing = dir / "existing";
        // Written again for each row, because the truncating rows leave it empty.
        write_file(existing, "12345");
        QFileHandle* handle = must_open(existing, row.modes);
        ASSERT_NE(handle, nullptr) << row.what;
        EXPECT_EQ(handle->state.load(), QFILE_STATE_IDLE);
        EXPECT_EQ(handle->modes, row.modes);
        // The flags come from the kernel, so they show how the descriptor was really opened and
        // not what the handle recorded.
        int flags = fcntl(handle->fd, F_GETFL);
        EXPECT_EQ(flags & O_ACCMODE, row.access) << row.what;
        EXPECT_EQ((flags & O_APPEND) != 0, row.append) << row.what;
        // On Linux O_SYNC consists of more than one bit and shares one with O_DSYNC, so the whole
        // mask is compared; a test for non-zero would also accept O_DSYNC alone.
        EXPECT_EQ((flags & O_SYNC) == O_SYNC, (row.modes & QFILE_MODE_SYNC) != 0) << row.what;
        EXPECT_EQ(file_bytes(existing), row.truncates ? "" : "12345") << row.what;

        std::string missing = dir / "missing";
        QFileHandle* made = nullptr;
        EXPECT_EQ(open_handle(missing, row.modes, &made), row.missing) << row.what;
        if (made) {
            struct stat st;
            ASSERT_EQ(stat(missing.c_str(), &st), 0);
            // New files are asked for with 0666 and reduced by the umask: with 022 the result is
            // 0644.
            EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask) << row.what;
        }
        // The next row needs the name to be missing again. The open handle does not stand in the
        // way, and for rows that made nothing the failing unlink does not matter.
        unlink(missing.c_str());
    }
}

TEST_F(FileLayer, ExclusiveAndDirectoryOpens)
{
    std::string file = dir / "file";
    write_file(file, "x");
    QFileHandle* handle = nullptr;
    EXPECT_EQ(open_handle(file, QFILE_MODE_WRITE | QFILE_MODE_EXCLUSIVE, &handle), EEXIST);
    // The same modes succeed on a new name, so the EEXIST above came from the existing file and
    // not from the combination of modes.
    EXPECT_EQ(open_handle(dir / "new", QFILE_MODE_WRITE | QFILE_MODE_EXCLUSIVE, &handle), 0);

    // A directory is refused as a file unless the caller asked for it.
    EXPECT_EQ(open_handle(dir.path, QFILE_MODE_READ, &handle), EISDIR);
    // The kernel lets a directory be opened for reading, so the EISDIR above comes from a check in
    // the layer, which this mode turns off.
    EXPECT_EQ(open_handle(dir.path, QFILE_MODE_READ | QFILE_MODE_SKIP_TYPE_CHECK, &handle), 0);
    EXPECT_EQ(open_handle(dir.path, QFILE_MODE_READ | QFILE_MODE_DIRECTORY, &handle), 0);
    // The directory mode works the other way round too: an ordinary file is refused.
    EXPECT_EQ(open_handle(file, QFILE_MODE_READ | QFILE_MODE_DIRECTORY, &handle), ENOTDIR);
}

TEST_F(FileLayer, CloseReleasesTheDescriptorOnce)
{
    QFileHandle* handle = must_open(dir / "f", QFILE_MODE_WRITE);
    int fd = handle->fd;
    // The test closes this handle itself, so the destructor must not.
    forget(handle);
    int error = 0;
    EXPECT_EQ(qfile_close(handle, &error), 1);
    // Asking for the flags of a closed descriptor fails with EBADF. This holds only while nothing
    // has been given the same number again, and errno must be read before another call changes it.
    EXPECT_EQ(fcntl(fd, F_GETFL), -1);
    EXPECT_EQ(errno, EBADF);

    // A wrapped descriptor: refused when it is not open.
    QFileHandle* wrapped = nullptr;
    // The number closed above serves as a descriptor known not to be open.
    EXPECT_EQ(qfile_from_fd(fd, test_file_handle_type(), &wrapped), EBADF);
    EXPECT_EQ(wrapped, nullptr);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    ASSERT_EQ(qfile_from_fd(pipe_fds[1], test_file_handle_type(), &wrapped), 0);
    // qfile_from_fd goes round open_handle, so the handle is counted by hand. It is not in
    // open_handles either and has to be closed below.
    created++;
    EXPECT_EQ(wrapped->modes, QFILE_MODE_FROM_FD);
    EXPECT_EQ(wrapped->fd, pipe_fds[1]);
    int copy = -1;
    // The copy is a descriptor of its own that belongs to the caller, who closes it directly; the
    // wrapped one stays open.
    ASSERT_EQ(qfile_dup_handle(env, wrapped, &copy), 0);
    EXPECT_NE(copy, pipe_fds[1]);
    close(copy);
    QmbNifTerm fd_bytes = qfile_get_handle(env, wrapped);
    // The answer is the raw memory of the int descriptor, 4 bytes in the machine's own byte order,
    // not its decimal text.
    EXPECT_EQ(binary_text(env, fd_bytes), std::string(reinterpret_cast<const char*>(&pipe_fds[1]), 4));
    EXPECT_EQ(qfile_close(wrapped, &error), 1);
    // Wrapping hands the descriptor over: closing the handle closes it. The read end was not
    // wrapped, so the test closes that one itself.
    EXPECT_EQ(fcntl(pipe_fds[1], F_GETFL), -1);
    close(pipe_fds[0]);
}

// Vectors of sizes 0..6 over one buffer, many more than one call takes.
std::vector<struct iovec> vectors_over(std::string& buffer, int count)
{
    std::vector<struct iovec> iov;
    size_t at = 0;
    for (int i = 0; i < count; i++) {
        // Lengths run 0, 1, ... 6 and start again, 21 bytes for each 7 vectors. That is at most 3
        // bytes a vector on average, so a buffer of 3 * count is large enough. The empty vectors
        // check that a length of 0 does not end a transfer early.
        size_t length = i % 7;
        iov.push_back({&buffer[at], length});
        at += length;
    }
    return iov;
}

TEST_F(FileLayer, VectorTransfersCrossTheLimitOfOneCall)
{
    // Linux takes at most 1024 vectors in one call, so 2500 need at least three, for instance
    // 1024, 1024 and 452.
    const int count = 2500; // three vector calls
    std::string out(3 * count, '\0');
    for (size_t i = 0; i < out.size(); i++)
        out[i] = (char)('a' + i % 26);
    std::vector<struct iovec> iov = vectors_over(out, count);
    // 357 full rounds of 21 bytes and a last empty vector make 7497 bytes, 3 fewer than the buffer
    // holds. The comparisons below therefore stop at total.
    size_t total = 0;
    for (const struct iovec& v : iov)
        total += v.iov_len;

    QFileHandle* handle = must_open(dir / "v", QFILE_MODE_READ | QFILE_MODE_WRITE);
    // The result must be the sum over all the calls, not that of the last one.
    EXPECT_EQ(qfile_writev(handle, iov.data(), count), (int64_t)total);
    EXPECT_EQ(file_bytes(dir / "v"), out.substr(0, total));

    int64_t position = -1;
    // The write left the position at the end of the file, where a read would find nothing.
    ASSERT_EQ(qfile_seek(handle, 0, 0, &position), 1);
    std::string in(out.size(), '\0');
    // New vectors over a second buffer, since a transfer may advance the ones it is given.
    std::vector<struct iovec> back = vectors_over(in, count);
    EXPECT_EQ(qfile_readv(handle, back.data(), count), (int64_t)total);
    EXPECT_EQ(in.substr(0, total), out.substr(0, total));

    // At the end of the file a read moves nothing and is no error.
    char byte;
    struct iovec one = {&byte, 1};
    EXPECT_EQ(qfile_readv(handle, &one, 1), 0);
    // A partial read leaves the rest of the vector advanced past the bytes.
    ASSERT_EQ(qfile_seek(handle, 2, -3, &position), 1);
    // The seek put the position 3 bytes before the end, so only 3 of these 8 bytes can be filled
    // and 5 are left over.
    char tail[8];
    struct iovec part = {tail, sizeof tail};
    EXPECT_EQ(qfile_readv(handle, &part, 1), 3);
    EXPECT_EQ(part.iov_base, tail + 3);
    EXPECT_EQ(part.iov_len, sizeof tail - 3);
}

TEST_F(FileLayer, TransferErrorsSetTheLastError)
{
    write_file(dir / "r", "abc");
    QFileHandle* reader = must_open(dir / "r", QFILE_MODE_READ);
    char buf[4] = "xyz";
    struct iovec iov = {buf, 3};
    // A failed transfer returns -1 and leaves the error number in the handle.
    EXPECT_EQ(qfile_writev(reader, &iov, 1), -1);
    EXPECT_EQ(reader->last_error, EBADF);
    // Set again before each call, because a transfer may change the vector.
    iov = {buf, 3};
    EXPECT_EQ(qfile_pwritev(reader, 0, &iov, 1), -1);
    EXPECT_EQ(reader->last_error, EBADF);
    QFileHandle* writer = must_open(dir / "w", QFILE_MODE_WRITE);
    iov = {buf, 3};
    EXPECT_EQ(qfile_preadv(writer, 0, &iov, 1), -1);
    EXPECT_EQ(writer->last_error, EBADF);
    int64_t position;
    // 10 bytes back from position 0 would be negative. A failed seek returns 0 where a failed
    // transfer returns -1.
    EXPECT_EQ(qfile_seek(writer, 1, -10, &position), 0);
    EXPECT_EQ(writer->last_error, EINVAL);
}

TEST_F(FileLayer, PositionedTransfersReachTheTailOfASparseFile)
{
    // 10 GB long, with 16 bytes at its end and nothing stored before them.
    const int64_t size = 10LL << 30;
    std::string path = dir / "sparse";
    QFileHandle* handle = must_open(path, QFILE_MODE_READ | QFILE_MODE_WRITE);
    std::string tail_out = "0123456789abcdef";
    std::string first = tail_out.substr(0, 6), second = tail_out.substr(6);
    // The 16 bytes are split 6 and 10 here but read back as 10 and 14, so the two sides do not
    // share a boundary.
    struct iovec out[2] = {{first.data(), first.size()}, {second.data(), second.size()}};
    // The offset needs more than 32 bits. Cut to 32 it would be 2147483632, and the file would end
    // at 2 GB instead of 10.
    EXPECT_EQ(qfile_pwritev(handle, size - 16, out, 2), 16);

    QFileInfo info;
    ASSERT_EQ(qfile_read_handle_info(handle, &info), 0);
    EXPECT_EQ(info.size, (uint64_t)size);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // st_blocks counts units of 512 bytes, so this asks for less than 1 MB of storage behind the
    // 10 GB.
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the file was filled";

    char tail_in[24] = {};
    struct iovec in[2] = {{tail_in, 10}, {tail_in + 10, 14}};
    EXPECT_EQ(qfile_preadv(handle, size - 16, in, 2), 16);
    EXPECT_EQ(std::string(tail_in, 16), tail_out);
    // Stopped at the end of the file: the second vector has 8 bytes left.
    EXPECT_EQ(in[1].iov_len, 8u);
    EXPECT_EQ(qfile_preadv(handle, size, in, 1), 0);
    // The position is untouched by positioned transfers.
    int64_t position = -1;
    // Moving by 0 from the current position only reports it. It must still be 0, as in a handle
    // just opened.
    EXPECT_EQ(qfile_seek(handle, 1, 0, &position), 1);
    EXPECT_EQ(position, 0);
}

TEST_F(FileLayer, SeekTruncateAndAllocate)
{
    std::string path = dir / "f";
    write_file(path, "0123456789");
    QFileHandle* handle = must_open(path, QFILE_MODE_READ | QFILE_MODE_WRITE);
    // whence is 0 for the start, 1 for the current position and 2 for the end. The rows build on
    // each other: from 4, +3 gives 7, then -2 gives 5. In the 10-byte file, 0 from the end gives
    // 10, and position 20 beyond the end is allowed.
    struct Row {
        int whence;
        int64_t offset;
        int64_t position;
    } rows[] = {{0, 4, 4}, {1, 3, 7}, {1, -2, 5}, {2, 0, 10}, {2, -10, 0}, {0, 20, 20}};
    for (const Row& row : rows) {
        int64_t position = -1;
        EXPECT_EQ(qfile_seek(handle, row.whence, row.offset, &position), 1);
        EXPECT_EQ(position, row.position) << row.whence << " " << row.offset;
    }

    int64_t position;
    ASSERT_EQ(qfile_seek(handle, 0, 6, &position), 1);
    // There is no length argument: the file is cut at the current position, here 6.
    EXPECT_EQ(qfile_truncate(handle), 1);
    EXPECT_EQ(file_bytes(path), "012345");

    // A range within the size changes nothing; one beyond grows the file to
    // its end with zero bytes; a bad range is refused.
    EXPECT_EQ(qfile_allocate(handle, 0, 6), 1);
    EXPECT_EQ(file_bytes(path), "012345");
    // The range ends at 4 + 6 = 10, so the 6-byte file grows by four zero bytes and the bytes from
    // 4 to 5 are kept.
    EXPECT_EQ(qfile_allocate(handle, 4, 6), 1);
    EXPECT_EQ(file_bytes(path), std::string("012345\0\0\0\0", 10));
    ASSERT_EQ(qfile_seek(handle, 1, 0, &position), 1);
    EXPECT_EQ(position, 6) << "allocate moved the position";
    // A negative offset, a negative length, and a range whose end, INT64_MAX + 1, does not fit in
    // 64 bits.
    struct Bad {
        int64_t offset, length;
    } bad[] = {{-1, 1}, {0, -1}, {INT64_MAX, 1}};
    for (const Bad& b : bad) {
        // Cleared each time so that the EINVAL of the row before cannot pass for this one's.
        handle->last_error = 0;
        EXPECT_EQ(qfile_allocate(handle, b.offset, b.length), 0);
        EXPECT_EQ(handle->last_error, EINVAL);
    }
    EXPECT_EQ(qfile_sync(handle, 0), 1);
    EXPECT_EQ(qfile_sync(handle, 1), 1);
    EXPECT_EQ(qfile_advise(handle, 0, 10, 3), 1);
}

TEST_F(FileLayer, StatusOfEachKindWithoutFollowingUnlessAsked)
{
    std::string file = dir / "file", link = dir / "link", fifo = dir / "fifo";
    write_file(file, "12345");
    ASSERT_EQ(symlink("file", link.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The link is listed twice: with follow 0 its own type is reported, with 1 that of the file it
    // points to.
    struct Row {
        std::string path;
        int follow;
        int type;
    } rows[] = {
        {file, 0, QFILE_TYPE_REGULAR},
        {link, 0, QFILE_TYPE_SYMLINK},
        {link, 1, QFILE_TYPE_REGULAR},
        {dir.path, 0, QFILE_TYPE_DIRECTORY},
        {fifo, 0, QFILE_TYPE_OTHER},
        {"/dev/null", 1, QFILE_TYPE_DEVICE},
    };
    for (const Row& row : rows) {
        QFileInfo info;
        QFilePath p = P(row.path);
        ASSERT_EQ(qfile_read_info(&p, row.follow, &info), 0) << row.path;
        EXPECT_EQ(info.type, row.type) << row.path << " follow " << row.follow;
    }

    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    QFileInfo info;
    QFilePath p = P(file);
    ASSERT_EQ(qfile_read_info(&p, 1, &info), 0);
    EXPECT_EQ(info.size, 5u);
    // The whole st_mode is expected, file type bits included, not just the permissions.
    EXPECT_EQ(info.mode, st.st_mode);
    EXPECT_EQ(info.links, 1u);
    // Only the low 32 bits of the inode number are reported.
    EXPECT_EQ(info.inode, (uint32_t)st.st_ino);
    EXPECT_EQ(info.uid, st.st_uid);
    EXPECT_EQ(info.mtime, st.st_mtim.tv_sec);
    EXPECT_EQ(info.access, QFILE_ACCESS_READ | QFILE_ACCESS_WRITE);
    QFilePath missing = P(dir / "missing");
    EXPECT_EQ(qfile_read_info(&missing, 1, &info), ENOENT);
    QFilePath dangling = P(dir / "dangling");
    // P stores only the text, so the link can be made after its path. Its target does not exist:
    // following it fails with ENOENT, while the link itself can still be described.
    ASSERT_EQ(symlink("missing", dangling.data), 0);
    EXPECT_EQ(qfile_read_info(&dangling, 1, &info), ENOENT);
    EXPECT_EQ(qfile_read_info(&dangling, 0, &info), 0);
    EXPECT_EQ(info.type, QFILE_TYPE_SYMLINK);

    // A handle's access comes from the permission bits of the owner's class.
    ASSERT_EQ(chmod(file.c_str(), 0400), 0);
    QFileHandle* handle = must_open(file, QFILE_MODE_READ);
    ASSERT_EQ(qfile_read_handle_info(handle, &info), 0);
    EXPECT_EQ(info.type, QFILE_TYPE_REGULAR);
    // Mode 0400 gives read to the owner and nothing to other users. Because the bits decide, the
    // superuser owning the file is also expected to get read alone, although the kernel would let
    // it write.
    EXPECT_EQ(info.access, geteuid() == st.st_uid ? QFILE_ACCESS_READ : 0);
}

TEST_F(FileLayer, PermissionsOwnerAndTimes)
{
    std::string file = dir / "file";
    write_file(file, "x");
    QFilePath p = P(file);
    // The sticky bit is dropped and the set-user and set-group bits are kept: 01777 becomes 0777,
    // 04755 stays, and 07777 becomes 06777.
    struct Row {
        int asked;
        unsigned got;
    } rows[] = {{0640, 0640}, {01777, 0777}, {04755, 04755}, {07777, 06777}};
    struct stat st;
    for (const Row& row : rows) {
        EXPECT_EQ(qfile_set_permissions(&p, row.asked), 0);
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, row.got) << std::oct << row.asked;
    }
    // Giving the file to the user and group of the process itself needs no privilege.
    EXPECT_EQ(qfile_set_owner(&p, (int)getuid(), (int)getgid()), 0);
    // The access time comes before the modification time. -86400 is one day before 1970, so
    // negative times must pass through unchanged.
    EXPECT_EQ(qfile_set_time(&p, 1000000, -86400, 0), 0);
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000);
    EXPECT_EQ(st.st_mtim.tv_sec, -86400);
    QFilePath missing = P(dir / "missing");
    EXPECT_EQ(qfile_set_permissions(&missing, 0644), ENOENT);
    EXPECT_EQ(qfile_set_time(&missing, 0, 0, 0), ENOENT);
}

TEST_F(FileLayer, EntriesAreChangedWhereTheyAreNamed)
{
    std::string file = dir / "file", sub = dir / "sub", link = dir / "link";
    write_file(file, "content");
    QFilePath pf = P(file), psub = P(sub), plink = P(link);
    EXPECT_EQ(qfile_make_dir(&psub), 0);
    EXPECT_EQ(qfile_make_dir(&psub), EEXIST);
    EXPECT_EQ(qfile_make_soft_link(&pf, &plink), 0);
    // Renaming and deleting a link touch the link, never its target.
    std::string moved = dir / "moved";
    QFilePath pmoved = P(moved);
    EXPECT_EQ(qfile_rename(&plink, &pmoved), 0);
    EXPECT_EQ(qfile_del_file(&pmoved), 0);
    // The target still has its content after its link was renamed and deleted.
    EXPECT_EQ(file_bytes(file), "content");
    std::string hard = dir / "hard";
    QFilePath phard = P(hard);
    EXPECT_EQ(qfile_make_hard_link(&pf, &phard), 0);
    EXPECT_EQ(file_bytes(hard), "content");
    EXPECT_EQ(qfile_make_hard_link(&pf, &phard), EEXIST);

    // Gives sub an entry, so that renaming onto it and deleting it are refused below.
    write_file(sub + "/inner", "x");
    std::string other = dir / "other";
    QFilePath pother = P(other);
    ASSERT_EQ(qfile_make_dir(&pother), 0);
    write_file(other + "/inner", "x");
    QFilePath root = P("/"), missing = P(dir / "missing");
    // Every call here is expected to fail, so the rows leave the tree as it was. Some numbers
    // differ from what Linux commonly gives: a directory with entries is reported as EEXIST, not
    // ENOTEMPTY, and unlinking a directory as EPERM, not EISDIR.
    struct Row {
        const char* what;
        int error;
        int expected;
    } rows[] = {
        {"rename onto a non-empty directory", qfile_rename(&pother, &psub), EEXIST},
        {"rename /", qfile_rename(&root, &missing), EINVAL},
        {"rename a missing entry", qfile_rename(&missing, &pother), ENOENT},
        {"del_file of a directory", qfile_del_file(&psub), EPERM},
        {"del_file of a missing entry", qfile_del_file(&missing), ENOENT},
        {"del_dir of a non-empty directory", qfile_del_dir(&psub), EEXIST},
        {"del_dir of a file", qfile_del_dir(&pf), ENOTDIR},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.error, row.expected) << row.what;

    // The working directory is not deleted, however it is named.
    char saved[4096];
    // The working directory belongs to the whole process, so it is saved here and restored below
    // for the tests that follow.
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    EXPECT_EQ(qfile_set_cwd(&psub), 0);
    // sub still has an entry and gave EEXIST in the table. EINVAL now shows that being the working
    // directory takes precedence over not being empty.
    EXPECT_EQ(qfile_del_dir(&psub), EINVAL);
    QFilePath dot = P(".");
    EXPECT_EQ(qfile_del_dir(&dot), EINVAL);
    QFilePath back = P(saved);
    EXPECT_EQ(qfile_set_cwd(&back), 0);
    EXPECT_EQ(qfile_set_cwd(&missing), ENOENT);

    // With the entry gone and the working directory elsewhere, neither reason to refuse is left.
    ASSERT_EQ(unlink((sub + "/inner").c_str()), 0);
    EXPECT_EQ(qfile_del_dir(&psub), 0);
}

TEST_F(FileLayer, ListingLinkTargetsAndTheWorkingDirectory)
{
    std::string sub = dir / "sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    QFilePath psub = P(sub);
    QmbNifTerm list;
    ASSERT_EQ(qfile_list_dir(env, &psub, &list), 0);
    EXPECT_TRUE(qnif_is_empty_list(env, list));

    // 255 bytes is the longest name common Linux file systems allow. A set is used because a
    // directory lists its entries in no fixed order; its equality below also shows that "." and
    // ".." are left out.
    std::set<std::string> names = {"a", "bb", std::string(255, 'c'), "d"};
    for (const std::string& name : names)
        write_file(sub + "/" + name, "");
    ASSERT_EQ(qfile_list_dir(env, &psub, &list), 0);
    std::set<std::string> listed;
    QmbNifTerm head;
    // Each step replaces list by its tail. The loop also stops at something that is not a list, so
    // the check after it makes sure that the end is the empty list.
    while (qnif_get_list_cell(env, list, &head, &list))
        listed.insert(binary_text(env, head));
    EXPECT_TRUE(qnif_is_empty_list(env, list));
    EXPECT_EQ(listed, names);
    QFilePath missing = P(dir / "missing");
    EXPECT_EQ(qfile_list_dir(env, &missing, &list), ENOENT);
    EXPECT_TRUE(qnif_is_empty_list(env, list));

    // Targets longer than the first buffer grow it.
    for (size_t length : {1, 255, 256, 257, 1000}) {
        std::string target(length, 't'), link = dir / "link";
        // symlink refuses a name that exists, so the link of the round before is removed; in the
        // first round there is none. The targets need not exist, as the link is only read.
        unlink(link.c_str());
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        QFilePath plink = P(link);
        QmbNifTerm result;
        // readlink cuts a long target without reporting an error, and only a completely filled
        // buffer hints at it. Hence the lengths just below, at and just above 256.
        ASSERT_EQ(qfile_read_link(env, &plink, &result), 0);
        EXPECT_EQ(binary_text(env, result), target);
    }
    QmbNifTerm result;
    // A directory is not a link and has no target to read.
    EXPECT_EQ(qfile_read_link(env, &psub, &result), EINVAL);

    // A working directory deeper than the first buffer.
    std::string deep = dir.path;
    for (int i = 0; i < 6; i++) {
        // Six levels of 61 characters add 366 to the path of the temporary directory.
        deep += "/" + std::string(60, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(deep.c_str()), 0);
    int error = qfile_get_cwd(env, &result);
    // The old directory is restored before the result is checked, because a failing ASSERT would
    // return with the process still inside the temporary directory.
    ASSERT_EQ(chdir(saved), 0);
    ASSERT_EQ(error, 0);
    // The kernel reports the working directory with links resolved, so the two are equal only if
    // the path of the temporary directory contains none.
    EXPECT_EQ(binary_text(env, result), deep);

    EXPECT_EQ(qfile_get_device_cwd(env, 0, &result), ENOTSUP);
    EXPECT_EQ(qfile_altname(env, &psub, &result), ENOTSUP);
}

} // namespace

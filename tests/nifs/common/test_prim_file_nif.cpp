// prim_file's functions that need no owning process, called as the runtime
// calls a NIF: paths in the file-name encoding (NUL-terminated binaries),
// errors as {error, Name}, argument checks in their order, the file
// information term with its clamped times, whole-file reads of files whose
// size is unknown, and an open whose owner cannot be monitored.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "drux/term/qrts_compare.h"
#include "nifs/common/prim_file_nif.h"
#include "tests/support/aux_work_at_once.h"
#include "tests/support/nif_library.h"
#include "tests/support/temp_dir.h"
#include "tests/support/term_text.h"

// Calls the entries of prim_file's function table directly and compares each answer with a term
// parsed from text. loaded_entry loads the library on first use, the fixture adds a temporary
// directory and an environment, call picks a function by name and arity, and expect compares. The
// files are prepared with plain system calls, and where an "ok" alone proves little the effect is
// read back with stat. Several tables make their calls while the array is being built, so the rows
// run in order before the first comparison.
extern char** environ;

namespace {

// Loads the library once, as its loader does, with a closer pid as the load
// argument.
const QmbNifEntry* loaded_entry()
{
    // The function-local static runs the lambda on the first call only, so later tests and calls
    // get the same entry without a second load.
    static const QmbNifEntry* entry = [] {
        const QmbNifEntry* e = prim_file_nif_entry();
        void* priv = nullptr;
        int loaded = test_nif_load(test_nif_library("prim_file"),
            [&](qnif_environment_t* env) { return e->load(env, &priv, make_internal_pid_data(1)); });
        // A fatal assertion needs a function returning void, so a failed load is recorded here and
        // the entry is returned all the same.
        EXPECT_EQ(loaded, 0);
        return e;
    }();
    return entry;
}

class PrimFileNif : public TermTextTest {
protected:
    TempDir dir;
    qnif_environment_t* env = nullptr;
    void SetUp() override
    {
        TermTextTest::SetUp();
        // Loading here reports a failed load during set-up instead of in the middle of a call.
        loaded_entry();
        env = qnif_alloc_env();
    }
    void TearDown() override
    {
        qnif_free_env(env);
    }
    // The answer of function name/arity to args.
    Term call(const char* name, std::vector<Term> args)
    {
        const QmbNifEntry* e = loaded_entry();
        for (int i = 0; i < e->num_of_funcs; i++) {
            const QmbNifFunc& f = e->funcs[i];
            // Both must match: a name given with the wrong number of arguments finds nothing and
            // ends at the failure below.
            if (!strcmp(f.name, name) && f.arity == args.size())
                return f.fptr(env, (int)args.size(), args.data());
        }
        // This records the failure without returning, so the caller still gets a term and goes on
        // to its own check.
        ADD_FAILURE() << "no function " << name << "/" << args.size();
        return NIL;
    }
    // The path as the file-name encoding gives it: the bytes and a NUL.
    Term path(const std::string& text)
    {
        Term t;
        // c_str() has a NUL at index size(), so copying size() + 1 bytes stays in bounds: "file"
        // becomes a binary of 5 bytes.
        memcpy(qnif_make_new_binary(env, text.size() + 1, &t), text.c_str(), text.size() + 1);
        return t;
    }
    // The answer of a call that raised: its reason.
    Term raised(Term answer)
    {
        Term reason = NIL;
        // Two things are checked: the answer is the exception marker, and the environment holds
        // the reason. The reason starts as NIL, so a missing exception still returns a defined
        // term.
        EXPECT_TRUE(qnif_is_exception(env, answer));
        EXPECT_TRUE(qnif_has_pending_exception(env, &reason));
        return reason;
    }
    void expect(Term answer, const std::string& text, const std::string& what = "")
    {
        // is_value comes first so that a non-value, such as a raised call may answer, is not
        // handed to the comparison.
        EXPECT_TRUE(is_value(answer) && qrts_eq(answer, T(text)))
            << what << ": " << test_term_text(answer) << " is not " << text;
    }
};

// The rows form one scenario. A braced initializer is evaluated left to right, so each call sees
// what the earlier ones left: sub is made, made again, listed and deleted; link is made, read,
// renamed to moved and deleted. Moving a row changes the answers that are right for the others.
TEST_F(PrimFileNif, PathFunctionsAndTheirErrors)
{
    std::string sub = dir / "sub", file = dir / "file", link = dir / "link", moved = dir / "moved";
    int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "hello", 5), 5);
    close(fd);
    struct Row {
        const char* what;
        Term answer;
        const char* expected;
    } rows[] = {
        {"make_dir", call("make_dir_nif", {path(sub)}), "ok"},
        {"make_dir again", call("make_dir_nif", {path(sub)}), "{error, eexist}"},
        {"make_soft_link", call("make_soft_link_nif", {path("file"), path(link)}), "ok"},
        {"read_link", call("read_link_nif", {path(link)}), "{ok, <<\"file\">>}"},
        {"read_link of a file", call("read_link_nif", {path(file)}), "{error, einval}"},
        {"rename", call("rename_nif", {path(link), path(moved)}), "ok"},
        {"make_hard_link", call("make_hard_link_nif", {path(file), path(dir / "hard")}), "ok"},
        {"del_file of a directory", call("del_file_nif", {path(sub)}), "{error, eperm}"},
        {"del_file", call("del_file_nif", {path(moved)}), "ok"},
        {"del_file of a missing entry", call("del_file_nif", {path(moved)}), "{error, enoent}"},
        {"list_dir of an empty directory", call("list_dir_nif", {path(sub)}), "{ok, []}"},
        {"del_dir", call("del_dir_nif", {path(sub)}), "ok"},
        {"list_dir of a missing directory", call("list_dir_nif", {path(sub)}), "{error, enoent}"},
        {"set_permissions", call("set_permissions_nif", {path(file), make_small(0600)}), "ok"},
        {"set_time", call("set_time_nif", {path(file), make_small(100), make_small(200), make_small(300)}), "ok"},
        {"read_file", call("read_file_nif", {path(file)}), "{ok, <<\"hello\">>}"},
        {"read_file of a directory", call("read_file_nif", {path(dir.path)}), "{error, eisdir}"},
        {"set_cwd of a missing directory", call("set_cwd_nif", {path(sub)}), "{error, enoent}"},
        {"get_device_cwd", call("get_device_cwd_nif", {make_small(0)}), "{error, enotsup}"},
        {"altname", call("altname_nif", {path(file)}), "{error, enotsup}"},
    };
    for (const Row& row : rows)
        expect(row.answer, row.expected, row.what);
    struct stat st;
    // An "ok" does not show that anything changed, so the mode and time are read back. Of the
    // times 100, 200 and 300 given to set_time, the second is the modification time.
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_mtim.tv_sec, 200);
}

TEST_F(PrimFileNif, PathsAreCheckedAfterTheIntegersBeforeAnythingIsDone)
{
    // The first name has no terminator. The second has one but also a NUL after "na", so a C call
    // given its bytes would act on "na".
    Term no_nul = T("<<\"name\">>"), inner_nul = T("<<\"na\", 0, \"me\", 0>>");
    std::string file = dir / "file";
    // A bad path is {error, einval}; a bad integer raises badarg first.
    struct Row {
        const char* what;
        Term answer;
        const char* expected;
    } rows[] = {
        {"no terminator", call("make_dir_nif", {no_nul}), "{error, einval}"},
        {"a NUL inside", call("make_dir_nif", {inner_nul}), "{error, einval}"},
        {"an atom", call("del_file_nif", {T("name")}), "{error, einval}"},
        {"a list", call("read_file_nif", {T("\"name\"")}), "{error, einval}"},
        {"the second path", call("rename_nif", {path(file), no_nul}), "{error, einval}"},
    };
    for (const Row& row : rows)
        expect(row.answer, row.expected, row.what);
    EXPECT_EQ(access((dir / "na").c_str(), F_OK), -1) << "made a directory the caller did not name";

    // Name and arguments are stored and the call is made in the loop, because the reason must be
    // read from the environment straight after the call that raised it.
    struct Raise {
        const char* what;
        const char* name;
        std::vector<Term> args;
    } raises[] = {
        {"follow flag", "read_info_nif", {no_nul, T("yes")}},
        {"permissions", "set_permissions_nif", {no_nul, T("-1")}},
        {"uid", "set_owner_nif", {no_nul, T("1.0"), T("0")}},
        {"mtime", "set_time_nif", {no_nul, T("0"), T("123456789012345678901234567890"), T("0")}},
        {"device", "get_device_cwd_nif", {T("c")}},
        {"descriptor", "file_desc_to_ref_nif", {T("fd")}},
        {"not a handle", "read_nif", {T("handle"), T("1")}},
        {"not a handle to close", "close_nif", {T("<<1, 2, 3, 4>>")}},
        {"modes not a list", "open_nif", {path(file), T("read")}},
    };
    for (const Raise& r : raises) {
        // In the rows that pair no_nul with a bad integer or flag, both arguments are wrong.
        // Getting badarg and not {error, einval} shows that the path is looked at last.
        expect(raised(call(r.name, r.args)), "badarg", r.what);
        qnif_clear_env(env);
    }
}

TEST_F(PrimFileNif, FileInformationWithClampedTimes)
{
    std::string file = dir / "file";
    int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0640);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "12345678", 8), 8);
    close(fd);
    // The mode given to open is reduced by the umask; chmod is not, so the mode is exactly 0640.
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    // Before 1902: the earliest time the file system keeps.
    struct timespec times[2] = {{-2147483648LL, 0}, {1700000000, 0}};
    // The first entry is the access time, the second the modification time. -2147483648 is 18 days
    // before 1902 begins at -2145916800, so it is raised to that; 1700000000 passes unchanged.
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    struct stat st;
    // Taken after the chmod and utimensat, since both move the change time that the expected term
    // contains.
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    char text[512];
    // The casts cut the device and inode numbers to 32 bits, which is the form the answer is
    // expected to have.
    snprintf(text, sizeof text,
        "{file_info, 8, regular, read_write, -2145916800, 1700000000, %lld, %u, 1, %u, %u, %u, %u, %u}",
        (long long)st.st_ctim.tv_sec, (unsigned)st.st_mode, (unsigned)st.st_dev, (unsigned)st.st_rdev,
        (unsigned)st.st_ino, (unsigned)st.st_uid, (unsigned)st.st_gid);
    expect(call("read_info_nif", {path(file), make_small(1)}), text, "the file");

    std::string link = dir / "link";
    ASSERT_EQ(symlink("file", link.c_str()), 0);
    Term info = call("read_info_nif", {path(link), make_small(0)});
    ASSERT_TRUE(is_tuple(info));
    // Word 0 of a tuple is its arity, so index 3 is the third element, the type. Index 6, used
    // below, is the modification time.
    EXPECT_EQ(tuple_val(info)[3], T("symlink"));
    expect(call("read_info_nif", {path(dir / "missing"), make_small(1)}), "{error, enoent}");

    // After 9999, where a file system keeps such times.
    std::string far = "/dev/shm/drux_prim_file_far";
    // This file lies outside the temporary directory, so the test has to remove it itself. Where
    // it cannot be created, the rest is skipped without a failure.
    fd = open(far.c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0)
        return;
    close(fd);
    struct timespec late[2] = {{300000000000LL, 0}, {300000000000LL, 0}};
    // The clamp can be seen only if the file system stored the late time unchanged. 300000000000
    // lies beyond 253402300799, the last second of the year 9999.
    bool kept = utimensat(AT_FDCWD, far.c_str(), late, 0) == 0 && stat(far.c_str(), &st) == 0
        && st.st_mtim.tv_sec == 300000000000LL;
    info = call("read_info_nif", {path(far), make_small(1)});
    // Removed before the assertions, because a failing ASSERT leaves the test at once.
    unlink(far.c_str());
    if (kept) {
        ASSERT_TRUE(is_tuple(info));
        EXPECT_EQ(tuple_val(info)[6], T("253402300799"));
    }
}

TEST_F(PrimFileNif, WholeFilesOfKnownAndUnknownSize)
{
    std::string empty = dir / "empty";
    close(open(empty.c_str(), O_WRONLY | O_CREAT, 0644));
    expect(call("read_file_nif", {path(empty)}), "{ok, <<>>}", "empty file");
    expect(call("read_file_nif", {path(dir / "missing")}), "{error, enoent}", "missing file");

    // A pipe reports size 0: the buffer starts at 16384 bytes and grows.
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string content(40000, '\0');
    // The pattern repeats every 23 bytes, and 16384 leaves a remainder of 8 when divided by 23, so
    // a block copied to the wrong offset after a growth shows up as a difference.
    for (size_t i = 0; i < content.size(); i++)
        content[i] = (char)('a' + i % 23);
    // The writer is a shell that copies a file of the content into the pipe
    // (its open waits for the reader).
    std::string source = dir / "source";
    int fd = open(source.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
    close(fd);
    std::string command = "cat " + source + " > " + fifo;
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    pid_t writer;
    // The writer must be running before the read, since opening either end of the pipe waits for
    // the other. posix_spawn returns an error number, not -1.
    ASSERT_EQ(posix_spawn(&writer, "/bin/sh", nullptr, nullptr, (char* const*)argv, environ), 0);
    Term answer = call("read_file_nif", {path(fifo)});
    int status = -1;
    // Reaps the child and checks its status: a reader that stopped early could make cat fail on
    // the broken pipe.
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // An answer that is not a tuple gives a null pointer, which the assertion catches before any
    // element is read.
    const Term* t = is_tuple(answer) ? tuple_val(answer) : nullptr;
    ASSERT_TRUE(t && t[1] == T("ok"));
    QmbNifBinary bin;
    ASSERT_TRUE(qnif_inspect_binary(env, t[2], &bin));
    EXPECT_EQ(std::string((const char*)bin.data, bin.size), content);
}

TEST_F(PrimFileNif, AnOpenWhoseOwnerCannotBeMonitoredLeavesNothingOpen)
{
    std::string file = dir / "file";
    // dup returns the lowest free descriptor number. If probe is 6, a descriptor left open by the
    // failed call would take 6 and the next dup would give 7. Nothing else may open a descriptor
    // in between.
    int probe = dup(0);
    close(probe);
    // Outside a process there is no owner to monitor.
    expect(call("open_nif", {path(file), T("[write]")}), "{error, einval}");
    int next = dup(0);
    EXPECT_EQ(next, probe) << "the descriptor stayed open";
    close(next);
    // These two fail in the open itself, so its own error is answered and not the einval of the
    // missing owner.
    expect(call("open_nif", {path(dir / "missing/x"), T("[read]")}), "{error, enoent}");
    expect(call("open_nif", {path(dir.path), T("[]")}), "{error, eisdir}");
}

} // namespace

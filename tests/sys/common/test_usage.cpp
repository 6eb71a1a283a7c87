// The usage text: the complete text, byte for byte, against the expected text
// kept in tests/sys/common/data; the program's base name; status 1 and nothing
// on standard output.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "sys/common/qrts_usage.h"

static std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Captured {
    int status;
    std::string out;
    std::string err;
};

// Runs qrts_usage in a child with its standard output and error in files.
static Captured run_usage(const char* program_name)
{
    char out_path[] = "/tmp/drux_usage_out_XXXXXX";
    char err_path[] = "/tmp/drux_usage_err_XXXXXX";
    int out_fd = mkstemp(out_path);
    int err_fd = mkstemp(err_path);
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        qrts_set_program_name(program_name);
        qrts_usage();
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Captured c{status, read_file(out_path), read_file(err_path)};
    close(out_fd);
    close(err_fd);
    unlink(out_path);
    unlink(err_path);
    return c;
}

TEST(Usage, PrintsTheWholeTextAndExitsWithStatusOne)
{
    std::string expected = read_file(DRUX_SOURCE_DIR "/tests/sys/common/data/usage_runtime.txt");
    ASSERT_FALSE(expected.empty());
    Captured c = run_usage("/opt/x/runtime");
    ASSERT_TRUE(WIFEXITED(c.status));
    EXPECT_EQ(WEXITSTATUS(c.status), 1);
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, expected);
}

TEST(Usage, NamesTheProgramByItsBaseName)
{
    struct {
        const char* argv0;
        const char* shown;
    } cases[] = {{"/opt/x/runtime", "runtime"}, {"runtime", "runtime"}, {"C:\\bin\\drux", "drux"},
                 {"dir/", ""}};
    for (auto& c : cases)
        EXPECT_STREQ(qrts_program_basename(c.argv0), c.shown) << c.argv0;
    Captured c = run_usage("plain");
    EXPECT_EQ(c.err.substr(0, c.err.find('\n')), "Usage: plain [flags] [ -- [init_args] ]");
}

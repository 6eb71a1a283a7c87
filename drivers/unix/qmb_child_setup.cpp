// qmb_child_setup: the program that forks and executes every program a
// spawn port runs, so that the runtime never forks itself. The runtime
// starts it once, with its end of a UNIX stream socket as descriptor 3
// (drivers/unix/qrts_child_setup_proto.h says what travels on it), and it
// runs until the runtime closes the socket.
//
// For each start request it forks a child, which reads the start command
// from its stdin pipe, changes directory, checks that the program can be
// run, writes the pid report on its stdout pipe, waits for the runtime's go
// message on its stdin pipe (so that the program never sees it), and
// executes the program with the given environment. The program itself
// waits for children on SIGCHLD and reports each exit whose request asked
// for it.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "drivers/unix/qrts_child_setup_proto.h"
#include "sys/posix/qrts_uds.h"

static const int SOCKET_FD = 3;

// The runtime's terminal settings, when it runs on a terminal: a child
// whose stdin is that terminal starts with them.
static struct termios tty_mode;
static bool have_tty_mode;

// Running children whose exit the runtime wants: pid and the port id.
struct Child {
    pid_t pid;
    uint64_t port;
};
static std::vector<Child> children;

// SIGCHLD wakes the main loop through this pipe.
static int sigchld_pipe[2];

static void on_sigchld(int)
{
    const int saved = errno;
    const char byte = 0;
    (void)!write(sigchld_pipe[1], &byte, 1);
    errno = saved;
}

// Reads or writes all of len bytes, retrying EINTR; false at end of file or
// on an error.
static bool read_all(int fd, void* buf, size_t len)
{
    char* p = (char*)buf;
    while (len > 0) {
        const ssize_t n = read(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= (size_t)n;
    }
    return true;
}

static bool write_all(int fd, const void* buf, size_t len)
{
    const char* p = (const char*)buf;
    while (len > 0) {
        const ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= (size_t)n;
    }
    return true;
}

static uint32_t big_u32(const char* p)
{
    const unsigned char* b = (const unsigned char*)p;
    return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

// The start command, parsed in place: every string points into text.
struct StartCommand {
    std::vector<char> text;
    uint32_t flags;
    const char* command;
    std::vector<const char*> dirs;
    std::vector<char*> env;   // null-terminated
    std::vector<char*> args;  // null-terminated; empty: the command goes to a shell
};

// A string at *pos within the text, or null when the text ends first.
static const char* take_string(StartCommand* sc, size_t* pos)
{
    const size_t size = sc->text.size();
    const char* s = sc->text.data() + *pos;
    const void* nul = *pos < size ? memchr(s, 0, size - *pos) : nullptr;
    if (!nul)
        return nullptr;
    *pos = (size_t)((const char*)nul - sc->text.data()) + 1;
    return s;
}

static bool take_strings(StartCommand* sc, size_t* pos, std::vector<char*>* out)
{
    if (*pos + 4 > sc->text.size())
        return false;
    uint32_t count = big_u32(sc->text.data() + *pos);
    *pos += 4;
    for (uint32_t i = 0; i < count; i++) {
        const char* s = take_string(sc, pos);
        if (!s)
            return false;
        out->push_back((char*)s);
    }
    out->push_back(nullptr);
    return true;
}

static bool read_start_command(int fd, StartCommand* sc)
{
    uint32_t size;
    if (!read_all(fd, &size, sizeof(size)) || size < 4 || size > (64u << 20))
        return false;
    sc->text.resize(size);
    if (!read_all(fd, sc->text.data(), size))
        return false;
    sc->flags = big_u32(sc->text.data());
    size_t pos = 4;
    if (!(sc->command = take_string(sc, &pos)))
        return false;
    for (;;) {
        const char* dir = take_string(sc, &pos);
        if (!dir)
            return false;
        if (!*dir)
            break;
        sc->dirs.push_back(dir);
    }
    if (!take_strings(sc, &pos, &sc->env))
        return false;
    return pos == sc->text.size() || take_strings(sc, &pos, &sc->args);
}

// In the forked child: report and end when the start fails.
[[noreturn]] static void child_fail(int out_fd, int err)
{
    ChildSetupMsg report;
    memset((void*)&report, 0, sizeof(report));
    child_setup_set_pid(&report, -1, err);
    (void)write_all(out_fd, &report, sizeof(report));
    _exit(1);
}

// Places the descriptors at the numbers the program uses: 0, 1 and 2 with
// use_stdio, else 3 (the program reads) and 4 (it writes) with stderr at 2.
static void place_descriptors(int in_fd, int out_fd, int err_fd, bool use_stdio)
{
    const int in_to = use_stdio ? 0 : 3;
    const int out_to = use_stdio ? 1 : 4;
    // Move everything clear of 0..4 first so that no dup2 overwrites a
    // descriptor still to be placed.
    int fds[3] = {in_fd, out_fd, err_fd};
    for (int& fd : fds)
        if (fd <= 4)
            fd = fcntl(fd, F_DUPFD_CLOEXEC, 5);
    if (fds[0] < 0 || fds[1] < 0 || fds[2] < 0 || dup2(fds[0], in_to) < 0 || dup2(fds[1], out_to) < 0 ||
        dup2(fds[2], 2) < 0)
        child_fail(out_fd, errno);
}

// The forked child: never returns.
[[noreturn]] static void run_child(int in_fd, int out_fd, int err_fd)
{
    signal(SIGCHLD, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    StartCommand sc;
    if (!read_start_command(in_fd, &sc))
        child_fail(out_fd, EINVAL);
    for (const char* dir : sc.dirs)
        if (chdir(dir) < 0)
            child_fail(out_fd, errno);
    const bool executable = !sc.args.empty();
    if (executable && access(sc.command, X_OK) < 0)
        child_fail(out_fd, errno);

    ChildSetupMsg report;
    memset((void*)&report, 0, sizeof(report));
    child_setup_set_pid(&report, (int32_t)getpid(), 0);
    if (!write_all(out_fd, &report, sizeof(report)))
        _exit(1);
    ChildSetupMsg go;
    if (!read_all(in_fd, &go, sizeof(go)))
        _exit(1);

    place_descriptors(in_fd, out_fd, err_fd, sc.flags & CHILD_SETUP_FLAG_USE_STDIO);
    if (have_tty_mode && isatty(0))
        tcsetattr(0, TCSANOW, &tty_mode);
    if (executable) {
        execve(sc.command, sc.args.data(), sc.env.data());
    } else {
        // "exec " and the command line, which the shell runs in its place.
        char* argv[] = {(char*)"sh", (char*)"-c", (char*)sc.command, nullptr};
        execve("/bin/sh", argv, sc.env.data());
    }
    // The checks above make this rare (a file of the wrong format): the
    // program then ends as a shell does for a command it cannot run.
    _exit(127);
}

static void start(const ChildSetupMsg* req, const int fds[3])
{
    const pid_t pid = fork();
    if (pid == 0) {
        close(SOCKET_FD);
        run_child(fds[0], fds[1], fds[2]);
    }
    if (pid < 0) {
        ChildSetupMsg report;
        memset((void*)&report, 0, sizeof(report));
        child_setup_set_pid(&report, -1, errno);
        (void)write_all(fds[1], &report, sizeof(report));
    } else if (req->port_or_pid != 0) {
        children.push_back(Child{pid, req->port_or_pid});
    }
    for (int i = 0; i < 3; i++)
        if (i < 2 || fds[2] != fds[1])
            close(fds[i]);
}

// Reaps every ended child; reports those the runtime waits for.
static void reap(void)
{
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        for (size_t i = 0; i < children.size(); i++) {
            if (children[i].pid != pid)
                continue;
            ChildSetupMsg report;
            memset((void*)&report, 0, sizeof(report));
            report.port_or_pid = children[i].port;
            report.fd_or_status = status;
            if (!write_all(SOCKET_FD, &report, sizeof(report)))
                _exit(0);
            children[i] = children.back();
            children.pop_back();
            break;
        }
    }
}

// One start request from the socket; false when the runtime is gone.
static bool serve_request(void)
{
    ChildSetupMsg req;
    int fds[3];
    int fd_count = 3;
    ssize_t n;
    do
        n = sys_uds_read(SOCKET_FD, (char*)&req, sizeof(req), fds, &fd_count, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (n <= 0)
        return n < 0 && errno == EMFILE;  // too many descriptors: this request is lost, go on
    // The descriptors came with the first byte; the rest follows alone.
    if (n < (ssize_t)sizeof(req) && !read_all(SOCKET_FD, (char*)&req + n, sizeof(req) - (size_t)n))
        return false;
    if (req.kind != CHILD_SETUP_START || fd_count != 3) {
        for (int i = 0; i < fd_count; i++)
            close(fds[i]);
        return true;
    }
    start(&req, fds);
    return true;
}

int main(int argc, char** argv)
{
    if (argc != 2 || fcntl(SOCKET_FD, F_SETFD, FD_CLOEXEC) < 0) {
        fprintf(stderr, "%s: only the runtime starts this program\n", argv[0]);
        return 1;
    }
    // Nothing else of the runtime's is kept open in the children.
    closefrom(SOCKET_FD + 1);
    if (isatty(0) && isatty(1)) {
        if (!read_all(SOCKET_FD, &tty_mode, sizeof(tty_mode)))
            return 0;
        have_tty_mode = true;
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (pipe2(sigchld_pipe, O_CLOEXEC | O_NONBLOCK) < 0)
        return 1;
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_sigchld;
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, nullptr);
    // A write to the runtime after it has gone ends the program quietly.
    signal(SIGPIPE, SIG_IGN);

    struct pollfd pfds[2] = {{SOCKET_FD, POLLIN, 0}, {sigchld_pipe[0], POLLIN, 0}};
    for (;;) {
        if (poll(pfds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        if (pfds[1].revents) {
            char drain[64];
            while (read(sigchld_pipe[0], drain, sizeof(drain)) > 0) {
            }
            reap();
        }
        if (pfds[0].revents && !serve_request())
            return 0;
    }
}

#include "tests/support/run_program.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// One started program whose output is being collected.
struct Child {
    pid_t pid = -1;
    int fds[2] = {-1, -1};  // standard output and standard error, read ends
    ProgramResult result{false, -1, -1, "", "", 0};
};

// Starts path with argv and the current environment plus extra_env, its
// standard output and error on pipes of ours. False (with the reason in
// child.result.err) when it could not be started.
bool start_child(Child& child, const std::string& path, const std::vector<std::string>& argv,
                 const std::vector<std::string>& extra_env)
{
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
        return child.result.err = "pipe failed", false;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return child.result.err = "pipe failed", false;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    std::vector<std::string> env_store;
    for (char** e = environ; *e; e++)
        env_store.push_back(*e);
    for (const std::string& e : extra_env)
        env_store.push_back(e);
    std::vector<char*> env;
    for (std::string& e : env_store)
        env.push_back(e.data());
    env.push_back(nullptr);

    int res = posix_spawn(&child.pid, path.c_str(), &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (res != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        child.result.err = std::string("spawn failed: ") + strerror(res);
        return false;
    }
    child.fds[0] = out_pipe[0];
    child.fds[1] = err_pipe[0];
    return true;
}

// Reads what is ready on one of the child's streams; closes it at its end.
void read_stream(Child& child, int which)
{
    char buffer[4096];
    ssize_t n = read(child.fds[which], buffer, sizeof(buffer));
    if (n > 0) {
        (which == 0 ? child.result.out : child.result.err).append(buffer, (size_t)n);
    } else if (n == 0 || errno != EINTR) {
        close(child.fds[which]);
        child.fds[which] = -1;
    }
}

// Waits for the child, whose streams are both closed, and records how it
// ended.
void reap_child(Child& child)
{
    int wstatus;
    struct rusage usage = {};
    while (wait4(child.pid, &wstatus, 0, &usage) < 0 && errno == EINTR)
        ;
    child.result.max_rss_kb = usage.ru_maxrss;
    if (WIFEXITED(wstatus)) {
        child.result.exited = true;
        child.result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        child.result.signal = WTERMSIG(wstatus);
    }
}

}  // namespace

ProgramResult run_program(const std::string& path, const std::vector<std::string>& argv,
                          const std::vector<std::string>& extra_env)
{
    std::vector<std::string> args;
    if (!argv.empty())
        args.assign(argv.begin() + 1, argv.end());
    return run_program_many(path, {args}, extra_env, argv.empty() ? path : argv[0])[0];
}

// Every child is started and collected from this one thread: a program
// started while other threads of the test run may be a fork of all of them
// (under the emulator a spawn is a fork), and a lock another thread held at
// that moment would stay held in the child before it reaches exec.
std::vector<ProgramResult> run_program_many(const std::string& path,
                                            const std::vector<std::vector<std::string>>& arg_lists,
                                            const std::vector<std::string>& extra_env, const std::string& argv0)
{
    constexpr size_t at_once = 4;
    std::vector<Child> children(arg_lists.size());
    std::vector<size_t> running;
    size_t next = 0;
    std::vector<ProgramResult> results(arg_lists.size());
    while (next < arg_lists.size() || !running.empty()) {
        while (next < arg_lists.size() && running.size() < at_once) {
            std::vector<std::string> argv = arg_lists[next];
            argv.insert(argv.begin(), argv0.empty() ? path : argv0);
            if (start_child(children[next], path, argv, extra_env))
                running.push_back(next);
            else
                results[next] = children[next].result;
            next++;
        }
        if (running.empty())
            continue;
        std::vector<struct pollfd> fds;
        std::vector<std::pair<size_t, int>> owners;
        for (size_t i : running)
            for (int which = 0; which < 2; which++)
                if (children[i].fds[which] >= 0) {
                    fds.push_back({children[i].fds[which], POLLIN, 0});
                    owners.emplace_back(i, which);
                }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            for (auto& [i, which] : owners)
                close(children[i].fds[which]), children[i].fds[which] = -1;
        } else {
            for (size_t k = 0; k < fds.size(); k++)
                if (fds[k].revents & (POLLIN | POLLHUP | POLLERR))
                    read_stream(children[owners[k].first], owners[k].second);
        }
        for (auto it = running.begin(); it != running.end();) {
            Child& child = children[*it];
            if (child.fds[0] < 0 && child.fds[1] < 0) {
                reap_child(child);
                results[*it] = std::move(child.result);
                it = running.erase(it);
            } else {
                ++it;
            }
        }
    }
    return results;
}

std::string crlf(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

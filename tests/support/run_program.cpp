#include "tests/support/run_program.h"

#include <atomic>
#include <cerrno>
#include <thread>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

ProgramResult run_program(const std::string& path, const std::vector<std::string>& argv,
                          const std::vector<std::string>& extra_env)
{
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        return ProgramResult{false, -1, -1, "", "pipe failed", 0};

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

    pid_t pid;
    int res = posix_spawn(&pid, path.c_str(), &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    close(err_pipe[1]);
    ProgramResult result{false, -1, -1, "", "", 0};
    if (res != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        result.err = std::string("spawn failed: ") + strerror(res);
        return result;
    }

    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
            if (n > 0) {
                sinks[i]->append(buffer, (size_t)n);
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_count--;
            }
        }
    }
    int wstatus;
    struct rusage usage = {};
    while (wait4(pid, &wstatus, 0, &usage) < 0 && errno == EINTR)
        ;
    result.max_rss_kb = usage.ru_maxrss;
    if (WIFEXITED(wstatus)) {
        result.exited = true;
        result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        result.signal = WTERMSIG(wstatus);
    }
    return result;
}

std::vector<ProgramResult> run_program_many(const std::string& path,
                                            const std::vector<std::vector<std::string>>& arg_lists,
                                            const std::vector<std::string>& extra_env)
{
    std::vector<ProgramResult> results(arg_lists.size());
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i; (i = next.fetch_add(1)) < arg_lists.size();) {
            std::vector<std::string> argv = arg_lists[i];
            argv.insert(argv.begin(), path);
            results[i] = run_program(path, argv, extra_env);
        }
    };
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; w++)
        workers.emplace_back(worker);
    for (std::thread& t : workers)
        t.join();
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

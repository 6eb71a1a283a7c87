// Start-up of the executable: `drux -S N -- -noshell -s init stop` with 1, 8
// and 64 schedulers runs from its start through booting to its first -s
// call, which stops it with status 0, against a program that does nothing
// (this one, with --exit), started the same way, from the same emulator. The
// unit is one start; the context lines give each one's peak resident memory
// (of its emulator process).
//
//   bench_startup [SCHEDULERS...]   the counts to start with (default 1 8 64)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_timing.h"

#ifndef DRUX_EXE_PATH
#define DRUX_EXE_PATH "drux"
#endif

extern char** environ;

namespace {

// One run of argv to its end, its output thrown away; its exit status, and
// its peak resident memory in KB.
int run_once(const std::vector<std::string>& argv, long* max_rss_kb)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int res = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (res != 0) {
        fprintf(stderr, "bench_startup: cannot start %s: %s\n", args[0], strerror(res));
        exit(1);
    }
    int status = 0;
    struct rusage usage = {};
    while (wait4(pid, &status, 0, &usage) < 0) {
    }
    if (max_rss_kb)
        *max_rss_kb = usage.ru_maxrss;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// n runs, timed by the monotonic clock (the work is another process's).
double run_n(const std::vector<std::string>& argv, int want_status, Uint n)
{
    double start = bench_wall_ns();
    for (Uint i = 0; i < n; i++) {
        if (run_once(argv, nullptr) != want_status) {
            fprintf(stderr, "bench_startup: %s did not end with status %d\n", argv[0].c_str(), want_status);
            exit(1);
        }
    }
    return bench_wall_ns() - start;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && strcmp(argv[1], "--exit") == 0)
        return 0;
    std::vector<int> counts;
    for (int i = 1; i < argc; i++)
        counts.push_back(atoi(argv[i]));
    if (counts.empty())
        counts = {1, 8, 64};
    // argv[0]: under an emulator /proc/self/exe names the emulator.
    const std::vector<std::string> nothing = {argv[0], "--exit"};
    long nothing_kb = 0;
    run_once(nothing, &nothing_kb);
    for (int schedulers : counts) {
        const std::vector<std::string> drux = {DRUX_EXE_PATH, "-S",   std::to_string(schedulers), "--", "-noshell",
                                               "-s",          "init", "stop"};
        std::string what = "drux -S " + std::to_string(schedulers);
        auto project = [&](Uint n) { return run_n(drux, 0, n); };
        auto peer = [&](Uint n) { return run_n(nothing, 0, n); };
        BenchResult r = bench_compare(what.c_str(), "empty program", "booted, to the first -s call (init:stop)",
                                      project, peer);
        long kb = 0;
        run_once(drux, &kb);
        printf("# %s: start-up %.2f s, peak memory %.1f MB (the empty program: %.1f MB)\n", what.c_str(),
               r.project_ns / 1e9, kb / 1024.0, nothing_kb / 1024.0);
    }
    return 0;
}

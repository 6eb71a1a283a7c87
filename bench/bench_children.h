// The parent of benchmarks that run their engine in child processes, since
// the engine's threads live as long as their process: one child per
// scheduler count, and the peer programs whose own measurement they read.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

// Where the executable, the benchmark listings and a Go peer are: the build
// passes each benchmark its own; these defaults serve a build by hand.
#ifndef DRUX_EXE_PATH
#define DRUX_EXE_PATH "drux"
#endif
#ifndef DRUX_BENCH_PROGRAMS_DIR
#define DRUX_BENCH_PROGRAMS_DIR "."
#endif
#ifndef DRUX_BENCH_GO_PEER
#define DRUX_BENCH_GO_PEER ""
#endif

// The program's main: `--child K` runs child(K); otherwise a child process
// runs each count in turn. Returns the exit status.
inline int bench_engine_main(const char* name, int argc, char** argv, std::initializer_list<int> counts,
                             int (*child)(int))
{
    if (argc == 3 && strcmp(argv[1], "--child") == 0)
        return child(atoi(argv[2]));
    fflush(stdout);
    for (int schedulers : counts) {
        pid_t pid = fork();
        if (pid == 0) {
            // argv[0]: under an emulator /proc/self/exe names the emulator.
            execl(argv[0], argv[0], "--child", std::to_string(schedulers).c_str(), (char*)nullptr);
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fprintf(stderr, "bench_%s: the run with %d schedulers failed\n", name, schedulers);
            return 1;
        }
    }
    return 0;
}

// Runs a peer program built for the target with its arguments and reads the
// one number it prints: the nanoseconds it measured.
inline double bench_engine_run_peer(const char* name, const std::string& cmd)
{
    FILE* f = popen(cmd.c_str(), "r");
    double ns = 0;
    if (!f || fscanf(f, "%lf", &ns) != 1 || pclose(f) != 0) {
        fprintf(stderr, "bench_%s: %s failed\n", name, cmd.c_str());
        exit(1);
    }
    return ns;
}

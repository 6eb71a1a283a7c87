// What the benchmarks of the scheduler engine share: the engine started in
// this process with a C++ body for every process it runs
// (tests/support/sched_runner.h), processes put in the process table, and
// the parent that runs one child process per scheduler count, since the
// engine's threads live as long as their process. Included by one source
// file per benchmark.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>

#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_ptab.h"
#include "sys/start/qrts_layers.h"
#include "tests/support/sched_runner.h"

// The runtime's layers and the engine with `schedulers` normal schedulers,
// each running body for the processes it gets.
inline void bench_engine_start(int schedulers, std::function<int(process*)> body)
{
    drux_sched_runner_body = std::move(body);
    const qthr_late_init_data late = qrts_thread_late_init_data(1, 1);
    const QrtsLayersInit layers = {nullptr, &late, nullptr, nullptr};
    qrts_init_layers(&layers);
    drux_sched_runner_start(schedulers, 1, 1);
}

// A new process at normal priority in the process table, belonging to rq,
// not yet runnable, every lock free.
inline process* bench_engine_new_process(QrtsRunQueue* rq)
{
    const Uint32 normal = QRTS_PRIORITY_NORMAL * 0x15u;  // actual, user and queue priority
    process* p = (process*)qrts_alloc(QRTS_ALC_T_PROC, sizeof(process));
    qrts_init_empty_process(p);
    QrtsProcTabInit init = {p, normal, rq, 0};
    qrts_ptab_new_element(&qrts_proc, (QrtsPTabElement*)p, &init, qrts_proc_ptab_init_element);
    qrts_proc_unlock(p, QRTS_PROC_LOCKS_ALL);
    return p;
}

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

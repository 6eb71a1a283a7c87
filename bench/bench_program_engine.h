// What the benchmarks that run listings as processes share: the runtime
// started in this process as the executable starts it, up to the loaded
// programs and the scheduler engine. Included by one source file per
// benchmark.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "sys/posix/qrts_os_clocks.h"
#include "sys/start/qrts_start.h"
#include "tests/support/program_runner.h"

struct BenchListing {
    const char* text;
    const char* module;
};

// The layers with the settings the executable starts with (among them the
// process sizes, without which a process collects far more often than in
// the executable), the code tables as start-up leaves them after the boot
// modules, the clock the performance counter of generated code reads (fixed
// when a module is assembled), the listings loaded, then the engine with
// `schedulers` normal schedulers. Exits with a message naming bench when a
// listing does not load.
inline void bench_program_engine_start(const char* bench, std::initializer_list<BenchListing> listings,
                                       int schedulers, int max_processes)
{
    qmb_start_defaults();
    const qthr_late_init_data late = qrts_thread_late_init_data(1, 1);
    const QrtsLayersInit layers = {nullptr, &late, nullptr, nullptr};
    qrts_init_layers(&layers);
    qrts_end_staging_code_ix();
    qrts_commit_staging_code_ix();
    QrtsSysInitTimeResult clocks;
    sys_init_time(&clocks);
    for (const BenchListing& l : listings) {
        std::string error;
        if (!program_load(l.text, l.module, &error)) {
            fprintf(stderr, "%s: %s\n", bench, error.c_str());
            exit(1);
        }
    }
    program_engine_start(schedulers, max_processes);
}

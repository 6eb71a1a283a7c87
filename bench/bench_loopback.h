// What the loopback TCP benchmarks (sockets, tcp) share: programs of
// bench/programs/bench_programs.qasm run by the executable, as
//   drux -S K -- -noshell -pa DIR -s bench_programs main PROGRAM COUNT -s init stop
// each against the same program over Go's net package
// (bench/peers/sockets_tcp.go, built for arm64 by the build when it finds
// Go), all on the same emulator and kernel. K is the schedulers of the
// runtime and GOMAXPROCS of Go (default 1). Every program times its own
// work, the connection's set-up left out.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_children.h"
#include "bench/bench_timing.h"

// One row.
struct BenchLoopbackProgram {
    const char* what;      // the row's case
    const char* function;  // of bench_programs
    const char* peer;      // the Go peer's argument
    const char* note;
};

// The program's main for benchmark `name` (usage: bench_NAME [SCHEDULERS]);
// `about` opens the header line. Returns the exit status.
template <size_t N>
int bench_loopback_main(const char* name, const char* about, const BenchLoopbackProgram (&programs)[N], int argc,
                        char** argv)
{
    if (argc > 2 || (argc == 2 && atoi(argv[1]) < 1)) {
        fprintf(stderr, "usage: bench_%s [SCHEDULERS]\n", name);
        return 2;
    }
    const int schedulers = argc == 2 ? atoi(argv[1]) : 1;
    printf("# %s: %s; the executable with %d scheduler%s, Go with GOMAXPROCS=%d; each program times its own "
           "work, connection set-up not counted\n",
           name, about, schedulers, schedulers > 1 ? "s" : "", schedulers);
    if (!*DRUX_BENCH_GO_PEER) {
        printf("# %s: Go was not found when the benchmarks were built; no Go peer\n", name);
        return 0;
    }
    const std::string k = std::to_string(schedulers);
    for (const BenchLoopbackProgram& p : programs) {
        auto drux_side = [&](Uint count) {
            return bench_engine_run_peer(name, std::string(DRUX_EXE_PATH) + " -S " + k + " -- -noshell -pa " +
                                                   DRUX_BENCH_PROGRAMS_DIR + " -s bench_programs main " +
                                                   p.function + " " + std::to_string(count) + " -s init stop");
        };
        auto go_side = [&](Uint count) {
            return bench_engine_run_peer(name, "GOMAXPROCS=" + k + " " + DRUX_BENCH_GO_PEER + " " + p.peer + " " +
                                                   std::to_string(count));
        };
        bench_compare(p.what, "Go", p.note, drux_side, go_side);
    }
    return 0;
}

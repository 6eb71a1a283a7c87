// Sockets through the executable, as a user's program uses them: the echo
// and bulk programs of bench/programs/bench_programs.qasm over prim_socket
// on the loopback interface, run as
//   drux -S K -- -noshell -pa DIR -s bench_programs main PROGRAM COUNT -s init stop
// against the same programs over Go's net package (bench/peers/sockets_tcp.go,
// built for arm64 by the build when it finds Go), both on the same emulator
// and the same kernel. K is the schedulers of the runtime and GOMAXPROCS of
// Go (default 1). Every program times its own work, the connection's set-up
// left out.
//
// The rows and their units:
//   echo, 64 bytes      one round trip of 64 bytes to a process that echoes them
//   bulk, 1 MB          1 MB through one connection, read by another process
//
//   bench_sockets [SCHEDULERS]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_children.h"
#include "bench/bench_timing.h"

#ifndef DRUX_EXE_PATH
#define DRUX_EXE_PATH "drux"
#endif
#ifndef DRUX_BENCH_PROGRAMS_DIR
#define DRUX_BENCH_PROGRAMS_DIR "."
#endif
#ifndef DRUX_BENCH_GO_PEER
#define DRUX_BENCH_GO_PEER ""
#endif

namespace {

struct Program {
    const char* what; // the row's case
    const char* function; // of bench_programs, and the Go peer's argument
    const char* note;
};

const Program PROGRAMS[] = {
    { "echo, 64 bytes, one round trip", "echo", "prim_socket (NIF) against net.Conn" },
    { "bulk, 1 MB through one connection", "bulk", "64 KB reads on both sides" },
};

int schedulers = 1;

double drux_side(const Program& p, Uint count)
{
    return bench_engine_run_peer("sockets",
        std::string(DRUX_EXE_PATH) + " -S " + std::to_string(schedulers) + " -- -noshell -pa " + DRUX_BENCH_PROGRAMS_DIR
            + " -s bench_programs main " + p.function + " " + std::to_string(count) + " -s init stop");
}

double go_side(const Program& p, Uint count)
{
    return bench_engine_run_peer("sockets",
        "GOMAXPROCS=" + std::to_string(schedulers) + " " + DRUX_BENCH_GO_PEER + " " + p.function + " "
            + std::to_string(count));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 2 || (argc == 2 && atoi(argv[1]) < 1)) {
        fprintf(stderr, "usage: bench_sockets [SCHEDULERS]\n");
        return 2;
    }
    if (argc == 2)
        schedulers = atoi(argv[1]);
    printf("# sockets: loopback TCP; the executable with %d scheduler%s, Go with GOMAXPROCS=%d; each program "
           "times its own work, connection set-up not counted\n",
        schedulers, schedulers > 1 ? "s" : "", schedulers);
    if (!*DRUX_BENCH_GO_PEER) {
        printf("# sockets: Go was not found when the benchmarks were built; no Go peer\n");
        return 0;
    }
    for (const Program& p : PROGRAMS)
        bench_compare(
            p.what, "Go", p.note, [&](Uint count) { return drux_side(p, count); },
            [&](Uint count) { return go_side(p, count); });
    return 0;
}

// TCP through the executable with both of its socket implementations, as a
// user's program uses them: the echo and bulk programs of
// bench/programs/bench_programs.qasm over prim_inet (the tcp_inet driver:
// inet_echo, inet_bulk) and over prim_socket (the socket NIFs: echo,
// bulk) on the loopback interface, run as
//   drux -S K -- -noshell -pa DIR -s bench_programs main PROGRAM COUNT -s init stop
// each against the same program over Go's net package
// (bench/peers/sockets_tcp.go), all on the same emulator and kernel. K is
// the schedulers of the runtime and GOMAXPROCS of Go (default 1). Every
// program times its own work, the connection's set-up left out.
//
// The rows and their units:
//   echo, 64 bytes      one round trip of 64 bytes to a process that echoes them
//   bulk, 1 MB          1 MB through one connection, read by another process
//
//   bench_tcp [SCHEDULERS]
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
    const char* what;      // the row's case
    const char* function;  // of bench_programs
    const char* peer;      // the Go peer's argument
    const char* note;
};

const Program PROGRAMS[] = {
    {"echo, 64 bytes, one round trip", "inet_echo", "echo", "prim_inet (tcp_inet driver) against net.Conn"},
    {"echo, 64 bytes, one round trip", "echo", "echo", "prim_socket (NIF) against net.Conn"},
    {"bulk, 1 MB through one connection", "inet_bulk", "bulk", "prim_inet, 64 KB input buffer"},
    {"bulk, 1 MB through one connection", "bulk", "bulk", "prim_socket, 64 KB reads"},
};

int schedulers = 1;

double drux_side(const Program& p, Uint count)
{
    return bench_engine_run_peer("tcp", std::string(DRUX_EXE_PATH) + " -S " + std::to_string(schedulers) +
                                            " -- -noshell -pa " + DRUX_BENCH_PROGRAMS_DIR + " -s bench_programs main " +
                                            p.function + " " + std::to_string(count) + " -s init stop");
}

double go_side(const Program& p, Uint count)
{
    return bench_engine_run_peer("tcp", "GOMAXPROCS=" + std::to_string(schedulers) + " " + DRUX_BENCH_GO_PEER + " " +
                                            p.peer + " " + std::to_string(count));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 2 || (argc == 2 && atoi(argv[1]) < 1)) {
        fprintf(stderr, "usage: bench_tcp [SCHEDULERS]\n");
        return 2;
    }
    if (argc == 2)
        schedulers = atoi(argv[1]);
    printf("# tcp: loopback TCP through prim_inet and prim_socket; the executable with %d scheduler%s, Go with "
           "GOMAXPROCS=%d; each program times its own work, connection set-up not counted\n",
           schedulers, schedulers > 1 ? "s" : "", schedulers);
    if (!*DRUX_BENCH_GO_PEER) {
        printf("# tcp: Go was not found when the benchmarks were built; no Go peer\n");
        return 0;
    }
    for (const Program& p : PROGRAMS)
        bench_compare(
            p.what, "Go", p.note, [&](Uint count) { return drux_side(p, count); },
            [&](Uint count) { return go_side(p, count); });
    return 0;
}

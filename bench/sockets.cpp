// Sockets through the executable, as a user's program uses them: the echo
// and bulk programs of bench/programs/bench_programs.qasm over prim_socket
// on the loopback interface against the same programs over Go's net
// package (bench/bench_loopback.h says how they run).
//
// The rows and their units:
//   echo, 64 bytes      one round trip of 64 bytes to a process that echoes them
//   bulk, 1 MB          1 MB through one connection, read by another process
//
//   bench_sockets [SCHEDULERS]
#include "bench/bench_loopback.h"

namespace {

const BenchLoopbackProgram PROGRAMS[] = {
    {"echo, 64 bytes, one round trip", "echo", "echo", "prim_socket (NIF) against net.Conn"},
    {"bulk, 1 MB through one connection", "bulk", "bulk", "64 KB reads on both sides"},
};

}  // namespace

int main(int argc, char** argv) { return bench_loopback_main("sockets", "loopback TCP", PROGRAMS, argc, argv); }

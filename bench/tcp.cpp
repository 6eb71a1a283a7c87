// TCP through the executable with both of its socket implementations, as a
// user's program uses them: the echo and bulk programs of
// bench/programs/bench_programs.qasm over prim_inet (the tcp_inet driver:
// inet_echo, inet_bulk) and over prim_socket (the socket NIFs: echo, bulk)
// on the loopback interface, each against the same program over Go's net
// package (bench/bench_loopback.h says how they run).
//
//   bench_tcp [SCHEDULERS]
#include "bench/bench_loopback.h"

namespace {

const BenchLoopbackProgram PROGRAMS[] = {
    {"echo, 64 bytes, one round trip", "inet_echo", "echo", "prim_inet (tcp_inet driver) against net.Conn"},
    {"echo, 64 bytes, one round trip", "echo", "echo", "prim_socket (NIF) against net.Conn"},
    {"bulk, 1 MB through one connection", "inet_bulk", "bulk", "prim_inet, 64 KB input buffer"},
    {"bulk, 1 MB through one connection", "bulk", "bulk", "prim_socket, 64 KB reads"},
};

}  // namespace

int main(int argc, char** argv)
{
    return bench_loopback_main("tcp", "loopback TCP through prim_inet and prim_socket", PROGRAMS, argc, argv);
}

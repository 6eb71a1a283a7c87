// Whole programs run by the executable, as a user runs them: the module
// bench/programs/bench_programs.qasm, assembled by the build, started as
//   drux -S K -- -noshell -pa DIR -s bench_programs main PROGRAM COUNT -s init stop
// against the same programs in Go (bench/peers/*.go, built for arm64 by the
// build when it finds Go) and in Lua run by LuaJIT (bench/peers/*.lua, the
// arm64 luajit), all three on the same emulator. K is the schedulers of the
// runtime and GOMAXPROCS of Go (default 1).
//
// Every program times its own work and prints the nanoseconds: the runtime's
// and Go's from the monotonic clock, LuaJIT's from the processor time of its
// one thread (os.clock, its only clock). So start-up is left out exactly,
// where subtracting it (or taking the difference of two sizes) would leave
// mostly its noise: booting the runtime under the emulator takes longer
// than most units and varies more from run to run than they do. Each run
// is one process of each program doing COUNT units; the calibration of
// bench_timing.h picks COUNT.
//
// The rows and their units:
//   fib(30)                 one fib(30): calls and small-integer arithmetic
//   ping-pong               one round trip of a message between two processes
//   ring of 10 000          one pass of a token around the ring (not its building)
//   spawn and exit 100 000  100 000 processes started, each ending after one message
//   list of 1 000 000       the list built, then reversed
//   map of 100 000 keys     the map built by single insertions, then every key read
// Lua has no processes: its ping-pong, ring and spawn are coroutines resumed
// by one loop (the notes say so).
//
//   bench_programs [SCHEDULERS]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_children.h"
#include "bench/bench_timing.h"

#ifndef DRUX_BENCH_LUAJIT
#define DRUX_BENCH_LUAJIT ""
#endif
#ifndef DRUX_BENCH_LUA_DIR
#define DRUX_BENCH_LUA_DIR "."
#endif
#ifndef DRUX_BENCH_GO_FIB
#define DRUX_BENCH_GO_FIB ""
#endif
#ifndef DRUX_BENCH_GO_PINGPONG
#define DRUX_BENCH_GO_PINGPONG ""
#endif
#ifndef DRUX_BENCH_GO_RING
#define DRUX_BENCH_GO_RING ""
#endif
#ifndef DRUX_BENCH_GO_SPAWN
#define DRUX_BENCH_GO_SPAWN ""
#endif
#ifndef DRUX_BENCH_GO_LIST
#define DRUX_BENCH_GO_LIST ""
#endif
#ifndef DRUX_BENCH_GO_MAPS
#define DRUX_BENCH_GO_MAPS ""
#endif

namespace {

// One program in the three languages. A peer's command line is its program,
// the scheduler count when `procs` says so, its fixed arguments, and COUNT.
struct Program {
    const char* what;      // the row's case
    const char* function;  // of bench_programs
    const char* go;        // the Go peer's executable, "" without Go
    bool go_procs;
    const char* go_args;
    const char* go_note;
    const char* lua;  // the Lua peer's script in DRUX_BENCH_LUA_DIR
    const char* lua_args;
    const char* lua_note;
};

const Program PROGRAMS[] = {
    {"fib(30)", "fib", DRUX_BENCH_GO_FIB, false, "", nullptr, "fib.lua", "30", nullptr},
    {"ping-pong, one round trip", "ping_pong", DRUX_BENCH_GO_PINGPONG, true, "",
     "channels, no selective receive of the answer", "pingpong_coroutines.lua", "",
     "a coroutine: one resume and one yield"},
    {"ring of 10 000, one pass", "ring", DRUX_BENCH_GO_RING, true, "10000", "building the ring not counted",
     "ring_coroutines.lua", "", "coroutines resumed in turn by one loop"},
    {"spawn and exit of 100 000", "spawn", DRUX_BENCH_GO_SPAWN, true, "", "each ends after one channel send",
     "spawn_coroutines.lua", "", "coroutines created, then each resumed to its end"},
    {"list of 1 000 000, built and reversed", "list", DRUX_BENCH_GO_LIST, false, "",
     "cells of a struct, reversed into new cells", "list_cells.lua", "", "cells of two-field tables"},
    {"map of 100 000 keys, insert and look up", "maps", DRUX_BENCH_GO_MAPS, false, "",
     "one mutable map; drux builds a new map per insert", "map_keys.lua", "",
     "one mutable table; drux builds a new map per insert"},
};

int schedulers = 1;

// The nanoseconds COUNT units of the program took, by its own measure.
double drux_side(const Program& p, Uint count)
{
    return bench_engine_run_peer("programs", std::string(DRUX_EXE_PATH) + " -S " + std::to_string(schedulers) +
                                                 " -- -noshell -pa " + DRUX_BENCH_PROGRAMS_DIR +
                                                 " -s bench_programs main " + p.function + " " +
                                                 std::to_string(count) + " -s init stop");
}

double go_side(const Program& p, Uint count)
{
    // GOMAXPROCS also for the programs with one goroutine: it bounds the
    // threads Go's collector works on.
    std::string cmd = "GOMAXPROCS=" + std::to_string(schedulers) + " " + p.go;
    if (p.go_procs)
        cmd += " " + std::to_string(schedulers);
    if (*p.go_args)
        cmd += std::string(" ") + p.go_args;
    return bench_engine_run_peer("programs", cmd + " " + std::to_string(count));
}

double lua_side(const Program& p, Uint count)
{
    std::string cmd = std::string(DRUX_BENCH_LUAJIT) + " " + DRUX_BENCH_LUA_DIR + "/" + p.lua;
    if (*p.lua_args)
        cmd += std::string(" ") + p.lua_args;
    return bench_engine_run_peer("programs", cmd + " " + std::to_string(count));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 2 || (argc == 2 && atoi(argv[1]) < 1)) {
        fprintf(stderr, "usage: bench_programs [SCHEDULERS]\n");
        return 2;
    }
    if (argc == 2)
        schedulers = atoi(argv[1]);
    printf("# programs: run by the executable with %d scheduler%s, Go with GOMAXPROCS=%d; each program times its "
           "own work (Lua: processor time), start-up not counted\n",
           schedulers, schedulers > 1 ? "s" : "", schedulers);
    const bool go = *DRUX_BENCH_GO_FIB != 0;
    const bool lua = *DRUX_BENCH_LUAJIT != 0;
    if (!go)
        printf("# programs: Go was not found when the benchmarks were built; no Go peers\n");
    if (!lua)
        printf("# programs: LuaJIT was not found when the benchmarks were built; no Lua peers\n");
    for (const Program& p : PROGRAMS) {
        auto drux = [&](Uint count) { return drux_side(p, count); };
        if (go)
            bench_compare(p.what, "Go", p.go_note, drux, [&](Uint count) { return go_side(p, count); });
        if (lua)
            bench_compare(p.what, "LuaJIT", p.lua_note, drux, [&](Uint count) { return lua_side(p, count); });
    }
    return 0;
}

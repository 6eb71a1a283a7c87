// Port round trips through generated code: a process gives an echo driver's
// port a command and waits for the data it sends back, against a Go
// program that passes the same bytes to a goroutine and back through
// channels (bench/peers/port_echo.go, built for arm64 by the build when it
// finds Go, run on the same emulator). With 1 and 2 schedulers
// (GOMAXPROCS).
//
// The echo driver is the one the program suite loads from a shared library
// (tests/programs/drivers/echo_drv.c), compiled in here and registered with
// add_driver_entry. Each side times itself: the program reads the
// performance counter around its loop, Go its clock.
//
//   bench_ports            both counts
//   bench_ports --child K  one count (what the parent runs)
#include <cinttypes>
#include <cstdio>
#include <string>

#include "bench/bench_children.h"
#include "bench/bench_program_engine.h"
#include "bench/bench_timing.h"
#include "drux/include/qmb_driver.h"
#include "drux/proc/qrts_sched_stats.h"
#include "sys/posix/qrts_os_clocks.h"

#ifndef DRUX_BENCH_GO_PEER
#define DRUX_BENCH_GO_PEER ""
#endif

extern "C" QmbDrvEntry* driver_init(void);

namespace {

// round_trips(Collector, N): opens a port of echo_drv, then N times gives it
// the command <<"ping">> and takes the {Port, {data, Data}} it sends back;
// sends the collector the performance counter units the loop took.
const char* const BENCH_PORT = R"(
module bench_port
export round_trips/2

function round_trips/2
    allocate 4 2
    move x0 y0
    move x1 y1
    init_yregs (y2 y3)
    move {spawn, "echo_drv"} x0
    move [binary] x1
    call_ext 2 qrts_internal:open_port/2
    move x0 y2
    call_ext 0 os:perf_counter/0
    move x0 y3
@loop:
    is_eq_exact @more y1 #0
    call_ext 0 os:perf_counter/0
    gc_bif2 @none 0 quimbo:'-'/2 x0 y3 x1
    move y0 x0
    send
    move y2 x0
    call_ext 1 qrts_internal:port_close/1
    deallocate 4
    return
@more:
    move y2 x0
    move <<"ping">> x1
    move [] x2
    call_ext 3 qrts_internal:port_command/3
@receive:
    loop_rec @wait x0
    is_tuple @next x0
    test_arity @next x0 2
    get_tuple_element x0 0 x1
    is_eq_exact @next x1 y2
    remove_message
    gc_bif2 @none 0 quimbo:'-'/2 y1 #1 x0
    move x0 y1
    jump @loop
@next:
    loop_rec_end @receive
@wait:
    wait @receive
)";

Term atom(const char* text) { return am_atom_put(text, (Sint)strlen(text)); }

ProgramCollector* collector;

double timed(Uint count)
{
    Term cells[4];
    Term list = CONS(&cells[2], make_small((Sint)count), NIL);
    list = CONS(&cells[0], collector->pid(), list);
    Term pid = program_spawn(atom("bench_port"), atom("round_trips"), list);
    std::vector<std::string> got;
    if (!program_wait_gone(pid) || (got = collector->take()).size() != 1) {
        fprintf(stderr, "bench_ports: round_trips did not answer\n");
        exit(1);
    }
    return (double)strtoll(got[0].c_str(), nullptr, 10) * 1e9 / (double)qrts_sys_perf_counter_unit;
}

int run_child(int schedulers)
{
    bench_program_engine_start("bench_ports", {{BENCH_PORT, "bench_port"}}, schedulers, 1 << 16);
    qrts_init_ports(1024, 1, 0, 0, 0);
    add_driver_entry(driver_init());
    // Relaxed: a scheduler that misses the change counts one process more.
    qthr_atomic32_set(&qrts_sched_stat.enabled, 0);
    ProgramCollector c;
    collector = &c;

    const char* s = schedulers > 1 ? "s" : "";
    std::string n = std::to_string(schedulers);
    bench_compare(("port_command round trips, " + n + " scheduler" + s).c_str(), "Go channels",
                  "a 4-byte binary to the echo driver and back; Go: the bytes to a goroutine and back",
                  [](Uint count) { return timed(count); },
                  [&](Uint count) {
                      return bench_engine_run_peer("ports",
                                                   std::string(DRUX_BENCH_GO_PEER) + " " + n + " " +
                                                       std::to_string(count));
                  });
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (!*DRUX_BENCH_GO_PEER) {
        printf("# ports: Go was not found when the benchmarks were built; no peer to compare with\n");
        return 0;
    }
    if (argc == 1)
        printf("# ports: port_command round trips to an echo driver through generated code; one child process "
               "per scheduler count\n");
    return bench_engine_main("ports", argc, argv, {1, 2}, run_child);
}

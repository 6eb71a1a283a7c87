// Processes that talk through generated code: the programs of the message
// tests (tests/drux/jit/message_listing.h) run by the schedulers, against
// goroutines and Go channels (bench/peers/msg_channels.go and
// ring_goroutines.go, built for arm64 by the build when it finds Go, run on
// the same emulator). With 1 and 2 schedulers (GOMAXPROCS).
//
// Round trips: ping sends {Self, Left} to pong, which answers Left, and
// waits for that answer with a selective receive. The ring: 10 000
// processes each passing the token to the next with a send and a receive;
// the unit is one pass (10 000 hops), the building of the ring not counted.
// Each side times itself: the programs read the performance counter around
// the work (bench_msg below), Go its clock.
//
//   bench_message_programs            both counts
//   bench_message_programs --child K  one count (what the parent runs)
#include <cinttypes>
#include <cstdio>
#include <string>

#include "bench/bench_children.h"
#include "bench/bench_program_engine.h"
#include "bench/bench_timing.h"
#include "drux/proc/qrts_sched_stats.h"
#include "sys/posix/qrts_os_clocks.h"
#include "tests/drux/jit/message_listing.h"

#ifndef DRUX_BENCH_GO_PEER
#define DRUX_BENCH_GO_PEER ""
#endif
#ifndef DRUX_BENCH_GO_PEER2
#define DRUX_BENCH_GO_PEER2 ""
#endif

namespace {

constexpr Sint RING_NODES = 10000;

// The timed drivers: each sends its caller-given collector the performance
// counter units its work took.
const char* const BENCH_MSG = R"(
module bench_msg
export ping_pong/2
export ring/3

function ping_pong/2
    allocate 3 2
    move x0 y0
    move x1 y1
    init_yregs (y2)
    call_ext 0 os:perf_counter/0
    move x0 y2
    move y1 x0
    call_ext 1 msg:ping_pong/1
    call_ext 0 os:perf_counter/0
    gc_bif2 @none 0 quimbo:'-'/2 x0 y2 x1
    move y0 x0
    send
    deallocate 3
    return

function ring/3
    allocate 5 3
    move x0 y0
    move x1 y1
    move x2 y2
    init_yregs (y3 y4)
    move x1 x0
    bif0 quimbo:self/0 x1
    call_ext 2 msg:build/2
    move x0 y3
    call_ext 0 os:perf_counter/0
    move x0 y4
    move y3 x0
    move y1 x1
    move y2 x2
    call_ext 3 msg:ring_run/3
    call_ext 0 os:perf_counter/0
    gc_bif2 @none 0 quimbo:'-'/2 x0 y4 x1
    move y0 x0
    send
    deallocate 5
    return
)";

Term atom(const char* text) { return am_atom_put(text, (Sint)strlen(text)); }

ProgramCollector* collector;

// bench_msg:Function(Collector, Args...) as a process; the nanoseconds it
// measured.
double timed(const char* function, std::initializer_list<Sint> args)
{
    Term cells[2 * 4];
    Term list = NIL;
    std::vector<Term> items = {collector->pid()};
    for (Sint a : args)
        items.push_back(make_small(a));
    for (size_t i = items.size(); i-- > 0;)
        list = CONS(&cells[2 * i], items[i], list);
    Term pid = program_spawn(atom("bench_msg"), atom(function), list);
    std::vector<std::string> got;
    if (!program_wait_gone(pid) || (got = collector->take()).size() != 1) {
        fprintf(stderr, "bench_message_programs: %s did not answer\n", function);
        exit(1);
    }
    return (double)strtoll(got[0].c_str(), nullptr, 10) * 1e9 / (double)qrts_sys_perf_counter_unit;
}

double go_side(const char* peer, const std::string& args)
{
    return bench_engine_run_peer("message_programs", std::string(peer) + " " + args);
}

int run_child(int schedulers)
{
    bench_program_engine_start("bench_message_programs", {{MSG, "msg"}, {BENCH_MSG, "bench_msg"}}, schedulers,
                               1 << 16);
    // The runtime as it starts, with scheduler statistics off: the test
    // engine counts every schedule for the tests that read the counts.
    // Relaxed: a scheduler that misses the change counts one process more.
    qthr_atomic32_set(&qrts_sched_stat.enabled, 0);
    ProgramCollector c;
    collector = &c;

    const char* s = schedulers > 1 ? "s" : "";
    std::string n = std::to_string(schedulers);
    bench_compare(("round trips, generated code, " + n + " scheduler" + s).c_str(), "Go channels",
                  "selective receive of the answer; Go: channels, no matching",
                  [](Uint count) { return timed("ping_pong", {(Sint)count}); },
                  [&](Uint count) { return go_side(DRUX_BENCH_GO_PEER, n + " " + std::to_string(count)); });
    bench_compare(("ring of 10 000, one pass, " + n + " scheduler" + s).c_str(), "goroutines",
                  "10 000 hops a unit; building the ring not counted",
                  [](Uint count) { return timed("ring", {RING_NODES, (Sint)count}); },
                  [&](Uint count) {
                      return go_side(DRUX_BENCH_GO_PEER2,
                                     n + " " + std::to_string(RING_NODES) + " " + std::to_string(count));
                  });
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (!*DRUX_BENCH_GO_PEER || !*DRUX_BENCH_GO_PEER2) {
        printf("# message_programs: Go was not found when the benchmarks were built; no peer to compare with\n");
        return 0;
    }
    if (argc == 1)
        printf("# message_programs: the programs of the message tests through generated code; one child process "
               "per scheduler count\n");
    return bench_engine_main("message_programs", argc, argv, {1, 2}, run_child);
}

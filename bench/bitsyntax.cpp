// Bit syntax in generated code: a 1 MB binary of 524 288 big-endian 16-bit
// fields matched field by field (their sum), and built field by field by
// appending to a binary, as a hand-assembled module run as a process by one
// scheduler, against the same loops in C compiled at -O2
// (bench/peers/bitsyntax.c) on the same emulator. The unit is one pass over
// the megabyte. The program times itself with the performance counter; the
// building of the binary that the match pass reads is not counted.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_program_engine.h"
#include "bench/bench_timing.h"
#include "sys/posix/qrts_os_clocks.h"

extern "C" long bench_bits_sum_c(const unsigned char* data, unsigned long n);
extern "C" unsigned char* bench_bits_build_c(long fields, unsigned long* n);

namespace {

constexpr long FIELDS = 1 << 19;
// The fields hold 0 .. FIELDS - 1 modulo 2^16: eight times 0 .. 65535.
constexpr long SUM = 8 * (65535L * 65536 / 2);

// match(Collector, Count) and build(Collector, Count) send the collector
// {Time, Sum}: the performance-counter units that Count passes took, and
// the sum of the fields of the last binary.
const char* const LISTING = R"(
module bench_bits
export match/2
export build/2

function match/2
    allocate 4 2
    move x0 y0
    move x1 y1
    init_yregs (y2 y3)
    move #524288 x0
    move <<>> x1
    call 2 @fill/2
    move x0 y2
    call_ext 0 os:perf_counter/0
    move x0 y3
    move y2 x0
    move y1 x1
    move #0 x2
    call 3 @sums/3
    move x0 y1
    call_ext 0 os:perf_counter/0
    gc_bif2 @none 0 quimbo:'-'/2 x0 y3 x0
    test_heap 3 1
    put_tuple2 x1 (x0 y1)
    move y0 x0
    send
    deallocate 4
    return

function build/2
    allocate 3 2
    move x0 y0
    move x1 y1
    init_yregs (y2)
    call_ext 0 os:perf_counter/0
    move x0 y2
    move y1 x0
    move <<>> x1
    call 2 @builds/2
    move x0 y1
    call_ext 0 os:perf_counter/0
    gc_bif2 @none 0 quimbo:'-'/2 x0 y2 x0
    move x0 y2
    move y1 x0
    move #0 x1
    call 2 @sum/2
    test_heap 3 1
    put_tuple2 x1 (y2 x0)
    move y0 x0
    send
    deallocate 3
    return

function sums/3
    is_eq_exact @more x1 #0
    move x2 x0
    return
@more:
    gc_bif2 @none 2 quimbo:'-'/2 x1 #1 x1
    allocate 2 2
    move x0 y0
    move x1 y1
    move #0 x1
    call 2 @sum/2
    move x0 x2
    move y0 x0
    move y1 x1
    deallocate 2
    call_only 3 @sums/3

function builds/2
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    gc_bif2 @none 2 quimbo:'-'/2 x0 #1 x0
    allocate 1 2
    move x0 y0
    move #524288 x0
    move <<>> x1
    call 2 @fill/2
    move x0 x1
    move y0 x0
    deallocate 1
    call_only 2 @builds/2

function sum/2
    bs_start_match4 @bad 2 x0 x0
    call_only 2 @sum_fields/2
@bad:
    move bad x0
    return

function sum_fields/2
    bs_match @done x0 (ensure_at_least 16 1 integer 2 [] 16 1 x2)
    gc_bif2 @none 3 quimbo:'+'/2 x1 x2 x1
    call_only 2 @sum_fields/2
@done:
    move x1 x0
    return

function fill/2
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    gc_bif2 @none 2 quimbo:'-'/2 x0 #1 x0
    bs_create_bin @none 0 2 1 x1 (append 1 8 [] x1 all integer 2 1 [] x0 16)
    call_only 2 @fill/2
)";

Term atom(const char* text) { return am_atom_put(text, (Sint)strlen(text)); }

ProgramCollector* collector;

// bench_bits:Function(Collector, Count) as a process: the nanoseconds it
// measured, after checking the sum it reports.
double timed(const char* function, Uint count)
{
    Term cells[4];
    Term args = CONS(&cells[0], collector->pid(), CONS(&cells[2], make_small((Sint)count), NIL));
    Term pid = program_spawn(atom("bench_bits"), atom(function), args);
    std::vector<std::string> got;
    long long units = 0, sum = 0;
    if (!program_wait_gone(pid) || (got = collector->take()).size() != 1 ||
        sscanf(got[0].c_str(), "{%lld,%lld}", &units, &sum) != 2 || sum != SUM) {
        fprintf(stderr, "bench_bitsyntax: %s did not answer {Time, %ld}: %s\n", function, SUM,
                got.empty() ? "nothing" : got[0].c_str());
        exit(1);
    }
    return (double)units * 1e9 / (double)qrts_sys_perf_counter_unit;
}

}  // namespace

int main(void)
{
    bench_program_engine_start("bench_bitsyntax", {{LISTING, "bench_bits"}}, 1, 1 << 10);
    ProgramCollector c;
    collector = &c;

    unsigned long bytes = 0;
    unsigned char* data = bench_bits_build_c(FIELDS, &bytes);
    if (bytes != 2 * FIELDS || bench_bits_sum_c(data, bytes) != SUM) {
        fprintf(stderr, "bench_bitsyntax: the C peer is wrong\n");
        return 1;
    }

    printf("# bitsyntax: the unit is one pass over a 1 MB binary of %ld 16-bit fields, one process on one "
           "scheduler\n",
           FIELDS);
    bench_compare("match 16-bit fields of 1 MB", "C -O2", "sum of the fields; C reads a byte array",
                  [](Uint n) { return timed("match", n); },
                  [&] {
                      volatile unsigned long n = bytes;
                      return bench_bits_sum_c(data, n);
                  });
    bench_compare("build 1 MB of 16-bit fields", "C -O2", "append per field; C doubles a malloc'd buffer",
                  [](Uint n) { return timed("build", n); },
                  [] {
                      unsigned long n = 0;
                      unsigned char* out = bench_bits_build_c(FIELDS, &n);
                      free(out);
                      return n;
                  });
    free(data);
    return 0;
}

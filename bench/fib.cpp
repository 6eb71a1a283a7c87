// Function calls and small-integer arithmetic: the doubly recursive fib(30)
// as a hand-assembled module run by the runtime's generated code, against
// the same function in C compiled at -O2 and in Lua run by LuaJIT (when it
// is installed). The unit is one fib(30): 2692537 calls.
//
// The module's function is called from C through the entry of
// bench_listing.h, on a process record whose stack is ample for the
// recursion.
#include <cstdio>
#include <string>

#include "bench/bench_listing.h"
#include "bench/bench_timing.h"
#include "sys/start/qrts_layers.h"

#ifndef DRUX_BENCH_LUAJIT
#define DRUX_BENCH_LUAJIT ""
#endif
#ifndef DRUX_BENCH_FIB_LUA
#define DRUX_BENCH_FIB_LUA ""
#endif

extern "C" long bench_fib_c(long n);

namespace {

constexpr long N = 30;
constexpr long FIB_N = 832040;
// The calls one fib(n) makes: 1 for n < 2, else 1 + those of fib(n - 1) and
// fib(n - 2) (2 fib(n + 1) - 1 in all).
constexpr long calls(long n)
{
    long before = 1, last = 1;
    for (long k = 2; k <= n; k++) {
        const long next = 1 + last + before;
        before = last;
        last = next;
    }
    return last;
}
static_assert(calls(2) == 3 && calls(N) == 2692537);

// fib(N) = N for N < 2, else fib(N - 1) + fib(N - 2).
const char* const LISTING = R"(
module bench_fib
export fib/1

function fib/1
    is_lt @recurse x0 #2
    return
@recurse:
    allocate 2 1
    init_yregs (y1)
    move x0 y0
    gc_bif2 @none 1 quimbo:'-'/2 x0 #1 x0
    call 1 @fib/1
    move x0 y1
    gc_bif2 @none 1 quimbo:'-'/2 y0 #2 x0
    call 1 @fib/1
    gc_bif2 @none 1 quimbo:'+'/2 x0 y1 x0
    deallocate 2
    return
)";

// count runs of fib(N) by LuaJIT: its own measurement.
double luajit_side(Uint count)
{
    std::string cmd = std::string(DRUX_BENCH_LUAJIT) + " " + DRUX_BENCH_FIB_LUA + " " + std::to_string(N) + " " +
                      std::to_string(count);
    FILE* f = popen(cmd.c_str(), "r");
    double ns = 0;
    if (!f || fscanf(f, "%lf", &ns) != 1 || pclose(f) != 0) {
        fprintf(stderr, "bench_fib: %s failed\n", cmd.c_str());
        exit(1);
    }
    return ns;
}

}  // namespace

int main(void)
{
    const QrtsLayersInit init = {};
    qrts_init_layers(&init);
    const BenchProgram fib = bench_program(LISTING, "bench_fib", "fib", 1);
    auto project = [&] { return bench_call(fib, {make_small(N)}); };
    if (project() != make_small(FIB_N) || bench_fib_c(N) != FIB_N) {
        fprintf(stderr, "bench_fib: wrong result\n");
        return 1;
    }

    printf("# fib: the unit is one fib(%ld), %ld calls; the runtime counts a reduction per call and per return\n",
           N, calls(N));
    bench_compare("fib(30), calls and small integers", "C -O2", nullptr, project, [] {
        volatile long n = N;
        return bench_fib_c(n);
    });
    if (*DRUX_BENCH_LUAJIT)
        bench_compare("fib(30), calls and small integers", "LuaJIT", nullptr, project,
                      [](Uint n) { return luajit_side(n); });
    else
        printf("# fib: LuaJIT was not found when the benchmarks were built; no Lua peer to compare with\n");
    return 0;
}

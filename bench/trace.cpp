// The cost of call tracing: fib(25) with every call of the function traced
// (a local trace pattern, the process traced for call, the events sent to a
// tracer process that discards them) against the same fib(25) untraced,
// both run by the executable as a user runs them (bench/programs/
// bench_programs.qasm, programs fib25_traced and fib25). The unit is one
// fib(25): 242785 calls, each one trace message when traced.
//
//   bench_trace
#include <string>

#include "bench/bench_children.h"
#include "bench/bench_timing.h"

namespace {

// The nanoseconds COUNT units of the program took, by its own measure.
double run(const char* program, Uint count)
{
    return bench_engine_run_peer("trace", std::string(DRUX_EXE_PATH) + " -S 2 -- -noshell -pa " +
                                              DRUX_BENCH_PROGRAMS_DIR + " -s bench_programs main " + program +
                                              " " + std::to_string(count) + " -s init stop");
}

}  // namespace

int main(void)
{
    printf("# trace: run by the executable with 2 schedulers (the tracer runs beside the traced process); each "
           "program times its own work, start-up not counted\n");
    bench_compare("fib(25), every call traced to a discarding tracer", "untraced", nullptr,
                  [](Uint count) { return run("fib25_traced", count); },
                  [](Uint count) { return run("fib25", count); });
    return 0;
}

// Short native process bodies through the scheduler engine against
// goroutines doing the same work (bench/peers/sched_goroutines.go, built for
// arm64 by the build when it finds Go, run on the same emulator). 1000
// processes (goroutines) run a body of a few arithmetic steps again and
// again; after each body a process is scheduled out, queued again and
// picked again, as a goroutine yields to its scheduler. The unit is one
// body. With 1, 2 and 4 schedulers (GOMAXPROCS); each count runs in a child
// process of its own, since the engine's threads live as long as their
// process.
//
//   bench_sched_engine            all three counts
//   bench_sched_engine --child K  one count (what the parent runs)
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "bench/bench_engine.h"
#include "bench/bench_timing.h"
#include "drux/proc/qrts_proc_state.h"

#ifndef DRUX_BENCH_GO_PEER
#define DRUX_BENCH_GO_PEER ""
#endif

namespace {

const int PROCESSES = 1000;

// Per process: bodies left in the current batch, and its running value.
struct Work {
    std::atomic<Uint> left{0};
    Uint64 x = 0;
};
std::vector<Work>* work;
std::vector<process*> procs;
std::unordered_map<process*, int>* proc_index;  // fixed before the engine runs them

std::mutex done_mtx;
std::condition_variable done_cnd;
int done_count;

Uint64 body_steps(Uint64 x)
{
    for (int i = 0; i < 8; i++)
        x = x * 6364136223846793005ull + 1442695040888963407ull;
    return x;
}

int run_body(process* p)
{
    Work& w = (*work)[proc_index->at(p)];
    w.x = body_steps(w.x);
    if (w.left.fetch_sub(1, std::memory_order_relaxed) == 1) {
        qthr_atomic32_read_band(&p->state, ~(Sint32)QRTS_PSFLG_ACTIVE);
        std::lock_guard<std::mutex> g(done_mtx);
        if (++done_count == PROCESSES)
            done_cnd.notify_all();
    }
    return 1;
}

// n bodies through the engine; the nanoseconds they took.
double engine_side(int schedulers, Uint n)
{
    Uint per = (n + PROCESSES - 1) / PROCESSES;
    done_count = 0;
    for (Work& w : *work)
        w.left.store(per, std::memory_order_relaxed);
    double start = bench_wall_ns();
    for (process* p : procs)
        qrts_schedule_process(p, qrts_proc_read_state(p), 0);
    std::unique_lock<std::mutex> g(done_mtx);
    done_cnd.wait(g, [] { return done_count == PROCESSES; });
    return (bench_wall_ns() - start) * (double)n / (double)(per * PROCESSES);
}

// n bodies through goroutines: the peer's own measurement.
double goroutine_side(int schedulers, Uint n)
{
    std::string cmd = std::string(DRUX_BENCH_GO_PEER) + " " + std::to_string(schedulers) + " " +
                      std::to_string(PROCESSES) + " " + std::to_string(n < PROCESSES ? PROCESSES : n);
    double ns = bench_engine_run_peer("sched_engine", cmd);
    return ns * (double)n / (double)(n < PROCESSES ? PROCESSES : n);
}

int run_child(int schedulers)
{
    bench_engine_start(schedulers, run_body);
    work = new std::vector<Work>(PROCESSES);
    proc_index = new std::unordered_map<process*, int>();
    for (int i = 0; i < PROCESSES; i++) {
        process* p = bench_engine_new_process(qrts_schedid2runq(1 + i % schedulers));
        (*proc_index)[p] = i;
        procs.push_back(p);
    }
    char what[64];
    snprintf(what, sizeof what, "process bodies, %d scheduler%s", schedulers, schedulers > 1 ? "s" : "");
    bench_compare(what, "goroutines", "1000 processes, an 8-step body each",
                  [&](Uint n) { return engine_side(schedulers, n); },
                  [&](Uint n) { return goroutine_side(schedulers, n); });
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (!*DRUX_BENCH_GO_PEER) {
        printf("# sched_engine: Go was not found when the benchmarks were built; no peer to compare with\n");
        return 0;
    }
    if (argc == 1)
        printf("# sched_engine: bodies per round as calibrated (about 10^6 a side); one child process per scheduler count\n");
    return bench_engine_main("sched_engine", argc, argv, {1, 2, 4}, run_child);
}

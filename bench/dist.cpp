// Distribution: message round trips between two drux nodes, each its own
// executable, connected on the loopback interface by the connection module
// of lib/ (dist_conn: controller processes, length-prefixed frames over
// prim_socket), as bench/programs/bench_dist.qasm runs them:
//   drux -S 1 -- -noshell -pa DIR -run bench_dist peer
//   drux -S 1 -- -noshell -pa DIR -run bench_dist main PORT COUNT SIZE
// against two Go processes exchanging frames of the same payload over TCP
// (bench/peers/dist_frames.go, built for arm64 by the build when it finds
// Go, GOMAXPROCS=1), all on the same emulator and the same kernel. The main
// side times its own round trips, the nodes' start and connection left out.
//
// The rows and their units:
//   64 bytes       one round trip of {Pid, 64-byte binary} out and the binary back
//   4096 bytes     the same with 4096 bytes
//
//   bench_dist
#include <cstdio>
#include <string>

#include "bench/bench_children.h"
#include "bench/bench_timing.h"

namespace {

struct Payload {
    const char* what;  // the row's case
    Uint size;
};

const Payload PAYLOADS[] = {
    { "round trip, 64-byte binary", 64 },
    { "round trip, 4096-byte binary", 4096 },
};

// A shell line that starts `side peer`, waits for its {ready,PORT}, runs
// `side main PORT COUNT SIZE` (whose one output line is the nanoseconds)
// and stops the peer.
std::string pair_command(const std::string& side, Uint count, Uint size)
{
    return "f=$(mktemp) || exit 1; " + side + " peer > $f 2>/dev/null & p=$!; "
        + "until grep -q '}' $f; do kill -0 $p 2>/dev/null || { rm -f $f; exit 1; }; sleep 0.05; done; "
        + "port=$(sed -n 's/^{ready,\\([0-9]*\\)}.*/\\1/p' $f); " + side + " main $port " + std::to_string(count)
        + " " + std::to_string(size) + "; s=$?; kill $p 2>/dev/null; wait $p 2>/dev/null; rm -f $f; exit $s";
}

double drux_side(const Payload& p, Uint count)
{
    return bench_engine_run_peer("dist",
        pair_command(std::string(DRUX_EXE_PATH) + " -S 1 -- -noshell -pa " + DRUX_BENCH_PROGRAMS_DIR
                + " -run bench_dist",
            count, p.size));
}

double go_side(const Payload& p, Uint count)
{
    return bench_engine_run_peer("dist", pair_command(std::string("GOMAXPROCS=1 ") + DRUX_BENCH_GO_PEER, count, p.size));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 1) {
        fprintf(stderr, "usage: bench_dist\n");
        return 2;
    }
    printf("# dist: two drux nodes (one scheduler each) through dist_conn against two Go processes "
           "(GOMAXPROCS=1) exchanging length-prefixed frames; loopback TCP; start-up and connection not "
           "counted\n");
    if (!*DRUX_BENCH_GO_PEER) {
        printf("# dist: Go was not found when the benchmarks were built; no Go peer\n");
        return 0;
    }
    for (const Payload& p : PAYLOADS)
        bench_compare(
            p.what, "Go", "drux: control message, external term format, a controller process each way",
            [&](Uint count) { return drux_side(p, count); }, [&](Uint count) { return go_side(p, count); });
    return 0;
}

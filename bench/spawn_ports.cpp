// External programs and the packet parser, through the executable, as a
// user's program uses them: the cat and decode4 programs of
// bench/programs/bench_programs.qasm, run as
//   drux -S 1 -- -noshell -pa DIR -s bench_programs main PROGRAM COUNT -s init stop
// against the same work in Go over os/exec pipes (bench/peers/cat_pipe.go,
// built for arm64 by the build when it finds Go, run on the same emulator
// and kernel) and in a C loop at -O2 (bench/peers/packet4.c, in this
// program). Every program times its own work.
//
// The rows and their units:
//   cat, 10 MB          /bin/cat started, 10 MB through it and back, closed
//   decode_packet       10^6 frames of {packet, 4} (8 bytes each) taken apart
//
//   bench_spawn_ports
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_children.h"
#include "bench/bench_timing.h"

extern "C" long bench_packet4_c(const unsigned char* p, size_t len);

namespace {

enum { FRAMES = 1000000, FRAME_BODY = 8 };

double drux_side(const char* program, Uint count)
{
    return bench_engine_run_peer("spawn_ports", std::string(DRUX_EXE_PATH) + " -S 1 -- -noshell -pa " +
                                                    DRUX_BENCH_PROGRAMS_DIR + " -s bench_programs main " + program +
                                                    " " + std::to_string(count) + " -s init stop");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1) {
        fprintf(stderr, "usage: bench_spawn_ports\n");
        return 2;
    }
    printf("# spawn_ports: the executable with 1 scheduler; each program times its own work\n");
    if (*DRUX_BENCH_GO_PEER)
        bench_compare("cat, 10 MB through a spawn port and back", "Go", "os/exec pipes; the program's start counted",
                      [](Uint n) { return drux_side("cat", n); },
                      [](Uint n) {
                          return bench_engine_run_peer("spawn_ports",
                                                       std::string(DRUX_BENCH_GO_PEER) + " " + std::to_string(n));
                      });
    else
        printf("# spawn_ports: Go was not found when the benchmarks were built; no cat peer\n");

    // The same frames as the program builds: a 4-byte length, 8 bytes.
    std::vector<unsigned char> frames;
    frames.reserve((size_t)FRAMES * (4 + FRAME_BODY));
    for (int i = 0; i < FRAMES; i++) {
        const unsigned char frame[4 + FRAME_BODY] = {0, 0, 0, FRAME_BODY, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
        frames.insert(frames.end(), frame, frame + sizeof(frame));
    }
    if (bench_packet4_c(frames.data(), frames.size()) != FRAMES) {
        fprintf(stderr, "bench_spawn_ports: the C loop miscounts\n");
        return 1;
    }
    bench_compare("decode_packet, 10^6 {packet, 4} frames", "C -O2", "one decode_packet/3 call per frame",
                  [](Uint n) { return drux_side("decode4", n); },
                  [&] {
                      volatile size_t len = frames.size();
                      return bench_packet4_c(frames.data(), len);
                  });
    return 0;
}

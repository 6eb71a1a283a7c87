// Map lookup through generated code at 10, 1000 and 1000000 keys: a loop of
// a hand-assembled module looks up keys of a map with get_map_elements,
// against std::unordered_map lookups of the same keys in the same order.
// The unit is one lookup.
//
// The keys are distinct small integers, every one in the map. The program
// walks a list of L = max(n, 10000) keys (the n keys shuffled, repeated to
// fill L) and counts the keys it finds; the C++ side walks a vector of the
// same L keys and counts the same way. Below 33 keys the map is a flatmap
// (a scan of its sorted keys), above it a hashmap (the key's hash computed
// inline). The loop is count/3 of the map program tests. The module's
// function is called from C through the entry of bench_listing.h, so that
// nothing but the loop is timed.
#include <algorithm>
#include <cstdio>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bench/bench_listing.h"
#include "bench/bench_timing.h"
#include "drux/term/qrts_heap_factory.h"
#include "drux/term/qrts_map.h"
#include "sys/start/qrts_layers.h"

namespace {

// count(Map, Keys, N): N plus the keys of the list that Map holds.
const char* const LISTING = R"(
module bench_map
export count/3

function count/3
@loop:
    is_nonempty_list @done x1
    get_list x1 x3 x1
    get_map_elements @loop x0 (x3 x4)
    gc_bif2 @none 5 quimbo:'+'/2 x2 #1 x2
    jump @loop
@done:
    move x2 x0
    return
)";

constexpr size_t MIN_WALK = 10000;

// A side of the comparison that does passes of `walk` lookups until it has
// done at least ops, and answers the time of ops lookups.
template <typename F>
double per_lookups(Uint ops, size_t walk, F&& pass)
{
    Uint done = 0;
    double start = bench_cpu_ns();
    while (done < ops) {
        bench_keep(pass());
        done += walk;
    }
    return (bench_cpu_ns() - start) * (double)ops / (double)done;
}

}  // namespace

int main(int argc, char** argv)
{
    // The -M flags of the command line configure the allocators.
    const QrtsLayersInit init = {nullptr, nullptr, &argc, argv};
    qrts_init_layers(&init);
    const BenchProgram count = bench_program(LISTING, "bench_map", "count", 3);

    std::mt19937_64 rng(2024);
    printf("# map_programs: the program walks a list of max(n, %zu) keys, every one in the map\n", MIN_WALK);
    for (size_t n : {size_t(10), size_t(1000), size_t(1000000)}) {
        std::vector<Term> keys;
        std::unordered_set<Term> seen;
        while (keys.size() < n) {
            Term k = make_small((Sint)(rng() >> 16));
            if (seen.insert(k).second)
                keys.push_back(k);
        }
        std::vector<Term> order = keys;
        std::shuffle(order.begin(), order.end(), rng);
        const size_t walk = std::max(n, MIN_WALK);
        std::vector<Term> walked(walk);
        for (size_t i = 0; i < walk; i++)
            walked[i] = order[i % n];

        // The map, built through a factory over a buffer, and the list.
        std::vector<Term> buf(8 * n + 1024), cells(2 * walk);
        OffHeap oh{};
        QrtsHeapFactory f;
        qrts_factory_static_init(&f, buf.data(), buf.size(), &oh);
        Term map = qrts_map_from_ks_and_vs(&f, keys.data(), keys.data(), n);
        Term list = NIL;
        for (size_t i = walk; i-- > 0;)
            list = CONS(&cells[2 * i], walked[i], list);

        std::unordered_map<Term, Term> std_map;
        for (Term k : keys)
            std_map.emplace(k, k);

        auto project_pass = [&] { return bench_call(count, {map, list, make_small(0)}); };
        auto peer_pass = [&] {
            Sint found = 0;
            for (Term k : walked)
                found += std_map.find(k) != std_map.end();
            return found;
        };
        if (project_pass() != make_small((Sint)walk) || peer_pass() != (Sint)walk) {
            fprintf(stderr, "bench_map_programs: wrong count at %zu keys\n", n);
            return 1;
        }

        char what[64];
        snprintf(what, sizeof what, "lookup in generated code, %zu keys", n);
        bench_compare(
            what, "std::unordered_map", nullptr, [&](Uint ops) { return per_lookups(ops, walk, project_pass); },
            [&](Uint ops) { return per_lookups(ops, walk, peer_pass); });
    }
    return 0;
}

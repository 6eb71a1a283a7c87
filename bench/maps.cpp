// Map lookup and insertion at 10, 1000 and 1000000 keys against
// std::unordered_map of the same keys. Prints nanoseconds per operation of
// each and the ratio (drux / std).
//
// Lookup: every key once, in a shuffled order. Insertion: a new key into a
// map that holds the n keys. A drux map is persistent, so each put copies the
// path to the new leaf and leaves the old map as it was; the benchmark drops
// each result (moving the heap top back). The std map is changed in place,
// growing by the keys inserted.
#include <algorithm>
#include <cstdio>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bench/bench_timing.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/sig/qrts_heap_factory.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_map.h"
#include "sys/common/qrts_layers.h"

// Nanoseconds per operation of f(i) for i below ops, over rounds of at least
// 10000 operations (so reading the clock costs little), until at least 50 ms
// have passed; setup() runs untimed before each pass over the ops.
template <typename S, typename F>
static double time_per_op(size_t ops, S setup, F f)
{
    size_t passes = (10000 + ops - 1) / ops, done = 0;
    double elapsed = 0;
    do {
        for (size_t r = 0; r < passes; r++) {
            setup();
            double start = bench_now_ns();
            for (size_t i = 0; i < ops; i++)
                f(i);
            elapsed += bench_now_ns() - start;
        }
        done += passes * ops;
    } while (elapsed < 5e7);
    return elapsed / (double)done;
}

static void no_setup(void) {}

static volatile Uint sink;

int main(int argc, char** argv)
{
    // The -M flags of the command line configure the allocators.
    const QrtsLayersInit init = {nullptr, nullptr, &argc, argv};
    qrts_init_layers(&init);

    std::mt19937_64 rng(2024);
    printf("%9s %14s %12s %7s   %14s %12s %7s\n", "keys", "lookup drux", "std", "ratio", "insert drux", "std",
           "ratio");
    for (size_t n : {size_t(10), size_t(1000), size_t(1000000)}) {
        // n distinct small integers and as many more that are not in the map.
        size_t n_fresh = std::min(n, size_t(1000));
        std::vector<Term> keys, fresh;
        std::unordered_set<Term> seen;
        while (keys.size() < n || fresh.size() < n_fresh) {
            Term k = make_small((Sint)(rng() >> 16));
            if (!seen.insert(k).second)
                continue;
            if (keys.size() < n)
                keys.push_back(k);
            else
                fresh.push_back(k);
        }

        // The drux map, built from arrays through a factory over a buffer.
        std::vector<Term> buf(8 * n + 1024);
        OffHeap oh{};
        QrtsHeapFactory f;
        qrts_factory_static_init(&f, buf.data(), buf.size(), &oh);
        Term map = qrts_map_from_ks_and_vs(&f, keys.data(), keys.data(), n);

        std::unordered_map<Term, Term> std_map;
        for (Term k : keys)
            std_map.emplace(k, k);

        std::vector<Term> order = keys;
        std::shuffle(order.begin(), order.end(), rng);
        double drux_get = time_per_op(n, no_setup, [&](size_t i) { sink = *qrts_maps_get(order[i], map); });
        double std_get = time_per_op(n, no_setup, [&](size_t i) { sink = std_map.find(order[i])->second; });

        // A process whose heap takes the puts' words; its top moves back
        // after each put.
        std::vector<Term> heap(1 << 16);
        process p{};
        p.heap = heap.data();
        p.htop = p.heap;
        p.stop = p.heap + heap.size();
        double drux_put = time_per_op(fresh.size(), no_setup, [&](size_t i) {
            sink = qrts_maps_put(&p, fresh[i], fresh[i], map);
            p.htop = p.heap;
        });
        double std_put = time_per_op(
            fresh.size(),
            [&] {
                for (Term k : fresh)
                    std_map.erase(k);
            },
            [&](size_t i) { std_map.emplace(fresh[i], fresh[i]); });

        printf("%9zu %12.1f ns %9.1f ns %7.2f   %12.1f ns %9.1f ns %7.2f\n", n, drux_get, std_get,
               drux_get / std_get, drux_put, std_put, drux_put / std_put);
    }
    return 0;
}

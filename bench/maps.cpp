// Map lookup and insertion at 10, 1000 and 1000000 keys against
// std::unordered_map of the same keys; the unit is one operation.
//
// Lookup: every key in turn, in a shuffled order. Insertion: a new key into a
// map that holds the n keys. A drux map is persistent, so each put copies the
// path to the new leaf and leaves the old map as it was; the benchmark drops
// each result (moving the heap top back). The std map is changed in place:
// each block of inserts goes into copies of the n-key map, which are put back
// to their n keys between blocks, outside the timed part.
//
// Lookups through generated code: bench/map_programs.cpp.
#include <algorithm>
#include <cstdio>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bench/bench_timing.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_heap_factory.h"
#include "drux/term/qrts_map.h"
#include "sys/start/qrts_layers.h"

int main(int argc, char** argv)
{
    // The -M flags of the command line configure the allocators.
    const QrtsLayersInit init = {nullptr, nullptr, &argc, argv};
    qrts_init_layers(&init);

    std::mt19937_64 rng(2024);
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
        char what[64];
        snprintf(what, sizeof what, "lookup, %zu keys", n);
        size_t i = 0, j = 0;
        bench_compare(
            what, "std::unordered_map", nullptr,
            [&] {
                i = i + 1 == n ? 0 : i + 1;
                return *qrts_maps_get(order[i], map);
            },
            [&] {
                j = j + 1 == n ? 0 : j + 1;
                return std_map.find(order[j])->second;
            });

        // A process whose heap takes the puts' words; its top moves back
        // after each put.
        std::vector<Term> heap(1 << 16);
        process p{};
        p.heap = heap.data();
        p.htop = p.heap;
        p.stop = p.heap + heap.size();
        std::vector<std::unordered_map<Term, Term>> copies(std::max<size_t>(1, 10000 / (n + n_fresh)), std_map);
        snprintf(what, sizeof what, "insert, %zu keys", n);
        i = 0;
        bench_compare(
            what, "std::unordered_map", "drux keeps the old map (persistent), std changes it in place",
            [&] {
                i = i + 1 == n_fresh ? 0 : i + 1;
                Term r = qrts_maps_put(&p, fresh[i], fresh[i], map);
                p.htop = p.heap;
                return r;
            },
            [&](Uint ops) {
                double elapsed = 0;
                Uint done = 0;
                while (done < ops) {
                    double start = bench_cpu_ns();
                    for (auto& copy : copies)
                        for (Term k : fresh)
                            copy.emplace(k, k);
                    elapsed += bench_cpu_ns() - start;
                    done += copies.size() * fresh.size();
                    for (auto& copy : copies)
                        for (Term k : fresh)
                            copy.erase(k);
                }
                return elapsed * (double)ops / (double)done;
            });
    }
    return 0;
}

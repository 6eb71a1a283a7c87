// The sort: the pivot and seed rules, the work it charges, and the yielding
// form taking exactly the steps of the one-shot form over every budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <vector>

#include "drux/mem/qrts_alloc.h"
#include "drux/num/qrts_big.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_ysort.h"

namespace {

// Elements of two words: a key that the sort compares and the element's
// original position, which shows how equal keys were moved.
struct El {
    Uint64 key;
    Uint64 origin;
};

std::atomic<long> comparisons{0};

int by_key(const void* a, const void* b)
{
    comparisons.fetch_add(1, std::memory_order_relaxed);
    Uint64 x = ((const El*)a)->key, y = ((const El*)b)->key;
    return (x > y) - (x < y);
}

std::vector<El> make_elements(size_t n, Uint64 distinct_keys, unsigned seed)
{
    std::mt19937_64 rnd(seed);
    std::vector<El> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = El{distinct_keys ? rnd() % distinct_keys : rnd(), i};
    return v;
}

// Makes the calling thread a scheduler whose sort counter is set.
struct AsScheduler {
    QrtsSchedulerData data{};
    explicit AsScheduler(Uint sort_counter)
    {
        data.term.thr_id = 1;
        data.term.sort_counter = sort_counter;
        qrts_set_scheduler_data(&data);
    }
    ~AsScheduler() { qrts_set_scheduler_data(nullptr); }
};

// State records from a counting allocator, so a test can see that every
// record is given back.
struct CountingAlloc {
    long live = 0;
    long total = 0;
};
void* counting_alloc(size_t size, void* ctx)
{
    CountingAlloc* c = (CountingAlloc*)ctx;
    c->live++;
    c->total++;
    return qrts_alloc(QRTS_ALC_T_TMP, size);
}
void counting_free(void* mem, void* ctx)
{
    ((CountingAlloc*)ctx)->live--;
    qrts_free(QRTS_ALC_T_TMP, mem);
}

// Starts a yielding sort of n elements with the counting allocator and no
// frame; *state is set while the sort has yielded.
void start_sort(Sint* budget, void** state, CountingAlloc* ca, void* base, size_t n, size_t size = sizeof(El),
                QrtsQsortCompareFn compare = by_key)
{
    qrts_qsort_vyl_gen_yielding(budget, state, nullptr, counting_alloc, counting_free, ca, 0, nullptr, base, n, size,
                                compare);
}

// Continues a yielded sort to its end with the given budget for every round;
// returns the number of rounds.
int finish_sort(void** state, Sint round_budget)
{
    int rounds = 0;
    while (*state) {
        Sint budget = round_budget;
        qrts_qsort_vyl_gen_continue(&budget, state, nullptr);
        rounds++;
    }
    return rounds;
}

// Runs the yielding sort to its end with the given budget for every round;
// returns the number of rounds.
int yielding_sort(El* base, size_t n, Sint round_budget, CountingAlloc* ca)
{
    void* state = nullptr;
    Sint budget = round_budget;
    start_sort(&budget, &state, ca, base, n);
    return 1 + finish_sort(&state, round_budget);
}

// The 64-bit integer mix and the pivot index, written out again here from
// their definitions.
Uint64 mix(Uint64 x)
{
    x = ~x + (x << 18);
    x ^= x >> 31;
    x *= 21;
    x ^= x >> 11;
    x += x << 6;
    x ^= x >> 22;
    return x;
}
size_t first_pivot(const void* base, size_t n, Uint32 seed)
{
    Uint64 x = (Uint64)(UWord)&by_key + (Uint64)(UWord)base + seed - n;
    return (Uint32)mix(x) % n;
}

TEST(Qsort, SortsEveryShape)
{
    for (size_t n : {0, 1, 2, 16, 17, 100, 129, 2000}) {
        for (Uint64 keys : {Uint64(1), Uint64(3), Uint64(0)}) {
            std::vector<El> v = make_elements(n, keys, (unsigned)n);
            std::vector<El> sorted = v;
            qrts_qsort(sorted.data(), n, sizeof(El), by_key);
            EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(),
                                       [](const El& a, const El& b) { return a.key < b.key; }))
                << n << " " << keys;
            // A permutation of the input.
            std::vector<Uint64> origins;
            for (const El& e : sorted)
                origins.push_back(e.origin);
            std::sort(origins.begin(), origins.end());
            for (size_t i = 0; i < n; i++)
                ASSERT_EQ(origins[i], i);
        }
    }
}

// With all keys equal a partition only swaps the pivot to the front, so the
// first element tells which pivot was chosen: up to 128 elements from seed
// 1, above that from the sort counter's hash.
TEST(Qsort, PivotAndSeed)
{
    std::vector<El> v(200);
    for (size_t n : {17, 128}) {
        for (int twice = 0; twice < 2; twice++) {
            for (size_t i = 0; i < n; i++)
                v[i] = El{7, i};
            qrts_qsort(v.data(), n, sizeof(El), by_key);
            EXPECT_EQ(v[0].origin, first_pivot(v.data(), n, 1)) << n;
        }
    }
    for (Uint counter : {0, 1, 12345}) {
        AsScheduler sched(counter);
        const size_t n = 129;
        for (size_t i = 0; i < n; i++)
            v[i] = El{7, i};
        qrts_qsort(v.data(), n, sizeof(El), by_key);
        EXPECT_EQ(v[0].origin, first_pivot(v.data(), n, (Uint32)mix(counter))) << counter;
        EXPECT_EQ(sched.data.term.sort_counter, counter + 1);
    }
}

TEST(Qsort, EqualElementsTakeOnePartitionPass)
{
    std::vector<El> v(1000, El{5, 0});
    comparisons = 0;
    qrts_qsort(v.data(), v.size(), sizeof(El), by_key);
    EXPECT_EQ(comparisons.load(), 999);

    // The yielding form charges one unit per element examined.
    CountingAlloc ca;
    void* state = nullptr;
    Sint budget = 5000;
    start_sort(&budget, &state, &ca, v.data(), v.size());
    EXPECT_EQ(state, nullptr);
    EXPECT_EQ(budget, 5000 - 999);
    EXPECT_EQ(ca.live, 0);
}

TEST(Qsort, SelectionSortCharge)
{
    // n elements at most 16: 2 * n * (bit width of n).
    for (size_t n : {1, 2, 10, 16}) {
        std::vector<El> v = make_elements(n, 0, 1);
        CountingAlloc ca;
        void* state = nullptr;
        Sint budget = 1000;
        start_sort(&budget, &state, &ca, v.data(), n);
        EXPECT_EQ(state, nullptr);
        int bits = 64 - __builtin_clzll(n);
        EXPECT_EQ(budget, 1000 - 2 * (Sint)n * bits) << n;
        EXPECT_EQ(ca.total, 0);  // finished in the first budget: no state record
    }
}

// The yielding form over many budgets, 1 included, leaves exactly the order
// of the one-shot form (equal keys included) when both sort the same array
// at the same address with the same seed.
TEST(Qsort, YieldingMatchesOneShotOverEveryBudget)
{
    const size_t n = 3000;
    std::vector<El> input = make_elements(n, 50, 99);
    std::vector<El> buf(n);

    auto one_shot = [&](Uint counter) {
        AsScheduler sched(counter);
        buf = input;
        qrts_qsort(buf.data(), n, sizeof(El), by_key);
        return buf;
    };
    for (Uint counter : {3, 4}) {
        std::vector<El> want = one_shot(counter);
        for (Sint round_budget : {1, 2, 3, 17, 100, 999, 100000}) {
            AsScheduler sched(counter);
            buf = input;
            CountingAlloc ca;
            int rounds = yielding_sort(buf.data(), n, round_budget, &ca);
            SCOPED_TRACE(testing::Message() << "budget " << round_budget);
            if (round_budget < 1000) {
                EXPECT_GT(rounds, 1);
            }
            EXPECT_EQ(ca.live, 0);
            ASSERT_EQ(memcmp(buf.data(), want.data(), n * sizeof(El)), 0);
        }
    }
}

TEST(Qsort, LargeYieldingSortInSmallSlices)
{
    const size_t n = 10000;
    std::vector<El> v = make_elements(n, 0, 7);
    CountingAlloc ca;
    int rounds = yielding_sort(v.data(), n, 50, &ca);
    EXPECT_GT(rounds, 100);
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end(), [](const El& a, const El& b) { return a.key < b.key; }));
    EXPECT_EQ(ca.live, 0);
}

TEST(Qsort, DestroyFreesAYieldedState)
{
    std::vector<El> v = make_elements(5000, 0, 3);
    CountingAlloc ca;
    void* state = nullptr;
    Sint budget = 10;
    start_sort(&budget, &state, &ca, v.data(), v.size());
    ASSERT_NE(state, nullptr);
    for (int i = 0; i < 30; i++) {
        budget = 10;
        qrts_qsort_vyl_gen_continue(&budget, &state, nullptr);
    }
    ASSERT_NE(state, nullptr);
    EXPECT_GT(ca.live, 0);
    qrts_qsort_vyl_gen_destroy(state);
    EXPECT_EQ(ca.live, 0);
}

int by_term_order(const void* a, const void* b)
{
    Sint c = qrts_cmp_term_exact(*(const Term*)a, *(const Term*)b);
    return (c > 0) - (c < 0);
}

// Map keys: terms of every kind, sorted in the exact term order, in one go
// and one element at a time.
TEST(Qsort, SortsTermsInTermOrder)
{
    std::vector<Term> heap;
    heap.reserve(4096);
    auto words = [&](std::initializer_list<Term> ws) {
        size_t at = heap.size();
        heap.insert(heap.end(), ws);
        return &heap[at];
    };
    std::vector<Term> terms;
    std::mt19937 rnd(5);
    const Term atoms[] = {am_badarg, am_positive, am_monotonic, am_badarith, NIL};
    for (int i = 0; i < 300; i++) {
        Sint v = (Sint)(rnd() % 200) - 100;
        switch (rnd() % 6) {
        case 0:
            terms.push_back(make_small(v));
            break;
        case 1: {
            double d = v / 4.0;
            Term* hp = words({0, 0});
            terms.push_back(make_float(hp, d));
            break;
        }
        case 2:
            terms.push_back(atoms[rnd() % 5]);
            break;
        case 3:  // a bignum of either sign
            terms.push_back(make_boxed(words({make_big_header(1, v < 0), (Uint64(1) << 62) + (Uint64)(v + 100)})));
            break;
        case 4:
            terms.push_back(make_boxed(words({make_arityval(2), atoms[rnd() % 5], make_small(v)})));
            break;
        default:
            terms.push_back(make_list(words({make_small(v), NIL})));
            break;
        }
    }
    std::vector<Term> want = terms;
    qrts_qsort(want.data(), want.size(), sizeof(Term), by_term_order);
    for (size_t i = 1; i < want.size(); i++)
        ASSERT_LE(qrts_cmp_term_exact(want[i - 1], want[i]), 0) << i;

    std::vector<Term> got = terms;
    CountingAlloc ca;
    void* state = nullptr;
    Sint budget = 1;
    start_sort(&budget, &state, &ca, got.data(), got.size(), sizeof(Term), by_term_order);
    finish_sort(&state, 1);
    for (size_t i = 1; i < got.size(); i++)
        ASSERT_LE(qrts_cmp_term_exact(got[i - 1], got[i]), 0) << i;
    EXPECT_EQ(ca.live, 0);
}

TEST(QsortDeathTest, ResumingAFinishedSortIsRefused)
{
    std::vector<El> v = make_elements(100, 0, 3);
    CountingAlloc ca;
    void* state = nullptr;
    Sint budget = 5;
    start_sort(&budget, &state, &ca, v.data(), v.size());
    ASSERT_NE(state, nullptr);
    finish_sort(&state, 1000);
    EXPECT_DEATH(qrts_qsort_vyl_gen_continue(&budget, &state, nullptr),
                 "Internal error: resuming a yielding sort that has finished");
}

}  // namespace

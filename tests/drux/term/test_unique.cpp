// Unique and strictly monotonic integers: the value formula and its term
// sizes, the built-in functions' options, and the promises across threads
// (unique integers never repeat; monotonic ones follow the order in which
// threads took them).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "drux/num/qrts_big.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_ref.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_unique.h"
#include "tests/support/scheduler_support.h"
#include "tests/support/term_support.h"

namespace {

// The highest thread id belongs to the last dirty I/O scheduler; L is the
// number of its bits.
Uint32 highest_thr_id() { return (Uint32)(qrts_no_schedulers + qrts_no_dirty_cpu_schedulers + qrts_no_dirty_io_schedulers); }
const int L = 64 - __builtin_clzll(highest_thr_id());
const __int128 TWO_59 = (__int128)1 << 59;
const __int128 TWO_L = (__int128)1 << L;

// The value of an integer term of at most two digits.
__int128 value_of(Term t)
{
    if (is_small(t))
        return signed_val(t);
    EXPECT_TRUE(is_big(t));
    Uint n = big_arity(t);
    EXPECT_LE(n, 2u);
    unsigned __int128 m = big_digits(t)[0];
    if (n == 2)
        m |= (unsigned __int128)big_digits(t)[1] << 64;
    return big_sign(t) ? -(__int128)m : (__int128)m;
}

std::string text(__int128 v)
{
    bool neg = v < 0;
    unsigned __int128 m = neg ? -(unsigned __int128)v : (unsigned __int128)v;
    std::string s;
    do {
        s.insert(s.begin(), (char)('0' + (int)(m % 10)));
        m /= 10;
    } while (m);
    return neg ? "-" + s : s;
}

Term list_of(std::vector<Term> elems, Term tail, std::vector<Term>& cells)
{
    cells.resize(2 * elems.size());
    Term list = tail;
    for (size_t i = elems.size(); i-- > 0;)
        list = CONS(&cells[2 * i], elems[i], list);
    return list;
}

TEST(UniqueInteger, ValuesOfASchedulerThread)
{
    TestProcess tp(64);
    {
        TestScheduler sched(1);
        EXPECT_EQ(unique_integer_0(&tp.p, nullptr), make_small((Sint)(1 - TWO_59)));
        EXPECT_EQ(unique_integer_0(&tp.p, nullptr), make_small((Sint)(1 + TWO_L - TWO_59)));
    }
    {
        TestScheduler sched(1);
        std::vector<Term> cells;
        Term args[1] = {list_of({am_positive}, NIL, cells)};
        EXPECT_EQ(unique_integer_1(&tp.p, args), make_small(2));
        EXPECT_EQ(unique_integer_1(&tp.p, args), make_small((Sint)(2 + TWO_L)));
    }
    EXPECT_EQ(qrts_get_min_unique_integer(), MIN_SMALL);
    EXPECT_EQ(qrts_get_min_unique_monotonic_integer(), MIN_SMALL);
}

TEST(UniqueInteger, ThreadsWithoutSchedulerDataShareOneCounter)
{
    Uint64 a[2], b[2];
    qrts_raw_get_unique_integer(a);
    qrts_raw_get_unique_integer(b);
    EXPECT_EQ(a[0], 0u);
    EXPECT_EQ(b[0], 0u);
    EXPECT_EQ(b[1], a[1] + 1);
    // The first value such a thread can get is the smallest small integer.
    TestProcess tp;
    EXPECT_EQ(qrts_debug_make_unique_integer(&tp.p, make_small(0), make_small(0)), make_small(MIN_SMALL));
}

// Each raw pair against v = t + c * 2^L computed by multiplication, and the
// words its term takes at each edge of the small and one-digit ranges.
TEST(UniqueInteger, ValueFormulaAndTermSizes)
{
    struct Case {
        Uint64 t, c;
        int positive;
        Uint words;
    };
    const Uint64 top = (Uint64(1) << L) - 1;  // the largest thread id of L bits
    auto pow2 = [](int e) { return Uint64(1) << e; };
    const Case cases[] = {
        {top, pow2(60 - L) - 1, 0, 0},               // v = 2^60 - 1: MAX_SMALL
        {0, pow2(60 - L), 0, 2},                     // v = 2^60: 2^59
        {top - 1, pow2(59 - L) - 1, 1, 0},           // v + 1 = MAX_SMALL
        {0, pow2(59 - L), 1, 2},                     // v + 1 = 2^59 + 1
        {top, pow2(64 - L) - 1, 0, 2},               // v = 2^64 - 1
        {0, pow2(64 - L) + pow2(59 - L), 0, 3},      // v - 2^59 = 2^64
        {1, ~Uint64(0), 1, 3},                       // the largest counter
    };
    TestProcess tp;
    for (const Case& c : cases) {
        __int128 v = (__int128)c.t + (__int128)c.c * ((__int128)1 << L);
        __int128 want = c.positive ? v + 1 : v - TWO_59;
        SCOPED_TRACE(text(want));
        Uint64 raw[2] = {c.t, c.c};
        EXPECT_EQ(qrts_raw_unique_integer_heap_size(raw, c.positive), c.words);
        Term buf[3] = {0, 0, 0};
        Term* hp = buf;
        Term t = qrts_raw_make_unique_integer(&hp, raw, c.positive);
        EXPECT_EQ(hp, buf + c.words);
        EXPECT_EQ(text(value_of(t)), text(want));
        if (c.words == 0) {
            EXPECT_TRUE(is_small(t));
        }
    }
    // The debug form takes the raw pair as integer terms of 0..2^64-1.
    Uint need = 0;
    qrts_bld_uint64(nullptr, &need, ~Uint64(0));
    std::vector<Term> heap(need);
    Term* hp = heap.data();
    Term big_c = qrts_bld_uint64(&hp, nullptr, ~Uint64(0));
    Term t = qrts_debug_make_unique_integer(&tp.p, make_small(1), big_c);
    EXPECT_EQ(text(value_of(t)), text(1 + (__int128)(~Uint64(0)) * TWO_L - TWO_59));
    EXPECT_EQ(qrts_debug_make_unique_integer(&tp.p, make_small(-1), make_small(0)), THE_NON_VALUE);
    EXPECT_EQ(qrts_debug_make_unique_integer(&tp.p, make_small(0), am_positive), THE_NON_VALUE);
}

TEST(UniqueInteger, Options)
{
    TestProcess tp(256);
    std::vector<Term> cells;
    struct Case {
        std::vector<Term> opts;
        Term tail;
        bool ok, monotonic, positive;
    };
    const Case cases[] = {
        {{}, NIL, true, false, false},
        {{am_positive, am_positive}, NIL, true, false, true},
        {{am_monotonic}, NIL, true, true, false},
        {{am_positive, am_monotonic, am_positive}, NIL, true, true, true},
        {{am_monotonic}, am_badarg, false, false, false},
        {{am_badarg}, NIL, false, false, false},
        {{am_positive, make_small(1)}, NIL, false, false, false},
        {{}, am_positive, false, false, false},  // not a list
    };
    for (const Case& c : cases) {
        Term args[1] = {list_of(c.opts, c.tail, cells)};
        tp.p.fail_reason = 0;
        Term got = unique_integer_1(&tp.p, args);
        if (!c.ok) {
            EXPECT_EQ(got, THE_NON_VALUE);
            EXPECT_EQ(tp.p.fail_reason, (Uint)QRTS_FREASON_BADARG);
            continue;
        }
        ASSERT_NE(got, THE_NON_VALUE);
        __int128 v = value_of(got);
        if (c.positive) {
            EXPECT_GT(v, 0);
        }
        if (c.monotonic) {
            // The next monotonic integer follows directly.
            Sint64 raw = qrts_raw_get_unique_monotonic_integer();
            EXPECT_EQ(text(v + 1), text(raw + (c.positive ? 1 : -TWO_59)));
        }
    }
}

TEST(MonotonicInteger, CountsFromTheSmallestSmallInteger)
{
    TestProcess tp(64);
    std::vector<Term> cells;
    Term mono[1] = {list_of({am_monotonic}, NIL, cells)};
    std::vector<Term> cells2;
    Term mono_pos[1] = {list_of({am_monotonic, am_positive}, NIL, cells2)};

    // A fresh run's counter.
    ASSERT_EQ(qrts_debug_set_unique_monotonic_integer_state(make_small(-1)), 1);
    EXPECT_EQ(qrts_debug_get_unique_monotonic_integer_state(&tp.p), make_small(-1));
    EXPECT_EQ(unique_integer_1(&tp.p, mono), make_small(MIN_SMALL));
    EXPECT_EQ(unique_integer_1(&tp.p, mono), make_small(MIN_SMALL + 1));
    ASSERT_EQ(qrts_debug_set_unique_monotonic_integer_state(make_small(-1)), 1);
    EXPECT_EQ(unique_integer_1(&tp.p, mono_pos), make_small(1));
    EXPECT_EQ(unique_integer_1(&tp.p, mono_pos), make_small(2));

    // Across the end of the small range.
    ASSERT_EQ(qrts_debug_set_unique_monotonic_integer_state(make_small(((Sint)1 << 59) - 3)), 1);
    EXPECT_EQ(unique_integer_1(&tp.p, mono_pos), make_small(MAX_SMALL));
    Term t = unique_integer_1(&tp.p, mono_pos);
    EXPECT_TRUE(is_big(t));
    EXPECT_EQ(text(value_of(t)), text(TWO_59));
    EXPECT_EQ(qrts_debug_get_unique_monotonic_integer_state(&tp.p), make_small(MAX_SMALL));
    unique_integer_1(&tp.p, mono_pos);
    Term state = qrts_debug_get_unique_monotonic_integer_state(&tp.p);
    EXPECT_TRUE(is_big(state));
    EXPECT_EQ(text(value_of(state)), text(TWO_59));
    EXPECT_EQ(qrts_raw_unique_monotonic_integer_heap_size((Sint64)1 << 60, 0), 2u);
    EXPECT_EQ(qrts_raw_unique_monotonic_integer_heap_size(((Sint64)1 << 60) - 1, 0), 0u);

    // An unsigned 64-bit state is the same bits as a signed one.
    Uint need = 0;
    qrts_bld_uint64(nullptr, &need, ~Uint64(0));
    std::vector<Term> heap(need);
    Term* hp = heap.data();
    ASSERT_EQ(qrts_debug_set_unique_monotonic_integer_state(qrts_bld_uint64(&hp, nullptr, ~Uint64(0))), 1);
    EXPECT_EQ(qrts_debug_get_unique_monotonic_integer_state(&tp.p), make_small(-1));
    EXPECT_EQ(qrts_debug_set_unique_monotonic_integer_state(am_monotonic), 0);
    EXPECT_EQ(qrts_debug_get_unique_monotonic_integer_state(&tp.p), make_small(-1));
}

// Several threads take monotonic integers at once. Each value is greater
// than every value any thread had taken before it started taking its own
// (published through one shared maximum), and all values together are one
// run without gaps or repeats.
TEST(MonotonicInteger, StrictlyIncreasingAcrossThreads)
{
    const int THREADS = 4, ROUNDS = 2000;
    std::atomic<Sint64> latest{-1};
    std::atomic<int> failures{0};
    std::vector<std::vector<Sint64>> got(THREADS);
    Sint64 first = qrts_raw_get_unique_monotonic_integer();
    latest.store(first);

    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([&, t] {
            TestScheduler sched(1 + (Uint32)t % highest_thr_id());  // schedulers share the counter too
            for (int i = 0; i < ROUNDS; i++) {
                Sint64 seen = latest.load();
                Sint64 v = qrts_raw_get_unique_monotonic_integer();
                if (v <= seen)
                    failures.fetch_add(1);
                got[t].push_back(v);
                Sint64 cur = latest.load();
                while (cur < v && !latest.compare_exchange_weak(cur, v)) {
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    std::vector<Sint64> all;
    for (auto& g : got) {
        EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
        EXPECT_EQ(std::adjacent_find(g.begin(), g.end()), g.end());
        all.insert(all.end(), g.begin(), g.end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), (size_t)THREADS * ROUNDS);
    for (size_t i = 0; i < all.size(); i++)
        ASSERT_EQ(all[i], first + 1 + (Sint64)i);
}

// Scheduler threads with their own counters and threads without scheduler
// data, sharing one, never make the same unique integer.
TEST(UniqueInteger, NeverRepeatsAcrossThreads)
{
    const int THREADS = 5, ROUNDS = 1500;
    // A normal scheduler, the last dirty scheduler, three threads without
    // scheduler data.
    const Uint32 ids[THREADS] = {1, highest_thr_id(), 0, 0, 0};
    std::vector<std::vector<std::string>> got(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([&, t] {
            TestScheduler sched(ids[t]);
            TestProcess tp;
            for (int i = 0; i < ROUNDS; i++)
                got[t].push_back(text(value_of(unique_integer_0(&tp.p, nullptr))));
        });
    }
    for (auto& th : threads)
        th.join();
    std::set<std::string> all;
    for (auto& g : got)
        all.insert(g.begin(), g.end());
    EXPECT_EQ(all.size(), (size_t)THREADS * ROUNDS);
}

}  // namespace

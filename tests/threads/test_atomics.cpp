// The atomics: every operation of every family in every barrier variant,
// driven from the same lists that generate them.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "threads/include/internal/qthr_atomic.h"

namespace {

// ---------------------------------------------------------------------------
// The operation table, built from the generating lists. Each row calls one
// generated function through a uniform (var, a, b) -> result form.

template <typename V, typename T>
struct OpRow {
    std::string name;  // e.g. "qthr_atomic32_add_read_relb"
    std::string op;    // e.g. "add_read"
    // Operations that need fewer operands ignore the surplus ones, which lets one loop drive all
    // rows.
    T (*call)(V* var, T a, T b);
};

// Calls f and gives void operations a result of 0. The choice has to be made at compile time:
// returning f() from a function of type T does not compile when f yields void.
template <typename T, typename F>
T call_uniform(F f)
{
    if constexpr (std::is_void_v<decltype(f())>) {
        f();
        return 0;
    } else {
        return f();
    }
}

// How each operation takes the uniform arguments.
#define CALL_init var, a
// ROW picks one of these by pasting the operation name onto CALL_, so an operation added to the
// generating list needs a line here as well.
#define CALL_set var, a
#define CALL_read var
#define CALL_add_read var, a
#define CALL_inc_read var
#define CALL_dec_read var
#define CALL_add var, a
#define CALL_inc var
#define CALL_dec var
#define CALL_read_band var, a
#define CALL_read_bor var, a
#define CALL_xchg var, a
// The new value comes first and the expected one second, so in the table a is stored if the
// variable holds b.
#define CALL_cmpxchg var, a, b

// Builds one table row. With F atomic32, name add_read and S _relb, the pasted call is
// qthr_atomic32_add_read_relb and the row's name is the same text. The outer lambda captures
// nothing, so it converts to the plain function pointer in OpRow; the casts to void quiet warnings
// for operands an operation does not take.
#define ROW(F, V, T, S, B, name, ret, params, body)                                             \
    {"qthr_" #F "_" #name #S, #name, [](V* var, T a, T b) -> T {                               \
         (void)a;                                                                               \
         (void)b;                                                                               \
         return call_uniform<T>([&] { return qthr_##F##_##name##S(CALL_##name); });             \
     }},

// Expanded once for each barrier suffix, and each time it yields a row for every operation of the
// family. The trailing parameters of the barrier list are not needed and are swallowed.
#define WORD_ROWS(S, name, ...) QTHR_ATOMIC_OP_LIST(ROW, atomic, qthr_atomic, Sint, S, name)
#define INT32_ROWS(S, name, ...) QTHR_ATOMIC_OP_LIST(ROW, atomic32, qthr_atomic32, Sint32, S, name)

// Nesting the two lists gives the product of operations and barriers, so a variant added to either
// list is tested without a change here.
const std::vector<OpRow<qthr_atomic, Sint>> word_rows = {QTHR_ATOMIC_BARRIER_LIST(WORD_ROWS)};
const std::vector<OpRow<qthr_atomic32, Sint32>> int32_rows = {QTHR_ATOMIC_BARRIER_LIST(INT32_ROWS)};

// One worked example: the variable starts at initial, the operation gets a and b, and after is
// what the variable must hold then.
template <typename T>
struct OpCase {
    const char* op;
    T initial, a, b;
    // False for void operations, whose result of 0 is only a filler and is not compared.
    bool has_result;
    T result, after;
};

// The limits are taken from T, so the same cases test wrapping at 32 and at 64 bits.
template <typename T>
std::vector<OpCase<T>> op_cases()
{
    const T max = std::numeric_limits<T>::max();
    const T min = std::numeric_limits<T>::min();
    // Names with read last return the new value, names with read first the old one: add_read on 2
    // with -3 returns -1, while read_band on 0b1110 with 0b0110 returns 0b1110 and leaves 0b0110.
    return {
        {"init", 0, 42, 0, false, 0, 42},
        {"set", 1, -7, 0, false, 0, -7},
        {"read", -9, 0, 0, true, -9, -9},
        {"add_read", 2, -3, 0, true, -1, -1},
        {"add_read", max, 1, 0, true, min, min},  // wraps
        {"inc_read", 41, 0, 0, true, 42, 42},
        {"inc_read", max, 0, 0, true, min, min},
        {"dec_read", 1, 0, 0, true, 0, 0},
        {"dec_read", min, 0, 0, true, max, max},
        {"add", 5, 10, 0, false, 0, 15},
        {"inc", -1, 0, 0, false, 0, 0},
        {"dec", 0, 0, 0, false, 0, -1},
        {"read_band", 0b1110, 0b0110, 0, true, 0b1110, 0b0110},
        {"read_band", -1, min, 0, true, -1, min},
        {"read_bor", 1, 4, 0, true, 1, 5},
        {"read_bor", max, min, 0, true, max, -1},
        {"xchg", 3, 8, 0, true, 3, 8},
        {"xchg", min, max, 0, true, min, max},
        {"cmpxchg", 5, 7, 5, true, 5, 7},  // swapped: the result equals expected
        {"cmpxchg", 5, 7, 4, true, 5, 5},  // not swapped: the value found
        {"cmpxchg", min, 0, min, true, min, 0},
    };
}

// Checks that the generated table is complete, then runs each row against every case for its
// operation. The barrier suffix plays no part in choosing cases, because ordering must not change
// the arithmetic.
template <typename V, typename T>
void run_table(const std::vector<OpRow<V, T>>& rows, const char* family)
{
    // Every operation in every variant, each name once.
    std::set<std::string> names;
    for (const auto& row : rows)
        names.insert(row.name);
    // There are 13 operations, each expected in every barrier variant. The set drops duplicates,
    // so equal sizes mean that no name occurs twice.
    EXPECT_EQ(rows.size(), 13u * QTHR_BARRIER_COUNT);
    EXPECT_EQ(names.size(), rows.size());
    for (const char* sfx : {"", "_ddrb", "_rb", "_wb", "_acqb", "_relb", "_mb"})
        EXPECT_EQ(names.count(std::string("qthr_") + family + "_cmpxchg" + sfx), 1u) << sfx;

    for (const auto& row : rows) {
        // Counts the cases that matched, so an operation without one, or with a misspelt name in
        // the case table, fails instead of passing unexercised.
        int ran = 0;
        for (const auto& c : op_cases<T>()) {
            if (row.op != c.op)
                continue;
            ran++;
            V var;
            // The field is written directly rather than through init, since init is itself under
            // test and must be seen to replace an earlier value.
            var.counter = c.initial;
            T result = row.call(&var, c.a, c.b);
            if (c.has_result) {
                EXPECT_EQ(result, c.result) << row.name << " on " << c.initial;
            }
            EXPECT_EQ(var.counter, c.after) << row.name << " on " << c.initial;
        }
        EXPECT_GT(ran, 0) << row.name << " has no case";
    }
}

TEST(AtomicTable, WordFamily)
{
    // The word cases rely on a 64-bit Sint.
    static_assert(sizeof(Sint) == 8);
    run_table(word_rows, "atomic");
}

TEST(AtomicTable, Int32Family)
{
    run_table(int32_rows, "atomic32");
}

TEST(AtomicTable, AddrIsTheInteger)
{
    qthr_atomic a;
    qthr_atomic32 b;
    qthr_atomic_init(&a, 3);
    qthr_atomic32_init(&b, 4);
    EXPECT_EQ(*qthr_atomic_addr(&a), 3);
    EXPECT_EQ(*qthr_atomic32_addr(&b), 4);
}

// ---------------------------------------------------------------------------
// Double word

struct DwRow {
    const char* suffix;
    void (*init)(qthr_dw_atomic*, const qthr_dw_sint*);
    void (*set)(qthr_dw_atomic*, const qthr_dw_sint*);
    void (*read)(qthr_dw_atomic*, qthr_dw_sint*);
    // Takes the new pair, then the expected pair, which is also an output: after a failure it
    // holds the pair that was found. Returns 1 if it swapped and 0 if not.
    int (*cmpxchg)(qthr_dw_atomic*, const qthr_dw_sint*, qthr_dw_sint*);
};

// Collects the four functions of one barrier variant; the suffix is kept as text for failure
// messages.
#define DW_ROW(S, name, ...) \
    {#S, qthr_dw_atomic_init##S, qthr_dw_atomic_set##S, qthr_dw_atomic_read##S, qthr_dw_atomic_cmpxchg##S},
const DwRow dw_rows[] = {QTHR_ATOMIC_BARRIER_LIST(DW_ROW)};

// The pair sits at a 16-byte boundary inside the three words, whether the
// object itself is 16-byte aligned or only 8.
struct alignas(16) DwHolder {
    // Eight bytes of padding put at_8 at offset 8. Its three words end at offset 32, so the next
    // member is 16-byte aligned. The pair of at_8 then has to start at offset 16, one word into
    // the object, and that of the other member at offset 32, its very start.
    Sint pad;
    qthr_dw_atomic at_8;
    qthr_dw_atomic at_16_unused;
};

TEST(AtomicDw, EveryVariant)
{
    ASSERT_EQ(sizeof(dw_rows) / sizeof(dw_rows[0]), (size_t)QTHR_BARRIER_COUNT);
    EXPECT_EQ(qthr_have_native_dw_atomic(), 1);
    for (const DwRow& row : dw_rows) {
        SCOPED_TRACE(std::string("suffix '") + row.suffix + "'");
        DwHolder holder;
        // Both placements are needed, since the position of the pair within the object differs
        // between them.
        for (qthr_dw_atomic* var : {&holder.at_8, &holder.at_16_unused}) {
            qthr_dw_sint* pair = qthr_dw_atomic_addr(var);
            // The pair must be 16-byte aligned and lie wholly inside the object, without touching
            // a neighbour.
            EXPECT_EQ((UWord)pair % 16, 0u);
            EXPECT_GE((char*)pair, (char*)var);
            EXPECT_LE((char*)(pair + 1), (char*)(var + 1));

            // The halves differ, so an implementation that exchanged or duplicated them would
            // show.
            qthr_dw_sint v = {{1, -2}}, got;
            row.init(var, &v);
            row.read(var, &got);
            EXPECT_EQ(got.sint[0], 1);
            EXPECT_EQ(got.sint[1], -2);

            v = {{LONG_MIN, LONG_MAX}};
            row.set(var, &v);
            row.read(var, &got);
            EXPECT_EQ(got.sint[0], LONG_MIN);
            EXPECT_EQ(got.sint[1], LONG_MAX);

            // A failing swap hands back what it found and changes nothing.
            qthr_dw_sint exp = {{LONG_MIN, 0}}, want = {{5, 6}};
            // Only the second half of the expected pair is wrong, so a comparison that looked at
            // the first word alone would swap here.
            EXPECT_EQ(row.cmpxchg(var, &want, &exp), 0);
            EXPECT_EQ(exp.sint[0], LONG_MIN);
            EXPECT_EQ(exp.sint[1], LONG_MAX);
            row.read(var, &got);
            EXPECT_EQ(got.sint[1], LONG_MAX);

            // With what it found as expected, it swaps.
            EXPECT_EQ(row.cmpxchg(var, &want, &exp), 1);
            // After a success the expected pair still holds the old value, not the new one.
            EXPECT_EQ(exp.sint[0], LONG_MIN);
            EXPECT_EQ(exp.sint[1], LONG_MAX);
            row.read(var, &got);
            EXPECT_EQ(got.sint[0], 5);
            EXPECT_EQ(got.sint[1], 6);
        }
    }
}

// Both words change together: threads that each add 1 to both halves with
// compare-and-swap loops never see the halves differ.
TEST(AtomicDw, PairChangesAtomically)
{
    DwHolder holder;
    qthr_dw_atomic* var = &holder.at_8;
    qthr_dw_sint zero = {{0, 0}};
    qthr_dw_atomic_init(var, &zero);
    const int threads = 4, rounds = 20000;
    std::atomic<int> torn{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++) {
        ts.emplace_back([&] {
            for (int i = 0; i < rounds; i++) {
                qthr_dw_sint exp;
                // Read only once per round: a failed swap refreshes exp with the pair it found, so
                // the loop retries from that without another read.
                qthr_dw_atomic_read(var, &exp);
                for (;;) {
                    // Every stored pair has equal halves, so unequal ones mean that a read or a
                    // failed swap mixed two different pairs.
                    if (exp.sint[0] != exp.sint[1])
                        torn++;
                    qthr_dw_sint want = {{exp.sint[0] + 1, exp.sint[1] + 1}};
                    if (qthr_dw_atomic_cmpxchg_mb(var, &want, &exp))
                        break;
                }
            }
        });
    }
    for (auto& t : ts)
        t.join();
    qthr_dw_sint got;
    qthr_dw_atomic_read_acqb(var, &got);
    EXPECT_EQ(torn.load(), 0);
    // With 4 threads of 20000 rounds each, both halves end at 80000 unless an update was lost.
    EXPECT_EQ(got.sint[0], threads * rounds);
    EXPECT_EQ(got.sint[1], threads * rounds);
}

// ---------------------------------------------------------------------------
// Concurrency

// Read-modify-writes are atomic in every variant.
TEST(AtomicConcurrent, IncrementsAreNeverLost)
{
    for (const auto& row : word_rows) {
        // Only operations that add 1 when called with a = 1 qualify; the inc forms ignore the
        // operand. Each variant therefore has to end at 4 * 5000 = 20000.
        if (row.op != "inc" && row.op != "add" && row.op != "inc_read" && row.op != "add_read")
            continue;
        qthr_atomic var;
        qthr_atomic_init(&var, 0);
        const int threads = 4, rounds = 5000;
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; t++)
            ts.emplace_back([&] {
                for (int i = 0; i < rounds; i++)
                    row.call(&var, 1, 0);
            });
        for (auto& t : ts)
            t.join();
        EXPECT_EQ(qthr_atomic_read(&var), threads * rounds) << row.name;
    }
}

// Publication: data written before a releasing store is seen by a thread
// whose acquiring load sees that store. ThreadSanitizer reports the plain
// data accesses of any pair that does not order them.
TEST(AtomicConcurrent, PublishAndConsumeInEveryOrderingPair)
{
    using Store = void (*)(qthr_atomic32*, Sint32);
    using Load = Sint32 (*)(qthr_atomic32*);
    // Each of these orders the earlier plain writes before the store to the flag.
    const std::pair<const char*, Store> stores[] = {
        {"set_wb", qthr_atomic32_set_wb},
        {"set_relb", qthr_atomic32_set_relb},
        {"set_acqrelb", qthr_atomic32_set_acqrelb},
        {"set_mb", qthr_atomic32_set_mb}};
    // Each of these orders the load of the flag before the later plain reads. All 4 * 4 pairs are
    // tried, 50 rounds each.
    const std::pair<const char*, Load> loads[] = {{"read_rb", qthr_atomic32_read_rb},
                                                  {"read_acqb", qthr_atomic32_read_acqb},
                                                  {"read_acqrelb", qthr_atomic32_read_acqrelb},
                                                  {"read_mb", qthr_atomic32_read_mb}};
    for (const auto& store : stores) {
        for (const auto& load : loads) {
            for (int round = 0; round < 50; round++) {
                qthr_atomic32 flag;
                qthr_atomic32_init(&flag, 0);
                int data[4] = {0, 0, 0, 0};
                // The data is deliberately not atomic; the store to the flag is all that publishes
                // it.
                std::thread writer([&] {
                    for (int i = 0; i < 4; i++)
                        data[i] = round + i;
                    store.second(&flag, 1);
                });
                while (load.second(&flag) == 0)
                    qthr_spin_body();
                // The data is checked before the join, because joining would itself order the
                // writes and hide a barrier that is too weak.
                for (int i = 0; i < 4; i++)
                    ASSERT_EQ(data[i], round + i) << store.first << " / " << load.first;
                writer.join();
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Reported native operations

TEST(AtomicNative, Lists)
{
    // The lists end with a null pointer, which is not counted.
    auto count = [](const char** ops) {
        int n = 0;
        while (ops[n])
            n++;
        return n;
    };
    EXPECT_EQ(count(qthr_native_atomic32_ops()), 15);
    EXPECT_EQ(count(qthr_native_atomic64_ops()), 15);
    // Index 14 is the last of the 15 entries, so this pins the order of the list as well as its
    // length.
    EXPECT_STREQ(qthr_native_atomic64_ops()[14], "or_retold_relb");
    EXPECT_EQ(count(qthr_native_su_dw_atomic_ops()), 6);
    EXPECT_STREQ(qthr_native_su_dw_atomic_ops()[5], "read_acqb");
    // An empty list is still a valid array whose first entry is the terminator.
    EXPECT_EQ(count(qthr_native_dw_atomic_ops()), 0);
    EXPECT_EQ(qthr_init_atomics(), 0);
}

}  // namespace

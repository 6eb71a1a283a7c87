// Conversions between lists and buffers, integer text, the saved command
// line, environment variables, interval counters, the millisecond timestamp,
// stack limits and the small helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "drux/mem/qrts_sys_malloc.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_utils.h"
#include "sys/posix/qrts_os_clocks.h"
#include "sys/unix/qrts_sys_env.h"
#include "tests/support/term_support.h"
#include "tests/support/thread_init.h"

namespace {

// Builds a list of small integers, with an optional improper tail.
struct ListOf {
    // The cells live in this vector and term points into them, so the list is valid only while its
    // ListOf exists. A temporary lasts until the end of the full expression, which covers a call
    // that takes its term directly.
    std::vector<Term> heap;
    Term term;
    // Cells are filled from the back, since each one needs the list behind it as its tail. For
    // {104, 105}, the cell of 105 goes into words 2 and 3 and that of 104 into words 0 and 1, so
    // term ends up at the start of the vector. With no values, term is just the tail.
    ListOf(std::initializer_list<Sint> values, Term tail = NIL) : heap(2 * values.size())
    {
        term = tail;
        Term* hp = heap.data() + heap.size();
        for (auto it = values.end(); it != values.begin();) {
            hp -= 2;
            term = CONS(hp, make_small(*--it), term);
        }
    }
};

}  // namespace

TEST(IntlistToBuf, Results)
{
    byte buf[8];
    // A result of -2 means the buffer is too small, and -1 means the term is not a proper list of
    // integers from 0 to 255.
    EXPECT_EQ(intlist_to_buf(ListOf({104, 105}).term, buf, 1), -2);
    EXPECT_EQ(intlist_to_buf(ListOf({104, 256}).term, buf, 8), -1);
    EXPECT_EQ(intlist_to_buf(ListOf({104, -1}).term, buf, 8), -1);
    EXPECT_EQ(intlist_to_buf(ListOf({104}, make_small(3)).term, buf, 8), -1);
    EXPECT_EQ(intlist_to_buf(NIL, buf, 8), 0);
    // The empty list needs no room, so even a negative size gives 0, while one element with the
    // same size gives -2.
    EXPECT_EQ(intlist_to_buf(NIL, buf, -3), 0);
    EXPECT_EQ(intlist_to_buf(ListOf({1}).term, buf, -3), -2);
    EXPECT_EQ(intlist_to_buf(make_atom(1), buf, 8), -1);
    ASSERT_EQ(intlist_to_buf(ListOf({104, 105, 0, 255}).term, buf, 4), 4);
    EXPECT_EQ(std::vector<byte>(buf, buf + 4), (std::vector<byte>{104, 105, 0, 255}));
}

TEST(UnicodeListToBuf, EncodingsAndLimits)
{
    struct Case {
        Sint cp;
        std::vector<byte> utf8;
    } cases[] = {
        {0x41, {0x41}},
        {128, {0xC2, 0x80}},
        {0x7FF, {0xDF, 0xBF}},
        {0x800, {0xE0, 0xA0, 0x80}},
        {0xFFFF, {0xEF, 0xBF, 0xBF}},
        {0x10000, {0xF0, 0x90, 0x80, 0x80}},
        {0x10FFFF, {0xF4, 0x8F, 0xBF, 0xBF}},
    };
    for (const Case& c : cases) {
        byte buf[8];
        Sint written = -1;
        EXPECT_EQ(qrts_unicode_list_to_buf(ListOf({c.cp}).term, buf, 8, 10, &written), 0);
        EXPECT_EQ(std::vector<byte>(buf, buf + written), c.utf8) << c.cp;
        EXPECT_EQ(qrts_unicode_list_to_buf_len(ListOf({c.cp}).term), (Sint)c.utf8.size());
    }
    byte buf[8];
    Sint written;
    // These are the two ends of the surrogate range, the first value above U+10FFFF and a negative
    // number.
    for (Sint bad : {Sint(0xD800), Sint(0xDFFF), Sint(0x110000), Sint(-1)}) {
        EXPECT_EQ(qrts_unicode_list_to_buf(ListOf({0x41, bad}).term, buf, 8, 10, &written), -1) << bad;
        EXPECT_EQ(written, 1) << "the bytes before the bad element are counted";
        EXPECT_EQ(qrts_unicode_list_to_buf_len(ListOf({bad}).term), -1);
    }
    EXPECT_EQ(qrts_unicode_list_to_buf(ListOf({0x41}, make_atom(0)).term, buf, 8, 10, &written), -1);
    // A character that does not fit whole is not written.
    EXPECT_EQ(qrts_unicode_list_to_buf(ListOf({0x41, 0x10FFFF}).term, buf, 4, 10, &written), -2);
    // After the one byte of 0x41, three of the four bytes are left, and U+10FFFF needs four.
    EXPECT_EQ(written, 1);
    // The character budget.
    EXPECT_EQ(qrts_unicode_list_to_buf(ListOf({0x41, 0x42, 0x43}).term, buf, 8, 2, &written), -2);
    EXPECT_EQ(written, 2);
    // A list that uses up the character budget exactly succeeds; only a further element gives -2.
    // The pointer for the written count may be null.
    EXPECT_EQ(qrts_unicode_list_to_buf(ListOf({0x41, 0x42}).term, buf, 8, 2, nullptr), 0);
    EXPECT_EQ(qrts_unicode_list_to_buf(NIL, buf, 0, 0, &written), 0);
    EXPECT_EQ(written, 0);
}

TEST(SintToBuf, TextAtTheEndOfTheBuffer)
{
    struct Case {
        Sint value;
        int base;
        const char* text;
    } cases[] = {{-255, 16, "-FF"}, {0, 10, "0"}, {35, 36, "Z"}, {5, 2, "101"}, {MAX_SMALL, 10, "576460752303423487"},
                 {INT64_MIN, 10, "-9223372036854775808"}};
    for (const Case& c : cases) {
        char buf[80];
        char* p = buf;
        // On entry p is the start of the buffer; on return it points to the first character of the
        // text. The text ends flush with the buffer and has no terminator, so it must be read by
        // its length n. For -255 in base 16, n is 3 and p is buf + 77.
        int n = Sint_to_buf(c.value, c.base, &p, sizeof buf);
        EXPECT_EQ(n, (int)strlen(c.text));
        EXPECT_EQ(p + n, buf + sizeof buf);
        EXPECT_EQ(std::string(p, n), c.text);
    }
}

TEST(BufToIntlist, BytesInFrontOfTheTail)
{
    const byte bytes[] = {1, 200, 255};
    Term heap[6];
    Term* hp = heap;
    Term l = buf_to_intlist(&hp, bytes, 3, make_atom(4));
    EXPECT_EQ(hp, heap + 6);
    EXPECT_EQ(test_list_to_vector(l), (std::vector<Term>{make_small(1), make_small(200), make_small(255)}));
    // The vector of elements does not show the improper tail, so the third cell is reached by hand
    // and its tail compared.
    Term* last = list_val(CDR(list_val(CDR(list_val(l)))));
    EXPECT_EQ(CDR(last), make_atom(4));
}

TEST(IsString, Lengths)
{
    // The result is the length, so the empty list gives the same 0 as a term that is no string.
    EXPECT_EQ(is_string(NIL), 0);
    EXPECT_EQ(is_string(ListOf({65, 66}).term), 2);
    EXPECT_EQ(is_string(ListOf({65}, make_small(66)).term), 0);
    EXPECT_EQ(is_string(ListOf({65, 256}).term), 0);
}

TEST(EmuArgs, SavedAndReturnedAsLists)
{
    char a0[] = "drux", a1[] = "-sbt", a2[] = "";
    char* argv[] = {a0, a1, a2};
    qrts_save_emu_args(3, argv);
    TestProcess tp(64);
    Term args = qrts_get_emu_args(&tp.p);
    // Each character and each argument takes a two-word cell: 4 + 4 + 0 characters and 3 arguments
    // make 22 words. The empty argument costs only its outer cell, as its list is NIL.
    EXPECT_EQ(tp.p.htop - tp.p.heap, 2 * (8 + 3));
    std::vector<Term> items = test_list_to_vector(args);
    ASSERT_EQ(items.size(), 3u);
    byte buf[16];
    EXPECT_EQ(intlist_to_buf(items[0], buf, 16), 4);
    EXPECT_EQ(std::string((char*)buf, 4), "drux");
    EXPECT_EQ(intlist_to_buf(items[1], buf, 16), 4);
    EXPECT_EQ(items[2], NIL);

    TestProcess no_heap;  // the words come from a heap fragment
    Term again = qrts_get_emu_args(&no_heap.p);
    EXPECT_EQ(no_heap.p.heap_frag_words, 22u);
    EXPECT_EQ(test_list_to_vector(again).size(), 3u);
}

TEST(StackTrace, MfaItems)
{
    QrtsCodeMFA_ mfa{make_atom(100), make_atom(101), 2};
    const Term files[] = {make_atom(200), make_atom(201), make_atom(202)};
    // The location packs a file index above the low 24 bits and a line number in them: index 2
    // selects atom 202 from files, and the line is 10. The 15 is the number of words the item
    // needs: 5 for the four-element tuple, 4 for the two list cells and 6 for the two pairs.
    FunctionInfo fi{&mfa, 15, (2u << 24) | 10, files};
    Term heap[15];
    Term item;
    Term* end = qrts_build_mfa_item(&fi, heap, make_small(3), &item, NIL);
    EXPECT_EQ(end, heap + 15);
    ASSERT_TRUE(is_tuple_arity(item, 4));
    EXPECT_EQ(tuple_val(item)[1], make_atom(100));
    EXPECT_EQ(tuple_val(item)[2], make_atom(101));
    EXPECT_EQ(tuple_val(item)[3], make_small(2)) << "the arity, not the argument";
    std::vector<Term> loc = test_list_to_vector(tuple_val(item)[4]);
    ASSERT_EQ(loc.size(), 2u);
    EXPECT_EQ(tuple_val(loc[0])[1], am_file);
    EXPECT_EQ(tuple_val(loc[0])[2], make_atom(202));
    EXPECT_EQ(tuple_val(loc[1])[1], am_line);
    EXPECT_EQ(tuple_val(loc[1])[2], make_small(10));

    // Without a location: the tail, and the argument list when it is one.
    fi.loc = QRTS_LOC_NONE;
    Term args[2];
    Term arg_list = CONS(args, make_small(5), NIL);
    end = qrts_build_mfa_item(&fi, heap, arg_list, &item, make_atom(7));
    // With no location, only the tuple is built: a header and four elements.
    EXPECT_EQ(end, heap + 5);
    EXPECT_EQ(tuple_val(item)[3], arg_list);
    EXPECT_EQ(tuple_val(item)[4], make_atom(7));
}

TEST(Interval, StepsAndLaterValues)
{
    QrtsInterval ic;
    qrts_interval_init(&ic);
    for (int i = 0; i < 5; i++)
        qrts_step_interval_nob(&ic);
    // The counter stands at 5, which is not later than 7, so it takes a single step to 6. It does
    // not jump past the given value.
    EXPECT_EQ(qrts_ensure_later_interval_nob(&ic, 7), 6u);
    EXPECT_EQ(qrts_step_interval_relb(&ic), 7u);
    qrts_step_interval_nob(&ic);
    EXPECT_EQ(qrts_ensure_later_interval_nob(&ic, 7), 8u);
    EXPECT_EQ(qrts_ensure_later_interval_acqb(&ic, 7), 8u) << "a later counter is left alone";
    EXPECT_EQ(qrts_ensure_later_interval_acqb(&ic, 8), 9u);

    // Steps from several threads are never lost.
    qrts_interval_init(&ic);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; i++)
                qrts_step_interval_relb(&ic);
        });
    for (auto& t : threads)
        t.join();
    // The counter is already later than 0, so this call reads it without adding a step. The joins
    // above must come first, both for the full count and because the threads use ic by reference.
    EXPECT_EQ(qrts_ensure_later_interval_nob(&ic, 0), 4000u);
}

TEST(Utils, StackDirectionAndSystemAllocatorOptions)
{
    char here;
    EXPECT_EQ(qrts_check_if_stack_grows_downwards(&here), 1);
    char buf[2];
    EXPECT_TRUE(qrts_check_below_limit(buf, buf + 1));
    EXPECT_FALSE(qrts_check_above_limit(buf, buf + 1));
    EXPECT_EQ(sys_alloc_opt(1, 5), 0);
    // The structure starts zeroed, so each -1 checked below must have been stored by the call.
    SysAllocStat stat{};
    sys_alloc_stat(&stat);
    EXPECT_EQ(stat.trim_threshold, -1);
    EXPECT_EQ(stat.top_pad, -1);
    EXPECT_EQ(stat.mmap_threshold, -1);
    EXPECT_EQ(stat.mmap_max, -1);
}

// Values of every length come back whole: the first buffer holds 255 bytes
// and a zero, longer values need the buffer to grow, once or many times.
TEST(Utils, ReadEnv)
{
    // The environment must be set up before the first variable is put or read.
    qrts_sys_env_init();
    for (size_t length : {size_t(0), size_t(3), size_t(255), size_t(256), size_t(511), size_t(5000)}) {
        SCOPED_TRACE(length);
        std::string value;
        // A changing pattern, unlike one repeated letter, also shows a piece copied to the wrong
        // place when the buffer grows.
        for (size_t i = 0; i < length; i++)
            value += (char)('a' + i % 26);
        qrts_sys_explicit_8bit_putenv("DRUX_TEST_READ_ENV", value.c_str());
        char* got = qrts_read_env("DRUX_TEST_READ_ENV");
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got), value);
        // The returned text belongs to the caller and goes back through this function, which also
        // accepts null.
        qrts_free_read_env(got);
    }
    // A variable that is not set gives null, unlike the empty value of the length 0 case, which
    // gives an empty string.
    EXPECT_EQ(qrts_read_env("DRUX_TEST_NOT_SET"), nullptr);
    qrts_free_read_env(nullptr);
}

TEST(Utils, TimestampMillis)
{
    // Nanoseconds are cut down to whole milliseconds on both sides, so the timestamp must lie
    // between the two readings, ends included.
    Sint64 before = qrts_os_monotonic_time() / 1000000;
    Sint64 t = qrts_timestamp_millis();
    Sint64 after = qrts_os_monotonic_time() / 1000000;
    EXPECT_LE(before, t);
    EXPECT_LE(t, after);
}

// A thread of the thread library knows its stack limit: below every local
// variable, at most the thread's stack size below them.
TEST(Utils, StackLimitOfALibraryThread)
{
    qthr_thr_opts opts = QTHR_THR_OPTS_DEFAULT_INITER;
    opts.suggested_stack_size = 64;  // kilowords: 512 KiB
    char* limit = nullptr;
    char* local = nullptr;
    DruxTestThread thread(
        [&] {
            char here;
            // The address outlives the variable, so after the join it may only be compared, not
            // read through.
            local = &here;
            limit = qrts_get_stacklimit();
        },
        &opts);
    thread.join();
    ASSERT_NE(limit, nullptr);
    EXPECT_TRUE(qrts_check_above_limit(local, limit));
    EXPECT_FALSE(qrts_check_below_limit(local, limit));
    // The unsigned difference also fails if the limit lies above the local variable, because a
    // negative distance would wrap to a huge value. The bound is 64 * 1024 words of 8 bytes, or
    // 524288 bytes.
    EXPECT_LT((UWord)(local - limit), (UWord)(512 << 10));
}


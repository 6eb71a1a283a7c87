// The NIF term API at its edges: integer and float readers and builders at
// their limits, atoms and strings in both encodings, tuples, lists, maps
// and their iterators, binaries, the external format, and environments
// with and without a process.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "drux/bits/qrts_binary.h"
#include "drux/bits/qrts_bits.h"
#include "drux/nif/qrts_nif_env.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_global_literals.h"
#include "drux/term/qrts_map.h"
#include "tests/support/scheduler_support.h"
#include "tests/support/term_text.h"

// The fixture opens env on the inherited process p for each test and closes it again afterwards. T
// and expect_term only work in between, because both go through the open environment.
class NifTermTest : public TermTextTest {
protected:
    TestScheduler sched{1};  // references and unique integers come from a scheduler's counters
    qnif_environment env{};
    void SetUp() override
    {
        // The base fixture is set up before the environment is opened, since the next call hands p
        // to it.
        TermTextTest::SetUp();
        qrts_pre_nif(&env, p, nullptr, nullptr);
    }
    void TearDown() override { qrts_post_nif(&env); }
    // Test terms are built on the process's heap, outside the window.
    Term T(const std::string& text)
    {
        // The order matters. The environment keeps a heap position of its own in env.hp, so it is
        // flushed before test_term allocates on p and cached again afterwards. Without the pair,
        // terms from T and terms built through env could claim the same words.
        qrts_nif_env_flush(&env);
        Term t = test_term(p, text);
        qrts_nif_env_recache(&env);
        return t;
    }
    // Checks t against the term of text.
    void expect_term(Term t, const std::string& text)
    {
        // T builds a second term, so the comparison goes by value: equal lists, bignums or
        // binaries still have different term words.
        EXPECT_TRUE(qrts_eq(t, T(text))) << test_term_text(t) << " is not " << text;
    }
};

// Each row sits on or next to a limit of one reader. 2147483648 is 2^31, for example: one too many
// for int, still fine for unsigned, long and unsigned long. The small and bignum rows show that
// the answer depends on the value and not on how the integer is stored. Floats and atoms are
// refused by all four readers.
TEST_F(NifTermTest, IntegerReadersAtTheirLimits)
{
    // text, then for get_int, get_uint, get_long, get_ulong: accepted?
    struct Row {
        // The text is both the input for T and the expected output, since a value that was read is
        // turned back into decimal and compared with it. New integer rows therefore need plain
        // decimal form, without leading zeros or a plus sign.
        const char* text;
        // The flags stand in the order int, unsigned, long, unsigned long.
        bool i, u, l, ul;
    } rows[] = {
        {"0", true, true, true, true},
        {"-1", true, false, true, false},
        {"2147483647", true, true, true, true},
        {"2147483648", false, true, true, true},
        {"-2147483648", true, false, true, false},
        {"-2147483649", false, false, true, false},
        {"4294967295", false, true, true, true},
        {"4294967296", false, false, true, true},
        {"576460752303423487", false, false, true, true},    // 2^59 - 1, the largest small
        {"576460752303423488", false, false, true, true},    // 2^59, a bignum
        {"-576460752303423489", false, false, true, false},  // below the smallest small
        {"9223372036854775807", false, false, true, true},
        {"9223372036854775808", false, false, false, true},
        {"-9223372036854775808", false, false, true, false},
        {"-9223372036854775809", false, false, false, false},
        {"18446744073709551615", false, false, false, true},
        {"18446744073709551616", false, false, false, false},
        {"1.0", false, false, false, false},
        {"foo", false, false, false, false},
    };
    for (const Row& r : rows) {
        Term t = T(r.text);
        // All four variables start at 7, a value that no row contains, so a reader that reports
        // success without writing its argument fails the text comparison below.
        int i = 7;
        unsigned u = 7;
        long l = 7;
        unsigned long ul = 7;
        EXPECT_EQ(qnif_get_int(&env, t, &i), r.i) << r.text;
        EXPECT_EQ(qnif_get_uint(&env, t, &u), r.u) << r.text;
        EXPECT_EQ(qnif_get_long(&env, t, &l), r.l) << r.text;
        EXPECT_EQ(qnif_get_ulong(&env, t, &ul), r.ul) << r.text;
        std::string text = r.text;
        if (r.l)
            EXPECT_EQ(std::to_string(l), text);
        else
            EXPECT_EQ(l, 7) << "a failed read leaves its out argument alone";
        // The unsigned value is printed from its own variable, so 18446744073709551615 is compared
        // in full although it has no signed 64-bit form.
        if (r.ul) {
            EXPECT_EQ(std::to_string(ul), text);
        }
        if (r.i) {
            EXPECT_EQ(std::to_string(i), text);
        }
        if (r.u) {
            EXPECT_EQ(std::to_string(u), text);
        }
    }
}

TEST_F(NifTermTest, IntegerBuildersRoundTripAtTheirLimits)
{
    // Small integers run from -2^59 to 2^59 - 1. The list holds both ends of that range and the
    // first value beyond each, so builder and reader both have to switch between small and bignum
    // at the right place.
    const long longs[] = {LONG_MIN, LONG_MIN + 1, -(1L << 59) - 1, -(1L << 59), -1, 0, (1L << 59) - 1, 1L << 59, LONG_MAX};
    for (long v : longs) {
        Term t = qnif_make_long(&env, v);
        // The representation is part of the contract: a value in the small range has to come back
        // as a small, never as a bignum. 2^59 - 1 gives a small and 2^59 does not.
        EXPECT_EQ(is_small(t), v >= -(1L << 59) && v < (1L << 59)) << v;
        long back = 0;
        ASSERT_TRUE(qnif_get_long(&env, t, &back)) << v;
        EXPECT_EQ(back, v);
        // The term is also compared with one parsed from decimal text, so a builder and a reader
        // that share the same mistake cannot cancel each other out.
        expect_term(t, std::to_string(v));
    }
    // Zero and the two values around the upper small limit are joined by ULONG_MAX, which only the
    // unsigned reader can return.
    const unsigned long ulongs[] = {0, (1UL << 59) - 1, 1UL << 59, ULONG_MAX};
    for (unsigned long v : ulongs) {
        Term t = qnif_make_ulong(&env, v);
        EXPECT_EQ(is_small(t), v < (1UL << 59)) << v;
        unsigned long back = 0;
        ASSERT_TRUE(qnif_get_ulong(&env, t, &back));
        EXPECT_EQ(back, v);
    }
    for (int v : {INT_MIN, -1, 0, INT_MAX}) {
        int back = 0;
        ASSERT_TRUE(qnif_get_int(&env, qnif_make_int(&env, v), &back));
        EXPECT_EQ(back, v);
    }
    unsigned back = 0;
    ASSERT_TRUE(qnif_get_uint(&env, qnif_make_uint(&env, UINT_MAX), &back));
    EXPECT_EQ(back, UINT_MAX);
}

TEST_F(NifTermTest, FloatsAndTheExceptionProtocol)
{
    for (double d : {0.0, -0.0, DBL_MIN, DBL_MAX, -DBL_MAX, 1.5}) {
        double back = 1;
        ASSERT_TRUE(qnif_get_double(&env, qnif_make_double(&env, d), &back));
        // The sign bit is compared separately because -0.0 == 0.0 holds in C++. The equality check
        // on the next line alone would accept a lost sign.
        EXPECT_EQ(std::signbit(back), std::signbit(d));
        EXPECT_EQ(back, d);
    }
    double unused;
    EXPECT_FALSE(qnif_get_double(&env, make_small(1), &unused)) << "an integer is no float";

    EXPECT_FALSE(qnif_has_pending_exception(&env, nullptr));
    // The non-value by itself is not an exception. The environment must also have recorded a
    // raise, and none has happened up to here, so this check has to stay ahead of the loop below.
    EXPECT_FALSE(qnif_is_exception(&env, THE_NON_VALUE)) << "the non-value without a raise";
    for (double bad : {INFINITY, -INFINITY, NAN}) {
        // The flag is cleared in each round so that every value has to raise by itself. Otherwise
        // the exception from INFINITY would still be pending when NAN is tried.
        env.exception_thrown = 0;
        Term t = qnif_make_double(&env, bad);
        EXPECT_TRUE(qnif_is_exception(&env, t));
        // The reason starts as NIL, so am_badarg below can only come from the second query.
        Term reason = NIL;
        // A null reason pointer is allowed and just asks whether something is pending. Asking does
        // not clear the exception, as the next call still finds it.
        EXPECT_TRUE(qnif_has_pending_exception(&env, nullptr));
        EXPECT_TRUE(qnif_has_pending_exception(&env, &reason));
        EXPECT_EQ(reason, am_badarg);
        // The raise also reaches the process: its fail reason is set to the error class, while the
        // reason term is kept for qnif_has_pending_exception.
        EXPECT_EQ(p->fail_reason, (Uint)QRTS_FREASON_ERROR);
    }
    // Raising again overwrites the reason.
    qnif_raise_exception(&env, am_undefined);
    Term reason;
    qnif_has_pending_exception(&env, &reason);
    EXPECT_EQ(reason, am_undefined);
}

TEST_F(NifTermTest, AtomsInBothEncodings)
{
    // 'é' (U+E9) fits Latin-1, 'ā' (U+101) does not.
    struct Row {
        // The doubled backslashes keep the escapes as text for T to decode, so 'h\\xC3\\xA9'
        // reaches it as an escape sequence and becomes the two characters h and é. The latin1
        // column holds the raw byte E9 instead.
        const char* text;      // the atom, UTF-8
        const char* latin1;    // its Latin-1 text, or null when it has none
    } rows[] = {
        {"foo", "foo"},
        {"'h\\xC3\\xA9'", "h\xE9"},
        {"'\\xC4\\x81'", nullptr},
        {"''", ""},
    };
    for (const Row& r : rows) {
        Term atom = T(r.text);
        char buf[16];
        unsigned len = 99;
        int got = qnif_get_atom(&env, atom, buf, sizeof buf, QMB_NIF_LATIN1);
        if (!r.latin1) {
            // Text that has no Latin-1 form gives 0, and the length query fails in the same way,
            // so a caller cannot get a length for text it could not read.
            EXPECT_EQ(got, 0) << r.text;
            EXPECT_FALSE(qnif_get_atom_length(&env, atom, &len, QMB_NIF_LATIN1));
        } else {
            // The result counts the terminating NUL: "foo" gives 4 and the empty atom gives 1.
            // That keeps 0 free to mean failure.
            EXPECT_EQ(got, (int)strlen(r.latin1) + 1) << r.text;
            EXPECT_STREQ(buf, r.latin1);
            ASSERT_TRUE(qnif_get_atom_length(&env, atom, &len, QMB_NIF_LATIN1));
            EXPECT_EQ(len, strlen(r.latin1));
            // The buffer must hold the NUL as well.
            EXPECT_EQ(qnif_get_atom(&env, atom, buf, len, QMB_NIF_LATIN1), 0);
            Term made;
            ASSERT_TRUE(qnif_make_existing_atom(&env, r.latin1, &made, QMB_NIF_LATIN1));
            // An atom is a single word and equal names share it, so plain word equality is enough
            // here.
            EXPECT_EQ(made, atom);
            EXPECT_EQ(qnif_make_atom(&env, r.latin1), atom);
        }
        // The UTF-8 read has to work for every row, including the one without Latin-1 text. It
        // also fills buf again, which the qnif_make_new_atom call below uses as its input.
        int utf8 = qnif_get_atom(&env, atom, buf, sizeof buf, QMB_NIF_UTF8);
        ASSERT_GT(utf8, 0);
        ASSERT_TRUE(qnif_get_atom_length(&env, atom, &len, QMB_NIF_UTF8));
        EXPECT_EQ((unsigned)utf8, len + 1);
        Term made;
        ASSERT_TRUE(qnif_make_new_atom(&env, buf, &made, QMB_NIF_UTF8));
        EXPECT_EQ(made, atom);
    }
    char buf[8];
    Term atom;
    // A buffer of size 0 has no room even for the NUL, so nothing can be read into it.
    EXPECT_EQ(qnif_get_atom(&env, T("foo"), buf, 0, QMB_NIF_UTF8), 0);
    EXPECT_EQ(qnif_get_atom(&env, make_small(1), buf, sizeof buf, QMB_NIF_UTF8), 0);
    // Neither 3 nor 0 is a known encoding. Both are refused with a plain false, even though the
    // atom foo itself exists.
    EXPECT_FALSE(qnif_make_new_atom(&env, "foo", &atom, 3)) << "an unknown encoding";
    EXPECT_FALSE(qnif_make_existing_atom(&env, "foo", &atom, 0));
    EXPECT_FALSE(qnif_make_existing_atom(&env, "no such atom anywhere 4711", &atom, QMB_NIF_LATIN1));
    // An atom holds at most 255 characters. 256 Latin-1 bytes are one too many, and 1021 bytes
    // exceed what 255 characters of four UTF-8 bytes can take, which is 1020. The string of 255 is
    // the longest that is accepted.
    std::string latin1_256(256, 'a'), utf8_1021(1021, 'a'), ok_255(255, 'b');
    EXPECT_FALSE(qnif_make_existing_atom_len(&env, latin1_256.data(), 256, &atom, QMB_NIF_LATIN1));
    EXPECT_FALSE(qnif_make_existing_atom_len(&env, utf8_1021.data(), 1021, &atom, QMB_NIF_UTF8));
    EXPECT_TRUE(qnif_make_new_atom_len(&env, ok_255.data(), 255, &atom, QMB_NIF_LATIN1));
    EXPECT_FALSE(qnif_make_new_atom_len(&env, latin1_256.data(), 256, &atom, QMB_NIF_LATIN1)) << "too long";
    // This must come before the last check. qnif_make_atom_len reports an overlong name by
    // raising, and that exception would then be pending here as well.
    EXPECT_FALSE(qnif_has_pending_exception(&env, nullptr)) << "make_new_atom never raises";
    EXPECT_TRUE(qnif_is_exception(&env, qnif_make_atom_len(&env, latin1_256.data(), 256)));
}

TEST_F(NifTermTest, StringsInBothEncodings)
{
    char buf[8];
    // Latin-1: a 3-element list in 3 bytes is cut to two and a NUL.
    Term abc = T("\"abc\"");
    // The result has three meanings: a positive count of bytes written with the NUL, the same
    // count negated when the text was cut, and 0 when the term is no string in this encoding or
    // there is no room at all.
    EXPECT_EQ(qnif_get_string(&env, abc, buf, 3, QMB_NIF_LATIN1), -3);
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(qnif_get_string(&env, abc, buf, 4, QMB_NIF_LATIN1), 4);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(qnif_get_string(&env, abc, buf, 0, QMB_NIF_LATIN1), 0);
    // 256 does not fit in a Latin-1 byte, and the next list has a tail that is not a list. Both
    // count as no string, which differs from being cut short.
    EXPECT_EQ(qnif_get_string(&env, T("[97, 256]"), buf, 8, QMB_NIF_LATIN1), 0);
    EXPECT_EQ(qnif_get_string(&env, T("[97 | 98]"), buf, 8, QMB_NIF_LATIN1), 0);
    // The empty list is a valid empty string; the 1 is its NUL.
    EXPECT_EQ(qnif_get_string(&env, T("[]"), buf, 8, QMB_NIF_LATIN1), 1);
    // UTF-8: 'é' takes two bytes.
    Term e_acute = T("[104, 233, 105]");
    // One byte for h, two for é, one for i and the NUL make 5.
    EXPECT_EQ(qnif_get_string(&env, e_acute, buf, 8, QMB_NIF_UTF8), 5);
    EXPECT_STREQ(buf, "h\xC3\xA9i");
    // A character is written whole or not at all. After h, two of the three bytes are left and one
    // of them is needed for the NUL, so the two bytes of é do not fit. The result is h and a NUL,
    // reported as -2.
    EXPECT_EQ(qnif_get_string(&env, e_acute, buf, 3, QMB_NIF_UTF8), -2) << "'é' does not fit after 'h'";
    EXPECT_STREQ(buf, "h");
    EXPECT_EQ(qnif_get_string(&env, T("[55296]"), buf, 8, QMB_NIF_UTF8), 0) << "a surrogate";
    EXPECT_EQ(qnif_get_string(&env, T("[]"), buf, 8, QMB_NIF_UTF8), 1);
    EXPECT_EQ(qnif_get_string(&env, T("foo"), buf, 8, QMB_NIF_UTF8), 0);

    unsigned len = 0;
    // The length leaves out the NUL and depends on the encoding: the same three elements take 4
    // bytes in UTF-8 and 3 in Latin-1.
    ASSERT_TRUE(qnif_get_string_length(&env, e_acute, &len, QMB_NIF_UTF8));
    EXPECT_EQ(len, 4u);
    ASSERT_TRUE(qnif_get_string_length(&env, e_acute, &len, QMB_NIF_LATIN1));
    EXPECT_EQ(len, 3u);
    EXPECT_FALSE(qnif_get_string_length(&env, T("[1 | 2]"), &len, QMB_NIF_LATIN1));

    expect_term(qnif_make_string(&env, "h\xC3\xA9", QMB_NIF_UTF8), "[104, 233]");
    // The same bytes read as Latin-1 give one element per byte, so C3 and A9 become 195 and 169
    // instead of the single 233.
    expect_term(qnif_make_string(&env, "h\xC3\xA9", QMB_NIF_LATIN1), "[104, 195, 169]");
    EXPECT_EQ(qnif_make_string_len(&env, "", 0, QMB_NIF_UTF8), NIL);
    // C3 opens a two-byte sequence whose second byte is not there, which makes the input invalid
    // UTF-8 and raises.
    EXPECT_TRUE(qnif_is_exception(&env, qnif_make_string_len(&env, "\xC3", 1, QMB_NIF_UTF8)));
    // Cleared so that the exception checked next is known to come from the unknown encoding 5.
    env.exception_thrown = 0;
    EXPECT_TRUE(qnif_is_exception(&env, qnif_make_string(&env, "a", 5)));
}

TEST_F(NifTermTest, TuplesListsAndTypes)
{
    Term e1 = qnif_make_tuple(&env, 0);
    // Every empty tuple is the one global literal, so word equality holds and no heap is used.
    // With a count of 0 the array version accepts a null pointer.
    EXPECT_EQ(e1, QRTS_GLOBAL_LIT_EMPTY_TUPLE);
    EXPECT_EQ(qnif_make_tuple_from_array(&env, nullptr, 0), e1);
    expect_term(qnif_make_tuple(&env, 3, make_small(1), am_true, NIL), "{1, true, []}");
    const Term elems[] = {make_small(1), make_small(2), make_small(3)};
    Term list = qnif_make_list_from_array(&env, elems, 3);
    expect_term(list, "[1, 2, 3]");
    expect_term(qnif_make_list(&env, 2, am_true, am_false), "[true, false]");
    EXPECT_EQ(qnif_make_list(&env, 0), NIL);
    Term rev;
    // The reversed list is a new one. An improper list such as [1 | 2] has no reverse and is
    // refused, as it is by the length query further down.
    ASSERT_TRUE(qnif_make_reverse_list(&env, list, &rev));
    expect_term(rev, "[3, 2, 1]");
    EXPECT_FALSE(qnif_make_reverse_list(&env, T("[1 | 2]"), &rev));
    unsigned len;
    ASSERT_TRUE(qnif_get_list_length(&env, list, &len));
    EXPECT_EQ(len, 3u);
    EXPECT_FALSE(qnif_get_list_length(&env, T("[1 | 2]"), &len));
    int arity;
    const QmbNifTerm* array;
    ASSERT_TRUE(qnif_get_tuple(&env, T("{a, b}"), &arity, &array));
    EXPECT_EQ(arity, 2);
    // Elements are counted from 0, so array[1] is b. Atoms can be compared as words, which would
    // not do for boxed elements.
    EXPECT_EQ(array[1], T("b"));

    struct Row {
        // Each type appears in the forms that are stored differently: small and bignum, empty and
        // non-empty list, local and external pid, port and reference, whole bytes and three bits
        // starting at a bit offset. The reported type must not show the difference.
        const char* text;
        QmbNifTermType type;
    } rows[] = {
        {"foo", QMB_NIF_TERM_TYPE_ATOM},         {"<<1, 2>>", QMB_NIF_TERM_TYPE_BITSTRING},
        {"<<1:3>>@2", QMB_NIF_TERM_TYPE_BITSTRING}, {"1.5", QMB_NIF_TERM_TYPE_FLOAT},
        {"efun(m, f, 1)", QMB_NIF_TERM_TYPE_FUN}, {"7", QMB_NIF_TERM_TYPE_INTEGER},
        {"-123456789012345678901234567890", QMB_NIF_TERM_TYPE_INTEGER},
        {"[]", QMB_NIF_TERM_TYPE_LIST},          {"[1]", QMB_NIF_TERM_TYPE_LIST},
        {"#{a => 1}", QMB_NIF_TERM_TYPE_MAP},     {"pid(1, 0)", QMB_NIF_TERM_TYPE_PID},
        {"xpid('a@b', 1, 2, 3)", QMB_NIF_TERM_TYPE_PID}, {"port(3)", QMB_NIF_TERM_TYPE_PORT},
        {"xport('a@b', 1, 2)", QMB_NIF_TERM_TYPE_PORT},  {"ref(1, 2, 3)", QMB_NIF_TERM_TYPE_REFERENCE},
        {"xref('a@b', 1, 2, 3)", QMB_NIF_TERM_TYPE_REFERENCE}, {"{}", QMB_NIF_TERM_TYPE_TUPLE},
    };
    for (const Row& r : rows)
        EXPECT_EQ(qnif_term_type(&env, T(r.text)), r.type) << r.text;
}

TEST_F(NifTermTest, CompareAndHash)
{
    // The term order at work here is number, atom, tuple, list, with [] before any non-empty list.
    // Neighbours are compared in both directions and each entry with itself.
    const char* ordered[] = {"1", "2.5", "a", "b", "{1}", "[]", "[1]"};
    for (size_t i = 0; i + 1 < std::size(ordered); i++) {
        // The result is exactly -1, 0 or 1 and not just some negative or positive number, so
        // callers may compare it with these values.
        EXPECT_EQ(qnif_compare(T(ordered[i]), T(ordered[i + 1])), -1) << ordered[i];
        EXPECT_EQ(qnif_compare(T(ordered[i + 1]), T(ordered[i])), 1) << ordered[i];
        EXPECT_EQ(qnif_compare(T(ordered[i]), T(ordered[i])), 0) << ordered[i];
    }
    EXPECT_EQ(qnif_compare(T("1"), T("1.0")), 0) << "not exact";
    // The two tuples are built separately, so this tests equal structure rather than the same term
    // word. The next line shows that an integer and a float stay distinct here, although
    // qnif_compare treats 1 and 1.0 as equal.
    EXPECT_TRUE(qnif_is_identical(T("{a, [1]}"), T("{a, [1]}")));
    EXPECT_FALSE(qnif_is_identical(T("1"), T("1.0")));
    Term t = T("{a, \"bc\"}");
    // This hash stays below 2^27 and takes no notice of the salt, while the internal hash does use
    // it. An unknown hash type gives 0.
    EXPECT_LT(qnif_hash(QMB_NIF_PHASH2, t, 1), 1u << 27);
    EXPECT_EQ(qnif_hash(QMB_NIF_PHASH2, t, 1), qnif_hash(QMB_NIF_PHASH2, t, 2)) << "the salt is ignored";
    EXPECT_NE(qnif_hash(QMB_NIF_INTERNAL_HASH, t, 1), qnif_hash(QMB_NIF_INTERNAL_HASH, t, 2));
    EXPECT_EQ(qnif_hash(3, t, 1), 0u);
}

TEST_F(NifTermTest, MapsFromArraysAndUpdates)
{
    // Flat (up to 32 keys) and hash maps: a repeated key refuses both.
    for (unsigned n : {0u, 3u, 32u, 33u, 200u}) {
        std::vector<Term> ks, vs;
        for (unsigned i = 0; i < n; i++) {
            ks.push_back(make_small(i));
            vs.push_back(make_small(i * 10));
        }
        Term map;
        ASSERT_TRUE(qnif_make_map_from_arrays(&env, ks.data(), vs.data(), n, &map)) << n;
        size_t size;
        ASSERT_TRUE(qnif_get_map_size(&env, map, &size));
        EXPECT_EQ(size, n);
        EXPECT_EQ(is_flatmap(map), n <= 32);
        for (unsigned i = 0; i < n; i++) {
            Term v;
            ASSERT_TRUE(qnif_get_map_value(&env, map, make_small(i), &v));
            EXPECT_EQ(v, make_small(i * 10));
        }
        // With two or more keys, the last is overwritten by the first, so n = 3 gives the keys 0,
        // 1, 0. With fewer there is no second key to repeat, and with none there is no ks[0].
        if (n > 1) {
            ks[n - 1] = ks[0];
            Term* htop = env.hp;
            EXPECT_FALSE(qnif_make_map_from_arrays(&env, ks.data(), vs.data(), n, &map)) << n;
            // A refused map must give its words back. The heap position is the same as before the
            // call, for flat and for hash maps.
            EXPECT_EQ(env.hp, htop) << "nothing built stays";
        }
    }
    Term m = qnif_make_new_map(&env), m2;
    expect_term(m, "#{}");
    ASSERT_TRUE(qnif_make_map_put(&env, m, am_true, make_small(1), &m2));
    expect_term(m2, "#{true => 1}");
    // Update only replaces the value of a key that is present, whereas put also adds new keys. The
    // refused update writes to m, which the next call fills again.
    EXPECT_FALSE(qnif_make_map_update(&env, m2, am_false, make_small(2), &m));
    ASSERT_TRUE(qnif_make_map_update(&env, m2, am_true, make_small(2), &m));
    expect_term(m, "#{true => 2}");
    ASSERT_TRUE(qnif_make_map_remove(&env, m, am_false, &m2));
    // Removing an absent key succeeds and returns the same term word, so nothing is copied. Only a
    // term that is not a map makes put and remove fail.
    EXPECT_EQ(m2, m) << "an absent key leaves the same map";
    ASSERT_TRUE(qnif_make_map_remove(&env, m, am_true, &m2));
    expect_term(m2, "#{}");
    EXPECT_FALSE(qnif_make_map_put(&env, NIL, am_true, am_true, &m2));
    EXPECT_FALSE(qnif_make_map_remove(&env, NIL, am_true, &m2));
}

TEST_F(NifTermTest, MapIteratorsWalkBothWays)
{
    // The sizes cover the empty map, flat maps up to their limit of 32 and hash maps from 33 on,
    // as the iterator has to walk both layouts.
    for (unsigned n : {0u, 1u, 5u, 32u, 33u, 300u}) {
        std::vector<Term> ks, vs;
        for (unsigned i = 0; i < n; i++) {
            ks.push_back(make_small(i));
            vs.push_back(make_small(i + 1000));
        }
        Term map;
        ASSERT_TRUE(qnif_make_map_from_arrays(&env, ks.data(), vs.data(), n, &map));
        QmbNifMapIterator it;
        ASSERT_TRUE(qnif_map_iterator_create(&env, map, &it, QMB_NIF_MAP_ITERATOR_FIRST));
        std::vector<Term> forward;
        Term k, v;
        // An iterator made with FIRST stands on the first entry. The loop ends when get_pair fails
        // at the tail, which for the empty map is at once.
        while (qnif_map_iterator_get_pair(&env, &it, &k, &v)) {
            // The tag bits cancel out in make_small(1000) - make_small(0), so adding the
            // difference to the key's word gives the word of key + 1000, which is the value stored
            // under that key.
            EXPECT_EQ(v, k + make_small(1000) - make_small(0));
            forward.push_back(k);
            qnif_map_iterator_next(&env, &it);
        }
        EXPECT_EQ(forward.size(), n);
        // The count alone would miss an entry that is visited twice in place of another. The set
        // drops duplicates and so exposes that.
        EXPECT_EQ(std::set<Term>(forward.begin(), forward.end()).size(), n);
        EXPECT_TRUE(qnif_map_iterator_is_tail(&env, &it));
        EXPECT_FALSE(qnif_map_iterator_next(&env, &it)) << "the tail stays the tail";
        EXPECT_TRUE(qnif_map_iterator_is_tail(&env, &it));
        // Back from the tail: every entry in reverse order, then the head.
        std::vector<Term> backward;
        // From the tail, the first step back lands on the last entry, and a step back from the
        // first entry reaches the head and returns false.
        while (qnif_map_iterator_prev(&env, &it)) {
            ASSERT_TRUE(qnif_map_iterator_get_pair(&env, &it, &k, &v));
            backward.push_back(k);
            // After two steps back the iterator stands on the second entry from the end. One step
            // forward must show the last entry again, and the step back restores the position, so
            // the outer loop neither skips nor repeats an entry. Maps with fewer than two entries
            // never get here.
            if (backward.size() == 2) {
                // A turn in the middle comes back to the same entries.
                ASSERT_TRUE(qnif_map_iterator_next(&env, &it));
                ASSERT_TRUE(qnif_map_iterator_get_pair(&env, &it, &k, &v));
                EXPECT_EQ(k, backward[0]);
                ASSERT_TRUE(qnif_map_iterator_prev(&env, &it));
            }
        }
        // The head lies before the first entry, so no pair can be read there.
        EXPECT_TRUE(qnif_map_iterator_is_head(&env, &it));
        EXPECT_FALSE(qnif_map_iterator_get_pair(&env, &it, &k, &v));
        EXPECT_EQ(std::vector<Term>(backward.rbegin(), backward.rend()), forward) << n;
        qnif_map_iterator_destroy(&env, &it);
        // LAST starts on the last entry itself and not on the tail behind it, so a pair can be
        // read without a step back first.
        ASSERT_TRUE(qnif_map_iterator_create(&env, map, &it, QMB_NIF_MAP_ITERATOR_LAST));
        if (n > 0) {
            ASSERT_TRUE(qnif_map_iterator_get_pair(&env, &it, &k, &v));
            EXPECT_EQ(k, forward.back());
        }
        qnif_map_iterator_destroy(&env, &it);
    }
    QmbNifMapIterator it;
    EXPECT_FALSE(qnif_map_iterator_create(&env, NIL, &it, QMB_NIF_MAP_ITERATOR_FIRST));
    EXPECT_FALSE(qnif_map_iterator_create(&env, T("#{}"), &it, 3));
}

TEST_F(NifTermTest, BinariesAndTheirHandles)
{
    // 64 bytes are copied onto the heap; 65 stay in the handle's Binary.
    for (size_t size : {0u, 64u, 65u, 1000u}) {
        QmbNifBinary bin;
        ASSERT_TRUE(qnif_alloc_binary(size, &bin));
        for (size_t i = 0; i < size; i++)
            bin.data[i] = (unsigned char)i;
        // The pointer is saved first, because making the term clears bin.ref_bin and the check
        // below needs to know which Binary it was.
        Binary* b = (Binary*)bin.ref_bin;
        Term t = qnif_make_binary(&env, &bin);
        EXPECT_EQ(bin.ref_bin, nullptr) << "the term took the reference";
        ASSERT_TRUE(qnif_is_binary(&env, t));
        EXPECT_EQ(is_heap_bits(t), size <= 64) << size;
        if (size > 64) {
            // A large binary is not copied: the term reaches the very same Binary through its
            // BinRef.
            EXPECT_EQ(((BinRef*)ptr_val(sub_bits_val(t)->orig))->val, b);
        }
        QmbNifBinary seen;
        ASSERT_TRUE(qnif_inspect_binary(&env, t, &seen));
        ASSERT_EQ(seen.size, size);
        // An inspected binary is only a view. Its null ref_bin says that it owns nothing, so seen
        // and tail are not released.
        EXPECT_EQ(seen.ref_bin, nullptr);
        for (size_t i = 0; i < size; i++)
            ASSERT_EQ(seen.data[i], (unsigned char)i);
        // A sub-binary of the last bytes shares them.
        if (size > 2) {
            // The sub-binary starts at size - 2, so tail.data[1] is the last byte of the whole.
            // For 1000 bytes that is 999 cut to one byte, 231.
            Term sub = qnif_make_sub_binary(&env, t, size - 2, 2);
            QmbNifBinary tail;
            ASSERT_TRUE(qnif_inspect_binary(&env, sub, &tail));
            EXPECT_EQ(tail.size, 2u);
            EXPECT_EQ(tail.data[1], (unsigned char)(size - 1));
        }
    }
    // A view that does not start on a byte boundary is copied.
    Term odd = T("<<1, 2, 3>>@3");
    QmbNifBinary seen;
    ASSERT_TRUE(qnif_inspect_binary(&env, odd, &seen));
    EXPECT_EQ(seen.size, 3u);
    EXPECT_EQ(seen.data[2], 3);
    // Three bits do not make up whole bytes, so such a term is a bitstring but not a binary.
    EXPECT_FALSE(qnif_inspect_binary(&env, T("<<1:3>>"), &seen));
    EXPECT_FALSE(qnif_is_binary(&env, T("<<1:3>>")));
    // I/O lists are flattened; [] is empty with a data pointer.
    ASSERT_TRUE(qnif_inspect_iolist_as_binary(&env, T("[1, <<2, 3>>, [4]]"), &seen));
    EXPECT_EQ(std::string((char*)seen.data, seen.size), std::string("\1\2\3\4"));
    ASSERT_TRUE(qnif_inspect_iolist_as_binary(&env, NIL, &seen));
    EXPECT_EQ(seen.size, 0u);
    EXPECT_NE(seen.data, nullptr);
    // Neither an integer in tail position nor an element above 255 can be turned into bytes.
    EXPECT_FALSE(qnif_inspect_iolist_as_binary(&env, T("[1 | 2]"), &seen));
    EXPECT_FALSE(qnif_inspect_iolist_as_binary(&env, T("[256]"), &seen));

    // Reallocation keeps the bytes; an inspected binary gets a Binary of its own.
    QmbNifBinary bin;
    ASSERT_TRUE(qnif_alloc_binary(4, &bin));
    memcpy(bin.data, "abcd", 4);
    ASSERT_TRUE(qnif_realloc_binary(&bin, 100));
    EXPECT_EQ(memcmp(bin.data, "abcd", 4), 0);
    // This binary never became a term, so the reference still belongs to the handle and has to be
    // released here.
    qnif_release_binary(&bin);
    ASSERT_TRUE(qnif_inspect_binary(&env, T("<<\"xyz\">>"), &seen));
    // seen starts as a view of the term's bytes. Resizing moves the first two into storage that
    // the handle owns, and from then on it needs the release below.
    ASSERT_TRUE(qnif_realloc_binary(&seen, 2));
    ASSERT_NE(seen.ref_bin, nullptr);
    EXPECT_EQ(memcmp(seen.data, "xy", 2), 0);
    qnif_release_binary(&seen);
    EXPECT_FALSE(qnif_alloc_binary((size_t)1 << 61, &bin));

    Term t;
    // The term exists before its contents do: the returned pointer is where the three bytes are
    // written.
    unsigned char* data = qnif_make_new_binary(&env, 3, &t);
    memcpy(data, "pqr", 3);
    expect_term(t, "<<\"pqr\">>");
}

TEST_F(NifTermTest, ExternalFormatRoundTrip)
{
    for (const char* text : {"foo", "7", "{a, [1, 2.5], <<\"x\">>, #{k => v}}", "123456789012345678901234567890"}) {
        Term t = T(text);
        QmbNifBinary bin;
        ASSERT_TRUE(qnif_term_to_binary(&env, t, &bin)) << text;
        Term back;
        // The result is the number of bytes consumed, and 0 means that decoding failed. The plain
        // and the safe mode both consume the whole buffer, since every atom in these terms already
        // exists.
        EXPECT_EQ(qnif_binary_to_term(&env, bin.data, bin.size, &back, 0), bin.size) << text;
        EXPECT_TRUE(qrts_eq(back, t)) << text;
        EXPECT_EQ(qnif_binary_to_term(&env, bin.data, bin.size, &back, QMB_NIF_BIN2TERM_SAFE), bin.size);
        EXPECT_EQ(qnif_binary_to_term(&env, bin.data, bin.size, &back, 1), 0u) << "unknown options";
        EXPECT_EQ(qnif_binary_to_term(&env, bin.data, bin.size - 1, &back, 0), 0u) << "cut short";
        qnif_release_binary(&bin);
    }
    // Safe mode refuses an atom that does not exist: 131, 119 (small UTF-8 atom), length 12.
    const unsigned char unknown[] = {131, 119, 12, 'n', 'o', 't', '_', 'a', 'n', '_', 'a', 't', 'o', 'm', 'Z'};
    // NIL marks the argument as unwritten, so the last check can show that a refused decode leaves
    // it alone.
    Term back = NIL;
    EXPECT_EQ(qnif_binary_to_term(&env, unknown, sizeof unknown, &back, QMB_NIF_BIN2TERM_SAFE), 0u);
    EXPECT_EQ(back, NIL);
}

TEST_F(NifTermTest, CopiesReferencesAndUniqueIntegers)
{
    Term src = T("{a, [1, 2], <<\"bin\">>}");
    qnif_environment_t* other = qnif_alloc_env();
    Term copy = qnif_make_copy(other, src);
    EXPECT_TRUE(qrts_eq(copy, src));
    // The copy has the same value but is another term, as it must not point into the first
    // environment.
    EXPECT_NE(copy, src);
    Term back = qnif_make_copy(&env, copy);
    // copy lives in the freed environment and may not be used from here on. That is why back was
    // made beforehand.
    qnif_free_env(other);
    EXPECT_TRUE(qrts_eq(back, src)) << "the copy outlives the other environment";

    Term r1 = qnif_make_ref(&env), r2 = qnif_make_ref(&env);
    EXPECT_TRUE(qnif_is_ref(&env, r1));
    EXPECT_FALSE(qrts_eq(r1, r2));
    Term u1 = qnif_make_unique_integer(&env, QMB_NIF_UNIQUE_POSITIVE | QMB_NIF_UNIQUE_MONOTONIC);
    Term u2 = qnif_make_unique_integer(&env, QMB_NIF_UNIQUE_POSITIVE | QMB_NIF_UNIQUE_MONOTONIC);
    // Monotonic integers grow in the order they are asked for, and with the positive flag even the
    // first is above 0.
    EXPECT_EQ(qnif_compare(u1, u2), -1) << "monotonic";
    EXPECT_EQ(qnif_compare(make_small(0), u1), -1) << "positive";
    EXPECT_TRUE(qnif_is_exception(&env, qnif_cpu_time(&env)));
}

// Process-independent environments build every term in heap fragments of
// their own, which clearing releases.
TEST(NifIndependentEnv, BuildsInFragmentsAndClears)
{
    // There is no fixture here, so the term tables are set up by the test itself.
    test_terms_init();
    qnif_environment_t* env = qnif_alloc_env();
    QmbNifPid self;
    EXPECT_EQ(env->proc->id, QRTS_NIF_INVALID_PID);
    EXPECT_TRUE(qrts_nif_env_is_independent(env));
    qnif_clear_env(env);  // a fresh environment: nothing to do
    EXPECT_EQ(env->proc->heap_frags, nullptr);
    Term cell = qnif_make_list_cell(env, make_small(1), NIL);
    ASSERT_NE(env->proc->heap_frags, nullptr) << "even one cell takes a fragment";
    // The environment builds in the newest fragment of its own process structure.
    EXPECT_TRUE(env->heap_frag == env->proc->heap_frags);
    QmbNifBinary bin;
    // 1000 bytes are too many for a heap binary, so this one puts an entry on the off-heap list,
    // and clearing has something to release there too.
    ASSERT_TRUE(qnif_alloc_binary(1000, &bin));
    Term big = qnif_make_binary(env, &bin);
    Term tuple = qnif_make_tuple(env, 2, cell, big);
    EXPECT_EQ(qnif_term_type(env, tuple), QMB_NIF_TERM_TYPE_TUPLE);
    EXPECT_EQ(env->proc->off_heap.first != nullptr, true);
    // Clearing ends the life of cell, big and tuple together. The environment itself remains and
    // can build new terms.
    qnif_clear_env(env);
    EXPECT_EQ(env->proc->heap_frags, nullptr);
    EXPECT_EQ(env->proc->off_heap.first, nullptr);
    // Usable again after clearing; the pid word is the invalid pid.
    EXPECT_TRUE(qnif_get_local_pid(env, env->proc->id, &self)) << "it has the local pid tag";
    Term again = qnif_make_tuple(env, 1, am_true);
    EXPECT_EQ(qnif_term_type(env, again), QMB_NIF_TERM_TYPE_TUPLE);
    qnif_free_env(env);
}

// A call on behalf of a process leaves nothing of what it built: the
// process's heap top, fragments and off-heap list are as before.
TEST(NifCallFunction, ReleasesWhatTheCallBuilt)
{
    test_terms_init();
    TestProcess tp(64);  // small: the binary and the list go to fragments
    process* p = &tp.p;
    // The lambda captures nothing, so it converts to the plain function pointer that fn needs. Its
    // argument selects how it ends: am_error raises, and anything else returns argc.
    auto build = [](qnif_environment_t* env, int argc, const QmbNifTerm argv[]) -> QmbNifTerm {
        QmbNifBinary bin;
        if (!qnif_alloc_binary(500, &bin))
            return qnif_make_badarg(env);
        Term b = qnif_make_binary(env, &bin);
        // One hundred cells take 200 words, more than the whole 64-word heap, so the list cannot
        // fit there.
        std::vector<Term> cells(100, b);
        (void)qnif_make_list_from_array(env, cells.data(), (unsigned)cells.size());
        if (argv[0] == am_error)
            return qnif_raise_exception(env, am_error);
        return qnif_make_int(env, argc);
    };
    const QmbNifFunc fn = {"build", 1, build, 0};
    Term* htop = p->htop;
    // Both endings are run with a process and with a null one. Cleaning up after a raise must be
    // as complete as after a normal return.
    for (Term arg : {am_ok, am_error}) {
        for (process* on : {p, (process*)nullptr}) {
            Term result = qrts_nif_call_function(on, nullptr, nullptr, &fn, 1, &arg);
            // What the call built is gone by now, so the result has to be an immediate: the small
            // 1 from argc, or the non-value after a raise.
            EXPECT_EQ(result, arg == am_ok ? make_small(1) : THE_NON_VALUE);
            EXPECT_EQ(p->htop, htop);
            EXPECT_EQ(p->heap_frags, nullptr);
            EXPECT_EQ(p->off_heap.first, nullptr);
        }
    }
}

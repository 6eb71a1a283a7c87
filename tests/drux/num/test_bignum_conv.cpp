// Conversions of integers to and from text, bytes, doubles and machine
// words, checked against GMP where it has the same operation.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "drux/bits/qrts_bits.h"
#include "drux/num/qrts_big.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_heap_factory.h"
#include "tests/support/bignum_gmp.h"
#include "tests/support/term_support.h"

namespace {

Term big(TermArena& a, const char* text, int base = 10) { return mpz_to_big(a, Mpz(text, base)); }

Mpz pow_ui(unsigned long base, unsigned long e)
{
    Mpz z;
    mpz_ui_pow_ui(z, base, e);
    return z;
}

// The most digits L with base^L <= 2^59, worked out independently of the
// code under test.
unsigned small_digits(int base)
{
    unsigned l = 0;
    for (unsigned __int128 p = base; p <= (unsigned __int128)1 << 59; p *= base)
        l++;
    return l;
}

std::string list_text(Term list)
{
    std::string s;
    for (; is_list(list); list = CDR(list_val(list)))
        s += (char)signed_val(CAR(list_val(list)));
    EXPECT_TRUE(is_nil(list));
    return s;
}

// Text to integer the way the library's general conversion composes it from
// the pieces here: chunks of at most L digits parsed as smalls and folded in
// with big_mul_add.
Mpz parse_with_mul_add(const std::string& text, int base)
{
    TermArena a;
    const unsigned l = small_digits(base);
    size_t pos = text[0] == '-' ? 1 : 0;
    size_t take = (text.size() - pos) % l ? (text.size() - pos) % l : l;
    Term acc = small_to_big(0, a.alloc(BIG_UINT_HEAP_SIZE));
    for (; pos < text.size(); pos += take, take = l) {
        Sint chunk = -1;
        EXPECT_EQ(qrts_bytes_to_small((const byte*)text.data() + pos, take, base, &chunk), QRTS_INT_PARSE_OK)
            << text.substr(pos, take);
        Sint scale = 1;
        for (size_t i = 0; i < take; i++)
            scale *= base;
        Term m = small_to_big(scale, a.alloc(BIG_UINT_HEAP_SIZE));
        Term c = small_to_big(chunk, a.alloc(BIG_UINT_HEAP_SIZE));
        Term r = big_mul_add(acc, m, c, a.alloc(big_mul_add_need(big_arity(acc), 1, 1)));
        EXPECT_TRUE(is_canonical_integer(r));
        acc = is_small(r) ? small_to_big(signed_val(r), a.alloc(BIG_UINT_HEAP_SIZE)) : r;
    }
    Mpz z = integer_value(acc);
    if (text[0] == '-')
        mpz_neg(z, z);
    return z;
}

// Every text writer against GMP's upper-case text, each in an area of
// exactly the size the estimate (or the text length) gives.
void check_text(const Mpz& z, int base)
{
    TermArena a;
    Term x = mpz_to_big(a, z);
    const std::string want = z.str(-base);
    SCOPED_TRACE(testing::Message() << "base " << base << ": " << want);

    Uint estimate = big_integer_estimate(x, base);
    ASSERT_GE(estimate, want.size() + 1);

    std::unique_ptr<char[]> buf(new char[estimate]);
    char* s = qrts_big_to_string(x, base, buf.get(), estimate);
    EXPECT_EQ(std::string(s), want);
    EXPECT_EQ(s + want.size(), buf.get() + estimate - 1);

    std::unique_ptr<char[]> bytes(new char[estimate]);
    Uint n = qrts_big_to_binary_bytes(x, base, bytes.get(), estimate);
    ASSERT_EQ(n, want.size());
    EXPECT_EQ(std::string(bytes.get() + estimate - n, n), want);

    Term* hp = a.alloc(2 * want.size());
    Term* start = hp;
    Term list = qrts_big_to_list(x, base, &hp);
    EXPECT_EQ(hp, start + 2 * want.size());
    EXPECT_EQ(list_text(list), want);
}

TEST(BignumText, EveryBaseBothWays)
{
    RandomInts rnd(21);
    for (int base = 2; base <= 36; base++) {
        std::vector<Mpz> values;
        // Around powers of the base: the text is made in chunks of k digits.
        unsigned k = (unsigned)(63 / std::log2(base)) - 1;
        for (unsigned e : {k, k + 1, 2 * k, 3 * k - 1}) {
            for (int d : {-1, 0, 1}) {
                Mpz v = pow_ui(base, e);
                if (d < 0)
                    mpz_sub_ui(v, v, 1);
                else
                    mpz_add_ui(v, v, d);
                values.push_back(v);
            }
        }
        values.push_back(Mpz("0"));
        values.push_back(Mpz("-18446744073709551615"));
        for (Uint n : {1u, 2u, 3u, 9u, 40u, 104u})  // up to about 2000 decimal digits
            values.push_back(rnd.digits(n));
        for (Mpz& v : values) {
            if (rnd.below(2))
                mpz_neg(v, v);
            check_text(v, base);
            std::string text = v.str(-base);
            EXPECT_EQ(mpz_cmp(parse_with_mul_add(text, base), v), 0) << text;
            for (char& c : text)
                c = (char)tolower((unsigned char)c);
            EXPECT_EQ(mpz_cmp(parse_with_mul_add(text, base), v), 0) << text;
        }
    }
}

// Long numbers are split by powers base^(k 2^i) and each part written
// alone, the lower one padded with zeros to its full width: numbers next to
// those powers, and numbers whose lower parts are all zeros or start with
// zeros, lose no digit.
TEST(BignumText, SplitPartsKeepTheirZeros)
{
    RandomInts rnd(22);
    for (int base : {3, 10, 36}) {
        unsigned k = (unsigned)(63 / std::log2(base)) - 1;
        for (unsigned i : {5u, 6u, 8u}) {
            Mpz p = pow_ui(base, k << i);
            std::vector<Mpz> values;
            for (int d : {-1, 0, 1}) {
                Mpz v;
                if (d < 0)
                    mpz_sub_ui(v, p, 1);
                else
                    mpz_add_ui(v, p, d);
                values.push_back(v);
            }
            // p times a power of the base plus one: zeros in the middle.
            Mpz v = pow_ui(base, k * 3 + 1);
            mpz_mul(v, v, p);
            mpz_add_ui(v, v, 1);
            values.push_back(v);
            // A random number times p: the lower part is all zeros.
            Mpz r = rnd.digits(20);
            mpz_mul(r, r, p);
            values.push_back(r);
            for (Mpz& value : values) {
                check_text(value, base);
                mpz_neg(value, value);
                check_text(value, base);
            }
        }
        for (Uint n : {31u, 32u, 33u, 200u, 1100u})
            check_text(rnd.digits(n), base);
    }
}

TEST(BignumText, MinusTwoToThe64)
{
    TermArena a;
    Term x = big(a, "-18446744073709551616");
    char buf[64];
    EXPECT_STREQ(qrts_big_to_string(x, 16, buf, sizeof buf), "-10000000000000000");
    EXPECT_STREQ(qrts_big_to_string(x, 10, buf, sizeof buf), "-18446744073709551616");
}

// Powers of the base whose length the estimate would miss by one with a
// base-2 logarithm rounded up (10^643 has 644 digits in 2136 bits, and
// 2136 / 3.32193 is just below 643): the estimate must cover them all the
// same, in both signs.
TEST(BignumText, EstimateCoversTheText)
{
    const unsigned cases[][2] = {
        {5, 643},  {9, 818},   {10, 643},  {10, 1140}, {13, 5458}, {18, 818}, {19, 1327},
        {20, 643}, {21, 729},  {25, 570},  {26, 5458}, {27, 767},  {31, 131}, {36, 818},
    };
    for (auto& c : cases) {
        Mpz p = pow_ui(c[0], c[1]);
        check_text(p, (int)c[0]);
        Mpz n;
        mpz_neg(n, p);
        check_text(n, (int)c[0]);
    }
    for (int base = 2; base <= 36; base++) {
        for (unsigned bits : {60u, 64u, 65u, 128u, 1000u, 4096u}) {
            Mpz all_ones;
            mpz_ui_pow_ui(all_ones, 2, bits);
            mpz_sub_ui(all_ones, all_ones, 1);
            check_text(all_ones, base);
        }
    }
}

// Power-of-two bases write each character from a fixed group of bits, in
// one pass: at the largest bignum, a random value and a lone top bit (whose
// leading character is a partial group in bases 8, 16 and 32) come out as
// GMP writes them.
TEST(BignumText, PowerOfTwoBasesAtTheLargestSize)
{
    RandomInts rnd(65535);
    Mpz top_bit;
    mpz_setbit(top_bit, BIG_DIGIT_BITS * BIG_MAX_DIGITS - 1);
    for (int base : {2, 4, 8, 16, 32}) {
        Mpz random = rnd.bits(BIG_DIGIT_BITS * BIG_MAX_DIGITS, false);
        mpz_setbit(random, BIG_DIGIT_BITS * BIG_MAX_DIGITS - 1 - rnd.below(BIG_DIGIT_BITS));
        if (rnd.below(2))
            mpz_neg(random, random);
        check_text(random, base);
        check_text(top_bit, base);
    }
}

struct BytesCase {
    const char* text;
    int base;
    QrtsIntParse outcome;
    Sint value;
};

TEST(BignumText, ParseBytesToSmall)
{
    const BytesCase cases[] = {
        {"-000", 10, QRTS_INT_PARSE_OK, 0},
        {"+", 10, QRTS_INT_PARSE_BADARG, 0},
        {"-", 10, QRTS_INT_PARSE_BADARG, 0},
        {"", 10, QRTS_INT_PARSE_BADARG, 0},
        {"1a", 16, QRTS_INT_PARSE_OK, 26},
        {"1A", 16, QRTS_INT_PARSE_OK, 26},
        {"1a", 10, QRTS_INT_PARSE_BADARG, 0},
        {"123456789012345678x", 10, QRTS_INT_PARSE_BIG, 0},
        {"99999999999999999", 10, QRTS_INT_PARSE_OK, 99999999999999999},
        {"-99999999999999999", 10, QRTS_INT_PARSE_OK, -99999999999999999},
        {"00000000000000000000099", 10, QRTS_INT_PARSE_OK, 99},
        {"12 ", 10, QRTS_INT_PARSE_BADARG, 0},
        {"0x1", 16, QRTS_INT_PARSE_BADARG, 0},
        {"zZ", 36, QRTS_INT_PARSE_OK, 1295},
        {"2", 2, QRTS_INT_PARSE_BADARG, 0},
        {"+777", 8, QRTS_INT_PARSE_OK, 511},
        {"g", 16, QRTS_INT_PARSE_BADARG, 0},
    };
    for (const BytesCase& c : cases) {
        Sint v = 0;
        EXPECT_EQ(qrts_bytes_to_small((const byte*)c.text, strlen(c.text), c.base, &v), c.outcome)
            << c.text << " base " << c.base;
        if (c.outcome == QRTS_INT_PARSE_OK) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    // L significant digits always fit a small; one more is left to the
    // general conversion, leading zeros not counted.
    for (int base = 2; base <= 36; base++) {
        unsigned l = small_digits(base);
        const char top = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[base - 1];
        std::string digits = "-000" + std::string(l, top);
        Sint v = 0;
        ASSERT_EQ(qrts_bytes_to_small((const byte*)digits.data(), digits.size(), base, &v), QRTS_INT_PARSE_OK);
        Mpz want = pow_ui(base, l);
        mpz_sub_ui(want, want, 1);
        mpz_neg(want, want);
        EXPECT_EQ(mpz_cmp_si(want.get(), v), 0) << digits;
        digits += top;
        EXPECT_EQ(qrts_bytes_to_small((const byte*)digits.data(), digits.size(), base, &v), QRTS_INT_PARSE_BIG);
    }
}

// A list of the characters of text ending in tail.
Term make_char_list(TermArena& a, const char* text, Term tail = NIL)
{
    size_t n = strlen(text);
    if (n == 0)
        return tail;
    Term* hp = a.alloc(2 * n);
    Term list = tail;
    for (size_t i = n; i-- > 0;)
        list = CONS(hp + 2 * i, make_small((byte)text[i]), list);
    return list;
}

TEST(BignumText, ParseListToSmall)
{
    const Term some_atom = make_atom(7);
    struct Case {
        const char* text;
        Term tail;
        Term base;
        QrtsIntParse outcome;
        Sint value;
        size_t rest_at;  // the rest starts at this character (or is the tail)
    };
    const Case cases[] = {
        {"12ab", NIL, make_small(10), QRTS_INT_PARSE_OK, 12, 2},
        {"0x", NIL, make_small(10), QRTS_INT_PARSE_OK, 0, 1},
        {"000", NIL, make_small(10), QRTS_INT_PARSE_OK, 0, 3},
        {"+0", NIL, make_small(10), QRTS_INT_PARSE_OK, 0, 2},
        {"-12", NIL, make_small(10), QRTS_INT_PARSE_OK, -12, 3},
        {"-0012-", NIL, make_small(10), QRTS_INT_PARSE_OK, -12, 5},
        {"ff", NIL, make_small(16), QRTS_INT_PARSE_OK, 255, 2},
        {"12", some_atom, make_small(10), QRTS_INT_PARSE_OK, 12, 2},
        {"x", NIL, make_small(10), QRTS_INT_PARSE_NO_INTEGER, 0, 0},
        {"-", NIL, make_small(10), QRTS_INT_PARSE_NO_INTEGER, 0, 0},
        {"-x", NIL, make_small(10), QRTS_INT_PARSE_NO_INTEGER, 0, 0},
        {"", NIL, make_small(99), QRTS_INT_PARSE_NO_INTEGER, 0, 0},
        {"", some_atom, make_small(10), QRTS_INT_PARSE_NOT_A_LIST, 0, 0},
        {"12", NIL, make_small(37), QRTS_INT_PARSE_BADARG, 0, 0},
        {"12", NIL, make_small(1), QRTS_INT_PARSE_BADARG, 0, 0},
        {"12", NIL, some_atom, QRTS_INT_PARSE_BADARG, 0, 0},
        {"123456789012345678", NIL, make_small(10), QRTS_INT_PARSE_BIG, 0, 0},
        {"12345678901234567x", NIL, make_small(10), QRTS_INT_PARSE_OK, 12345678901234567, 17},
    };
    for (const Case& c : cases) {
        TermArena a;
        Term list = make_char_list(a, c.text, c.tail);
        Sint v = -1;
        Term rest = THE_NON_VALUE;
        SCOPED_TRACE(testing::Message() << '"' << c.text << "\" base " << std::hex << c.base);
        ASSERT_EQ(qrts_list_to_small(list, c.base, &v, &rest), c.outcome);
        if (c.outcome != QRTS_INT_PARSE_OK)
            continue;
        EXPECT_EQ(v, c.value);
        Term want_rest = list;
        for (size_t i = 0; i < c.rest_at; i++)
            want_rest = CDR(list_val(want_rest));
        EXPECT_EQ(rest, want_rest);
    }

    // Only a small whose value is the character code is a digit.
    TermArena a;
    Term* hp = a.alloc(4);
    Term list = CONS(hp, make_small('1'), CONS(hp + 2, make_small('2' + 256), NIL));
    Sint v;
    Term rest;
    ASSERT_EQ(qrts_list_to_small(list, make_small(10), &v, &rest), QRTS_INT_PARSE_OK);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(rest, make_list(hp + 2));
}

// The built-in functions around the parsing cores: argument checks, text
// that starts inside a byte, and the {Integer, Rest} tuple on the heap.
TEST(BignumText, ParseBuiltInFunctions)
{
    TestProcess tp(400);
    process* p = &tp.p;
    auto binary = [p](const char* text) {
        return qrts_new_binary_from_data(p, strlen(text), (const byte*)text);
    };
    struct Case {
        Term bin;
        Term base;
        Term want;
    };
    const Case cases[] = {
        {binary("-000"), make_small(10), make_small(0)},
        {binary("+"), make_small(10), am_badarg},
        {binary(""), make_small(10), am_badarg},
        {binary("1a"), make_small(16), make_small(26)},
        {binary("1a"), make_small(10), am_badarg},
        {binary("123456789012345678x"), make_small(10), am_big},
        {binary("-99"), make_small(37), am_badarg},
        {binary("99"), am_big, am_badarg},
        {qrts_make_sub_bitstring(p, binary("12"), 0, 12), make_small(10), am_badarg},
        {make_small(12), make_small(10), am_badarg},
    };
    for (const Case& c : cases) {
        Term args[2] = {c.bin, c.base};
        EXPECT_EQ(qrts_internal_binary_to_integer_2(p, args), c.want) << std::hex << c.want;
    }

    // "-123" starting 4 bits into its first byte.
    byte shifted[5] = {};
    qrts_copy_bits_fwd((const byte*)"-123", 0, shifted, 4, 32);
    Term whole = qrts_new_binary_from_data(p, sizeof shifted, shifted);
    Term args[2] = {qrts_make_sub_bitstring(p, whole, 4, 32), make_small(10)};
    EXPECT_EQ(qrts_internal_binary_to_integer_2(p, args), make_small(-123));

    TermArena a;
    Term list = make_char_list(a, "12ab");
    Term largs[2] = {list, make_small(10)};
    Term* before = p->htop;
    Term t = qrts_internal_list_to_integer_2(p, largs);
    ASSERT_TRUE(is_tuple_arity(t, 2));
    EXPECT_EQ(p->htop - before, 3);
    EXPECT_EQ(tuple_val(t)[1], make_small(12));
    EXPECT_EQ(tuple_val(t)[2], CDR(list_val(CDR(list_val(list)))));
    const Term outcomes[][3] = {
        {NIL, make_small(99), am_no_integer},
        {make_atom(5), make_small(10), am_not_a_list},
        {make_char_list(a, "12"), make_small(1), am_badarg},
        {make_char_list(a, "x"), make_small(10), am_no_integer},
        {make_char_list(a, "123456789012345678"), make_small(10), am_big},
    };
    for (auto& o : outcomes) {
        Term oargs[2] = {o[0], o[1]};
        EXPECT_EQ(qrts_internal_list_to_integer_2(p, oargs), o[2]);
    }
}

TEST(BignumWords, MakeInteger)
{
    TestProcess tp(8);
    process* p = &tp.p;
    EXPECT_EQ(qrts_make_integer((Uint)MAX_SMALL, p), make_small(MAX_SMALL));
    EXPECT_EQ(p->htop, p->heap);
    Term t = qrts_make_integer((Uint)1 << 59, p);
    EXPECT_EQ(boxed_val(t), p->heap);
    EXPECT_EQ(p->heap[0], 0x48u);
    EXPECT_EQ(p->heap[1], (Uint)1 << 59);
    EXPECT_EQ(p->htop, p->heap + 2);

    // No room left below the stack: the words come from a heap fragment.
    p->htop = p->stop - QRTS_HEAP_TOP_RESERVE - 1;
    t = qrts_make_integer(~(Uint)0, p);
    ASSERT_NE(p->heap_frags, nullptr);
    EXPECT_EQ(boxed_val(t), p->heap_frags->mem);
    EXPECT_EQ(p->heap_frag_words, 2u);
    EXPECT_EQ(big_digits(t)[0], ~(Uint)0);

    Term buffer[2];
    OffHeap off_heap = {};
    QrtsHeapFactory factory;
    qrts_factory_static_init(&factory, buffer, 2, &off_heap);
    EXPECT_EQ(qrts_make_integer_fact(5, &factory), make_small(5));
    t = qrts_make_integer_fact((Uint)1 << 63, &factory);
    EXPECT_EQ(boxed_val(t), buffer);
    EXPECT_EQ(factory.hp, buffer + 2);
    EXPECT_EQ(buffer[1], (Uint)1 << 63);
}

TEST(BignumWords, FromWords)
{
    Term hp[8];
    Term t = uint_to_big(~(Uint)0, hp);
    EXPECT_EQ(hp[0], 0x48u);
    EXPECT_EQ(big_digits(t)[0], ~(Uint)0);
    t = small_to_big(-5, hp);
    EXPECT_EQ(hp[0], 0x4Cu);
    EXPECT_EQ(big_digits(t)[0], 5u);
    t = small_to_big(MIN_SMALL, hp);
    EXPECT_EQ(big_digits(t)[0], (Uint)1 << 59);

    Term* p = hp;
    t = qrts_sint64_to_big(INT64_MIN, &p);
    EXPECT_EQ(p, hp + 2);
    EXPECT_EQ(hp[0], 0x4Cu);
    EXPECT_EQ(hp[1], (Uint)1 << 63);
    t = qrts_uint64_to_big(7, &p);
    EXPECT_EQ(p, hp + 4);
    EXPECT_EQ(hp[2], 0x48u);

    const Uint64 values[] = {1, 0, 9, 0, 0};
    p = hp;
    t = qrts_uint64_array_to_big(&p, 1, 5, values);
    EXPECT_EQ(hp[0], 0xCCu);  // three digits, negative
    EXPECT_EQ(p, hp + 4);
    EXPECT_EQ(mpz_cmp(integer_value(t), Mpz("-900000000000000000000000000000001", 16)), 0);
}

TEST(BignumWords, ToWords)
{
    TermArena a;
    const Term two_digits = big(a, "18446744073709551616");
    const Term one_digit = big(a, "18446744073709551615");
    const Term neg_one_digit = big(a, "-9223372036854775808");
    const Term neg_too_big = big(a, "-9223372036854775809");
    const Term pos_2p63 = big(a, "9223372036854775808");
    const Term atom = make_atom(3);

    struct UintCase {
        Term t;
        int ok;
        Uint value;  // or the failure code
    };
    const UintCase uint_cases[] = {
        {make_small(0), 1, 0},
        {make_small(MAX_SMALL), 1, (Uint)MAX_SMALL},
        {make_small(-1), 0, QRTS_FREASON_BADARG},
        {one_digit, 1, ~(Uint)0},
        {two_digits, 0, QRTS_FREASON_SYSTEM_LIMIT},
        {neg_one_digit, 0, QRTS_FREASON_BADARG},
        {atom, 0, QRTS_FREASON_BADARG},
    };
    for (const UintCase& c : uint_cases) {
        Uint v = 12345;
        EXPECT_EQ(term_to_Uint(c.t, &v), c.ok) << std::hex << c.t;
        EXPECT_EQ(v, c.value) << std::hex << c.t;
        EXPECT_EQ(big_to_uint32(c.t), c.ok ? (Uint32)c.value : 0u);
    }

    const UintCase mask_cases[] = {
        {make_small(5), 1, 5},
        {two_digits, 1, 0},
        {big(a, "36893488147419103233"), 1, 1},  // 2^65 + 1
        {make_small(-5), 0, QRTS_FREASON_BADARG},
        {neg_one_digit, 0, QRTS_FREASON_BADARG},
        {NIL, 0, QRTS_FREASON_BADARG},
    };
    for (const UintCase& c : mask_cases) {
        Uint v = 12345;
        EXPECT_EQ(term_to_Uint_mask(c.t, &v), c.ok) << std::hex << c.t;
        EXPECT_EQ(v, c.value) << std::hex << c.t;
    }

    Uint32 u32 = 0;
    EXPECT_EQ(term_to_Uint32(make_small(((Sint)1 << 40) + 3), &u32), 1);
    EXPECT_EQ(u32, 3u);
    EXPECT_EQ(term_to_Uint32(make_small(-3), &u32), 0);
    EXPECT_EQ(u32, (Uint32)QRTS_FREASON_BADARG);
    EXPECT_EQ(term_to_Uint32(one_digit, &u32), 0);

    struct SintCase {
        Term t;
        int ok;
        Sint value;
    };
    const SintCase sint_cases[] = {
        {make_small(MIN_SMALL), 1, MIN_SMALL},
        {neg_one_digit, 1, INT64_MIN},
        {neg_too_big, 0, 0},
        {big(a, "9223372036854775807"), 1, INT64_MAX},
        {pos_2p63, 0, 0},
        {two_digits, 0, 0},
        {atom, 0, 0},
    };
    for (const SintCase& c : sint_cases) {
        Sint v = 777;
        EXPECT_EQ(term_to_Sint(c.t, &v), c.ok) << std::hex << c.t;
        EXPECT_EQ(v, c.ok ? c.value : 777) << std::hex << c.t;
    }

    EXPECT_EQ(term_equals_2pow32(make_small((Sint)1 << 32)), 1);
    EXPECT_EQ(term_equals_2pow32(make_small(((Sint)1 << 32) + 1)), 0);
    EXPECT_EQ(term_equals_2pow32(two_digits), 0);
}

TEST(BignumDoubles, ToDouble)
{
    TermArena a;
    Mpz z = pow_ui(2, 1023);
    double d = 0;
    ASSERT_EQ(big_to_double(mpz_to_big(a, z), &d), 0);
    EXPECT_EQ(d, std::ldexp(1.0, 1023));
    // The largest double fits; 2^1024 (17 digits) does not.
    mpz_set_d(z, std::numeric_limits<double>::max());
    ASSERT_EQ(big_to_double(mpz_to_big(a, z), &d), 0);
    EXPECT_EQ(d, std::numeric_limits<double>::max());
    d = 1.5;
    mpz_ui_pow_ui(z, 2, 1024);
    mpz_neg(z, z);
    EXPECT_EQ(big_to_double(mpz_to_big(a, z), &d), -1);
    EXPECT_EQ(d, 1.5);

    // Values a double holds exactly come out exactly.
    RandomInts rnd(22);
    for (int i = 0; i < 300; i++) {
        Mpz m = rnd.bits(1 + rnd.below(53));
        if (mpz_sgn(m.get()) == 0)
            mpz_set_ui(m, 1);
        mpz_mul_2exp(m, m, 60 + rnd.below(1024 - 60 - 53));
        ASSERT_EQ(big_to_double(mpz_to_big(a, m), &d), 0);
        EXPECT_EQ(d, mpz_get_d(m)) << m.str(16);
    }
}

// The digit-by-digit rule rounds once per digit, not once for the whole
// value. Expected values come from a model of the rule on exact integers
// (and for the table, by hand), never from the conversion itself.
TEST(BignumDoubles, ToDoubleRoundsDigitByDigit)
{
    TermArena a;
    // (2^53 - 1) * 2^971, and that plus 2^970 - 1: sixteen digits each.
    std::string zeros, ones;
    for (int i = 0; i < 15; i++) {
        zeros += "0000000000000000";
        ones += "FFFFFFFFFFFFFFFF";
    }
    const std::string max_double = "FFFFFFFFFFFFF800" + zeros;
    const std::string below_overflow = "FFFFFFFFFFFFFBFF" + ones;
    struct {
        const char* hex;
        double rule;     // the rule's result
        double nearest;  // the double nearest to the value
    } cases[] = {
        // The top digit 2^53 + 1 rounds (a tie) down to 2^53 first, so the
        // low digit can no longer lift the sum past the half-way point.
        {"20000000000001" "0000000000000001", std::ldexp(1.0, 117), std::ldexp(1.0, 117) + std::ldexp(1.0, 65)},
        // 2^53 + 3 ties upwards; the whole value ties to the same even double.
        {"20000000000003" "0000000000000000", std::ldexp(1.0, 117) + std::ldexp(1.0, 66),
         std::ldexp(1.0, 117) + std::ldexp(1.0, 66)},
        // A low digit alone that is just above a tie: both round up.
        {"1" "0000000000000C01", 18446744073709555712.0, 18446744073709555712.0},
        // The largest double, and the largest value the rule and correct
        // rounding both still take to it (the digits below are all ones).
        {max_double.c_str(), std::numeric_limits<double>::max(), std::numeric_limits<double>::max()},
        {below_overflow.c_str(), std::numeric_limits<double>::max(), std::numeric_limits<double>::max()},
    };
    for (const auto& c : cases) {
        Mpz z(c.hex, 16);
        double d = 0, model = 0, nearest = 0;
        ASSERT_EQ(big_to_double(mpz_to_big(a, z), &d), 0) << c.hex;
        EXPECT_EQ(d, c.rule) << c.hex;
        ASSERT_TRUE(digit_rule_double(z, &model));
        EXPECT_EQ(model, c.rule) << "the model, " << c.hex;
        ASSERT_TRUE(nearest_double(z, &nearest));
        EXPECT_EQ(nearest, c.nearest) << c.hex;
        mpz_neg(z, z);
        ASSERT_EQ(big_to_double(mpz_to_big(a, z), &d), 0);
        EXPECT_EQ(d, -c.rule) << "-" << c.hex;
    }

    // Random bignums of 2 to 17 digits against the model; those beyond the
    // doubles fail. The rule differs from the nearest double now and then.
    RandomInts rnd(31);
    int differ = 0, overflow = 0;
    const int rounds = 4000;
    for (int i = 0; i < rounds; i++) {
        Mpz z = rnd.digits(2 + rnd.below(16));
        double model = 0;
        bool finite = digit_rule_double(z, &model);
        double d = 1.5;
        int res = big_to_double(mpz_to_big(a, z), &d);
        if (!finite) {
            overflow++;
            EXPECT_EQ(res, -1) << z.str(16);
            EXPECT_EQ(d, 1.5);
            continue;
        }
        ASSERT_EQ(res, 0) << z.str(16);
        EXPECT_EQ(d, model) << z.str(16);
        Mpz mag;
        mpz_abs(mag, z);
        double nearest;
        if (nearest_double(mag, &nearest) && nearest != std::fabs(model))
            differ++;
    }
    EXPECT_GT(overflow, 0);
    EXPECT_GT(differ, rounds / 1000) << "the random values never told the rule from correct rounding";
}

TEST(BignumDoubles, FromDouble)
{
    RandomInts rnd(23);
    std::vector<double> values = {1.0, -1.0, 9007199254740992.0, 18446744073709551616.0, 1.8446744073709552e19 * 2,
                                  std::numeric_limits<double>::max(), -std::numeric_limits<double>::max()};
    for (int i = 0; i < 300; i++) {
        double d = std::ldexp(1.0 + (double)rnd.below(1ul << 52) / 4503599627370496.0, (int)rnd.below(1023));
        values.push_back(rnd.below(2) ? -d : d);
    }
    for (double d : values) {
        TermArena a;
        Term* hp = a.alloc(BIG_DOUBLE_HEAP_SIZE);
        Term t = double_to_big(d, hp);
        ASSERT_TRUE(is_big(t));
        EXPECT_NE(big_digits(t)[big_arity(t) - 1], 0u);
        Mpz want;
        mpz_set_d(want, d);
        EXPECT_EQ(mpz_cmp(integer_value(t), want), 0) << d;
    }
}

Term bytes_value(TermArena& a, const std::vector<byte>& bytes, bool negative)
{
    Term* hp = a.alloc((bytes.size() + 7) / 8 + 1);
    return bytes_to_big(bytes.data(), bytes.size(), negative, hp);
}

TEST(BignumBytes, RoundTrip)
{
    RandomInts rnd(24);
    for (int i = 0; i < 300; i++) {
        TermArena a;
        Mpz z = rnd.digits(1 + rnd.below(40));
        if (mpz_cmpabs_ui(z, (unsigned long)MAX_SMALL) <= 0)
            mpz_setbit(z, 64);
        Term x = mpz_to_big(a, z);
        size_t want_n = 0;
        std::vector<byte> want(mpz_sizeinbase(z, 256));
        mpz_export(want.data(), &want_n, -1, 1, 0, 0, z);
        ASSERT_EQ(big_bytes(x), want_n);
        std::vector<byte> got(want_n);
        EXPECT_EQ(big_to_bytes(x, got.data()), got.data() + want_n);
        EXPECT_EQ(got, want);

        Term back = bytes_value(a, got, mpz_sgn(z.get()) < 0);
        ASSERT_TRUE(is_canonical_integer(back));
        EXPECT_EQ(mpz_cmp(integer_value(back), z), 0);
    }
}

// Zero top bytes, as a reader that pads to whole digits leaves them, give the
// canonical integer: fewer digits, or a small integer.
TEST(BignumBytes, ZeroTopBytesAreDropped)
{
    struct Case {
        std::vector<byte> bytes;
        bool negative;
        const char* want;
    };
    std::vector<byte> two_64(9, 0);
    two_64[8] = 1;
    std::vector<byte> two_64_padded = two_64;
    two_64_padded.resize(24, 0);
    const Case cases[] = {
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07}, false, "576460752303423487"},
        {{0, 0, 0, 0, 0, 0, 0, 0x08}, false, "576460752303423488"},
        {{0, 0, 0, 0, 0, 0, 0, 0x08}, true, "-576460752303423488"},
        {{1, 0, 0, 0, 0, 0, 0, 0x08}, true, "-576460752303423489"},
        {{5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, "5"},
        {{5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, "-5"},
        {{0, 0, 0, 0, 0}, true, "0"},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}, false, "18446744073709551615"},
        {two_64, false, "18446744073709551616"},
        {two_64_padded, true, "-18446744073709551616"},
    };
    for (const Case& c : cases) {
        TermArena a;
        Term t = bytes_value(a, c.bytes, c.negative);
        SCOPED_TRACE(c.want);
        ASSERT_TRUE(is_canonical_integer(t));
        EXPECT_EQ(mpz_cmp(integer_value(t), Mpz(c.want)), 0);
    }
    TermArena a;
    Term t = bytes_value(a, {0, 0, 0, 0, 0, 0, 0, 0x08}, false);
    EXPECT_EQ(boxed_header(t), 0x48u);
}

TEST(BignumBytes, DigitLimit)
{
    TermArena a;
    std::vector<byte> bytes(8 * 65535, 0xAB);
    Term t = bytes_value(a, bytes, false);
    ASSERT_TRUE(is_big(t));
    EXPECT_EQ(big_arity(t), 65535u);
    bytes.resize(8 * 65535 + 8, 0);  // zero top digit: still within the limit
    t = bytes_value(a, bytes, true);
    ASSERT_TRUE(is_big(t));
    EXPECT_EQ(big_arity(t), 65535u);
    bytes.back() = 1;
    EXPECT_EQ(bytes_value(a, bytes, false), NIL);
}

}  // namespace

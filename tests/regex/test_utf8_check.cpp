// The UTF-8 check of subjects: the error code and offset of every malformed
// form, agreement with an independent strict decoder on generated inputs,
// and the budgeted check, which must end exactly as one unlimited check
// however it is sliced.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "regex/re_chars.h"

namespace {

typedef std::vector<uint8_t> Bytes;

struct Malformed {
    Bytes bytes;
    int rc;
    PCRE2_SIZE offset;
};

// One case per error, the bad character placed after some valid text where
// the offset would show a mistake.
const Malformed malformed[] = {
    {{'a', 0xE2, 0x82}, PCRE2_ERROR_UTF8_ERR1, 1},                       // 1 byte missing
    {{0xF0, 0x90}, PCRE2_ERROR_UTF8_ERR2, 0},                            // 2 bytes missing
    {{'x', 'y', 0xF0}, PCRE2_ERROR_UTF8_ERR3, 2},                        // 3 bytes missing
    {{0xF8}, PCRE2_ERROR_UTF8_ERR4, 0},                                  // 4 bytes missing
    {{0xC3, 0xA9, 0xFC}, PCRE2_ERROR_UTF8_ERR5, 2},                      // 5 bytes missing
    {{0xC3, 0x41}, PCRE2_ERROR_UTF8_ERR6, 0},                            // byte 2 not 10xxxxxx
    {{'a', 0xE2, 0x82, 0xC0}, PCRE2_ERROR_UTF8_ERR7, 1},                 // byte 3
    {{0xF0, 0x90, 0x80, 0x7F}, PCRE2_ERROR_UTF8_ERR8, 0},                // byte 4
    {{0xF8, 0x88, 0x80, 0x80, 0x00}, PCRE2_ERROR_UTF8_ERR9, 0},          // byte 5
    {{0xFC, 0x84, 0x80, 0x80, 0x80, 0xFF}, PCRE2_ERROR_UTF8_ERR10, 0},   // byte 6
    {{0xF8, 0x88, 0x80, 0x80, 0x80}, PCRE2_ERROR_UTF8_ERR11, 0},         // 5-byte character
    {{'z', 0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}, PCRE2_ERROR_UTF8_ERR12, 1},  // 6-byte character
    {{0xF4, 0x90, 0x80, 0x80}, PCRE2_ERROR_UTF8_ERR13, 0},               // above U+10FFFF
    {{0xF5, 0x80, 0x80, 0x80}, PCRE2_ERROR_UTF8_ERR13, 0},               // lead above F4
    {{0xED, 0xA0, 0x80}, PCRE2_ERROR_UTF8_ERR14, 0},                     // a surrogate
    {{0xC0, 0x80}, PCRE2_ERROR_UTF8_ERR15, 0},                           // overlong 2 bytes
    {{'a', 0xC1, 0xBF}, PCRE2_ERROR_UTF8_ERR15, 1},
    {{0xE0, 0x80, 0x80}, PCRE2_ERROR_UTF8_ERR16, 0},                     // overlong 3 bytes
    {{0xF0, 0x80, 0x80, 0x80}, PCRE2_ERROR_UTF8_ERR17, 0},               // overlong 4 bytes
    {{0xF8, 0x80, 0x80, 0x80, 0x80}, PCRE2_ERROR_UTF8_ERR18, 0},         // overlong 5 bytes
    {{0xFC, 0x80, 0x80, 0x80, 0x80, 0x80}, PCRE2_ERROR_UTF8_ERR19, 0},   // overlong 6 bytes
    {{0x80}, PCRE2_ERROR_UTF8_ERR20, 0},                                 // lone continuation
    {{0xE2, 0x82, 0xAC, 0xBF}, PCRE2_ERROR_UTF8_ERR20, 3},
    {{0xFE}, PCRE2_ERROR_UTF8_ERR21, 0},
    {{'o', 'k', 0xFF, 'x'}, PCRE2_ERROR_UTF8_ERR21, 2},
    // The continuation bytes are tested before the value: a bad byte 3 of a
    // surrogate lead is ERR7, not ERR14.
    {{0xED, 0xA0, 0x41}, PCRE2_ERROR_UTF8_ERR7, 0},
};

const Bytes valid[] = {
    {},
    {'p', 'l', 'a', 'i', 'n'},
    {0xC2, 0x80, 0xDF, 0xBF},                    // U+0080, U+07FF
    {0xE0, 0xA0, 0x80, 0xED, 0x9F, 0xBF},        // U+0800, U+D7FF
    {0xEE, 0x80, 0x80, 0xEF, 0xBF, 0xBF},        // U+E000, U+FFFF
    {0xF0, 0x90, 0x80, 0x80, 0xF4, 0x8F, 0xBF, 0xBF},  // U+10000, U+10FFFF
    {'a', 0x00, 'b'},                            // NUL is a character
};

int check(const Bytes& b, PCRE2_SIZE* offset)
{
    return re_check_utf8(b.data(), b.size(), offset);
}

TEST(Utf8Check, EachMalformedFormHasItsCodeAndOffset)
{
    for (const Malformed& m : malformed) {
        PCRE2_SIZE offset = 12345;
        EXPECT_EQ(m.rc, check(m.bytes, &offset)) << "case with code " << m.rc;
        EXPECT_EQ(m.offset, offset) << "case with code " << m.rc;
    }
    for (const Bytes& b : valid) {
        PCRE2_SIZE offset = 12345;
        EXPECT_EQ(0, check(b, &offset));
        EXPECT_EQ(12345u, offset) << "a valid string leaves the offset alone";
    }
}

// A strict decoder written independently: well-formed UTF-8 as the standard
// defines it (shortest forms, no surrogates, at most U+10FFFF). Answers the
// offset of the first character that is not well formed, or -1.
long first_invalid(const Bytes& b)
{
    size_t i = 0;
    while (i < b.size()) {
        uint8_t c = b[i];
        size_t n;
        uint32_t lo;
        if (c < 0x80) {
            i++;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            n = 1, lo = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2, lo = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3, lo = 0x10000;
        } else {
            return (long)i;
        }
        if (i + n >= b.size())
            return (long)i;
        uint32_t v = c & (0x3F >> n);
        for (size_t k = 1; k <= n; k++) {
            if ((b[i + k] & 0xC0) != 0x80)
                return (long)i;
            v = (v << 6) | (b[i + k] & 0x3F);
        }
        if (v < lo || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
            return (long)i;
        i += n + 1;
    }
    return -1;
}

// Inputs made of character-like pieces (valid characters, truncations, stray
// and extreme bytes), so that errors fall everywhere.
Bytes generated_input(std::mt19937& rng)
{
    static const Bytes pieces[] = {
        {'a'}, {0x7F}, {0xC3, 0xA9}, {0xE2, 0x82, 0xAC}, {0xF0, 0x9F, 0x98, 0x80}, {0xEF, 0xBF, 0xBF},
        {0xF4, 0x8F, 0xBF, 0xBF}, {0x80}, {0xBF}, {0xC0}, {0xC1, 0x80}, {0xE0, 0x9F}, {0xED, 0xA0},
        {0xF4, 0x90}, {0xF5}, {0xF8, 0x88}, {0xFC}, {0xFE}, {0xFF}, {0xE2}, {0xF0, 0x9F}};
    Bytes out;
    unsigned n = rng() % 12;
    for (unsigned k = 0; k < n; k++) {
        const Bytes& piece = pieces[rng() % (k % 3 == 0 ? std::size(pieces) : 7)];
        out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
}

TEST(Utf8Check, AgreesWithAStrictDecoder)
{
    std::mt19937 rng(20251021);
    for (int round = 0; round < 20000; round++) {
        Bytes b = generated_input(rng);
        PCRE2_SIZE offset = 0;
        int rc = check(b, &offset);
        long expected = first_invalid(b);
        if (expected < 0) {
            ASSERT_EQ(0, rc) << "round " << round;
        } else {
            ASSERT_LT(rc, 0) << "round " << round;
            ASSERT_GE(rc, PCRE2_ERROR_UTF8_ERR21);
            ASSERT_EQ((PCRE2_SIZE)expected, offset) << "round " << round;
        }
    }
}

// Runs the budgeted check in calls of `budget` units each until it answers
// something other than a yield; answers that, with the number of calls.
int check_in_slices(const Bytes& b, int budget, PCRE2_SIZE* offset, int* calls)
{
    ReUtfCheckState state = {};
    int rc;
    *calls = 0;
    do {
        state.budget = budget;
        rc = re_check_utf8_budgeted(b.data(), b.size(), offset, &state);
        ++*calls;
        if (rc == PCRE2_ERROR_UTF_YIELD) {
            EXPECT_EQ(0, state.budget);
            EXPECT_NE(0u, state.in_progress);
        }
    } while (rc == PCRE2_ERROR_UTF_YIELD && *calls < 1000);
    EXPECT_EQ(0u, state.in_progress) << "a finished check is not in progress";
    return rc;
}

TEST(Utf8Check, SlicedCheckEndsAsOneUnlimitedCheck)
{
    std::vector<Bytes> inputs(std::begin(valid), std::end(valid));
    for (const Malformed& m : malformed) {
        Bytes b = {'a', 0xC3, 0xA9, 'b'};  // the bad character far from the start
        b.insert(b.end(), m.bytes.begin(), m.bytes.end());
        inputs.push_back(b);
    }
    std::mt19937 rng(47);
    for (int k = 0; k < 300; k++)
        inputs.push_back(generated_input(rng));
    for (const Bytes& b : inputs) {
        PCRE2_SIZE whole_offset = 0;
        int whole = check(b, &whole_offset);
        for (int budget : {1, 2, 3, 7}) {
            PCRE2_SIZE offset = 0;
            int calls;
            int rc = check_in_slices(b, budget, &offset, &calls);
            ASSERT_EQ(whole, rc) << "budget " << budget;
            if (rc != 0) {
                ASSERT_EQ(whole_offset, offset) << "budget " << budget;
            }
        }
    }
}

TEST(Utf8Check, BudgetChargesOneUnitPerCharacterAndResumesUncharged)
{
    Bytes ten(10, 'q');
    ReUtfCheckState state = {};
    PCRE2_SIZE offset;
    state.budget = 4;
    // Three characters are checked; the fourth charge empties the budget.
    EXPECT_EQ(PCRE2_ERROR_UTF_YIELD, re_check_utf8_budgeted(ten.data(), ten.size(), &offset, &state));
    EXPECT_EQ(0, state.budget);
    EXPECT_EQ(7u, state.remaining);
    EXPECT_EQ(ten.data() + 3, state.position);
    // The interrupted character is not charged again: 6 more charges.
    state.budget = 100;
    EXPECT_EQ(0, re_check_utf8_budgeted(ten.data(), ten.size(), &offset, &state));
    EXPECT_EQ(94, state.budget);

    // A multi-byte character is one unit, like an ASCII one.
    Bytes wide = {0xF0, 0x9F, 0x98, 0x80, 0xE2, 0x82, 0xAC, 'x'};
    state = {};
    state.budget = 10;
    EXPECT_EQ(0, re_check_utf8_budgeted(wide.data(), wide.size(), &offset, &state));
    EXPECT_EQ(7, state.budget);

    // A budget of 1 yields before every character, and a budget already
    // spent yields at once without moving.
    for (int budget : {1, 0, -5}) {
        state = {};
        state.budget = budget;
        EXPECT_EQ(PCRE2_ERROR_UTF_YIELD, re_check_utf8_budgeted(ten.data(), ten.size(), &offset, &state));
        EXPECT_EQ(10u, state.remaining);
    }
}

TEST(Utf8Check, AnErrorAfterAResumptionHasItsAbsoluteOffset)
{
    Bytes b(50, 'a');
    b.push_back(0xED);
    b.push_back(0xBF);
    b.push_back(0xBF);
    PCRE2_SIZE offset = 0;
    int calls = 0;
    EXPECT_EQ(PCRE2_ERROR_UTF8_ERR14, check_in_slices(b, 8, &offset, &calls));
    EXPECT_EQ(50u, offset);
    EXPECT_GT(calls, 6);
}

}  // namespace

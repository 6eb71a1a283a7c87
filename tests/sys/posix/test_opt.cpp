// The number policy of the option reader: the whole word, in decimal with an
// optional leading minus sign, within the range; nothing else.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sys/posix/qrts_opt.h"

// Runs a table of words and ranges through qrts_opt_number and compares the verdict and, for
// accepted words, the number stored. A row pairs a signed minimum with an unsigned maximum, so the
// same type covers INT64_MIN up to UINT64_MAX. Negative results are compared as their 64-bit
// pattern: -3 is expected as (Uint64)-3.
struct NumberCase {
    const char* text;
    Sint64 min;
    Uint64 max;
    bool accepted;
    Uint64 value;
};

TEST(OptNumber, WholeDecimalWordsWithinTheRange)
{
    const std::vector<NumberCase> cases = {
        {"12", 0, 100, true, 12},
        {"0", 0, 100, true, 0},
        {"-0", 0, 100, true, 0},
        {"100", 0, 100, true, 100},
        {"101", 0, 100, false, 0},
        {"-3", -5, 5, true, (Uint64)-3},
        {"-6", -5, 5, false, 0},
        {"-1", 0, 100, false, 0},
        {"7", 8, 100, false, 0},
        {"12x", 0, 100, false, 0},
        {"0x10", 0, 100, false, 0},
        {"abc", 0, 100, false, 0},
        {"", 0, 100, false, 0},
        {"-", -5, 5, false, 0},
        {"+5", 0, 100, false, 0},
        {" 5", 0, 100, false, 0},
        {"5 ", 0, 100, false, 0},
        {"18446744073709551615", 0, UINT64_MAX, true, UINT64_MAX},
        {"18446744073709551616", 0, UINT64_MAX, false, 0},
        {"9223372036854775807", INT64_MIN, INT64_MAX, true, (Uint64)INT64_MAX},
        {"-9223372036854775808", INT64_MIN, INT64_MAX, true, (Uint64)INT64_MIN},
        {"-9223372036854775809", INT64_MIN, INT64_MAX, false, 0},
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(c.text);
        Uint64 out = 0;
        EXPECT_EQ(qrts_opt_number(c.text, c.min, c.max, &out), c.accepted);
        // The stored number is compared for accepted words only; the 0 in a refused row is a
        // filler and promises nothing about out.
        if (c.accepted) {
            EXPECT_EQ(out, c.value);
        }
    }
}

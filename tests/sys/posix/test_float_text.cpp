// Floats as text and back: fixed-point text with rounding half away from
// zero on the exact path and through the C library, exponent text, and the
// reader's syntax, separators and range.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "sys/posix/qrts_float_text.h"

namespace {

std::string fast(double x, int decimals, int compact, size_t size = 64)
{
    char buf[400];
    int n = sys_double_to_chars_fast(buf, size, decimals, compact, x);
    return n < 0 ? "<-1>" : std::string(buf, (size_t)n);
}

TEST(FloatText, FixedPoint)
{
    struct Case {
        double x;
        int decimals;
        int compact;
        const char* want;
    };
    const Case cases[] = {
        {0.125, 2, 0, "0.13"},
        {-0.125, 2, 0, "-0.13"},
        {9.996, 2, 0, "10.00"},
        {9.996, 2, 1, "10.0"},
        {-0.0, 1, 0, "-0.0"},
        {1.0e20, 0, 1, "100000000000000000000"},
        {1.5, 0, 0, "2"},
        {2.5, 0, 0, "3"},
        {-2.5, 0, 0, "-3"},
        {0.0, 3, 0, "0.000"},
        {1.5, 3, 1, "1.5"},
        {1.0, 3, 1, "1.0"},
        // Up to 18 decimals the fraction is scaled in doubles (to the double
        // nearest 456000000000003069.54); beyond, the C library's digits.
        {123.456, 18, 0, "123.456000000000003072"},
        {123.456, 19, 1, "123.4560000000000030695"},
        {9007199254740992.0, 1, 0, "9007199254740992.0"},
        {9007199254740994.0, 1, 0, "9007199254740994.0"},
        {0.1, 20, 1, "0.10000000000000000555"},
        {1.25, -1, 0, "<-1>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fast(c.x, c.decimals, c.compact), c.want) << c.x << " " << c.decimals;
    // The library path honours the size; the exact path's buffer is large.
    EXPECT_EQ(fast(1.0e30, 2, 0, 10), "<-1>");
    EXPECT_EQ(fast(1.0e30, 2, 0, 35), "1000000000000000019884624838656.00");
}

TEST(FloatText, ExponentText)
{
    char buf[64];
    ASSERT_EQ(sys_double_to_chars(buf, sizeof(buf), 0.1), 26);
    EXPECT_STREQ(buf, "1.00000000000000005551e-01");
    EXPECT_EQ(sys_double_to_chars(buf, 26, 0.1), -1);
    ASSERT_EQ(sys_double_to_chars_ext(buf, sizeof(buf), 3, -1234.5), 10);
    EXPECT_STREQ(buf, "-1.234e+03");
}

TEST(FloatText, Reading)
{
    struct Case {
        const char* text;
        int result;
        double value;
    };
    const Case cases[] = {
        {"1.5", 0, 1.5},
        {"1,5", 0, 1.5},
        {"-0.25e2", 0, -25.0},
        {"+3.0E-1", 0, 0.3},
        {"1.0e-400", 0, 0.0},
        {"1.0e999", -1, 0},
        {"1", -1, 0},
        {"1.", -1, 0},
        {".5", -1, 0},
        {"1e10", -1, 0},
        {"1.5x", -1, 0},
        {"1.5e", -1, 0},
        {"1.5e+", -1, 0},
        {" 1.5", -1, 0},
        {"", -1, 0},
    };
    for (const Case& c : cases) {
        char text[64];
        strcpy(text, c.text);
        double d = -7;
        EXPECT_EQ(sys_chars_to_double(text, &d), c.result) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(d, c.value) << c.text;
        }
    }
}

}  // namespace

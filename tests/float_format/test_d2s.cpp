// Shortest float text: exact texts for a table of doubles, and for random
// doubles an independent check with the C library that the text reads back
// exactly and that no shorter digit string would.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "base/qrts_base.h"
#include "float_format/d2s.h"

namespace {

std::string text_of(double f)
{
    char buf[D2S_MAX_CHARS + 1];
    int len = d2s_buffered(buf, f);
    EXPECT_EQ((size_t)len, strlen(buf));
    return std::string(buf, (size_t)len);
}

double from_bits(Uint64 bits)
{
    double f;
    memcpy(&f, &bits, sizeof(f));
    return f;
}

Uint64 bits_of(double f)
{
    Uint64 bits;
    memcpy(&bits, &f, sizeof(bits));
    return bits;
}

}  // namespace

TEST(D2s, Texts)
{
    static const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.1, "0.1"},
        {1.0, "1.0"},
        {100.0, "100.0"},
        {1000.0, "1.0e3"},
        {120.0, "120.0"},
        {1200.0, "1.2e3"},
        {123456.0, "123456.0"},
        {12.5, "12.5"},
        {-1.5, "-1.5"},
        {0.001, "0.001"},
        {0.0001, "0.0001"},
        {0.00001, "1.0e-5"},
        {0.0012, "0.0012"},
        {0.00012, "1.2e-4"},
        {0.000123, "1.23e-4"},
        {0.00123, "0.00123"},
        {1.0e15, "1.0e15"},
        {12000000000.0, "1.2e10"},
        {1234567890.0, "1234567890.0"},
        {12345678900.0, "12345678900.0"},
        {123456789000.0, "1.23456789e11"},
        {9007199254740991.0, "9007199254740991.0"},  // 2^53 - 1
        {9007199254740992.0, "9.007199254740992e15"},  // 2^53
        {9007199254740990.0, "9007199254740990.0"},
        {900719925474099.0 * 100, "9.00719925474099e16"},
        {123456789012345680.0, "1.2345678901234568e17"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0 / 3, "0.3333333333333333"},
        {2.0 / 3, "0.6666666666666666"},
        {1e22, "1.0e22"},
        {1e23, "1.0e23"},
        {1e-10, "1.0e-10"},
        {1e300, "1.0e300"},
        {DBL_MAX, "1.7976931348623157e308"},
        {-DBL_MAX, "-1.7976931348623157e308"},
        {DBL_MIN, "2.2250738585072014e-308"},
        {-DBL_MIN, "-2.2250738585072014e-308"},  // the longest text: 24 characters
        {from_bits(0x000FFFFFFFFFFFFFULL), "2.225073858507201e-308"},  // largest subnormal
        {from_bits(1), "5.0e-324"},                                     // smallest subnormal
        {from_bits(2), "1.0e-323"},
        {from_bits(3), "1.5e-323"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {INFINITY, "Infinity"},
        {-INFINITY, "-Infinity"},
        {NAN, "NaN"},
        {-NAN, "NaN"},
        {from_bits(0x7FF0000000000001ULL), "NaN"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text_of(c.value), c.text) << "bits " << std::hex << bits_of(c.value);
    EXPECT_EQ(text_of(-DBL_MIN).size(), (size_t)D2S_MAX_CHARS);
}

TEST(D2s, PowersOfTen)
{
    char want[32];
    for (int k = -323; k <= 308; k++) {
        double f = strtod(("1e" + std::to_string(k)).c_str(), nullptr);
        if (k >= 0 && k <= 2)
            snprintf(want, sizeof(want), "1%.*s.0", k, "00");
        else if (k >= -4 && k < 0)
            snprintf(want, sizeof(want), "0.%.*s1", -k - 1, "000");
        else
            snprintf(want, sizeof(want), "1.0e%d", k);
        EXPECT_EQ(text_of(f), want) << k;
    }
}

TEST(D2s, LengthAndTermination)
{
    char buf[D2S_MAX_CHARS + 1];
    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(d2s_buffered_n(buf, 0.1), 3);
    EXPECT_EQ(std::string(buf, 4), "0.1#");  // no NUL
    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(d2s_buffered_n(buf, -0.0), 4);
    EXPECT_EQ(std::string(buf, 5), "-0.0#");
    char* s = d2s(6.25);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "6.25");
    free(s);
}

namespace {

// The decimal digits (no leading or trailing zeros) and the exponent of the
// last digit of a text.
void digits_of(const std::string& text, std::string* digits, int* exponent)
{
    size_t epos = text.find('e');
    std::string mant = text.substr(0, epos);
    int exp = epos == std::string::npos ? 0 : atoi(text.c_str() + epos + 1);
    if (!mant.empty() && mant[0] == '-')
        mant.erase(0, 1);
    size_t point = mant.find('.');
    ASSERT_NE(point, std::string::npos) << text;
    exp -= (int)(mant.size() - point - 1);
    mant.erase(point, 1);
    size_t lead = mant.find_first_not_of('0');
    ASSERT_NE(lead, std::string::npos) << text;
    mant.erase(0, lead);
    while (mant.size() > 1 && mant.back() == '0') {
        mant.pop_back();
        exp++;
    }
    *digits = mant;
    *exponent = exp;
}

bool reads_back(const std::string& digits, int exponent, double f)
{
    std::string text = (std::signbit(f) ? "-" : "") + digits + "e" + std::to_string(exponent);
    return bits_of(strtod(text.c_str(), nullptr)) == bits_of(f);
}

// Every finite double's text reads back exactly, and neither neighbouring
// digit string one digit shorter does. Any shorter string that read back
// would put one of those two inside the rounding interval as well.
void check_shortest(double f)
{
    std::string text = text_of(f);
    SCOPED_TRACE(text);
    ASSERT_LE(text.size(), (size_t)D2S_MAX_CHARS);
    ASSERT_EQ(bits_of(strtod(text.c_str(), nullptr)), bits_of(f));
    std::string digits;
    int exponent = 0;
    ASSERT_NO_FATAL_FAILURE(digits_of(text, &digits, &exponent));
    ASSERT_LE(digits.size(), 17u);
    if (digits.size() < 2)
        return;
    unsigned long long shorter = strtoull(digits.substr(0, digits.size() - 1).c_str(), nullptr, 10);
    EXPECT_FALSE(reads_back(std::to_string(shorter), exponent + 1, f));
    EXPECT_FALSE(reads_back(std::to_string(shorter + 1), exponent + 1, f));
}

}  // namespace

TEST(D2s, RandomDoublesAreShortestAndExact)
{
    std::mt19937_64 rng(20240611);
    int checked = 0;
    // Any bit pattern: every exponent, subnormals included.
    while (checked < 4000) {
        double f = from_bits(rng());
        if (!std::isfinite(f) || f == 0)
            continue;
        ASSERT_NO_FATAL_FAILURE(check_shortest(f));
        checked++;
    }
    // Values with few digits around 1, where fixed notation and the integer
    // shortcut are taken.
    for (int i = 0; i < 2000; i++) {
        double f = (double)(rng() % 100000000) / std::pow(10.0, (double)(rng() % 16)) * std::pow(10.0, (double)(rng() % 12));
        if (f == 0)
            continue;
        ASSERT_NO_FATAL_FAILURE(check_shortest(rng() & 1 ? -f : f));
    }
}

// The assertion tiers of the base header: the report's exact text, the
// context every assertion carries, and which tier a build keeps.
#include <gtest/gtest.h>

#include <csignal>

#include "base/qrts_base.h"

TEST(AssertDeathTest, ReportText)
{
    EXPECT_EXIT(qmb_assert_error("x > 0", "f", "a.cpp", 7), testing::KilledBySignal(SIGABRT),
                "^a.cpp:7:f\\(\\) Assertion failed: x > 0\n");
}

static int checked_twice(int x)
{
    QRTS_ASSERT_ALWAYS(x != 2);
    QRTS_ASSERT(x != 3);
    return x * 2;
}

// The report names the source file from the top of the tree, the line and
// the function; the internal tier is compiled only into builds without
// NDEBUG.
TEST(AssertDeathTest, TiersCarryFileLineAndFunction)
{
    EXPECT_EXIT(checked_twice(2), testing::KilledBySignal(SIGABRT),
                "^tests/base/test_assert\\.cpp:[0-9]+:checked_twice\\(\\) Assertion failed: x != 2\n");
#ifdef NDEBUG
    EXPECT_EQ(checked_twice(3), 6);
#else
    EXPECT_EXIT(checked_twice(3), testing::KilledBySignal(SIGABRT),
                "^tests/base/test_assert\\.cpp:[0-9]+:checked_twice\\(\\) Assertion failed: x != 3\n");
#endif
}

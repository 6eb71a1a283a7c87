// The assertion tiers of the base header and the thread library: the report's
// exact text, the context every assertion carries, and which tier a build
// keeps. The internal tier follows the build's assertion switch, not NDEBUG:
// every configuration the tests run, the optimised arm64 one (built with
// NDEBUG) included, has it on.
#include <gtest/gtest.h>

#include <csignal>

#include "base/qrts_base.h"
#include "threads/include/internal/qthr_fatal.h"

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
// the function; the internal tier is compiled only into builds with the
// assertion switch on.
TEST(AssertDeathTest, TiersCarryFileLineAndFunction)
{
    EXPECT_EXIT(checked_twice(2), testing::KilledBySignal(SIGABRT),
                "^tests/base/test_assert\\.cpp:[0-9]+:checked_twice\\(\\) Assertion failed: x != 2\n");
#ifdef QRTS_ASSERTIONS
    EXPECT_EXIT(checked_twice(3), testing::KilledBySignal(SIGABRT),
                "^tests/base/test_assert\\.cpp:[0-9]+:checked_twice\\(\\) Assertion failed: x != 3\n");
#else
    EXPECT_EQ(checked_twice(3), 6);
#endif
}

// Not a constant, so that the compiler cannot decide the checks below.
static volatile int answer = 42;

#ifdef QRTS_ASSERTIONS
TEST(AssertDeathTest, ThreadLibraryAssertionEndsTheProgram)
{
    EXPECT_DEATH(QTHR_ASSERT(answer != 42), "answer != 42");
}
#endif

TEST(AssertDeathTest, HoldingAssertionEvaluatesItsExpressionOnce)
{
    int evaluations = 0;
    QRTS_ASSERT(++evaluations == 1 && answer == 42);
    QTHR_ASSERT(++evaluations == 2 && answer == 42);
#ifdef QRTS_ASSERTIONS
    EXPECT_EQ(evaluations, 2);
#else
    EXPECT_EQ(evaluations, 0);
#endif
}

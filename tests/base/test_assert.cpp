// The runtime's internal assertions are compiled into every configuration the
// tests run, the optimised arm64 one (built with NDEBUG) included: a failing
// one ends the program with a report naming the expression, and a holding
// one evaluates its expression once and lets the program go on.
#include <gtest/gtest.h>

#include "base/qrts_base.h"
#include "threads/include/internal/qthr_fatal.h"

// Not a constant, so that the compiler cannot decide the checks below.
static volatile int answer = 42;

TEST(Assertions, FailingAssertionEndsTheProgram)
{
    EXPECT_DEATH(QRTS_ASSERT(answer == 43), "answer == 43");
    EXPECT_DEATH(QTHR_ASSERT(answer != 42), "answer != 42");
}

TEST(Assertions, HoldingAssertionEvaluatesItsExpressionOnce)
{
    int evaluations = 0;
    QRTS_ASSERT(++evaluations == 1);
    QTHR_ASSERT(++evaluations == 2);
    EXPECT_EQ(evaluations, 2);
}

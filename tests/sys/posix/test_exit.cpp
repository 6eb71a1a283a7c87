// How the runtime ends: each exit code gives its status, and the fatal
// reporters print their exact texts.
#include <gtest/gtest.h>

#include <cerrno>

#include "sys/posix/qrts_exit.h"

TEST(Exit, NonNegativeCodeIsTheStatus)
{
    EXPECT_EXIT(qrts_exit(3, "bye %d\n", 3), testing::ExitedWithCode(3), "^bye 3\n$");
    EXPECT_EXIT(qrts_exit(0, nullptr), testing::ExitedWithCode(0), "^$");
}

TEST(Exit, InterruptEndsWithStatusZero)
{
    EXPECT_EXIT(qrts_exit(QRTS_EXIT_INTERRUPT, "stop\n"), testing::ExitedWithCode(0), "stop");
}

TEST(Exit, DumpEndsWithStatusOneBeforeStartUpFinished)
{
    EXPECT_EXIT(qrts_exit(QRTS_EXIT_DUMP, "no memory\n"), testing::ExitedWithCode(1), "no memory");
}

TEST(Exit, AbortCodesAbort)
{
    EXPECT_EXIT(qrts_exit(QRTS_EXIT_ABORT, "a\n"), testing::KilledBySignal(SIGABRT), "a");
    EXPECT_EXIT(qrts_exit(QRTS_EXIT_ERROR, "e\n"), testing::KilledBySignal(SIGABRT), "e");
}

TEST(Exit, ThreadFatalErrorTexts)
{
    EXPECT_EXIT(qrts_thr_fatal_error(EINVAL, "create thread"), testing::KilledBySignal(SIGABRT),
                "^Failed to create thread: Invalid argument \\(22\\)\n");
    EXPECT_EXIT(qrts_thr_fatal_error(0, "initialize mutex"), testing::KilledBySignal(SIGABRT),
                "^Failed to initialize mutex: \\(0\\)\n");
    EXPECT_EXIT(qrts_thr_fatal_error(ENOMEM, "create thread"), testing::ExitedWithCode(1),
                "^Failed to create thread: Cannot allocate memory \\(12\\)\n$");
}

TEST(Exit, AssertionReport)
{
    EXPECT_EXIT(qmb_assert_error("x > 0", "f", "a.cpp", 7), testing::KilledBySignal(SIGABRT),
                "^a.cpp:7:f\\(\\) Assertion failed: x > 0\n");
}

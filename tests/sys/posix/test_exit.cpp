// How the runtime ends: each exit code gives its status, and the fatal
// reporters print their exact texts.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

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

// Every internal error reports where it happened: the source file from the
// top of the tree, the line and the function, then its formatted text.
static void impossible_state(int state)
{
    QRTS_INTERNAL_ERROR("state %d of %s", state, "a table");
}

TEST(Exit, InternalErrorNamesItsPlace)
{
    EXPECT_EXIT(impossible_state(7), testing::KilledBySignal(SIGABRT),
                "^tests/sys/posix/test_exit\\.cpp:[0-9]+:impossible_state\\(\\): Internal error: state 7 of a table\n");
}

TEST(Exit, InterruptWithoutMessagePrintsNothing)
{
    EXPECT_EXIT(qrts_exit(QRTS_EXIT_INTERRUPT, nullptr), testing::ExitedWithCode(0), "^$");
    EXPECT_EXIT(qrts_flush_exit(5, "flushed\n"), testing::ExitedWithCode(5), "^flushed\n$");
}

// Several threads exit at once: one message, one end; the losers park.
TEST(Exit, RacingExitsPrintOneMessage)
{
    EXPECT_EXIT(
        {
            std::atomic<bool> go{false};
            std::vector<std::thread> threads;
            for (int i = 0; i < 8; i++)
                threads.emplace_back([&go, i] {
                    while (!go.load())
                        ;
                    qrts_exit(3, "exit from %d\n", i);
                });
            go.store(true);
            for (std::thread& t : threads)
                t.join();
        },
        testing::ExitedWithCode(3), "^exit from [0-7]\n$");
}

TEST(Exit, HaltFlushTimeoutEndsAtOnce)
{
    EXPECT_EXIT(qrts_halt_flush_timeout_callback(nullptr), testing::ExitedWithCode(255), "^$");
}

// The layers' start-up: a layer that cannot come up ends the runtime with
// the thread library's fatal report.
#include <gtest/gtest.h>

#include <csignal>

#include "sys/start/qrts_layers.h"

TEST(LayersDeathTest, ThreadLibraryFailureEndsTheRuntime)
{
    // The test program has brought its layers up already, so a second first
    // step of the thread library is refused.
    EXPECT_EXIT(qrts_init_threads(nullptr), testing::KilledBySignal(SIGABRT),
                "^Failed to initialize thread library: Invalid argument \\(22\\)\n");
}

// The main of every test program: brings the runtime's layers up, then runs
// GoogleTest with death tests that re-run the program instead of forking a
// threaded process.
#include <gtest/gtest.h>

#include "tests/support/runtime_init.h"

int main(int argc, char** argv)
{
    testing::GTEST_FLAG(death_test_style) = "threadsafe";
    testing::InitGoogleTest(&argc, argv);
    drux_test_init_runtime();
    return RUN_ALL_TESTS();
}

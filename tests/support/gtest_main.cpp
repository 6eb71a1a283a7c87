// The main of every test program: GoogleTest with death tests that re-run
// the program instead of forking a threaded process.
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    testing::GTEST_FLAG(death_test_style) = "threadsafe";
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

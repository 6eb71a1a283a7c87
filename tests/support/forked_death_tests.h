// Death tests in a forked child. The test programs run each death test in a
// fresh run of the program (the "threadsafe" style their main sets), which
// is safe whatever threads a test started but costs a whole start-up per
// death test, a third of a second under the emulator. A test whose
// death-test statements run while the process has no thread but the main
// one forks instead: GoogleTest runs the death-test suites ("...DeathTest")
// before every other suite, and the start-up of a test program starts no
// thread. The child is a copy of the process as it is, not a fresh one.
// The style holds for the calling test only (GoogleTest restores its flags
// after each test).
#pragma once

#include <gtest/gtest.h>

inline void drux_test_fork_death_tests(void)
{
    GTEST_FLAG_SET(death_test_style, "fast");
}

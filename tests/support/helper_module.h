// The module of small functions that the test programs share: drux_test,
// from the listing tests/support/drux_test.qasm, which the build assembles.
#pragma once

// Loads drux_test, committed, once the code tables are up; a failure of the
// test when its module file does not read or load.
void test_load_helper_module(void);

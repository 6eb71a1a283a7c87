#include "tests/support/helper_module.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/program_runner.h"

// DRUX_TEST_HELPER_MODULE, the path of the module file the build made, is
// given to this file alone (tests/CMakeLists.txt): the test programs that
// load the module compile the same in every clone.
void test_load_helper_module(void)
{
    std::ifstream in(DRUX_TEST_HELPER_MODULE, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty()) << "cannot read " << DRUX_TEST_HELPER_MODULE;
    std::string error;
    ASSERT_TRUE(program_load_file(bytes, "drux_test", &error)) << error;
}

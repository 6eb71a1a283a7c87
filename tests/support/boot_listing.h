// The listing of a boot module read from the source tree (boot/), for the
// tests that run the system processes' modules. The test is given
// DRUX_SOURCE_DIR (tests/CMakeLists.txt, DRUX_TEST_PATHS).
#pragma once

#include <fstream>
#include <sstream>
#include <string>

inline std::string boot_listing(const char* module)
{
    std::ifstream in(std::string(DRUX_SOURCE_DIR) + "/boot/" + module + ".qasm");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

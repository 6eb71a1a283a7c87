// Listings read from the source tree: any file by its path under the source
// folder, and a boot module's listing (boot/), for the tests that run the
// system processes' modules or the examples. The test is given
// DRUX_SOURCE_DIR (tests/CMakeLists.txt, DRUX_TEST_PATHS).
#pragma once

#include <fstream>
#include <sstream>
#include <string>

inline std::string source_listing(const std::string& path)
{
    std::ifstream in(std::string(DRUX_SOURCE_DIR) + "/" + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string boot_listing(const char* module)
{
    return source_listing(std::string("boot/") + module + ".qasm");
}

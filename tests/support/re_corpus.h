// A corpus of patterns in text, subjects and the results the engine must
// give, shared by the matcher's tests and the tests of the re built-in
// functions, which run the same cases through their option lists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "regex/re_api.h"

struct ReCompiledCase {
    const char* pattern;
    uint32_t compile_options;
    std::string subject;
    uint32_t options;  // match options
    int rc;
    std::vector<long> offsets;  // pairs from group 0; -1 for an unset offset
    const char* mark;           // null: none
    uint32_t extra_options = 0;
};

std::vector<ReCompiledCase> re_compiled_corpus();

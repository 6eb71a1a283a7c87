// Helpers of the tests that run map programs: map texts, the runtime's text
// of a term, and answers compared by their start.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/drux/jit/program_listings.h"
#include "tests/support/term_text.h"

// "#{k<from> => <value>, ...}": n keys, one value (its text).
inline std::string map_text(int from, int n, const std::string& value)
{
    std::string t = "#{";
    for (int i = 0; i < n; i++)
        t += (i ? ", k" : "k") + std::to_string(from + i) + " => " + value;
    return t + "}";
}

inline std::string ok(const std::string& value) { return "{ok," + value + "}"; }

// A term's text as the runtime prints it (maps in their own key order).
inline std::string printed(const std::string& text)
{
    TestProcess builder(1 << 16);
    return program_term_text(test_term(&builder.p, text));
}

// Runs the calls and compares each answer's start with what is wanted.
inline void expect_answers(const std::vector<std::pair<std::string, std::string>>& cases)
{
    std::vector<std::string> calls;
    for (const auto& c : cases)
        calls.push_back(c.first);
    std::vector<std::string> got = program_run_all(calls);
    for (size_t i = 0; i < cases.size(); i++)
        EXPECT_TRUE(got[i].rfind(cases[i].second, 0) == 0) << cases[i].first << "\n" << got[i];
}

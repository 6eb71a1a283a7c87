// Runs a list of calls {Module, Function, Args} one after the other in one
// process, drux_run:tell_all/2, which sends what drux_run:run/3 gives for
// each to a collector: the text of each answer.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/program_runner.h"
#include "tests/support/term_support.h"
#include "tests/support/term_text.h"

inline std::vector<std::string> program_run_all(const std::vector<std::string>& calls)
{
    ProgramCollector collector;
    TestProcess builder(1 << 16);
    std::string list = "[";
    for (size_t i = 0; i < calls.size(); i++)
        list += (i ? ", " : "") + calls[i];
    Term cases = test_term(&builder.p, list + "]");
    Term* hp = builder.p.htop;
    Term args = CONS(hp, collector.pid(), CONS(hp + 2, cases, NIL));
    builder.p.htop = hp + 4;
    Term pid = program_spawn(am_atom_put("drux_run", 8), am_atom_put("tell_all", 8), args);
    EXPECT_TRUE(program_wait_gone(pid));
    std::vector<std::string> got = collector.take();
    EXPECT_EQ(got.size(), calls.size());
    got.resize(calls.size(), "no answer");
    return got;
}

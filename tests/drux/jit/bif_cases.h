// Calls of BIFs from programs run as processes by real schedulers, as
// tables of cases: each case runs Module:Function(Args) through
// drux_run:tell and compares the start of the text of its answer.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/program_runner.h"
#include "tests/support/program_tell.h"

// A process that runs Module:Function(Args) for a test.
struct Program {
    ProgramCollector collector;

    std::string run(const char* module, const char* function, const std::string& args)
    {
        Term pid = program_tell(collector.pid(), module, function, args);
        if (!program_wait_gone(pid))
            return "still running";
        std::vector<std::string> got = collector.take();
        if (got.size() != 1)
            return "told " + std::to_string(got.size()) + " times";
        return got[0];
    }
};

inline bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Pids and references differ from run to run: each is shown as PID or REF.
inline std::string without_ids(std::string text)
{
    for (size_t at; (at = text.find("#Ref<")) != std::string::npos;)
        text.replace(at, text.find('>', at) + 1 - at, "REF");
    for (size_t at; (at = text.find("<0.")) != std::string::npos;)
        text.replace(at, text.find('>', at) + 1 - at, "PID");
    return text;
}

struct Case {
    const char* module;
    const char* function;
    std::string args;
    const char* want;  // the start of the answer
};

inline void run_cases(const Case* cases, size_t n, bool keep_ids = false)
{
    Program prog;
    for (size_t i = 0; i < n; i++) {
        const Case& c = cases[i];
        std::string got = prog.run(c.module, c.function, c.args);
        if (!keep_ids)
            got = without_ids(got);
        EXPECT_TRUE(starts_with(got, c.want)) << c.module << ":" << c.function << c.args << " -> " << got;
    }
}

#define BADARG(m, f, args) "{error,badarg,[{" m "," f "," args ",[{error_info,#{module=>qmb_qrts_errors}}]}"
#define BADOPT(m, f, args) \
    "{error,badarg,[{" m "," f "," args ",[{error_info,#{cause=>badopt,module=>qmb_qrts_errors}}]}"

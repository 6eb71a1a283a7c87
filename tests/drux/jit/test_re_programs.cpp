// The re built-in functions called from generated code by processes under
// real schedulers: through apply, compiled patterns used by a program,
// exported patterns imported and matched; and a match that runs for
// hundreds of time slices while a second pair of processes keeps answering
// pings on the same scheduler.
//
// Each test starts the engine in a process of its own. A program runs as
// drux_run:tell(Collector, Module, Function, Args), which sends what
// drux_run:run/3 gives ({ok, Value} or {Class, Reason, Stacktrace}) to a
// collector that never runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drux/proc/qrts_proc_lock.h"
#include "drux/term/qrts_term_build.h"
#include "tests/drux/jit/message_listing.h"
#include "tests/drux/jit/program_listings.h"
#include "tests/support/code_tables_support.h"
#include "tests/support/helper_module.h"
#include "tests/support/load_support.h"
#include "tests/support/program_runner.h"
#include "tests/support/program_tell.h"
#include "tests/support/term_text.h"
#include "tests/support/thr_progress_support.h"

namespace {

// The re module's built-in functions, for apply.
const char* const RE_STUBS = R"(
module re
export version/0
export compile/1
export compile/2
export run/2
export run/3
export internal_run/4
export inspect/2
export import/1

function version/0
    return
function compile/1
    return
function compile/2
    return
function run/2
    return
function run/3
    return
function internal_run/4
    return
function inspect/2
    return
function import/1
    return
)";

// Programs that use patterns: compiled once and run, and exported, imported
// and run.
const char* const REP = R"(
module rep
export compile_run/4
export import_run/3

; re:run(Subject, P, RunOptions) of {ok, P} = re:compile(RE, CompileOptions);
; what compile answers when it is no {ok, P}.
function compile_run/4
    allocate 2 4
    move x2 y0
    move x3 y1
    call_ext 2 re:compile/2
    test_arity @done x0 2
    get_tuple_element x0 0 x1
    is_eq_exact @done x1 ok
    get_tuple_element x0 1 x1
    move y0 x0
    move y1 x2
    call_ext_last 3 re:run/3 2
@done:
    deallocate 2
    return

; re:run(Subject, re:import(X)) of {ok, X} = re:compile(RE, Options).
function import_run/3
    allocate 1 3
    move x2 y0
    call_ext 2 re:compile/2
    test_arity @done x0 2
    get_tuple_element x0 1 x0
    call_ext 1 re:import/1
    move x0 x1
    move y0 x0
    call_ext_last 2 re:run/2 1
@done:
    deallocate 1
    return
)";

// The engine with its schedulers and the listings loaded.
void start(int schedulers)
{
    test_boot_code_tables();
    test_register_bif_exports();
    test_terms_init();
    load_listing(RUNNER, "drux_run");
    test_load_helper_module();
    load_listing(RE_STUBS, "re");
    load_listing(REP, "rep");
    load_listing(MSG, "msg");
    program_engine_start(schedulers, 1024);
}

// Runs one program to its end; the text of what it told.
std::string run(const char* module, const char* function, const std::string& args)
{
    ProgramCollector collector;
    Term pid = program_tell(collector.pid(), module, function, args);
    if (!program_wait_gone(pid))
        return "still running";
    std::vector<std::string> got = collector.take();
    return got.size() == 1 ? got[0] : "told " + std::to_string(got.size()) + " times";
}

TEST(RePrograms, CallsThroughApply)
{
    drux_test_in_own_process([] {
        start(2);
        const std::string long_subject = "<<\"" + std::string(3000, 'a') + "b\">>";
        struct Case {
            const char* module;
            const char* function;
            std::string args;
            const char* want;
        };
        const Case cases[] = {
            {"re", "version", "[]", "{ok,<<\"10.47 2025-10-21\">>}"},
            {"re", "run", "[<<\"abc\">>, <<\"b\">>]", "{ok,{match,[{1,1}]}}"},
            {"re", "run", "[<<\"abc\">>, <<\"b\">>, [{capture, none}]]", "{ok,match}"},
            {"re", "run", "[<<\"abc\">>, <<\"b\">>, [{capture, all, binary}]]", "{ok,{match,[<<\"b\">>]}}"},
            {"re", "run", "[<<\"abc\">>, <<\"(x)?(b)\">>, []]", "{ok,{match,[{1,1},{-1,0},{1,1}]}}"},
            {"re", "run", "[<<\"abc\">>, <<\"(b)(x)?\">>, []]", "{ok,{match,[{1,1},{1,1}]}}"},
            {"re", "run", "[\"abc\", \"(?<n>c)\", [{capture, [n, foo], list}]]", "{ok,{match,[\"c\",[]]}}"},
            {"re", "run", "[<<\"abc\">>, <<\"b\">>, [{offset, 9}]]", "{error,badarg,[{re,run,"},
            {"re", "run", "[<<\"ab\\xFF\">>, <<\"b\">>, [unicode]]", "{error,badarg,[{re,run,"},
            {"re", "run", "[<<\"a\">>, <<\"a\">>, [bogus]]",
             "{error,badarg,[{re,run,[<<\"a\">>,<<\"a\">>,[bogus]],[{error_info,#{cause=>badopt,"},
            {"re", "internal_run", "[<<\"abc\">>, <<\"c\">>, [], false]", "{ok,{match,[{2,1}]}}"},
            {"re", "compile", "[<<\"(\">>]", "{ok,{error,{\"missing closing parenthesis\",1}}}"},
            {"re", "compile", "[<<\"a\">>, [notbol]]", "{error,badarg,[{re,compile,[<<\"a\">>,[notbol]],[{error_info,#{cause=>badopt,"},
            {"re", "import", "[{re_exported_pattern, <<\"re-PCRE2\">>, <<>>, [], <<>>}]", "{error,badarg,[{re,import,"},
            // A match that yields many times, through apply and its trap.
            {"re", "run", "[" + long_subject + ", <<\"(?:a|x)*(b)\">>, [{capture, [1]}]]", "{ok,{match,[{3000,1}]}}"},
            // Compiled patterns and exported ones, used by a program.
            {"rep", "compile_run", "[<<\"(?<y>\\d+)-(?<m>\\d+)\">>, [], <<\"on 2024-05\">>, [{capture, [m, y], binary}]]",
             "{ok,{match,[<<\"05\">>,<<\"2024\">>]}}"},
            {"rep", "compile_run", "[<<\"A.B\">>, [caseless, dotall], <<\"xa\\x0Ab\">>, []]", "{ok,{match,[{1,3}]}}"},
            {"rep", "compile_run", "[<<\"a\">>, [{newline, crlf}], <<\"a\">>, [{newline, lf}]]", "{error,badarg,[{re,run,"},
            {"rep", "import_run", "[<<\"(?i)(b+)\">>, [export], <<\"aBbc\">>]", "{ok,{match,[{1,2},{1,2}]}}"},
            {"rep", "import_run", "[[<<\"c\">>, \"$\"], [export, multiline], <<\"c\\x0Ad\">>]", "{ok,{match,[{0,1}]}}"},
        };
        for (const Case& c : cases) {
            std::string got = run(c.module, c.function, c.args);
            EXPECT_EQ(0u, got.rfind(c.want, 0)) << c.module << ":" << c.function << c.args << " -> " << got;
        }
    });
}

// One scheduler: a match that needs about a hundred time slices
// (exponential backtracking over 30 characters, stopped by a match limit of
// three million) runs while msg:ping_pong/1 makes round trips between two
// processes. Every round trip ends while the match still runs, each within
// a few time slices, and the match ends at its limit.
TEST(RePrograms, LongMatchLetsOthersRun)
{
    drux_test_in_own_process([] {
        start(1);
        ProgramCollector collector;
        const Uint64 before = program_scheduled(QRTS_PRIORITY_NORMAL);
        Term matcher = program_tell(collector.pid(), "re", "run", "[<<\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaa!\">>, <<\"(a+)+$\">>, [report_errors, {match_limit, 3000000}]]");
        const int round_trips = 10;
        Term pinger = program_tell(collector.pid(), "msg", "ping_pong", "[" + std::to_string(round_trips) + "]");
        ASSERT_TRUE(program_wait_gone(pinger));
        const Uint64 during_pings = program_scheduled(QRTS_PRIORITY_NORMAL) - before;
        EXPECT_NE(nullptr, qrts_proc_lookup_raw(matcher)) << "the match still runs";
        ASSERT_TRUE(program_wait_gone(matcher));
        const Uint64 in_all = program_scheduled(QRTS_PRIORITY_NORMAL) - before;

        std::vector<std::string> told = collector.take();
        ASSERT_EQ(2u, told.size());
        EXPECT_EQ("{ok," + std::to_string(round_trips) + "}", told[0]);
        EXPECT_EQ("{ok,{error,match_limit}}", told[1]);
        // Latency in time slices: a round trip takes the pinger's and the
        // ponger's turns and at most a few of the matcher's, each of which
        // ends at its budget.
        EXPECT_LE(during_pings, (Uint64)round_trips * 8) << "schedulings while the pings ran";
        EXPECT_GE(in_all - during_pings, 30u) << "the match went on for many more slices";
    });
}

}  // namespace

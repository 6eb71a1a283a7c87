// Funs in loaded programs run by real schedulers: funs with free variables
// whose environment lands below and above the X registers kept in machine
// registers, the three ways of calling them (checked, known to be a fun of
// the right arity, a known lambda called directly), apply/2 with a fun, and
// the errors of calls of what is no fun or a fun of another arity.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drux/code/qrts_code_ix.h"
#include "drux/proc/qrts_stacktrace.h"
#include "tests/drux/jit/program_listings.h"
#include "tests/drux/jit/run_all.h"
#include "tests/support/code_tables_support.h"
#include "tests/support/load_support.h"
#include "tests/support/thr_progress_support.h"

namespace {

// lam_N/A answers the tuple of its A arguments, explicit ones first, then
// the free variables.
const char* const FUNS = R"(
module fn
export closures/0
export tail/1
export badarity/3
export badfun/1
export apply_list/1
export apply_any/2

; Funs with 0, 1, 2 and 7 free variables and 1 explicit argument, 2 free
; behind 5 explicit (X5 and X6) and 1 behind 6 (X6), called through every
; form of fun call: the list of their answers, the last first.
function closures/0
    allocate 1 0
    move [] y0
    make_fun3 lambda(lam_a/1, 0) x1 ()
    move a1 x0
    call_fun 1
    test_heap 2 1
    put_list x0 y0 y0

    test_heap 3 0
    make_fun3 lambda(lam_b/2, 1) x1 (e1)
    move a1 x0
    call_fun 1
    test_heap 2 1
    put_list x0 y0 y0

    test_heap 4 0
    make_fun3 lambda(lam_c/3, 2) x1 (e1 e2)
    move a1 x0
    call_fun2 safe 1 x1
    test_heap 2 1
    put_list x0 y0 y0

    test_heap 9 0
    make_fun3 lambda(lam_d/8, 7) x1 (e1 e2 e3 e4 e5 e6 e7)
    move a1 x0
    call_fun2 lambda(lam_d/8, 7) 1 x1
    test_heap 2 1
    put_list x0 y0 y0

    test_heap 4 0
    make_fun3 lambda(lam_e/7, 2) x5 (e1 e2)
    move a1 x0
    move a2 x1
    move a3 x2
    move a4 x3
    move a5 x4
    call_fun 5
    test_heap 2 1
    put_list x0 y0 y0

    test_heap 3 0
    make_fun3 lambda(lam_f/7, 1) x6 (e1)
    move a1 x0
    move a2 x1
    move a3 x2
    move a4 x3
    move a5 x4
    move a6 x5
    call_fun2 unsafe 6 x6
    test_heap 2 1
    put_list x0 y0 x0
    deallocate 1
    return

; A fun with the free variable X called in a tail call.
function tail/1
    allocate 0 1
    test_heap 3 1
    make_fun3 lambda(lam_b/2, 1) x1 (x0)
    move a1 x0
    call_fun 1
    deallocate 0
    return

; A fun of arity 2 called with X, Y and Z.
function badarity/3
    allocate 0 3
    test_heap 3 3
    make_fun3 lambda(lam_g/3, 1) x3 (e1)
    call_fun 3
    test_heap 3 1
    put_tuple2 x0 (returned x0)
    deallocate 0
    return

; T called as a fun without arguments.
function badfun/1
    allocate 0 1
    call_fun 0
    test_heap 3 1
    put_tuple2 x0 (returned x0)
    deallocate 0
    return

; apply(Fun, List) of a fun of arity 1.
function apply_list/1
    allocate 0 1
    move x0 x1
    make_fun3 lambda(lam_a/1, 0) x0 ()
    call_ext 2 quimbo:apply/2
    test_heap 3 1
    put_tuple2 x0 (returned x0)
    deallocate 0
    return

; apply(F, Args) for any F, in a tail call.
function apply_any/2
    allocate 0 2
    call_ext_last 2 quimbo:apply/2 0

function lam_a/1
    test_heap 2 1
    put_tuple2 x0 (x0)
    return
function lam_b/2
    test_heap 3 2
    put_tuple2 x0 (x0 x1)
    return
function lam_c/3
    test_heap 4 3
    put_tuple2 x0 (x0 x1 x2)
    return
function lam_d/8
    test_heap 9 8
    put_tuple2 x0 (x0 x1 x2 x3 x4 x5 x6 x7)
    return
function lam_e/7
    test_heap 8 7
    put_tuple2 x0 (x0 x1 x2 x3 x4 x5 x6)
    return
function lam_f/7
    test_heap 8 7
    put_tuple2 x0 (x0 x1 x2 x3 x4 x5 x6)
    return
function lam_g/3
    test_heap 4 3
    put_tuple2 x0 (x0 x1 x2)
    return
)";

void start()
{
    test_boot_code_tables();
    test_register_bif_exports();
    test_terms_init();
    qrts_backtrace_depth = 8;
    load_listing(RUNNER, "drux_run");
    load_listing(FUNS, "fn");
    program_engine_start(2, 4096);
}

std::string numbers(int n, const char* tail = "")
{
    std::string text = "[";
    for (int i = 1; i <= n; i++)
        text += (i > 1 ? ", " : "") + std::to_string(i);
    return text + tail + "]";
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(FunPrograms, FreeVariablesReachTheirRegisters)
{
    drux_test_in_own_process([] {
        start();
        std::vector<std::string> got = program_run_all({"{fn, closures, []}", "{fn, tail, [x]}"});
        EXPECT_EQ(got[0],
                  "{ok,[{a1,a2,a3,a4,a5,a6,e1},{a1,a2,a3,a4,a5,e1,e2},{a1,e1,e2,e3,e4,e5,e6,e7},{a1,e1,e2},"
                  "{a1,e1},{a1}]}");
        EXPECT_EQ(got[1], "{ok,{a1,x}}");
    });
}

// Each error names the function whose call failed (apply/2 for the errors
// of its list), and the badarity error carries the fun and the arguments.
TEST(FunPrograms, BadFunsBadArityAndApply)
{
    drux_test_in_own_process([] {
        start();
        struct Case {
            std::string call;
            std::vector<std::string> parts;  // starts with the first, contains the others
        };
        const std::vector<Case> cases = {
            {"{fn, badarity, [x, y, z]}", {"{error,{badarity,{", ",[x,y,z]}},[{fn,badarity,3,"}},
            {"{fn, badfun, [foo]}", {"{error,{badfun,foo},[{fn,badfun,1,"}},
            {"{fn, badfun, [[1, 2]]}", {"{error,{badfun,[1,2]},[{fn,badfun,1,"}},
            {"{fn, badfun, [{a, b}]}", {"{error,{badfun,{a,b}},[{fn,badfun,1,"}},
            {"{fn, badfun, [7]}", {"{error,{badfun,7},[{fn,badfun,1,"}},
            {"{fn, apply_list, [[x]]}", {"{ok,{returned,{x}}}"}},
            {"{fn, apply_list, [[]]}", {"{error,{badarity,{", ",[]}},[{fn,apply_list,1,"}},
            // 1022 arguments reach the fun, which has another arity; 1023 do
            // not fit the registers.
            {"{fn, apply_list, [" + numbers(1022) + "]}", {"{error,{badarity,{", ",1021,1022]}},[{fn,apply_list,1,"}},
            {"{fn, apply_list, [" + numbers(1023) + "]}", {"{error,system_limit,[{quimbo,apply,[", ",1022,1023]],"}},
            {"{fn, apply_list, [[a | b]]}", {"{error,badarg,[{quimbo,apply,[", ",[a|b]],"}},
            {"{fn, apply_any, [foo, [1]]}", {"{error,{badfun,foo},"}},
        };
        std::vector<std::string> calls;
        for (const Case& c : cases)
            calls.push_back(c.call);
        std::vector<std::string> got = program_run_all(calls);
        for (size_t i = 0; i < cases.size(); i++) {
            EXPECT_TRUE(starts_with(got[i], cases[i].parts[0])) << cases[i].call.substr(0, 40) << ": " << got[i];
            for (size_t k = 1; k < cases[i].parts.size(); k++)
                EXPECT_TRUE(contains(got[i], cases[i].parts[k])) << cases[i].call.substr(0, 40) << ": " << got[i];
        }
    });
}

}  // namespace

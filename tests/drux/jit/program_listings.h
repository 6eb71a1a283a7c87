// The modules of the tests that run hand-assembled programs: a runner, the
// program, a stub module for a BIF and an error handler. As a compiler's
// code does, every Y slot is written before anything that may collect (a
// call, a heap test): the collector reads the whole stack.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drux/code/drux_load.h"
#include "drux/code/qrts_code_ix.h"
#include "drux/term/qrts_atom.h"
#include "tests/drux/jit/run_all.h"
#include "tests/support/helper_module.h"
#include "tests/support/program_runner.h"
#include "tests/support/term_support.h"
#include "tests/support/term_text.h"

// The runner: {ok, Value}, or {Class, Reason, Stacktrace} of what escaped;
// catch/3 gives what a catch expression gives; report/3 ends the process
// with the error {ok, Value}, or with what escaped, so that the error report
// of its exit shows the outcome; tell/4 sends what run/3 gives to a process
// (a collector, tests/support/program_runner.h); tell_all/2 sends it for
// each {Module, Function, Args} of a list, in order.
inline const char* const RUNNER = R"(
module drux_run
export run/3
export catch/3
export report/3
export tell/4
export tell_all/2

function tell/4
    allocate 1 4
    move x0 y0
    move x1 x0
    move x2 x1
    move x3 x2
    call 3 @run/3
    move x0 x1
    move y0 x0
    send
    move ok x0
    deallocate 1
    return

function tell_all/2
    is_nonempty_list @done x1
    allocate 2 2
    move x0 y0
    get_list x1 x1 y1
    get_tuple_element x1 2 x2
    get_tuple_element x1 0 x0
    get_tuple_element x1 1 x1
    call 3 @run/3
    move x0 x1
    move y0 x0
    send
    move y0 x0
    move y1 x1
    call_last 2 @tell_all/2 2
@done:
    move ok x0
    return

function run/3
    allocate 2 3
    init_yregs (y1)
    try y0 @caught
    call_ext 3 quimbo:apply/3
    try_end y0
    test_heap 3 1
    put_tuple2 x0 (ok x0)
    deallocate 2
    return
@caught:
    try_case y0
    move x0 y0
    move x1 y1
    move x2 x0
    build_stacktrace
    test_heap 4 1
    put_tuple2 x0 (y0 y1 x0)
    deallocate 2
    return

function report/3
    allocate 0 3
    call_ext 3 quimbo:apply/3
    test_heap 3 1
    put_tuple2 x1 (ok x0)
    move error x0
    move [] x2
    raw_raise

function catch/3
    allocate 1 3
    catch y0 @caught
    call_ext 3 quimbo:apply/3
@caught:
    catch_end y0
    deallocate 1
    return
)";

// The program. Comparisons are made with the guard BIFs band and div: N
// band -2 is 0 exactly for 0 and 1, and 1 div N fails exactly for 0.
inline const char* const PROGRAM = R"(
module prog
export fib/1
export fibr/1
export fibi/1
export count/2
export f/1
export crash/1
export raise/2
export reraise/2
export nested/1
export undef_call/1
export tail_apply/3
export light/1
export bif_export/1
export reraise_crash/1
export perf/0
export yielder/1
export getloop/1
export trapper/1
export len/1
export len_guard/1
export dict/1
export list_len/1

function fib/1 loc("prog.q", 3)
    bif2 @base quimbo:band/2 x0 #-2 x1
    bif2 @base quimbo:div/2 #1 x1 x1
    allocate 2 1
    move x0 y0
    move [] y1
    gc_bif2 @none 1 quimbo:'-'/2 x0 #1 x0
    call 1 @fib/1
    move x0 y1
    gc_bif2 @none 1 quimbo:'-'/2 y0 #2 x0
    call 1 @fib/1
    gc_bif2 @none 1 quimbo:'+'/2 x0 y1 x0
    deallocate 2
    return
@base:
    return

function fibr/1 loc("prog.q", 10)
    bif2 @base quimbo:band/2 x0 #-2 x1
    bif2 @base quimbo:div/2 #1 x1 x1
    allocate 2 1
    move x0 y0
    move [] y1
    gc_bif2 @none 1 quimbo:'-'/2 x0 #1 x0
    call_ext 1 prog:fibr/1
    move x0 y1
    gc_bif2 @none 1 quimbo:'-'/2 y0 #2 x0
    call_ext 1 prog:fibr/1
    gc_bif2 @none 1 quimbo:'+'/2 x0 y1 x0
    deallocate 2
    return
@base:
    return

function fibi/1
    move #0 x1
    move #1 x2
    call_only 3 @fibi/3

function fibi/3
    bif2 @done quimbo:div/2 #1 x0 x3
    gc_bif2 @none 3 quimbo:'-'/2 x0 #1 x0
    gc_bif2 @none 3 quimbo:'+'/2 x1 x2 x3
    move x2 x1
    move x3 x2
    call_only 3 @fibi/3
@done:
    move x1 x0
    return

function count/2
    bif2 @done quimbo:div/2 #1 x0 x2
    gc_bif2 @none 2 quimbo:'-'/2 x0 #1 x0
    gc_bif2 @none 2 quimbo:'+'/2 x1 #1 x1
    call_ext_only 2 prog:count/2
@done:
    move x1 x0
    return

function f/1 loc("prog.q", 30)
    bif2 @info quimbo:band/2 x0 #1 x1
    return

function crash/1 loc("prog.q", 40)
    allocate 0 1
    line loc("prog.q", 41)
    call 1 @crash2/1
    deallocate 0
    return

function crash2/1 loc("prog.q", 44)
    line loc("prog.q", 45)
    badmatch x0

function raise/2
    move [] x2
    raw_raise
    return

function reraise/2
    allocate 1 2
    try y0 @caught
    line loc("prog.q", 50)
    call 2 @raise/2
    try_end y0
    deallocate 1
    return
@caught:
    try_case y0
    raise x2 x1
    deallocate 1
    return

function reraise_crash/1
    allocate 1 1
    try y0 @caught
    call 1 @crash2/1
    try_end y0
    deallocate 1
    return
@caught:
    try_case y0
    raise x2 x1
    deallocate 1
    return

function nested/1 loc("prog.q", 60)
    allocate 1 1
    catch y0 @inner
    line loc("prog.q", 61)
    case_end x0
@inner:
    catch_end y0
    test_heap 3 1
    put_tuple2 x0 (inner x0)
    if_end

function undef_call/1
    call_ext_only 1 nowhere:at_all/1

function bif_export/1
    move x0 x2
    move quimbo x0
    move get x1
    call_ext_only 3 quimbo:apply/3

function light/1
    allocate 1 1
    move x0 y0
    call_ext 1 quimbo:get/1
    test_heap 3 1
    put_tuple2 x0 (x0 y0)
    move y0 x0
    call_ext_last 1 quimbo:atom_to_list/1 1

function perf/0
    call_ext_only 0 os:perf_counter/0

function yielder/1
    allocate 1 1
    move x0 y0
    call_ext 0 quimbo:yield/0
    test_heap 3 1
    put_tuple2 x0 (x0 y0)
    deallocate 1
    return

function getloop/1
    bif2 @done quimbo:div/2 #1 x0 x1
    allocate 1 1
    move x0 y0
    call_ext 1 quimbo:get/1
    gc_bif2 @none 1 quimbo:'-'/2 y0 #1 x0
    call_last 1 @getloop/1 1
@done:
    return

function dict/1
    bif2 @done quimbo:div/2 #1 x0 x1
    allocate 1 1
    move x0 y0
    move x0 x1
    call_ext 2 quimbo:put/2
    gc_bif2 @none 1 quimbo:'-'/2 y0 #1 x0
    call_last 1 @dict/1 1
@done:
    allocate 0 0
    call_ext 0 quimbo:get/0
    gc_bif1 @none 1 quimbo:length/1 x0 x0
    deallocate 0
    return

function len/1
    gc_bif1 @none 1 quimbo:length/1 x0 x0
    return

function list_len/1
    allocate 0 1
    move [] x1
    call_ext 2 drux_test:mklist/2
    gc_bif1 @none 1 quimbo:length/1 x0 x0
    deallocate 0
    return

function len_guard/1
    gc_bif1 @improper 1 quimbo:length/1 x0 x0
    return
@improper:
    move improper x0
    return

function trapper/1
    allocate 0 1
    call_ext 1 quimbo:monotonic_time/1
    test_heap 3 1
    put_tuple2 x0 (back x0)
    deallocate 0
    return

function tail_apply/3
    allocate 0 3
    call_ext_last 3 quimbo:apply/3 0
)";

// The BIFs quimbo:get/1 and quimbo:put/2 get code of their own, stubs that
// call them, when a module quimbo defines them.
inline const char* const BIF_STUBS = R"(
module quimbo
export get/1
export put/2
export convert_time_unit/3

function get/1
    return

function put/2
    return

function convert_time_unit/3
    move x2 x0
    return
)";

// A module quimbo in which each BIF of a table (entries with a name and an
// arity) gets code of its own, a stub that calls the native BIF, so that
// the BIF can be applied.
template <typename Table>
std::string bif_stubs(const char* module, const Table& bifs)
{
    std::string text = std::string("module ") + module + "\n";
    for (const auto& bif : bifs)
        text += std::string("export ") + bif.name + "/" + std::to_string(bif.arity) + "\n";
    for (const auto& bif : bifs)
        text += std::string("function ") + bif.name + "/" + std::to_string(bif.arity) + "\n    return\n";
    return text;
}
template <typename Table>
std::string quimbo_stubs(const Table& bifs)
{
    return bif_stubs("quimbo", bifs);
}

// A process's own error handler for functions that are not loaded.
inline const char* const HANDLER = R"(
module my_handler
export undefined_function/3

function undefined_function/3
    test_heap 4 3
    put_tuple2 x0 (x0 x1 x2)
    return
)";

// Assembles a listing and loads its module, committed.
inline void load_listing(const char* text, const char* module)
{
    std::string error;
    ASSERT_TRUE(program_load(text, module, &error)) << error;
}

// The four modules above, and the test programs' shared functions.
inline void load_programs(void)
{
    test_load_helper_module();
    load_listing(RUNNER, "drux_run");
    load_listing(PROGRAM, "prog");
    load_listing(BIF_STUBS, "quimbo");
    load_listing(HANDLER, "my_handler");
}


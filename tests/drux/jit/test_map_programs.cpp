// Maps, floats and record updates in loaded programs run by real
// schedulers: lookups of every kind of key in flatmaps and hashmaps through
// the inline paths and the runtime, building and updating maps, float
// arithmetic with its error checks, and record copies and updates in place.
// The cases of a test go in one list to drux_run:tell_all/2; each answer is
// what drux_run:run/3 gives ({ok, Value} or the exception).
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "drux/code/qrts_code_ix.h"
#include "drux/proc/qrts_stacktrace.h"
#include "drux/term/qrts_term_hash.h"
#include "tests/drux/jit/program_listings.h"
#include "tests/support/code_tables_support.h"
#include "tests/support/load_support.h"
#include "tests/support/term_text.h"
#include "tests/support/thr_progress_support.h"

namespace {

// "#{k1 => v, ..., kn => v}" (v the value's text) and "(k1 R ... kn R)" (an
// operand list of keys k<from>.. with one value operand).
std::string map_text(int from, int n, const std::string& value)
{
    std::string t = "#{";
    for (int i = 0; i < n; i++)
        t += (i ? ", k" : "k") + std::to_string(from + i) + " => " + value;
    return t + "}";
}
std::string operand_list(int from, int n, const std::string& value)
{
    std::string t = "(";
    for (int i = 0; i < n; i++)
        t += (i ? " k" : "k") + std::to_string(from + i) + " " + value;
    return t + ")";
}

// Type entries 0 (any), 1 (a tuple) and 2 (an integer of 0 .. 100).
const char* const TYPES = R"(chunk "Type" <<0, 0, 0, 3, 0, 0, 0, 3, 15, 255, 8, 0, 48, 32,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100>>
)";

// The map program. A lookup that finds nothing answers absent; a guard that
// fails answers guard_failed.
std::string map_module()
{
    std::string text = "module mp\n" + std::string(TYPES) + R"(
export get/2 get_tuple_key/2 get_a/1 get_lit/1 get3/1 get8/1 get_mixed/1 has/1 has2/1 count/3
export new2/2 new40/1 put1/3 put2/3 put_y/3 exact1/3 exact2/3 exact_guard/3 to33/1

function get/2
    get_map_elements @absent x0 (x1 x0)
    return
@absent:
    move absent x0
    return

function get_tuple_key/2
    get_map_elements @absent x0 (typed(x1, 1) x0)
    return
@absent:
    move absent x0
    return

function get_a/1
    get_map_elements @absent x0 (a x0)
    return
@absent:
    move absent x0
    return

function get_lit/1
    get_map_elements @absent x0 ({k, 1} x0)
    return
@absent:
    move absent x0
    return

function get3/1
    get_map_elements @absent x0 (a x1 b x2 c x3)
    test_heap 4 4
    put_tuple2 x0 (x1 x2 x3)
    return
@absent:
    move absent x0
    return

function get8/1
    get_map_elements @absent x0 (k1 x1 k2 x2 k3 x3 k4 x4 k5 x5 k6 x6 k7 x7 k8 x8)
    test_heap 9 9
    put_tuple2 x0 (x1 x2 x3 x4 x5 x6 x7 x8)
    return
@absent:
    move absent x0
    return

function get_mixed/1
    get_map_elements @absent x0 (a x1 {k, 1} x2)
    test_heap 3 3
    put_tuple2 x0 (x1 x2)
    return
@absent:
    move absent x0
    return

function has/1
    has_map_fields @absent x0 (a)
    move yes x0
    return
@absent:
    move absent x0
    return

function has2/1
    has_map_fields @absent x0 (a b)
    move yes x0
    return
@absent:
    move absent x0
    return

; count(Map, Keys, N): N plus the keys of the list that Map holds, each
; looked up with a key in a register (the inline hash for immediates).
function count/3
@loop:
    is_nonempty_list @done x1
    get_list x1 x3 x1
    get_map_elements @loop x0 (x3 x4)
    gc_bif2 @none 5 quimbo:'+'/2 x2 #1 x2
    jump @loop
@done:
    move x2 x0
    return

function new2/2
    put_map_assoc @none #{} x0 2 (a x0 b x1)
    return

function new40/1
    put_map_assoc @none #{} x0 1 )" + operand_list(1, 40, "x0") + R"(
    return

function put1/3
    put_map_assoc @none x0 x0 3 (k x1)
    return

function put2/3
    put_map_assoc @none x0 x0 3 (j x2 k x1)
    return

function put_y/3
    allocate 1 3
    move x2 y0
    put_map_assoc @none x0 x0 2 (j y0 k x1)
    deallocate 1
    return

function exact1/3
    put_map_exact @none x0 x0 3 (k x1)
    return

function exact2/3
    put_map_exact @none x0 x0 3 (j x2 k x1)
    return

function exact_guard/3
    put_map_exact @fail x0 x0 3 (j x2 k x1)
    return
@fail:
    move guard_failed x0
    return

function to33/1
    put_map_assoc @none x0 x0 1 (k33 new)
    return
)";
    return text;
}

void start(const std::string& module, const char* name)
{
    test_boot_code_tables();
    test_register_bif_exports();
    test_terms_init();
    qrts_backtrace_depth = 8;
    load_listing(RUNNER, "drux_run");
    load_listing(module.c_str(), name);
    program_engine_start(2, 4096);
}

std::string ok(const std::string& value) { return "{ok," + value + "}"; }


TEST(MapPrograms, LookupsFindWhatTheMapHolds)
{
    drux_test_in_own_process([] {
        start(map_module(), "mp");
        const std::string flat = "#{a => 1, b => [x], c => {t}, 7 => seven, [] => nil, {k, 1} => tk, pid(3, 0) => p}";
        const std::string hash = "#{a => 1, b => [x], c => {t}, 7 => seven, [] => nil, {k, 1} => tk, pid(3, 0) => p, " +
                                 map_text(1, 40, "v").substr(2);
        struct Case {
            std::string call, want;
        };
        std::vector<Case> cases;
        for (const std::string& m : {flat, hash}) {
            for (auto [key, value] : {std::pair{"a", "1"}, {"7", "seven"}, {"[]", "nil"}, {"pid(3, 0)", "p"},
                                      {"{k, 1}", "tk"}, {"[x]", "absent"}, {"b", "[x]"}, {"8", "absent"},
                                      {"pid(4, 0)", "absent"}, {"zz", "absent"}, {"7.0", "absent"}})
                cases.push_back({"{mp, get, [" + m + ", " + key + "]}", ok(value)});
            cases.push_back({"{mp, get_tuple_key, [" + m + ", {k, 1}]}", ok("tk")});
            cases.push_back({"{mp, get_tuple_key, [" + m + ", {k, 2}]}", ok("absent")});
            cases.push_back({"{mp, get_a, [" + m + "]}", ok("1")});
            cases.push_back({"{mp, get_lit, [" + m + "]}", ok("tk")});
            cases.push_back({"{mp, get3, [" + m + "]}", ok("{1,[x],{t}}")});
            cases.push_back({"{mp, get_mixed, [" + m + "]}", ok("{1,tk}")});
            cases.push_back({"{mp, has, [" + m + "]}", ok("yes")});
            cases.push_back({"{mp, has2, [" + m + "]}", ok("yes")});
        }
        // Missing keys at each end of the backward scan, and empty maps.
        for (const std::string& m : {std::string("#{}"), std::string("#{b => 1, c => 2}"),
                                     std::string("#{a => 1, c => 2}"), std::string("#{a => 1, b => 2}"),
                                     map_text(2, 40, "v")}) {
            cases.push_back({"{mp, get3, [" + m + "]}", ok("absent")});
            cases.push_back({"{mp, get_a, [" + m + "]}", ok(m.find("a =>") != std::string::npos ? "1" : "absent")});
        }
        cases.push_back({"{mp, has2, [#{a => 1}]}", ok("absent")});
        cases.push_back({"{mp, get8, [" + map_text(1, 8, "v") + "]}", ok("{v,v,v,v,v,v,v,v}")});
        cases.push_back({"{mp, get8, [" + map_text(1, 40, "v") + "]}", ok("{v,v,v,v,v,v,v,v}")});
        cases.push_back({"{mp, get8, [" + map_text(2, 8, "v") + "]}", ok("absent")});
        std::vector<std::string> calls;
        for (const Case& c : cases)
            calls.push_back(c.call);
        std::vector<std::string> got = program_run_all(calls);
        for (size_t i = 0; i < cases.size(); i++)
            EXPECT_EQ(got[i], cases[i].want) << cases[i].call;
    });
}

// The inline hash of generated code equals the runtime's map hash: every
// immediate key of a large hashmap is found by lookups whose hash is
// computed inline, and none of as many keys it lacks.
TEST(MapPrograms, TheInlineHashIsTheMapHash)
{
    drux_test_in_own_process([] {
        start(map_module(), "mp");
        std::mt19937_64 rng(44);
        std::string keys = "[", others = "[", map = "#{";
        std::set<std::string> distinct;
        for (int i = 0; distinct.size() < 10000; i++) {
            // Small integers of every size and sign, atoms, local pids.
            std::string k, o;
            switch (i % 4) {
            case 0:
            case 1: {
                Sint v = (Sint)(rng() >> 4) >> (rng() % 60);
                k = std::to_string(2 * (v / 2));
                o = std::to_string(2 * (v / 2) + 1);
                break;
            }
            case 2:
                k = "key" + std::to_string(i);
                o = "other" + std::to_string(i);
                break;
            default:
                k = "pid(" + std::to_string(i) + ", 1)";
                o = "pid(" + std::to_string(i) + ", 2)";
            }
            if (!distinct.insert(k).second)
                continue;
            keys += (i ? ", " : "") + k;
            others += (i ? ", " : "") + o;
            map += (i ? ", " : "") + k + " => x";
        }
        map += ", [] => x}";
        keys += ", []]";
        others += "]";
        std::vector<std::string> got = program_run_all(
            {"{mp, count, [" + map + ", " + keys + ", 0]}", "{mp, count, [" + map + ", " + others + ", 0]}"});
        EXPECT_EQ(got[0], ok("10001"));
        EXPECT_EQ(got[1], ok("0"));
    });
}

}  // namespace

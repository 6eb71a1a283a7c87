// Maps, floats and record updates in loaded programs run by real
// schedulers: lookups of every kind of key in flatmaps and hashmaps through
// the inline paths and the runtime, building and updating maps, float
// arithmetic with its error checks, and record copies and updates in place.
// The cases of a test go in one list to drux_run:tell_all/2; each answer is
// what drux_run:run/3 gives ({ok, Value} or the exception).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "drux/code/qrts_code_ix.h"
#include "drux/proc/qrts_stacktrace.h"
#include "drux/term/qrts_term_hash.h"
#include "tests/drux/jit/map_program_support.h"
#include "tests/drux/jit/program_listings.h"
#include "tests/support/code_tables_support.h"
#include "tests/support/load_support.h"
#include "tests/support/term_text.h"
#include "tests/support/thr_progress_support.h"

namespace {


#define MAP40_X0 \
    "(k1 x0 k2 x0 k3 x0 k4 x0 k5 x0 k6 x0 k7 x0 k8 x0 k9 x0 k10 x0 k11 x0 k12 x0 k13 x0 k14 x0 k15 x0 k16 x0 " \
    "k17 x0 k18 x0 k19 x0 k20 x0 k21 x0 k22 x0 k23 x0 k24 x0 k25 x0 k26 x0 k27 x0 k28 x0 k29 x0 k30 x0 k31 x0 " \
    "k32 x0 k33 x0 k34 x0 k35 x0 k36 x0 k37 x0 k38 x0 k39 x0 k40 x0)"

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
export new2/2 new40/1 put1/3 put2/3 put_y/3 exact1/3 exact2/3 exact_guard/3 to33/1 get_c1/1 get_c2/1
export put_get_c1/2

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

function get_c1/1
    get_map_elements @absent x0 (c1 x0)
    return
@absent:
    move absent x0
    return

function get_c2/1
    get_map_elements @absent x0 (c2 x0)
    return
@absent:
    move absent x0
    return

function put_get_c1/2
    put_map_assoc @none x0 x0 2 (c1 x1)
    get_map_elements @absent x0 (c1 x0)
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
    put_map_assoc @none #{} x0 1 )" MAP40_X0 R"(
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

// Floats: each operation converts its arguments, computes into F registers
// and stores the result; fkeep shows that a failing operation leaves its
// destination as it was; fsurvive that F registers 0 .. 7 survive calls
// into the runtime (a map built by the runtime, a BIF, a collection).
const char* const FLOAT_MODULE = R"(
module fl
export conv/1 sub/2 mul/2 divide/2 add_high/2 neg/1 fkeep/3 fsurvive/1

function conv/1
    fconv x0 fr0
    test_heap 2 0
    fmove fr0 x0
    return

function sub/2
    fconv x0 fr0
    fconv x1 fr1
    fsub @none fr0 fr1 fr1
    test_heap 2 0
    fmove fr1 x0
    return

function mul/2
    fconv x0 fr0
    fconv x1 fr1
    fmul @none fr0 fr1 fr2
    test_heap 2 0
    fmove fr2 x0
    return

function divide/2
    fconv x0 fr3
    fconv x1 fr4
    fdiv @none fr3 fr4 fr5
    test_heap 2 0
    fmove fr5 x0
    return

function add_high/2
    fconv x0 fr9
    fconv x1 fr1000
    fadd @none fr9 fr1000 fr1023
    fsub @none fr1023 fr9 fr8
    test_heap 4 0
    fmove fr1023 x0
    fmove fr8 x1
    put_tuple2 x0 (x0 x1)
    return

function neg/1
    fmove x0 fr6
    fnegate @none fr6 fr7
    test_heap 2 0
    fmove fr7 x0
    return

function fkeep/3
    allocate 1 3
    fconv x2 fr2
    fconv x0 fr0
    fconv x1 fr1
    try y0 @caught
    fmul @none fr0 fr1 fr2
    try_end y0
    jump @out
@caught:
    try_case y0
@out:
    test_heap 2 0
    fmove fr2 x0
    deallocate 1
    return

function fsurvive/1
    allocate 1 1
    init_yregs (y0)
    fconv x0 fr0
    fadd @none fr0 fr0 fr1
    fadd @none fr1 fr0 fr2
    fadd @none fr2 fr0 fr3
    fadd @none fr3 fr0 fr4
    fadd @none fr4 fr0 fr5
    fadd @none fr5 fr0 fr6
    fadd @none fr6 fr0 fr7
    put_map_assoc @none #{} x1 1 )" MAP40_X0 R"(
    move x1 y0
    gc_bif1 @none 1 quimbo:map_size/1 y0 x1
    test_heap 100000 1
    fadd @none fr0 fr1 fr0
    fadd @none fr0 fr2 fr0
    fadd @none fr0 fr3 fr0
    fadd @none fr0 fr4 fr0
    fadd @none fr0 fr5 fr0
    fadd @none fr0 fr6 fr0
    fadd @none fr0 fr7 fr0
    test_heap 2 0
    fmove fr0 x0
    deallocate 1
    return
)";

// Record updates: copies with the fields of each kind of position, the
// reuse hint, and updates in place of a tuple built here (in place) and of
// one older than the last collection (copied, the old one unchanged).
const char* const RECORD_MODULE = R"(
module rc
export copy5/2 copy_first/2 copy_last/2 copy40/2 reuse/2 fresh/1 old/1 old_safe/1

function copy5/2
    test_heap 6 2
    update_record copy 5 x0 x0 (2 x1 3 x1)
    return

function copy_first/2
    test_heap 41 2
    update_record copy 40 x0 x0 (1 x1)
    return

function copy_last/2
    test_heap 41 2
    update_record copy 40 x0 x0 (40 x1)
    return

function copy40/2
    test_heap 41 2
    update_record copy 40 x0 x0 (3 x1 5 x1 6 x1 20 x1 39 x1)
    return

function reuse/2
    test_heap 4 2
    update_record reuse 3 x0 x1 (2 x1)
    test_heap 3 2
    put_tuple2 x0 (x0 x1)
    return

function fresh/1
    test_heap 4 1
    put_tuple2 x1 (a b c)
    update_record inplace 3 x1 x1 (2 x0)
    move x1 x0
    return

function old/1
    test_heap 4 1
    put_tuple2 x1 (a b c)
    test_heap 100000 2
    update_record inplace 3 x1 x2 (2 x0)
    test_heap 3 3
    put_tuple2 x0 (x1 x2)
    return

function old_safe/1
    test_heap 4 1
    put_tuple2 x1 (a b c)
    test_heap 100000 2
    update_record inplace 3 x1 x2 (2 atom 3 #7)
    test_heap 3 3
    put_tuple2 x0 (x1 x2)
    return
)";

void start()
{
    test_boot_code_tables();
    test_register_bif_exports();
    test_terms_init();
    qrts_backtrace_depth = 8;
    load_listing(RUNNER, "drux_run");
    load_listing(map_module().c_str(), "mp");
    load_listing(FLOAT_MODULE, "fl");
    load_listing(RECORD_MODULE, "rc");
    program_engine_start(2, 4096);
}





TEST(MapPrograms, LookupsFindWhatTheMapHolds)
{
    drux_test_in_own_process([] {
        start();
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

TEST(MapPrograms, BuildingAndUpdating)
{
    drux_test_in_own_process([] {
        start();
        const std::string flat = "#{a => 1, k => 2}", hash = map_text(1, 40, "v");
        const std::string hash_k = hash.substr(0, hash.size() - 1) + ", k => 1}";
        expect_answers({
            // Dst is one of the values: read before it is overwritten.
            {"{mp, new2, [x, y]}", ok(printed("#{a => x, b => y}"))},
            {"{mp, new2, [[1], {2}]}", ok(printed("#{a => [1], b => {2}}"))},
            {"{mp, new40, [v]}", ok(printed(hash))},
            {"{mp, put1, [" + flat + ", 3, z]}", ok(printed("#{a => 1, k => 3}"))},
            {"{mp, put1, [#{}, 3, z]}", ok(printed("#{k => 3}"))},
            {"{mp, put1, [" + hash + ", 1, z]}", ok(printed(hash_k))},
            {"{mp, put2, [" + flat + ", 3, 4]}", ok(printed("#{a => 1, j => 4, k => 3}"))},
            {"{mp, put2, [" + hash + ", 1, 1]}", ok(printed(hash.substr(0, hash.size() - 1) + ", j => 1, k => 1}"))},
            {"{mp, put_y, [" + flat + ", 3, {4}]}", ok(printed("#{a => 1, j => {4}, k => 3}"))},
            {"{mp, exact1, [" + flat + ", 3, z]}", ok(printed("#{a => 1, k => 3}"))},
            {"{mp, exact1, [" + hash_k + ", 2, z]}", ok(printed(hash.substr(0, hash.size() - 1) + ", k => 2}"))},
            {"{mp, exact1, [#{a => 1}, 3, z]}", "{error,{badkey,k},"},
            {"{mp, exact1, [#{}, 3, z]}", "{error,{badkey,k},"},
            {"{mp, exact1, [not_a_map, 3, z]}", "{error,{badmap,not_a_map},"},
            {"{mp, exact2, [#{j => 0, k => 0}, 3, 4]}", ok(printed("#{j => 4, k => 3}"))},
            {"{mp, exact2, [#{k => 0}, 3, 4]}", "{error,{badkey,j},"},
            {"{mp, exact2, [#{j => 0}, 3, 4]}", "{error,{badkey,k},"},
            // The first key missing in key order: k's atom is older than j's.
            {"{mp, exact2, [#{}, 3, 4]}", "{error,{badkey,k},"},
            {"{mp, exact2, [[], 3, 4]}", "{error,{badmap,[]},"},
            {"{mp, exact2, [" + hash + ", 3, 4]}", "{error,{badkey,k},"},
            {"{mp, exact_guard, [#{j => 0, k => 0}, 3, 4]}", ok(printed("#{j => 4, k => 3}"))},
            {"{mp, exact_guard, [#{j => 0}, 3, 4]}", ok("guard_failed")},
            {"{mp, exact_guard, [7, 3, 4]}", ok("guard_failed")},
            {"{mp, put1, [bad, 3, z]}", "{error,{badmap,bad},"},
            {"{mp, put2, [bad, 3, z]}", "{error,{badmap,bad},"},
            {"{mp, to33, [" + map_text(1, 32, "v") + "]}",
             ok(printed(map_text(1, 32, "v").substr(0, map_text(1, 32, "v").size() - 1) + ", k33 => new}"))},
        });
    });
}

TEST(MapPrograms, FloatArithmetic)
{
    drux_test_in_own_process([] {
        start();
        const std::string badarith = "{error,badarith,[{fl,";
        expect_answers({
            {"{fl, conv, [3]}", ok(printed("3.0"))},
            {"{fl, conv, [-1180591620717411303424]}", ok(printed("-1180591620717411303424.0"))},
            {"{fl, conv, [1.5]}", ok(printed("1.5"))},
            {"{fl, conv, [" + std::string("1") + std::string(331, '0') + "]}", badarith},
            {"{fl, conv, [a]}", badarith},
            {"{fl, conv, [[]]}", badarith},
            {"{fl, conv, [{1.0}]}", badarith},
            // 2^53 + 1 becomes the nearest double, 2^53; 2^53 + 2 is exact.
            {"{fl, sub, [9007199254740993, 9007199254740992]}", ok(printed("0.0"))},
            {"{fl, sub, [9007199254740994, 9007199254740992]}", ok(printed("2.0"))},
            {"{fl, mul, [2, 3.5]}", ok(printed("7.0"))},
            {"{fl, mul, [1.0e308, 10]}", badarith},
            {"{fl, divide, [0.0, 0.0]}", badarith},
            {"{fl, divide, [1, 0]}", badarith},
            {"{fl, divide, [1.0e-300, 1.0e10]}", ok(printed("1.0e-310"))},
            {"{fl, add_high, [1.5, 2.25]}", ok(printed("{3.75, 2.25}"))},
            {"{fl, neg, [0.0]}", ok(printed("-0.0"))},
            {"{fl, neg, [-2.5]}", ok(printed("2.5"))},
            // The failing product leaves its destination as it was.
            {"{fl, fkeep, [1.0e308, 10, 5.5]}", ok(printed("5.5"))},
            {"{fl, fkeep, [2.0, 10, 5.5]}", ok(printed("20.0"))},
            {"{fl, fsurvive, [1.5]}", ok(printed("54.0"))},
        });
    });
}

TEST(MapPrograms, RecordUpdates)
{
    drux_test_in_own_process([] {
        start();
        auto tuple40 = [](const std::vector<int>& replaced) {
            std::string t = "{";
            for (int i = 1; i <= 40; i++)
                t += (i > 1 ? ", " : "") +
                     (std::find(replaced.begin(), replaced.end(), i) != replaced.end() ? "x" : std::to_string(i));
            return t + "}";
        };
        expect_answers({
            {"{rc, copy5, [{1, 2, 3, 4, 5}, x]}", ok(printed("{1, x, x, 4, 5}"))},
            {"{rc, copy_first, [" + tuple40({}) + ", x]}", ok(printed(tuple40({1})))},
            {"{rc, copy_last, [" + tuple40({}) + ", x]}", ok(printed(tuple40({40})))},
            {"{rc, copy40, [" + tuple40({}) + ", x]}", ok(printed(tuple40({3, 5, 6, 20, 39})))},
            {"{rc, reuse, [{a, b, c}, b]}", ok(printed("{{a, b, c}, {a, b, c}}"))},
            {"{rc, reuse, [{a, b, c}, z]}", ok(printed("{{a, b, c}, {a, z, c}}"))},
            {"{rc, fresh, [z]}", ok(printed("{a, z, c}"))},
        });
        // Older than the last collection (each in a new process, whose small
        // heap the test_heap of 100000 words makes collect): copied, the old
        // one unchanged; but values that refer to nothing young are stored
        // into it.
        expect_answers({{"{rc, old, [z]}", ok(printed("{{a, b, c}, {a, z, c}}"))}});
        expect_answers({{"{rc, old, [[z]]}", ok(printed("{{a, b, c}, {a, [z], c}}"))}});
        expect_answers({{"{rc, old_safe, [z]}", ok(printed("{{a, atom, 7}, {a, atom, 7}}"))}});
    });
}

// Keys c1, c2 and c3 share all 64 bits of their map hash (forced through
// the test hook before the maps and the module's constant hashes are made):
// the inline walk down the trie with the loader's hash reaches their
// collision node and finds each, trying its leaves from the last, and
// tries them all for a key it lacks. A put of such a key into a hashmap
// places it by the hook's hash too, where the inline walk finds it.
Uint64 colliding_hash(Term key)
{
    static const Term c1 = am_atom_put("c1", 2), c2 = am_atom_put("c2", 2), c3 = am_atom_put("c3", 2);
    if (key == c1 || key == c2 || key == c3)
        return 0x123456789ABCDEF0ull;
    return qrts_internal_hash(key);
}

TEST(MapPrograms, CollidingKeysAreFoundInline)
{
    drux_test_in_own_process([] {
        qrts_map_hash_test_hook = colliding_hash;
        start();
        const std::string hash = map_text(1, 40, "v"), body = hash.substr(0, hash.size() - 1);
        expect_answers({
            {"{mp, get_c1, [" + body + ", c1 => one, c2 => two}]}", ok("one")},
            {"{mp, get_c2, [" + body + ", c1 => one, c2 => two}]}", ok("two")},
            {"{mp, get_c2, [" + body + ", c1 => one}]}", ok("absent")},
            {"{mp, get_c1, [" + body + ", c2 => two}]}", ok("absent")},
            {"{mp, get_c1, [" + body + ", c2 => two, c3 => three}]}", ok("absent")},
            {"{mp, get_c1, [" + body + ", c1 => one, c2 => two, c3 => three}]}", ok("one")},
            {"{mp, get_c2, [" + body + ", c1 => one, c2 => two, c3 => three}]}", ok("two")},
            {"{mp, get_c1, [#{c1 => one, c2 => two}]}", ok("one")},
            {"{mp, put_get_c1, [" + body + ", c2 => two}, one]}", ok("one")},
            {"{mp, put_get_c1, [" + body + ", c1 => old, c2 => two, c3 => three}, one]}", ok("one")},
        });
    });
}

// The inline hash of generated code equals the runtime's map hash: every
// immediate key of a large hashmap is found by lookups whose hash is
// computed inline, and none of as many keys it lacks.
TEST(MapPrograms, TheInlineHashIsTheMapHash)
{
    drux_test_in_own_process([] {
        start();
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

// The map BIFs called by loaded programs run by real schedulers: applied
// through their exports, and called from a module that builds long lists
// and large maps so that the BIFs that work in slices trap, resume and fail
// late. Each answer is what drux_run:run/3 gives ({ok, Value} or the
// exception).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drux/proc/qrts_stacktrace.h"
#include "tests/drux/jit/map_program_support.h"
#include "tests/drux/jit/program_listings.h"
#include "tests/support/code_tables_support.h"
#include "tests/support/load_support.h"
#include "tests/support/term_text.h"
#include "tests/support/thr_progress_support.h"

namespace {

// A row of the tables below, from which start() has bif_stubs make a module listing. Name and
// arity together say which function is meant, so the arity has to match the length of the argument
// list in a request.
struct Bif {
    const char* name;
    int arity;
};
// A maps function that a request applies or that mb calls needs its row here: {maps, put, [c, 3,
// M]} rests on {"put", 3}, and call_ext 2 maps:merge/2 in mb on {"merge", 2}. Functions such as
// quimbo:map_size/1 have no row, since mb runs them with gc_bif instructions and not through a
// stub module.
const Bif MAPS_BIFS[] = {{"get", 2},    {"find", 2},   {"is_key", 2},    {"put", 3},      {"update", 3},
                         {"remove", 2}, {"take", 2},   {"merge", 2},     {"keys", 1},     {"values", 1},
                         {"from_list", 1}, {"from_keys", 2}};
// mb reaches map_next and map_hashmap_children through call_ext, so these rows serve its walks as
// well as the direct requests. map_to_tuple_keys is only applied directly, by the last test.
const Bif INTERNAL_BIFS[] = {{"map_to_tuple_keys", 1}, {"map_hashmap_children", 1}, {"map_next", 3}};
const Bif DEBUG_BIFS[] = {{"map_info", 1}};

// pairs(N, Tail): [{1, 1}, ..., {N, N} | Tail]; keys(N, Tail): [1, ..., N |
// Tail]. from_long and keys_long build such a list and make a map of it;
// big(N) is the map of N pairs. kv_check(M) answers how many keys it
// checked when the n-th value of maps:values/1 is the value of the n-th key
// of maps:keys/1, else {bad, Key}. walk_keys(M) walks M with map_next in
// iterator mode and answers ok when the keys met, put in front of each
// other, are maps:keys(M). walk_list(M) walks M in list mode and answers
// the length of the list. first_batch(M) answers {Elements, cont} for the
// first batch of a walk that stops early, {Elements, none} otherwise.
// merge_big(N) merges big(N) with the map of 1 .. 2N to 0 and answers its
// size and the value of key 1; big_check(N) is kv_check(big(N)). inner_size(M) answers whether map_size/1
// of the first inner node among M's head's children fails as a guard.
const char* const MAP_BIF_MODULE = R"(
module mb
export pairs/2 from_long/2 keys_long/2 big/1 kv_check/1 walk_keys/1 walk_list/1 first_batch/1 merge_big/1
export inner_size/1 big_check/1

function pairs/2
@loop:
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    test_heap 5 2
    put_tuple2 x2 (x0 x0)
    put_list x2 x1 x1
    gc_bif2 @none 2 quimbo:'-'/2 x0 #1 x0
    jump @loop

function keys/2
@loop:
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    test_heap 2 2
    put_list x0 x1 x1
    gc_bif2 @none 2 quimbo:'-'/2 x0 #1 x0
    jump @loop

function from_long/2
    allocate 0 2
    call 2 @pairs/2
    call_ext_last 1 maps:from_list/1 0

function keys_long/2
    allocate 0 2
    call 2 @keys/2
    move #0 x1
    call_ext_last 2 maps:from_keys/2 0

function big/1
    allocate 0 1
    move [] x1
    call 2 @pairs/2
    call_ext_last 1 maps:from_list/1 0

function big_check/1
    allocate 0 1
    call 1 @big/1
    call_last 1 @kv_check/1 0

function merge_big/1
    allocate 2 1
    init_yregs (y1)
    move x0 y0
    call 1 @big/1
    move x0 y1
    gc_bif2 @none 1 quimbo:'+'/2 y0 y0 x0
    move [] x1
    call 2 @keys/2
    move #0 x1
    call_ext 2 maps:from_keys/2
    move x0 x1
    move y1 x0
    call_ext 2 maps:merge/2
    get_map_elements @absent x0 (#1 x1)
    gc_bif1 @none 2 quimbo:map_size/1 x0 x0
    test_heap 3 2
    put_tuple2 x0 (x0 x1)
    deallocate 2
    return
@absent:
    move absent x0
    deallocate 2
    return

function kv_check/1
    allocate 2 1
    init_yregs (y1)
    move x0 y0
    call_ext 1 maps:keys/1
    move x0 y1
    move y0 x0
    call_ext 1 maps:values/1
    move x0 x1
    move y1 x0
    move y0 x2
    move #0 x3
    deallocate 2
    call_only 4 @kv_loop/4

function kv_loop/4
@loop:
    is_nonempty_list @done x0
    get_list x0 x4 x0
    is_nonempty_list @short x1
    get_list x1 x5 x1
    get_map_elements @bad x2 (x4 x6)
    is_eq_exact @bad x6 x5
    gc_bif2 @none 4 quimbo:'+'/2 x3 #1 x3
    jump @loop
@done:
    is_nil @short x1
    move x3 x0
    return
@bad:
    test_heap 3 5
    put_tuple2 x0 (bad x4)
    return
@short:
    move lengths_differ x0
    return

function walk_keys/1
    allocate 2 1
    init_yregs (y1)
    move x0 y0
    move x0 x1
    move #0 x0
    move [] x2
    call 3 @walk/3
    move x0 y1
    move y0 x0
    call_ext 1 maps:keys/1
    is_eq_exact @differ x0 y1
    move ok x0
    deallocate 2
    return
@differ:
    move differ x0
    deallocate 2
    return

function walk/3
    allocate 2 3
    move x1 y0
    move x2 y1
    move iterator x2
    call_ext 3 qrts_internal:map_next/3
    move y0 x1
    move y1 x2
    deallocate 2
@loop:
    is_tuple @chain_end x0
    get_tuple_element x0 0 x3
    test_heap 2 4
    put_list x3 x2 x2
    get_tuple_element x0 2 x0
    jump @loop
@chain_end:
    is_nonempty_list @done x0
    get_list x0 x0 x1
    call_only 3 @walk/3
@done:
    move x2 x0
    return

function walk_list/1
    move x0 x1
    move #0 x0
    move [] x2
    call_only 3 @wl/3

function wl/3
    allocate 0 3
    call_ext 3 qrts_internal:map_next/3
    deallocate 0
    is_nonempty_list @done x0
    get_list x0 x1 x2
    is_integer @done x1
    get_list x2 x3 x2
    move x1 x0
    move x3 x1
    call_only 3 @wl/3
@done:
    gc_bif1 @none 1 quimbo:length/1 x0 x0
    return

function first_batch/1
    allocate 0 1
    move x0 x1
    move #0 x0
    move iterator x2
    call_ext 3 qrts_internal:map_next/3
    move #0 x1
@loop:
    is_tuple @out x0
    get_tuple_element x0 2 x0
    gc_bif2 @none 2 quimbo:'+'/2 x1 #1 x1
    jump @loop
@out:
    is_nonempty_list @fin x0
    move cont x0
@fin:
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    deallocate 0
    return

function inner_size/1
    allocate 0 1
    call_ext 1 qrts_internal:map_hashmap_children/1
    deallocate 0
@loop:
    is_nonempty_list @none_found x0
    get_list x0 x1 x0
    is_nonempty_list @node x1
    jump @loop
@node:
    gc_bif1 @fails 2 quimbo:map_size/1 x1 x0
    move succeeds x0
    return
@fails:
    move fails x0
    return
@none_found:
    move no_inner_node x0
    return
)";

// Has to run before the first request, so each test calls it at the top of its lambda. Tables, BIF
// exports and terms are set up first, then the modules are loaded, and the engine starts last,
// when the modules that requests name are in place.
void start()
{
    test_boot_code_tables();
    test_register_bif_exports();
    test_terms_init();
    // Bounds the backtrace before any program runs. Expected exceptions in the tests end at the
    // comma after the reason, as in {error,{badkey,a}, so what follows the reason is not compared.
    qrts_backtrace_depth = 8;
    load_listing(RUNNER, "drux_run");
    // The listing is a temporary string. It lives until the end of the full statement, so the
    // pointer from c_str() stays valid for the whole load.
    load_listing(bif_stubs("maps", MAPS_BIFS).c_str(), "maps");
    load_listing(bif_stubs("qrts_internal", INTERNAL_BIFS).c_str(), "qrts_internal");
    load_listing(bif_stubs("qrts_debug", DEBUG_BIFS).c_str(), "qrts_debug");
    // Loaded after the stub modules, whose exports its call_ext instructions go through for maps
    // and qrts_internal.
    load_listing(MAP_BIF_MODULE, "mb");
    program_engine_start(2, 4096);
}




// The same pairs as a list of tuples.
std::string pairs_text(int from, int n, const std::string& value)
{
    // Keys are numbered from the first argument and the second is a count, not an end:
    // pairs_text(3, 2, "v") gives [{k3, v}, {k4, v}]. A count of 0 gives [].
    std::string t = "[";
    // The separator goes in front of each pair but the first, so no comma is left before the
    // closing bracket.
    for (int i = 0; i < n; i++)
        t += (i ? ", {k" : "{k") + std::to_string(from + i) + ", " + value + "}";
    // The bracket is the last character whatever the count, which lets a caller cut one character
    // off and append further elements.
    return t + "]";
}


// Each function is tried on a map of two keys and on one of 40, with the key present and absent,
// and on something that is no map. An absent key is badkey for get and update, the atom error for
// find and take, and an unchanged map for remove. A non-map is badmap even where the key would be
// missing too, as in update of c in x.
TEST(MapBifPrograms, LookupsAndSingleKeyChanges)
{
    drux_test_in_own_process([] {
        start();
        // Two forms of map: qrts_debug:map_info, in the last test, answers for a map of 40 keys
        // and refuses one of a single key with badarg. Both are needed here, since a lookup or
        // change may take another path for each.
        const std::string flat = "#{a => 1, b => 2}", hash = map_text(1, 40, "v");
        // Built by cutting text: the first piece loses its closing brace and holds k1 to k6, the
        // second loses its leading #{ and holds 33 keys, k8 to k40. Joined by a comma they are the
        // 40-key map less k7, 39 keys in all.
        const std::string hash_without_k7 = map_text(1, 6, "v").substr(0, map_text(1, 6, "v").size() - 1) + ", " +
                                            map_text(8, 33, "v").substr(2);
        // Expected maps are written with spaces and passed through printed(), whereas an answer
        // has none, as in #{a=>2}. The is_key request with 1.0 against the key 1 expects false:
        // keys match exactly, not by numeric value.
        expect_answers({
            {"{maps, get, [a, " + flat + "]}", ok("1")},
            {"{maps, get, [k40, " + hash + "]}", ok("v")},
            {"{maps, get, [a, #{}]}", "{error,{badkey,a},"},
            {"{maps, get, [a, " + hash + "]}", "{error,{badkey,a},"},
            {"{maps, get, [a, [x]]}", "{error,{badmap,[x]},"},
            {"{maps, find, [b, " + flat + "]}", ok("{ok,2}")},
            {"{maps, find, [c, " + flat + "]}", ok("error")},
            {"{maps, find, [k1, " + hash + "]}", ok("{ok,v}")},
            {"{maps, find, [c, x]}", "{error,{badmap,x},"},
            {"{maps, is_key, [a, " + flat + "]}", ok("true")},
            {"{maps, is_key, [1.0, #{1 => x}]}", ok("false")},
            {"{maps, is_key, [a, 7]}", "{error,{badmap,7},"},
            {"{maps, put, [c, 3, " + flat + "]}", ok(printed("#{a => 1, b => 2, c => 3}"))},
            {"{maps, put, [k41, v, " + hash + "]}", ok(printed(map_text(1, 41, "v")))},
            {"{maps, put, [c, 3, x]}", "{error,{badmap,x},"},
            {"{maps, update, [a, 9, " + flat + "]}", ok(printed("#{a => 9, b => 2}"))},
            {"{maps, update, [c, 9, " + flat + "]}", "{error,{badkey,c},"},
            {"{maps, update, [k41, 9, " + hash + "]}", "{error,{badkey,k41},"},
            {"{maps, update, [c, 9, x]}", "{error,{badmap,x},"},
            {"{maps, remove, [a, " + flat + "]}", ok(printed("#{b => 2}"))},
            {"{maps, remove, [c, " + flat + "]}", ok(printed(flat))},
            {"{maps, remove, [k7, " + hash + "]}", ok(printed(hash_without_k7))},
            {"{maps, remove, [c, x]}", "{error,{badmap,x},"},
            {"{maps, take, [a, " + flat + "]}", ok(printed("{1, #{b => 2}}"))},
            {"{maps, take, [c, " + flat + "]}", ok("error")},
            {"{maps, take, [k7, " + hash + "]}", ok(printed("{v, " + hash_without_k7 + "}"))},
            {"{maps, take, [c, x]}", "{error,{badmap,x},"},
        });
    });
}

// Where both maps have a key, the value of the second must win, whichever of the two is the
// larger. If neither argument is a map the first is blamed: merging 41 with 42 gives badmap for
// 41.
TEST(MapBifPrograms, Merges)
{
    drux_test_in_own_process([] {
        start();
        // The second argument counts keys, so the maps hold k1 to k40 and k21 to k60 and share the
        // 20 keys k21 to k40.
        const std::string hash = map_text(1, 40, "v"), hash2 = map_text(21, 40, "w");
        // The shared keys are taken from the second map: k1 to k20 keep v, k21 to k60 have w, 60
        // keys in all. The braces between the two pieces are cut off as the text is joined.
        const std::string merged =
            map_text(1, 20, "v").substr(0, map_text(1, 20, "v").size() - 1) + ", " + map_text(21, 40, "w").substr(2);
        // In merge_big the keys 1 to 100000 are all within the second map's 1 to 200000. The size
        // is therefore 200000, and key 1 reads 0 from the second map instead of its own value 1
        // from the first.
        expect_answers({
            {"{maps, merge, [#{a => 1, b => 1}, #{b => 2, c => 2}]}", ok(printed("#{a => 1, b => 2, c => 2}"))},
            {"{maps, merge, [" + hash + ", " + hash + "]}", ok(printed(hash))},
            {"{maps, merge, [" + hash + ", " + hash2 + "]}", ok(printed(merged))},
            {"{maps, merge, [#{k1 => x}, " + hash + "]}", ok(printed(hash))},
            {"{maps, merge, [" + hash + ", #{k1 => x}]}",
             ok(printed("#{k1 => x, " + map_text(2, 39, "v").substr(2)))},
            {"{maps, merge, [42, 42]}", "{error,{badmap,42},"},
            {"{maps, merge, [#{}, 42]}", "{error,{badmap,42},"},
            {"{maps, merge, [42, #{}]}", "{error,{badmap,42},"},
            {"{maps, merge, [41, 42]}", "{error,{badmap,41},"},
            // Large enough to be merged in slices through the trap.
            {"{mb, merge_big, [100000]}", ok("{200000,0}")},
        });
    });
}

// A later entry for a key replaces an earlier one. A list with a bad element, an improper tail or
// no list at all is badarg, also when the fault lies at the very end of a long list.
TEST(MapBifPrograms, BuildingFromLists)
{
    drux_test_in_own_process([] {
        start();
        // 33 pairs for 32 distinct keys: the closing bracket is cut off and a second pair for k5
        // is put last, so that its value has to replace the first.
        std::string with_dup = pairs_text(1, 32, "v");
        with_dup = with_dup.substr(0, with_dup.size() - 1) + ", {k5, late}]";
        // The middle piece loses both ends: starting at 2 skips #{, and a length of size - 3
        // leaves out the closing brace. With k5 in front, k1 to k4 and then 27 keys from k6 to
        // k32, this makes the 32 keys expected.
        const std::string want_dup = "#{k5 => late, " + map_text(1, 4, "v").substr(2, map_text(1, 4, "v").size() - 3) +
                                     ", " + map_text(6, 27, "v").substr(2);
        // In the from_long requests the second argument becomes the tail of the built list. [bad]
        // thus adds a last element that is no pair, while plain bad makes the list improper.
        expect_answers({
            {"{maps, from_list, [[]]}", ok("#{}")},
            {"{maps, from_keys, [[], v]}", ok("#{}")},
            {"{maps, from_list, [[{a, 1}, {a, 2}]]}", ok("#{a=>2}")},
            {"{maps, from_keys, [[a, b, a], 0]}", ok(printed("#{a => 0, b => 0}"))},
            {"{maps, from_list, [" + pairs_text(1, 40, "v") + "]}", ok(printed(map_text(1, 40, "v")))},
            {"{maps, from_list, [" + with_dup + "]}", ok(printed(want_dup))},
            {"{maps, from_list, [[{a, 1} | b]]}", "{error,badarg,"},
            {"{maps, from_list, [[{a, 1}, {b}]]}", "{error,badarg,"},
            {"{maps, from_list, [x]}", "{error,badarg,"},
            {"{maps, from_keys, [[a | b], 0]}", "{error,badarg,"},
            {"{maps, from_keys, [x, 0]}", "{error,badarg,"},
            // Long lists fail late, after trapping, leaving nothing behind.
            {"{mb, from_long, [1000000, [bad]]}", "{error,badarg,"},
            {"{mb, from_long, [100000, bad]}", "{error,badarg,"},
            {"{mb, keys_long, [100000, bad]}", "{error,badarg,"},
            // Many equal keys merged down to a flatmap.
            {"{mb, from_long, [100, " + pairs_text(1, 30, "w") + "]}", "{ok,#{"},
        });
    });
}

// keys and values must list a map in the same order, since kv_check steps through both lists
// together and looks each key up in the map. Its count equals the number of keys only if no pair
// differs; lists of unequal length give lengths_differ.
TEST(MapBifPrograms, LargeMapsBuiltAndListedInSlices)
{
    drux_test_in_own_process([] {
        start();
        // For the argument {mb_big, 0} the badmap comes from maps:keys/1, the first call kv_check
        // makes.
        expect_answers({
            {"{mb, kv_check, [" + map_text(1, 40, "v") + "]}", ok("40")},
            {"{mb, kv_check, [#{b => 2, a => 1}]}", ok("2")},
            {"{maps, keys, [#{2 => b, 1 => a}]}", ok("[1,2]")},
            {"{maps, values, [#{2 => b, 1 => a}]}", ok("[a,b]")},
            {"{maps, keys, [#{}]}", ok("[]")},
            {"{maps, keys, [x]}", "{error,{badmap,x},"},
            {"{maps, values, [[]]}", "{error,{badmap,[]},"},
            {"{mb, kv_check, [{mb_big, 0}]}", "{error,{badmap,{mb_big,0}},"},
        });
        // A map built in slices, listed in slices.
        expect_answers({{"{mb, big_check, [100000]}", ok("100000")}});
    });
}

// The first argument of map_next is either a position or a list of keys. A key list gives just
// those keys in the order given, so [k3, k1] yields k3 first; an unknown key or an improper list
// is badarg, and an empty list yields none.
TEST(MapBifPrograms, WalksWithMapNext)
{
    drux_test_in_own_process([] {
        start();
        // More keys than one batch holds: first_batch counts 32 elements and then finds a
        // continuation, so the walks over this map have to call map_next again with the path they
        // were handed.
        const std::string m100 = map_text(1, 100, "v");
        // first_batch follows the third element of each tuple until it meets something else; a
        // list there becomes cont, and none is passed on as it is. For the map of two keys,
        // position 2 is still accepted and gives both pairs, while 3 is badarg.
        expect_answers({
            // First in its process: the slice has its reductions.
            {"{mb, first_batch, [" + m100 + "]}", ok("{32,cont}")},
            {"{mb, first_batch, [#{a => 1, b => 2}]}", ok("{2,none}")},
            {"{mb, walk_keys, [" + m100 + "]}", ok("ok")},
            {"{mb, walk_keys, [" + map_text(1, 40, "v") + "]}", ok("ok")},
            {"{mb, walk_list, [" + m100 + "]}", ok("100")},
            {"{mb, walk_list, [#{}]}", ok("0")},
            {"{qrts_internal, map_next, [0, #{a => 1, b => 2}, iterator]}", ok("{a,1,{b,2,none}}")},
            {"{qrts_internal, map_next, [2, #{a => 1, b => 2}, [x]]}", ok("[{a,1},{b,2},x]")},
            {"{qrts_internal, map_next, [0, #{}, iterator]}", ok("none")},
            {"{qrts_internal, map_next, [3, #{a => 1, b => 2}, iterator]}", "{error,badarg,"},
            {"{qrts_internal, map_next, [[], " + m100 + ", iterator]}", ok("none")},
            {"{qrts_internal, map_next, [[k3, k1], " + m100 + ", iterator]}", ok("{k3,v,{k1,v,none}}")},
            {"{qrts_internal, map_next, [[k3, zz], " + m100 + ", iterator]}", "{error,badarg,"},
            {"{qrts_internal, map_next, [[k3 | k1], " + m100 + ", iterator]}", "{error,badarg,"},
            {"{qrts_internal, map_next, [0, " + m100 + ", acc]}", "{error,badarg,"},
            {"{qrts_internal, map_next, [0, x, iterator]}", "{error,badarg,"},
            {"{qrts_internal, map_next, [-1, " + m100 + ", iterator]}", "{error,badarg,"},
            {"{qrts_internal, map_next, [a, " + m100 + ", iterator]}", "{error,badarg,"},
            // A path of three digits names nothing in a trie of at most 17 levels.
            {"{qrts_internal, map_next, [1361129467683753853853498429727072845824, " + m100 + ", iterator]}", "{error,badarg,"},
        });
    });
}

// These functions depend on the form of the map: map_to_tuple_keys wants the small one,
// map_hashmap_children and map_info the large one. The wrong form is badarg, and a term that is no
// map is badmap.
TEST(MapBifPrograms, NodesAndStatistics)
{
    drux_test_in_own_process([] {
        start();
        const std::string m40 = map_text(1, 40, "v");
        // The checks below pick answers by position, so a request added or moved here shifts the
        // indices they use.
        std::vector<std::string> got = program_run_all({
            "{qrts_internal, map_to_tuple_keys, [#{}]}",
            "{qrts_internal, map_to_tuple_keys, [#{2 => a, 1 => b}]}",
            "{qrts_internal, map_to_tuple_keys, [" + m40 + "]}",
            "{qrts_internal, map_to_tuple_keys, [x]}",
            "{qrts_internal, map_hashmap_children, [#{}]}",
            "{qrts_internal, map_hashmap_children, [x]}",
            "{mb, inner_size, [" + m40 + "]}",
            "{qrts_debug, map_info, [#{a => 1}]}",
            "{qrts_debug, map_info, [x]}",
            "{qrts_debug, map_info, [" + m40 + "]}",
        });
        // The keys come out in order, not as written: #{2 => a, 1 => b} gives {1,2}.
        EXPECT_EQ(got[0], ok("{}"));
        EXPECT_EQ(got[1], ok("{1,2}"));
        // rfind with position 0 can match only at the start, so this compares a prefix and leaves
        // the rest of the exception open.
        EXPECT_EQ(got[2].rfind("{error,badarg,", 0), 0u) << got[2];
        EXPECT_EQ(got[3].rfind("{error,{badmap,x},", 0), 0u) << got[3];
        EXPECT_EQ(got[4].rfind("{error,badarg,", 0), 0u) << got[4];
        EXPECT_EQ(got[5].rfind("{error,{badmap,x},", 0), 0u) << got[5];
        // Also shows that an inner node was found, as inner_size would otherwise answer
        // no_inner_node. The node is not a map to map_size/1, so the instruction takes its fail
        // branch.
        EXPECT_EQ(got[6], ok("fails"));
        EXPECT_EQ(got[7].rfind("{error,badarg,", 0), 0u) << got[7];
        EXPECT_EQ(got[8].rfind("{error,{badmap,x},", 0), 0u) << got[8];
        // Only the start of the list is compared; the depth itself is left open.
        EXPECT_EQ(got[9].rfind("{ok,[{depth,", 0), 0u) << got[9];
        // The leaf count must equal the 40 keys of the map.
        EXPECT_NE(got[9].find("{leafs,40,{0,"), std::string::npos) << got[9];
    });
}

}  // namespace

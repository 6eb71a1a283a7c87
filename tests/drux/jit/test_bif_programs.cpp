// The BIFs that spawn, link, monitor and alias; build and convert terms;
// read the clock, halt, change system flags, hash and compare; and work on
// lists: called through apply from programs run as processes by real
// schedulers, each answer the text of what drux_run:run/3 gives.
//
// Each test starts the engine in a process of its own, as the message tests
// do; a program runs as drux_run:tell(Collector, Module, Function, Args).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "drux/proc/qrts_sched_stats.h"
#include "drux/proc/qrts_stacktrace.h"
#include "drux/term/qrts_term_hash.h"
#include "tests/drux/jit/bif_cases.h"
#include "tests/drux/jit/bif_listing.h"
#include "tests/drux/jit/program_listings.h"
#include "tests/support/code_tables_support.h"
#include "tests/support/load_support.h"
#include "tests/support/program_runner.h"
#include "tests/support/program_tell.h"
#include "tests/support/term_text.h"
#include "tests/support/thr_progress_support.h"

namespace {

// The engine with its schedulers, the runner, the stubs and bifs loaded.
void start()
{
    // The tables, the BIF exports and the terms are set up first, then the listings are loaded,
    // and the schedulers start last. A new module belongs between these steps: loaded after the
    // engine has started, it could be called before it exists.
    test_boot_code_tables();
    test_register_bif_exports();
    test_terms_init();
    // The system flag cases read this value back: setting backtrace_depth to 100 twice must answer
    // {8,64}, whose 8 is the depth stored here. Changing the number breaks that case.
    qrts_backtrace_depth = 8;
    load_listing(RUNNER, "drux_run");
    // A case reaches a BIF through its module, name and arity, so each arity is listed apart:
    // monitor/2 and monitor/3 are two stubs. The function_exported case also counts on link/1
    // being in this list. The text is a temporary string that lives until the end of the
    // statement, so its c_str() holds for the whole load_listing call but not beyond it.
    load_listing(bif_stub_module("quimbo", {"spawn/3", "spawn_link/3", "spawn_opt/4", "spawn_request_abandon/1",
                                            "link/1", "link/2", "unlink/1", "monitor/2", "monitor/3",
                                            "demonitor/1", "demonitor/2", "alias/1", "unalias/1",
                                            "element/2", "setelement/3", "make_tuple/2", "make_tuple/3",
                                            "append_element/2", "insert_element/3", "delete_element/2",
                                            "tuple_to_list/1", "list_to_tuple/1", "atom_to_list/1",
                                            "list_to_atom/1", "list_to_existing_atom/1", "integer_to_list/1",
                                            "integer_to_list/2", "float_to_list/1", "float_to_list/2",
                                            "float_to_binary/2", "list_to_float/1", "binary_to_float/1",
                                            "make_fun/3", "pid_to_list/1", "list_to_pid/1", "list_to_port/1",
                                            "port_to_list/1", "list_to_ref/1", "ref_to_list/1",
                                            "universaltime_to_posixtime/1", "posixtime_to_universaltime/1",
                                            "localtime_to_universaltime/2", "universaltime_to_localtime/1",
                                            "bump_reductions/1", "halt/2", "time/0", "date/0",
                                            "universaltime/0", "localtime/0", "processes/0", "ports/0",
                                            "function_exported/3", "is_builtin/3",
                                            "system_flag/2", "phash/2", "phash2/1", "phash2/2", "dt_put_tag/1",
                                            "dt_spread_tag/1", "dt_append_vm_tag_data/1", "display/1",
                                            "display_string/2", "'++'/2", "'--'/2", "append/2", "subtract/2"})
                     .c_str(),
                 "quimbo");
    // Some of these report an error as an ordinary value: spawn_request and group_leader answer
    // the atom badarg, so their cases expect {ok,badarg}. Others, such as term_to_string and
    // processes_next, raise it, and theirs expect {error,badarg,... instead.
    load_listing(bif_stub_module("qrts_internal", {"spawn_request/4", "cmp_term/2", "term_to_string/2",
                                                   "group_leader/2", "processes_next/1", "garbage_collect/1"})
                     .c_str(),
                 "qrts_internal");
    // A badarg raised by these functions carries an error_info with another module than the quimbo
    // ones and no cause, which is why the list cases use BADARG_LISTS beside BADARG.
    load_listing(bif_stub_module("lists", {"member/2", "reverse/2", "keymember/3", "keysearch/3", "keyfind/3"})
                     .c_str(),
                 "lists");
    // This function shares its name with quimbo:list_to_float/1 but not its contract. It takes the
    // longest float at the head of the text and answers it with the rest, so "1.5e+x" gives
    // {1.5,"e+x"}, and it answers {error,no_float} or {error,not_a_list} as a value where the
    // other raises badarg.
    load_listing(bif_stub_module("string", {"list_to_float/1"}).c_str(), "string");
    load_listing(BIFS, "bifs");
    program_engine_start(2, 4096);
}

// Spawning, links, monitors and aliases. A pid that names no process is
// pid(4000, 7).
TEST(BifPrograms, SpawnLinkMonitorAndAlias)
{
    drux_test_in_own_process([] {
        start();
        // An expected text may stop in the middle of a term, as the one for link to pid(4000, 7)
        // does, so it is the head of an answer and not always the whole. PID and REF take the
        // place of pids and references, whose numbers depend on the run. A recv case passes a
        // flag, true where an 'EXIT' message is expected, and a call; its answer pairs the outcome
        // of the call with the message that followed.
        const Case cases[] = {
            {"quimbo", "spawn", "[bifs, quit, []]", "{ok,PID}"},
            {"quimbo", "spawn_opt", "[bifs, quit, [], [bad]]", BADOPT("quimbo", "spawn_opt", "[bifs,quit,[],[bad]]")},
            {"bifs", "recv", "[false, quimbo, spawn_opt, [bifs, quit, [], [monitor]]]",
             "{ok,{{ok,{PID,REF}},{'DOWN',REF,process,PID,normal}}}"},
            {"bifs", "recv", "[true, quimbo, spawn_link, [bifs, quit, []]]", "{ok,{{ok,PID},{'EXIT',PID,normal}}}"},
            {"bifs", "recv", "[false, qrts_internal, spawn_request, [bifs, quit, [], []]]",
             "{ok,{{ok,REF},{spawn_reply,REF,ok,PID}}}"},
            {"qrts_internal", "spawn_request", "[1, f, [], []]", "{ok,badarg}"},
            {"qrts_internal", "spawn_request", "[m, f, [], bad]", "{ok,badopt}"},
            {"quimbo", "spawn_request_abandon", "[ref(1, 2, 3)]", "{ok,false}"},
            {"quimbo", "spawn_request_abandon", "[x]", BADARG("quimbo", "spawn_request_abandon", "[x]")},
            // A link to a process that does not exist: noproc, or the exit
            // as a message when trapping exits.
            {"quimbo", "link", "[pid(4000, 7)]", "{error,noproc,[{quimbo,link,[PID],"},
            {"bifs", "recv", "[true, quimbo, link, [pid(4000, 7)]]", "{ok,{{ok,true},{'EXIT',PID,noproc}}}"},
            {"quimbo", "link", "[pid(4000, 7), [foo]]", BADOPT("quimbo", "link", "[PID,[foo]]")},
            {"quimbo", "link", "[x]", BADARG("quimbo", "link", "[x]")},
            {"bifs", "link_self", "[]", "{ok,true}"},
            {"quimbo", "unlink", "[pid(4000, 7)]", "{ok,true}"},
            {"quimbo", "unlink", "[x]", BADARG("quimbo", "unlink", "[x]")},
            // Monitors: a name not registered is down at once; a bad type
            // or option names its cause.
            {"bifs", "recv", "[false, quimbo, monitor, [process, nosuch]]",
             "{ok,{{ok,REF},{'DOWN',REF,process,{nosuch,'nonode@nohost'},noproc}}}"},
            {"bifs", "recv", "[false, quimbo, monitor, [process, pid(4000, 7)]]",
             "{ok,{{ok,REF},{'DOWN',REF,process,PID,noproc}}}"},
            {"quimbo", "monitor", "[foo, x]",
             "{error,badarg,[{quimbo,monitor,[foo,x],[{error_info,#{cause=>badtype,module=>qmb_qrts_errors}}]}"},
            {"quimbo", "monitor", "[process, x, [bad]]", BADOPT("quimbo", "monitor", "[process,x,[bad]]")},
            {"quimbo", "monitor", "[process, {n, 'other@host'}]",
             BADARG("quimbo", "monitor", "[process,{n,'other@host'}]")},
            {"quimbo", "monitor", "[process, 4.5]", BADARG("quimbo", "monitor", "[process,4.500000e+00]")},
            {"bifs", "monitor_self", "[]", "{ok,true}"},
            {"bifs", "demonitor_info", "[]", "{ok,{true,false}}"},
            {"quimbo", "demonitor", "[ref(1, 2, 3), [info]]", "{ok,false}"},
            {"quimbo", "demonitor", "[ref(1, 2, 3), [bad]]", BADARG("quimbo", "demonitor", "[REF,[bad]]")},
            {"quimbo", "demonitor", "[x]", BADARG("quimbo", "demonitor", "[x]")},
            // Aliases.
            {"bifs", "alias_twice", "[]", "{ok,{true,false}}"},
            {"bifs", "alias_outlives", "[pid(4000, 7)]", "{ok,{true,true,false}}"},
            {"quimbo", "alias", "[[reply, priority]]", "{ok,REF}"},
            {"quimbo", "alias", "[[bad]]", BADARG("quimbo", "alias", "[[bad]]")},
            {"quimbo", "unalias", "[pidref(1, 2, 3, 4000, 7)]", "{ok,false}"},
            {"quimbo", "unalias", "[x]", BADARG("quimbo", "unalias", "[x]")},
        };
        run_cases(cases, std::size(cases));
    });
}

// Building and converting terms.
TEST(BifPrograms, TermConstructionAndConversion)
{
    drux_test_in_own_process([] {
        start();
        // A name of 256 characters is too long for an atom. The two conversions report it
        // differently: list_to_atom raises system_limit, while list_to_existing_atom raises
        // badarg, just as it does for a short name that no atom has.
        const std::string chars256 = "\"" + std::string(256, 'a') + "\"";
        // Several rows sit on a boundary. In make_tuple a later entry for a position wins, so
        // {1,a} and {1,b} leave b in {b,d,d}. insert_element takes position 4 of a tuple of three,
        // which appends, but not 5. The bytes 45, 50, 46, 53, 101, 51 spell -2.5e3 and give
        // -2500.0. In the atom_to_list row the doubled backslashes hand the escape on to the
        // reader of the arguments, while the expected text holds the byte E9 itself.
        const Case cases[] = {
            {"quimbo", "make_tuple", "[3, d, [{1, a}, {1, b}]]", "{ok,{b,d,d}}"},
            {"quimbo", "make_tuple", "[3, d, [{4, a}]]", BADARG("quimbo", "make_tuple", "[3,d,[{4,a}]]")},
            {"quimbo", "make_tuple", "[0, x]", "{ok,{}}"},
            {"quimbo", "make_tuple", "[16777216, x]", BADARG("quimbo", "make_tuple", "[16777216,x]")},
            {"quimbo", "setelement", "[2, {a, b}, c]", "{ok,{a,c}}"},
            {"quimbo", "element", "[0, {a}]", BADARG("quimbo", "element", "[0,{a}]")},
            {"quimbo", "insert_element", "[4, {a, b, c}, d]", "{ok,{a,b,c,d}}"},
            {"quimbo", "insert_element", "[5, {a, b, c}, d]", BADARG("quimbo", "insert_element", "[5,{a,b,c},d]")},
            {"quimbo", "delete_element", "[1, {a}]", "{ok,{}}"},
            {"quimbo", "append_element", "[{a}, b]", "{ok,{a,b}}"},
            {"quimbo", "tuple_to_list", "[{a, 1}]", "{ok,[a,1]}"},
            {"quimbo", "list_to_tuple", "[[a | b]]", BADARG("quimbo", "list_to_tuple", "[[a|b]]")},
            // A list of code points prints as a string of Latin-1 bytes; an atom
            // prints as its UTF-8 text.
            {"quimbo", "atom_to_list", "['h\\xC3\\xA9']", "{ok,\"h\xE9\"}"},
            {"quimbo", "list_to_atom", "[[104, 233]]", "{ok,h\xC3\xA9}"},
            {"quimbo", "list_to_atom", "[" + chars256 + "]", "{error,system_limit,[{quimbo,list_to_atom,"},
            {"quimbo", "list_to_existing_atom", "[" + chars256 + "]", "{error,badarg,[{quimbo,list_to_existing_atom,"},
            {"quimbo", "list_to_existing_atom", "[\"no such atom here\"]", "{error,badarg,"},
            {"quimbo", "integer_to_list", "[255, 16]", "{ok,\"FF\"}"},
            {"quimbo", "integer_to_list", "[-255, 2]", "{ok,\"-11111111\"}"},
            {"quimbo", "integer_to_list", "[10, 37]", "{error,badarg,[{quimbo,integer_to_list,"},
            {"quimbo", "integer_to_list", "[-123456789012345678901234567890]",
             "{ok,\"-123456789012345678901234567890\"}"},
            {"quimbo", "float_to_list", "[1.0]", "{ok,\"1.00000000000000000000e+00\"}"},
            {"quimbo", "float_to_list", "[1.0, [{decimals, 2}, compact]]", "{ok,\"1.0\"}"},
            {"quimbo", "float_to_list", "[0.1, [short]]", "{ok,\"0.1\"}"},
            {"quimbo", "float_to_list", "[1.0, [{decimals, 300}]]",
             BADARG("quimbo", "float_to_list", "[1.000000e+00,[{decimals,300}]]")},
            {"quimbo", "float_to_binary", "[2.5, [{scientific, 2}]]", "{ok,<<\"2.50e+00\">>}"},
            {"quimbo", "list_to_float", "[\"1\"]", BADARG("quimbo", "list_to_float", "[\"1\"]")},
            {"quimbo", "list_to_float", "[\"1,5\"]", "{ok,1.500000e+00}"},
            {"quimbo", "binary_to_float", "[<<>>]", BADARG("quimbo", "binary_to_float", "[<<>>]")},
            {"quimbo", "binary_to_float", "[<<45, 50, 46, 53, 101, 51>>]", "{ok,-2.500000e+03}"},
            {"string", "list_to_float", "[\"1.5e+x\"]", "{ok,{1.500000e+00,\"e+x\"}}"},
            {"string", "list_to_float", "[\"+2.0rest\"]", "{ok,{2.000000e+00,\"rest\"}}"},
            {"string", "list_to_float", "[\"abc\"]", "{ok,{error,no_float}}"},
            {"string", "list_to_float", "[x]", "{ok,{error,not_a_list}}"},
            {"quimbo", "make_fun", "[m, f, 2]", "{ok,fun m:f/2}"},
            {"quimbo", "make_fun", "[m, f, 256]", BADARG("quimbo", "make_fun", "[m,f,256]")},
            {"quimbo", "list_to_pid", "[\"<0.80.0>\"]", "{ok,<0.80.0>}"},
            {"quimbo", "list_to_pid", "[\"<0.80.0>x\"]", BADARG("quimbo", "list_to_pid", "[\"<0.80.0>x\"]")},
            {"quimbo", "list_to_port", "[\"#Port<0.5>\"]", "{ok,#Port<0.5>}"},
            {"quimbo", "list_to_ref", "[\"#Ref<0.1.2.>\"]", "{error,badarg,"},
            {"quimbo", "list_to_ref", "[\"#Ref<0.1.2.3.4.5.6>\"]", "{error,badarg,"},
        };
        // This call passes true as a third argument, and this table, unlike the others, expects a
        // pid or port in its printed form, such as <0.80.0>, because the number is the very thing
        // list_to_pid has to get right.
        run_cases(cases, std::size(cases), true);
    });
}

// The clock and calendar, system flags, hashing and the exact order.
TEST(BifPrograms, TimeSystemFlagsHashingAndOrder)
{
    drux_test_in_own_process([] {
        start();
        // The seconds for 1600-02-29 can be checked by hand: from that day to 1970-01-01 there are
        // 135140 - 59 = 135081 days, and 135081 * 86400 is 11670998400. The year 1900 is divisible
        // by 100 but not by 400, so its February 29 is refused. The order of rows matters for
        // fullsweep_after: the row that expects 65535 as the old value relies on the row before
        // it, which set 100000 and had it clamped. For hashes, phash2 counts from 0 and phash from
        // 1, so a range of 1 gives 0 and 1.
        const Case cases[] = {
            {"quimbo", "universaltime_to_posixtime", "[{{1970, 1, 1}, {0, 0, 0}}]", "{ok,0}"},
            {"quimbo", "universaltime_to_posixtime", "[{{1600, 2, 29}, {0, 0, 0}}]", "{ok,-11670998400}"},
            {"quimbo", "universaltime_to_posixtime", "[{{1900, 2, 29}, {0, 0, 0}}]",
             BADARG("quimbo", "universaltime_to_posixtime", "[{{1900,2,29},{0,0,0}}]")},
            {"quimbo", "posixtime_to_universaltime", "[-11670998400]", "{ok,{{1600,2,29},{0,0,0}}}"},
            {"quimbo", "localtime_to_universaltime", "[{{1901, 12, 31}, {0, 0, 0}}, false]", "{error,badarg,"},
            {"quimbo", "localtime_to_universaltime", "[{{2000, 1, 1}, {0, 0, 0}}, maybe]", "{error,badarg,"},
            {"quimbo", "universaltime_to_localtime", "[{{2000, 2, 29}, {23, 59, 59}}]", "{ok,{{"},
            {"quimbo", "universaltime_to_localtime", "[{{2000, 2, 30}, {0, 0, 0}}]", "{error,badarg,"},
            {"quimbo", "time", "[]", "{ok,{"},
            {"quimbo", "date", "[]", "{ok,{"},
            {"quimbo", "universaltime", "[]", "{ok,{{"},
            {"quimbo", "localtime", "[]", "{ok,{{"},
            {"bifs", "now_twice", "[]", "{ok,true}"},
            {"quimbo", "processes", "[]", "{ok,[PID,"},
            {"quimbo", "ports", "[]", "{ok,[]}"},
            {"qrts_internal", "processes_next", "[x]", "{error,badarg,"},
            {"quimbo", "bump_reductions", "[5000]", "{ok,true}"},
            {"quimbo", "bump_reductions", "[-1]", BADARG("quimbo", "bump_reductions", "[-1]")},
            // halt refuses what it cannot end the runtime with.
            {"quimbo", "halt", "[x, []]", BADARG("quimbo", "halt", "[x,[]]")},
            {"quimbo", "halt", "[-1, []]", BADARG("quimbo", "halt", "[-1,[]]")},
            {"quimbo", "halt", "[0, [foo]]", BADOPT("quimbo", "halt", "[0,[foo]]")},
            {"quimbo", "function_exported", "[quimbo, link, 1]", "{ok,true}"},
            {"quimbo", "function_exported", "[no_module, f, 1]", "{ok,false}"},
            {"quimbo", "is_builtin", "[quimbo, apply, 3]", "{ok,true}"},
            {"quimbo", "is_builtin", "[bifs, quit, 0]", "{ok,false}"},
            // system_flag answers the old value and clamps.
            {"bifs", "twice", "[system_flag, backtrace_depth, 100]", "{ok,{8,64}}"},
            {"bifs", "twice", "[system_flag, fullsweep_after, 100000]", "{ok,{"},
            {"quimbo", "system_flag", "[fullsweep_after, 65535]", "{ok,65535}"},
            {"quimbo", "system_flag", "[foo, 1]", BADOPT("quimbo", "system_flag", "[foo,1]")},
            {"quimbo", "system_flag", "[debug_flags, anything]", "{ok,true}"},
            {"quimbo", "system_flag", "[backtrace_depth, -1]", "{error,badarg,"},
            {"quimbo", "dt_put_tag", "[x]", "{ok,undefined}"},
            {"quimbo", "dt_spread_tag", "[true]", "{ok,true}"},
            {"quimbo", "dt_append_vm_tag_data", "[x]", "{ok,x}"},
            // Hashes of sample terms, and the ranges.
            {"quimbo", "phash2", "[[]]", "{ok,113427502}"},
            {"quimbo", "phash2", "[\"abc\"]", "{ok,117343302}"},
            {"quimbo", "phash2", "[{1}]", "{ok,110528523}"},
            {"quimbo", "phash2", "[<<1, 2, 3>>]", "{ok,6479071}"},
            {"quimbo", "phash2", "[#{1 => 2, 3 => 4}]", "{ok,101230890}"},
            {"quimbo", "phash2", "[foo]", "{ok,27999}"},
            {"quimbo", "phash2", "[[], 1000]", "{ok,702}"},
            {"quimbo", "phash2", "[[], 4294967296]", "{ok,3468870702}"},
            {"quimbo", "phash2", "[{x, y}, 1]", "{ok,0}"},
            {"quimbo", "phash2", "[x, 0]", BADARG("quimbo", "phash2", "[x,0]")},
            {"quimbo", "phash", "[\"abc\", 1000]", "{ok,166}"},
            {"quimbo", "phash", "[[], 4294967296]", "{ok,2}"},
            {"quimbo", "phash", "[{x, y}, 1]", "{ok,1}"},
            {"quimbo", "phash", "[x, 4294967297]", BADARG("quimbo", "phash", "[x,4294967297]")},
            // The exact order: integers < floats < atoms < refs < funs <
            // ports < pids < tuples < maps < [] < lists < bitstrings; -0.0
            // before 0.0.
            {"qrts_internal", "cmp_term", "[0.0, -0.0]", "{ok,1}"},
            {"qrts_internal", "cmp_term", "[1, 1.0]", "{ok,-1}"},
            {"qrts_internal", "cmp_term", "[2, 1.5]", "{ok,-1}"},
            {"qrts_internal", "cmp_term", "[-1.0, -2.0]", "{ok,1}"},
            {"qrts_internal", "cmp_term", "[ab, b]", "{ok,-1}"},
            {"qrts_internal", "cmp_term", "[{1, a}, {1, a}]", "{ok,0}"},
            {"qrts_internal", "cmp_term", "[{1}, {1.0}]", "{ok,-1}"},
            {"qrts_internal", "cmp_term", "[[], {}]", "{ok,1}"},
            {"qrts_internal", "cmp_term", "[#{}, {}]", "{ok,1}"},
            {"qrts_internal", "cmp_term", "[<<>>, [a]]", "{ok,1}"},
            {"qrts_internal", "cmp_term", "[z, 99999999999999999999]", "{ok,1}"},
            {"qrts_internal", "term_to_string", "[{a, \"b\"}, undefined]", "{ok,\"{a,\\\"b\\\"}\"}"},
            {"qrts_internal", "term_to_string", "[x, 1]", "{error,badarg,"},
            {"qrts_internal", "group_leader", "[x, pid(4000, 7)]", "{ok,badarg}"},
            {"qrts_internal", "group_leader", "[pid(4000, 7), pid(4001, 7)]", "{ok,badarg}"},
            {"bifs", "own_leader", "[pid(4000, 7)]", "{ok,{true,PID}}"},
            {"qrts_internal", "garbage_collect", "[major]", "{ok,true}"},
            {"qrts_internal", "garbage_collect", "[x]", "{error,badarg,"},
        };
        run_cases(cases, std::size(cases));
    });
}

// The parts are joined as adjacent string literals, so each argument must be a literal and not a
// std::string. The text closes the stack entry but neither the stack list nor the outer tuple,
// which makes it the head of an answer.
#define BADARG_LISTS(m, f, args) "{error,badarg,[{" m "," f "," args ",[{error_info,#{module=>qmb_stdlib_errors}}]}"

// These cases pin down which comparison each function uses. The functions -- and member tell 1
// from 1.0, so [1,1.0] -- [1.0] leaves [1], but keyfind compares by value and finds {1.0,a} under
// the key 1. Each element on the right of -- removes the first equal one on the left: [1,2,3,2,1]
// loses its first 2, then its first 1, and leaves [3,2,1].
TEST(BifPrograms, ListBifs)
{
    drux_test_in_own_process([] {
        start();
        // An improper list is refused where it must be walked to its end, as on the left of ++ or
        // in reverse. On the right of ++ any term is taken as it is, so [a] ++ b is [a|b] and []
        // ++ {x} is {x}. A keysearch passes over elements that are not tuples, and a key position
        // of 0 is a badarg.
        const Case cases[] = {
            {"quimbo", "--", "[[1, 2, 3, 2, 1], [2, 1]]", "{ok,[3,2,1]}"},
            {"quimbo", "--", "[[1, 1.0], [1.0]]", "{ok,[1]}"},
            {"quimbo", "subtract", "[[a, b | c], [a]]", BADARG("quimbo", "subtract", "[[a,b|c],[a]]")},
            {"quimbo", "++", "[[a], b]", "{ok,[a|b]}"},
            {"quimbo", "++", "[[], {x}]", "{ok,{x}}"},
            {"quimbo", "append", "[[a | b], [c]]", BADARG("quimbo", "append", "[[a|b],[c]]")},
            {"lists", "member", "[1.0, [1]]", "{ok,false}"},
            {"lists", "member", "[{1}, [a, {1}]]", "{ok,true}"},
            {"lists", "member", "[a, [b | c]]", BADARG_LISTS("lists", "member", "[a,[b|c]]")},
            {"lists", "keyfind", "[1, 1, [{1.0, a}]]", "{ok,{1.000000e+00,a}}"},
            {"lists", "keyfind", "[a, 0, []]", BADARG_LISTS("lists", "keyfind", "[a,0,[]]")},
            {"lists", "keysearch", "[k, 1, [x, {k, v}]]", "{ok,{value,{k,v}}}"},
            {"lists", "keymember", "[k, 2, [{k, v}]]", "{ok,false}"},
            {"lists", "reverse", "[[1, 2 | t], []]", BADARG_LISTS("lists", "reverse", "[[1,2|t],[]]")},
            {"lists", "reverse", "[[1, 2], [3]]", "{ok,[2,1,3]}"},
        };
        run_cases(cases, std::size(cases));
    });
}

// ++ and -- over lists of a million elements give the right answers, and
// the process is scheduled out in between; phash2 of such a list, which
// yields too, gives the hash of one uninterrupted walk.
TEST(BifPrograms, LongListsYieldAndFinish)
{
    drux_test_in_own_process([] {
        start();
        Program prog;
        const Sint n = 1000000;
        // The counter is a running total for the priority, so only its growth across the run says
        // anything. A growth of at least 10 shows that the process gave up its scheduler
        // repeatedly instead of holding it for the whole of the work.
        Uint64 before = program_scheduled(QRTS_PRIORITY_HIGH);
        EXPECT_EQ(prog.run("bifs", "big", "[" + std::to_string(n) + "]"), "{ok,{2000000,same}}");
        EXPECT_GE(program_scheduled(QRTS_PRIORITY_HIGH) - before, 10u);

        // A list cell takes two words, so n elements need 2 * n words, here 2000000, and 16 more
        // are left as slack. The list is built in this process on the test's own thread, so its
        // hash comes from a plain call that no scheduler interrupts.
        TestProcess builder(2 * n + 16);
        Term* hp = builder.p.htop;
        Term list = NIL;
        // Each cell goes in front of the list so far, so counting down from n to 1 gives the list
        // 1, 2, ..., n.
        for (Sint i = n; i >= 1; i--, hp += 2)
            list = CONS(hp, make_small(i), list);
        // The loop moved a local pointer; storing it back makes the cells part of the used heap
        // before the list is handed on.
        builder.p.htop = hp;
        // Without a range phash2 answers the low 27 bits of the 32-bit hash. The samples for []
        // agree: 3468870702 with the range 2^32, and modulo 2^27 that is 113427502.
        const Uint32 want = make_hash2(list) & ((1u << 27) - 1);
        EXPECT_EQ(prog.run("bifs", "hash_seq", "[" + std::to_string(n) + "]"), "{ok," + std::to_string(want) + "}");
    });
}

// halt ends the runtime at once with the status given, or aborts.
TEST(BifPrograms, HaltEndsTheRuntime)
{
    // A status of 0 alone could not be told from a runtime that ends normally by default, so 7
    // checks that the given number gets through.
    for (int status : {0, 7}) {
        const std::string args = "[" + std::to_string(status) + ", [{flush, false}]]";
        // The engine is started inside the statement, so its threads live in the child process
        // that the death test creates and not in the test program. The _exit(99) is reached only
        // when halt comes back to the caller, and 99 differs from both expected statuses, so a
        // halt that does nothing fails the test. The empty pattern accepts whatever is written to
        // standard error.
        EXPECT_EXIT(
            {
                start();
                Program prog;
                prog.run("quimbo", "halt", args);
                _exit(99);
            },
            ::testing::ExitedWithCode(status), "");
    }
    // The atom abort in place of a status must end the child by a signal and not by an exit code,
    // so a child that reaches _exit(99) fails here too.
    EXPECT_EXIT(
        {
            start();
            Program prog;
            prog.run("quimbo", "halt", "[abort, []]");
            _exit(99);
        },
        ::testing::KilledBySignal(SIGABRT), "");
}

// display/1 and display_string/2 write to standard output.
TEST(BifPrograms, DisplayWritesToStandardOutput)
{
    drux_test_in_own_process([] {
        start();
        // This is an array and not a pointer to a literal because mkstemp writes the chosen name
        // over the X characters.
        char path[] = "/tmp/drux_display_XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        // Once unlinked, the file lives on through its descriptor alone, so nothing stays behind
        // in the directory even if a later step fails.
        unlink(path);
        // Text still waiting in the stdio buffer would otherwise be written after the switch and
        // end up in the file before the output under test.
        fflush(stdout);
        int saved = dup(1);
        // The switch is made on descriptor 1 itself, so it catches output written through stdio as
        // well as output written straight to the descriptor.
        dup2(fd, 1);
        Program prog;
        std::string a = prog.run("quimbo", "display", "[{a, \"b\", 1.5}]");
        std::string b = prog.run("quimbo", "display_string", "[stdout, <<111, 107, 10>>]");
        // A list holds code points and a binary holds bytes: 233 in this list comes out as the two
        // bytes C3 A9, while the binary in the call before is written byte for byte.
        std::string c = prog.run("quimbo", "display_string", "[stdout, [104, 233, 10]]");
        std::string d = prog.run("quimbo", "display_string", "[foo, \"x\"]");
        // This flush has to come before descriptor 1 is restored, or buffered output would go to
        // the real standard output and be lacking in the file.
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
        // The checks wait until standard output is back in place, because gtest reports failures
        // there and a report made earlier would land in the file.
        EXPECT_EQ(a, "{ok,true}");
        EXPECT_EQ(b, "{ok,true}");
        EXPECT_EQ(c, "{ok,true}");
        EXPECT_TRUE(starts_with(d, BADARG("quimbo", "display_string", "[foo,\"x\"]"))) << d;
        // The buffer is larger than the expected text, so surplus output shows up in the
        // comparison. Reading with pread at offset 0 is needed because the writes left the file
        // position at the end.
        std::string out(256, '\0');
        ssize_t n = pread(fd, out.data(), out.size(), 0);
        close(fd);
        ASSERT_GE(n, 0);
        // Cutting the string to the bytes read keeps the zero padding out of the comparison.
        out.resize((size_t)n);
        // display ends its term with a newline of its own, while display_string adds none: the
        // newlines after ok and h\xC3\xA9 are the 10 at the end of each argument. The refused call
        // with foo has left no x in the output.
        EXPECT_EQ(out, "{a,\"b\",1.500000e+00}\nok\nh\xC3\xA9\n");
    });
}

}  // namespace

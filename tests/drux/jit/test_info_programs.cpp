// The introspection BIFs called from programs run as processes by real
// schedulers: process_info of the caller and of other processes (read
// directly or asked by signal), system_info, statistics with the requests
// that every scheduler answers, fun and module information,
// is_process_alive, the test hooks, and terms printed through %T.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>

#include "drux/proc/qrts_cpu_topology.h"
#include "drux/proc/qrts_stacktrace.h"
#include "drux/term/qrts_atom.h"
#include "tests/drux/jit/bif_cases.h"
#include "tests/drux/jit/bif_listing.h"
#include "tests/drux/jit/info_listing.h"
#include "tests/drux/jit/program_listings.h"
#include "tests/support/code_tables_support.h"
#include "tests/support/helper_module.h"
#include "tests/support/load_support.h"
#include "tests/support/thr_progress_support.h"

namespace {

const std::vector<std::string> INTERNAL_BIFS = {"is_system_process/1",   "is_process_alive/2",
                                                "term_to_string/2",      "scheduler_wall_time/1",
                                                "process_display/2",     "gather_carrier_info/1",
                                                "gather_alloc_histograms/1"};

// The engine with two schedulers, the runner, the stubs through which apply
// reaches the BIFs, and the programs.
void start()
{
    test_boot_code_tables();
    test_register_bif_exports();
    test_terms_init();
    qrts_backtrace_depth = 8;
    load_listing(RUNNER, "drux_run");
    test_load_helper_module();
    load_listing(bif_stub_module("quimbo", {"process_info/1", "process_info/2", "system_info/1", "system_flag/2",
                                            "statistics/1",
                                            "fun_info/2", "fun_info_mfa/1", "is_process_alive/1",
                                            "get_module_info/1", "get_module_info/2", "make_fun/3"})
                     .c_str(),
                 "quimbo");
    // qrts_internal: the stubs, then the trap targets.
    std::string internal = bif_stub_module("qrts_internal", INTERNAL_BIFS);
    size_t first_function = internal.find("function ");
    internal.insert(first_function, INFO_INTERNAL_FUNCTIONS + 1);
    load_listing(internal.c_str(), "qrts_internal");
    load_listing(bif_stub_module("qrts_debug", {"get_internal_state/1", "set_internal_state/2", "lcnt_clear/0",
                                                "lcnt_collect/0", "lcnt_control/1", "lcnt_control/2"})
                     .c_str(),
                 "qrts_debug");
    load_listing(bif_stub_module("error_logger", {"warning_map/0"}).c_str(), "error_logger");
    load_listing(INFOS, "infos");
    // The processor information and the detected topology, as start-up
    // makes them.
    int max_dcg, max_rg, configured, online, available, quota, mains, readers, dcg;
    qrts_pre_early_init_cpu_topology(&max_dcg, &max_rg, &configured, &online, &available, &quota);
    qrts_early_init_cpu_topology(2, &mains, max_rg, &readers, max_dcg, &dcg, 0);
    program_engine_start(2, 4096);
}

// process_info: the caller, processes read directly and by signal, dead
// processes and bad items. A pid that names no process is pid(4000, 7).
TEST(InfoPrograms, ProcessInfo)
{
    drux_test_in_own_process([] {
        start();
        const Case cases[] = {
            // An unnamed caller: [] alone, the pair in a list, left out of
            // process_info/1.
            {"infos", "self_info", "[registered_name]", "{ok,[]}"},
            {"infos", "self_info", "[[registered_name]]", "{ok,[{registered_name,[]}]}"},
            {"quimbo", "process_info", "[pid(4000, 7)]", "{ok,undefined}"},
            {"infos", "all_info", "[]", "{ok,[{current_function,{infos,all_info,0}},{initial_call,{drux_run,tell,4}},"
                                        "{status,running},{message_queue_len,0},{links,[]},{dictionary,[]},"
                                        "{trap_exit,false},{error_handler,error_handler},{priority,normal},"
                                        "{group_leader,"},
            {"infos", "named", "[]", "{ok,{{registered_name,infos_named},[{registered_name,infos_named}]}}"},
            {"infos", "caller", "[]", "{ok,{current_function,{infos,caller,0}}}"},
            // A list is answered in its order; an item asked twice twice.
            {"infos", "self_info", "[[trap_exit, priority, status, trap_exit]]",
             "{ok,[{trap_exit,false},{priority,normal},{status,running},{trap_exit,false}]}"},
            {"infos", "self_info", "[[]]", "{ok,[]}"},
            {"infos", "self_info", "[{dictionary, none}]", "{ok,{{dictionary,none},undefined}}"},
            {"infos", "self_info", "[[{dictionary, a}, {dictionary, b}]]",
             "{ok,[{{dictionary,a},undefined},{{dictionary,b},undefined}]}"},
            {"infos", "self_info", "[initial_call]", "{ok,{initial_call,{drux_run,tell,4}}}"},
            {"infos", "self_info", "[message_queue_data]", "{ok,{message_queue_data,"},
            {"infos", "self_info", "[max_heap_size]", "{ok,{max_heap_size,#{"},
            {"infos", "self_info", "[current_stacktrace]", "{ok,{current_stacktrace,[{"},
            {"infos", "self_info", "[backtrace]", "{ok,{backtrace,<<"},
            {"infos", "self_info", "[garbage_collection]", "{ok,{garbage_collection,[{max_heap_size,#{"},
            {"infos", "self_info", "[last_calls]", "{ok,{last_calls,false}}"},
            // Another process: the messages, the queue length and the
            // current function come from the target itself, by signal.
            {"infos", "other", "[]",
             "{ok,[{message_queue_len,2},{messages,[hello,world]},{current_function,{infos,idle,0}},"
             "{{dictionary,k},undefined},{trap_exit,false}]}"},
            {"infos", "dead", "[]", "{ok,{undefined,false}}"},
            {"quimbo", "process_info", "[pid(4000, 7), [status]]", "{ok,undefined}"},
            {"quimbo", "process_info", "[pid(4000, 7), bad_item]",
             BADARG("quimbo", "process_info", "[PID,bad_item]")},
            {"quimbo", "process_info", "[pid(4000, 7), [status | heap_size]]",
             BADARG("quimbo", "process_info", "[PID,[status|heap_size]]")},
            {"quimbo", "process_info", "[x, status]", BADARG("quimbo", "process_info", "[x,status]")},
        };
        run_cases(cases, std::size(cases));
    });
}

// The queue length a target counts is that of the messages it lists, while
// 2000 messages arrive from another process during 100 requests.
TEST(InfoPrograms, QueueLengthMatchesMessagesWhileTheyArrive)
{
    drux_test_in_own_process([] {
        start();
        Program prog;
        EXPECT_EQ(prog.run("infos", "queue_len", "[2000, 100]"), "{ok,true}");
    });
}

// process_info of processes that run on the other scheduler, or start and
// end while asked: read directly when idle, asked by signal when busy,
// undefined once gone; many rounds.
TEST(InfoPrograms, TargetsRunAndEndWhileAsked)
{
    drux_test_in_own_process([] {
        start();
        const Case cases[] = {
            {"infos", "race", "[400, [message_queue_len, status, reductions]]", "{ok,ok}"},
            {"infos", "race", "[400, [status, priority]]", "{ok,ok}"},
            {"infos", "busy", "[300, [status, reductions]]", "{ok,true}"},
            {"infos", "busy", "[300, [current_function, messages, links]]", "{ok,true}"},
        };
        run_cases(cases, std::size(cases));
    });
}

#if defined(__aarch64__)
#define ARCH "aarch64"
#else
#define ARCH "x86_64"
#endif

TEST(InfoPrograms, SystemInfo)
{
    drux_test_in_own_process([] {
        start();
        const std::string cpus = "{ok," + std::to_string(sysconf(_SC_NPROCESSORS_CONF)) + "}";
        const std::string online = "{ok," + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + "}";
        const Case cases[] = {
            {"infos", "max_integer", "[]", "{ok,{1,true,1}}"},
            {"quimbo", "system_info", "[system_version]",
             "{ok,\"Quimbo/KIV 28 [qrts-16.3.1] [source] [64-bit] [smp:2:2] [ds:1:1:1] [async-threads:"},
            {"quimbo", "system_info", "[system_architecture]", "{ok,\"" ARCH "-unknown-linux-gnu\"}"},
            {"quimbo", "system_info", "[schedulers]", "{ok,2}"},
            {"quimbo", "system_info", "[schedulers_online]", "{ok,2}"},
            {"quimbo", "system_info", "[logical_processors]", cpus.c_str()},
            {"quimbo", "system_info", "[wordsize]", "{ok,8}"},
            {"quimbo", "system_info", "[kiv_release]", "{ok,\"28\"}"},
            {"quimbo", "system_info", "[allocator]", "{ok,{undefined,"},
            {"quimbo", "system_info", "[alloc_util_allocators]", "{ok,[temp_alloc,"},
            {"quimbo", "system_info", "[allocated_areas]", "{ok,[{"},
            {"quimbo", "system_info", "[check_io]", "{ok,[[{name,qrts_poll},"},
            {"quimbo", "system_info", "[process_limit]", "{ok,4096}"},
            {"quimbo", "system_info", "[fullsweep_after]", "{ok,{fullsweep_after,"},
            {"quimbo", "system_info", "[all_schedulers_state]",
             "{ok,[{normal,2,2,"},
            {"quimbo", "system_info", "[schedulers_state]", "{ok,{2,2,"},
            {"quimbo", "system_info", "[multi_scheduling]", "{ok,enabled}"},
            {"quimbo", "system_info", "[max_heap_size]", "{ok,#{"},
            {"quimbo", "system_info", "[garbage_collection]", "{ok,[{max_heap_size,0},{min_bin_vheap_size,"},
            {"quimbo", "system_info", "[message_queue_data]", "{ok,on_heap}"},
            {"quimbo", "system_info", "[time_warp_mode]", "{ok,no_time_warp}"},
            {"quimbo", "system_info", "[{wordsize, external}]", "{ok,8}"},
            {"quimbo", "system_info", "[{memory_checker, test_overflow}]", "{ok,0}"},
            {"quimbo", "system_info", "[c_compiler_used]", "{ok,{gnuc,{4,2,1}}}"},
            {"quimbo", "system_info", "[os_type]", "{ok,{unix,linux}}"},
            {"quimbo", "system_info", "[os_version]", "{ok,{"},
            {"quimbo", "system_info", "[snifs]", "{ok,[{"},
            {"quimbo", "system_info", "[{cpu_topology, foo}]", BADARG("quimbo", "system_info", "[{cpu_topology,foo}]")},
            {"quimbo", "system_info", "[{wordsize, foo}]", BADARG("quimbo", "system_info", "[{wordsize,foo}]")},
            {"quimbo", "system_info", "[no_such_key]", BADARG("quimbo", "system_info", "[no_such_key]")},
            // Processor counts, of which this system knows no quota.
            {"quimbo", "system_info", "[logical_processors_online]", online.c_str()},
            {"quimbo", "system_info", "[cpu_quota]", "{ok,unknown}"},
            // Binding schedulers is refused here: unbound is the one bind
            // type, which setting again answers.
            {"quimbo", "system_info", "[scheduler_bind_type]", "{ok,unbound}"},
            {"quimbo", "system_info", "[scheduler_bindings]", "{ok,{unbound,unbound}}"},
            {"quimbo", "system_flag", "[scheduler_bind_type, unbound]", "{ok,unbound}"},
            {"quimbo", "system_flag", "[scheduler_bind_type, spread]", "{error,notsup,"},
            // A user-defined topology replaces none, and goes again; a list
            // that fails the checks of -sct topologies, or is no topology,
            // changes nothing.
            {"quimbo", "system_flag", "[internal_cpu_topology, [{cpu,-1,0,-1,0,1,0}, {cpu,-1,0,-1,0,0,1}]]",
             "{ok,undefined}"},
            {"quimbo", "system_info", "[{internal_cpu_topology, defined}]",
             "{ok,[{cpu,-1,0,-1,0,0,1},{cpu,-1,0,-1,0,1,0}]}"},
            {"quimbo", "system_flag", "[internal_cpu_topology, [{cpu,-1,0,-1,0,0,1}, {cpu,-1,0,-1,0,1,1}]]",
             "{error,badarg,"},
            {"quimbo", "system_flag", "[internal_cpu_topology, [{cpu,-1,0,-1,0,0,70000}]]", "{error,badarg,"},
            {"quimbo", "system_flag", "[internal_cpu_topology, [{cpu,-1,0,-1,0,0}]]", "{error,badarg,"},
            {"quimbo", "system_flag", "[internal_cpu_topology, [{cpu,-1,0,-1,0,0,1} | x]]", "{error,badarg,"},
            {"quimbo", "system_flag", "[internal_cpu_topology, undefined]",
             "{ok,[{cpu,-1,0,-1,0,0,1},{cpu,-1,0,-1,0,1,0}]}"},
            {"quimbo", "system_info", "[{internal_cpu_topology, defined}]", "{ok,undefined}"},
        };
        run_cases(cases, std::size(cases));
        // Three processes run: the runner's and the two that ran before.
        Program prog;
        std::string count = prog.run("quimbo", "system_info", "[process_count]");
        EXPECT_TRUE(starts_with(count, "{ok,")) << count;
    });
}

TEST(InfoPrograms, Statistics)
{
    drux_test_in_own_process([] {
        start();
        const Case cases[] = {
            {"infos", "stat_len", "[run_queue_lengths]", "{ok,3}"},
            {"infos", "stat_len", "[run_queue_lengths_all]", "{ok,4}"},
            {"infos", "stat_len", "[active_tasks]", "{ok,3}"},
            {"quimbo", "statistics", "[run_queues]", "{ok,{0,0,0,0}}"},
            {"quimbo", "statistics", "[reductions]", "{ok,{"},
            {"quimbo", "statistics", "[exact_reductions]", "{ok,{"},
            {"quimbo", "statistics", "[context_switches]", "{ok,{"},
            {"quimbo", "statistics", "[runtime]", "{ok,{"},
            {"quimbo", "statistics", "[wall_clock]", "{ok,{"},
            {"quimbo", "statistics", "[garbage_collection]", "{ok,[{"},
            {"quimbo", "statistics", "[foo]", BADARG("quimbo", "statistics", "[foo]")},
            // Wall time off, switched on, read from both schedulers,
            // switched off.
            {"infos", "wall_time", "[]", "{ok,{undefined,false,2,true,undefined}}"},
            // Switched off, the counters are still gathered.
            {"infos", "msacc", "[]", "{ok,{false,true,true,[#{counters=>"},
            {"qrts_debug", "lcnt_collect", "[]", "{ok,error}"},
            {"qrts_debug", "lcnt_clear", "[]", "{ok,error}"},
            {"qrts_debug", "lcnt_control", "[x]", "{error,badarg,[{qrts_debug,lcnt_control,[x],"},
            {"error_logger", "warning_map", "[]", "{ok,warning}"},
        };
        run_cases(cases, std::size(cases));
    });
}

TEST(InfoPrograms, FunModuleAndProcessQueries)
{
    drux_test_in_own_process([] {
        start();
        const Case cases[] = {
            {"infos", "lambda_info", "[arity]", "{ok,{arity,1}}"},
            {"infos", "lambda_info", "[env]", "{ok,{env,[5]}}"},
            {"infos", "lambda_info", "[module]", "{ok,{module,infos}}"},
            {"infos", "lambda_info", "[name]", "{ok,{name,lam}}"},
            {"infos", "lambda_info", "[type]", "{ok,{type,local}}"},
            {"infos", "lambda_info", "[refc]", "{ok,{refc,1}}"},
            {"infos", "lambda_info", "[new_uniq]", "{ok,{new_uniq,<<"},
            {"infos", "lambda_info", "[bad]", "{error,badarg,"},
            {"infos", "export_info", "[env]", "{ok,{env,[]}}"},
            {"infos", "export_info", "[index]", "{ok,{index,undefined}}"},
            {"infos", "export_info", "[type]", "{ok,{type,external}}"},
            {"infos", "export_info", "[module]", "{ok,{module,infos_other}}"},
            {"infos", "mfas", "[]", "{ok,{{infos,lam,1},{infos_other,f,2}}}"},
            {"quimbo", "fun_info", "[x, arity]", BADARG("quimbo", "fun_info", "[x,arity]")},
            {"quimbo", "get_module_info", "[infos, module]", "{ok,infos}"},
            {"quimbo", "get_module_info", "[infos, attributes]", "{ok,[{vsn,[1]}]}"},
            {"quimbo", "get_module_info", "[infos, compile]", "{ok,[{options,[]}]}"},
            {"quimbo", "get_module_info", "[infos, md5]", "{ok,<<"},
            {"quimbo", "get_module_info", "[infos, functions]", "{ok,[{quit,0},{idle,0},{self_info,1},"},
            {"quimbo", "get_module_info", "[infos, nifs]", "{ok,[]}"},
            {"quimbo", "get_module_info", "[infos]", "{ok,[{module,infos},{exports,[{"},
            {"quimbo", "get_module_info", "[infos, bad]", BADARG("quimbo", "get_module_info", "[infos,bad]")},
            {"quimbo", "get_module_info", "[not_loaded, module]",
             BADARG("quimbo", "get_module_info", "[not_loaded,module]")},
            {"quimbo", "is_process_alive", "[pid(4000, 7)]", "{ok,false}"},
            {"quimbo", "is_process_alive", "[x]", BADARG("quimbo", "is_process_alive", "[x]")},
            {"infos", "alive_other", "[]", "{ok,{true,false}}"},
            {"qrts_internal", "is_system_process", "[pid(4000, 7)]", "{ok,false}"},
            {"qrts_internal", "is_system_process", "[x]", "{error,badarg,"},
            // process_display answers its errors as atoms.
            {"qrts_internal", "process_display", "[pid(4000, 7), foo]", "{ok,badopt}"},
            {"qrts_internal", "process_display", "[x, backtrace]", "{ok,badarg}"},
            {"qrts_internal", "process_display", "[pid(4000, 7), backtrace]", "{ok,badarg}"},
            {"infos", "display_self", "[]", "{ok,true}"},
            // Allocator scans: the number of replies that follow.
            {"qrts_internal", "gather_carrier_info", "[{temp_alloc, 0, 8, 1024, 0, ref(1, 2, 3)}]", "{ok,"},
            {"qrts_internal", "gather_alloc_histograms", "[{no_alloc, 0, 8, 1024, 0, ref(1, 2, 3)}]",
             "{error,badarg,"},
            {"qrts_internal", "gather_carrier_info", "[{temp_alloc, 4000, 8, 1024, 0, ref(1, 2, 3)}]",
             "{error,badarg,"},
        };
        run_cases(cases, std::size(cases));
        // Exports that are only referred to are left out.
        Program prog;
        std::string exports = prog.run("quimbo", "get_module_info", "[infos, exports]");
        EXPECT_NE(exports.find("{quit,0}"), std::string::npos) << exports;
        EXPECT_EQ(exports.find("never_defined"), std::string::npos) << exports;
    });
}

// The hooks answer undef until switched on; switching answers the previous
// setting.
TEST(InfoPrograms, InternalStateHooks)
{
    drux_test_in_own_process([] {
        start();
        const Case cases[] = {
            {"qrts_debug", "get_internal_state", "[reds_left]", "{error,undef,[{qrts_debug,get_internal_state,"},
            {"qrts_debug", "set_internal_state", "[reds_left, 10]", "{error,undef,"},
            {"qrts_debug", "set_internal_state", "[available_internal_state, maybe]", "{error,badarg,"},
            {"qrts_debug", "set_internal_state", "[available_internal_state, true]", "{ok,false}"},
            {"qrts_debug", "set_internal_state", "[available_internal_state, true]", "{ok,true}"},
            {"qrts_debug", "get_internal_state", "[available_internal_state]", "{ok,true}"},
            {"qrts_debug", "get_internal_state", "[process_info_args]",
             "{ok,[registered_name,current_function,initial_call,status,messages,"},
            {"qrts_debug", "set_internal_state", "[reds_left, 5000]", "{ok,true}"},
            {"infos", "atom", "[]", "{ok,{am"},
            {"infos", "magic", "[]", "{ok,{{"},
            {"qrts_debug", "get_internal_state", "[{magic_ref, x}]", "{ok,false}"},
            {"qrts_debug", "get_internal_state", "[no_such_key]", "{error,badarg,"},
            {"qrts_debug", "get_internal_state", "[force_heap_frags]", "{ok,false}"},
            {"qrts_debug", "get_internal_state", "[lc_graph]", "{ok,notsup}"},
            {"qrts_debug", "get_internal_state", "[re_yield_coverage]", "{ok,undefined}"},
            {"qrts_debug", "get_internal_state", "[{check_time_config, false, no_time_warp}]", "{ok,true}"},
            {"qrts_debug", "get_internal_state", "[{check_time_config, maybe, no_time_warp}]", "{error,badarg,"},
            {"qrts_debug", "get_internal_state", "[min_unique_integer]", "{ok,-"},
            {"qrts_debug", "get_internal_state", "[check_io_debug]", "{ok,{0,"},
            {"qrts_debug", "get_internal_state", "[nbalance]", "{ok,"},
            {"qrts_debug", "get_internal_state", "[mmap]", "{ok,"},
            {"qrts_debug", "get_internal_state", "[processes]", "{ok,"},
            {"qrts_debug", "get_internal_state", "[debugger_support]", "{ok,false}"},
            {"qrts_debug", "set_internal_state", "[debugger_support, maybe]", "{ok,badarg}"},
            {"qrts_debug", "set_internal_state", "[jit_asm_dump, false]", "{ok,false}"},
            {"qrts_debug", "set_internal_state", "[proc_sig_buffers, false]", "{ok,notsup}"},
            {"qrts_debug", "set_internal_state", "[unicode_loop_limit, 7]", "{ok,"},
            {"qrts_debug", "set_internal_state", "[unicode_loop_limit, default]", "{ok,7}"},
            {"qrts_debug", "set_internal_state", "[re_loop_limit, x]", "{error,badarg,"},
            {"qrts_debug", "set_internal_state", "[sleep, 1]", "{ok,true}"},
            {"qrts_debug", "set_internal_state", "[block, 1]", "{ok,true}"},
            {"qrts_debug", "set_internal_state", "[gc_state, false]", "{ok,true}"},
            {"qrts_debug", "set_internal_state", "[code_mod_permission, true]", "{ok,true}"},
            {"qrts_debug", "set_internal_state", "[code_mod_permission, false]", "{ok,true}"},
            // Waits until every thread has done that kind of work: the
            // caller is suspended meanwhile and answered ok.
            {"qrts_debug", "set_internal_state", "[wait, deallocations]", "{ok,ok}"},
            {"qrts_debug", "set_internal_state", "[wait, timer_cancellations]", "{ok,ok}"},
            {"qrts_debug", "set_internal_state", "[wait, aux_work]", "{ok,ok}"},
            {"qrts_debug", "set_internal_state", "[wait, thread_progress]", "{ok,ok}"},
            {"qrts_debug", "set_internal_state", "[wait, x]", "{error,badarg,"},
            // Node-table entries deleted at once, then after the default
            // delay again.
            {"qrts_debug", "set_internal_state", "[node_tab_delayed_delete, 0]", "{ok,ok}"},
            {"quimbo", "system_info", "[delayed_node_table_gc]", "{ok,0}"},
            {"qrts_debug", "set_internal_state", "[node_tab_delayed_delete, -1]", "{ok,ok}"},
            {"qrts_debug", "set_internal_state", "[node_tab_delayed_delete, x]", "{error,badarg,"},
        };
        run_cases(cases, std::size(cases));
        // The stack a recursion can use on a scheduler thread: most of it.
        Program probe;
        std::string depth = probe.run("qrts_debug", "get_internal_state", "[stack_check]");
        ASSERT_TRUE(starts_with(depth, "{ok,")) << depth;
        EXPECT_GT(std::stoull(depth.substr(4)), 16384u) << depth;
        // {atom, N} beyond the table makes the atoms up to index N; the name
        // its next atom would take is taken already, so it takes another.
        char taken[32];
        snprintf(taken, sizeof taken, "am%x", atom_table_size() + 1);
        am_atom_put(taken, (Sint)strlen(taken));
        Program prog;
        std::string made = prog.run("infos", "atom", "[]");
        EXPECT_TRUE(made.size() > 4 && made.compare(made.size() - 4, 4, ",1}}") == 0) << made;
        // The test magic binary is known by its destructor: {Address, 1, true}
        // with the address set_internal_state(make, magic_ref) answered.
        std::string magic = prog.run("infos", "magic", "[]");
        size_t comma = magic.find(',', 5);
        std::string address = magic.substr(5, comma - 5);
        EXPECT_EQ(magic, "{ok,{{" + address.substr(1) + ",1,true}," + address.substr(1) + "}}") << magic;
        const Case off[] = {
            {"qrts_debug", "set_internal_state", "[available_internal_state, false]", "{ok,true}"},
            {"qrts_debug", "get_internal_state", "[reds_left]", "{error,undef,"},
        };
        run_cases(off, std::size(off));
    });
}

// The keys that read other subsystems' settings, the processor topology
// and the scheduler bindings, each with the shape of its answer in a
// runtime started with the defaults and without connections or tracing.
TEST(InfoPrograms, SystemInfoSettingsAndTopology)
{
    drux_test_in_own_process([] {
        start();
        const Case cases[] = {
            {"quimbo", "system_info", "[modified_timing_level]", "{ok,undefined}"},
            {"quimbo", "system_info", "[port_parallelism]", "{ok,false}"},
            {"quimbo", "system_info", "[drux_jump_table]", "{ok,true}"},
            {"quimbo", "system_info", "[break_ignored]", "{ok,false}"},
            {"quimbo", "system_info", "[trace_control_word]", "{ok,0}"},
            {"quimbo", "system_info", "[qts_realloc_moves]", "{ok,false}"},
            {"quimbo", "system_info", "[qts_always_compress]", "{ok,false}"},
            {"quimbo", "system_info", "[creation]", "{ok,0}"},
            {"quimbo", "system_info", "[dist_ctrl]", "{ok,[]}"},
            {"quimbo", "system_info", "[sequential_tracer]", "{ok,{sequential_tracer,false}}"},
            {"quimbo", "system_info", "[system_logger]", "{ok,logger}"},
            {"quimbo", "system_info", "[qthread_info]",
             "{ok,[{\"32-bit native atomics\",\"gcc_atomic_and_sync_builtins\",[\"qthr_native_atomic32_"},
            {"quimbo", "system_info", "[compile_info]", "{ok,[{ldflags,"},
            {"infos", "compile_info", "[]", "{ok,{cflags,config_h,true}}"},
            {"infos", "qthread_info", "[]",
             "{ok,[\"64-bit native atomics\",\"Double word native atomics\",\"Native spinlocks\","
             "\"Native rw-spinlocks\"]}"},
            {"quimbo", "system_info", "[scheduler_bind_type]", "{ok,unbound}"},
            {"quimbo", "system_info", "[scheduler_bindings]", "{ok,{unbound,unbound}}"},
            {"quimbo", "system_info", "[reader_groups_map]", "{ok,[]}"},
            {"quimbo", "system_info", "[decentralized_counter_groups_map]", "{ok,[]}"},
            {"quimbo", "system_info", "[update_cpu_info]", "{ok,unchanged}"},
            {"quimbo", "system_info", "[{internal_cpu_topology, defined}]", "{ok,undefined}"},
            {"quimbo", "system_info", "[{internal_cpu_topology, foo}]",
             BADARG("quimbo", "system_info", "[{internal_cpu_topology,foo}]")},
            // The formatting is a Quimbo function the caller continues in.
            {"quimbo", "system_info", "[{cpu_topology, used}]", "{error,undef,[{quimbo,format_cpu_topology,"},
            {"quimbo", "statistics", "[io]", "{ok,{{input,0},{output,0}}}"},
            // The thread-progress state goes to standard error.
            {"quimbo", "system_info", "[thread_progress]", "{ok,true}"},
        };
        run_cases(cases, std::size(cases));
        // The detected topology: none, or one {cpu, ...} per logical
        // processor the system describes; used is the same while no
        // topology is defined.
        Program prog;
        std::string detected = prog.run("quimbo", "system_info", "[{internal_cpu_topology, detected}]");
        EXPECT_TRUE(detected == "{ok,undefined}" || starts_with(detected, "{ok,[{cpu,")) << detected;
        EXPECT_EQ(prog.run("quimbo", "system_info", "[{internal_cpu_topology, used}]"), detected);
        // The distribution report of a node that is not distributed, one
        // line as the crash dump has it.
        std::string bytes;
        for (char ch : std::string("=no_distribution\n"))
            bytes += (bytes.empty() ? "" : ",") + std::to_string((unsigned char)ch);
        EXPECT_EQ(prog.run("quimbo", "system_info", "[dist]"), "{ok,<<" + bytes + ">>}");
    });
}

// The hooks that look at distribution entries, the atom cache and process
// heaps, and those that provoke collections and signal delays.
TEST(InfoPrograms, MoreInternalStateHooks)
{
    drux_test_in_own_process([] {
        start();
        const Case cases[] = {
            {"qrts_debug", "set_internal_state", "[available_internal_state, true]", "{ok,false}"},
            {"qrts_debug", "get_internal_state", "[max_atom_out_cache_index]", "{ok,"},
            {"qrts_debug", "get_internal_state", "[{atom_out_cache_index, foo}]", "{ok,"},
            {"qrts_debug", "get_internal_state", "[{channel_number, nonode@nohost}]", "{ok,0}"},
            {"qrts_debug", "get_internal_state", "[{channel_number, 'x@y'}]", "{ok,undefined}"},
            {"qrts_debug", "get_internal_state", "[{channel_number, 7}]", "{error,badarg,"},
            {"qrts_debug", "get_internal_state", "[{connection_id, 'x@y'}]", "{error,badarg,"},
            {"qrts_debug", "get_internal_state", "[{dist_ctrl, 'x@y'}]", "{ok,undefined}"},
            {"qrts_debug", "set_internal_state", "[kill_dist_connection, 'x@y']", "{ok,false}"},
            {"qrts_debug", "get_internal_state", "[{fake_scheduler_bindings, unbound}]", "{ok,false}"},
            {"qrts_debug", "get_internal_state", "[{fake_scheduler_bindings, foo}]", "{error,badarg,"},
            {"qrts_debug", "get_internal_state", "[{reader_groups_map, 0}]", "{error,badarg,"},
            {"qrts_debug", "get_internal_state", "[{link_list, pid(4000, 7)}]", "{ok,undefined}"},
            {"qrts_debug", "get_internal_state", "[{monitor_list, 'x@y'}]", "{ok,undefined}"},
            {"qrts_debug", "get_internal_state", "[{link_list, nonode@nohost}]", "{ok,"},
            {"qrts_debug", "get_internal_state", "[{monitor_list, 7}]", "{error,badarg,"},
            {"qrts_debug", "set_internal_state", "[force_gc, pid(4000, 7)]", "{ok,false}"},
            {"qrts_debug", "set_internal_state", "[force_gc, x]", "{error,badarg,"},
            {"infos", "force_gc", "[]", "{ok,true}"},
            {"qrts_debug", "set_internal_state", "[fill_heap, true]", "{ok,ok}"},
            {"qrts_debug", "set_internal_state", "[fill_heap, false]", "{ok,ok}"},
            {"qrts_debug", "set_internal_state", "[fill_heap, maybe]", "{error,badarg,"},
            {"qrts_debug", "set_internal_state", "[mbuf, {a, [1, 2], <<3>>}]", "{ok,{a,[1,2],<<3>>}}"},
            {"qrts_debug", "set_internal_state", "[qts_force_trap, x]", "{ok,notsup}"},
            {"qrts_debug", "set_internal_state", "[qts_force_split, {x, true}]", "{error,badarg,"},
            {"qrts_debug", "set_internal_state", "[qts_debug_random_split_join, {x, true}]", "{error,badarg,"},
            {"qrts_debug", "set_internal_state", "[qts_force_split, x]", "{error,badarg,"},
            {"qrts_debug", "get_internal_state", "['DbTable_words']", "{ok,{56,127}}"},
            {"qrts_debug", "get_internal_state", "[monitoring_nodes]", "{ok,[]}"},
            {"qrts_debug", "set_internal_state", "[colliding_names, {x, -1}]", "{error,badarg,"},
            {"qrts_debug", "set_internal_state", "[colliding_names, {7, 1}]", "{error,badarg,"},
            {"qrts_debug", "get_internal_state", "[{binary_info, <<1, 2, 3>>}]", "{ok,heap_binary}"},
            {"qrts_debug", "get_internal_state", "[{binary_info, x}]", "{error,badarg,"},
            {"infos", "bin_info", "[100]", "{ok,{refc_binary,100,{binary,100},2}}"},
            {"infos", "bin_info", "[0]", "{ok,{refc_binary,0,{binary,0},2}}"},
            {"qrts_debug", "set_internal_state", "[binary, 3]", "{ok,<<0,0,0>>}"},
            {"qrts_debug", "set_internal_state", "[binary, -1]", "{error,badarg,"},
            {"qrts_debug", "set_internal_state", "[binary, 2305843009213693952]", "{error,badarg,"},
            // The message comes through three timers, the last two of 0 ms.
            {"infos", "multizero", "[5]", "{ok,multizero_timeout_in_timeout_done}"},
            {"infos", "multizero", "[-5]", "{ok,multizero_timeout_in_timeout_done}"},
            {"qrts_debug", "set_internal_state", "[multizero_timeout_in_timeout, x]", "{error,badarg,"},
            {"qrts_debug", "set_internal_state", "[remove_dflags, 4]", "{error,badarg,"},
            {"qrts_debug", "set_internal_state", "[remove_dflags, 8]", "{ok,ok}"},
            {"qrts_debug", "set_internal_state", "[remove_dflags, 0]", "{ok,ok}"},
            {"qrts_debug", "set_internal_state", "[proc_sig_block, {pid(4000, 7), 5}]", "{ok,false}"},
            {"qrts_debug", "set_internal_state", "[proc_sig_block, {x, y}]", "{error,badarg,"},
            // A process held by the signal for 20 ms is alive meanwhile.
            {"infos", "sig_block", "[20]", "{ok,{true,true}}"},
        };
        run_cases(cases, std::size(cases));
        // Every logical processor of the detected topology once, in each
        // bind type's order and in the map of one group; false and []
        // without a topology.
        Program prog;
        // Colliding names share the name's bucket of the named-table
        // registry: with one bucket, the atoms of the next indices.
        std::string names = prog.run("qrts_debug", "set_internal_state", "[colliding_names, {x, 3}]");
        EXPECT_TRUE(starts_with(names, "{ok,[")) << names;
        EXPECT_EQ(std::count(names.begin(), names.end(), ','), 3) << names;
        // The link and the monitor just made, the target's signals handled
        // first: the target lists the link to the caller and the target
        // half; the caller lists its link and origin half.
        const struct {
            const char* which;
            const char* side;
        } ml[] = {{"other", "target"}, {"self", "origin"}};
        for (const auto& c : ml) {
            std::string lists = prog.run("infos", "ml_lists", std::string("[") + c.which + "]");
            EXPECT_TRUE(starts_with(lists, "{ok,{[{qmb_link,process,<")) << lists;
            EXPECT_NE(lists.find(",linked,"), std::string::npos) << lists;
            EXPECT_NE(lists.find(std::string("}],[{qmb_monitor,process,") + c.side + ",#Ref<"), std::string::npos)
                << lists;
            EXPECT_TRUE(lists.size() > 7 && lists.compare(lists.size() - 7, 7, ",[]}]}}") == 0) << lists;
        }
        std::string detected = prog.run("quimbo", "system_info", "[{internal_cpu_topology, detected}]");
        std::string spread = prog.run("qrts_debug", "get_internal_state", "[{fake_scheduler_bindings, spread}]");
        std::string map = prog.run("qrts_debug", "get_internal_state", "[{reader_groups_map, 1}]");
        if (detected == "{ok,undefined}") {
            EXPECT_EQ(spread, "{ok,false}");
            EXPECT_EQ(map, "{ok,[]}");
        } else {
            size_t cpus = 0;
            for (size_t at = detected.find("{cpu,"); at != std::string::npos; at = detected.find("{cpu,", at + 1))
                cpus++;
            EXPECT_EQ((size_t)std::count(spread.begin(), spread.end(), ','), cpus) << spread;
            EXPECT_EQ((size_t)std::count(map.begin(), map.end(), '{'), cpus + 1) << map;
            EXPECT_NE(map.find(",1}"), std::string::npos) << map;
            EXPECT_EQ(map.find(",2}"), std::string::npos) << map;
        }
    });
}

// Terms printed as generated code asks for them: the budget, strings,
// quoted atoms, bitstrings and maps.
TEST(InfoPrograms, TermsPrinted)
{
    drux_test_in_own_process([] {
        start();
        const Case cases[] = {
            {"qrts_internal", "term_to_string", "[[1, 2, 3], 2]", "{ok,\"[1,... \"}"},
            {"qrts_internal", "term_to_string", "[\"abc\", undefined]", "{ok,\"\\\"abc\\\"\"}"},
            {"qrts_internal", "term_to_string", "['Hello', undefined]", "{ok,\"'Hello'\"}"},
            {"qrts_internal", "term_to_string", "[<<255, 7:4>>, undefined]", "{ok,\"<<255,7:4>>\"}"},
            {"qrts_internal", "term_to_string", "[#{a => 1, b => 2}, undefined]", "{ok,\"#{a=>1,b=>2}\"}"},
        };
        run_cases(cases, std::size(cases));
    });
}

}  // namespace

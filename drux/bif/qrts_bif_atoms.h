// The atoms the BIFs take or answer that are not among the built-in atoms
// (whose number and order are fixed): made once at start-up by
// qrts_init_bif, before any process runs.
//
//   X(name, text): qrts_am_<name> is the atom of the text.
#pragma once

#include "drux/qmb_term.h"

// One list drives three expansions: the extern declarations below, and in the source file the
// definitions and the start-up calls that fill them. Each place defines a two-argument macro,
// passes it as X and undefines it afterwards, so the same helper name serves again. A new entry
// here is therefore all it takes to declare, define and set another atom variable. Until
// qrts_init_bif_atoms has run, the variables hold THE_NON_VALUE, so nothing may compare with one
// or return one before then. The name has to be unique in the list, and the text has to be a
// string literal, because its length is taken with sizeof.
#define QRTS_BIF_ATOM_LIST(X)                           \
    X(stdin, "stdin")                                   \
    X(fragment, "fragment")                             \
    X(stdout, "stdout")                                 \
    X(stderr, "stderr")                                 \
    X(disable, "disable")                               \
    X(enable, "enable")                                 \
    X(finalize, "finalize")                             \
    X(preliminary, "preliminary")                       \
    X(final, "final")                                   \
    X(volatile_, "volatile")                            \
    X(scheduling_statistics, "scheduling_statistics")   \
    X(internal_cpu_topology, "internal_cpu_topology")   \
    X(cpu_topology, "cpu_topology")                     \
    X(scheduler_bind_type, "scheduler_bind_type")       \
    X(qrts_alloc, "qrts_alloc")                         \
    X(system_logger, "system_logger")                   \
    X(jit, "jit") \
    X(smp_support, "smp_support") \
    X(kernel_poll, "kernel_poll") \
    X(io_thread, "io_thread") \
    X(lock_checking, "lock_checking") \
    X(lock_counting, "lock_counting") \
    X(debug_compiled, "debug_compiled") \
    X(dynamic_trace, "dynamic_trace") \
    X(dynamic_trace_probes, "dynamic_trace_probes") \
    X(context_reductions, "context_reductions") \
    X(kiv_release, "kiv_release") \
    X(schedulers, "schedulers") \
    X(dirty_cpu_schedulers, "dirty_cpu_schedulers") \
    X(dirty_io_schedulers, "dirty_io_schedulers") \
    X(run_queues, "run_queues") \
    X(logical_processors, "logical_processors") \
    X(atom_count, "atom_count") \
    X(atom_limit, "atom_limit") \
    X(max_integer, "max_integer") \
    X(check_io, "check_io") \
    X(unknown, "unknown") \
    X(available_internal_state, "available_internal_state") \
    X(reds_left, "reds_left") \
    X(process_info_args, "process_info_args") \
    X(schedulers_total, "schedulers_total") \
    X(schedulers_active, "schedulers_active") \
    X(logical_processors_online, "logical_processors_online") \
    X(logical_processors_available, "logical_processors_available") \
    X(next_pid, "next_pid") \
    X(next_port, "next_port") \
    X(internal_hash, "internal_hash") \
    X(process_status, "process_status") \
    X(sleep, "sleep") \
    X(block_scheduler, "block_scheduler") \
    X(gc_state, "gc_state") \
    X(make, "make") \
    X(process_uniq_counter, "process_uniq_counter") \
    X(c_compiler_used, "c_compiler_used") \
    X(gnuc, "gnuc") \
    X(driver_version, "driver_version") \
    X(nif_version, "nif_version") \
    X(hipq_architecture, "hipq_architecture") \
    X(literal_test, "literal_test") \
    X(range, "range") \
    X(eager_check_io, "eager_check_io") \
    X(port_tasks, "port_tasks") \
    X(constant_pool_support, "constant_pool_support") \
    X(time_warp_mode, "time_warp_mode") \
    X(no_time_warp, "no_time_warp") \
    X(single_time_warp, "single_time_warp") \
    X(multi_time_warp, "multi_time_warp") \
    X(time_correction, "time_correction") \
    X(tolerant_timeofday, "tolerant_timeofday") \
    X(start_time, "start_time") \
    X(end_time, "end_time") \
    X(os_monotonic_time_source, "os_monotonic_time_source") \
    X(os_system_time_source, "os_system_time_source") \
    X(schedulers_state, "schedulers_state") \
    X(all_schedulers_state, "all_schedulers_state") \
    X(multi_scheduling_blockers, "multi_scheduling_blockers") \
    X(normal_multi_scheduling_blockers, "normal_multi_scheduling_blockers") \
    X(total_scheduling_statistics, "total_scheduling_statistics") \
    X(memory_checker, "memory_checker") \
    X(test_leak, "test_leak") \
    X(test_overflow, "test_overflow") \
    X(snifs, "snifs") \
    X(taints, "taints") \
    X(emu_args, "emu_args") \
    X(halt_flush_timeout, "halt_flush_timeout") \
    X(delayed_node_table_gc, "delayed_node_table_gc") \
    X(qts_count, "qts_count") \
    X(qts_limit, "qts_limit") \
    X(thread_progress, "thread_progress") \
    X(unix_, "unix") \
    X(abort, "abort") \
    X(binary_loop_limit, "binary_loop_limit") \
    X(block, "block") \
    X(check_io_debug, "check_io_debug") \
    X(check_time_config, "check_time_config") \
    X(code_mod_permission, "code_mod_permission") \
    X(debugger_support, "debugger_support") \
    X(flxctr_memory_usage, "flxctr_memory_usage") \
    X(force_heap_frags, "force_heap_frags") \
    X(hashmap_collision_bonanza, "hashmap_collision_bonanza") \
    X(jit_asm_dump, "jit_asm_dump") \
    X(lc_graph, "lc_graph") \
    X(make_unique_integer, "make_unique_integer") \
    X(min_unique_integer, "min_unique_integer") \
    X(min_unique_monotonic_integer, "min_unique_monotonic_integer") \
    X(mmap, "mmap") \
    X(nbalance, "nbalance") \
    X(proc_sig_buffers, "proc_sig_buffers") \
    X(processes_bif_info, "processes_bif_info") \
    X(re_loop_limit, "re_loop_limit") \
    X(re_yield_coverage, "re_yield_coverage") \
    X(scheduler_dump, "scheduler_dump") \
    X(test_long_gc_sleep, "test_long_gc_sleep") \
    X(unicode_loop_limit, "unicode_loop_limit") \
    X(unique_monotonic_integer_state, "unique_monotonic_integer_state")

// The name is used only as an operand of ##, so the preprocessor pastes it exactly as written,
// even where a system header or the platform defines stdin or stdout as a macro. A helper that
// handed the name on to a second macro before pasting would lose that protection and could produce
// a different variable name. The variables are ordinary Terms set at run time, not constants, so
// they can be compared with == but cannot serve as case labels or in constant expressions.
#define QRTS_BIF_ATOM_X(name, text) extern Term qrts_am_##name;
// Each entry brings its own semicolon, so none follows the list. X(stdin, "stdin") becomes a
// declaration of qrts_am_stdin. Where the name and the text differ, code uses the name and the
// process sees the text: qrts_am_volatile_ is the atom volatile, and qrts_am_unix_ is the atom
// unix.
QRTS_BIF_ATOM_LIST(QRTS_BIF_ATOM_X)
#undef QRTS_BIF_ATOM_X

void qrts_init_bif_atoms(void);

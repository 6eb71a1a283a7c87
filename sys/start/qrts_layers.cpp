// The runtime's layers, one initialisation each.
#include "sys/start/qrts_layers.h"

#include "drux/bif/qrts_bif.h"
#include "drux/bif/qrts_bif_dirty.h"
#include "drux/bif/qrts_bif_info.h"
#include "drux/bif/qrts_bif_re.h"
#include "drux/bits/qrts_bs_construct.h"
#include "drux/code/drux_file.h"
#include "drux/code/drux_load.h"
#include "drux/code/qrts_code_ix.h"
#include "drux/code/qrts_export.h"
#include "drux/code/qrts_fun.h"
#include "drux/code/qrts_module.h"
#include "drux/code/qrts_ranges.h"
#include "drux/db/qrts_db.h"
#include "drux/db/qrts_flxctr.h"
#include "drux/dist/qrts_dist.h"
#include "drux/dist/qrts_ext.h"
#include "drux/gc/qrts_gc.h"
#include "drux/include/qrts_drv_thread.h"
#include "drux/load/qrts_literal_area.h"
#include "drux/term/qrts_node_tables.h"
#if DRUX_JIT
#include "drux/jit/drux_jit_main.h"
#endif
#include "base/qrts_printf.h"
#include "drux/load/qrts_code_change.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/mem/qrts_alloc_aux_work.h"
#include "drux/mem/qrts_alloc_util.h"
#include "drux/meminfo/qrts_alloc_info.h"
#include "drux/meminfo/qrts_alloc_stats.h"
#include "drux/nif/qrts_nif_dirty.h"
#include "drux/nif/qrts_nif_halt.h"
#include "drux/nif/qrts_nif_load.h"
#include "drux/nif/qrts_nif_module.h"
#include "drux/nif/qrts_nif_resource.h"
#include "drux/nif/qrts_nif_select.h"
#include "drux/port/qrts_async.h"
#include "drux/port/qrts_packet_parser.h"
#include "drux/port/qrts_port.h"
#include "drux/print/qrts_logger.h"
#include "drux/print/qrts_term_print.h"
#include "drux/proc/qrts_aux_work.h"
#include "drux/proc/qrts_cpu_topology.h"
#include "drux/proc/qrts_msacc.h"
#include "drux/proc/qrts_nfunc.h"
#include "drux/proc/qrts_proc_exit.h"
#include "drux/proc/qrts_process_init.h"
#include "drux/proc/qrts_ptab_list.h"
#include "drux/proc/qrts_register.h"
#include "drux/proc/qrts_run_queue.h"
#include "drux/proc/qrts_sched_loop.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/proc/qrts_sched_stats.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_sys_task.h"
#include "drux/proc/qrts_timer_service.h"
#include "drux/sig/qrts_message.h"
#include "drux/sig/qrts_monitor_link.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/sig/qrts_signal_senders.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_global_literals.h"
#include "drux/term/qrts_ref.h"
#include "drux/term/qrts_yield.h"
#include "drux/thr/qrts_thr_progress.h"
#include "drux/trace/qrts_crash_dump.h"
#include "drux/tracing/qrts_crash_dump_writer.h"
#include "drux/trace/qrts_sys_msg.h"
#include "drux/tracing/qrts_debugger.h"
#include "drux/tracing/qrts_tracing.h"
#include "sys/common/qrts_usage.h"
#include "sys/posix/qrts_exit.h"
#include "sys/posix/qrts_opt.h"
#include "sys/start/qrts_start.h"
#include "sys/unix/qrts_signals.h"

// The process the calling scheduler thread runs, else the port it serves;
// NIL on any other thread.
static Term running_id(void)
{
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    return esdp ? qrts_scheduler_current_id(esdp) : NIL;
}

void qrts_init_threads(const qthr_init_data* callbacks)
{
    int res = qthr_init(callbacks);
    if (res != 0)
        qrts_thr_fatal_error(res, "initialize thread library");
    qrts_opt_usage_hook = qrts_usage;
    qrts_thr_prgr_hooks = {
        qrts_code_ix_finalize_wait,
        [] { return (int)qrts_msacc_set_state(QRTS_MSACC_STATE_SLEEP); },
        [](int state) { qrts_msacc_set_state((QrtsMsaccState)state); },
        [](QrtsSchedulerData* esdp, int* no) {
            *no = (int)esdp->no;
            return &esdp->thr_progress_data;
        },
    };
    qrts_thr_progress_pre_init();
    res = qthr_tsd_key_create(&qrts_is_crash_dumping_key, "qrts_is_crash_dumping_key");
    if (res != 0)
        qrts_thr_fatal_error(res, "create thread specific data key");
    qrts_pre_init_process();
}

void qrts_init_memory(int* argc, char** argv)
{
    qrts_alloc_aux_work_hooks = {qrts_alloc_notify_delayed_dealloc, qrts_alloc_ensure_handle_delayed_dealloc_call,
                                 qrts_set_aux_work_timeout};
    qrts_alloc_tag_origin_hook = [](UWord* detail) {
        Term id = running_id();
        if (id != NIL)
            *detail = id;
        return (UWord)atom_val(am_system);
    };
    qrts_alloc_init(argc, argv);
    qrts_alcu_info_init();
}

// The thread library's memory through the allocators. The library reports a
// failed allocation to its own callers (ENOMEM), so the hooks use the
// allocation forms that may fail.
template <QrtsAlcType type>
static void* thread_mem_alloc(size_t size)
{
    return qrts_try_alloc(type, (Uint)size);
}

template <QrtsAlcType type>
static void* thread_mem_realloc(void* block, size_t size)
{
    return qrts_try_realloc(type, block, (Uint)size);
}

template <QrtsAlcType type>
static void thread_mem_free(void* block)
{
    qrts_free(type, block);
}

#define QRTS_THREAD_MEM_HOOKS(type) {thread_mem_alloc<type>, thread_mem_realloc<type>, thread_mem_free<type>}

qthr_late_init_data qrts_thread_late_init_data(int reader_groups, int main_threads)
{
    return qthr_late_init_data{QRTS_THREAD_MEM_HOOKS(QRTS_ALC_T_QTHREAD_STANDARD),
                               QRTS_THREAD_MEM_HOOKS(QRTS_ALC_T_QTHREAD_SHORT_LIVED),
                               QRTS_THREAD_MEM_HOOKS(QRTS_ALC_T_QTHREAD_LONG_LIVED), reader_groups, main_threads};
}

#undef QRTS_THREAD_MEM_HOOKS

void qrts_init_threads_late(const qthr_late_init_data* data)
{
    int res = qthr_late_init(data);
    if (res != 0)
        qrts_thr_fatal_error(res, "complete initialization of thread library");
}

void qrts_init_terms(void)
{
    qrts_printf_eterm_func = qrts_printf_term;
    // What the term layers need of the layers above them.
    qrts_term_sched_data_hook = qrts_sched_term_data;
    qrts_bs_make_heap_room_hook = qrts_gc_make_heap_room;
    qrts_vyl_bif_trap_hook = [](process* p, Uint bif_index, const Term* args, Uint arity) {
        return qrts_bif_trap(p, &bif_trap_exports__[bif_index], args, arity);
    };
    qrts_vyl_gc_state_hook = qrts_set_gc_state;
    qrts_logger_sender_hook = running_id;
    qrts_logger_queue_hook = qrts_queue_error_logger_message;
    qrts_print_function_of_hook = qrts_find_function_from_pc;
    qrts_term_init();
    init_global_literals();
    qrts_bif_unique_init(qrts_no_schedulers, qrts_no_dirty_cpu_schedulers, qrts_no_dirty_io_schedulers);
    init_atom_table();
}

void qrts_init_dist(Sint64 node_tab_delete_delay)
{
    qrts_node_tab_timer_hook = qrts_start_timer_callback;
    qrts_node_tab_mld_create_hook = [](Term sysname, Uint32 connection_id) {
        QrtsMonLinkDist* mld = qrts_mon_link_dist_create(sysname);
        mld->connection_id = connection_id;
        return mld;
    };
    qrts_init_node_tables(node_tab_delete_delay);
    qrts_init_dist_connections();
    qrts_late_init_external();
}

void qrts_init_driver_api(void)
{
    qmb_drv_thr_init();
    qrts_nif_select_init();
}

// The tables code keeps, and the registered names beside them, as memory
// statistics show them: the code tables and the loaded code (which the
// code generator's memory holds, outside the allocators) make the code
// category.
static const QrtsMemReporter code_reporters[] = {
    {"module_table", [] { return (UWord)module_table_sz(); }, QRTS_MEM_REPORT_CODE},
    {"export_table", [] { return (UWord)export_table_sz(); }, QRTS_MEM_REPORT_CODE},
    {"export_list", [] { return (UWord)export_entries_sz(); }, QRTS_MEM_REPORT_CODE},
    {"register_table", [] { return (UWord)process_reg_sz(); }, 0},
    {"fun_table", [] { return (UWord)qrts_fun_table_sz(); }, QRTS_MEM_REPORT_CODE},
    {"fun_list", [] { return (UWord)qrts_fun_entries_sz(); }, QRTS_MEM_REPORT_CODE},
    {"module_refs", [] { return (UWord)qrts_ranges_sz(); }, QRTS_MEM_REPORT_CODE},
    {"loaded_code", [] { return (UWord)qrts_total_code_size; }, QRTS_MEM_REPORT_CODE | QRTS_MEM_REPORT_EXTERNAL},
};

void qrts_init_code(void)
{
    druxfile_ext_hooks = {qrts_decode_ext_size, qrts_decode_ext};
    druxfile_init();
    qrts_init_code_tables();
    qrts_code_barriers_init();
    qrts_code_permissions_init();
    // Every commit of code drops the tracer modules' callbacks.
    qrts_init_tracing();
    qrts_init_debugger();
    init_register_table();
    init_load();
    for (const QrtsMemReporter& reporter : code_reporters)
        qrts_mem_add_reporter(&reporter);
}

void qrts_init_processes(int cpus, int max_processes, int legacy, const QrtsSchedulerCounts* counts)
{
    // Scheduling first: the scheduler count it publishes sizes the process
    // locks' spin limits and the process-list pools.
    qrts_init_scheduling(counts->normal, counts->normal_online, counts->dirty_cpu, counts->dirty_cpu_online,
                         counts->dirty_io);
    qrts_init_sched_stats();
    qrts_init_process(cpus, max_processes, legacy);
    // The release of literal areas: process exit blocks it per scheduler.
    qrts_init_release_literal_areas(counts->normal);
    // Messages, signals and system tasks: their per-scheduler pools.
    qrts_monitor_link_init();
    qrts_proc_sig_queue_init();
    init_message();
    qrts_init_sys_tasks();
    // The collector: the heap-size table and its statistics.
    qrts_init_gc();
    // Microstate accounting: its key and lists before the threads that
    // register start, its state atoms.
    qrts_msacc_early_init();
    qrts_msacc_init();
    // Operating-system signals reach the signal server as messages.
    qrts_signal_server_hook = qrts_notify_signal_server;
    // An exit that asks for a crash dump writes one.
    qrts_exit_crash_dump_hook = [](const char* format, va_list args) { qmb_crash_dump_v(nullptr, 0, format, args); };
}

void qrts_init_jit(void)
{
#if DRUX_JIT
    druxasm_init();
    init_emulator();
    // processes/0 and ports/0 continue a long listing through a trap
    // export, which the export trampoline made above serves.
    qrts_ptab_init();
    // The core trap exports continue in the export trampoline made above.
    qrts_info_async_threads = qrts_async_max_threads;
    qrts_init_bif();
    qrts_init_bif_re();
    qrts_nif_emit_call_nif_hook = druxasm_emit_call_nif;
    qrts_line_breakpoint_site_hook = druxasm_is_line_breakpoint_trampoline;
#endif
    qmb_nif_init();
    qrts_exit_wait_nif_calls_hook = qrts_nif_wait_calls;
    // What the processes call of the built-in and native functions: dirty
    // calls, resource monitors, the library a rescheduled NIF call holds.
    // Filled here, with the functions, so that a program that runs
    // scheduler loops without qrts_init_processes has them too.
    qrts_dirty_call_hooks = {qrts_call_dirty_bif, qrts_call_dirty_nif};
    qrts_nif_monitor_hooks = {qrts_fire_nif_monitor, qrts_nif_demonitored};
    qrts_nfunc_lib_release_hook = [](void* lib) { qrts_nif_lib_code_release((qmb_module_nif*)lib); };
}

void qrts_init_ports(Uint table_size, int size_given, int legacy, int sync_signals, int schedule_all)
{
    qrts_init_io(table_size, size_given, legacy, sync_signals, schedule_all);
    qrts_init_async(qrts_async_max_threads, qrts_async_thread_suggested_stack_size);
    qrts_exit_flush_async_hook = qrts_exit_flush_async;
    packet_parser_init();
}

void qrts_init_tables(int busy_wait_level, int counter_groups)
{
    qrts_flxctr_setup(counter_groups);
    qrts_cpu_groups_dcg_slot_hook = qrts_flxctr_set_slot;
    init_db(busy_wait_level);
    qrts_mem_qts_misc_hook = qrts_get_qts_misc_mem_size;
    qrts_db_process_exiting_hook = qrts_db_process_exiting;
}

void qrts_init_layers(const QrtsLayersInit* init)
{
    qrts_init_threads(init->thread_callbacks);
    qrts_init_memory(init->argc, init->argv);
    const qthr_late_init_data late = init->thread_late ? *init->thread_late : qrts_thread_late_init_data(0, 0);
    qrts_init_threads_late(&late);
    qrts_init_terms();
    qrts_init_dist(QRTS_NODE_TAB_DELAY_GC_INFINITY);
    qrts_init_driver_api();
    qrts_init_code();
    qrts_init_jit();
}

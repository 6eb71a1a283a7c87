// The start-up sequence.
//
// Start-up runs on the main thread only; every setting is written before the
// threads that read it are started, so none of them needs a lock.
#include "sys/start/qrts_start.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "base/qrts_printf.h"
#include "drivers/unix/qrts_forker_drv.h"
#include "drux/code/drux_load_settings.h"
#include "drux/db/qrts_db.h"
#include "drux/gc/qrts_gc.h"
#include "drux/gc/qrts_heap_sizes.h"
#include "drux/load/drux_bif_load.h"
#include "drux/mem/qrts_alloc_config.h"
#include "drux/mem/qrts_mseg.h"
#include "drux/print/qrts_logger.h"
#include "drux/proc/qrts_cpu_topology.h"
#include "drux/proc/qrts_sched_bind.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/proc/qrts_sched_threads.h"
#include "drux/proc/qrts_spawn.h"
#include "drux/proc/qrts_stacktrace.h"
#include "drux/proc/qrts_thr_queue.h"
#include "drux/proc/qrts_time_sup.h"
#include "drux/qmb_term.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_node_tables.h"
#include "drux/term/qrts_utils.h"
#include "drux/trace/qrts_crash_dump.h"
#include "drux/thr/qrts_thr_progress.h"
#include "sys/common/qrts_check_io.h"
#include "sys/common/qrts_sys_text.h"
#include "sys/common/qrts_usage.h"
#include "sys/posix/qrts_exit.h"
#include "sys/start/qrts_boot.h"
#include "sys/start/qrts_flags.h"
#include "sys/start/qrts_layers.h"
#include "sys/unix/qrts_main_thread.h"
#include "sys/unix/qrts_signals.h"
#include "sys/unix/qrts_sys_env.h"
#include "sys/unix/qrts_sys_init.h"
#include "threads/include/internal/qthread.h"

int qrts_async_max_threads QRTS_LOW_WRITE;
int qrts_async_thread_suggested_stack_size QRTS_LOW_WRITE;
int ignore_break QRTS_LOW_WRITE;
int replace_intr QRTS_LOW_WRITE;
int qrts_port_synchronous_ops QRTS_LOW_WRITE;
int qrts_port_schedule_all_ops QRTS_LOW_WRITE;
const char* qrts_program_name QRTS_LOW_WRITE;

// Values kept for the later steps of start-up: the scheduler counts, and
// what the main pass decides (the boot module and boot arguments among them).
static int no_schedulers, no_schedulers_online;
static int no_dirty_cpu_schedulers, no_dirty_cpu_schedulers_online, no_dirty_io_schedulers;
static QrtsMainArgs values;

static const char* time_warp_mode_name(int mode)
{
    switch (mode) {
    case QRTS_NO_TIME_WARP_MODE:
        return "no_time_warp";
    case QRTS_SINGLE_TIME_WARP_MODE:
        return "single_time_warp";
    case QRTS_MULTI_TIME_WARP_MODE:
        return "multi_time_warp";
    default:
        return "undefined";
    }
}

void qmb_start_defaults(void)
{
    qrts_sched_compact_load = 1;
    qrts_backtrace_depth = 8;
    qrts_async_max_threads = 1;
    qrts_async_thread_suggested_stack_size = 16;
    H_MIN_SIZE = 233;
    BIN_VH_MIN_SIZE = 32768;
    H_MAX_SIZE = 0;
    H_MAX_FLAGS = QRTS_H_MAX_FLAG_KILL | QRTS_H_MAX_FLAG_ERROR_LOGGER;
    qrts_initialized = 0;
}

// The order is the order of the layers (sys/start/qrts_layers.h), with the
// flag passes between them: the early flags before memory, the main flags
// before terms. Layers this build does not contain yet are named where they
// belong and left out.
#if DRUX_JIT
// BINDIR, where the runtime's helper programs are, when the environment
// does not give it: the folder of this executable, as a launcher sets it.
static void default_bindir(void)
{
    char value[2];
    Uint size = sizeof(value);
    if (qrts_sys_explicit_8bit_getenv("BINDIR", value, &size) != 0)
        return;
    char exe[1024];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0)
        return;
    exe[n] = '\0';
    if (char* slash = strrchr(exe, '/')) {
        *slash = '\0';
        qrts_sys_explicit_8bit_putenv("BINDIR", exe[0] ? exe : "/");
    }
}
#endif

void qmb_start(int argc, char** argv)
{
    // A copy of the arguments; the defaults that precede the flags.
    qrts_save_emu_args(argc, argv);
    qmb_start_defaults();

    // Processor counts and group limits.
    int max_dcg, max_reader_groups, cpus_configured, cpus_online, cpus_available, cpu_quota;
    qrts_pre_early_init_cpu_topology(&max_dcg, &max_reader_groups, &cpus_configured, &cpus_online,
                                     &cpus_available, &cpu_quota);

    ignore_break = 0;
    replace_intr = 0;
    qrts_program_name = argv[0];
    qrts_set_program_name(argv[0]);
    qrts_modified_timing_level = -1;
    qrts_compat_rel = 28;

    // The system layer's first step, the system clocks, the exit counter,
    // then the threads layer's first step with the system layer's
    // thread-creation callbacks and scheduler binding's part in them.
    qrts_sys_pre_init();
    qrts_init_sys_time_sup();
    qrts_exit_init();
    qrts_writing_qmb_crash_dump = 0;
    qrts_thr_create_bind_hooks = {qrts_sched_bind_atthrcreate_prepare, qrts_sched_bind_atthrcreate_parent,
                                  qrts_sched_bind_atthrcreate_child};
    qrts_init_threads(&qrts_sys_thread_callbacks);
    qrts_max_gen_gcs = 65535;
#ifdef QRTS_ASSERTIONS
    // The tests' collector torture configuration, asked for through the
    // environment; the product leaves it out.
    qrts_test_gc_torture_from_env();
#endif

    // Default scheduler counts.
    QrtsEarlyArgs early = {};
    early.default_schedulers = cpus_configured > 0 ? cpus_configured : 1;
    if (cpus_available >= 1)
        early.default_schedulers_online =
            (cpu_quota > 0 && cpu_quota < cpus_available) ? cpu_quota : cpus_available;
    else
        early.default_schedulers_online = cpus_online > 0 ? cpus_online : early.default_schedulers;
    early.schedulers = early.dirty_cpu_schedulers = early.default_schedulers;
    early.schedulers_online = early.dirty_cpu_schedulers_online = early.default_schedulers_online;
    early.dirty_io_schedulers = 10;
    early.max_dcg = max_dcg;
    early.max_reader_groups = max_reader_groups;

    // The early flags; the final counts are published.
    qrts_read_thread_pool_size_env();
    qrts_early_args(argc, argv, &early);
    no_schedulers = early.schedulers;
    no_schedulers_online = early.schedulers_online;
    no_dirty_cpu_schedulers = early.dirty_cpu_schedulers;
    no_dirty_cpu_schedulers_online = early.dirty_cpu_schedulers_online;
    no_dirty_io_schedulers = early.dirty_io_schedulers;
    qrts_no_schedulers = no_schedulers;
    qrts_no_dirty_cpu_schedulers = no_dirty_cpu_schedulers;
    qrts_no_dirty_io_schedulers = no_dirty_io_schedulers;
    qrts_early_init_scheduling(no_schedulers + no_dirty_cpu_schedulers + 1);

    // Memory; the -M flags are read and removed.
    qrts_init_memory(&argc, argv);

    // Check-I/O; the -IO flags are read and removed.
    QrtsCheckIoSettings check_io;
    qrts_check_io_args(&argc, argv, no_schedulers, &check_io);
    qrts_init_check_io(&check_io);

    // Thread progress for every thread that will take part (managed: the
    // threads the scheduler engine registers as managed), the thread
    // queues' element pre-allocator, main threads and group counts. (The
    // decentralized counters are sized from the group count here.)
    qrts_thr_progress_init(no_schedulers, qrts_sched_managed_threads(no_schedulers),
                           qrts_async_max_threads + no_dirty_cpu_schedulers + no_dirty_io_schedulers);
    qrts_thr_q_init();
    qrts_init_utils();
    int main_threads, reader_groups, dcg;
    qrts_early_init_cpu_topology(no_schedulers, &main_threads, early.max_reader_groups,
                                 &reader_groups, early.max_dcg, &dcg, early.skip_read_topology);

    // The threads layer's second step, with its memory from the allocators.
    const qthr_late_init_data thread_late = qrts_thread_late_init_data(reader_groups, main_threads);
    qrts_init_threads_late(&thread_late);

    // The system layer's argument and init steps.
    qmb_sys_args(&argc, argv);
    qmb_sys_init();

    // Defaults of the main pass and the runtime's environment.
    qrts_qts_realloc_always_moves = 0;
    qrts_qts_always_compress = 0;
    qrts_dist_buf_busy_limit = 1048576;
    values.time_correction = qrts_check_time_adj_support(1, QRTS_MULTI_TIME_WARP_MODE) ? 1 : 0;
    qrts_read_runtime_env(&values);
    qrts_sched_thread_suggested_stack_size = 128;
    qrts_dcpu_sched_thread_suggested_stack_size = 40;
    qrts_dio_sched_thread_suggested_stack_size = 40;
    qrts_error_logger_warnings = am_warning;
    values.outstanding_requests_limit = 2 * (Uint)no_schedulers;
    values.have_break_handler = 1;
    values.process_table_size = 1048576;
    values.process_table_legacy = 0;
    values.port_table_legacy = 0;
    values.node_tab_delete_delay = 60;
    values.db_spin_count = 3;
    values.time_warp_mode = QRTS_MULTI_TIME_WARP_MODE;
    values.boot_module = "init";

    // The main flags; the time settings they chose must go together.
    qrts_main_args(argc, argv, &values);
    if (!qrts_check_time_adj_support(values.time_correction, values.time_warp_mode)) {
        qrts_fprintf(stderr, "%s time correction with %s time warp mode is not supported on this platform\n",
                values.time_correction ? "Enabled" : "Disabled",
                time_warp_mode_name(values.time_warp_mode));
        qrts_usage();
    }

    // Break handling.
    if (ignore_break)
        qrts_set_ignore_break();
    else if (values.have_break_handler)
        init_break_handler();
    if (replace_intr)
        qrts_replace_intr();

    // Scheduler stacks of at least 20 kilowords (the main pass kept the boot
    // arguments in values).
    int* stack_sizes[] = {&qrts_sched_thread_suggested_stack_size,
                          &qrts_dcpu_sched_thread_suggested_stack_size,
                          &qrts_dio_sched_thread_suggested_stack_size};
    for (int* size : stack_sizes)
        if (*size < 20)
            *size = 20;

    // Every layer that reads no flags, in order. (Between them go, as their
    // owners land: monitors and links, signal queues, the garbage
    // collector, tracing, the code index and code tables, the JIT, ports,
    // NIFs.)
    qrts_init_terms();
    qrts_init_time(values.time_correction, values.time_warp_mode);
    qrts_init_sys_common_misc();
    const QrtsSchedulerCounts counts = {no_schedulers, no_schedulers_online, no_dirty_cpu_schedulers,
                                        no_dirty_cpu_schedulers_online, no_dirty_io_schedulers};
    qrts_init_processes(cpus_configured, (int)values.process_table_size, values.process_table_legacy, &counts);
    qrts_late_init_time_sup();
    qrts_init_dist(values.node_tab_delete_delay);
    qrts_init_driver_api();
    qrts_init_code();
    qrts_init_ports(values.port_table_size, values.port_table_size_given, values.port_table_legacy, qrts_port_synchronous_ops,
                    qrts_port_schedule_all_ops);
    qrts_init_jit();
    qrts_drux_bif_load_init(values.outstanding_requests_limit);
    qrts_init_tables(values.db_spin_count, dcg);
    qrts_mseg_late_init();
    qmb_sys_late_init();

#if DRUX_JIT
    // The child-setup program, which starts every external program.
    default_bindir();
    qrts_open_forker_port();
    // The boot modules, the boot process and the system processes; then the
    // schedulers run them, and this thread serves as the main thread.
    qrts_load_boot_modules();
    const Term boot_pid = qrts_spawn_first_process(values.boot_module, values.boot_argc, values.boot_argv);
    qrts_spawn_system_processes(boot_pid);
    qrts_start_schedulers();
    qrts_sys_main_thread();
#else
    // Without the code generator no module runs: this build stops here.
    qrts_exit(1, "%s: booting is not available in this build\n", argv[0]);
#endif
}

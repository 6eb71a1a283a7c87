// The test-only runner of the scheduler engine, entered by the normal
// scheduler threads in place of the JIT's process entry (the dirty
// schedulers run their own loop), and the monotonic time the engine reads
// (the program's own clock: time keeping is not in the tree). For test and
// benchmark programs that run the engine; included by one source file per
// program, whose clock then replaces the runtime's stand-in.
#pragma once

#include <atomic>
#include <functional>

#include "drux/proc/qrts_sched_deps.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/proc/qrts_sched_threads.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_thr_queue.h"
#include "drux/proc/qrts_time_sup.h"
#include "sys/common/qrts_check_io.h"
#include "sys/posix/qrts_os_clocks.h"
#include "sys/start/qrts_layers.h"

// Run for each process a normal scheduler gets: returns the reductions the
// process used. Set before the engine starts.
inline std::function<int(process*)> drux_sched_runner_body;

// Each normal scheduler loops over qrts_schedule, running the body.
[[noreturn]] inline void drux_sched_runner_main(QrtsSchedulerData* esdp)
{
    process* p = nullptr;
    int reds = 0;
    for (;;) {
        p = qrts_schedule(esdp, p, reds);
        reds = drux_sched_runner_body(p);
    }
}

// The clock: the OS monotonic clock from 1000000000 on, unless a test holds
// it still at drux_test_clock_now and moves it itself.
inline std::atomic<bool> drux_test_clock_still{false};
inline std::atomic<Sint64> drux_test_clock_now{1000000000};
// How often normal schedulers have read the clock.
inline std::atomic<long> drux_test_sched_clock_reads{0};

Sint64 qrts_get_monotonic_time(QrtsSchedulerData* esdp)
{
    static const Sint64 start = qrts_os_monotonic_time();
    Sint64 t = drux_test_clock_still ? drux_test_clock_now.load() : qrts_os_monotonic_time() - start + 1000000000;
    if (!esdp)
        esdp = qrts_get_scheduler_data();
    if (esdp) {
        if (esdp->type == QRTS_SCHED_TYPE_NORMAL)
            drux_test_sched_clock_reads++;
        esdp->last_monotonic_time = t;
        esdp->check_time_reds = 0;
    }
    return t;
}

// Starts the engine in this process, once its layers are up: check-I/O with
// its defaults, time keeping without correction, thread progress for exactly the managed threads the engine
// starts, the run queues (normal_online normal schedulers online, 0: all)
// and the threads.
inline void drux_sched_runner_start(int normal, int dirty_cpu, int dirty_io, int normal_online = 0)
{
    const QrtsCheckIoSettings check_io;
    qrts_init_check_io(&check_io);
    qrts_thr_progress_init(normal, normal + 1 + qrts_no_poll_threads, dirty_cpu + dirty_io);
    // The thread queues' element pools are made one per normal scheduler.
    qrts_no_schedulers = normal;
    qrts_thr_q_init();
    qrts_early_init_scheduling(normal + dirty_cpu + 1);
    const QrtsSchedulerCounts counts = {normal, normal_online ? normal_online : normal, dirty_cpu, dirty_cpu,
                                        dirty_io};
    qrts_init_processes(4, 4096, 0, &counts);
    qrts_init_sys_time_sup();
    qrts_init_time(0, QRTS_NO_TIME_WARP_MODE);
    qrts_sched_process_entry = drux_sched_runner_main;
    qrts_sched_thread_suggested_stack_size = 128;
    qrts_dcpu_sched_thread_suggested_stack_size = 40;
    qrts_dio_sched_thread_suggested_stack_size = 40;
    qrts_start_schedulers();
}

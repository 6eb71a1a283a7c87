// What the benchmarks of the scheduler engine share: the engine started in
// this process with a C++ body for every process it runs
// (tests/support/sched_runner.h), processes put in the process table, and
// the parent that runs one child process per scheduler count
// (bench/bench_children.h). Included by one source file per benchmark.
#pragma once

#include <functional>

#include "bench/bench_children.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_cpu_topology.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_ptab.h"
#include "drux/thr/qrts_sched_counts.h"
#include "sys/start/qrts_layers.h"
#include "sys/start/qrts_start.h"
#include "tests/support/sched_runner.h"

// The runtime's layers, with the settings the executable starts with, and
// the engine with `schedulers` normal schedulers (and one dirty scheduler of
// each kind), each running body for the processes it gets. As in the
// executable, the scheduler counts are published before the allocators
// start (one allocator instance per scheduler), and they give the main
// threads, the reader groups of frequently read locks and the counter
// groups, which each scheduler takes as it starts; before_start, when
// given, runs between the layers and the schedulers with the counter groups
// (the term tables need them then).
inline void bench_engine_start(int schedulers, std::function<int(process*)> body,
                               void (*before_start)(int counter_groups) = nullptr)
{
    drux_sched_runner_body = std::move(body);
    qmb_start_defaults();
    qrts_no_schedulers = schedulers;
    qrts_no_dirty_cpu_schedulers = 1;
    qrts_no_dirty_io_schedulers = 1;
    int max_dcg, max_reader_groups, configured, online, available, quota;
    qrts_pre_early_init_cpu_topology(&max_dcg, &max_reader_groups, &configured, &online, &available, &quota);
    // Not reading the detected topology, which needs the allocators: the
    // counts do not depend on it.
    int main_threads, reader_groups, counter_groups;
    qrts_early_init_cpu_topology(schedulers, &main_threads, max_reader_groups, &reader_groups, max_dcg,
                                 &counter_groups, 1);
    const qthr_late_init_data late = qrts_thread_late_init_data(reader_groups, main_threads);
    const QrtsLayersInit layers = {nullptr, &late, nullptr, nullptr};
    qrts_init_layers(&layers);
    if (before_start)
        before_start(counter_groups);
    drux_sched_runner_start(schedulers, 1, 1);
}

// A new process at normal priority in the process table, belonging to rq,
// not yet runnable, every lock free.
inline process* bench_engine_new_process(QrtsRunQueue* rq)
{
    const Uint32 normal = QRTS_PRIORITY_NORMAL * 0x15u;  // actual, user and queue priority
    process* p = (process*)qrts_alloc(QRTS_ALC_T_PROC, sizeof(process));
    qrts_init_empty_process(p);
    QrtsProcTabInit init = {p, normal, rq, 0};
    qrts_ptab_new_element(&qrts_proc, (QrtsPTabElement*)p, &init, qrts_proc_ptab_init_element);
    qrts_proc_unlock(p, QRTS_PROC_LOCKS_ALL);
    return p;
}

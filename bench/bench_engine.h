// What the benchmarks of the scheduler engine share: the engine started in
// this process with a C++ body for every process it runs
// (tests/support/sched_runner.h), processes put in the process table, and
// the parent that runs one child process per scheduler count
// (bench/bench_children.h). Included by one source file per benchmark.
#pragma once

#include <functional>

#include "bench/bench_children.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_ptab.h"
#include "sys/start/qrts_layers.h"
#include "sys/start/qrts_start.h"
#include "tests/support/sched_runner.h"

// The runtime's layers, with the settings the executable starts with, and
// the engine with `schedulers` normal schedulers, each running body for the
// processes it gets.
inline void bench_engine_start(int schedulers, std::function<int(process*)> body)
{
    drux_sched_runner_body = std::move(body);
    qmb_start_defaults();
    const qthr_late_init_data late = qrts_thread_late_init_data(1, 1);
    const QrtsLayersInit layers = {nullptr, &late, nullptr, nullptr};
    qrts_init_layers(&layers);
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

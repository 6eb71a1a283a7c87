// Scheduler data for tests of the layers that read it (references, unique
// integers, the sort).
#pragma once

#include "drux/proc/qrts_sched_registers.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/term/qrts_ref.h"

// Makes the calling thread a scheduler with the given thread id, its counters
// at their start values and a register block of its own, while it lives.
// Thread id 0 leaves the thread without scheduler data.
struct TestScheduler {
    QrtsSchedulerData data{};
    alignas(QRTS_SCHED_REGS_ALIGNMENT) QrtsSchedulerRegisters regs{};
    explicit TestScheduler(Uint32 thr_id)
    {
        data.registers = &regs;
        data.term.thr_id = thr_id;
        qrts_sched_bif_unique_init(&data.term);
        if (thr_id)
            qrts_set_scheduler_data(&data);
    }
    ~TestScheduler() { qrts_set_scheduler_data(nullptr); }
    TestScheduler(const TestScheduler&) = delete;
    TestScheduler& operator=(const TestScheduler&) = delete;
};

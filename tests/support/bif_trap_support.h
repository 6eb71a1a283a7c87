// For tests that call BIFs that trap: where a trap leaves the process.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "drux/bif/qrts_bif.h"
#include "drux/code/drux_shared_code.h"
#include "drux/proc/qrts_sched_registers.h"
#include "drux/proc/qrts_scheduler.h"

// Where a trap leaves the process: at bif_export_trap with its current
// function the trap export of a row, and the arguments in the scheduler's X
// registers.
struct Trap {
    int row = -1;  // -1: the process does not trap
    std::vector<Term> args;
};

// The code address tests give bif_export_trap while they live.
inline const byte test_export_trap_code[4] = {};

inline Trap trap_of(process* p)
{
    Trap trap;
    if (p->fail_reason != QRTS_FREASON_TRAP)
        return trap;
    EXPECT_EQ(p->pc, (QrtsCodePtr)test_export_trap_code);
    auto* ep = (const export_*)((const char*)p->current_mfa - offsetof(export_, info));
    trap.row = (int)(ep - bif_trap_exports__);
    const Term* x = qrts_proc_sched_data(p)->registers->x_reg_array;
    trap.args.assign(x, x + p->live_args);
    return trap;
}

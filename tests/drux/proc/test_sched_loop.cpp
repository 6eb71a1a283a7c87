// The scheduler loops' shared support: a dirty call's charge, and argument
// registers kept across a switch.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "drux/proc/qrts_process.h"
#include "drux/proc/qrts_sched_loop.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_sched_settings.h"
#include "tests/support/runtime_init.h"

TEST(SchedLoop, DirtyCallCharge)
{
    struct Case {
        int type;
        Sint64 elapsed_ns;
        Uint32 virtual_reds;
        Sint64 charge;
    } cases[] = {
        {QRTS_SCHED_TYPE_DIRTY_CPU, 3000000, 0, 12000},  // 3 ms: 4 per microsecond
        {QRTS_SCHED_TYPE_DIRTY_CPU, 999, 0, 1},
        {QRTS_SCHED_TYPE_DIRTY_CPU, -5000, 0, 1},  // a clock that went back
        {QRTS_SCHED_TYPE_DIRTY_CPU, 1000, 7, 11},
        {QRTS_SCHED_TYPE_DIRTY_CPU, (Sint64)1 << 62, 0, INT_MAX},
        {QRTS_SCHED_TYPE_DIRTY_IO, 3000000000, 0, 1},  // I/O: 1 however long
        {QRTS_SCHED_TYPE_DIRTY_IO, 0, 5, 6},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qrts_dirty_call_reductions(c.type, c.elapsed_ns, c.virtual_reds), c.charge)
            << "type " << c.type << " elapsed " << c.elapsed_ns;
}

TEST(SchedLoop, ArgumentRegistersGrowAndStay)
{
    drux_test_init_runtime();
    process p;
    memset((void*)&p, 0, sizeof p);
    p.arg_regs = p.default_arg_regs;
    p.arg_capacity = 6;
    Term x[16], back[16];
    for (int i = 0; i < 16; i++)
        x[i] = make_small(i + 100);

    // Eight need an array of their own; a later three keep it.
    p.live_args = 8;
    copy_out_registers(&p, x);
    EXPECT_NE(p.arg_regs, p.default_arg_regs);
    EXPECT_EQ(p.arg_capacity, 8);
    Term* grown = p.arg_regs;
    p.live_args = 3;
    copy_out_registers(&p, x + 5);
    EXPECT_EQ(p.arg_regs, grown);
    EXPECT_EQ(p.arg_capacity, 8);
    memset(back, 0, sizeof back);
    copy_in_registers(&p, back);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(back[i], x[i + 5]);
    EXPECT_EQ(back[3], (Term)0);  // only the live ones
    qrts_free(QRTS_ALC_T_ARG_REG, p.arg_regs);
}

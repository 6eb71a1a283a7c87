// The scheduler loops' shared support: a dirty call's charge.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "drux/proc/qrts_process.h"
#include "drux/proc/qrts_sched_loop.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_sched_settings.h"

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

// The scheduler loops' shared support and the dirty schedulers' loop: a
// dirty call's charge, the argument registers around the call.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>

#include "drux/code/drux_ops.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/nif/qrts_nif_dirty.h"
#include "drux/proc/qrts_process.h"
#include "drux/proc/qrts_sched_loop.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/proc/qrts_time_sup.h"
#include "drux/term/qrts_atom.h"
#include "tests/support/schedule_script.h"
#include "tests/support/scheduler_support.h"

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

// ---------------------------------------------------------------------------
// The dirty schedulers' loop, with the test scheduler and this program's own
// clock and dirty NIF call.

namespace {

Sint64 now;  // the monotonic time, in nanoseconds
int clock_reads;
// One step of a dirty NIF call per call: the process and register array it
// got; answers whether the process is exiting.
std::function<int(process*, Term*)> nif_step;

}  // namespace

Sint64 qrts_get_monotonic_time(QrtsSchedulerData* esdp)
{
    clock_reads++;
    return now;
}

int qrts_call_dirty_nif(QrtsSchedulerData* esdp, process* p, QrtsCodePtr I, Term* reg)
{
    EXPECT_EQ(I, p->pc);
    EXPECT_EQ(p->reds_left, 4000);
    return nif_step(p, reg);
}

namespace {

// A native-function record of a NIF: the MFA, then the instruction word at
// which the process waits.
struct NifRecord {
    QrtsCodeMFA_ mfa;
    UWord op = DRUX_OP_call_nif_WWW;
    explicit NifRecord(Uint arity) : mfa{am_atom_put("dirty", 5), am_atom_put("nif", 3), arity} {}
    QrtsCodePtr pc() const { return &op; }
};

void run_dirty_loop(int type, const std::vector<process*>& s)
{
    TestScheduler sched(0);
    sched.data.type = type;
    clock_reads = 0;
    run_schedule_script(qrts_dirty_process_main, &sched.data, s);
}

// A dirty CPU scheduler charges four reductions per microsecond of the call
// (one when the clock went back); the call's registers come in and go out
// with the process, growing its argument array when the call moves on to a
// function of more arguments and keeping it when it comes back to fewer; a
// dirty system task runs instead of a call; an exiting process is not
// switched out.
TEST(DirtySchedLoop, DirtyCpuCallsAreChargedAndKeepTheirRegisters)
{
    const NifRecord three(3), eight(8);
    ScriptProcess p(three.pc(), {make_small(1), make_small(2), make_small(3)});
    ScriptProcess task(three.pc(), {}, QRTS_PSFLG_DIRTY_RUNNING_SYS);
    now = 1000000;
    int step = 0;
    Term* grown = nullptr;
    nif_step = [&](process* c_p, Term* x) -> int {
        EXPECT_EQ(c_p, &p.p);
        switch (step++) {
        case 0:  // 3 ms, then continues in a function of 8 arguments
            EXPECT_EQ(c_p->current_mfa, &three.mfa);
            EXPECT_EQ(x[0], make_small(1));
            EXPECT_EQ(x[2], make_small(3));
            now += 3000000;
            c_p->pc = eight.pc();
            for (int i = 0; i < 8; i++)
                x[i] = make_small(10 + i);
            return 0;
        case 1:  // the clock goes back; continues in a function of 3
            EXPECT_EQ(c_p->current_mfa, &eight.mfa);
            for (int i = 0; i < 8; i++)
                EXPECT_EQ(x[i], make_small(10 + i)) << i;
            grown = c_p->arg_regs;
            now -= 5000;
            c_p->pc = three.pc();
            x[0] = make_small(7);
            return 0;
        default:  // exits
            x[0] = make_small(99);
            return 1;
        }
    };
    run_dirty_loop(QRTS_SCHED_TYPE_DIRTY_CPU, {&p.p, &p.p, &task.p, &p.p});

    expect_schedule_calls({{nullptr, 0}, {&p.p, 12000}, {&p.p, 1}, {&task.p, 1}, {&p.p, 1}});
    EXPECT_EQ(dirty_system_tasks, std::vector<process*>{&task.p});
    EXPECT_EQ(step, 3);

    EXPECT_NE(grown, p.p.default_arg_regs);
    EXPECT_EQ(p.p.arg_regs, grown) << "three arguments fit the array of eight";
    EXPECT_EQ(p.p.arg_capacity, 8);
    EXPECT_EQ(p.p.live_args, 3);
    EXPECT_EQ(p.p.current_mfa, &three.mfa);
    EXPECT_EQ(p.p.arg_regs[0], make_small(7)) << "the exiting call's registers are not saved";
}

// A dirty I/O scheduler charges one reduction however long a call takes,
// and never reads the clock.
TEST(DirtySchedLoop, DirtyIoCallsCostOneReduction)
{
    const NifRecord one(1);
    ScriptProcess p(one.pc(), {make_small(1)});
    nif_step = [&](process* c_p, Term* x) -> int {
        now += 3000000000;
        x[0] = make_small(2);
        return 0;
    };
    run_dirty_loop(QRTS_SCHED_TYPE_DIRTY_IO, {&p.p, &p.p});
    ASSERT_EQ(schedule_calls.size(), 3u);
    EXPECT_EQ(schedule_calls[1].reds, 1);
    EXPECT_EQ(schedule_calls[2].reds, 1);
    EXPECT_EQ(clock_reads, 0);
    EXPECT_EQ(p.p.arg_regs[0], make_small(2));
}

}  // namespace

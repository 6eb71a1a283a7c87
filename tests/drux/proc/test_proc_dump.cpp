// Process and scheduler dumps and the start of a halt: the texts of code
// addresses, a backtrace, a scheduler with no current process, and a halt
// that ends the runtime with the first code asked for.
#include <gtest/gtest.h>

#include <string>

#include "base/qrts_printf.h"
#include "drux/code/drux_shared_code.h"
#include "drux/proc/qrts_proc_dump.h"
#include "drux/proc/qrts_run_queue.h"
#include "drux/proc/qrts_sched_sleep.h"
#include "drux/trace/qrts_trace.h"
#include "tests/support/proc_support.h"
#include "tests/support/sig_support.h"

namespace {

// Stand-ins for the code addresses of the internal entries, which only the
// code generator makes (word-aligned, as return addresses on a stack are).
alignas(8) const char entries[32] = {};

int append(void* arg, const char* buf, size_t len)
{
    ((std::string*)arg)->append(buf, len);
    return 0;
}

struct ProcDumpTest : testing::Test {
    static void SetUpTestSuite()
    {
        drux_test_init_process_table();
        drux_shared_code.exit = &entries[0];
        drux_shared_code.continue_exit = &entries[8];
        drux_shared_code.normal_exit = &entries[16];
        drux_shared_code.i_line_breakpoint_cleanup = &entries[24];
    }

    std::string out;
    PrintTarget to = qrts_print_callback(append);
};

TEST_F(ProcDumpTest, InternalAddressTexts)
{
    const struct {
        QrtsCodePtr pc;
        const char* text;
    } cases[] = {
        {nullptr, "invalid"},
        {&entries[0], "<terminate process>"},
        {&entries[8], "<continue terminate process>"},
        {&entries[16], "<terminate process normally>"},
        {&entries[24], "<breakpoint>"},
        {&out, "unknown function"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(qrts_internal_fun_description_from_pc(c.pc), c.text);
}

// A process about to end normally: its program counter, argument and the
// frame below with its return address; nothing for a sensitive process.
TEST_F(ProcDumpTest, Backtrace)
{
    process* p = drux_test_spawn_receiver(QRTS_PRIORITY_NORMAL << 2, 16);
    p->pc = drux_shared_code.normal_exit;
    p->live_args = 1;
    p->arg_regs = p->default_arg_regs;
    p->arg_regs[0] = make_small(7);
    *--p->stop = (Term)(UWord)drux_shared_code.normal_exit;
    *--p->stop = make_small(42);
    qrts_stack_dump(to, &out, p);
    char pc[64];
    qrts_snprintf(pc, sizeof pc, "%p", (const void*)drux_shared_code.normal_exit);
    char frame[64];
    qrts_snprintf(frame, sizeof frame, "%p", (void*)(p->stop + 1));
    EXPECT_EQ(out, std::string("Program counter: ") + pc + " (<terminate process normally>)\n" +
                       "arity = 1\n   7\n" + "y(0)     42\n" + "\n" + frame + " Return addr " + pc +
                       " (<terminate process normally>)\n");

    out.clear();
    p->trace_flags |= QRTS_TRACE_FLAG_SENSITIVE;
    qrts_stack_dump(to, &out, p);
    EXPECT_EQ(out, "");
    p->stop = p->hend;
    drux_test_unspawn_receiver(p);
}

// A scheduler that runs nothing: its run queue, then an empty current
// process line.
TEST_F(ProcDumpTest, IdleScheduler)
{
    QrtsSchedulerData* esdp = &qrts_aligned_scheduler_data[0];
    qrts_print_scheduler_info(to, &out, esdp);
    EXPECT_EQ(out.rfind("=scheduler:1\nScheduler Sleep Info Flags: \nScheduler Sleep Info Aux Work: ", 0), 0u) << out;
    EXPECT_NE(out.find("\nCurrent Port: \nRun Queue Max Length: 0\nRun Queue High Length: 0\n"
                       "Run Queue Normal Length: 0\nRun Queue Low Length: 0\nRun Queue Port Length: 0\n"
                       "Run Queue Flags: "),
              std::string::npos)
        << out;
    const std::string last = "\nCurrent Process: \n";
    EXPECT_TRUE(out.size() > last.size() && out.compare(out.size() - last.size(), last.size(), last) == 0) << out;
}

TEST_F(ProcDumpTest, RunQueueFlagNames)
{
    QrtsRunQueue* rq = qrts_schedid2runq(2);
    Sint32 saved = qthr_atomic32_read(&rq->flags);
    qthr_atomic32_set(&rq->flags, (Sint32)(QRTS_RUNQ_FLG_NONEMPTY_MAX | QRTS_RUNQ_FLG_OUT_OF_WORK |
                                           QRTS_RUNQ_FLG_PORTS | QRTS_RUNQ_FLG_HALTING));
    qrts_print_run_queue_info(to, &out, rq);
    qthr_atomic32_set(&rq->flags, saved);
    EXPECT_NE(out.find("Run Queue Flags: NONEMPTY_MAX | OUT_OF_WORK | UNKNOWN(536870928)\n"), std::string::npos)
        << out;
}

// Halting twice: the second request changes nothing, and once every
// scheduler has taken part the runtime ends with the first code.
TEST_F(ProcDumpTest, HaltKeepsTheFirstCode)
{
    EXPECT_EXIT(
        {
            qrts_halt(3, -1);
            qrts_halt(5, -1);
            bool halting = (qthr_atomic32_read(&qrts_dirty_cpu_runq()->flags) & QRTS_RUNQ_FLG_HALTING) &&
                           (qthr_atomic32_read(&qrts_dirty_io_runq()->flags) & QRTS_RUNQ_FLG_HALTING) &&
                           (qthr_atomic32_read(&qrts_aligned_scheduler_data[1].ssi->aux_work) &
                            QRTS_SSI_AUX_WORK_REAP_PORTS) &&
                           qrts_halt_code == 3;
            if (!halting)
                _exit(100);
            qrts_halt_reap_ports(&qrts_aligned_scheduler_data[0]);
            qrts_halt_reap_ports(&qrts_aligned_scheduler_data[1]);
            _exit(101);
        },
        testing::ExitedWithCode(3), "");
}

}  // namespace

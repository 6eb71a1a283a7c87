// Process exit on the scheduler engine: a process that ends leaves the
// process table and frees its memory; a process with very many links exits
// over several time slices, out of the table before its links are handled;
// a system process that exits ends the runtime.
#include <gtest/gtest.h>

#include <atomic>
#include <sched.h>

#include "drux/code/drux_shared_code.h"
#include "drux/proc/qrts_proc_exit.h"
#include "drux/proc/qrts_proc_exit_deps.h"
#include "drux/proc/qrts_sys_task.h"
#include "drux/sig/qrts_monitor_link.h"
#include "drux/term/qrts_atom_list.h"
#include "tests/drux/proc/sched_test_support.h"
#include "tests/support/live_blocks.h"
#include "tests/support/sig_support.h"
#include "tests/support/thr_progress_support.h"

// The drivers' side of process exit, in place of its stand-in: a process
// that used drivers has system tasks queued for it by another thread just
// then, after the exit answered the ones it had (phase 4) and before it
// leaves the process table (phase 5).
static int tasks_queued_at_driver_release = 0;
void qrts_ddll_proc_dead(process* p, Uint32)
{
    for (int i = 0; i < tasks_queued_at_driver_release; i++) {
        Uint32 fail = QRTS_PSFLG_FREE;
        EXPECT_TRUE(schedule_sys_task_unless(p, QRTS_PRIORITY_NORMAL,
                                             qrts_sys_task_alloc(QRTS_SYS_TASK_TEST, QRTS_PRIORITY_NORMAL, 0), &fail));
    }
}
void qrts_port_exit_linked(Term, Term, Term) { ADD_FAILURE(); }
void qrts_port_fire_monitor(Term, QrtsMonitor*, Term) { ADD_FAILURE(); }
void qrts_port_demonitor(Term, QrtsMonitor*) { ADD_FAILURE(); }
void qrts_port_unlink_ack(Term, void*) { ADD_FAILURE(); }
Term qrts_port_id(Port*) { return NIL; }
void qrts_halt_ports(void) {}

namespace {

// Stand-ins for the code addresses of the exit entries, which only the
// code generator makes: the exit tells them apart by address alone.
const char exit_entries[2] = {};

// What the runner's body saw of the exits it ran.
std::atomic<long> slices{0};
std::atomic<long> yields_out_of_table_with_links{0};
std::atomic<long> yields_in_table{0};
std::atomic<Term> last_reason{THE_NON_VALUE};

// Runs a slice of the exit of every process it gets: its start, or its
// continuation after a yield. Returns the reductions used.
int exit_body(process* p)
{
    const Sint32 budget = 4000;
    p->reds_left = budget;
    slices++;
    // A process made to exit continues at the exit entry with its reason;
    // any other ends normally.
    Term reason = p->pc == drux_shared_code.exit ? p->fvalue : am_normal;
    if (p->pc != drux_shared_code.continue_exit)
        last_reason = reason;
    int done = p->pc == drux_shared_code.continue_exit ? qrts_continue_exit_process(p)
                                           : (qrts_do_exit_process(p, reason), p->pc != drux_shared_code.continue_exit);
    if (!done) {
        const QrtsContinueExitState* xs = (const QrtsContinueExitState*)p->exit_state;
        if (qrts_proc_lookup_raw(p->id))
            yields_in_table++;
        else if (xs->phase == QRTS_EXIT_PHASE_LINKS && xs->yield_state)
            yields_out_of_table_with_links++;
    }
    return budget - p->reds_left;
}

void start_exit_engine(void)
{
    drux_shared_code.exit = &exit_entries[0];
    drux_shared_code.continue_exit = &exit_entries[1];
    drux_sched_runner_body = exit_body;
    // Every released record asks for its own wake-up, so that the test sees
    // it freed without other work going on.
    qrts_sched_wake_cleanup_threshold = 1;
    drux_sched_runner_start(2, 1, 1);
}

// Waits (yielding, a bounded number of times) until cond holds.
template <typename Cond>
bool wait_until(Cond cond)
{
    for (long i = 0; i < 100000000; i++) {
        if (cond())
            return true;
        sched_yield();
    }
    return false;
}

// A process with a heap and nothing else ends: its pid is gone from the
// table and its record and heap are freed.
TEST(ProcExit, NormalExitFreesTheProcess)
{
    drux_test_in_own_process([] {
        start_exit_engine();
        static DruxTestLiveBlocks live{QRTS_ALC_T_PROC, QRTS_ALC_T_HEAP, QRTS_ALC_T_CONTINUE_EXIT_TRAP_STATE};
        process* p = sched_test_spawn_with_heap(qrts_schedid2runq(1), 233);
        Term pid = p->id;
        ASSERT_EQ(live.live(), 2);
        qrts_schedule_process(p, qrts_proc_read_state(p), 0);
        ASSERT_TRUE(wait_until([&] { return live.live() == 0; }));
        EXPECT_EQ(qrts_proc_lookup_raw(pid), nullptr);
        EXPECT_EQ(slices.load(), 1);  // no yield for a process that owns nothing
    });
}

// A process made to exit from inside the runtime (as a max_heap_size kill
// does) is scheduled and exits with that reason.
TEST(ProcExit, SelfExitingProcessExitsWithItsReason)
{
    drux_test_in_own_process([] {
        start_exit_engine();
        static DruxTestLiveBlocks live{QRTS_ALC_T_PROC, QRTS_ALC_T_HEAP, QRTS_ALC_T_CONTINUE_EXIT_TRAP_STATE};
        process* p = sched_test_spawn_with_heap(qrts_schedid2runq(1), 233);
        qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
        qrts_set_self_exiting(p, am_killed);
        EXPECT_EQ(p->catch_count, -1);
        qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
        ASSERT_TRUE(wait_until([&] { return live.live() == 0; }));
        EXPECT_EQ(last_reason.load(), am_killed);
    });
}

// 100000 links (to processes that are gone) take several slices; at every
// yield while links are left, the pid is already out of the table.
TEST(ProcExit, ManyLinksExitOverSeveralSlices)
{
    drux_test_in_own_process([] {
        start_exit_engine();
        static DruxTestLiveBlocks live{QRTS_ALC_T_PROC, QRTS_ALC_T_HEAP, QRTS_ALC_T_CONTINUE_EXIT_TRAP_STATE};
        process* p = sched_test_spawn_with_heap(qrts_schedid2runq(1), 233);
        const long links = 100000;
        for (long i = 0; i < links; i++) {
            // Pids whose slots hold no process with that pid.
            Term other = make_internal_pid_data(qrts_ptab_data2number(&qrts_proc, (Uint64)(1 << 20) + i));
            int created;
            qrts_link_internal_tree_lookup_create(&p->links, &created, QRTS_LINK_TYPE_PROCESS, other);
            ASSERT_TRUE(created);
        }
        qrts_schedule_process(p, qrts_proc_read_state(p), 0);
        ASSERT_TRUE(wait_until([&] { return live.live() == 0; }));
        EXPECT_GT(slices.load(), links / 4000);
        EXPECT_GT(yields_out_of_table_with_links.load(), 0);
        EXPECT_EQ(yields_in_table.load(), 0);
    });
}

// System tasks queued while the exit runs are all answered and freed,
// however many the budget left after the table removal covers: the exit
// goes on answering them in later slices.
TEST(ProcExit, TasksQueuedBeforeTheTableRemovalAreAllAnswered)
{
    drux_test_in_own_process([] {
        start_exit_engine();
        static DruxTestLiveBlocks procs{QRTS_ALC_T_PROC};
        static DruxTestLiveBlocks tasks{QRTS_ALC_T_PROC_SYS_TASK};
        tasks_queued_at_driver_release = 5000;  // more than one slice answers
        process* p = sched_test_spawn_with_heap(qrts_schedid2runq(1), 233);
        p->flags |= F_USES_DRIVERS;
        qrts_schedule_process(p, qrts_proc_read_state(p), 0);
        ASSERT_TRUE(wait_until([&] { return procs.live() == 0; }));
        EXPECT_EQ(tasks.allocated(), 5000);
        EXPECT_EQ(tasks.live(), 0);
    });
}

// The exit of a system process ends the runtime with its reason.
TEST(ProcExitDeathTest, SystemProcessEndsTheRuntime)
{
    drux_test_init_process_table();
    process* p = drux_test_spawn_receiver(sched_test_prios(QRTS_PRIORITY_NORMAL), 0);
    p->fixed_flags |= QRTS_PROC_FIXED_SYSTEM;
    EXPECT_EXIT(qrts_do_exit_process(p, am_killed), testing::ExitedWithCode(1),
                "System process <0\\.[0-9]+\\.0> terminated: killed\n");
    drux_test_unspawn(p);
}

}  // namespace

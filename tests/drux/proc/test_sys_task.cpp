// Queueing system tasks: the state changes and priority raise of queueing,
// refusal by fail state, the order in which tasks are fetched (one low task
// after eight normal ones), and the requeue of a waiting process.
#include <gtest/gtest.h>

#include <vector>

#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_run_queue.h"
#include "drux/proc/qrts_sys_task.h"
#include "drux/term/qrts_atom.h"
#include "tests/support/proc_support.h"

namespace {

const int MAX = QRTS_PRIORITY_MAX, HIGH = QRTS_PRIORITY_HIGH, NORMAL = QRTS_PRIORITY_NORMAL,
          LOW = QRTS_PRIORITY_LOW;
const Uint32 RUNNING = QRTS_PSFLG_RUNNING;

struct SysTaskTest : testing::Test {
    static void SetUpTestSuite() { drux_test_init_process_table(); }

    static QrtsProcSysTask* task(int prio, Uint32 type = QRTS_SYS_TASK_TEST)
    {
        return qrts_sys_task_alloc(type, prio, 0);
    }

    // Fetches every task, as a scheduler running system work would.
    static std::vector<QrtsProcSysTask*> fetch_all(process* p)
    {
        std::vector<QrtsProcSysTask*> out;
        Uint32 qmask;
        int prio;
        while (QrtsProcSysTask* st = fetch_sys_task(p, qrts_proc_read_state(p), &qmask, &prio))
            out.push_back(st);
        return out;
    }
};

// Queueing sets SYS_TASKS and ACTIVE_SYS and raises the actual priority to
// the task's when it is more urgent; fetching lowers it again.
TEST_F(SysTaskTest, QueueRaisesAndFetchRestoresPriority)
{
    process* p = drux_test_spawn(qrts_psflgs_all_prio(NORMAL) | RUNNING);
    Uint32 fail = QRTS_PSFLG_EXITING;
    ASSERT_TRUE(schedule_sys_task_unless(p, HIGH, task(HIGH), &fail));
    ASSERT_TRUE(schedule_sys_task_unless(p, LOW, task(LOW), &fail));
    Uint32 state = qrts_proc_read_state(p);
    EXPECT_TRUE(state & QRTS_PSFLG_SYS_TASKS);
    EXPECT_TRUE(state & QRTS_PSFLG_ACTIVE_SYS);
    EXPECT_EQ(qrts_psflgs_get_act_prio(state), HIGH);
    EXPECT_EQ(qrts_psflgs_get_usr_prio(state), NORMAL);
    EXPECT_TRUE(qrts_have_non_prio_elev_sys_tasks(p, 0));

    Uint32 qmask;
    int prio;
    QrtsProcSysTask* st = fetch_sys_task(p, qrts_proc_read_state(p), &qmask, &prio);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(prio, HIGH);
    EXPECT_EQ(st->prio, am_high);
    EXPECT_EQ(qmask, 1u << LOW);
    EXPECT_EQ(qrts_psflgs_get_act_prio(qrts_proc_read_state(p)), NORMAL);
    qrts_sys_task_free(st);
    st = fetch_sys_task(p, qrts_proc_read_state(p), &qmask, &prio);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(prio, LOW);
    qrts_sys_task_free(st);
    EXPECT_EQ(p->sys_tasks, nullptr);
    EXPECT_FALSE(qrts_proc_read_state(p) & QRTS_PSFLG_SYS_TASKS);
    EXPECT_FALSE(qrts_have_non_prio_elev_sys_tasks(p, 0));
    drux_test_unspawn(p);
}

// A fail bit in the state refuses the task and reports the bits found.
TEST_F(SysTaskTest, FailStateRefuses)
{
    process* p = drux_test_spawn(qrts_psflgs_all_prio(NORMAL) | QRTS_PSFLG_EXITING | RUNNING);
    Uint32 before = qrts_proc_read_state(p);
    Uint32 fail = QRTS_PSFLG_EXITING | QRTS_PSFLG_FREE;
    QrtsProcSysTask* st = task(NORMAL);
    EXPECT_FALSE(schedule_sys_task_unless(p, NORMAL, st, &fail));
    EXPECT_EQ(fail, (Uint32)QRTS_PSFLG_EXITING);
    EXPECT_EQ(qrts_proc_read_state(p), before);
    EXPECT_EQ(p->sys_tasks, nullptr);
    qrts_sys_task_free(st);
    drux_test_unspawn(p);
}

// With normal and low tasks waiting, the ninth task taken is the first low
// one; an active max-priority process takes only max tasks.
TEST_F(SysTaskTest, FetchOrder)
{
    process* p = drux_test_spawn(qrts_psflgs_all_prio(NORMAL) | RUNNING);
    Uint32 fail = QRTS_PSFLG_EXITING;
    for (int i = 0; i < 10; i++)
        ASSERT_TRUE(schedule_sys_task_unless(p, NORMAL, task(NORMAL), &fail));
    for (int i = 0; i < 2; i++)
        ASSERT_TRUE(schedule_sys_task_unless(p, LOW, task(LOW), &fail));
    std::vector<QrtsProcSysTask*> got = fetch_all(p);
    ASSERT_EQ(got.size(), 12u);
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i]->prio, i == 8 || i == 11 ? am_low : am_normal) << i;
        qrts_sys_task_free(got[i]);
    }
    drux_test_unspawn(p);

    process* mx = drux_test_spawn(qrts_psflgs_all_prio(MAX) | QRTS_PSFLG_ACTIVE | RUNNING);
    ASSERT_TRUE(schedule_sys_task_unless(mx, HIGH, task(HIGH), &fail));
    ASSERT_TRUE(schedule_sys_task_unless(mx, MAX, task(MAX), &fail));
    got = fetch_all(mx);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->prio, am_max);
    qrts_sys_task_free(got[0]);
    // Once it waits (not active) the high task runs too.
    qthr_atomic32_read_band(&mx->state, ~(Sint32)QRTS_PSFLG_ACTIVE);
    got = fetch_all(mx);
    ASSERT_EQ(got.size(), 1u);
    qrts_sys_task_free(got[0]);
    drux_test_unspawn(mx);
}

// A waiting process with a new task is queued on its run queue at the
// task's priority.
TEST_F(SysTaskTest, QueueingSchedulesAWaitingProcess)
{
    QrtsRunQueue* rq = qrts_schedid2runq(1);
    process* p = drux_test_spawn(qrts_psflgs_all_prio(LOW), rq);
    Uint32 fail = QRTS_PSFLG_EXITING;
    ASSERT_TRUE(schedule_sys_task_unless(p, HIGH, task(HIGH), &fail));
    Uint32 state = qrts_proc_read_state(p);
    EXPECT_EQ(qrts_psflgs_get_act_prio(state), HIGH);
    EXPECT_TRUE(state & (QRTS_PSFLG_IN_PRQ_MAX << HIGH));
    qrts_runq_lock(rq);
    QrtsRunPrioQueue* q = &rq->procs[HIGH];
    ASSERT_NE(q->first, nullptr);
    process* proxy = q->first;
    EXPECT_TRUE(qrts_proc_read_state(proxy) & QRTS_PSFLG_PROXY);
    EXPECT_EQ(proxy->real_proc, p);
    q->first = q->last = nullptr;
    qthr_atomic32_set(&rq->prio_info[HIGH].len, 0);
    rq->len = 0;
    qthr_atomic32_read_band(&rq->flags, ~(Sint32)QRTS_RUNQ_FLGS_QMASK);
    qrts_runq_unlock(rq);
    qrts_proc_dec_refc(proxy->real_proc);
    qrts_free(QRTS_ALC_T_PROC, proxy);
    for (QrtsProcSysTask* st : fetch_all(p))
        qrts_sys_task_free(st);
    drux_test_unspawn(p);
}

}  // namespace

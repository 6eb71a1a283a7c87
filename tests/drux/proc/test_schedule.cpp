// The scheduling loop, balancing, stealing, waking and aux work, driven on
// the test thread: it is normal scheduler 1 of four and calls qrts_schedule
// itself, so every decision happens in a known order. The other schedulers'
// records and queues exist, their threads do not.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drux/gc/qrts_gc.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/mem/qrts_alloc_aux_work.h"
#include "drux/proc/qrts_aux_work.h"
#include "drux/proc/qrts_sched_engine.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/proc/qrts_sched_threads.h"
#include "drux/sig/qrts_message.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/term/qrts_atom_list.h"
#include "sys/start/qrts_layers.h"
#include "tests/drux/proc/sched_test_support.h"
#include "tests/support/gc_support.h"
#include "tests/support/term_support.h"
#include "tests/support/thr_progress_support.h"

namespace {

const int N = 4;
const int MAX = QRTS_PRIORITY_MAX, HIGH = QRTS_PRIORITY_HIGH, NORMAL = QRTS_PRIORITY_NORMAL,
          LOW = QRTS_PRIORITY_LOW;

QrtsSchedulerData* esdp1;
QrtsRunQueue* rq1;

struct SchedLoopTest : testing::Test {
    static void SetUpTestSuite()
    {
        static bool done = [] {
            drux_test_clock_still = true;
            // Managed threads: an actor (id 0) that leaves at once, and the
            // test thread as scheduler 1.
            qrts_thr_progress_init(1, 2, 8);
            qrts_thr_q_init();
            qrts_early_init_scheduling(N + 1 + 1);
            const QrtsSchedulerCounts counts = {N, N, 1, 1, 1};
            qrts_init_processes(4, 1024, 0, &counts);
            qrts_init_sys_time_sup();
            qrts_init_time(0, QRTS_NO_TIME_WARP_MODE);
            static DruxTestActor actor;
            actor.post_register_managed(1);
            esdp1 = &qrts_aligned_scheduler_data[0];
            rq1 = esdp1->run_queue;
            qrts_sched_thread_init(esdp1);
            actor.wait();
            actor.run([] { drux_test_leave(actor.tpd); });
            return true;
        }();
        (void)done;
    }

    void TearDown() override
    {
        // Every queue empty again, nothing left to move.
        for (int ix = 0; ix < N; ix++) {
            QrtsRunQueue* rq = &qrts_aligned_run_queues[ix];
            EXPECT_EQ(rq->len, 0) << "queue " << ix;
        }
    }

    // The next process the loop picks after `prev`, which used reds.
    static process* next(process* prev = nullptr, int reds = 0) { return qrts_schedule(esdp1, prev, reds); }

    // Takes p out of the scheduler without queueing it again, and ends it.
    static void finish(process* p)
    {
        qthr_atomic32_read_band(&p->state, ~(Sint32)QRTS_PSFLG_ACTIVE);
        QrtsRunQueue* rq = esdp1->run_queue;
        // Schedule p out by hand: what the loop does when p waits, without
        // looking for the next process.
        qrts_runq_lock(rq);
        esdp1->current_process = nullptr;
        qrts_runq_unlock(rq);
        p->sched_data = nullptr;
        qthr_atomic32_read_band(&p->state, ~(Sint32)QRTS_PSFLG_RUNNING);
        qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
        drux_test_unspawn(p);
    }

    // Makes the running p wait: at its schedule-out it is not queued again.
    static void make_waiting(process* p) { qthr_atomic32_read_band(&p->state, ~(Sint32)QRTS_PSFLG_ACTIVE); }
};

// ---------------------------------------------------------------------------
// Picking and charging

TEST_F(SchedLoopTest, MaxAndHighRunBeforeNormal)
{
    process* n = sched_test_spawn_runnable(NORMAL, rq1);
    process* l = sched_test_spawn_runnable(LOW, rq1);
    process* h = sched_test_spawn_runnable(HIGH, rq1);
    process* m = sched_test_spawn_runnable(MAX, rq1);
    std::vector<process*> order;
    process* p = next();
    for (int i = 0; i < 3; i++) {
        order.push_back(p);
        make_waiting(p);
        p = next(p, 100);
    }
    order.push_back(p);
    EXPECT_EQ(order, (std::vector<process*>{m, h, n, l}));
    finish(p);
    for (process* q : {n, h, m})
        drux_test_unspawn(q);
}

// A low entry is queued with a schedule count of 8 and passed over while
// the count before the decrement is not 1: with one normal and one low
// process always runnable, the normal one is picked once ahead of the low
// one's entry (it was queued before it) and then once for each of the seven
// passes, so eight normal runs come between two low runs.
TEST_F(SchedLoopTest, LowPriorityIsPassedOverByItsScheduleCount)
{
    const struct {
        const char* what;
        int normals, lows;
        const char* expect;
    } cases[] = {
        {"one normal, one low", 1, 1, "NNNNNNNNLNNNNNNNNL"},
        {"a lone low process runs every time", 0, 1, "LLLLLL"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<process*> procs;
        for (int i = 0; i < c.normals; i++)
            procs.push_back(sched_test_spawn_runnable(NORMAL, rq1));
        for (int i = 0; i < c.lows; i++)
            procs.push_back(sched_test_spawn_runnable(LOW, rq1));
        std::string seen;
        process* p = next();
        for (size_t i = 0; i < strlen(c.expect); i++) {
            seen += qrts_psflgs_get_usr_prio(qrts_proc_read_state(p)) == LOW ? 'L' : 'N';
            if (i + 1 < strlen(c.expect))
                p = next(p, 1000);
        }
        EXPECT_EQ(seen, c.expect);
        // Drain: each one waits after its next run.
        for (size_t i = 1; i < procs.size(); i++) {
            make_waiting(p);
            p = next(p, 1);
        }
        finish(p);
        for (process* q : procs)
            if (q != p)
                drux_test_unspawn(q);
    }
}

// The balance figures count at least 400 per schedule; the process and the
// queue count what was used.
TEST_F(SchedLoopTest, ScheduleCostInTheCounters)
{
    if (qrts_test_gc_torture)
        GTEST_SKIP() << "the collection before every run takes reductions of its own";
    const struct {
        int used, cost;
    } cases[] = {{10, 400}, {400, 400}, {2500, 2500}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.used);
        process* a = sched_test_spawn_runnable(NORMAL, rq1);
        process* b = sched_test_spawn_runnable(NORMAL, rq1);
        process* p = next();
        Uint reds_before = p->reductions;
        Uint64 rq_reds = rq1->reductions, sched_reds = esdp1->reductions;
        Sint32 prio_reds = rq1->prio_info[NORMAL].reds, balance = rq1->check_balance_reds;
        process* q = next(p, c.used);
        EXPECT_EQ(p->reductions - reds_before, (Uint)c.used);
        EXPECT_EQ(rq1->reductions - rq_reds, (Uint64)c.used);
        EXPECT_EQ(esdp1->reductions - sched_reds, (Uint64)c.cost);
        EXPECT_EQ(rq1->prio_info[NORMAL].reds - prio_reds, c.cost);
        EXPECT_EQ(balance - rq1->check_balance_reds, c.cost);
        make_waiting(q);
        process* r = next(q, 1);
        finish(r);
        drux_test_unspawn(a == r ? b : a);
    }
}

// Processes that use one reduction a run bring the loop to its poll for
// I/O every twenty schedules (400 reductions charged each, twice the budget
// of 4000 between polls); the clock is still read only once more than 3999
// reductions ran since the last read. Here no process gets that far.
TEST_F(SchedLoopTest, PollsForIOReadTheClockOnlyPastTheTimeReadThreshold)
{
    if (qrts_test_gc_torture)
        GTEST_SKIP() << "the collection before every run takes reductions of its own";
    drux_test_in_own_process([] {
        const QrtsCheckIoSettings check_io;
        qrts_init_check_io(&check_io);
        esdp1->ssi->psi = qrts_create_pollset_thread(-1, nullptr);
        sched_test_spawn_runnable(NORMAL, rq1);
        sched_test_spawn_runnable(NORMAL, rq1);
        process* p = next();
        esdp1->check_time_reds = 0;
        long reads = drux_test_sched_clock_reads;
        for (int i = 0; i < 2000; i++)
            p = next(p, 1);
        EXPECT_EQ(drux_test_sched_clock_reads - reads, 0);
        EXPECT_EQ(esdp1->check_time_reds, 2000u);
    });
}

int misc_ops_run;

TEST_F(SchedLoopTest, MiscOperationsFiveAPass)
{
    misc_ops_run = 0;
    qrts_runq_lock(rq1);
    for (int i = 0; i < 6; i++) {
        QrtsMiscOpList* op = (QrtsMiscOpList*)qrts_alloc(QRTS_ALC_T_MISC_OP_LIST, sizeof(QrtsMiscOpList));
        *op = {nullptr, [](void*) { misc_ops_run++; }, nullptr};
        if (rq1->misc.last)
            rq1->misc.last->next = op;
        else
            rq1->misc.first = op;
        rq1->misc.last = op;
    }
    qthr_atomic32_read_bor(&rq1->flags, (Sint32)QRTS_RUNQ_FLG_MISC_OP);
    qrts_runq_unlock(rq1);
    process* a = sched_test_spawn_runnable(NORMAL, rq1);
    process* p = next();
    EXPECT_EQ(misc_ops_run, 5);
    EXPECT_TRUE(qrts_runq_flags(rq1) & QRTS_RUNQ_FLG_MISC_OP);
    p = next(p, 10);
    EXPECT_EQ(misc_ops_run, 6);
    EXPECT_FALSE(qrts_runq_flags(rq1) & QRTS_RUNQ_FLG_MISC_OP);
    EXPECT_EQ(p, a);
    finish(p);
}

// A process raised to max while queued at normal runs from the max queue
// through a proxy; its stale normal entry is dropped without running it.
TEST_F(SchedLoopTest, ProxyRunsTheProcessOnceAndTheStaleEntryIsDropped)
{
    process* p = sched_test_spawn_runnable(NORMAL, rq1);
    process* other = sched_test_spawn_runnable(NORMAL, rq1);
    // Raised to max while its own entry waits in the normal queue: a proxy
    // stands for it in the max queue.
    qthr_atomic32_read_band(&p->state, ~(Sint32)QRTS_PSFLGS_ACT_PRIO);
    qthr_atomic32_read_bor(&p->state, (Sint32)(MAX | QRTS_PSFLG_IN_PRQ_MAX));
    process* proxy = make_proxy_proc(nullptr, p, MAX);
    qrts_runq_lock(rq1);
    qrts_runq_enqueue_proc(rq1, MAX, proxy);
    qrts_runq_unlock(rq1);

    process* first = next();
    EXPECT_EQ(first, p);
    make_waiting(p);
    process* second = next(p, 10);
    // The stale normal entry of p came first in the normal queue: dropped.
    EXPECT_EQ(second, other);
    EXPECT_EQ(rq1->len, 0);
    EXPECT_FALSE(qrts_proc_read_state(p) & QRTS_PSFLG_IN_RUNQ);
    finish(second);
    drux_test_unspawn(p);
}

// A collection due when a process is scheduled in keeps its argument
// registers (the switched-out process's roots).
TEST_F(SchedLoopTest, CollectionAtScheduleInKeepsTheArgumentRegisters)
{
    process* p = sched_test_spawn_with_heap(rq1, 233);
    p->high_mark = p->heap;
    p->min_heap_size = 233;
    p->fullsweep_after = 65535;
    p->arg_regs = p->default_arg_regs;
    p->arg_capacity = 6;
    p->arg_regs[0] = gc_test_list_among_garbage(p, 20);
    p->live_args = 1;
    p->flags |= F_GC_PENDING;
    qrts_schedule_process(p, qrts_proc_read_state(p), 0);
    ASSERT_EQ(next(), p);
    EXPECT_FALSE(p->flags & F_GC_PENDING) << "collected";
    EXPECT_EQ(p->htop - p->heap, 40);
    EXPECT_TRUE(gc_heap_ok(p, p->arg_regs, 1));
    EXPECT_EQ(test_list_to_vector(p->arg_regs[0]).size(), 20u);
    qrts_deallocate_young_generation(p);
    finish(p);
}

// ---------------------------------------------------------------------------
// Dirty queues

// Every dirty-queue entry holds exactly one reference on its process: one
// that a dirty scheduler queues again on its own queue (a dirty call that
// reschedules itself dirty) keeps its count, cycle after cycle.
TEST_F(SchedLoopTest, DirtyEntryHoldsOneReferenceQueuedAgainOnItsOwnQueue)
{
    QrtsSchedulerData* dirty = &qrts_aligned_dirty_cpu_scheduler_data[0];
    process* p = drux_test_spawn(sched_test_prios(NORMAL) | QRTS_PSFLG_DIRTY_CPU_PROC, rq1);
    qrts_schedule_process(p, qrts_proc_read_state(p), 0);
    const Sint refs = qthr_atomic_read(&p->ref_count);
    EXPECT_EQ(refs, 2) << "the table's and the dirty entry's";
    process* q = qrts_schedule(dirty, nullptr, 0);
    ASSERT_EQ(q, p);
    for (int cycle = 0; cycle < 3; cycle++) {
        q = qrts_schedule(dirty, q, 10);
        ASSERT_EQ(q, p);
        EXPECT_EQ(qthr_atomic_read(&p->ref_count), refs) << "cycle " << cycle;
    }
    // Done: out of the dirty scheduler by hand, its entry's reference
    // dropped.
    qthr_atomic32_read_band(&p->state, ~(Sint32)(QRTS_PSFLG_ACTIVE | QRTS_PSFLG_DIRTY_CPU_PROC |
                                                  QRTS_PSFLG_DIRTY_RUNNING));
    qrts_runq_lock(dirty->run_queue);
    dirty->current_process = nullptr;
    qrts_runq_unlock(dirty->run_queue);
    qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
    qrts_proc_dec_refc(p);
    drux_test_unspawn(p);
}

// A process with signals queued that a normal scheduler schedules out to a
// dirty queue gets a dirty-process signal handler for them at once: they
// do not wait for the whole dirty call.
TEST_F(SchedLoopTest, SignalsOfAProcessQueuedDirtyGoToItsHandler)
{
    process* handler = drux_test_spawn(sched_test_prios(NORMAL), rq1);
    qrts_dirty_process_signal_handler = handler;
    process* p = sched_test_spawn_runnable(NORMAL, rq1);
    process* other = sched_test_spawn_runnable(NORMAL, rq1);
    ASSERT_EQ(next(), p);
    // A dirty call comes next, and a message arrives meanwhile.
    qthr_atomic32_read_bor(&p->state, (Sint32)QRTS_PSFLG_DIRTY_CPU_PROC);
    qrts_queue_message(p, 0, qrts_alloc_message_ref(), am_ok, am_system);
    EXPECT_EQ(next(p, 10), other);
    EXPECT_EQ(qrts_proc_read_state(p) & (QRTS_PSFLG_IN_RUNQ | QRTS_PSFLG_MSG_SIG_IN_Q),
              (Uint32)(QRTS_PSFLG_IN_RUNQ | QRTS_PSFLG_MSG_SIG_IN_Q));
    // The handler was asked: p's pid is its message, and it is queued.
    EXPECT_EQ(handler->in_queue.first ? qrts_msg_term(handler->in_queue.first) : NIL, p->id);
    EXPECT_EQ(drux_test_drain_run_queue(rq1), std::vector<process*>{handler});

    qrts_dirty_process_signal_handler = nullptr;
    for (process* q : {handler, p}) {
        qrts_proc_sig_fetch(q);
        qrts_cleanup_messages(q->priv_queues.msgq_first);
        q->priv_queues.msgq_first = nullptr;
        q->priv_queues.msgq_last = &q->priv_queues.msgq_first;
    }
    EXPECT_EQ(drux_test_drain_run_queue(qrts_aligned_dirty_cpu_scheduler_data->run_queue),
              std::vector<process*>{p});
    qrts_proc_dec_refc(p);  // the dirty entry's
    finish(other);
    drux_test_unspawn(p);
    drux_test_unspawn(handler);
}

// ---------------------------------------------------------------------------
// Stealing

TEST_F(SchedLoopTest, StealingTakesHalfOfTheHighestPriorityWork)
{
    QrtsRunQueue* victim = qrts_schedid2runq(3);
    const struct {
        const char* what;
        int max, normal, low, bound;
        int taken;
        int taken_max;
    } cases[] = {
        {"3 normal and 4 low: 4 of 7", 0, 3, 4, 0, 4, 0},
        {"250 max: 100", 250, 0, 0, 0, 100, 100},
        {"max before normal", 3, 5, 0, 0, 2, 2},
        {"bound processes stay", 0, 1, 0, 4, 1, 0},
        {"only bound: nothing", 0, 0, 0, 3, 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<process*> procs;
        for (int i = 0; i < c.bound; i++) {
            process* p = drux_test_spawn(sched_test_prios(NORMAL), victim);
            qthr_atomic_read_bor(&p->run_queue, 1);  // bound
            qrts_schedule_process(p, qrts_proc_read_state(p), 0);
            procs.push_back(p);
        }
        for (int i = 0; i < c.max; i++)
            procs.push_back(sched_test_spawn_runnable(MAX, victim));
        for (int i = 0; i < c.normal; i++)
            procs.push_back(sched_test_spawn_runnable(NORMAL, victim));
        for (int i = 0; i < c.low; i++)
            procs.push_back(sched_test_spawn_runnable(LOW, victim));
        int before = victim->len;
        process* entry = nullptr;
        int res = try_steal_task_from_victim(rq1, victim->ix, &entry, nullptr);
        ASSERT_EQ(res, c.taken ? 1 : 0);
        if (res) {
            EXPECT_EQ(before - victim->len, c.taken);
            EXPECT_EQ(rq1->len, c.taken - 1);  // the first one is returned to run
            EXPECT_EQ((QrtsRunQueue*)(qthr_atomic_read(&entry->run_queue) & ~(Sint)3), rq1);
            bool entry_max = qrts_psflgs_get_prq_prio(qrts_proc_read_state(entry)) == MAX;
            EXPECT_EQ(qthr_atomic32_read(&rq1->prio_info[MAX].len) + entry_max, c.taken_max);
            qrts_runq_unlock(rq1);
            // The first one left the queues to run: no queue bits.
            qthr_atomic32_read_band(&entry->state, ~(Sint32)(QRTS_PSFLG_IN_RUNQ | QRTS_PSFLG_IN_PRQ_MASK));
        }
        sched_test_empty_queue(rq1);
        sched_test_empty_queue(victim);
        for (process* p : procs)
            drux_test_unspawn(p);
    }
}

// ---------------------------------------------------------------------------
// Waking

// Flags of every normal scheduler set as if it slept; returns the index of
// the one a call poked, -1 when none.
int poked_by(QrtsRunQueue* rq, std::vector<int> busy, std::vector<int>* order = nullptr)
{
    for (int ix = 0; ix < N; ix++) {
        QrtsRunQueue* q = &qrts_aligned_run_queues[ix];
        bool b = std::find(busy.begin(), busy.end(), ix) != busy.end();
        if (b)
            qthr_atomic32_read_bor(&q->flags, (Sint32)QRTS_RUNQ_FLG_NONEMPTY);
        else
            qthr_atomic32_read_band(&q->flags, ~(Sint32)QRTS_RUNQ_FLG_NONEMPTY);
        qthr_atomic32_set(&q->scheduler->ssi->flags, (Sint32)(QRTS_SSI_FLG_SLEEPING | QRTS_SSI_FLG_WAITING));
    }
    wake_scheduler_on_empty_runq(rq);
    int poked = -1;
    for (int ix = 0; ix < N; ix++) {
        QrtsRunQueue* q = &qrts_aligned_run_queues[ix];
        if (qthr_atomic32_read(&q->scheduler->ssi->flags) == 0) {
            EXPECT_EQ(poked, -1) << "two pokes";
            poked = ix;
        }
        qthr_atomic32_set(&q->scheduler->ssi->flags, 0);
        qthr_atomic32_read_bor(&q->flags, (Sint32)QRTS_RUNQ_FLG_NONEMPTY);
    }
    return poked;
}

TEST_F(SchedLoopTest, WakeOrderOfIdleSchedulers)
{
    QrtsRunQueue* rq0 = &qrts_aligned_run_queues[0];
    QrtsRunQueue* rq2 = &qrts_aligned_run_queues[2];
    const struct {
        const char* what;
        QrtsRunQueue* from;
        std::vector<int> busy;
        int poked;
    } cases[] = {
        {"from queue 0 the highest idle one first", rq0, {0}, 3},
        {"then 2", rq0, {0, 3}, 2},
        {"then 1", rq0, {0, 2, 3}, 1},
        {"from queue 2 the ones below first", rq2, {2}, 1},
        {"from queue 2, 1 busy: 0", rq2, {1, 2}, 0},
        {"from queue 2, all below busy: 3", rq2, {0, 1, 2}, 3},
        {"all busy: nobody", rq0, {0, 1, 2, 3}, -1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(poked_by(c.from, c.busy), c.poked);
    }
}

// With 2 of 4 queues active and both busy, the call activates queue 2.
TEST_F(SchedLoopTest, WakingActivatesAnInactiveQueue)
{
    QrtsRunQueue* rq2 = &qrts_aligned_run_queues[2];
    Uint32 packed = (Uint32)qthr_atomic32_read(&qrts_no_active_online_run_queues);
    qthr_atomic32_set(&qrts_no_active_online_run_queues, (Sint32)((Uint32)N << 16 | 2));
    qthr_atomic32_read_bor(&rq2->flags, (Sint32)QRTS_RUNQ_FLG_INACTIVE);
    EXPECT_EQ(poked_by(&qrts_aligned_run_queues[0], {0, 1}), 2);
    EXPECT_EQ(qthr_atomic32_read(&qrts_no_active_online_run_queues) & 0xffff, 3);
    EXPECT_FALSE(qrts_runq_flags(rq2) & QRTS_RUNQ_FLG_INACTIVE);
    qthr_atomic32_set(&qrts_no_active_online_run_queues, (Sint32)packed);
}

// At threshold low a queue alternating between 2 and 1 processes wakes
// another scheduler once the count passes 4000.
TEST_F(SchedLoopTest, WakeUpOtherCountAtThresholdLow)
{
    QrtsRunQueue* rq = &qrts_aligned_run_queues[3];
    QrtsSchedWakeupOtherParams saved = qrts_sched_wakeup_other_params[QRTS_SCHED_TYPE_NORMAL];
    qrts_sched_wakeup_other_params[QRTS_SCHED_TYPE_NORMAL] = {4000, -2, 0x3fffffff};
    qthr_atomic32_set(&qrts_no_empty_run_queues, 1);
    qrts_runq_lock(rq);
    rq->wakeup_other.count = 0;
    const struct {
        int len, reds;
        int count_after;  // -1: woke another and reset
    } steps[] = {
        {2, 1000, 1400}, {1, 1000, 1150}, {2, 1000, 2550}, {1, 400, 2450}, {2, 1000, 3850},
        {1, 0, 3850},    {2, 200, -1},    {1, 800, 0},
    };
    for (auto& s : steps) {
        rq->len = s.len;
        rq->wakeup_other.reds = s.reds;
        qrts_wakeup_other_check(rq, 0);
        EXPECT_EQ(rq->wakeup_other.count, s.count_after < 0 ? 0 : s.count_after) << s.len << " " << s.reds;
        EXPECT_EQ(rq->wakeup_other.reds, 0);
    }
    rq->len = 0;
    qrts_runq_unlock(rq);
    for (int ix = 0; ix < N; ix++)
        qthr_atomic32_set(&qrts_aligned_run_queues[ix].scheduler->ssi->flags, 0);
    qthr_atomic32_set(&qrts_no_empty_run_queues, 0);
    qrts_sched_wakeup_other_params[QRTS_SCHED_TYPE_NORMAL] = saved;
}

// ---------------------------------------------------------------------------
// Balancing

struct QueueLoad {
    Sint32 normal_reds, normal_max_len;
    Uint32 flags;  // OUT_OF_WORK, HALFTIME_OUT_OF_WORK
};

// Runs a half-time sample and a full check from queue 0 with the loads given.
void run_balance_check(const QueueLoad (&load)[N], int compact)
{
    int saved = qrts_sched_compact_load;
    qrts_sched_compact_load = compact;
    QrtsRunQueue* rq0 = &qrts_aligned_run_queues[0];
    Uint64 checks = qrts_debug_nbalance();
    qrts_runq_lock(rq0);
    check_balance(rq0);  // the half-time sample
    qrts_runq_unlock(rq0);
    EXPECT_EQ(qrts_debug_nbalance(), checks);
    for (int ix = 0; ix < N; ix++) {
        QrtsRunQueue* rq = &qrts_aligned_run_queues[ix];
        qrts_runq_lock(rq);
        for (QrtsRunPrioInfo& info : rq->prio_info)
            info.reds = info.max_len = 0;
        rq->prio_info[NORMAL].reds = load[ix].normal_reds;
        rq->prio_info[NORMAL].max_len = load[ix].normal_max_len;
        rq->max_len = load[ix].normal_max_len;
        qthr_atomic32_read_band(&rq->flags, ~(Sint32)(QRTS_RUNQ_FLG_OUT_OF_WORK | QRTS_RUNQ_FLG_HALFTIME_OUT_OF_WORK));
        qthr_atomic32_read_bor(&rq->flags, (Sint32)load[ix].flags);
        qrts_runq_unlock(rq);
    }
    qrts_runq_lock(rq0);
    check_balance(rq0);
    qrts_runq_unlock(rq0);
    EXPECT_EQ(qrts_debug_nbalance(), checks + 1);
    qrts_sched_compact_load = saved;
}

// Plain paths again: four active queues, nothing to migrate, no forced
// check pending (a neutral check consumes it).
void reset_balance(void)
{
    publish_online_migration_paths(N);
    const QueueLoad neutral[N] = {};
    run_balance_check(neutral, 0);
}

QrtsMigrationPath* path_of(int ix)
{
    return &((QrtsMigrationPaths*)qthr_atomic_read(&qrts_migration_paths))->mpath[ix];
}

TEST_F(SchedLoopTest, BalanceDecisions)
{
    const Uint32 OOW = QRTS_RUNQ_FLG_OUT_OF_WORK, HOOW = QRTS_RUNQ_FLG_HALFTIME_OUT_OF_WORK;
    const Uint32 INACTIVE = QRTS_RUNQ_FLG_INACTIVE, EMIG_ALL = 0x3e0;
    const Uint32 EMIG_N = QRTS_RUNQ_FLG_EMIGRATE_NORMAL, IMMIG_N = QRTS_RUNQ_FLG_IMMIGRATE_NORMAL;
    const struct {
        const char* what;
        int compact;
        QueueLoad load[N];
        int active;
        Uint32 flags[N];
        int other[N];  // the normal level's other queue, -1 none
    } cases[] = {
        {"low load compacts to the half-full queues",
         1,
         {{4000000, 1, 0}, {4000000, 1, 0}, {0, 0, OOW | HOOW}, {0, 0, OOW | HOOW}},
         2,
         {0, 0, INACTIVE | EMIG_ALL, INACTIVE | EMIG_ALL},
         {-1, -1, 0, 1}},
        {"at least one queue stays active", 1,
         {{10, 1, 0}, {0, 0, OOW | HOOW}, {0, 0, OOW | HOOW}, {0, 0, OOW | HOOW}},
         1,
         {0, INACTIVE | EMIG_ALL, INACTIVE | EMIG_ALL, INACTIVE | EMIG_ALL},
         {-1, 0, 0, 0}},
        {"one long queue gives to the others", 0,
         {{8000000, 12, 0}, {8000000, 0, 0}, {8000000, 0, 0}, {8000000, 0, 0}},
         4,
         {EMIG_N, IMMIG_N, IMMIG_N, IMMIG_N},
         {-2, 0, 0, 0}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        run_balance_check(c.load, c.compact);
        EXPECT_EQ(qthr_atomic32_read(&qrts_no_active_online_run_queues) & 0xffff, c.active);
        for (int ix = 0; ix < N; ix++) {
            SCOPED_TRACE(ix);
            QrtsMigrationPath* mp = path_of(ix);
            EXPECT_EQ(mp->flags, c.flags[ix]);
            QrtsRunQueue* other = mp->prio[NORMAL].runq;
            if (c.other[ix] == -1)
                EXPECT_EQ(other, nullptr);
            else if (c.other[ix] >= 0)
                EXPECT_EQ(other, &qrts_aligned_run_queues[c.other[ix]]);
            else
                EXPECT_NE(other, nullptr);  // one of the unloaded queues
            EXPECT_EQ((bool)(qrts_runq_flags(&qrts_aligned_run_queues[ix]) & INACTIVE), (bool)(c.flags[ix] & INACTIVE));
        }
        reset_balance();
        EXPECT_EQ(qthr_atomic32_read(&qrts_no_active_online_run_queues) & 0xffff, N);
        EXPECT_FALSE(qrts_runq_flags(&qrts_aligned_run_queues[N - 1]) & INACTIVE);
    }
}

// Fewer schedulers online: the queues beyond them give everything, misc
// operations included, to queue (index mod online); the others keep no
// migration. The next pass of scheduler 1 checks balance.
TEST_F(SchedLoopTest, OnlinePathsEvacuateTheQueuesBeyond)
{
    publish_online_migration_paths(2);
    EXPECT_EQ((Uint32)qthr_atomic32_read(&qrts_no_active_online_run_queues) >> 16, 2u);
    EXPECT_LE(qrts_aligned_run_queues[0].check_balance_reds, 0);
    for (int ix = 0; ix < N; ix++) {
        SCOPED_TRACE(ix);
        QrtsMigrationPath* mp = path_of(ix);
        QrtsRunQueue* to = ix < 2 ? nullptr : &qrts_aligned_run_queues[ix % 2];
        EXPECT_EQ(mp->flags, ix < 2 ? 0u : 0xf83e0u);
        EXPECT_EQ(mp->misc_evac_runq, to);
        for (QrtsMigrationPathLevel& e : mp->prio)
            EXPECT_EQ(e.runq, to);
    }
    // Work made runnable on queue 3 goes to queue 1.
    process* p = sched_test_spawn_runnable(LOW, &qrts_aligned_run_queues[3]);
    EXPECT_EQ(qrts_aligned_run_queues[1].len, 1);
    sched_test_empty_queue(&qrts_aligned_run_queues[1]);
    drux_test_unspawn(p);
    reset_balance();
}

// Evacuating a queue beyond the online count moves its misc operations and
// processes to its target, leaves bound processes to the caller and drops
// stale entries; a queue without a misc target keeps everything.
TEST_F(SchedLoopTest, EvacuationMovesWorkAlongThePaths)
{
    publish_online_migration_paths(2);
    const struct {
        const char* what;
        int from;
        int moved, misc_moved, bound, dropped;
    } cases[] = {
        {"queue 3 evacuates to queue 1", 3, 3, 2, 1, 1},
        {"queue 0 has no target: it stops at its misc operations", 0, 0, 0, 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        QrtsRunQueue* rq = &qrts_aligned_run_queues[c.from];
        QrtsRunQueue* to = &qrts_aligned_run_queues[1];
        std::vector<process*> procs = {drux_test_spawn(sched_test_prios(NORMAL), rq),
                                       drux_test_spawn(sched_test_prios(LOW), rq),
                                       drux_test_spawn(sched_test_prios(MAX), rq),
                                       drux_test_spawn(sched_test_prios(NORMAL), rq),
                                       drux_test_spawn(sched_test_prios(NORMAL), rq)};
        qthr_atomic_read_bor(&procs[3]->run_queue, 1);  // bound
        // Queued where they belong (the paths would send them on at once).
        qrts_runq_lock(rq);
        for (process* p : procs) {
            int prio = qrts_psflgs_get_act_prio(qrts_proc_read_state(p));
            qthr_atomic32_read_bor(&p->state, (Sint32)(QRTS_PSFLG_IN_RUNQ | (QRTS_PSFLG_IN_PRQ_MAX << prio)));
            qrts_runq_enqueue_proc(rq, prio, p);
        }
        // The last one also has an entry at max elsewhere: its own is stale.
        qthr_atomic32_read_bor(&procs[4]->state, (Sint32)QRTS_PSFLG_IN_PRQ_MAX);
        for (int i = 0; i < 2; i++) {
            QrtsMiscOpList* op = (QrtsMiscOpList*)qrts_alloc(QRTS_ALC_T_MISC_OP_LIST, sizeof(QrtsMiscOpList));
            *op = {rq->misc.first, [](void*) {}, nullptr};
            rq->misc.first = op;
            if (!rq->misc.last)
                rq->misc.last = op;
        }
        qthr_atomic32_read_bor(&rq->flags, (Sint32)QRTS_RUNQ_FLG_MISC_OP);
        int before = rq->len;
        QrtsRunPrioQueue bound = {nullptr, nullptr};
        evacuate_run_queue(rq, &bound);
        int left = rq->len;
        bool misc_left = rq->misc.first != nullptr;
        qrts_runq_unlock(rq);
        EXPECT_EQ(to->len, c.moved);
        EXPECT_EQ(before - left, c.moved + c.bound + c.dropped);
        EXPECT_EQ(misc_left, c.misc_moved == 0);
        int misc_there = 0;
        for (QrtsMiscOpList* op = to->misc.first; op; op = op->next)
            misc_there++;
        EXPECT_EQ(misc_there, c.misc_moved);
        EXPECT_EQ(bound.first == procs[3], c.bound == 1);
        EXPECT_EQ((bool)(qrts_proc_read_state(procs[4]) & QRTS_PSFLG_IN_RUNQ), c.dropped == 0);
        // Everything taken back out.
        for (QrtsRunQueue* q : {rq, to}) {
            qrts_runq_lock(q);
            QrtsMiscOpList* op = q->misc.first;
            q->misc.first = q->misc.last = nullptr;
            qthr_atomic32_read_band(&q->flags, ~(Sint32)QRTS_RUNQ_FLG_MISC_OP);
            qrts_runq_unlock(q);
            while (op) {
                QrtsMiscOpList* next = op->next;
                qrts_free(QRTS_ALC_T_MISC_OP_LIST, op);
                op = next;
            }
            sched_test_empty_queue(q);
        }
        for (process* p : procs) {
            qthr_atomic32_read_band(&p->state, ~(Sint32)(QRTS_PSFLG_IN_RUNQ | QRTS_PSFLG_IN_PRQ_MASK));
            drux_test_unspawn(p);
        }
    }
    reset_balance();
}

// After compaction to n queues, work made runnable on inactive queue k goes
// to queue k mod n.
TEST_F(SchedLoopTest, CompactedQueuesSendWorkOn)
{
    const Uint32 OOW = QRTS_RUNQ_FLG_OUT_OF_WORK | QRTS_RUNQ_FLG_HALFTIME_OUT_OF_WORK;
    QueueLoad load[N] = {{4000000, 1, 0}, {4000000, 1, 0}, {0, 0, OOW}, {0, 0, OOW}};
    run_balance_check(load, 1);
    process* p = sched_test_spawn_runnable(NORMAL, &qrts_aligned_run_queues[3]);
    EXPECT_EQ(qrts_aligned_run_queues[1].len, 1);
    EXPECT_EQ(qrts_aligned_run_queues[3].len, 0);
    reset_balance();
    sched_test_empty_queue(&qrts_aligned_run_queues[1]);
    drux_test_unspawn(p);
}

// ---------------------------------------------------------------------------
// Aux work

int later_ops_run;

void advance_thread_progress(int steps)
{
    QrtsThrPrgrData* tpd = &esdp1->thr_progress_data;
    for (int i = 0; i < steps; i++)
        drux_test_confirm(tpd);
}

Uint32 aux_word(int ix) { return (Uint32)qthr_atomic32_read(&qrts_aux_work_sleep_info[ix].aux_work); }

TEST_F(SchedLoopTest, LaterOperationsRunAfterThreadProgressInBatches)
{
    later_ops_run = 0;
    std::vector<QrtsThrPrgrLaterOp> lops(60);
    for (QrtsThrPrgrLaterOp& lop : lops)
        qrts_schedule_thr_prgr_later_op([](void*) { later_ops_run++; }, nullptr, &lop);
    EXPECT_TRUE(aux_word(1) & QRTS_SSI_AUX_WORK_THR_PRGR_LATER_OP);
    // Not before the value they wait for.
    Uint32 left = handle_aux_work(&esdp1->aux_work_data, aux_word(1), 0);
    EXPECT_EQ(later_ops_run, 0);
    EXPECT_FALSE(left & QRTS_SSI_AUX_WORK_THR_PRGR_LATER_OP);
    EXPECT_TRUE(aux_word(1) & QRTS_SSI_AUX_WORK_THR_PRGR_LATER_OP);
    while (!qrts_thr_progress_has_reached(lops[0].later))
        advance_thread_progress(1);
    left = handle_aux_work(&esdp1->aux_work_data, aux_word(1), 0);
    EXPECT_EQ(later_ops_run, 57);  // 60 / 8 + 50
    EXPECT_TRUE(left & QRTS_SSI_AUX_WORK_THR_PRGR_LATER_OP);
    left = handle_aux_work(&esdp1->aux_work_data, aux_word(1), 0);
    EXPECT_EQ(later_ops_run, 60);
    EXPECT_FALSE(left & QRTS_SSI_AUX_WORK_THR_PRGR_LATER_OP);
    EXPECT_FALSE(aux_word(1) & QRTS_SSI_AUX_WORK_THR_PRGR_LATER_OP);
}

TEST_F(SchedLoopTest, DelayedWakeUpsAreGatheredIntoOneJob)
{
    QrtsAuxWorkData* awdp = &esdp1->aux_work_data;
    const int target = 3;
    qthr_atomic32_set(&qrts_aux_work_sleep_info[target].aux_work, 0);
    qrts_alloc_notify_delayed_dealloc(target);
    qrts_alloc_notify_delayed_dealloc(target);
    qrts_notify_canceled_timer(target);
    EXPECT_EQ(awdp->delayed_wakeup.last, 0);  // one job
    EXPECT_EQ(awdp->delayed_wakeup.jobs[0].flags, QRTS_SSI_AUX_WORK_DD | QRTS_SSI_AUX_WORK_CNCLD_TMRS);
    EXPECT_EQ(aux_word(target), 0u);
    EXPECT_TRUE(aux_word(1) & QRTS_SSI_AUX_WORK_DELAYED_AW_WAKEUP);
    // Not due yet, and not about to wait: kept.
    handle_aux_work(awdp, QRTS_SSI_AUX_WORK_DELAYED_AW_WAKEUP, 0);
    EXPECT_EQ(aux_word(target), 0u);
    // About to wait: sent at once.
    handle_aux_work(awdp, QRTS_SSI_AUX_WORK_DELAYED_AW_WAKEUP, 1);
    EXPECT_EQ(aux_word(target), QRTS_SSI_AUX_WORK_DD | QRTS_SSI_AUX_WORK_CNCLD_TMRS);
    EXPECT_EQ(awdp->delayed_wakeup.last, -1);
    EXPECT_EQ(awdp->delayed_wakeup.job_ix[target], -1);
    EXPECT_FALSE(aux_word(1) & QRTS_SSI_AUX_WORK_DELAYED_AW_WAKEUP);
    qthr_atomic32_set(&qrts_aux_work_sleep_info[target].aux_work, 0);
}

int misc_arg_seen;

TEST_F(SchedLoopTest, MiscAuxWorkRunsOnItsThreadOnce)
{
    static int arg = 7;
    misc_arg_seen = 0;
    qrts_schedule_misc_aux_work(1, [](void* a) { misc_arg_seen += *(int*)a; }, &arg);
    EXPECT_TRUE(aux_word(1) & QRTS_SSI_AUX_WORK_MISC);
    Uint32 left = handle_aux_work(&esdp1->aux_work_data, aux_word(1), 0);
    EXPECT_EQ(misc_arg_seen, 7);
    // Cleaning the queue may wait for thread progress; it finishes.
    for (int i = 0; i < 10 && (left || aux_word(1)); i++) {
        advance_thread_progress(3);
        left = handle_aux_work(&esdp1->aux_work_data, aux_word(1), 0);
    }
    EXPECT_EQ(aux_word(1), 0u);
    EXPECT_EQ(misc_arg_seen, 7);
}

// Registered timeout flags are posted to their thread every second by a
// timer on scheduler 1's wheel; withdrawn ones no longer are.
TEST_F(SchedLoopTest, TimeoutFlagsArePostedEverySecond)
{
    const int ix = 4;  // no thread of its own here: its word only collects
    const Uint32 flag = QRTS_SSI_AUX_WORK_MSEG_CACHE_CHECK;
    auto second_passes = [] {
        drux_test_clock_now += 1001000000;
        qrts_bump_timers(esdp1->timer_wheel, qrts_get_monotonic_time(esdp1));
    };
    qthr_atomic32_set(&qrts_aux_work_sleep_info[ix].aux_work, 0);
    qrts_set_aux_work_timeout(ix, flag, 1);
    EXPECT_EQ(aux_word(ix), 0u);
    second_passes();
    EXPECT_EQ(aux_word(ix), flag);
    qthr_atomic32_set(&qrts_aux_work_sleep_info[ix].aux_work, 0);
    second_passes();
    EXPECT_EQ(aux_word(ix), flag);
    qthr_atomic32_set(&qrts_aux_work_sleep_info[ix].aux_work, 0);
    qrts_set_aux_work_timeout(ix, flag, 0);
    second_passes();
    second_passes();
    EXPECT_EQ(aux_word(ix), 0u);
    // Flags the timer posted to the test thread itself (other users).
    qthr_atomic32_set(&qrts_aux_work_sleep_info[1].aux_work, 0);
}

// Posting to a sleeping thread wakes it once: the first poster clears the
// sleep bits and sets its event; a flag already set costs nothing.
TEST_F(SchedLoopTest, PostingWakesASleeperOnce)
{
    QrtsSchedulerSleepInfo* ssi = &qrts_aux_work_sleep_info[4];
    qthr_ts_event* saved = ssi->event;
    qthr_ts_event tse{};
    ASSERT_EQ(qthr_event_init(&tse.event), 0);
    ssi->event = &tse;
    qthr_event_reset(&tse.event);
    qthr_atomic32_set(&ssi->flags,
                      (Sint32)(QRTS_SSI_FLG_SLEEPING | QRTS_SSI_FLG_TSE_SLEEPING | QRTS_SSI_FLG_WAITING));
    qrts_set_aux_work_flags_wakeup(ssi, QRTS_SSI_AUX_WORK_MISC);
    EXPECT_EQ((Uint32)qthr_atomic32_read(&ssi->flags), QRTS_SSI_FLG_WAITING);
    EXPECT_EQ(qthr_atomic32_read(&tse.event.state), QTHR_EVENT_ON);
    // Asleep again: a flag already set wakes nobody.
    qthr_event_reset(&tse.event);
    qthr_atomic32_set(&ssi->flags,
                      (Sint32)(QRTS_SSI_FLG_SLEEPING | QRTS_SSI_FLG_TSE_SLEEPING | QRTS_SSI_FLG_WAITING));
    qrts_set_aux_work_flags_wakeup(ssi, QRTS_SSI_AUX_WORK_MISC);
    EXPECT_NE(qthr_atomic32_read(&tse.event.state), QTHR_EVENT_ON);
    qthr_atomic32_set(&ssi->flags, 0);
    qthr_atomic32_set(&ssi->aux_work, 0);
    ssi->event = saved;
    qthr_event_destroy(&tse.event);
}

}  // namespace

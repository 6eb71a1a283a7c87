// The code index: the three-index sequence from preloading on, the code
// permissions with their waiters, and code barriers on four schedulers,
// driven through this program's own scheduler side (processes parked and
// woken, aux-work queues per scheduler, thread progress as a counter the
// test advances).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "drux/code/qrts_code_ix.h"
#include "drux/load/qrts_code_change.h"
#include "drux/proc/qrts_process.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_suspend.h"
#include "tests/support/code_tables_support.h"

// ---------------------------------------------------------------------------
// The scheduler side (waiting processes, aux work, thread progress), as this
// program runs it.

namespace {

struct Waiters {
    std::vector<process*> suspended;  // in the order they were parked
    std::vector<process*> resumed;    // in the order they were woken
};
Waiters waiters;

constexpr int SCHEDULERS = 4;

struct AuxWork {
    void (*func)(void*);
    void* arg;
};

// Aux work queued per aux-work index, and the later operations with the
// thread-progress value each waits for. Schedulers run on several threads.
std::mutex sched_lock;
std::vector<AuxWork> aux_queues[SCHEDULERS + 1];
struct LaterOp {
    QrtsThrPrgrLaterOp* lop;
    UWord size;
    Uint scheduler;
};
std::vector<LaterOp> later_ops;
QrtsThrPrgrVal progress;  // the current thread-progress value

Uint own_scheduler(void)
{
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    return esdp ? esdp->no : 0;
}

void queue_later_op(void (*func)(void*), void* arg, QrtsThrPrgrLaterOp* lop, UWord size)
{
    std::lock_guard<std::mutex> g(sched_lock);
    *lop = QrtsThrPrgrLaterOp{progress + 2, func, arg, nullptr};
    later_ops.push_back({lop, size, own_scheduler()});
}

}  // namespace

void qrts_code_waiter_suspend(process* c_p) { waiters.suspended.push_back(c_p); }

void qrts_code_waiter_resume(process* p) { waiters.resumed.push_back(p); }

void qrts_schedule_misc_aux_work(int ix, void (*func)(void*), void* arg)
{
    std::lock_guard<std::mutex> g(sched_lock);
    aux_queues[ix].push_back({func, arg});
}

void qrts_schedule_multi_misc_aux_work(int ignore_self, int min_no, int max_no, void (*func)(void*), void* arg)
{
    const Uint self = own_scheduler();
    std::lock_guard<std::mutex> g(sched_lock);
    for (int no = min_no; no <= max_no; no++)
        if (!ignore_self || (Uint)no != self)
            aux_queues[no].push_back({func, arg});
}

void qrts_schedule_thr_prgr_later_op(void (*func)(void*), void* arg, QrtsThrPrgrLaterOp* lop)
{
    queue_later_op(func, arg, lop, 0);
}

void qrts_schedule_thr_prgr_later_cleanup_op(void (*func)(void*), void* arg, QrtsThrPrgrLaterOp* lop, UWord size)
{
    queue_later_op(func, arg, lop, size);
}

namespace {

// Runs the aux work queued for scheduler `no` on the calling thread.
void run_aux_work(Uint no)
{
    std::vector<AuxWork> work;
    {
        std::lock_guard<std::mutex> g(sched_lock);
        work.swap(aux_queues[no]);
    }
    for (const AuxWork& w : work)
        w.func(w.arg);
}

// Advances thread progress by one step and runs the later operations that
// have reached their value.
void advance_thread_progress(void)
{
    std::vector<LaterOp> due;
    {
        std::lock_guard<std::mutex> g(sched_lock);
        progress++;
        auto reached = [](const LaterOp& op) { return op.lop->later <= progress; };
        std::copy_if(later_ops.begin(), later_ops.end(), std::back_inserter(due), reached);
        later_ops.erase(std::remove_if(later_ops.begin(), later_ops.end(), reached), later_ops.end());
    }
    for (const LaterOp& op : due)
        op.lop->func(op.lop->data);
}

size_t pending_later_ops(void)
{
    std::lock_guard<std::mutex> g(sched_lock);
    return later_ops.size();
}

// The calling thread is normal scheduler `no` while this lives.
struct AsScheduler {
    QrtsSchedulerData data{};
    explicit AsScheduler(Uint no)
    {
        data.type = QRTS_SCHED_TYPE_NORMAL;
        data.no = no;
        qrts_set_scheduler_data(&data);
    }
    ~AsScheduler() { qrts_set_scheduler_data(nullptr); }
};

// ---------------------------------------------------------------------------
// The indices

// Prints "active/staging" after preloading, after the commit that ends it,
// after five more commits and after an aborted change.
void print_index_sequence(void)
{
    auto print = [] { fprintf(stderr, "%u/%u ", qrts_active_code_ix(), qrts_staging_code_ix()); };
    print();  // preloading stages with active and staging the same
    qrts_end_staging_code_ix();
    qrts_commit_staging_code_ix();
    print();
    for (int i = 0; i < 5; i++) {
        test_commit_code();
        print();
    }
    qrts_start_staging_code_ix(0);
    qrts_abort_staging_code_ix();
    print();
    exit(0);
}

// The sequence runs in a child, from the tables as the code layer brings them
// up (death tests run before the tests that commit in the parent).
TEST(CodeIndexDeathTest, PreloadingThenCommitsCycleThroughTheThreeCopies)
{
    EXPECT_EXIT(print_index_sequence(), testing::ExitedWithCode(0), "^0/0 0/1 1/2 2/0 0/1 1/2 2/0 2/0 $");
}

// ---------------------------------------------------------------------------
// Permissions

struct CodePermissions : testing::Test {
    process procs[4]{};
    void SetUp() override
    {
        test_boot_code_tables();
        waiters = {};
    }
};

TEST_F(CodePermissions, EveryWaiterIsResumedAtReleaseAndTheFirstToRetryWins)
{
    process* holder = &procs[0];
    ASSERT_TRUE(qrts_try_seize_code_load_permission(holder));
    for (int i = 1; i <= 3; i++)
        EXPECT_FALSE(qrts_try_seize_code_load_permission(&procs[i]));
    EXPECT_EQ(waiters.suspended, (std::vector<process*>{&procs[1], &procs[2], &procs[3]}));
    EXPECT_TRUE(waiters.resumed.empty());

    qrts_release_code_load_permission();
    // Waiters are queued at the head: the newest is woken first.
    EXPECT_EQ(waiters.resumed, (std::vector<process*>{&procs[3], &procs[2], &procs[1]}));

    // Each re-runs its call; the first to do so gets the permission, the
    // others wait again.
    waiters = {};
    EXPECT_TRUE(qrts_try_seize_code_load_permission(&procs[2]));
    EXPECT_FALSE(qrts_try_seize_code_load_permission(&procs[3]));
    EXPECT_FALSE(qrts_try_seize_code_load_permission(&procs[1]));
    qrts_release_code_load_permission();
    EXPECT_EQ(waiters.resumed, (std::vector<process*>{&procs[1], &procs[3]}));
}

TEST_F(CodePermissions, ALoadThatFindsModificationBusyLeavesStageFree)
{
    ASSERT_TRUE(qrts_try_seize_code_mod_permission(&procs[0]));
    EXPECT_FALSE(qrts_try_seize_code_load_permission(&procs[1]));
    EXPECT_EQ(waiters.suspended, (std::vector<process*>{&procs[1]}));
    // The stage permission was given back: another process takes it at once.
    EXPECT_TRUE(qrts_try_seize_code_stage_permission(&procs[2]));
    qrts_release_code_stage_permission();
    EXPECT_TRUE(waiters.resumed.empty());
    // The waiter waits for the modification permission.
    qrts_release_code_mod_permission();
    EXPECT_EQ(waiters.resumed, (std::vector<process*>{&procs[1]}));
}

void count_call(void* arg) { ++*(int*)arg; }

TEST_F(CodePermissions, ACallbackWaiterRunsAsAuxWorkOfTheReleasingScheduler)
{
    int calls = 0;
    ASSERT_TRUE(qrts_try_seize_code_mod_permission_aux(count_call, &calls));
    EXPECT_FALSE(qrts_try_seize_code_mod_permission_aux(count_call, &calls));
    EXPECT_EQ(calls, 0);
    {
        AsScheduler sched(3);
        qrts_release_code_mod_permission();
    }
    run_aux_work(3);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(qrts_try_seize_code_mod_permission(&procs[0]));
    qrts_release_code_mod_permission();
}

// ---------------------------------------------------------------------------
// Barriers

struct CodeBarriers : testing::Test {
    int saved_schedulers = qrts_no_schedulers;
    void SetUp() override
    {
        test_boot_code_tables();
        qrts_no_schedulers = SCHEDULERS;
    }
    void TearDown() override { qrts_no_schedulers = saved_schedulers; }
};

TEST_F(CodeBarriers, TheFunctionRunsOnceAfterEverySchedulerPassedAndThreadProgressAdvanced)
{
    for (UWord size : {UWord(0), UWord(4096)}) {
        QrtsCodeBarrier barrier;
        int calls = 0;
        {
            AsScheduler sched(1);
            if (size)
                qrts_schedule_code_barrier_cleanup(&barrier, count_call, &calls, size);
            else
                qrts_schedule_code_barrier(&barrier, count_call, &calls);
            run_aux_work(1);  // the caller passed already: nothing queued for it
        }
        EXPECT_EQ(pending_later_ops(), 0u) << "three schedulers have not passed";

        // Schedulers 2 and 3 pass on threads of their own; 4 lags behind.
        std::vector<std::thread> threads;
        for (Uint no : {2u, 3u})
            threads.emplace_back([no] {
                AsScheduler sched(no);
                run_aux_work(no);
            });
        for (std::thread& t : threads)
            t.join();
        advance_thread_progress();
        advance_thread_progress();
        EXPECT_EQ(pending_later_ops(), 0u);
        EXPECT_EQ(calls, 0);

        std::thread([] {
            AsScheduler sched(4);
            run_aux_work(4);
        }).join();
        ASSERT_EQ(pending_later_ops(), 1u) << "the last scheduler to pass schedules the function";
        EXPECT_EQ(later_ops[0].scheduler, 4u);
        EXPECT_EQ(later_ops[0].size, size);
        advance_thread_progress();
        EXPECT_EQ(calls, 0) << "not before thread progress has passed";
        advance_thread_progress();
        EXPECT_EQ(calls, 1);
        for (int i = 0; i < 3; i++)
            advance_thread_progress();
        for (Uint no = 1; no <= SCHEDULERS; no++)
            run_aux_work(no);
        EXPECT_EQ(calls, 1);
    }
}

TEST_F(CodeBarriers, BlockingBarriersRequestedMeanwhileKeepTheRetirerOneMorePeriod)
{
    AsScheduler sched(1);
    qrts_blocking_code_barrier();
    qrts_blocking_code_barrier();
    EXPECT_EQ(pending_later_ops(), 1u) << "one retiring operation for both";
    qrts_code_ix_finalize_wait();

    advance_thread_progress();
    advance_thread_progress();
    EXPECT_EQ(pending_later_ops(), 1u) << "a second request came before it ran: one more period";
    advance_thread_progress();
    advance_thread_progress();
    EXPECT_EQ(pending_later_ops(), 0u) << "retired";

    // The next request schedules the retirer again.
    qrts_blocking_code_barrier();
    EXPECT_EQ(pending_later_ops(), 1u);
    advance_thread_progress();
    advance_thread_progress();
    EXPECT_EQ(pending_later_ops(), 0u);
}

}  // namespace

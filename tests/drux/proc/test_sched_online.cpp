// Schedulers online and multi-scheduling blocks on the running engine: each
// test starts the engine in a process of its own, with processes whose C++
// bodies make the requests, as the built-in functions would, and workers
// that note the scheduler they ran on.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "drux/proc/qrts_sched_suspend.h"
#include "drux/proc/qrts_suspend.h"
#include "tests/drux/proc/sched_test_support.h"
#include "tests/support/thr_progress_support.h"

namespace {

using Counter = SchedTestCounter;

// What each process does when it runs: returns the reductions used.
using Role = std::function<int(process*)>;
std::mutex roles_mtx;
std::unordered_map<process*, Role> roles;
// Every process made, where the leak checker sees it.
std::vector<process*> made;

int stop(process* p)
{
    qthr_atomic32_read_band(&p->state, ~(Sint32)QRTS_PSFLG_ACTIVE);
    return 1;
}

int run_role(process* p)
{
    Role role;
    {
        std::lock_guard<std::mutex> g(roles_mtx);
        role = roles[p];
    }
    return role ? role(p) : stop(p);
}

process* spawn(int sched_no, Role role)
{
    process* p = sched_test_spawn_with_heap(qrts_schedid2runq(sched_no), 256);
    {
        std::lock_guard<std::mutex> g(roles_mtx);
        roles[p] = std::move(role);
        made.push_back(p);
    }
    qrts_schedule_process(p, qrts_proc_read_state(p), 0);
    return p;
}

// A process that runs requests given to it, as the built-in functions
// would: each call runs once; when its answer says the process waits
// (yields), the answer counts only once the process has been resumed.
//
// The agent goes inactive only under the mutex that ask() holds while it
// gives the call and activates the agent: an activation that came while
// the agent ran is either seen here with its call or comes after the
// agent went inactive (and queues it again), never cleared by it.
struct Agent {
    process* p = nullptr;
    std::function<int(process*)> call;
    bool (*yields)(int) = nullptr;
    std::atomic<int> res{-1};
    Counter answered;
};

void agent_start(Agent* ag, int sched_no)
{
    ag->p = spawn(sched_no, [ag](process* p) {
        std::function<int(process*)> call;
        {
            std::lock_guard<std::mutex> g(ag->answered.mtx);
            call = ag->call;
            if (!call)
                return stop(p);
        }
        if (ag->res.load() < 0) {
            int r = call(p);
            ag->res.store(r);
            if (ag->yields(r))
                return 1;  // suspended: runs again once resumed
        }
        {
            std::lock_guard<std::mutex> g(ag->answered.mtx);
            ag->call = nullptr;
        }
        stop(p);
        ag->answered.raise();
        return 1;
    });
}

int ask(Agent* ag, std::function<int(process*)> call, bool (*yields)(int))
{
    long before;
    {
        std::lock_guard<std::mutex> g(ag->answered.mtx);
        before = ag->answered.count;
        ag->res = -1;
        ag->yields = yields;
        ag->call = std::move(call);
        qrts_schedule_process(ag->p, qrts_proc_read_state(ag->p), 0);
    }
    ag->answered.wait_for(before + 1);
    return ag->res.load();
}

// A new agent on the queue of scheduler sched_no; kept for good (its
// process may still be switching out when the test ends).
Agent* new_agent(int sched_no)
{
    static std::vector<Agent*> agents;
    Agent* ag = new Agent;
    agents.push_back(ag);
    agent_start(ag, sched_no);
    return ag;
}

// One request in a process of its own.
int request(int sched_no, std::function<int(process*)> call, bool (*yields)(int))
{
    return ask(new_agent(sched_no), std::move(call), yields);
}

bool online_yields(int r) { return r == QRTS_SCHDLR_SSPND_YIELD_DONE || r == QRTS_SCHDLR_SSPND_YIELD_RESTART; }
bool block_yields(int r)
{
    return r == QRTS_SCHDLR_SSPND_YIELD_DONE_MSCHED_BLOCKED || r == QRTS_SCHDLR_SSPND_YIELD_DONE_NMSCHED_BLOCKED;
}

// Runs n workers spread over the normal queues; returns the highest number
// of a scheduler any of them ran on.
unsigned run_workers(int n)
{
    static Counter done;
    static std::atomic<unsigned> highest{0};
    highest = 0;
    long before;
    {
        std::lock_guard<std::mutex> g(done.mtx);
        before = done.count;
    }
    for (int i = 0; i < n; i++) {
        spawn(1 + i % qrts_no_schedulers, [](process* p) {
            unsigned no = (unsigned)qrts_get_scheduler_data()->no;
            unsigned seen = highest.load();
            while (no > seen && !highest.compare_exchange_weak(seen, no)) {
            }
            done.raise();
            return stop(p);
        });
    }
    done.wait_for(before + n);
    return highest.load();
}

Uint normal_online(void)
{
    Uint online;
    qrts_schedulers_state(nullptr, &online, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    return online;
}

// Waits, by yielding at most `rounds` times, until `n` normal schedulers
// are active (not parked).
bool wait_active(Uint n, long rounds)
{
    for (long i = 0; i < rounds; i++) {
        Uint active;
        qrts_schedulers_state(nullptr, nullptr, &active, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (active == n)
            return true;
        sched_yield();
    }
    return false;
}

bool runq_suspended(int sched_no)
{
    return qrts_runq_flags(qrts_schedid2runq(sched_no)) & QRTS_RUNQ_FLG_SUSPENDED;
}

void start_engine(int normal_online = 0)
{
    drux_sched_runner_body = run_role;
    drux_sched_runner_start(4, 2, 1, normal_online);
}

const long ROUNDS = 100000000;

// An ask made while its agent runs without a call (its first run, which
// races the ask from the start) or switches out after an answer is not
// lost: each agent answers both of its asks, on every scheduler.
TEST(SchedOnline, AsksRacingTheAgentsRunsAreAnswered)
{
    drux_test_in_own_process([] {
        start_engine();
        // A fresh agent each round, within the engine's 4096 processes.
        const int rounds = DRUX_TEST_EMULATED ? 300 : 3000;
        int answered = 0;
        for (int i = 0; i < rounds; i++) {
            Agent* ag = new_agent(1 + i % 4);
            // A delay of its own length each round, so that the first ask
            // meets the agent's first run at changing points.
            for (volatile int k = 0; k < i % 100 * 20;)
                k = k + 1;
            answered += ask(ag, [](process*) { return 1; }, block_yields);
            answered += ask(ag, [](process*) { return 1; }, block_yields);
        }
        EXPECT_EQ(answered, 2 * rounds);
    });
}

// Answers that come at once, without parking anything.
TEST(SchedOnline, ImmediateAnswers)
{
    drux_test_in_own_process([] {
        start_engine();
        struct Case {
            Sint new_no;
            int dirty_only;
            int want;
            Sint old_no;  // -1: not set
        };
        const Case cases[] = {
            {0, 0, QRTS_SCHDLR_SSPND_EINVAL, -1},  // none online
            {5, 0, QRTS_SCHDLR_SSPND_EINVAL, -1},  // more than exist
            {3, 1, QRTS_SCHDLR_SSPND_EINVAL, -1},  // more dirty CPU schedulers than exist
            {0, 1, QRTS_SCHDLR_SSPND_EINVAL, -1},
            {2, 1, QRTS_SCHDLR_SSPND_DONE, 2},  // unchanged
            {4, 0, QRTS_SCHDLR_SSPND_DONE, 4},
        };
        for (const Case& c : cases) {
            Sint old_no = -1;
            int r = request(1, [&](process* p) {
                return (int)qrts_set_schedulers_online(p, QRTS_PROC_LOCK_MAIN, c.new_no, &old_no, c.dirty_only);
            }, online_yields);
            EXPECT_EQ(r, c.want) << c.new_no << " dirty " << c.dirty_only;
            EXPECT_EQ(old_no, c.old_no) << c.new_no << " dirty " << c.dirty_only;
        }
        EXPECT_EQ(normal_online(), 4u);
        EXPECT_EQ(qrts_is_multi_scheduling_blocked(), 0);
        // Not blocked: releasing changes nothing.
        EXPECT_EQ(request(1, [](process* p) { return qrts_block_multi_scheduling(p, QRTS_PROC_LOCK_MAIN, 0, 0, 0); },
                          block_yields),
                  QRTS_SCHDLR_SSPND_DONE);
    });
}

// Lowering the count parks the schedulers beyond it and sends their work
// to the others; raising it brings them back.
TEST(SchedOnline, LoweringParksSchedulersAndRaisingBringsThemBack)
{
    drux_test_in_own_process([] {
        start_engine();
        Sint old_no = -1;
        int r = request(1, [&](process* p) {
            return (int)qrts_set_schedulers_online(p, QRTS_PROC_LOCK_MAIN, 2, &old_no, 0);
        }, online_yields);
        EXPECT_EQ(r, QRTS_SCHDLR_SSPND_YIELD_DONE);
        EXPECT_EQ(old_no, 4);
        EXPECT_EQ(normal_online(), 2u);
        EXPECT_TRUE(runq_suspended(3) && runq_suspended(4));
        EXPECT_FALSE(runq_suspended(1) || runq_suspended(2));
        EXPECT_TRUE(wait_active(2, ROUNDS));
        // Parked schedulers do not execute: their queues count none.
        Uint lengths[6];
        qrts_run_queues_len(lengths, 1, 1, 0);
        EXPECT_EQ(lengths[2], 0u);
        EXPECT_EQ(lengths[3], 0u);
        // Work made for the parked schedulers' queues runs on the others.
        EXPECT_LE(run_workers(40), 2u);
        // Dirty CPU schedulers follow in proportion: 2 of 4 leaves 1 of 2;
        // the dirty count may not exceed the normal one.
        r = request(1, [&](process* p) {
            return (int)qrts_set_schedulers_online(p, QRTS_PROC_LOCK_MAIN, 2, &old_no, 1);
        }, online_yields);
        EXPECT_EQ(r, QRTS_SCHDLR_SSPND_DONE);
        EXPECT_EQ(old_no, 1);

        r = request(2, [&](process* p) {
            return (int)qrts_set_schedulers_online(p, QRTS_PROC_LOCK_MAIN, 4, &old_no, 0);
        }, online_yields);
        EXPECT_EQ(r, QRTS_SCHDLR_SSPND_YIELD_DONE);
        EXPECT_EQ(old_no, 2);
        EXPECT_EQ(normal_online(), 4u);
        EXPECT_FALSE(runq_suspended(3) || runq_suspended(4));
        EXPECT_TRUE(wait_active(4, ROUNDS));
        EXPECT_GE(run_workers(8), 1u);
    });
}

// Started with fewer schedulers online, the others park at once and come
// back when asked.
TEST(SchedOnline, StartWithFewerOnline)
{
    drux_test_in_own_process([] {
        start_engine(2);
        EXPECT_TRUE(wait_active(2, ROUNDS));
        EXPECT_EQ(normal_online(), 2u);
        EXPECT_LE(run_workers(20), 2u);
        Sint old_no = -1;
        int r = request(1, [&](process* p) {
            return (int)qrts_set_schedulers_online(p, QRTS_PROC_LOCK_MAIN, 3, &old_no, 0);
        }, online_yields);
        EXPECT_EQ(r, QRTS_SCHDLR_SSPND_YIELD_DONE);
        EXPECT_EQ(old_no, 2);
        EXPECT_EQ(normal_online(), 3u);
        EXPECT_TRUE(wait_active(3, ROUNDS));
        EXPECT_TRUE(runq_suspended(4));
    });
}

// A full block leaves scheduler 1 alone running processes, is counted per
// block call, and ends with the last release, also through the release of
// every entry that an exiting process makes.
TEST(SchedOnline, FullBlockKeepsOnlySchedulerOneRunning)
{
    drux_test_in_own_process([] {
        start_engine();
        static Agent a, b;
        agent_start(&a, 2);
        agent_start(&b, 3);
        auto block = [](int on, int all) {
            return [on, all](process* p) { return qrts_block_multi_scheduling(p, QRTS_PROC_LOCK_MAIN, on, 0, all); };
        };
        EXPECT_EQ(ask(&a, block(1, 0), block_yields), QRTS_SCHDLR_SSPND_YIELD_DONE_MSCHED_BLOCKED);
        EXPECT_EQ(qrts_is_multi_scheduling_blocked(), 1);
        EXPECT_TRUE(wait_active(1, ROUNDS));
        EXPECT_EQ(run_workers(40), 1u);

        // A second blocker, twice: granted at once, and listed once.
        EXPECT_EQ(ask(&b, block(1, 0), block_yields), QRTS_SCHDLR_SSPND_DONE_MSCHED_BLOCKED);
        EXPECT_EQ(ask(&b, block(1, 0), block_yields), QRTS_SCHDLR_SSPND_DONE_MSCHED_BLOCKED);
        std::vector<Term> listed;
        ask(&a, [&](process* p) {
            for (Term l = qrts_multi_scheduling_blockers(p, 0); l != NIL; l = CDR(list_val(l)))
                listed.push_back(CAR(list_val(l)));
            EXPECT_EQ(qrts_multi_scheduling_blockers(p, 1), NIL);  // no normal block
            return 0;
        }, block_yields);
        EXPECT_EQ(listed, (std::vector<Term>{b.p->id, a.p->id}));

        // a lets go; b holds two blocks until it exits.
        EXPECT_EQ(ask(&a, block(0, 0), block_yields), QRTS_SCHDLR_SSPND_DONE_MSCHED_BLOCKED);
        EXPECT_EQ(qrts_is_multi_scheduling_blocked(), 1);
        EXPECT_EQ(run_workers(10), 1u);
        EXPECT_EQ(ask(&b, block(0, 1), block_yields), QRTS_SCHDLR_SSPND_DONE);
        EXPECT_EQ(qrts_is_multi_scheduling_blocked(), 0);
        EXPECT_EQ(b.p->flags & F_HOLDS_MSCHED_BLOCK, 0u);
        for (int no = 1; no <= 4; no++)
            EXPECT_FALSE(runq_suspended(no)) << no;
        EXPECT_TRUE(wait_active(4, ROUNDS));
        EXPECT_GE(run_workers(8), 1u);
    });
}

// A normal block stops the normal schedulers but the first; a second
// request of the same process is granted at once, and both must be
// released.
TEST(SchedOnline, NormalBlockStopsOtherNormalSchedulers)
{
    drux_test_in_own_process([] {
        start_engine();
        static Agent a;
        agent_start(&a, 3);
        auto block = [](int on) {
            return [on](process* p) { return qrts_block_multi_scheduling(p, QRTS_PROC_LOCK_MAIN, on, 1, 0); };
        };
        EXPECT_EQ(ask(&a, block(1), block_yields), QRTS_SCHDLR_SSPND_YIELD_DONE_NMSCHED_BLOCKED);
        EXPECT_EQ(qrts_is_multi_scheduling_blocked(), -1);
        EXPECT_TRUE(wait_active(1, ROUNDS));
        EXPECT_EQ(run_workers(20), 1u);
        EXPECT_EQ(ask(&a, block(1), block_yields), QRTS_SCHDLR_SSPND_DONE_NMSCHED_BLOCKED);
        EXPECT_EQ(ask(&a, block(0), block_yields), QRTS_SCHDLR_SSPND_DONE_NMSCHED_BLOCKED);
        EXPECT_EQ(ask(&a, block(0), block_yields), QRTS_SCHDLR_SSPND_DONE);
        EXPECT_EQ(qrts_is_multi_scheduling_blocked(), 0);
        EXPECT_TRUE(wait_active(4, ROUNDS));
    });
}

}  // namespace

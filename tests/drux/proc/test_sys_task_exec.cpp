// Running system tasks: the request built-in functions (refused requests,
// requests to processes that are gone), the answers of each kind of task,
// the order in which queued tasks run, collections that are done once for
// two requests, and collections held back while collection is disabled.
#include <gtest/gtest.h>

#include <vector>

#include "drux/gc/qrts_gc.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_run_queue.h"
#include "drux/proc/qrts_sys_task.h"
#include "drux/proc/qrts_sys_task_internal.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/term/qrts_atom.h"
#include "tests/support/gc_support.h"
#include "tests/support/proc_support.h"
#include "tests/support/sig_support.h"
#include "tests/support/term_support.h"

namespace {

const Uint32 WAITING = QRTS_PRIORITY_NORMAL << 2 | QRTS_PRIORITY_NORMAL;
const Uint32 RUNNING_ACTIVE = QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING | QRTS_PRIORITY_NORMAL << 2;

struct Reply {
    Term tag;
    Term id;
    Term result;
    bool operator==(const Reply&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Reply& r)
{
    return os << "{" << r.tag << ", " << r.id << ", " << r.result << "}";
}

struct SysTaskExecTest : testing::Test {
    static void SetUpTestSuite() { drux_test_init_process_table(); }

    process* caller = nullptr;
    void SetUp() override { caller = drux_test_spawn_receiver(RUNNING_ACTIVE, 256); }
    void TearDown() override
    {
        // Queueing a task made waiting targets runnable: their run-queue
        // entries go (a proxy holds a reference on its process).
        for (QrtsRunQueue* rq : {qrts_schedid2runq(1), qrts_schedid2runq(2), qrts_dirty_cpu_runq()}) {
            for (process* e : drux_test_drain_run_queue(rq)) {
                if (qrts_proc_read_state(e) & QRTS_PSFLG_PROXY) {
                    qrts_proc_dec_refc(e->real_proc);
                    qrts_free(QRTS_ALC_T_PROC, e);
                }
            }
        }
        drux_test_unspawn_receiver(caller);
    }

    // A process the collector can collect, waiting in a receive.
    static process* spawn_target(Uint32 state = WAITING) { return drux_test_spawn_collectable(state, 233); }
    static void unspawn_target(process* p) { drux_test_unspawn_collectable(p); }

    // The built-in function called by `caller` (main lock held, as in a
    // call from its code); args: Pid, Prio, Request, or with the requester
    // first.
    Term request(std::vector<Term> args)
    {
        qrts_proc_lock(caller, QRTS_PROC_LOCK_MAIN);
        caller->fail_reason = 0;
        Term res = args.size() == 3 ? qrts_internal_request_system_task_3(caller, args.data(), nullptr)
                                    : qrts_internal_request_system_task_4(caller, args.data(), nullptr);
        qrts_proc_unlock(caller, QRTS_PROC_LOCK_MAIN);
        return res;
    }

    // Runs the target's tasks as its scheduler would; returns the
    // reductions used.
    static int run_tasks(process* p, int reds = 4000)
    {
        qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
        Uint32 state = qrts_proc_read_state(p);
        int used = execute_sys_tasks(p, &state, reds);
        qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
        return used;
    }

    // The answers `p` received, in order.
    static std::vector<Reply> replies(process* p)
    {
        std::vector<Reply> out;
        for (qmb_mesg* m : drux_test_take_received(p)) {
            Term msg = qrts_msg_term(m);
            EXPECT_TRUE(is_tuple_arity(msg, 3));
            if (is_tuple_arity(msg, 3)) {
                Term* tp = tuple_val(msg);
                out.push_back({tp[1], tp[2], tp[3]});
            }
            qrts_free_message(m);
        }
        return out;
    }

    Term tuple(TestHeap& heap, std::initializer_list<Term> elements) { return heap.tuple(elements); }
};

// Refused requests fail with badarg and answer nothing.
TEST_F(SysTaskExecTest, BadRequestsFailWithBadarg)
{
    process* target = spawn_target();
    TestHeap h(256);
    const Term gc = am_garbage_collect, id = make_small(1);
    struct Case {
        const char* what;
        Term pid, prio, req;
    } cases[] = {
        {"target not a pid", am_undefined, am_normal, tuple(h, {gc, id, am_major})},
        {"unknown priority", target->id, am_undefined, tuple(h, {gc, id, am_major})},
        {"request not a tuple", target->id, am_normal, gc},
        {"one element", target->id, am_normal, tuple(h, {gc})},
        {"five elements", target->id, am_normal, tuple(h, {gc, id, am_major, id, id})},
        {"collection neither minor nor major", target->id, am_normal, tuple(h, {gc, id, am_undefined})},
        {"collection without its kind", target->id, am_normal, tuple(h, {gc, id})},
        {"module not an atom", target->id, am_normal, tuple(h, {am_check_process_code, id, make_small(3)})},
        {"unknown request", target->id, am_normal, tuple(h, {am_undefined, id})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(request({c.pid, c.prio, c.req}), THE_NON_VALUE) << c.what;
        EXPECT_EQ(caller->fail_reason, (Uint)QRTS_FREASON_BADARG) << c.what;
    }
    EXPECT_EQ(target->sys_tasks, nullptr);
    EXPECT_TRUE(replies(caller).empty());
    unspawn_target(target);
}

// A pid that names no process, or an exiting one, is answered false at
// once; request/4 answers the given requester.
TEST_F(SysTaskExecTest, GoneTargetsAnswerFalse)
{
    process* gone = spawn_target();
    Term pid = gone->id;
    unspawn_target(gone);
    process* exiting = spawn_target(WAITING | QRTS_PSFLG_EXITING);
    process* other = drux_test_spawn_receiver(RUNNING_ACTIVE, 64);
    TestHeap h(64);
    Term ref = h.tuple({am_undefined, make_small(7)});

    EXPECT_EQ(request({pid, am_normal, tuple(h, {am_garbage_collect, ref, am_major})}), am_ok);
    EXPECT_EQ(request({exiting->id, am_high, tuple(h, {qrts_am_system_task_test, make_small(2)})}), am_ok);
    EXPECT_EQ(request({other->id, pid, am_low, tuple(h, {am_check_process_code, make_small(3), am_lists})}), am_ok);

    std::vector<Reply> got = replies(caller);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].tag, am_garbage_collect);
    EXPECT_TRUE(test_terms_equal(got[0].id, ref));
    EXPECT_EQ(got[0].result, am_false);
    EXPECT_EQ(got[1], (Reply{qrts_am_system_task_test, make_small(2), am_false}));
    EXPECT_EQ(replies(other), (std::vector<Reply>{{am_check_process_code, make_small(3), am_false}}));
    EXPECT_EQ(exiting->sys_tasks, nullptr);
    drux_test_unspawn_receiver(other);
    unspawn_target(exiting);
}

// Each kind of request answers in its shape once the target runs its
// tasks; each answer delivered costs a reduction.
TEST_F(SysTaskExecTest, ReplyShapes)
{
    process* target = spawn_target();
    TestHeap h(64);
    ASSERT_EQ(request({target->id, am_normal, tuple(h, {am_garbage_collect, make_small(1), am_major})}), am_ok);
    ASSERT_EQ(request({target->id, am_normal, tuple(h, {am_check_process_code, make_small(2), am_lists})}), am_ok);
    ASSERT_EQ(request({target->id, am_normal, tuple(h, {qrts_am_system_task_test, make_small(3)})}), am_ok);
    qrts_proc_lock(caller, QRTS_PROC_LOCK_MAIN);
    qrts_schedule_cla_gc(caller, target->id, make_small(4), 0);
    qrts_proc_unlock(caller, QRTS_PROC_LOCK_MAIN);
    Uint32 state = qrts_proc_read_state(target);
    EXPECT_TRUE(state & QRTS_PSFLG_SYS_TASKS);
    EXPECT_TRUE(state & QRTS_PSFLG_ACTIVE_SYS);
    EXPECT_TRUE(replies(caller).empty());

    EXPECT_GE(run_tasks(target), 4);
    EXPECT_EQ(target->sys_tasks, nullptr);
    EXPECT_FALSE(qrts_proc_read_state(target) & QRTS_PSFLG_SYS_TASKS);
    EXPECT_EQ(replies(caller), (std::vector<Reply>{{am_garbage_collect, make_small(1), am_true},
                                                   {am_check_process_code, make_small(2), am_false},
                                                   {qrts_am_system_task_test, make_small(3), am_true},
                                                   {am_copy_literals, make_small(4), am_ok}}));

    // A copy-literals request to a process that is gone is answered ok.
    Term pid = target->id;
    unspawn_target(target);
    qrts_proc_lock(caller, QRTS_PROC_LOCK_MAIN);
    qrts_schedule_cla_gc(caller, pid, make_small(5), 1);
    qrts_proc_unlock(caller, QRTS_PROC_LOCK_MAIN);
    EXPECT_EQ(replies(caller), (std::vector<Reply>{{am_copy_literals, make_small(5), am_ok}}));
}

// A copy-literals request that must first check for references runs on a
// dirty scheduler; with no area being released it answers ok there.
TEST_F(SysTaskExecTest, LiteralCheckRunsOnADirtyScheduler)
{
    process* target = spawn_target();
    qrts_proc_lock(caller, QRTS_PROC_LOCK_MAIN);
    qrts_schedule_cla_gc(caller, target->id, make_small(6), 1);
    qrts_proc_unlock(caller, QRTS_PROC_LOCK_MAIN);
    run_tasks(target);
    EXPECT_TRUE(replies(caller).empty());
    EXPECT_TRUE(qrts_proc_read_state(target) & QRTS_PSFLG_DIRTY_ACTIVE_SYS);
    EXPECT_TRUE(target->flags & F_DIRTY_CHECK_LITERALS);
    ASSERT_NE(target->dirty_task_list, nullptr);

    qrts_proc_lock(target, QRTS_PROC_LOCK_MAIN);
    qrts_execute_dirty_system_task(target);
    qrts_proc_unlock(target, QRTS_PROC_LOCK_MAIN);
    EXPECT_FALSE(qrts_proc_read_state(target) & QRTS_PSFLG_DIRTY_ACTIVE_SYS);
    EXPECT_FALSE(target->flags & F_DIRTY_CHECK_LITERALS);
    EXPECT_EQ(target->dirty_task_list, nullptr);
    EXPECT_EQ(replies(caller), (std::vector<Reply>{{am_copy_literals, make_small(6), am_ok}}));
    unspawn_target(target);
}

// Signals handled at a raised priority: the task brings in what is in
// transit and handles it, answering nobody; the priority falls back after.
TEST_F(SysTaskExecTest, SignalPriorityTaskHandlesSignals)
{
    process* target = spawn_target();
    qrts_queue_message(target, 0, qrts_alloc_message_ref(), make_small(1), am_system);
    ASSERT_TRUE(qrts_sig_prio(target->id, QRTS_PRIORITY_HIGH));
    EXPECT_EQ(qrts_psflgs_get_act_prio(qrts_proc_read_state(target)), QRTS_PRIORITY_HIGH);
    run_tasks(target);
    EXPECT_EQ(target->sys_tasks, nullptr);
    EXPECT_EQ(target->in_queue.first, nullptr);
    EXPECT_EQ(target->priv_queues.msgq_len, 1);
    EXPECT_EQ(qrts_psflgs_get_act_prio(qrts_proc_read_state(target)), QRTS_PRIORITY_NORMAL);
    EXPECT_TRUE(replies(caller).empty());

    // A trace flush is internal too: it runs and is freed unanswered.
    qrts_schedule_flush_trace_messages(target, 0);
    EXPECT_TRUE(qrts_proc_read_state(target) & QRTS_PSFLG_SYS_TASKS);
    run_tasks(target);
    EXPECT_EQ(target->sys_tasks, nullptr);
    EXPECT_TRUE(replies(caller).empty());
    unspawn_target(target);
}

// Queued at normal and low priority, the ninth task to run is the first low
// one; inherit takes the caller's own priority.
TEST_F(SysTaskExecTest, NinthTaskRunsAtLowPriority)
{
    process* target = spawn_target();
    TestHeap h(64);
    const Term test = qrts_am_system_task_test;
    ASSERT_EQ(request({target->id, am_low, tuple(h, {test, make_small(100)})}), am_ok);
    for (Sint i = 1; i <= 9; i++)
        ASSERT_EQ(request({target->id, am_normal, tuple(h, {test, make_small(i)})}), am_ok);
    run_tasks(target);
    std::vector<Sint> order;
    for (const Reply& r : replies(caller))
        order.push_back(signed_val(r.id));
    EXPECT_EQ(order, (std::vector<Sint>{1, 2, 3, 4, 5, 6, 7, 8, 100, 9}));

    qthr_atomic32_set(&caller->state, (Sint32)(QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING |
                                               QRTS_PRIORITY_HIGH << QRTS_PSFLGS_USR_PRIO_OFFSET));
    ASSERT_EQ(request({target->id, am_inherit, tuple(h, {test, make_small(1)})}), am_ok);
    ASSERT_NE(target->sys_tasks, nullptr);
    EXPECT_EQ(target->sys_tasks->qmask, 1u << QRTS_PRIORITY_HIGH);
    EXPECT_EQ(qrts_psflgs_get_act_prio(qrts_proc_read_state(target)), QRTS_PRIORITY_HIGH);
    run_tasks(target);
    EXPECT_EQ(replies(caller).size(), 1u);
    unspawn_target(target);
}

// Two collection requests run together: a major one first covers a minor
// one after it; a minor one first does not cover a major one.
TEST_F(SysTaskExecTest, CollectionsRunOncePerRequestedStrength)
{
    struct Case {
        Term first, second;
        Uint64 collections;
    } cases[] = {{am_major, am_minor, 1}, {am_minor, am_major, 2}, {am_minor, am_minor, 1}};
    TestHeap h(64);
    for (const Case& c : cases) {
        process* target = spawn_target();
        ASSERT_EQ(request({target->id, am_normal, tuple(h, {am_garbage_collect, make_small(1), c.first})}), am_ok);
        ASSERT_EQ(request({target->id, am_normal, tuple(h, {am_garbage_collect, make_small(2), c.second})}), am_ok);
        Uint64 before, after, reclaimed;
        qrts_gc_statistics(&before, &reclaimed);
        run_tasks(target);
        qrts_gc_statistics(&after, &reclaimed);
        EXPECT_EQ(after - before, c.collections) << c.first << " then " << c.second;
        EXPECT_EQ(replies(caller), (std::vector<Reply>{{am_garbage_collect, make_small(1), am_true},
                                                       {am_garbage_collect, make_small(2), am_true}}));
        unspawn_target(target);
    }
}

// The collections of a switched-out process, as a system task and on a
// dirty scheduler, keep its argument registers: they are its roots.
TEST_F(SysTaskExecTest, CollectionsKeepTheArgumentRegisters)
{
    TestHeap h(64);
    for (bool dirty : {false, true}) {
        SCOPED_TRACE(dirty ? "dirty" : "system task");
        process* target = spawn_target();
        target->arg_regs[0] = gc_test_list_among_garbage(target, 20);
        target->live_args = 1;
        if (dirty) {
            target->flags |= F_DIRTY_MAJOR;
            qrts_proc_lock(target, QRTS_PROC_LOCK_MAIN);
            qrts_execute_dirty_system_task(target);
            qrts_proc_unlock(target, QRTS_PROC_LOCK_MAIN);
        } else {
            ASSERT_EQ(request({target->id, am_normal, tuple(h, {am_garbage_collect, make_small(1), am_major})}), am_ok);
            run_tasks(target);
            replies(caller);
        }
        EXPECT_EQ(target->htop - target->heap, 40) << "collected";
        EXPECT_TRUE(gc_heap_ok(target, target->arg_regs, 1));
        EXPECT_EQ(test_list_to_vector(target->arg_regs[0]).size(), 20u);
        unspawn_target(target);
    }
}

// While collection is disabled a collection request waits, unanswered, in
// the delayed queues; enabling collection requeues it and it runs then.
TEST_F(SysTaskExecTest, DisabledCollectionWaits)
{
    process* target = spawn_target();
    TestHeap h(64);
    EXPECT_EQ(qrts_set_gc_state(target, 0), 0);
    ASSERT_EQ(request({target->id, am_high, tuple(h, {am_garbage_collect, make_small(1), am_major})}), am_ok);
    run_tasks(target);
    EXPECT_TRUE(replies(caller).empty());
    Uint32 state = qrts_proc_read_state(target);
    EXPECT_TRUE(state & QRTS_PSFLG_DELAYED_SYS);
    EXPECT_FALSE(state & QRTS_PSFLG_SYS_TASKS);
    EXPECT_EQ(qrts_psflgs_get_act_prio(state), QRTS_PRIORITY_HIGH);

    EXPECT_EQ(qrts_set_gc_state(target, 1), 1);
    state = qrts_proc_read_state(target);
    EXPECT_FALSE(state & QRTS_PSFLG_DELAYED_SYS);
    EXPECT_TRUE(state & QRTS_PSFLG_SYS_TASKS);
    EXPECT_TRUE(state & QRTS_PSFLG_ACTIVE_SYS);
    run_tasks(target);
    EXPECT_EQ(replies(caller), (std::vector<Reply>{{am_garbage_collect, make_small(1), am_true}}));
    EXPECT_EQ(qrts_set_gc_state(target, 1), 0);
    unspawn_target(target);
}

}  // namespace

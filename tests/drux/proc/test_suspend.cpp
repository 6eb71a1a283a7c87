// Suspending and resuming: counted suspends, the suspend monitors that
// suspend_process/2 and resume_process/1 keep, their argument checks, the
// signal-free lock, status atoms and priority changes.
#include <gtest/gtest.h>

#include <vector>

#include "drux/load/qrts_code_change.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/proc/qrts_run_queue.h"
#include "drux/proc/qrts_suspend.h"
#include "drux/proc/qrts_sys_task.h"
#include "drux/sig/qrts_monitor_link.h"
#include "drux/sig/qrts_signal_handling.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_compare.h"
#include "tests/support/proc_support.h"
#include "tests/support/sig_support.h"

namespace {

// A state word with every priority field at normal and no other flag set. Some tests compare whole
// state words with it, so adding a flag here would break them.
const Uint32 NORMAL_PRIOS = qrts_psflgs_all_prio(QRTS_PRIORITY_NORMAL);

// Sets up a caller, `c_p`, that looks like a running process and holds its own main lock, and a
// `target` that is neither active nor running, so it can be suspended directly. Each test must
// resume whatever it suspended through `c_p`, because TearDown checks that no monitor is left on
// either side.
struct SuspendTest : testing::Test {
    static void SetUpTestSuite() { drux_test_init_process_table(); }

    void SetUp() override
    {
        c_p = drux_test_spawn_receiver(NORMAL_PRIOS | QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING, 64);
        target = drux_test_spawn(NORMAL_PRIOS, qrts_schedid2runq(1));
        qrts_proc_lock(c_p, QRTS_PROC_LOCK_MAIN);
    }

    void TearDown() override
    {
        // The main lock taken in SetUp is given up before the processes are removed. The run queue
        // is drained before `target` goes away, since handling a signal can leave it runnable.
        qrts_proc_unlock(c_p, QRTS_PROC_LOCK_MAIN);
        EXPECT_EQ(c_p->monitors, nullptr) << "every test takes back its suspend monitors";
        EXPECT_EQ(target->target_monitors, nullptr);
        drux_test_drain_run_queue(qrts_schedid2runq(1));
        drux_test_unspawn(target);
        drux_test_unspawn_receiver(c_p);
    }

    // Passes the arguments as an array, the way a built-in function receives them, with `c_p` as
    // the calling process. Depending on the target, the answer is an atom or a reference.
    Term suspend(Term pid, Term opts)
    {
        Term args[2] = {pid, opts};
        return qrts_internal_suspend_process_2(c_p, args);
    }

    // On failure this returns THE_NON_VALUE and leaves the reason in `c_p->fail_reason`, unlike
    // suspend(), which answers errors as atoms.
    Term resume(Term pid)
    {
        Term args[1] = {pid};
        return resume_process_1(c_p, args);
    }

    // Finds the caller's suspend monitor for `pid`, or null if there is none. The pointer must not
    // be used after the last matching resume, which takes the monitor out of the tree.
    QrtsMonitorSuspend* suspend_monitor(Term pid)
    {
        QrtsMonitor* mon = qrts_monitor_tree_lookup(c_p->monitors, pid);
        return mon ? qrts_monitor_suspend(mon) : nullptr;
    }

    // Handles every signal that reached p, as p's scheduler would.
    static void handle_signals(process* p) { drux_test_handle_signals(p, 100000, 100000); }

    // A proper list of the given terms, built in `cells`.
    static Term list(std::vector<Term>& cells, std::initializer_list<Term> items, Term tail = NIL)
    {
        // Each list element needs two words. The vector is resized before any cell is linked,
        // because the list points into its storage; it must outlive the list, and using it for
        // another list overwrites the first.
        cells.resize(2 * items.size());
        Term l = tail;
        Term* hp = cells.data() + cells.size();
        // Builds from the last item towards the first, since each cell needs its tail ready. For
        // two items, the second goes into words 2 and 3 and the first into words 0 and 1, so the
        // returned list starts at the front of the vector.
        for (auto it = std::rbegin(items); it != std::rend(items); ++it) {
            hp -= 2;
            l = CONS(hp, *it, l);
        }
        return l;
    }

    process* c_p = nullptr;
    process* target = nullptr;
};

TEST_F(SuspendTest, CountedSuspendAndResume)
{
    // The process is spawned active and running, so its status goes back to running, not waiting,
    // once the last suspend is undone.
    process* p = drux_test_spawn(NORMAL_PRIOS | QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING);
    EXPECT_TRUE(qrts_suspend(p, 0, nullptr));
    EXPECT_TRUE(qrts_suspend(p, 0, nullptr));
    EXPECT_EQ(p->suspend_count, 2u);
    EXPECT_EQ(qrts_process_status(p, NIL), am_suspended);
    // One resume takes the count from 2 to 1, so the process must still report suspended; only the
    // second brings it to 0.
    qrts_resume(p, 0);
    EXPECT_EQ(qrts_process_status(p, NIL), am_suspended);
    qrts_proc_lock(p, QRTS_PROC_LOCK_STATUS);
    // The second argument names the locks the caller already holds. The call must neither take the
    // status lock again nor release it.
    qrts_resume(p, QRTS_PROC_LOCK_STATUS);
    EXPECT_EQ(qrts_proc_raw_lock_flags(p), QRTS_PROC_LOCK_STATUS) << "a lock held by the caller stays held";
    qrts_proc_unlock(p, QRTS_PROC_LOCK_STATUS);
    EXPECT_EQ(p->suspend_count, 0u);
    EXPECT_EQ(qrts_process_status(p, NIL), am_running);
    EXPECT_EQ(qrts_proc_raw_lock_flags(p), 0u);
    drux_test_unspawn(p);
}

TEST_F(SuspendTest, ResumingAListMatchesEachProcess)
{
    process* a = drux_test_spawn(NORMAL_PRIOS);
    process* gone = drux_test_spawn(NORMAL_PRIOS);
    for (process* p : {a, gone, target})
        qrts_suspend(p, 0, nullptr);
    QrtsProcList* list = nullptr;
    qrts_proclist_store_last(&list, qrts_proclist_create(a));
    qrts_proclist_store_last(&list, qrts_proclist_create(gone));
    qrts_proclist_store_last(&list, qrts_proclist_create(target));
    // Removing `gone` after the list is built leaves an entry for a process that no longer exists.
    // It sits in the middle, so the checks on `target` show that the walk continues past it, and
    // the result counts only the two processes actually resumed.
    drux_test_unspawn(gone);
    EXPECT_EQ(qrts_resume_processes(list), 2);
    EXPECT_EQ(a->suspend_count, 0u);
    EXPECT_EQ(target->suspend_count, 0u);
    EXPECT_EQ(qrts_process_status(a, NIL), am_waiting);
    drux_test_unspawn(a);
}

TEST_F(SuspendTest, SuspendTwiceResumeOnce)
{
    // The target is idle and has no signals, so the suspend takes effect within the call and the
    // answer is true instead of a reference. The monitor word then holds the active flag together
    // with a count of 1.
    ASSERT_EQ(suspend(target->id, NIL), am_true);
    QrtsMonitorSuspend* msp = suspend_monitor(target->id);
    ASSERT_NE(msp, nullptr);
    EXPECT_EQ(qthr_atomic_read(&msp->suspend_count), QRTS_SUSPEND_ACTIVE | 1);
    EXPECT_EQ(target->suspend_count, 1u);
    // With a null process the status is looked up by pid; elsewhere the process itself is passed,
    // with NIL as the pid.
    EXPECT_EQ(qrts_process_status(nullptr, target->id), am_suspended);
    EXPECT_EQ(qrts_proc_raw_lock_flags(target), 0u);

    // The monitor counts the second suspend; the target stays suspended
    // once.
    ASSERT_EQ(suspend(target->id, NIL), am_true);
    EXPECT_EQ(qthr_atomic_read(&msp->suspend_count), QRTS_SUSPEND_ACTIVE | 2);
    EXPECT_EQ(target->suspend_count, 1u);

    // unless_suspending changes nothing and answers false.
    std::vector<Term> cells;
    EXPECT_EQ(suspend(target->id, list(cells, {am_unless_suspending})), am_false);
    EXPECT_EQ(suspend(target->id, list(cells, {am_unless_suspending, am_asynchronous})), am_false);
    EXPECT_EQ(qthr_atomic_read(&msp->suspend_count), QRTS_SUSPEND_ACTIVE | 2);

    // A count at its largest value is not raised: system_limit.
    const Sint largest = (Sint)((Uint)QRTS_SUSPEND_ACTIVE | (QRTS_SUSPEND_COUNT_MASK - 1));
    // The count is written directly, since reaching the limit by repeated calls would take too
    // long. It is put back to 2 afterwards so that the two resumes below still balance.
    qthr_atomic_set(&msp->suspend_count, largest);
    EXPECT_EQ(suspend(target->id, NIL), am_system_limit);
    EXPECT_EQ(qthr_atomic_read(&msp->suspend_count), largest);
    qthr_atomic_set(&msp->suspend_count, QRTS_SUSPEND_ACTIVE | 2);

    // The first resume only lowers the monitor's count from 2 to 1. The monitor stays the same
    // object, and handling signals afterwards changes nothing for the target.
    EXPECT_EQ(resume(target->id), am_true);
    EXPECT_EQ(qthr_atomic_read(&msp->suspend_count), QRTS_SUSPEND_ACTIVE | 1);
    EXPECT_EQ(suspend_monitor(target->id), msp);
    handle_signals(target);
    EXPECT_EQ(qrts_process_status(nullptr, target->id), am_suspended);

    // The last resume sends the demonitor; the target resumes when it
    // handles it, and becomes runnable for the signal.
    EXPECT_EQ(resume(target->id), am_true);
    EXPECT_EQ(suspend_monitor(target->id), nullptr);
    EXPECT_EQ(qrts_process_status(nullptr, target->id), am_suspended);
    handle_signals(target);
    EXPECT_EQ(target->suspend_count, 0u);
    EXPECT_EQ(qrts_process_status(nullptr, target->id), am_runnable);
}

// A process that asks for a code permission another one holds is parked
// (suspended, with a reference held) until the holder lets go; it then runs
// its request again and gets the permission.
TEST_F(SuspendTest, WaitingForABusyCodePermission)
{
    // The static initialiser runs the permission set-up once per program run, even if the test is
    // repeated.
    static bool permissions = (qrts_code_permissions_init(), true);
    (void)permissions;
    process* waiter = drux_test_spawn(NORMAL_PRIOS | QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING);
    // The reference count is noted before the wait, so the checks can show that parking adds
    // exactly one reference and that the release gives it back.
    const Sint refs = qthr_atomic_read(&waiter->ref_count);

    ASSERT_TRUE(qrts_try_seize_code_mod_permission(c_p));
    qrts_proc_lock(waiter, QRTS_PROC_LOCK_MAIN);
    EXPECT_FALSE(qrts_try_seize_code_mod_permission(waiter));
    qrts_proc_unlock(waiter, QRTS_PROC_LOCK_MAIN);
    EXPECT_EQ(waiter->suspend_count, 1u);
    EXPECT_EQ(qrts_process_status(waiter, NIL), am_suspended);
    EXPECT_EQ(qthr_atomic_read(&waiter->ref_count), refs + 1);

    // The release itself resumes the waiter, without the waiter doing anything, and must leave
    // none of its locks held.
    qrts_release_code_mod_permission();
    EXPECT_EQ(waiter->suspend_count, 0u);
    EXPECT_EQ(qrts_process_status(waiter, NIL), am_running);
    EXPECT_EQ(qthr_atomic_read(&waiter->ref_count), refs);
    EXPECT_EQ(qrts_proc_raw_lock_flags(waiter), 0u);

    qrts_proc_lock(waiter, QRTS_PROC_LOCK_MAIN);
    // The waiter asks again, as it would after being resumed. The permission is then released so
    // that it is not still held when the test ends.
    EXPECT_TRUE(qrts_try_seize_code_mod_permission(waiter));
    qrts_proc_unlock(waiter, QRTS_PROC_LOCK_MAIN);
    qrts_release_code_mod_permission();
    drux_test_unspawn(waiter);
}

// A running target cannot be suspended at once: it gets the monitor and
// suspends itself. The synchronous caller gets a reference and, once the
// suspend is in effect, a message tagged with it.
TEST_F(SuspendTest, SuspendingABusyProcessBySignals)
{
    // Setting the flags by hand makes the target look as if a scheduler were executing it, so the
    // caller cannot suspend it directly.
    qthr_atomic32_read_bor(&target->state, (Sint32)(QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING));
    Term ref = suspend(target->id, NIL);
    ASSERT_TRUE(is_internal_ref(ref));
    QrtsMonitorSuspend* msp = suspend_monitor(target->id);
    ASSERT_NE(msp, nullptr);
    // The count is 1 without the active flag: the monitor exists and has counted the request, but
    // the target has not acted on it.
    EXPECT_EQ(qthr_atomic_read(&msp->suspend_count), 1) << "not in effect yet";
    EXPECT_EQ(target->suspend_count, 0u);
    // Asking again before it took effect waits as well.
    EXPECT_TRUE(is_internal_ref(suspend(target->id, NIL)));
    EXPECT_EQ(qthr_atomic_read(&msp->suspend_count), 2);

    // Handling the signals suspends the target once although two requests were made. The monitor
    // keeps the count of 2 and gains the active flag, so two resumes are still needed.
    handle_signals(target);
    EXPECT_EQ(target->suspend_count, 1u);
    EXPECT_EQ(qthr_atomic_read(&msp->suspend_count), QRTS_SUSPEND_ACTIVE | 2);
    EXPECT_EQ(qrts_process_status(nullptr, target->id), am_suspended);

    // Both answers, in order, each {Ref, true}.
    qrts_proc_sig_fetch(c_p);
    // The caller's queue can hold signals as well as messages, so only real messages are
    // collected.
    std::vector<Term> answers;
    for (qmb_mesg* m = c_p->priv_queues.msgq_first; m; m = m->next)
        if (!qrts_proc_sig_is_non_msg(m))
            answers.push_back(qrts_msg_term(m));
    ASSERT_EQ(answers.size(), 2u);
    for (Term a : answers) {
        ASSERT_TRUE(is_tuple_arity(a, 2));
        EXPECT_EQ(tuple_val(a)[2], am_true);
    }
    // The references are compared by content, because the one in the message need not be the same
    // term word as the one returned. Only the first request's reference was kept, so this also
    // checks that its answer came first.
    EXPECT_TRUE(qrts_eq(tuple_val(answers[0])[1], ref));

    // These match the two suspends: the first lowers the count, and the second removes the monitor
    // and sends the signal that the target handles next.
    EXPECT_EQ(resume(target->id), am_true);
    EXPECT_EQ(resume(target->id), am_true);
    handle_signals(target);
    EXPECT_EQ(target->suspend_count, 0u);
    qthr_atomic32_read_band(&target->state, ~(Sint32)QRTS_PSFLG_RUNNING);
}

TEST_F(SuspendTest, ArgumentsAndOptions)
{
    // Spawning and removing a process yields a well-formed pid that no longer names anyone.
    process* gone = drux_test_spawn(NORMAL_PRIOS);
    Term dead = gone->id;
    drux_test_unspawn(gone);

    // The lists in the table are all alive at the same time, so each gets its own cell storage.
    std::vector<Term> cells[3];
    // The tuples are laid out by hand as an arity word followed by two elements. `{asynchronous,
    // ok}` is a valid option, while the same shape with unless_suspending is not.
    Term tuple_ok[3] = {make_arityval(2), am_asynchronous, am_ok};
    Term tuple_bad[3] = {make_arityval(2), am_unless_suspending, am_ok};
    Term t = target->id;
    // suspend_process/2 raises nothing: errors are answered as atoms.
    const struct {
        const char* what;
        Term pid, opts;
        Term result;
    } cases[] = {
        {"the caller itself", c_p->id, NIL, am_badarg},
        {"a port", make_internal_port_data(1), NIL, am_badarg},
        {"not a pid", am_undefined, NIL, am_badarg},
        {"an unknown option", t, list(cells[0], {am_asynchronous, am_ok}), am_badopt},
        {"an improper option list", t, am_asynchronous, am_badopt},
        {"another tuple", t, list(cells[1], {make_boxed(tuple_bad)}), am_badopt},
        {"a dead process", dead, NIL, am_badarg},
        {"a dead process, asynchronously", dead, list(cells[2], {make_boxed(tuple_ok)}), am_true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each case, so that the check after the call sees only what this call did.
        c_p->fail_reason = 0;
        EXPECT_EQ(suspend(c.pid, c.opts), c.result);
        EXPECT_EQ(c_p->fail_reason, 0u) << "nothing raised";
        EXPECT_EQ(c_p->monitors, nullptr) << "no monitor stays behind";
        EXPECT_EQ(target->suspend_count, 0u);
    }

    // resume_process of a process the caller never suspended.
    for (Term pid : {t, c_p->id, am_undefined}) {
        // Resuming raises badarg for a live process without a suspend monitor, for the caller
        // itself and for a term that is not a pid.
        EXPECT_EQ(resume(pid), THE_NON_VALUE);
        EXPECT_EQ(c_p->fail_reason, QRTS_FREASON_BADARG);
    }
}

TEST_F(SuspendTest, SignalFreeLock)
{
    const Uint32 MAIN = QRTS_PROC_LOCK_MAIN, STATUS = QRTS_PROC_LOCK_STATUS;
    Uint32 state = 0;
    // On success the process comes back with its locks held, and `state` receives the state word
    // that was read, here the bare priorities.
    process* rp = qrts_try_lock_sig_free_proc(target->id, MAIN | STATUS, &state);
    ASSERT_EQ(rp, target);
    EXPECT_EQ(qrts_proc_raw_lock_flags(target), MAIN | STATUS) << "exactly the locks asked for";
    EXPECT_EQ(state, NORMAL_PRIOS);
    // Busy while a lock is held.
    state = 0;
    // The lock attempt does not wait, even for a lock held by this same thread. Busy is reported
    // with the address of `qrts_invalid_process`, which callers must tell apart from null, the
    // answer for a process that does not exist.
    EXPECT_EQ(qrts_try_lock_sig_free_proc(target->id, STATUS, &state), &qrts_invalid_process);
    qrts_proc_unlock(target, MAIN | STATUS);

    // Busy with signals on their way or a fail bit.
    for (Uint32 bit : {QRTS_PSFLG_MSG_SIG_IN_Q, QRTS_PSFLG_NMSG_SIG_IN_Q, QRTS_PSFLG_SIG_Q, QRTS_PSFLG_RUNNING}) {
        qthr_atomic32_read_bor(&target->state, (Sint32)bit);
        // On entry `state` names extra flags that count as busy, here the running flag; on return
        // it holds the state that was found. It has to be set again on every round because the
        // call overwrites it.
        state = QRTS_PSFLG_RUNNING;
        EXPECT_EQ(qrts_try_lock_sig_free_proc(target->id, STATUS, &state), &qrts_invalid_process) << bit;
        EXPECT_EQ(state & bit, bit);
        EXPECT_EQ(qrts_proc_raw_lock_flags(target), 0u);
        qthr_atomic32_read_band(&target->state, ~(Sint32)bit);
    }

    process* gone = drux_test_spawn(NORMAL_PRIOS);
    Term dead = gone->id;
    drux_test_unspawn(gone);
    state = 0;
    EXPECT_EQ(qrts_try_lock_sig_free_proc(dead, STATUS, &state), nullptr);
    // A missing process still yields a state word, the same combination that the status table in
    // the next test maps to free.
    EXPECT_EQ(state, QRTS_PSFLG_FREE | QRTS_PSFLG_EXITING);
}

TEST_F(SuspendTest, StatusOfStateWords)
{
    // Most rows set flags for more than one status to fix which one wins: free over exiting,
    // exiting over garbage collecting, that over suspended, and suspended over running.
    const struct {
        Uint32 state;
        Term status;
    } cases[] = {
        {QRTS_PSFLG_FREE | QRTS_PSFLG_EXITING, am_free},
        {QRTS_PSFLG_EXITING | QRTS_PSFLG_GC, am_exiting},
        {QRTS_PSFLG_GC | QRTS_PSFLG_SUSPENDED, am_garbage_collecting},
        {QRTS_PSFLG_SUSPENDED | QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING, am_suspended},
        {QRTS_PSFLG_DIRTY_RUNNING_SYS | QRTS_PSFLG_ACTIVE, am_running},
        {QRTS_PSFLG_RUNNING_SYS, am_running},
        {QRTS_PSFLG_DIRTY_ACTIVE_SYS, am_runnable},
        {QRTS_PSFLG_ACTIVE | QRTS_PSFLG_IN_RUNQ, am_runnable},
        {NORMAL_PRIOS, am_waiting},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qrts_process_state2status(c.state), c.status) << std::hex << c.state;

    process* gone = drux_test_spawn(NORMAL_PRIOS);
    Term dead = gone->id;
    drux_test_unspawn(gone);
    // Looked up by pid, a removed process is undefined, not free.
    EXPECT_EQ(qrts_process_status(nullptr, dead), am_undefined);
}

TEST_F(SuspendTest, Priorities)
{
    EXPECT_EQ(qrts_get_process_priority(NORMAL_PRIOS), am_normal);
    EXPECT_EQ(qrts_set_process_priority(target, am_normal), am_normal);
    EXPECT_EQ(qrts_proc_read_state(target), NORMAL_PRIOS) << "the same priority changes nothing";
    // An atom that is no priority gives THE_NON_VALUE and leaves the priority alone: the next call
    // still returns normal as the old value.
    EXPECT_EQ(qrts_set_process_priority(target, am_undefined), THE_NON_VALUE);

    // User and actual priority change; the queue priority stays.
    EXPECT_EQ(qrts_set_process_priority(target, am_low), am_normal);
    Uint32 s = qrts_proc_read_state(target);
    EXPECT_EQ(qrts_psflgs_get_usr_prio(s), QRTS_PRIORITY_LOW);
    EXPECT_EQ(qrts_psflgs_get_act_prio(s), QRTS_PRIORITY_LOW);
    EXPECT_EQ(qrts_psflgs_get_prq_prio(s), QRTS_PRIORITY_NORMAL);
    EXPECT_EQ(qrts_get_process_priority(s), am_low);

    // A queued high system task keeps the actual priority up.
    QrtsProcSysTaskQueues queues = {};
    // The mask has one bit per priority, so this marks a queued task at high without building one.
    queues.qmask = 1u << QRTS_PRIORITY_HIGH;
    target->sys_tasks = &queues;
    qthr_atomic32_read_bor(&target->state, (Sint32)QRTS_PSFLG_SYS_TASKS);
    EXPECT_EQ(qrts_set_process_priority(target, am_normal), am_low);
    s = qrts_proc_read_state(target);
    EXPECT_EQ(qrts_psflgs_get_usr_prio(s), QRTS_PRIORITY_NORMAL);
    // The actual priority is the higher of the user's and the queued task's: normal with a high
    // task gives high, and max, set next, exceeds the task and gives max.
    EXPECT_EQ(qrts_psflgs_get_act_prio(s), QRTS_PRIORITY_HIGH);
    EXPECT_EQ(qrts_set_process_priority(target, am_max), am_normal);
    EXPECT_EQ(qrts_psflgs_get_act_prio(qrts_proc_read_state(target)), QRTS_PRIORITY_MAX);
    EXPECT_EQ(qrts_proc_raw_lock_flags(target), 0u);
    // `queues` is a local variable, so the pointer and its flag are cleared before it goes out of
    // scope and before TearDown removes the target.
    target->sys_tasks = nullptr;
    qthr_atomic32_read_band(&target->state, ~(Sint32)QRTS_PSFLG_SYS_TASKS);
}

TEST_F(SuspendTest, ExecutingDirtyAndRunQueueLengths)
{
    Term args[1] = {target->id};
    EXPECT_EQ(qrts_internal_is_process_executing_dirty_1(c_p, args), am_false);
    qthr_atomic32_read_bor(&target->state, (Sint32)QRTS_PSFLG_DIRTY_RUNNING);
    EXPECT_EQ(qrts_internal_is_process_executing_dirty_1(c_p, args), am_true);
    // An exiting process is no longer reported as executing dirty, even with the dirty running
    // flag still set.
    qthr_atomic32_read_bor(&target->state, (Sint32)QRTS_PSFLG_EXITING);
    EXPECT_EQ(qrts_internal_is_process_executing_dirty_1(c_p, args), am_false);
    qthr_atomic32_read_band(&target->state, ~(Sint32)(QRTS_PSFLG_DIRTY_RUNNING | QRTS_PSFLG_EXITING));
    args[0] = am_undefined;
    EXPECT_EQ(qrts_internal_is_process_executing_dirty_1(c_p, args), THE_NON_VALUE);
    EXPECT_EQ(c_p->fail_reason, QRTS_FREASON_BADARG);

    // Two normal queues and the dirty CPU queue; the dirty I/O queue only
    // when asked for.
    const Uint32 dirty_io = NORMAL_PRIOS | QRTS_PSFLG_DIRTY_IO_PROC;
    process* p = drux_test_spawn(dirty_io, qrts_schedid2runq(1));
    qrts_schedule_process(p, dirty_io, 0);
    // The nines show which entries a call writes: a 9 still in the last slot means it was left
    // untouched.
    Uint lengths[4] = {9, 9, 9, 9};
    EXPECT_EQ(qrts_run_queues_len(lengths, 1, 0, 0), 0u);
    EXPECT_EQ(lengths[3], 9u) << "no dirty I/O entry without it";
    EXPECT_EQ(qrts_run_queues_len(lengths, 0, 0, 1), 1u);
    EXPECT_EQ(lengths[0] + lengths[1] + lengths[2], 0u);
    EXPECT_EQ(lengths[3], 1u);
    // With the executing schedulers: no normal scheduler runs here, each
    // dirty pool's one scheduler counts (none is parked or idle).
    EXPECT_EQ(qrts_run_queues_len(lengths, 1, 1, 1), 3u);
    // The total of 3 is made up of one scheduler for the dirty CPU pool, and the queued process
    // plus one scheduler for dirty I/O.
    EXPECT_EQ(lengths[0] + lengths[1], 0u);
    EXPECT_EQ(lengths[2], 1u);
    EXPECT_EQ(lengths[3], 2u);
    // The queue still refers to `p`, so it is emptied before the process is removed.
    drux_test_drain_run_queue(qrts_dirty_io_runq());
    drux_test_unspawn(p);
}

}  // namespace

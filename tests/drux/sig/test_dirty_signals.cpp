// Handling the signals of a process that executes dirty on its behalf: only
// handler processes may, and each answer of the built-in function for the
// states a target can be in.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/sig/qrts_dirty_signals.h"
#include "drux/sig/qrts_monitor_link.h"
#include "drux/sig/qrts_signal_senders.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_ref.h"
#include "tests/support/proc_support.h"
#include "tests/support/sig_support.h"

namespace {

const Uint32 DIRTY = qrts_psflgs_all_prio(QRTS_PRIORITY_NORMAL) | QRTS_PSFLG_ACTIVE | QRTS_PSFLG_DIRTY_CPU_PROC |
                     QRTS_PSFLG_DIRTY_RUNNING;

struct DirtySignalsTest : testing::Test {
    static void SetUpTestSuite() { drux_test_init_process_table(); }

    void SetUp() override
    {
        handler = drux_test_spawn_receiver(QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING, 256);
        handler->reds_left = 4000;
        target = drux_test_spawn_receiver(DIRTY, 256);
    }

    void TearDown() override
    {
        qrts_dirty_process_signal_handler = nullptr;
        drux_test_take_received(target);
        drux_test_unspawn_receiver(target);
        drux_test_unspawn_receiver(handler);
    }

    Term call(Term pid)
    {
        Term args[1] = {pid};
        return qrts_internal_dirty_process_handle_signals_1(handler, args);
    }

    void send_exit(process* sender)
    {
        qrts_proc_lock(sender, QRTS_PROC_LOCK_MAIN);
        qrts_proc_sig_send_exit(sender, sender->id, target->id, am_normal, NIL, 0, 0);
        qrts_proc_unlock(sender, QRTS_PROC_LOCK_MAIN);
    }

    // Takes the handler's requests (each the target's pid) and handles the
    // target for each; how many there were.
    long handle_requests()
    {
        std::vector<qmb_mesg*> asked = drux_test_take_received(handler);
        for (qmb_mesg* m : asked) {
            EXPECT_EQ(qrts_msg_term(m), target->id);
            qrts_free_message(m);
            Term res;
            do {
                handler->reds_left = 4000;
            } while ((res = call(target->id)) == am_more);
            EXPECT_EQ(res, am_ok);
        }
        return (long)asked.size();
    }

    void expect_all_handled()
    {
        EXPECT_FALSE(qrts_proc_read_state(target) & QRTS_PSFLG_SIG_IN_Q_MASK);
        EXPECT_TRUE(drux_test_take_received(target).empty());
    }

    // A sender thread sends `rounds` exit signals to the target while this
    // thread, as the handler, takes the requests as they come, from the
    // moment `burst` signals have been sent until the sender is done and no
    // request is left; the requests taken.
    long race_sender(int rounds, int burst)
    {
        process* sender = drux_test_spawn_receiver(QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING, 64);
        std::atomic<int> sent{0};
        std::thread sending([&] {
            for (int i = 0; i < rounds; i++) {
                send_exit(sender);
                // Release: the signal and its request, if any, come before
                // the count.
                sent.store(i + 1, std::memory_order_release);
            }
        });
        // Acquire: the burst and its requests are queued.
        while (sent.load(std::memory_order_acquire) < burst)
            std::this_thread::yield();
        long requests = 0;
        for (;;) {
            // Read before the take: every request of a send counted by then
            // is in the handler's queue.
            bool done = sent.load(std::memory_order_acquire) == rounds;
            long taken = handle_requests();
            requests += taken;
            if (done && taken == 0)
                break;
            std::this_thread::yield();
        }
        sending.join();
        drux_test_unspawn_receiver(sender);
        return requests;
    }

    process* handler = nullptr;
    process* target = nullptr;
};

TEST_F(DirtySignalsTest, OnlyHandlersMayCall)
{
    EXPECT_EQ(call(target->id), THE_NON_VALUE);
    EXPECT_EQ(handler->fail_reason, QRTS_FREASON_NOTSUP);
}

TEST_F(DirtySignalsTest, Answers)
{
    qrts_dirty_process_signal_handler = handler;
    process* gone = drux_test_spawn(DIRTY);
    Term dead = gone->id;
    drux_test_unspawn(gone);

    EXPECT_EQ(call(make_internal_port_data(1)), am_false);
    EXPECT_EQ(call(am_undefined), am_false);
    EXPECT_EQ(call(dead), am_noproc);
    EXPECT_EQ(call(handler->id), am_normal) << "a process that runs handles its own signals";
    EXPECT_EQ(call(target->id), am_ok) << "nothing to handle";

    // A message waits: handled here, and found in the message queue.
    Uint32 locks = 0;
    qrts_proc_lock(handler, QRTS_PROC_LOCK_MAIN);
    qrts_send_message(handler, target, &locks, am_ok);
    qrts_proc_unlock(handler, QRTS_PROC_LOCK_MAIN);
    ASSERT_TRUE(qrts_proc_read_state(target) & QRTS_PSFLG_MSG_SIG_IN_Q);
    // The handler was asked to come: the target's pid is its message.
    std::vector<qmb_mesg*> asked = drux_test_take_received(handler);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(qrts_msg_term(asked[0]), target->id);
    qrts_free_message(asked[0]);

    // While the dirty scheduler holds the main lock: more, come back.
    qrts_proc_lock(target, QRTS_PROC_LOCK_MAIN);
    EXPECT_EQ(call(target->id), am_more);
    // While another party handles them: busy.
    target->priv_queues.sigq_flags |= QRTS_SIGQ_HANDLING;
    qrts_proc_unlock(target, QRTS_PROC_LOCK_MAIN);
    EXPECT_EQ(call(target->id), am_busy);
    target->priv_queues.sigq_flags &= ~QRTS_SIGQ_HANDLING;

    EXPECT_EQ(call(target->id), am_ok);
    EXPECT_EQ(qrts_proc_raw_lock_flags(target), 0u);
    EXPECT_FALSE(qrts_proc_read_state(target) & (QRTS_PSFLG_MSG_SIG_IN_Q | QRTS_PSFLG_SIG_Q));
    std::vector<qmb_mesg*> got = drux_test_take_received(target);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(qrts_msg_term(got[0]), am_ok);
    qrts_free_message(got[0]);
}

// Every signal that reaches a process running dirty brings its handler,
// also one that comes after the handler took an earlier signal: the process
// still asks for system work then (it cannot be scheduled for it while the
// call runs), so that request must not be taken as someone being on the
// way. Each row sends one signal that leaves the target alive.
TEST_F(DirtySignalsTest, EachLaterSignalAsksTheHandlerAgain)
{
    qrts_dirty_process_signal_handler = handler;
    struct Row {
        const char* name;
        void (*send)(process* from, Term to);
    } rows[] = {
        {"exit normal", [](process* s, Term to) { qrts_proc_sig_send_exit(s, s->id, to, am_normal, NIL, 0, 0); }},
        {"demonitor",
         [](process* s, Term to) {
             Term ref[REF_THING_SIZE];
             QrtsMonitorData* md = qrts_monitor_create(QRTS_MON_TYPE_PROCESS, qrts_make_ref_in_buffer(ref), s->id,
                                                       to, NIL, 0);
             qrts_monitor_release(&md->target);
             qrts_proc_sig_send_demonitor(s, s->id, 0, &md->origin);
         }},
        {"exit normal again",
         [](process* s, Term to) { qrts_proc_sig_send_exit(s, s->id, to, am_normal, NIL, 0, 0); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        qrts_proc_lock(handler, QRTS_PROC_LOCK_MAIN);
        r.send(handler, target->id);
        qrts_proc_unlock(handler, QRTS_PROC_LOCK_MAIN);
        std::vector<qmb_mesg*> asked = drux_test_take_received(handler);
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(qrts_msg_term(asked[0]), target->id);
        qrts_free_message(asked[0]);
        EXPECT_EQ(call(target->id), am_ok);
        EXPECT_FALSE(qrts_proc_read_state(target) & (QRTS_PSFLG_NMSG_SIG_IN_Q | QRTS_PSFLG_SIG_Q));
    }
    // Handled while the call ran, the signals left the request standing.
    EXPECT_TRUE(qrts_proc_read_state(target) & QRTS_PSFLG_ACTIVE_SYS);
    EXPECT_TRUE(drux_test_take_received(target).empty());
}

// A sender thread sends signals to the target that runs dirty while the
// test's thread is its handler, taking each request as it comes: once the
// sender is done and no request is left, every signal has been handled.
TEST_F(DirtySignalsTest, SignalsRacingTheHandlerAreAllHandled)
{
    qrts_dirty_process_signal_handler = handler;
    EXPECT_GE(race_sender(2000, 0), 1);
    expect_all_handled();
}

// A request the handler has not taken yet serves every signal queued
// meanwhile, and once it is taken the next signal asks again, also while a
// sender races the handler: a first burst is sent before the handler takes
// anything, so the signals bring fewer requests than there are signals, and
// every one of them is handled.
TEST_F(DirtySignalsTest, SignalsQueuedBeforeTheRequestIsTakenShareIt)
{
    qrts_dirty_process_signal_handler = handler;
    process* sender = drux_test_spawn_receiver(QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING, 64);
    // Three signals, one request; taken, the next signal asks again.
    for (int i = 0; i < 3; i++)
        send_exit(sender);
    EXPECT_EQ(handle_requests(), 1);
    expect_all_handled();
    send_exit(sender);
    EXPECT_EQ(handle_requests(), 1);
    expect_all_handled();
    drux_test_unspawn_receiver(sender);

    const int rounds = 2000, burst = 10;
    long requests = race_sender(rounds, burst);
    EXPECT_GE(requests, 1);
    EXPECT_LE(requests, rounds - burst + 1) << "the burst shares one request";
    expect_all_handled();
}

// A scheduler thread that schedules the target in while a handler's
// handling is under way waits without the main lock until the handler ends
// the handling, then goes on with the lock.
TEST_F(DirtySignalsTest, SchedulingInWaitsForTheHandler)
{
    QrtsSigPrivQueues* q = &target->priv_queues;
    q->sigq_flags |= QRTS_SIGQ_HANDLING;
    std::thread scheduler([&] {
        qrts_proc_lock(target, QRTS_PROC_LOCK_MAIN);
        qrts_proc_sig_do_wait_dirty_handle_signals__(target);
        EXPECT_EQ(q->sigq_flags & (QRTS_SIGQ_HANDLING | QRTS_SIGQ_WAIT_HANDLING), 0u);
        EXPECT_EQ(qrts_psd_get(target, QRTS_PSD_DIRTY_SCHED_WAIT), nullptr);
        qrts_proc_unlock(target, QRTS_PROC_LOCK_MAIN);
    });
    // The handler's side: once the waiter is there, end the handling.
    for (;;) {
        qrts_proc_lock(target, QRTS_PROC_LOCK_MAIN);
        if (q->sigq_flags & QRTS_SIGQ_WAIT_HANDLING)
            break;
        qrts_proc_unlock(target, QRTS_PROC_LOCK_MAIN);
        std::this_thread::yield();
    }
    EXPECT_NE(qrts_psd_get(target, QRTS_PSD_DIRTY_SCHED_WAIT), nullptr);
    qrts_proc_sig_end_handling(target);
    EXPECT_EQ(q->sigq_flags & QRTS_SIGQ_HANDLING, 0u);
    EXPECT_TRUE(q->sigq_flags & QRTS_SIGQ_WAIT_HANDLING) << "the waiter clears it";
    qrts_proc_unlock(target, QRTS_PROC_LOCK_MAIN);
    scheduler.join();

    // Without a waiter the end of a handling clears both flags.
    qrts_proc_lock(target, QRTS_PROC_LOCK_MAIN);
    q->sigq_flags |= QRTS_SIGQ_HANDLING;
    qrts_proc_sig_end_handling(target);
    EXPECT_EQ(q->sigq_flags & (QRTS_SIGQ_HANDLING | QRTS_SIGQ_WAIT_HANDLING), 0u);
    qrts_proc_unlock(target, QRTS_PROC_LOCK_MAIN);
}

}  // namespace

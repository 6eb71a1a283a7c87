// Thread progress: values and their order, confirmation and leading with
// managed and unmanaged threads, wake-up requests, unmanaged delays,
// blocking the system, the registration errors, and a soak run in which
// memory is really freed after thread progress while the system is blocked
// and unblocked all the time.
//
// Thread progress is sized once per process, so every scenario with threads
// runs in a child process of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include "drux/thr/qrts_thr_progress.h"
#include "tests/support/live_blocks.h"
#include "tests/support/thr_progress_support.h"
#include "threads/include/internal/qrts_misc_utils.h"

namespace {

const QrtsThrPrgrVal MAX_VAL = QRTS_THR_PRGR_WAITING - 1;  // 0xFFFFFFFFFFFFFFFE

TEST(ThrProgressValues, StepsSkipWaiting)
{
    EXPECT_EQ(qrts_thr_progress_val_inc(0), 1u);
    EXPECT_EQ(qrts_thr_progress_val_inc(MAX_VAL - 1), MAX_VAL);
    EXPECT_EQ(qrts_thr_progress_val_inc(MAX_VAL), 0u);
}

TEST(ThrProgressValues, ReachedInWrapAroundOrder)
{
    struct {
        QrtsThrPrgrVal value, current;
        int reached;
    } cases[] = {
        {5, 5, 1},
        {4, 5, 1},
        {6, 5, 0},
        {0x7FFFFFFFFFFFFFFF, 0x8000000000000000, 1},  // top bits differ, value below
        {0x8000000000000000, 0x7FFFFFFFFFFFFFFF, 0},
        {0, MAX_VAL, 1},
        {MAX_VAL, 0, 1},                              // the previous turn
        {0xC000000000000001, 0x3FFFFFFFFFFFFFFF, 1},
        {0xC000000000000000, 0, 0},                   // not above the last quarter's start
        {MAX_VAL, 0x4000000000000000, 0},             // current not in the first quarter
        {0xFFFFFFFFFFFFFFF0, 0xFFFFFFFFFFFFFFF1, 1},
        {0xFFFFFFFFFFFFFFF1, 0xFFFFFFFFFFFFFFF0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qrts_thr_progress_has_reached_this(c.value, c.current), c.reached)
            << std::hex << c.value << " at " << c.current;
}

TEST(ThrProgressValues, LaterValueIsTwoStepsAheadAcrossTheWrap)
{
    QrtsThrPrgrData managed = {};
    managed.is_managed = 1;
    struct {
        QrtsThrPrgrVal confirmed, later;
    } cases[] = {{0, 2}, {7, 9}, {MAX_VAL - 1, 0}, {MAX_VAL, 1}};
    for (const auto& c : cases) {
        managed.confirmed = c.confirmed;
        EXPECT_EQ(qrts_thr_progress_later(&managed), c.later) << std::hex << c.confirmed;
    }
}

TEST(ThrProgress, OneManagedThreadLeadsAlone)
{
    drux_test_in_own_process([] {
        qrts_thr_progress_init(0, 1, 0);
        DruxTestSleeper s;
        QrtsThrPrgrCallbacks cb = s.callbacks();
        // The only managed thread: registration completes at once.
        QrtsThrPrgrData* tpd = qrts_thr_progress_register_managed_thread(nullptr, &cb, 1, 0);
        EXPECT_EQ(tpd->id, 0);
        EXPECT_EQ(qrts_thr_progress_data(), tpd);
        EXPECT_EQ(s.finalized.load(), 1);

        // It leads whenever active, and every leader update is one step.
        QrtsThrPrgrVal v0 = qrts_thr_progress_current();
        for (QrtsThrPrgrVal i = 1; i <= 5; i++) {
            EXPECT_TRUE(qrts_thr_progress_update(tpd));
            EXPECT_TRUE(qrts_thr_progress_leader_update(tpd));
            EXPECT_EQ(qrts_thr_progress_current(), v0 + i);
        }

        // A value already reached wakes at once; one at the thread's own
        // confirmed value moves to the next; a repeated request counts once.
        QrtsThrPrgrVal now = qrts_thr_progress_current();
        ASSERT_EQ(tpd->confirmed, now + 1);
        long w = s.wakeups;
        qrts_thr_progress_wakeup(tpd, now);
        EXPECT_EQ(s.wakeups, w + 1);
        qrts_thr_progress_wakeup(tpd, now + 1);
        QrtsThrPrgrVal later = qrts_thr_progress_later(tpd);
        EXPECT_EQ(later, now + 3);
        qrts_thr_progress_wakeup(tpd, later);
        qrts_thr_progress_wakeup(tpd, later);
        long expected[] = {w + 1, w + 2, w + 3, w + 3};  // at now + 1 .. now + 4
        for (long e : expected) {
            qrts_thr_progress_leader_update(tpd);
            EXPECT_EQ(s.wakeups, e) << "at " << qrts_thr_progress_current();
        }

        // The debug print shows the value and the confirmations.
        testing::internal::CaptureStderr();
        qrts_thr_progress_dbg_print_state();
        std::string running = testing::internal::GetCapturedStderr();
        EXPECT_EQ(running, "--- thread progress ---\ncurrent=" + std::to_string(now + 4) + "\n  id=0, current=" +
                               std::to_string(now + 5) + "\n-----------------------\n");
        EXPECT_EQ(qrts_thr_progress_active(tpd, 0), 0);  // gives the post up
        qrts_thr_progress_prepare_wait(tpd);
        testing::internal::CaptureStderr();
        qrts_thr_progress_dbg_print_state();
        EXPECT_NE(testing::internal::GetCapturedStderr().find("  id=0, current=WAITING\n"), std::string::npos);
    });
}

// A leader that leaves passes out asks whether one is wanted: from a
// wake-up request until a pass has served every request, and while a block
// waits for it to stop.
TEST(ThrProgress, PassWantedForWakeupsAndBlocks)
{
    drux_test_in_own_process([] {
        qrts_thr_progress_init(0, 1, 0);
        DruxTestSleeper s;
        QrtsThrPrgrCallbacks cb = s.callbacks();
        QrtsThrPrgrData* tpd = qrts_thr_progress_register_managed_thread(nullptr, &cb, 1, 0);
        ASSERT_TRUE(qrts_thr_progress_update(tpd));
        qrts_thr_progress_leader_update(tpd);
        EXPECT_FALSE(qrts_thr_progress_pass_wanted());

        QrtsThrPrgrVal later = qrts_thr_progress_later(tpd);
        qrts_thr_progress_wakeup(tpd, later);
        long w = s.wakeups;
        for (int step = 0; !qrts_thr_progress_has_reached(later); step++) {
            EXPECT_TRUE(qrts_thr_progress_pass_wanted()) << step;
            qrts_thr_progress_leader_update(tpd);
        }
        EXPECT_EQ(s.wakeups, w + 1);
        EXPECT_FALSE(qrts_thr_progress_pass_wanted());

        // The leader stops at the pass the block asked for.
        std::atomic<int> phase{0};
        DruxTestActor blocker;
        blocker.post([&] {
            qrts_thr_progress_block();
            phase = 1;
            qrts_thr_progress_unblock();
        });
        while (!qrts_thr_progress_pass_wanted())
            std::this_thread::yield();
        EXPECT_EQ(phase.load(), 0);
        qrts_thr_progress_leader_update(tpd);
        blocker.wait();
        EXPECT_EQ(phase.load(), 1);
        EXPECT_FALSE(qrts_thr_progress_pass_wanted());
    });
}

// Three managed threads (a leads) and two unmanaged ones, stepped by hand.
struct World {
    DruxTestActor mgd[3];
    DruxTestActor umgd[2];

    World(int managed = 3, int unmanaged = 2)
    {
        qrts_thr_progress_init(0, managed, unmanaged);
        for (int i = 0; i < 3; i++)
            mgd[i].post_register_managed(i == 0);
        for (int i = 0; i < 3; i++)
            mgd[i].wait();
        for (int i = 0; i < unmanaged; i++)
            umgd[i].register_unmanaged();
        // Registration's own wake-ups are not what the scenarios count.
        for (DruxTestActor& a : mgd)
            a.sleeper.wakeups = 0;
    }

    void confirm(int i)
    {
        mgd[i].run([this, i] { drux_test_confirm(mgd[i].tpd); });
    }
};

TEST(ThrProgress, LaterValueWaitsForEveryManagedThread)
{
    drux_test_in_own_process([] {
        World w;
        EXPECT_EQ(w.mgd[0].tpd->id, 0);
        EXPECT_EQ(w.mgd[1].tpd->id + w.mgd[2].tpd->id, 3);

        QrtsThrPrgrVal later = 0;
        w.mgd[0].run([&] {
            drux_test_confirm(w.mgd[0].tpd);  // takes the leader post
            later = qrts_thr_progress_later(w.mgd[0].tpd);
        });
        ASSERT_TRUE(w.mgd[0].tpd->leader);
        ASSERT_EQ(later, 3u);
        w.umgd[0].run([&] { qrts_thr_progress_wakeup(w.umgd[0].tpd, later); });

        for (QrtsThrPrgrVal v = 1; v <= later; v++) {
            w.confirm(0);
            w.confirm(0);
            EXPECT_EQ(qrts_thr_progress_current(), v - 1) << "nobody else has confirmed";
            w.confirm(1);
            w.confirm(0);
            EXPECT_EQ(qrts_thr_progress_current(), v - 1) << "one thread has not confirmed";
            EXPECT_FALSE(qrts_thr_progress_has_reached(later));
            w.confirm(2);
            if (v == 2) {
                // An unmanaged delay that began before the step holds it.
                QrtsThrPrgrDelayHandle h = QRTS_THR_PRGR_DHANDLE_MANAGED;
                w.umgd[1].run([&] { h = qrts_thr_progress_unmanaged_delay(); });
                EXPECT_NE(h, QRTS_THR_PRGR_DHANDLE_MANAGED);
                w.confirm(0);
                w.confirm(0);
                EXPECT_EQ(qrts_thr_progress_current(), v - 1) << "the delay holds the step";
                w.umgd[1].run([&] { qrts_thr_progress_unmanaged_continue(h); });
            }
            EXPECT_EQ(w.umgd[0].sleeper.wakeups, 0);
            w.confirm(0);
            EXPECT_EQ(qrts_thr_progress_current(), v);
        }
        EXPECT_TRUE(qrts_thr_progress_has_reached(later));
        EXPECT_EQ(w.umgd[0].sleeper.wakeups, 1);

        // Further steps wake nobody again.
        for (int round = 0; round < 6; round++)
            for (int i : {1, 2, 0})
                w.confirm(i);
        EXPECT_EQ(qrts_thr_progress_current(), later + 6);
        EXPECT_EQ(w.umgd[0].sleeper.wakeups, 1);
        for (DruxTestActor& a : w.mgd)
            EXPECT_EQ(a.sleeper.wakeups, 0);
    });
}

TEST(ThrProgress, WakeupsComeOnceAtTheirValue)
{
    drux_test_in_own_process([] {
        World w;
        QrtsThrPrgrVal at[3];
        for (int i = 0; i < 3; i++)
            w.mgd[i].run([&, i] {
                drux_test_confirm(w.mgd[i].tpd);
                at[i] = qrts_thr_progress_later(w.mgd[i].tpd);
                qrts_thr_progress_wakeup(w.mgd[i].tpd, at[i]);
                qrts_thr_progress_wakeup(w.mgd[i].tpd, at[i]);
            });
        QrtsThrPrgrVal um_at = 0;
        for (DruxTestActor& u : w.umgd)
            u.run([&] {
                um_at = qrts_thr_progress_later(nullptr);
                qrts_thr_progress_wakeup(u.tpd, um_at);
                qrts_thr_progress_wakeup(u.tpd, um_at);
            });
        for (int round = 0; round < 8; round++) {
            for (int i : {2, 1, 0})
                w.confirm(i);
            QrtsThrPrgrVal now = qrts_thr_progress_current();
            for (int i = 0; i < 3; i++)
                EXPECT_EQ(w.mgd[i].sleeper.wakeups, qrts_thr_progress_has_reached_this(at[i], now) ? 1 : 0)
                    << "thread " << i << " at " << now;
            for (DruxTestActor& u : w.umgd)
                EXPECT_EQ(u.sleeper.wakeups, qrts_thr_progress_has_reached_this(um_at, now) ? 1 : 0);
        }
    });
}

TEST(ThrProgress, DrainedDelayHandsTheStepToManagedThreadOne)
{
    drux_test_in_own_process([] {
        World w(3, 1);
        int one = w.mgd[1].tpd->id == 1 ? 1 : 2;  // the actor with managed id 1
        int two = 3 - one;
        for (int i : {0, 1, 2})
            w.confirm(i);  // 0 leads, and everyone has confirmed 1
        QrtsThrPrgrDelayHandle h = QRTS_THR_PRGR_DHANDLE_MANAGED;
        w.umgd[0].run([&] { h = qrts_thr_progress_unmanaged_delay(); });
        w.mgd[0].run([&] {
            drux_test_confirm(w.mgd[0].tpd);  // waits for the delay
            qrts_thr_progress_wakeup(w.mgd[0].tpd, qrts_thr_progress_later(w.mgd[0].tpd));
        });
        EXPECT_EQ(qrts_thr_progress_current(), 0u);
        for (int i : {1, 2})
            w.mgd[i].run([&, i] { EXPECT_EQ(qrts_thr_progress_active(w.mgd[i].tpd, 0), 0); });
        // The leader turns inactive while the step waits for the delay.
        w.mgd[0].run([&] { EXPECT_EQ(qrts_thr_progress_active(w.mgd[0].tpd, 0), 0); });
        EXPECT_EQ(w.mgd[one].sleeper.wakeups, 0);

        w.umgd[0].run([&] { qrts_thr_progress_unmanaged_continue(h); });
        EXPECT_EQ(w.mgd[one].sleeper.wakeups, 1) << "nobody was left to finish the step";
        for (int i : {0, two})
            EXPECT_EQ(w.mgd[i].sleeper.wakeups, 0);
        // The woken thread takes the post and finishes the step.
        w.confirm(one);
        EXPECT_EQ(qrts_thr_progress_current(), 1u);
    });
}

TEST(ThrProgress, UnregisteredThreadGetsNoCallback)
{
    drux_test_in_own_process([] {
        World w(3, 2);
        // Each unmanaged thread asks for a wake-up; one of them unregisters
        // before the value comes, and its sleeper must see nothing.
        QrtsThrPrgrVal at = 0;
        for (DruxTestActor& u : w.umgd)
            u.run([&] {
                at = qrts_thr_progress_later(nullptr);
                qrts_thr_progress_wakeup(u.tpd, at);
            });
        w.umgd[1].run([] {
            qrts_thr_progress_unregister_unmanaged_thread();
            EXPECT_EQ(qrts_thr_progress_data(), nullptr);
        });
        while (!qrts_thr_progress_has_reached(at + 2))
            for (int i : {0, 1, 2})
                w.confirm(i);
        EXPECT_EQ(w.umgd[0].sleeper.wakeups, 1);
        EXPECT_EQ(w.umgd[1].sleeper.wakeups, 0);
    });
}

// Managed threads that confirm in a loop until stopped.
struct Running {
    World& w;
    std::atomic<bool> stop{false};
    std::atomic<long> rounds[3] = {};

    explicit Running(World& world) : w(world)
    {
        for (int i = 0; i < 3; i++)
            w.mgd[i].post([this, i] {
                while (!stop.load()) {
                    drux_test_confirm(w.mgd[i].tpd);
                    rounds[i]++;
                }
                drux_test_leave(w.mgd[i].tpd);
            });
    }

    ~Running()
    {
        stop = true;
        for (DruxTestActor& a : w.mgd)
            a.wait();
    }

    void snapshot(long* r)
    {
        for (int i = 0; i < 3; i++)
            r[i] = rounds[i].load();
    }

    // Until every thread has gone round again and the value has moved.
    void until_running()
    {
        long r[3];
        snapshot(r);
        QrtsThrPrgrVal v = qrts_thr_progress_current();
        for (int i = 0; i < 3; i++)
            while (rounds[i].load() <= r[i] + 2)
                std::this_thread::yield();
        while (!qrts_thr_progress_has_reached(v + 3))
            std::this_thread::yield();
    }
};

// Every managed thread stops in the block: each goes to sleep there (the
// loop it runs sleeps nowhere else) and no thread, the leader included, goes
// round again while the block lasts.
void expect_frozen(Running& run, const char* what)
{
    QrtsThrPrgrVal v = qrts_thr_progress_current();
    for (DruxTestActor& a : run.w.mgd)
        while (qthr_atomic32_read_acqb(&a.sleeper.event.state) != QTHR_EVENT_OFF_WAITER)
            std::this_thread::yield();
    long before[3], after[3];
    run.snapshot(before);
    for (int i = 0; i < 1000; i++)
        std::this_thread::yield();
    run.snapshot(after);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(after[i], before[i]) << "thread " << i << " ran while " << what;
    EXPECT_EQ(qrts_thr_progress_current(), v) << what;
}

TEST(ThrProgress, BlockStopsManagedThreadsUntilUnblocked)
{
    drux_test_in_own_process([] {
        World w;
        Running run(w);
        run.until_running();

        long woken[3];
        for (int i = 0; i < 3; i++)
            woken[i] = w.mgd[i].sleeper.wakeups;
        EXPECT_FALSE(qrts_thr_progress_is_blocking());
        qrts_thr_progress_block();  // this thread is not registered
        EXPECT_TRUE(qrts_thr_progress_is_blocking());
        expect_frozen(run, "blocked");

        // Blocks nest: only the outermost unblock lets them go.
        qrts_thr_progress_block();
        qrts_thr_progress_unblock();
        EXPECT_TRUE(qrts_thr_progress_is_blocking());
        expect_frozen(run, "still blocked");

        // A second blocker waits for the first to unblock.
        std::atomic<int> other_phase{0};
        DruxTestActor other;
        other.post([&] {
            other_phase = 1;
            qrts_thr_progress_block();
            other_phase = 2;
            qrts_thr_progress_unblock();
            other_phase = 3;
        });
        while (other_phase.load() == 0)
            std::this_thread::yield();
        for (int i = 0; i < 1000; i++)
            std::this_thread::yield();
        EXPECT_EQ(other_phase.load(), 1);

        qrts_thr_progress_unblock();
        EXPECT_FALSE(qrts_thr_progress_is_blocking());
        EXPECT_EQ(qrts_thr_progress_data(), nullptr) << "the temporary record is gone";
        other.wait();
        EXPECT_EQ(other_phase.load(), 3);
        run.until_running();
        // Each stopped thread was woken through its callback once per block
        // that stopped it: this thread's and the other blocker's.
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(w.mgd[i].sleeper.wakeups, woken[i] + 2) << "thread " << i;
    });
}

TEST(ThrProgress, ManagedThreadBlocksTheOthers)
{
    drux_test_in_own_process([] {
        World w;
        std::atomic<bool> stop{false};
        std::atomic<long> rounds[3] = {};
        std::atomic<long> ran_while_blocked{0};
        std::atomic<int> blocks{0};
        for (int i = 0; i < 3; i++)
            w.mgd[i].post([&, i] {
                QrtsThrPrgrData* tpd = w.mgd[i].tpd;
                while (!stop.load()) {
                    drux_test_confirm(tpd);
                    rounds[i]++;
                    if (i == 1 && rounds[i] % 64 == 0 && blocks < 20) {
                        qrts_thr_progress_block();
                        long r0 = rounds[0], r2 = rounds[2];
                        QrtsThrPrgrVal v = qrts_thr_progress_current();
                        for (int k = 0; k < 200; k++)
                            std::this_thread::yield();
                        if (rounds[0] != r0 || rounds[2] != r2 || qrts_thr_progress_current() != v)
                            ran_while_blocked++;
                        qrts_thr_progress_unblock();
                        blocks++;
                    }
                }
                drux_test_leave(tpd);
            });
        while (blocks.load() < 20)
            std::this_thread::yield();
        stop = true;
        for (DruxTestActor& a : w.mgd)
            a.wait();
        EXPECT_EQ(ran_while_blocked.load(), 0);
    });
}

// The last managed thread to go to sleep while wake-ups are pending and no
// thread is active wakes somebody to advance the value: itself, or managed
// thread 1 when it was registered as a hand-off waker (the poll threads).
TEST(ThrProgress, LastSleeperWakesItselfOrHandsOffToThreadOne)
{
    for (int hand_off : {0, 1}) {
        SCOPED_TRACE(hand_off ? "hand-off waker" : "ordinary thread");
        drux_test_in_own_process([hand_off] {
            // Managed ids: 0 asks for it; schedulers 1 and 2 get their numbers.
            qrts_thr_progress_init(2, 3, 0);
            QrtsSchedulerData sched[2] = {};
            DruxTestActor a[3];
            a[0].post_register_managed(1);
            a[1].post_register_scheduler(&sched[0], 1);
            a[2].post_register_scheduler(&sched[1], 2, hand_off);
            for (DruxTestActor& t : a)
                t.wait();
            for (int i = 0; i < 3; i++)
                ASSERT_EQ(a[i].tpd->id, i);

            // 0 leads and asks to be woken two steps on; then everybody turns
            // inactive, the leader last, and no step is under way.
            a[0].run([&] {
                drux_test_confirm(a[0].tpd);
                qrts_thr_progress_wakeup(a[0].tpd, qrts_thr_progress_later(a[0].tpd));
            });
            for (int i : {1, 2, 0})
                a[i].run([&, i] { EXPECT_EQ(qrts_thr_progress_active(a[i].tpd, 0), 0); });
            long woken[3];
            for (int i = 0; i < 3; i++)
                woken[i] = a[i].sleeper.wakeups;

            a[2].run([&] { qrts_thr_progress_prepare_wait(a[2].tpd); });
            EXPECT_EQ(a[1].sleeper.wakeups, woken[1] + (hand_off ? 1 : 0));
            EXPECT_EQ(a[2].sleeper.wakeups, woken[2] + (hand_off ? 0 : 1));
            EXPECT_EQ(a[0].sleeper.wakeups, woken[0]);
        });
    }
}

// The fatal-error path stops the system without waiting and allocates
// nothing: an unregistered thread blocks with a record in its own buffer and
// learns how many managed threads still run. The wait ends at its time limit
// while managed threads stay away from their safe points, and as soon as all
// have stopped once they come to them. The process ends blocked, as after a
// fatal error.
TEST(ThrProgress, FatalErrorBlockAndWait)
{
    drux_test_in_own_process([] {
        // Kept to the end: the threads stay stopped until the process ends.
        static World* w = new World;
        static QrtsThrPrgrData record;
        {
            DruxTestLiveBlocks temp_records({QRTS_ALC_T_TEMP_THR_PRGR_DATA});
            EXPECT_EQ(qrts_thr_progress_fatal_error_block(&record), 3) << "the actors sit between jobs";
            EXPECT_EQ(temp_records.allocated(), 0);
        }
        EXPECT_EQ(qrts_thr_progress_data(), &record);
        EXPECT_TRUE(record.is_temporary);
        EXPECT_TRUE(qrts_thr_progress_is_blocking());

        auto start = std::chrono::steady_clock::now();
        qrts_thr_progress_fatal_error_wait(300);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

        // Now they run into the block and stop there.
        static Running* run = new Running(*w);
        qrts_thr_progress_fatal_error_wait(600000);
        expect_frozen(*run, "stopped for a fatal error");
        EXPECT_EQ(qrts_thr_progress_data(), &record);
    });
}

TEST(ThrProgressDeath, RegistrationErrors)
{
    DruxTestSleeper s;
    QrtsThrPrgrCallbacks cb = s.callbacks();
    EXPECT_EXIT(
        {
            qrts_thr_progress_init(0, 1, 0);
            qrts_thr_progress_register_managed_thread(nullptr, &cb, 1, 0);
            qrts_thr_progress_register_managed_thread(nullptr, &cb, 1, 0);
        },
        testing::KilledBySignal(SIGABRT),
        "drux/qmb_thr_progress:[0-9]+:qrts_thr_progress_register_managed_thread\\(\\): Double register of thread\n");
    EXPECT_EXIT(
        {
            qrts_thr_progress_init(0, 1, 0);
            // Id 0 is kept for the thread that asks for it.
            qrts_thr_progress_register_managed_thread(nullptr, &cb, 0, 0);
        },
        testing::KilledBySignal(SIGABRT),
        "drux/qmb_thr_progress:609:qrts_thr_progress_register_managed_thread\\(\\): Too many managed registered "
        "threads\n");
    EXPECT_EXIT(
        {
            qrts_thr_progress_init(0, 1, 1);
            qrts_thr_progress_register_unmanaged_thread(&cb);
            DruxTestThread other([&] { qrts_thr_progress_register_unmanaged_thread(&cb); });
        },
        testing::KilledBySignal(SIGABRT),
        "drux/qmb_thr_progress:548:qrts_thr_progress_register_unmanaged_thread\\(\\): Too many unmanaged registered "
        "threads\n");
    EXPECT_EXIT(
        {
            qrts_thr_progress_init(0, 1, 1);
            qrts_thr_progress_register_unmanaged_thread(&cb);
            qrts_thr_progress_register_unmanaged_thread(&cb);
        },
        testing::KilledBySignal(SIGABRT),
        "drux/qmb_thr_progress:[0-9]+:qrts_thr_progress_register_unmanaged_thread\\(\\): Double register of thread\n");
}

// Objects replaced in a shared slot and freed after thread progress, while
// unmanaged threads read the slot under delays, managed threads read it
// between confirmations and sleep now and then, and the system is blocked
// all the time by an unregistered thread and by a managed one.
TEST(ThrProgressSoak, FreeAfterProgressWhileBlocking)
{
    drux_test_in_own_process([] {
        const Uint64 ALIVE = 0xA11CEA11CEA11CEull;
        struct Obj {
            std::atomic<Uint64> magic;
        };
        auto make = [&] {
            Obj* o = new Obj;
            o->magic.store(ALIVE, std::memory_order_relaxed);
            return o;
        };
        std::atomic<Obj*> slot{make()};
        std::atomic<long> bad_reads{0}, ran_while_blocked{0}, blocks{0}, freed{0};
        std::atomic<bool> stop{false};
        std::atomic<long> rounds[3] = {};
        auto read_slot = [&] {
            // Relaxed: the delay or the confirmation protocol orders it.
            if (slot.load(std::memory_order_acquire)->magic.load(std::memory_order_relaxed) != ALIVE)
                bad_reads++;
        };
        auto check_frozen = [&] {
            long r[3];
            for (int k = 0; k < 3; k++)
                r[k] = rounds[k];
            QrtsThrPrgrVal v = qrts_thr_progress_current();
            for (int k = 0; k < 50; k++)
                std::this_thread::yield();
            for (int k = 0; k < 3; k++)
                if (rounds[k] != r[k] && k != 2)
                    ran_while_blocked++;
            if (qrts_thr_progress_current() != v)
                ran_while_blocked++;
        };

        // What each managed thread unlinked and has not freed yet.
        std::vector<std::pair<Obj*, QrtsThrPrgrVal>> retired_by[3];

        World w;
        for (int i = 0; i < 3; i++)
            w.mgd[i].post([&, i] {
                QrtsThrPrgrData* tpd = w.mgd[i].tpd;
                std::vector<std::pair<Obj*, QrtsThrPrgrVal>>& retired = retired_by[i];
                Uint64 n = 0;
                while (!stop.load()) {
                    drux_test_confirm(tpd);
                    if (i != 2)
                        rounds[i]++;  // thread 2 blocks: its own rounds go on
                    read_slot();
                    if (++n % 4 == 0) {
                        Obj* old = slot.exchange(make());
                        retired.push_back({old, qrts_thr_progress_later(tpd)});
                    }
                    while (!retired.empty() && qrts_thr_progress_has_reached(retired.front().second)) {
                        retired.front().first->magic = 0;
                        delete retired.front().first;
                        retired.erase(retired.begin());
                        freed++;
                    }
                    if (n % 97 == 0) {
                        // Sleep in thread progress for a moment.
                        qrts_thr_progress_active(tpd, 0);
                        qrts_thr_progress_prepare_wait(tpd);
                        qthr_event_twait(&w.mgd[i].sleeper.event, 200000);
                        qrts_thr_progress_finalize_wait(tpd);
                        qrts_thr_progress_active(tpd, 1);
                    }
                    if (i == 2 && n % 251 == 0) {
                        qrts_thr_progress_block();
                        check_frozen();
                        qrts_thr_progress_unblock();
                        blocks++;
                    }
                }
                drux_test_leave(tpd);
            });
        for (DruxTestActor& u : w.umgd)
            u.post([&] {
                while (!stop.load()) {
                    QrtsThrPrgrDelayHandle h = qrts_thr_progress_unmanaged_delay();
                    read_slot();
                    read_slot();
                    qrts_thr_progress_unmanaged_continue(h);
                    // A reader that spun through whole time slices would
                    // take one for each yield of a blocker's check on a
                    // loaded machine: a block held for a tenth of a
                    // second, and the test thread's blocks waiting for
                    // several such in turn.
                    std::this_thread::yield();
                }
            });

        // Until there were enough blocks and frees to mean something,
        // however long a loaded machine takes. Between two blocks the value
        // moves on at least once, so the managed threads get to run.
        const long enough = 150;
        while (blocks.load() < enough || freed.load() < enough) {
            qrts_thr_progress_block();
            check_frozen();
            qrts_thr_progress_unblock();
            blocks++;
            QrtsThrPrgrVal next = qrts_thr_progress_val_inc(qrts_thr_progress_current());
            while (!qrts_thr_progress_has_reached(next))
                std::this_thread::yield();
        }
        stop = true;
        for (DruxTestActor& u : w.umgd)
            u.wait();
        for (DruxTestActor& a : w.mgd)
            a.wait();
        // Every reader has stopped.
        for (auto& retired : retired_by)
            for (auto& r : retired)
                delete r.first;
        delete slot.load();
        EXPECT_EQ(bad_reads.load(), 0);
        EXPECT_EQ(ran_while_blocked.load(), 0);
        EXPECT_GT(freed.load(), 100);
        EXPECT_GT(blocks.load(), 100);
    });
}

}  // namespace

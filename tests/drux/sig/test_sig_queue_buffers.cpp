// Outer-queue buffers: when they are installed (never for on-heap message
// data; at the contention counter's threshold), that buffered elements wait
// in their slot until the owner's fetch and arrive with correct counts,
// removal (after a period of little use, on the switch to on_heap) with
// nothing lost, and many senders at once through the slots.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "drux/proc/qrts_aux_work.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/sig/qrts_monitor_link.h"
#include "drux/sig/qrts_sig_queue_buffers.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/term/qrts_atom.h"
#include "tests/support/proc_support.h"
#include "tests/support/sig_support.h"
#include "tests/support/thread_init.h"

// Misc aux work and thread-progress later operations are recorded and run
// by the test (run_deferred) from its own thread.
static std::mutex deferred_mtx;
static std::vector<std::pair<void (*)(void*), void*>> deferred;

void qrts_schedule_misc_aux_work(int ix, void (*func)(void*), void* arg)
{
    std::lock_guard<std::mutex> g(deferred_mtx);
    deferred.emplace_back(func, arg);
}
void qrts_schedule_multi_misc_aux_work(int ignore_self, int min_no, int max_no, void (*func)(void*), void* arg)
{
    ADD_FAILURE() << "misc aux work on many schedulers";
}
void qrts_schedule_thr_prgr_later_op(void (*func)(void*), void* arg, QrtsThrPrgrLaterOp* lop)
{
    qrts_schedule_misc_aux_work(0, func, arg);
}
void qrts_schedule_thr_prgr_later_cleanup_op(void (*func)(void*), void* arg, QrtsThrPrgrLaterOp* lop, UWord size)
{
    qrts_schedule_misc_aux_work(0, func, arg);
}

namespace {

const Uint32 RUNNING_ACTIVE = QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING | QRTS_PRIORITY_NORMAL << 2;

void run_deferred()
{
    for (;;) {
        std::vector<std::pair<void (*)(void*), void*>> now;
        {
            std::lock_guard<std::mutex> g(deferred_mtx);
            now.swap(deferred);
        }
        if (now.empty())
            return;
        for (auto& [func, arg] : now)
            func(arg);
    }
}

struct SigQueueBuffersTest : testing::Test {
    static void SetUpTestSuite() { drux_test_init_process_table(); }

    static void send(process* rp, Sint n, Term from)
    {
        qmb_mesg* m = qrts_alloc_message_ref();
        qrts_queue_message(rp, 0, m, make_small(n), from);
    }

    static bool send_link(process* rp, Term from, Sint n)
    {
        QrtsLink* lnk = qrts_link_internal_create(QRTS_LINK_TYPE_PROCESS, make_small(n));
        lnk->node.signal_tag = qrts_proc_sig_make_tag(QRTS_SIG_OP_LINK, QRTS_LINK_TYPE_PROCESS, 0);
        bool ok = sig_enqueue(nullptr, from, rp->id, (QrtsSignal*)lnk, 0, QRTS_SIG_OP_LINK);
        if (!ok)
            qrts_link_release(lnk);
        return ok;
    }

    static bool has_buffers(process* p) { return qthr_atomic_read(&p->in_queue_buffers) != 0; }

    // One take of the received elements: messages as their numbers, link
    // signals as -1 - their number; checks that every signal counts the
    // messages just before it within the take.
    static std::vector<Sint> drain(process* rp)
    {
        std::vector<Sint> out;
        Sint msgs = 0;
        for (qmb_mesg* m : drux_test_take_received(rp)) {
            if (qrts_proc_sig_is_non_msg(m)) {
                EXPECT_EQ(qrts_proc_sig(m)->prev_msgs, msgs);
                msgs = 0;
                QrtsLink* lnk = (QrtsLink*)m;
                out.push_back(-1 - signed_val(lnk->node.other));
                qrts_link_release(lnk);
            } else {
                msgs++;
                out.push_back(signed_val(qrts_msg_term(m)));
                qrts_free_message(m);
            }
        }
        run_deferred();
        return out;
    }

    static void remove_buffers(process* p)
    {
        qrts_proc_lock(p, QRTS_PROC_LOCK_MSGQ);
        qrts_proc_sig_queue_flush_and_deinstall_buffers(p);
        qrts_proc_unlock(p, QRTS_PROC_LOCK_MSGQ);
        run_deferred();
        EXPECT_FALSE(has_buffers(p));
    }

    // Lets another thread send one message to rp while the lock is taken
    // here, so that its acquisition is contended.
    static void contended_send(process* rp, Sint n)
    {
        qrts_proc_lock(rp, QRTS_PROC_LOCK_MSGQ);
        DruxTestThread sender([rp, n] { send(rp, n, make_small(1)); });
        const Uint32 waiter = QRTS_PROC_LOCK_MSGQ << QRTS_PROC_LOCK_WAITER_SHIFT;
        while (!(qrts_proc_raw_lock_flags(rp) & waiter))
            std::this_thread::yield();
        qrts_proc_unlock(rp, QRTS_PROC_LOCK_MSGQ);
        sender.join();
    }
};

// On-heap message data never gets buffers, however contended its lock:
// neither by the counter nor when forced.
TEST_F(SigQueueBuffersTest, OnHeapNeverBuffers)
{
    process* rp = drux_test_spawn_receiver(RUNNING_ACTIVE, 0, QRTS_SIGQ_ON_HEAP);
    rp->inq_contention = 1000;
    contended_send(rp, 1);
    EXPECT_FALSE(has_buffers(rp));
    EXPECT_EQ(qrts_proc_sig_queue_force_buffers(rp), 0);
    EXPECT_FALSE(has_buffers(rp));
    EXPECT_EQ(drain(rp), (std::vector<Sint>{1}));
    drux_test_unspawn_receiver(rp);
}

// The counter: an uncontended acquisition lowers it (50 -> 49, no
// install); from 50 a contended one reaches 51 and that sender installs
// the buffers, which restarts the counter.
TEST_F(SigQueueBuffersTest, InstallsAtTheContentionThreshold)
{
    process* rp = drux_test_spawn_receiver(RUNNING_ACTIVE, 0, QRTS_SIGQ_OFF_HEAP);
    rp->inq_contention = QRTS_SIGQ_BUFFERS_INSTALL_CONTENTION - 1;
    send(rp, 1, make_small(1));
    EXPECT_EQ(rp->inq_contention, (Uint)QRTS_SIGQ_BUFFERS_INSTALL_CONTENTION - 2);
    EXPECT_FALSE(has_buffers(rp));

    rp->inq_contention = QRTS_SIGQ_BUFFERS_INSTALL_CONTENTION - 1;
    contended_send(rp, 2);
    EXPECT_TRUE(has_buffers(rp));
    EXPECT_EQ(rp->inq_contention, 0u);
    EXPECT_EQ(drain(rp), (std::vector<Sint>{1, 2}));
    remove_buffers(rp);
    drux_test_unspawn_receiver(rp);
}

// The owner's own fetches count as every acquisition of the lock does:
// down when the lock was free, up when it had to wait for it.
TEST_F(SigQueueBuffersTest, OwnerFetchesCountContention)
{
    process* rp = drux_test_spawn_receiver(RUNNING_ACTIVE, 0, QRTS_SIGQ_OFF_HEAP);
    rp->inq_contention = 5;
    qrts_proc_lock(rp, QRTS_PROC_LOCK_MAIN);
    qrts_proc_sig_fetch(rp);
    qrts_proc_unlock(rp, QRTS_PROC_LOCK_MAIN);
    EXPECT_EQ(rp->inq_contention, 4u);

    qrts_proc_lock(rp, QRTS_PROC_LOCK_MSGQ);
    DruxTestThread owner([rp] {
        qrts_proc_lock(rp, QRTS_PROC_LOCK_MAIN);
        qrts_proc_sig_fetch(rp);
        qrts_proc_unlock(rp, QRTS_PROC_LOCK_MAIN);
    });
    const Uint32 waiter = QRTS_PROC_LOCK_MSGQ << QRTS_PROC_LOCK_WAITER_SHIFT;
    while (!(qrts_proc_raw_lock_flags(rp) & waiter))
        std::this_thread::yield();
    qrts_proc_unlock(rp, QRTS_PROC_LOCK_MSGQ);
    owner.join();
    EXPECT_EQ(rp->inq_contention, 5u);
    drux_test_unspawn_receiver(rp);
}

// Buffered elements wait in their slots (the in-queue stays empty, the
// state shows them) and the fetch brings them in with consistent counts,
// each sender's in its order; a direct append flushes the slots first so it
// comes after what its sender buffered.
TEST_F(SigQueueBuffersTest, SlotsFlushIntoTheInQueue)
{
    process* rp = drux_test_spawn_receiver(RUNNING_ACTIVE, 0, QRTS_SIGQ_OFF_HEAP);
    ASSERT_EQ(qrts_proc_sig_queue_force_buffers(rp), 1);
    const Term a = make_small(1), b = make_small(2);
    send(rp, 10, a);
    send(rp, 20, b);
    ASSERT_TRUE(send_link(rp, a, 0));
    send(rp, 11, a);
    send(rp, 21, b);
    EXPECT_EQ(rp->in_queue.first, nullptr);
    Uint32 state = qrts_proc_read_state(rp);
    EXPECT_TRUE(state & QRTS_PSFLG_MSG_SIG_IN_Q);
    EXPECT_TRUE(state & QRTS_PSFLG_NMSG_SIG_IN_Q);

    std::vector<Sint> got = drain(rp);
    ASSERT_EQ(got.size(), 5u);
    std::vector<Sint> from_a, from_b;
    for (Sint v : got)
        (v == 20 || v == 21 ? from_b : from_a).push_back(v);
    EXPECT_EQ(from_a, (std::vector<Sint>{10, -1, 11}));
    EXPECT_EQ(from_b, (std::vector<Sint>{20, 21}));

    // The direct path (a sender holding the receiver's queue lock).
    send(rp, 12, a);
    qrts_proc_lock(rp, QRTS_PROC_LOCK_MSGQ);
    qmb_mesg* m = qrts_alloc_message_ref();
    qrts_queue_message(rp, QRTS_PROC_LOCK_MSGQ, m, make_small(13), a);
    qrts_proc_unlock(rp, QRTS_PROC_LOCK_MSGQ);
    EXPECT_EQ(drain(rp), (std::vector<Sint>{12, 13}));

    // Forced buffers stay however little they are used.
    qrts_proc_lock(rp, QRTS_PROC_LOCK_MAIN);
    for (int i = 0; i < 9000; i++)
        qrts_proc_sig_fetch(rp);
    qrts_proc_unlock(rp, QRTS_PROC_LOCK_MAIN);
    EXPECT_TRUE(has_buffers(rp));
    remove_buffers(rp);
    drux_test_unspawn_receiver(rp);
}

// Buffers installed by contention go after a period of 8192 flushes with
// fewer than 12288 enqueues; a later contended send installs them again.
TEST_F(SigQueueBuffersTest, LittleUseRemovesThem)
{
    process* rp = drux_test_spawn_receiver(RUNNING_ACTIVE, 0, QRTS_SIGQ_OFF_HEAP);
    rp->inq_contention = QRTS_SIGQ_BUFFERS_INSTALL_CONTENTION - 1;
    // The installing sender appends directly, flushing the slots once.
    contended_send(rp, 1);
    ASSERT_TRUE(has_buffers(rp));
    send(rp, 2, make_small(7));
    qrts_proc_lock(rp, QRTS_PROC_LOCK_MAIN);
    for (int i = 0; i < 8190; i++)
        qrts_proc_sig_fetch(rp);
    EXPECT_TRUE(has_buffers(rp));
    send(rp, 3, make_small(7));
    qrts_proc_sig_fetch(rp);
    qrts_proc_unlock(rp, QRTS_PROC_LOCK_MAIN);
    EXPECT_FALSE(has_buffers(rp));
    run_deferred();
    EXPECT_EQ(drain(rp), (std::vector<Sint>{1, 2, 3}));

    rp->inq_contention = QRTS_SIGQ_BUFFERS_INSTALL_CONTENTION - 1;
    contended_send(rp, 4);
    EXPECT_TRUE(has_buffers(rp));
    remove_buffers(rp);
    EXPECT_EQ(drain(rp), (std::vector<Sint>{4}));
    drux_test_unspawn_receiver(rp);
}

// Switching to on_heap while slots hold elements moves them into the
// in-queue before the buffers go; none is lost or reordered.
TEST_F(SigQueueBuffersTest, OnHeapSwitchKeepsBufferedElements)
{
    process* rp = drux_test_spawn_receiver(RUNNING_ACTIVE, 0, QRTS_SIGQ_OFF_HEAP);
    ASSERT_EQ(qrts_proc_sig_queue_force_buffers(rp), 1);
    for (Sint i = 0; i < 6; i++)
        send(rp, i, make_small(i % 3));
    ASSERT_TRUE(send_link(rp, make_small(0), 6));
    EXPECT_EQ(rp->in_queue.first, nullptr);
    qrts_proc_lock(rp, QRTS_PROC_LOCK_MAIN);
    EXPECT_EQ(qrts_change_message_queue_management(rp, am_on_heap), am_off_heap);
    qrts_proc_unlock(rp, QRTS_PROC_LOCK_MAIN);
    EXPECT_FALSE(has_buffers(rp));
    EXPECT_NE(rp->in_queue.first, nullptr);
    run_deferred();
    std::vector<Sint> got = drain(rp);
    std::vector<Sint> from0;
    for (Sint v : got)
        if (v == 0 || v == 3 || v == -7)
            from0.push_back(v);
    EXPECT_EQ(got.size(), 7u);
    EXPECT_EQ(from0, (std::vector<Sint>{0, 3, -7}));
    drux_test_unspawn_receiver(rp);
}

// Runs `senders` threads that each send per_sender elements to rp (every
// fifth a link signal) while this thread takes what arrives, calling
// progress with the count taken so far after each take: nothing lost, each
// sender's order kept, every signal's count right.
void race_senders_against_fetches(process* rp, int senders, int per_sender, const std::function<void(int)>& progress)
{
    std::vector<std::unique_ptr<DruxTestThread>> threads;
    for (int s = 0; s < senders; s++) {
        threads.push_back(std::make_unique<DruxTestThread>([rp, s, per_sender] {
            for (int i = 0; i < per_sender; i++) {
                Sint n = s * per_sender + i;
                if (i % 5 == 2)
                    ASSERT_TRUE(SigQueueBuffersTest::send_link(rp, make_small(s), n));
                else
                    SigQueueBuffersTest::send(rp, n, make_small(s));
            }
        }));
    }

    std::vector<int> next(senders, 0);
    int seen = 0;
    while (seen < senders * per_sender) {
        for (Sint v : SigQueueBuffersTest::drain(rp)) {
            Sint n = v < 0 ? -1 - v : v;
            int s = (int)(n / per_sender);
            ASSERT_LT(s, senders);
            EXPECT_EQ(n % per_sender, next[s]) << "sender " << s;
            EXPECT_EQ(v < 0, n % per_sender % 5 == 2);
            next[s] = (int)(n % per_sender) + 1;
            seen++;
        }
        progress(seen);
    }
    for (auto& t : threads)
        t->join();
    EXPECT_TRUE(SigQueueBuffersTest::drain(rp).empty());
    for (int s = 0; s < senders; s++)
        EXPECT_EQ(next[s], per_sender);
}

// Eight senders at once through the slots (some sharing one) while the
// owner fetches.
TEST_F(SigQueueBuffersTest, ConcurrentSendersThroughTheSlots)
{
    process* rp = drux_test_spawn_receiver(RUNNING_ACTIVE, 0, QRTS_SIGQ_OFF_HEAP);
    ASSERT_EQ(qrts_proc_sig_queue_force_buffers(rp), 1);
    race_senders_against_fetches(rp, 8, 4000, [](int) {});
    EXPECT_TRUE(has_buffers(rp));
    remove_buffers(rp);
    drux_test_unspawn_receiver(rp);
}

// Senders that start while the receiver has no buffers look for them
// without a lock; the owner installs them in the middle of the run, so that
// some senders still append to the in-queue while others fill the slots.
// The slots are flushed ahead of every later direct append.
TEST_F(SigQueueBuffersTest, BuffersInstalledWhileSendersRun)
{
    const int senders = 8, per_sender = 4000;
    process* rp = drux_test_spawn_receiver(RUNNING_ACTIVE, 0, QRTS_SIGQ_OFF_HEAP);
    ASSERT_FALSE(has_buffers(rp));
    bool installed = false;
    race_senders_against_fetches(rp, senders, per_sender, [&](int seen) {
        if (!installed && seen >= senders * per_sender / 4) {
            ASSERT_EQ(qrts_proc_sig_queue_force_buffers(rp), 1);
            installed = true;
        }
    });
    EXPECT_TRUE(installed);
    remove_buffers(rp);
    drux_test_unspawn_receiver(rp);
}

}  // namespace

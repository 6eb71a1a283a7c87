// Signal queues: the in-queue's counts and signal chain as messages and
// signals arrive, the fetch into the private queues, signals to exiting and
// freed processes, the scheduling a signal asks for, and many sender
// threads at once (nothing lost, per-sender order kept).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_run_queue.h"
#include "drux/sig/qrts_monitor_link.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/term/qrts_atom.h"
#include "tests/support/proc_support.h"
#include "tests/support/scheduler_support.h"
#include "tests/support/sig_support.h"
#include "tests/support/thread_init.h"

namespace {

const Uint32 RUNNING_ACTIVE = QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING | QRTS_PRIORITY_NORMAL << 2;

struct SignalQueueTest : testing::Test {
    static void SetUpTestSuite() { drux_test_init_process_table(); }

    static void send(process* rp, Sint n, Term from = am_system)
    {
        qmb_mesg* m = qrts_alloc_message_ref();
        qrts_queue_message(rp, 0, m, make_small(n), from);
    }

    // A link signal from `from`; the test frees it after taking it out.
    static bool send_link(process* rp, Term from)
    {
        QrtsLink* lnk = qrts_link_internal_create(QRTS_LINK_TYPE_PROCESS, from);
        lnk->node.signal_tag = qrts_proc_sig_make_tag(QRTS_SIG_OP_LINK, QRTS_LINK_TYPE_PROCESS, 0);
        bool ok = sig_enqueue(nullptr, from, rp->id, (QrtsSignal*)lnk, 0, QRTS_SIG_OP_LINK);
        if (!ok)
            qrts_link_release(lnk);
        return ok;
    }

    // The elements received, messages as their numbers and signals as -1;
    // signals are freed, messages too.
    static std::vector<Sint> drain(process* rp)
    {
        std::vector<Sint> out;
        for (qmb_mesg* m : drux_test_take_received(rp)) {
            if (qrts_proc_sig_is_non_msg(m)) {
                QrtsSignal* sig = qrts_proc_sig(m);
                if (qrts_proc_sig_op(sig->tag) == QRTS_SIG_OP_MONITOR) {
                    out.push_back(-2);
                    QrtsMonitor* target = (QrtsMonitor*)m;
                    qrts_monitor_release(&qrts_monitor_to_data(target)->origin);
                    qrts_monitor_release(target);
                    continue;
                }
                out.push_back(-1);
                qrts_link_release((QrtsLink*)m);
            } else {
                out.push_back(signed_val(qrts_msg_term(m)));
                qrts_free_message(m);
            }
        }
        return out;
    }
};

// Three messages, a link signal, two messages: the signal counts the three
// before it and the in-queue the two after; the fetch moves everything into
// the middle queue, where the signal waits to be handled.
TEST_F(SignalQueueTest, CountsAroundASignal)
{
    process* rp = drux_test_spawn_receiver(RUNNING_ACTIVE, 0);
    for (Sint i = 1; i <= 3; i++)
        send(rp, i);
    EXPECT_EQ(rp->in_queue.len, 3);
    EXPECT_EQ(rp->in_queue.nmsig_next, nullptr);
    EXPECT_TRUE(qrts_proc_read_state(rp) & QRTS_PSFLG_MSG_SIG_IN_Q);

    ASSERT_TRUE(send_link(rp, make_small(99)));
    for (Sint i = 4; i <= 5; i++)
        send(rp, i);
    QrtsSignal* sig = qrts_proc_sig(*rp->in_queue.nmsig_next);
    EXPECT_EQ(qrts_proc_sig_op(sig->tag), (Uint)QRTS_SIG_OP_LINK);
    EXPECT_EQ(sig->prev_msgs, 3);
    EXPECT_EQ(rp->in_queue.len, 2);
    EXPECT_EQ(rp->in_queue.nmsig_last, rp->in_queue.nmsig_next);
    Uint32 state = qrts_proc_read_state(rp);
    EXPECT_TRUE(state & QRTS_PSFLG_NMSG_SIG_IN_Q);
    // A signal asks for system work.
    EXPECT_TRUE(state & QRTS_PSFLG_ACTIVE_SYS);

    qrts_proc_lock(rp, QRTS_PROC_LOCK_MAIN);
    qrts_proc_sig_fetch(rp);
    qrts_proc_unlock(rp, QRTS_PROC_LOCK_MAIN);
    QrtsSigPrivQueues* q = &rp->priv_queues;
    EXPECT_EQ(q->middle_len, 2);
    EXPECT_EQ(q->msgq_first, nullptr);
    EXPECT_EQ(qrts_proc_sig(*q->middle_nmsig_next), sig);
    EXPECT_EQ(sig->prev_msgs, 3);
    state = qrts_proc_read_state(rp);
    EXPECT_TRUE(state & QRTS_PSFLG_SIG_Q);
    EXPECT_FALSE(state & (QRTS_PSFLG_MSG_SIG_IN_Q | QRTS_PSFLG_NMSG_SIG_IN_Q));
    EXPECT_EQ(rp->in_queue.first, nullptr);

    EXPECT_EQ(drain(rp), (std::vector<Sint>{1, 2, 3, -1, 4, 5}));
    drux_test_unspawn_receiver(rp);
}

// Fetches between arrivals: messages without signals go straight to the
// message queue; once the middle queue holds something, later messages
// queue behind it; a second signal chains behind the first with its own
// count.
TEST_F(SignalQueueTest, FetchJoinsTheMiddleQueue)
{
    process* rp = drux_test_spawn_receiver(RUNNING_ACTIVE, 0);
    auto fetch = [&] {
        qrts_proc_lock(rp, QRTS_PROC_LOCK_MAIN);
        qrts_proc_sig_fetch(rp);
        qrts_proc_unlock(rp, QRTS_PROC_LOCK_MAIN);
    };
    send(rp, 1);
    send(rp, 2);
    fetch();
    QrtsSigPrivQueues* q = &rp->priv_queues;
    EXPECT_EQ(q->msgq_len, 2);
    EXPECT_EQ(q->middle_first, nullptr);
    EXPECT_FALSE(qrts_proc_read_state(rp) & QRTS_PSFLG_SIG_Q);

    ASSERT_TRUE(send_link(rp, make_small(1)));
    send(rp, 3);
    fetch();
    send(rp, 4);
    ASSERT_TRUE(send_link(rp, make_small(2)));
    send(rp, 5);
    fetch();
    EXPECT_EQ(q->msgq_len, 2);
    // 3 and 4 precede the second signal; 5 follows it.
    QrtsSignal* first = qrts_proc_sig(*q->middle_nmsig_next);
    ASSERT_NE(first->next_nmsig, nullptr);
    QrtsSignal* second = qrts_proc_sig(*first->next_nmsig);
    EXPECT_EQ(first->prev_msgs, 0);
    EXPECT_EQ(second->prev_msgs, 2);
    EXPECT_EQ(second->next_nmsig, nullptr);
    EXPECT_EQ(qrts_proc_sig(*q->middle_nmsig_last), second);
    EXPECT_EQ(q->middle_len, 1);
    EXPECT_EQ(drain(rp), (std::vector<Sint>{-1, 3, 4, -1, 5, 1, 2}));
    drux_test_unspawn_receiver(rp);
}

// On a scheduler, a process monitor is held back until the next signal or
// message to the same process, which it then precedes; a monitor to
// another process sends the held one on.
TEST_F(SignalQueueTest, PendingMonitorGoesFirst)
{
    TestScheduler sched(1);
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    process* sender = drux_test_spawn_receiver(RUNNING_ACTIVE, 0);
    process* rp = drux_test_spawn_receiver(RUNNING_ACTIVE, 0);
    process* other = drux_test_spawn_receiver(RUNNING_ACTIVE, 0);
    auto monitor = [&](process* target) {
        QrtsMonitorData* md = qrts_monitor_create(QRTS_MON_TYPE_PROCESS, NIL, sender->id, target->id, NIL, 0);
        md->target.node.signal_tag = qrts_proc_sig_make_tag(QRTS_SIG_OP_MONITOR, QRTS_MON_TYPE_PROCESS, 0);
        EXPECT_TRUE(sig_enqueue(sender, sender->id, target->id, (QrtsSignal*)&md->target, 0, QRTS_SIG_OP_MONITOR));
        return (QrtsSignal*)&md->target;
    };

    send(rp, 1);
    QrtsSignal* held = monitor(rp);
    EXPECT_EQ(esdp->pending_signal.sig, held);
    EXPECT_EQ(esdp->pending_signal.to, rp->id);
    EXPECT_EQ(rp->in_queue.nmsig_next, nullptr);
    qmb_mesg* m = qrts_alloc_message_ref();
    qrts_msg_token(m) = NIL;
    qrts_queue_proc_message(sender, rp, 0, m, make_small(2));
    EXPECT_EQ(esdp->pending_signal.sig, nullptr);
    EXPECT_EQ(held->prev_msgs, 1);
    EXPECT_EQ(drain(rp), (std::vector<Sint>{1, -2, 2}));

    held = monitor(rp);
    QrtsSignal* second = monitor(other);
    EXPECT_EQ(esdp->pending_signal.sig, second);
    EXPECT_EQ(drain(rp), (std::vector<Sint>{-2}));
    qrts_proc_sig_send_pending(sender, esdp);
    EXPECT_EQ(drain(other), (std::vector<Sint>{-2}));
    EXPECT_EQ(esdp->pending_signal.sig, nullptr);

    drux_test_unspawn_receiver(other);
    drux_test_unspawn_receiver(rp);
    drux_test_unspawn_receiver(sender);
}

// An exiting process still gets signals (it answers them on its way out);
// a freed one refuses them; a pid that names nothing refuses them.
TEST_F(SignalQueueTest, ExitingAndFreedReceivers)
{
    process* rp = drux_test_spawn_receiver(RUNNING_ACTIVE | QRTS_PSFLG_EXITING, 0);
    send(rp, 1);
    EXPECT_TRUE(send_link(rp, make_small(1)));
    EXPECT_EQ(drain(rp), (std::vector<Sint>{-1}));

    qthr_atomic32_read_bor(&rp->state, (Sint32)QRTS_PSFLG_FREE);
    EXPECT_FALSE(send_link(rp, make_small(1)));
    qthr_atomic32_read_band(&rp->state, ~(Sint32)QRTS_PSFLG_FREE);
    Term pid = rp->id;
    drux_test_unspawn_receiver(rp);

    process gone;
    gone.id = pid;
    EXPECT_FALSE(send_link(&gone, make_small(1)));
}

// A message makes a waiting process runnable: it is queued on its run
// queue once, however many messages follow.
TEST_F(SignalQueueTest, MessageSchedulesAWaitingProcess)
{
    QrtsRunQueue* rq = qrts_schedid2runq(1);
    process* rp = drux_test_spawn(qrts_psflgs_all_prio(QRTS_PRIORITY_NORMAL), rq);
    rp->priv_queues.sigq_flags = QRTS_SIGQ_ON_HEAP;
    send(rp, 1);
    send(rp, 2);
    Uint32 state = qrts_proc_read_state(rp);
    EXPECT_TRUE(state & QRTS_PSFLG_ACTIVE);
    EXPECT_TRUE(state & QRTS_PSFLG_IN_RUNQ);
    qrts_runq_lock(rq);
    QrtsRunPrioQueue* q = &rq->procs[QRTS_PRIORITY_NORMAL];
    EXPECT_EQ(q->first, rp);
    EXPECT_EQ(q->last, rp);
    q->first = q->last = nullptr;
    qthr_atomic32_set(&rq->prio_info[QRTS_PRIORITY_NORMAL].len, 0);
    rq->len = 0;
    qthr_atomic32_read_band(&rq->flags, ~(Sint32)QRTS_RUNQ_FLGS_QMASK);
    qrts_runq_unlock(rq);
    qthr_atomic32_read_band(&rp->state, ~(Sint32)(QRTS_PSFLG_IN_RUNQ | QRTS_PSFLG_IN_PRQ_MASK));
    EXPECT_EQ(drain(rp), (std::vector<Sint>{1, 2}));
    drux_test_unspawn_receiver(rp);
}

// Sender threads enqueue messages and signals at once while the owner
// fetches: nothing is lost, each sender's elements arrive in the order it
// sent them, and every signal's count is the number of messages just
// before it.
TEST_F(SignalQueueTest, ConcurrentSendersKeepTheirOrder)
{
    const int senders = 4;
    const int per_sender = 3000;
    process* rp = drux_test_spawn_receiver(RUNNING_ACTIVE, 0);
    std::vector<std::unique_ptr<DruxTestThread>> threads;
    for (int s = 0; s < senders; s++) {
        threads.push_back(std::make_unique<DruxTestThread>([rp, s] {
            for (int i = 0; i < per_sender; i++) {
                if (i % 7 == 3)
                    ASSERT_TRUE(send_link(rp, make_small(s * per_sender + i)));
                else
                    send(rp, s * per_sender + i, make_small(s));
            }
        }));
    }

    std::vector<int> next(senders, 0);
    int seen = 0;
    Sint msgs_since_signal = 0;
    auto check = [&](Sint n) {
        int s = (int)(n / per_sender);
        ASSERT_LT(s, senders);
        EXPECT_EQ(n % per_sender, next[s]) << "sender " << s;
        next[s] = (int)(n % per_sender) + 1;
        seen++;
    };
    while (seen < senders * per_sender) {
        for (qmb_mesg* m : drux_test_take_received(rp)) {
            if (qrts_proc_sig_is_non_msg(m)) {
                QrtsLink* lnk = (QrtsLink*)m;
                // Each take is one fetched in-queue, whose counts start at
                // the take.
                EXPECT_EQ(qrts_proc_sig(m)->prev_msgs, msgs_since_signal);
                msgs_since_signal = 0;
                check(signed_val(lnk->node.other));
                qrts_link_release(lnk);
            } else {
                msgs_since_signal++;
                check(signed_val(qrts_msg_term(m)));
                qrts_free_message(m);
            }
        }
        msgs_since_signal = 0;
    }
    for (auto& t : threads)
        t->join();
    EXPECT_TRUE(drain(rp).empty());
    for (int s = 0; s < senders; s++)
        EXPECT_EQ(next[s], per_sender);
    drux_test_unspawn_receiver(rp);
}

}  // namespace

// Receive markers: planting into an empty message queue, retirement after
// five passes (and the block's release with the last marker), a marker
// that carries the save pointer, reuse when all eight are taken, fresh
// integer keys, and a marker planted behind unhandled signals.
#include <gtest/gtest.h>

#include "drux/sig/qrts_monitor_link.h"
#include "drux/sig/qrts_recv_marker.h"
#include "drux/sig/qrts_signal_handling.h"
#include "drux/term/qrts_atom.h"
#include "tests/support/proc_support.h"
#include "tests/support/sig_support.h"

namespace {

const Uint32 RUNNING_ACTIVE = QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING | QRTS_PRIORITY_NORMAL << 2;

struct RecvMarkerTest : testing::Test {
    static void SetUpTestSuite() { drux_test_init_process_table(); }

    process* p = nullptr;
    void SetUp() override
    {
        p = drux_test_spawn_receiver(RUNNING_ACTIVE, 256);
        qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
    }
    void TearDown() override
    {
        // The markers still queued go with the queues, as when a process
        // ends.
        drux_test_drop_recv_markers(p);
        qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
        drux_test_unspawn_receiver(p);
    }

    void send(Sint n)
    {
        qrts_queue_message(p, QRTS_PROC_LOCK_MAIN, qrts_alloc_message_ref(), make_small(n), am_system);
        qrts_proc_sig_fetch(p);
    }

    // What the message queue holds: message numbers, markers as -1.
    std::vector<Sint> msgq()
    {
        std::vector<Sint> out;
        for (qmb_mesg* m = p->priv_queues.msgq_first; m; m = m->next)
            out.push_back(qrts_is_recv_marker(m) ? -1 : signed_val(qrts_msg_term(m)));
        return out;
    }

    // Takes the messages out of the queue (a receive matching them all),
    // leaving the markers.
    void take_messages()
    {
        QrtsSigPrivQueues* q = &p->priv_queues;
        for (qmb_mesg** link = &q->msgq_first; *link;) {
            qmb_mesg* m = *link;
            if (qrts_is_recv_marker(m)) {
                ((QrtsRecvMarker*)m)->prev = link;
                link = &m->next;
                continue;
            }
            *link = m->next;
            if (q->msgq_last == &m->next)
                q->msgq_last = link;
            q->msgq_len--;
            qrts_free_message(m);
        }
        q->save = &q->msgq_first;
    }
};

// Planted with the save pointer at the end of an empty queue, a marker is
// passed once at once and the next message arrives behind it; four more
// passes retire it, and with it the block.
TEST_F(RecvMarkerTest, PassedFiveTimesThenRetired)
{
    QrtsSigPrivQueues* q = &p->priv_queues;
    Term key = qrts_msgq_recv_marker_create_insert(p, am_ok);
    EXPECT_EQ(key, am_ok);
    ASSERT_NE(q->recv_markers, nullptr);
    QrtsRecvMarker* mk = &q->recv_markers->marker[0];
    EXPECT_EQ(mk->pass_count, 1);
    EXPECT_EQ(q->save, &mk->sig.next);
    send(1);
    EXPECT_EQ(msgq(), (std::vector<Sint>{-1, 1}));
    EXPECT_EQ(q->msgq_len, 1);

    for (int pass = 2; pass <= QRTS_RECV_MARKER_PASSES; pass++) {
        SCOPED_TRACE(pass);
        qmb_mesg** after = qrts_msgq_pass_recv_markers(p, &q->msgq_first);
        if (pass < QRTS_RECV_MARKER_PASSES) {
            EXPECT_EQ(mk->pass_count, pass);
            EXPECT_EQ(after, &mk->sig.next);
        } else {
            EXPECT_EQ(after, &q->msgq_first);
            EXPECT_EQ(q->recv_markers, nullptr);
        }
    }
    EXPECT_EQ(msgq(), (std::vector<Sint>{1}));
}

// The marker that carries the save pointer is never retired by passing,
// not even by the forced removal of leading markers; an ordinary one is.
TEST_F(RecvMarkerTest, SaveMarkerSurvivesPasses)
{
    QrtsSigPrivQueues* q = &p->priv_queues;
    send(1);
    qmb_mesg** save = qrts_msgq_recv_marker_create_insert_set_save(p, am_ok);
    QrtsRecvMarker* mk = &q->recv_markers->marker[0];
    EXPECT_EQ(save, &mk->sig.next);
    EXPECT_EQ(q->save, save);
    EXPECT_EQ(q->sigq_flags & QRTS_SIGQ_RECV_STATE, 0x4000u);
    for (int i = 0; i < 2 * QRTS_RECV_MARKER_PASSES; i++)
        qrts_msgq_pass_recv_markers(p, mk->prev);
    EXPECT_EQ(msgq(), (std::vector<Sint>{1, -1}));
    take_messages();
    qrts_msgq_recv_marker_create_insert(p, make_small(2));
    EXPECT_EQ(msgq(), (std::vector<Sint>{-1, -1}));
    EXPECT_EQ(qrts_msgq_remove_leading_recv_markers_set_save_first(p), &mk->sig.next);
    EXPECT_EQ(msgq(), (std::vector<Sint>{-1}));
    EXPECT_EQ(q->recv_markers->keys[1], am_free);
    EXPECT_EQ(q->sigq_flags & QRTS_SIGQ_RECV_STATE, 0u);
}

// All eight markers in use: the ninth reuses the oldest, unless another
// marker whose receive has ended (key undefined) lies in the message queue
// before a marker that does not.
TEST_F(RecvMarkerTest, NinthReusesOldest)
{
    QrtsSigPrivQueues* q = &p->priv_queues;
    for (Sint i = 0; i < QRTS_RECV_MARKERS; i++) {
        send(i);
        EXPECT_EQ(qrts_msgq_recv_marker_create_insert(p, make_small(100 + i)), make_small(100 + i));
    }
    QrtsRecvMarkerBlock* blk = q->recv_markers;
    EXPECT_EQ(blk->free_ix, QRTS_RECV_MARKER_NONE);
    EXPECT_EQ(blk->used_ix, 0);

    EXPECT_EQ(qrts_msgq_recv_marker_create_insert(p, make_small(200)), make_small(200));
    EXPECT_EQ(blk->keys[0], make_small(200));
    EXPECT_EQ(blk->used_ix, 1);  // the reused one is the newest now
    EXPECT_EQ(msgq(), (std::vector<Sint>{0, 1, -1, 2, -1, 3, -1, 4, -1, 5, -1, 6, -1, 7, -1, -1}));

    // Marker 3's receive ended: it goes before the oldest.
    blk->keys[3] = am_undefined;
    blk->unused_count = 1;
    EXPECT_EQ(qrts_msgq_recv_marker_create_insert(p, make_small(300)), make_small(300));
    EXPECT_EQ(blk->keys[3], make_small(300));
    EXPECT_EQ(blk->unused_count, 0);
    EXPECT_EQ(blk->used_ix, 1);
    EXPECT_EQ(blk->marker[blk->used_ix].prev_ix, 3);
    take_messages();
}

// A marker planted while signals wait in the middle queue travels behind
// them; no marker is free while the oldest is still there.
TEST_F(RecvMarkerTest, BehindUnhandledSignals)
{
    QrtsSigPrivQueues* q = &p->priv_queues;
    QrtsLink* lnk = qrts_link_internal_create(QRTS_LINK_TYPE_PROCESS, make_small(1));
    lnk->node.signal_tag = qrts_proc_sig_make_tag(QRTS_SIG_OP_LINK, QRTS_LINK_TYPE_PROCESS, 0);
    ASSERT_TRUE(sig_enqueue(nullptr, make_small(1), p->id, (QrtsSignal*)lnk, 0, QRTS_SIG_OP_LINK));
    send(1);
    ASSERT_NE(q->middle_first, nullptr);

    qmb_mesg** save = qrts_msgq_recv_marker_create_insert_set_save(p, am_ok);
    QrtsRecvMarker* mk = &q->recv_markers->marker[0];
    EXPECT_EQ(mk->in_msgq, 0);
    EXPECT_EQ(mk->save_reserved, 1);
    EXPECT_EQ(save, q->msgq_last);
    EXPECT_EQ(mk->sig.prev_msgs, 1);
    for (Sint i = 1; i < QRTS_RECV_MARKERS; i++)
        qrts_msgq_recv_marker_create_insert(p, make_small(i));
    EXPECT_EQ(qrts_msgq_recv_marker_create_insert(p, am_ok), am_undefined);

    // Handling the link moves the message and the markers into the message
    // queue. The reserved marker has done its job when it is reached: the
    // save pointer stays where it was and the marker goes; the markers
    // behind it are passed once.
    Uint32 state = qrts_proc_read_state(p);
    int reds = 100;
    EXPECT_EQ(qrts_proc_sig_handle_incoming(p, &state, &reds, 100, 1), 1);
    EXPECT_EQ(msgq(), (std::vector<Sint>{1, -1, -1, -1, -1, -1, -1, -1}));
    EXPECT_EQ(q->recv_markers->keys[0], am_free);
    EXPECT_EQ(q->save, q->msgq_last);
    EXPECT_EQ(q->recv_markers->marker[1].pass_count, 1);
    EXPECT_NE(qrts_link_tree_lookup(p->links, make_small(1)), nullptr);
    qrts_link_tree_delete(&p->links, lnk);
    qrts_link_release(lnk);
    take_messages();
}

// A new_uniq key is the counter less 2^59 and advances the counter; past
// 2^60 - 1 it is a bignum.
TEST_F(RecvMarkerTest, NewUniqKeys)
{
    const struct {
        Uint64 counter;
        Sint64 small;  // the key when it is a small integer
        bool big;
    } rows[] = {
        {0, -((Sint64)1 << 59), false},
        {((Uint64)1 << 59) + 5, 5, false},
        {((Uint64)1 << 60) - 1, ((Sint64)1 << 59) - 1, false},
        {(Uint64)1 << 60, 0, true},
    };
    for (const auto& r : rows) {
        p->unique_counter = r.counter;
        Term key = qrts_msgq_recv_marker_create_insert(p, am_new_uniq);
        EXPECT_EQ(p->unique_counter, r.counter + 1);
        if (r.big)
            EXPECT_TRUE(is_boxed(key));
        else
            EXPECT_EQ(key, make_small((Sint)r.small));
        qrts_msgq_remove_leading_recv_markers_set_save_first(p);
    }
}

}  // namespace

// Queued messages across a collection of a process whose message data lives
// on its heap: data on the heap is kept through the queue's roots, data in
// fragments of its own (one or a chain whose terms point into each other)
// moves onto the fresh heap; with off_heap message data nothing moves.
#include <gtest/gtest.h>

#include <vector>

#include "drux/gc/qrts_gc.h"
#include "drux/gc/qrts_gc_deps.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/sig/qrts_message.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_term_offheap.h"
#include "tests/support/proc_support.h"
#include "tests/support/sig_support.h"
#include "tests/support/term_support.h"

namespace {

const Uint32 RUNNING_ACTIVE = QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING | QRTS_PRIORITY_NORMAL << 2;
// A receiver in a run queue, not running: senders may build on its heap.
const Uint32 QUEUED_ACTIVE = QRTS_PSFLG_ACTIVE | QRTS_PSFLG_IN_RUNQ | QRTS_PRIORITY_NORMAL << 2;

struct GcMsgqTest : testing::Test {
    static void SetUpTestSuite() { drux_test_init_process_table(); }

    static process* spawn(Uint32 sigq_mode) { return drux_test_spawn_collectable(QUEUED_ACTIVE, 233, sigq_mode); }
    static void unspawn(process* p) { drux_test_unspawn_collectable(p); }

    static bool on_heap(process* p, Term t) { return ptr_val(t) >= p->heap && ptr_val(t) < p->htop; }

    // A message whose data is a chain of two fragments: {ok, Inner} with
    // Inner = {1, 2} in the second fragment.
    static void send_two_fragments(process* rp)
    {
        HeapFragment* inner_hf = new_message_buffer(3);
        Term* ih = inner_hf->mem;
        ih[0] = make_arityval(2);
        ih[1] = make_small(1);
        ih[2] = make_small(2);
        HeapFragment* outer_hf = new_message_buffer(3);
        Term* oh = outer_hf->mem;
        oh[0] = make_arityval(2);
        oh[1] = am_ok;
        oh[2] = make_boxed(ih);
        outer_hf->next = inner_hf;
        qmb_mesg* m = qrts_alloc_message_ref();
        m->data = (UWord)outer_hf;
        qrts_queue_message(rp, 0, m, make_boxed(oh), am_system);
    }

    static Uint collect(process* p)
    {
        qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
        Uint cost = qrts_garbage_collect_nobump(p, 0, nullptr, 0, 4000);
        qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
        return cost;
    }
};

TEST_F(GcMsgqTest, OnHeapQueueMovesIntoTheFreshHeap)
{
    process* rp = spawn(QRTS_SIGQ_ON_HEAP);
    process* sender = drux_test_spawn_receiver(RUNNING_ACTIVE, 64);
    TestHeap h(64);
    Term on_heap_msg = h.tuple({am_ok, h.list({make_small(1), make_small(2)})});
    Term frag_msg = h.tuple({am_error, h.tuple({make_small(3)})});

    // Built on the receiver's heap (its lock is free), then in a fragment
    // (another thread holds its lock), then a chain of two fragments.
    Uint32 locks = 0;
    qrts_send_message(sender, rp, &locks, on_heap_msg);
    if (locks)
        qrts_proc_unlock(rp, locks);
    qrts_proc_lock(rp, QRTS_PROC_LOCK_MAIN);
    locks = 0;
    qrts_send_message(sender, rp, &locks, frag_msg);
    EXPECT_EQ(locks, 0u);
    qrts_proc_unlock(rp, QRTS_PROC_LOCK_MAIN);
    send_two_fragments(rp);

    qrts_proc_lock(rp, QRTS_PROC_LOCK_MAIN);
    qrts_proc_sig_fetch(rp);
    qrts_proc_unlock(rp, QRTS_PROC_LOCK_MAIN);
    ASSERT_EQ(rp->priv_queues.msgq_len, 3);
    qmb_mesg* first = rp->priv_queues.msgq_first;
    EXPECT_EQ(first->data, QRTS_MSG_DATA_NONE);
    EXPECT_NE(first->next->data, QRTS_MSG_DATA_NONE);
    EXPECT_EQ(qrts_gc_msgq_young_words(rp), 5u + 6u);
    EXPECT_EQ(qrts_gc_msgq_count(rp, 100), 3u);
    EXPECT_EQ(qrts_gc_msgq_count(rp, 2), 2u);

    collect(rp);
    EXPECT_EQ(qrts_gc_msgq_young_words(rp), 0u);
    std::vector<Term> expected = {on_heap_msg, frag_msg, h.tuple({am_ok, h.tuple({make_small(1), make_small(2)})})};
    int i = 0;
    for (qmb_mesg* m = rp->priv_queues.msgq_first; m; m = m->next, i++) {
        EXPECT_EQ(m->data, QRTS_MSG_DATA_NONE) << i;
        EXPECT_TRUE(on_heap(rp, qrts_msg_term(m))) << i;
        EXPECT_TRUE(test_terms_equal(qrts_msg_term(m), expected[i])) << i;
    }
    EXPECT_EQ(i, 3);
    drux_test_unspawn_receiver(sender);
    unspawn(rp);
}

// Off-heap message data stays where it is and adds no roots.
TEST_F(GcMsgqTest, OffHeapQueueStaysOffHeap)
{
    process* rp = spawn(QRTS_SIGQ_OFF_HEAP);
    send_two_fragments(rp);
    qrts_proc_lock(rp, QRTS_PROC_LOCK_MAIN);
    qrts_proc_sig_fetch(rp);
    qrts_proc_unlock(rp, QRTS_PROC_LOCK_MAIN);
    qmb_mesg* m = rp->priv_queues.msgq_first;
    ASSERT_NE(m, nullptr);
    UWord data = m->data;
    Term term = qrts_msg_term(m);
    int roots = 0;
    qrts_gc_msgq_roots(rp, [](void* arg, Term*, Uint) { ++*(int*)arg; }, &roots);
    EXPECT_EQ(roots, 0);
    collect(rp);
    EXPECT_EQ(m->data, data);
    EXPECT_EQ(qrts_msg_term(m), term);
    unspawn(rp);
}

}  // namespace

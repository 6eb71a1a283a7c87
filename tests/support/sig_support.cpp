/*
 * Gives tests process records that can receive messages and signals, and drives their queues by
 * hand instead of through a scheduler. The spawn functions add a heap from the runtime allocator
 * to a process from drux_test_spawn, and the matching unspawn function has to give it back. Taking
 * received elements fetches the in-queue under the main lock and then unlinks the middle queue and
 * the message queue, after which the elements belong to the caller. The functions that only look
 * at queued messages see the message queue alone, so signals must be fetched and handled before
 * they are called.
 */
#include "tests/support/sig_support.h"

#include <gtest/gtest.h>

#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/sig/qrts_message.h"
#include "drux/sig/qrts_recv_marker.h"
#include "drux/sig/qrts_signal_handling.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_term_offheap.h"
#include "tests/support/proc_support.h"
#include "tests/support/term_text.h"

process* drux_test_spawn_receiver(Uint32 state, Uint heap_words, Uint32 sigq_mode, QrtsRunQueue* rq)
{
    // The flag has to be in the state before the spawn, which takes the state word as its
    // argument; sigq_flags below records the same mode for the queue code.
    if (sigq_mode == QRTS_SIGQ_OFF_HEAP)
        state |= QRTS_PSFLG_OFF_HEAP_MSGQ;
    process* p = drux_test_spawn(state, rq);
    p->priv_queues.sigq_flags = sigq_mode;
    // With 0 words the heap pointers stay as the spawn left them, and the unspawn frees a heap
    // only when there is one.
    if (heap_words) {
        p->heap = (Term*)qrts_alloc(QRTS_ALC_T_HEAP, heap_words * sizeof(Term));
        p->heap_size = heap_words;
        p->htop = p->heap;
        p->hend = p->heap + heap_words;
        p->stop = p->hend;
    }
    return p;
}

process* drux_test_spawn_collectable(Uint32 state, Uint heap_words, Uint32 sigq_mode, QrtsRunQueue* rq)
{
    process* p = drux_test_spawn_receiver(state, heap_words, sigq_mode, rq);
    p->high_mark = p->heap;
    p->min_heap_size = 233;
    p->fullsweep_after = 65535;
    p->arg_regs = p->default_arg_regs;
    p->arg_capacity = 6;
    return p;
}

void drux_test_unspawn_collectable(process* p)
{
    if (p->old_heap)
        qrts_free(QRTS_ALC_T_OLD_HEAP, p->old_heap);
    p->old_heap = p->old_top = p->old_end = nullptr;
    drux_test_unspawn_receiver(p);
}

// Unlinks the elements of a private queue.
static void take_queue(qmb_mesg** first, qmb_mesg*** last, std::vector<qmb_mesg*>* out)
{
    // The next pointer is read before it is cleared, so each element comes out standing alone and
    // can be freed or linked elsewhere. An empty queue is a null first with last pointing at it.
    for (qmb_mesg* m = *first; m;) {
        qmb_mesg* next = m->next;
        m->next = nullptr;
        out->push_back(m);
        m = next;
    }
    *first = nullptr;
    *last = first;
}

// Takes the received elements out of p's private queues; p's main lock held.
static std::vector<qmb_mesg*> take_received_locked(process* p)
{
    // Without the fetch, elements still in the in-queue would be left behind.
    qrts_proc_sig_fetch(p);
    std::vector<qmb_mesg*> out;
    QrtsSigPrivQueues* q = &p->priv_queues;
    take_queue(&q->middle_first, &q->middle_last, &out);
    // These pointed at links inside elements that now belong to the caller, and would dangle. The
    // save pointer below is reset for the same reason.
    q->middle_nmsig_next = q->middle_nmsig_last = nullptr;
    q->middle_len = 0;
    take_queue(&q->msgq_first, &q->msgq_last, &out);
    q->save = &q->msgq_first;
    q->msgq_len = 0;
    // Acquire and release: as every change of the state word.
    qthr_atomic32_read_band_mb(&p->state, ~(Sint32)QRTS_PSFLG_SIG_Q);
    return out;
}

std::vector<qmb_mesg*> drux_test_take_received(process* p)
{
    qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
    std::vector<qmb_mesg*> out = take_received_locked(p);
    qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
    return out;
}

void drux_test_take_received_locked(process* p, const std::function<void(qmb_mesg*)>& each)
{
    // The elements are all unlinked before the first call, so the callback may free the one it
    // gets. It must not take p's main lock itself.
    qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
    for (qmb_mesg* m : take_received_locked(p))
        each(m);
    qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
}

void drux_test_unspawn_receiver(process* p)
{
    for (qmb_mesg* m : drux_test_take_received(p)) {
        // EXPECT and not ASSERT: a failure is reported, but the clean-up still runs to its end.
        EXPECT_FALSE(qrts_proc_sig_is_non_msg(m));
        qrts_free_message(m);
    }
    for (qmb_mesg* m = (qmb_mesg*)p->msg_frags; m;) {
        qmb_mesg* next = m->next;
        // Its off-heap objects moved to the process; only the element and
        // its fragments remain.
        qrts_free_message(m);
        m = next;
    }
    p->msg_frags = nullptr;
    // The list runs through objects on the heap and in the heap fragments, so it is released
    // before those two are freed.
    qrts_cleanup_offheap(&p->off_heap);
    p->off_heap.first = nullptr;
    free_message_buffer(p->heap_frags);
    p->heap_frags = nullptr;
    if (p->heap)
        qrts_free(QRTS_ALC_T_HEAP, p->heap);
    p->heap = p->htop = p->hend = p->stop = nullptr;
    drux_test_unspawn(p);
}

void drux_test_drop_recv_markers(process* p)
{
    QrtsSigPrivQueues* q = &p->priv_queues;
    // Walking the links instead of the elements makes removal at the head an ordinary case. After
    // a removal the link stays put, so two markers in a row are both caught.
    for (qmb_mesg** link = &q->msgq_first; *link;) {
        if (qrts_is_recv_marker(*link))
            *link = (*link)->next;
        else
            link = &(*link)->next;
    }
    // The old last may point into a removed marker. With a message followed by a marker, it moves
    // back to the message's own next field.
    q->msgq_last = &q->msgq_first;
    for (qmb_mesg* m = q->msgq_first; m; m = m->next)
        q->msgq_last = &m->next;
    q->save = &q->msgq_first;
    q->sigq_flags &= ~QRTS_SIGQ_RECV_STATE;
    if (q->recv_markers)
        qrts_free(QRTS_ALC_T_RECEIVE_MARKER_BLOCK, q->recv_markers);
    q->recv_markers = nullptr;
}

std::vector<Term> drux_test_queued_terms(process* p)
{
    std::vector<Term> out;
    for (qmb_mesg* m = p->priv_queues.msgq_first; m; m = m->next)
        if (!qrts_is_recv_marker(m))
            out.push_back(qrts_msg_term(m));
    return out;
}

void drux_test_expect_messages(process* p, const std::vector<Term>& want)
{
    std::vector<Term> got = drux_test_queued_terms(p);
    // ASSERT returns here on a different count, so the loop never indexes past want.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_TRUE(qrts_eq(got[i], want[i])) << test_term_text(got[i]) << " is not " << test_term_text(want[i]);
}

void drux_test_send_message(process* sender, process* receiver, Term msg)
{
    // Zero says that the caller holds no lock of the receiver; afterwards the word names the locks
    // that are left to release.
    Uint32 locks = 0;
    qrts_send_message(sender, receiver, &locks, msg);
    if (locks)
        qrts_proc_unlock(receiver, locks);
}

int drux_test_handle_signals(process* p, int reds, int max_reds, int* used)
{
    qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
    Uint32 state = qrts_proc_read_state(p);
    // reds goes in as the allowance and comes back as the reductions used, so it is copied out
    // only after the call.
    int res = qrts_proc_sig_handle_incoming(p, &state, &reds, max_reds, 0);
    qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
    if (used)
        *used = reds;
    return res;
}

// Messages: where a copy is built (the receiver's heap, a fragment, a
// combined message), what a send costs the sender, exit messages, messages
// to an exiting process, resizing message buffers and taking received data
// into the process.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "drux/code/qrts_code_deps.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/sig/qrts_message.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_copy.h"
#include "tests/support/proc_support.h"
#include "tests/support/sig_support.h"
#include "tests/support/term_support.h"
#include "tests/support/thr_progress_support.h"

// The thread-progress later operations are recorded, not run (the test runs
// one when it wants to); misc aux work is not expected here.
static std::vector<std::pair<void (*)(void*), void*>> later_ops;

void qrts_schedule_thr_prgr_later_op(void (*func)(void*), void* arg, QrtsThrPrgrLaterOp* lop)
{
    later_ops.emplace_back(func, arg);
}
void qrts_schedule_thr_prgr_later_cleanup_op(void (*func)(void*), void* arg, QrtsThrPrgrLaterOp* lop, UWord size)
{
    later_ops.emplace_back(func, arg);
}
void qrts_schedule_misc_aux_work(int ix, void (*func)(void*), void* arg) { ADD_FAILURE() << "misc aux work"; }
void qrts_schedule_multi_misc_aux_work(int ignore_self, int min_no, int max_no, void (*func)(void*), void* arg)
{
    ADD_FAILURE() << "misc aux work";
}

namespace {

const Uint32 RUNNING_ACTIVE = QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING | QRTS_PRIORITY_NORMAL << 2;
// Runnable and in a run queue (a send queues it nowhere): the receiver a
// sender may build on the heap of, once it has its main lock.
const Uint32 QUEUED_ACTIVE = QRTS_PSFLG_ACTIVE | QRTS_PSFLG_IN_RUNQ | QRTS_PRIORITY_NORMAL << 2;

struct MessageTest : testing::Test {
    static void SetUpTestSuite() { drux_test_init_process_table(); }

    process* sender = nullptr;
    void SetUp() override
    {
        sender = drux_test_spawn_receiver(RUNNING_ACTIVE, 64);
        sender->reds_left = 4000;
    }
    void TearDown() override { drux_test_unspawn_receiver(sender); }

    // A tuple of words - 1 small integers: a term of exactly `words` words.
    static Term tuple_of_words(TestHeap& heap, Uint words)
    {
        std::vector<Term> elements(words - 1);
        for (Uint i = 0; i < elements.size(); i++)
            elements[i] = make_small((Sint)i);
        return heap.tuplev(elements);
    }

    // Sends msg from sender and returns the one element the receiver got.
    qmb_mesg* send_and_take(process* rp, Term msg, Uint32 rp_locks = 0)
    {
        qrts_send_message(sender, rp, &rp_locks, msg);
        if (rp_locks & QRTS_PROC_LOCK_MAIN)
            qrts_proc_unlock(rp, QRTS_PROC_LOCK_MAIN);
        std::vector<qmb_mesg*> got = drux_test_take_received(rp);
        EXPECT_EQ(got.size(), 1u);
        return got.empty() ? nullptr : got[0];
    }
};

// A send of more than 64 words costs the sender one reduction per 64 words,
// at most a full slice.
TEST_F(MessageTest, SendChargesBySize)
{
    const struct {
        Uint words;
        Sint32 cost;
    } cases[] = {{1, 0}, {64, 0}, {65, 1}, {640, 10}, {256000, 4000}, {300000, 4000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        process* rp = drux_test_spawn_receiver(RUNNING_ACTIVE, 100);
        TestHeap heap(c.words);
        Term msg = c.words == 1 ? make_small(7) : tuple_of_words(heap, c.words);
        sender->reds_left = 4000;
        qmb_mesg* m = send_and_take(rp, msg);
        EXPECT_EQ(sender->reds_left, 4000 - c.cost);
        EXPECT_TRUE(qrts_eq(qrts_msg_term(m), msg));
        EXPECT_EQ(qrts_msg_from(m), sender->id);
        EXPECT_EQ(qrts_msg_token(m), NIL);
        qrts_free_message(m);
        drux_test_unspawn_receiver(rp);
    }
}

// Where the copy is built, by the receiver's state, its heap room (which
// must be strictly larger than the message) and its main lock: for a send,
// and for every other sender, which asks the placement helper directly. A
// running receiver whose main lock is free has let it go inside a built-in
// function: its heap is the function's.
TEST_F(MessageTest, PlaceOfTheCopy)
{
    const Uint words = 9;  // an 8-tuple
    const Uint reserve = QRTS_HEAP_TOP_RESERVE;
    enum Place { ON_HEAP, FRAGMENT, COMBINED };
    const struct {
        const char* what;
        Uint heap;
        Uint32 mode;
        Uint32 state;
        bool main_busy;
        Uint32 flags;
        Place place;
    } cases[] = {
        {"room to spare", words + reserve + 1, QRTS_SIGQ_ON_HEAP, QUEUED_ACTIVE, false, 0, ON_HEAP},
        {"an exact fit is not used", words + reserve, QRTS_SIGQ_ON_HEAP, QUEUED_ACTIVE, false, 0, FRAGMENT},
        {"main lock busy", 1000, QRTS_SIGQ_ON_HEAP, QUEUED_ACTIVE, true, 0, FRAGMENT},
        {"garbage collection disabled", 1000, QRTS_SIGQ_ON_HEAP, QUEUED_ACTIVE, false, F_DISABLE_GC, FRAGMENT},
        {"running dirty", 1000, QRTS_SIGQ_ON_HEAP, RUNNING_ACTIVE | QRTS_PSFLG_DIRTY_RUNNING, false, 0, FRAGMENT},
        {"running, its main lock let go", 1000, QRTS_SIGQ_ON_HEAP, RUNNING_ACTIVE, false, 0, FRAGMENT},
        {"off_heap", 1000, QRTS_SIGQ_OFF_HEAP, QUEUED_ACTIVE, false, 0, COMBINED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        process* rp = drux_test_spawn_receiver(c.state, c.heap, c.mode);
        rp->flags |= c.flags;
        TestHeap heap(words);
        Term msg = tuple_of_words(heap, words);
        Term* htop = rp->htop;
        if (c.main_busy)
            qrts_proc_lock(rp, QRTS_PROC_LOCK_MAIN);
        {
            Uint32 state = qrts_proc_read_state(rp), locks = 0;
            Term* hp;
            OffHeap* ohp;
            int on_heap;
            qmb_mesg* m = qrts_try_alloc_message_on_heap(rp, &state, &locks, words, &hp, &ohp, &on_heap);
            EXPECT_EQ(on_heap, c.place == ON_HEAP) << "helper";
            EXPECT_EQ(hp == htop, c.place == ON_HEAP) << "helper";
            EXPECT_EQ(m->data == QRTS_MSG_DATA_INLINE, c.place == COMBINED) << "helper";
            rp->htop = htop;
            if (locks)
                qrts_proc_unlock(rp, locks);
            qrts_msg_term(m) = NIL;
            qrts_free_message(m);
        }
        Uint32 rp_locks = 0;
        qrts_send_message(sender, rp, &rp_locks, msg);
        if (c.main_busy)
            qrts_proc_unlock(rp, QRTS_PROC_LOCK_MAIN);
        // The helper leaves the lock it took for an on-heap build to its
        // caller; the send releases it itself, with the queue lock.
        EXPECT_EQ(rp_locks, 0u);
        EXPECT_EQ(qrts_proc_raw_lock_flags(rp), 0u);
        std::vector<qmb_mesg*> got = drux_test_take_received(rp);
        ASSERT_EQ(got.size(), 1u);
        qmb_mesg* m = got[0];
        EXPECT_TRUE(qrts_eq(qrts_msg_term(m), msg));
        switch (c.place) {
        case ON_HEAP:
            EXPECT_EQ(m->data, QRTS_MSG_DATA_NONE);
            EXPECT_EQ(rp->htop, htop + words);
            EXPECT_EQ(boxed_val(qrts_msg_term(m)), htop);
            break;
        case FRAGMENT:
            ASSERT_GT(m->data, QRTS_MSG_DATA_INLINE);
            EXPECT_EQ(((HeapFragment*)m->data)->used_size, words);
            EXPECT_EQ(rp->htop, htop);
            break;
        case COMBINED:
            EXPECT_EQ(m->data, QRTS_MSG_DATA_INLINE);
            EXPECT_EQ(qrts_msg_inline_frag(m)->used_size, words);
            break;
        }
        qrts_free_message(m);
        rp->flags &= ~F_DISABLE_GC;
        drux_test_unspawn_receiver(rp);
    }
}

// An immediate needs no copy: in either queue mode the message is a bare
// element, and the receiver's heap and main lock are left alone.
TEST_F(MessageTest, ImmediateTakesNoHeapNorLock)
{
    for (Uint32 mode : {QRTS_SIGQ_ON_HEAP, QRTS_SIGQ_OFF_HEAP}) {
        SCOPED_TRACE(mode);
        process* rp = drux_test_spawn_receiver(RUNNING_ACTIVE, 1000, mode);
        Term* htop = rp->htop;
        Uint32 rp_locks = 0;
        qrts_send_message(sender, rp, &rp_locks, make_small(42));
        EXPECT_EQ(rp_locks, 0u);
        EXPECT_EQ(rp->htop, htop);
        std::vector<qmb_mesg*> got = drux_test_take_received(rp);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(qrts_msg_term(got[0]), make_small(42));
        EXPECT_EQ(got[0]->data, QRTS_MSG_DATA_NONE);
        qrts_free_message(got[0]);
        drux_test_unspawn_receiver(rp);
    }
}

// Tuples of immediates take a short cut through sizing and copying, every
// other term the general walk: in each place a copy can be built, the
// message arrives equal, takes its flat size there, and a literal stays
// shared.
TEST_F(MessageTest, EveryShapeArrivesWhole)
{
    TestHeap lit(8, true), heap(64);
    const Term literal = lit.tuple({am_ok, make_small(3)});
    const Term terms[] = {
        heap.tuple({am_ok, make_small(1)}),
        heap.tuple({sender->id, make_small(-5), NIL}),
        heap.tuple({am_ok, heap.tuple({make_small(1)})}),
        heap.tuple({heap.flt(0.5), am_ok}),
        heap.list({make_small(1), make_small(2)}),
        heap.flt(2.0),
        heap.tuple({}),
        literal,
    };
    const struct {
        const char* what;
        Uint32 mode;
        bool main_busy;
    } places[] = {{"on heap", QRTS_SIGQ_ON_HEAP, false},
                  {"fragment", QRTS_SIGQ_ON_HEAP, true},
                  {"combined", QRTS_SIGQ_OFF_HEAP, false}};
    LiteralPurgeRange none{nullptr, 0};
    for (const auto& place : places) {
        for (Term msg : terms) {
            SCOPED_TRACE(testing::Message() << place.what << " " << (&msg - terms));
            process* rp = drux_test_spawn_receiver(QUEUED_ACTIVE, 200, place.mode);
            Term* htop = rp->htop;
            if (place.main_busy)
                qrts_proc_lock(rp, QRTS_PROC_LOCK_MAIN);
            Uint32 rp_locks = 0;
            qrts_send_message(sender, rp, &rp_locks, msg);
            if (place.main_busy)
                qrts_proc_unlock(rp, QRTS_PROC_LOCK_MAIN);
            if (rp_locks)
                qrts_proc_unlock(rp, rp_locks);
            std::vector<qmb_mesg*> got = drux_test_take_received(rp);
            ASSERT_EQ(got.size(), 1u);
            qmb_mesg* m = got[0];
            Term copy = qrts_msg_term(m);
            EXPECT_TRUE(qrts_eq(copy, msg));
            Uint words = size_object_x(msg, &none);
            HeapFragment* hf = qrts_msg_data_frags(m);
            EXPECT_EQ(rp->htop - htop + (hf ? hf->used_size : 0), words);
            if (msg == literal) {
                EXPECT_EQ(copy, literal);
            } else if (words) {
                EXPECT_NE(copy, msg);
            }
            qrts_free_message(m);
            drux_test_unspawn_receiver(rp);
        }
    }
}

// Threads that each send a receiver `rounds` messages {I, Seq} (Seq from 0)
// from a process of their own (sender I), and check what arrives: every
// message once, intact and in its sender's order.
struct RacingSenders {
    process* rp;
    std::vector<process*> from;
    std::vector<std::thread> threads;
    std::vector<Sint> next;
    Sint got = 0, bad = 0;

    RacingSenders(process* receiver, int senders, Sint rounds) : rp(receiver), next(senders, 0)
    {
        for (int i = 0; i < senders; i++)
            from.push_back(drux_test_spawn_receiver(RUNNING_ACTIVE, 16));
        for (int i = 0; i < senders; i++) {
            threads.emplace_back([this, i, rounds] {
                for (Sint seq = 0; seq < rounds; seq++) {
                    Term tuple[3] = {make_arityval(2), make_small(i), make_small(seq)};
                    Uint32 locks = 0;
                    qrts_send_message(from[i], rp, &locks, make_boxed(tuple));
                    if (locks != 0)
                        ADD_FAILURE() << "send returned holding " << locks;
                }
            });
        }
    }

    // Counts a taken message as good when it is the next of its sender
    // (and, with in_fragment, was built in a fragment), then frees it.
    void check(qmb_mesg* m, bool in_fragment)
    {
        Term* t = boxed_val(qrts_msg_term(m));
        Sint i = is_small(t[1]) ? signed_val(t[1]) : -1;
        if ((in_fragment && m->data <= QRTS_MSG_DATA_INLINE) || t[0] != make_arityval(2) || i < 0 ||
            i >= (Sint)from.size() || t[2] != make_small(next[i]) || qrts_msg_from(m) != from[i]->id)
            bad++;
        else
            next[i]++;
        got++;
        qrts_free_message(m);
    }

    // Joins the threads; the receiver and the senders' processes go.
    void finish()
    {
        for (std::thread& t : threads)
            t.join();
        EXPECT_EQ(qrts_proc_raw_lock_flags(rp), 0u);
        drux_test_unspawn_receiver(rp);
        for (process* p : from)
            drux_test_unspawn_receiver(p);
    }
};

// Senders on three threads race the receiver's owner, which takes what
// arrived under the receiver's main lock: a send builds on the heap with
// both of the receiver's locks taken in one step, with the main lock alone
// when another sender holds the queue lock, or in a fragment when the
// owner holds the main lock or the heap is full. Every message arrives
// once, intact and in its sender's order, and every send returns holding
// nothing.
TEST_F(MessageTest, SendersRaceTheReceiversLocks)
{
    const int SENDERS = 3;
    const Sint ROUNDS = DRUX_TEST_EMULATED ? 3000 : 30000;
    RacingSenders race(drux_test_spawn_receiver(QUEUED_ACTIVE, 600), SENDERS, ROUNDS);
    while (race.got < SENDERS * ROUNDS && !race.bad) {
        drux_test_take_received_locked(race.rp, [&](qmb_mesg* m) {
            race.check(m, false);
            // The main lock is held: no sender builds on the heap until the
            // taken messages are checked.
            race.rp->htop = race.rp->heap;
        });
    }
    EXPECT_EQ(race.bad, 0);
    EXPECT_EQ(race.got, SENDERS * ROUNDS);
    race.finish();
}

// A running receiver inside a built-in function that lets its main lock go
// for a moment (to wait for a port's lock), while senders on two other
// threads (drivers answering it) send to it. In each window the function
// writes on its heap from the heap top it keeps, without the lock. No
// sender builds there meanwhile: the heap top and the function's words stay
// as they were, and every message arrives once, in a fragment, intact and
// in its sender's order. (A sender building on that heap races the
// function's words: the thread sanitizer reports it, and the check of the
// heap top sees it when the timing falls so.)
TEST_F(MessageTest, SendersLeaveARunningProcessesHeapAlone)
{
    const int SENDERS = 2, WORDS = 8;
    const Sint ROUNDS = DRUX_TEST_EMULATED ? 2000 : 20000;
    RacingSenders race(drux_test_spawn_receiver(RUNNING_ACTIVE, 600), SENDERS, ROUNDS);
    process* rp = race.rp;
    Sint heap_changed = 0;
    for (Sint window = 0; race.got < SENDERS * ROUNDS && !race.bad && !heap_changed; window++) {
        qrts_proc_lock(rp, QRTS_PROC_LOCK_MAIN);
        Term* hp = rp->htop;
        qrts_proc_unlock(rp, QRTS_PROC_LOCK_MAIN);
        for (int k = 0; k < WORDS; k++)
            hp[k] = make_small(window + k);
        qrts_proc_lock(rp, QRTS_PROC_LOCK_MAIN);
        if (rp->htop != hp)
            heap_changed++;
        for (int k = 0; k < WORDS; k++)
            if (hp[k] != make_small(window + k))
                heap_changed++;
        qrts_proc_unlock(rp, QRTS_PROC_LOCK_MAIN);
        drux_test_take_received_locked(rp, [&](qmb_mesg* m) { race.check(m, true); });
    }
    EXPECT_EQ(heap_changed, 0);
    EXPECT_EQ(race.bad, 0);
    EXPECT_EQ(race.got, SENDERS * ROUNDS);
    race.finish();
}

// A process that sends itself a message keeps the term where it is and
// learns that it signalled itself.
TEST_F(MessageTest, SelfSendIsNotCopied)
{
    Term* hp = sender->htop;
    sender->htop += 3;
    hp[0] = make_arityval(2);
    hp[1] = am_ok;
    hp[2] = make_small(1);
    Term msg = make_boxed(hp);
    qmb_mesg* m = send_and_take(sender, msg);
    EXPECT_EQ(qrts_msg_term(m), msg);
    EXPECT_EQ(m->data, QRTS_MSG_DATA_NONE);
    EXPECT_EQ(sender->htop, hp + 3);
    EXPECT_TRUE(qthr_atomic32_read(&sender->ext_state) & QRTS_XSFLG_SELF_SIGNAL);
    qrts_free_message(m);
}

// A message to an exiting process is dropped (and freed: the leak check
// sees it).
TEST_F(MessageTest, ExitingReceiverDropsMessages)
{
    process* rp = drux_test_spawn_receiver(RUNNING_ACTIVE | QRTS_PSFLG_EXITING, 16);
    TestHeap heap(20);
    Uint32 rp_locks = 0;
    qrts_send_message(sender, rp, &rp_locks, tuple_of_words(heap, 20));
    EXPECT_EQ(rp->in_queue.first, nullptr);
    EXPECT_TRUE(drux_test_take_received(rp).empty());
    drux_test_unspawn_receiver(rp);
}

// {'EXIT', From, Reason} with copies of a boxed from and reason, from
// system, token undefined.
TEST_F(MessageTest, ExitMessage)
{
    TestHeap heap(16);
    Term boxed = heap.tuple({am_badarg, heap.list({make_small(1), make_small(2)})});
    for (int i = 0; i < 4; i++) {
        Uint32 mode = i & 1 ? QRTS_SIGQ_OFF_HEAP : QRTS_SIGQ_ON_HEAP;
        Term reason = i & 2 ? am_kill : boxed;
        process* rp = drux_test_spawn_receiver(RUNNING_ACTIVE, 200, mode);
        Uint32 rp_locks = 0;
        qrts_deliver_exit_message(sender->id, rp, &rp_locks, reason, NIL);
        if (rp_locks)
            qrts_proc_unlock(rp, rp_locks);
        std::vector<qmb_mesg*> got = drux_test_take_received(rp);
        ASSERT_EQ(got.size(), 1u);
        Term msg = qrts_msg_term(got[0]);
        ASSERT_TRUE(is_tuple_arity(msg, 3));
        EXPECT_EQ(tuple_val(msg)[1], am_EXIT);
        EXPECT_EQ(tuple_val(msg)[2], sender->id);
        EXPECT_TRUE(qrts_eq(tuple_val(msg)[3], reason));
        EXPECT_EQ(tuple_val(msg)[3] == reason, is_immed(reason));
        EXPECT_EQ(qrts_msg_from(got[0]), am_system);
        EXPECT_EQ(qrts_msg_token(got[0]), am_undefined);
        qrts_free_message(got[0]);
        drux_test_unspawn_receiver(rp);
    }
}

// A buffer shrunk by a sixteenth or less keeps its block; shrunk further it
// is reallocated, and the terms in it and the roots point into the new
// block.
TEST_F(MessageTest, ResizeMessageBuffer)
{
    const struct {
        Uint used, keep;
        bool reallocated;
    } cases[] = {{160, 150, false}, {160, 149, true}, {32, 30, false}, {32, 29, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keep);
        HeapFragment* hf = new_message_buffer(c.used);
        Term* hp = hf->mem;
        TestHeap heap(8);
        Term src = heap.tuple({am_ok, heap.list({make_small(1), make_small(2)})});
        Term t = copy_struct(src, size_object(src), &hp, &hf->off_heap);
        Term roots[1] = {t};
        hf = qrts_resize_message_buffer(hf, c.keep, roots, 1);
        EXPECT_EQ(hf->used_size, c.keep);
        EXPECT_EQ(hf->alloc_size, c.reallocated ? c.keep : c.used);
        EXPECT_GE(boxed_val(roots[0]), hf->mem);
        EXPECT_LT(boxed_val(roots[0]), hf->mem + hf->used_size);
        EXPECT_TRUE(qrts_eq(roots[0], src));
        free_message_buffer(hf);
    }
}

// A received message's data joins the process: its fragments' words count
// as the process's until the next collection.
TEST_F(MessageTest, SaveMessageInProcess)
{
    process* rp = drux_test_spawn_receiver(RUNNING_ACTIVE, 8);
    TestHeap heap(40);
    Term msg = tuple_of_words(heap, 40);
    qmb_mesg* m = send_and_take(rp, msg);
    ASSERT_GT(m->data, QRTS_MSG_DATA_INLINE);
    qrts_save_message_in_proc(rp, m);
    EXPECT_EQ(rp->msg_frags, (HeapFragment*)m);
    EXPECT_EQ(rp->heap_frag_words, 40u);
    EXPECT_EQ(qrts_mbuf_size(rp), 40u);
    HeapFragment* hf = new_message_buffer(10);
    qrts_link_mbuf_to_proc(rp, hf);
    EXPECT_EQ(rp->heap_frags, hf);
    EXPECT_EQ(qrts_mbuf_size(rp), 50u);
    drux_test_unspawn_receiver(rp);
}

// Switching off_heap, on_heap and off_heap again before the move of the
// data off the heap was asked for schedules that move once.
TEST_F(MessageTest, MessageQueueDataSwitch)
{
    process* p = drux_test_spawn_receiver(RUNNING_ACTIVE, 8);
    later_ops.clear();
    EXPECT_EQ(qrts_change_message_queue_management(p, am_off_heap), am_on_heap);
    EXPECT_TRUE(qrts_proc_read_state(p) & QRTS_PSFLG_OFF_HEAP_MSGQ);
    EXPECT_EQ(qrts_change_message_queue_management(p, am_on_heap), am_off_heap);
    // Still changing: senders keep building off the heap until the move.
    EXPECT_TRUE(qrts_proc_read_state(p) & QRTS_PSFLG_OFF_HEAP_MSGQ);
    EXPECT_EQ(qrts_change_message_queue_management(p, am_off_heap), am_on_heap);
    EXPECT_EQ(qrts_change_message_queue_management(p, am_off_heap), am_off_heap);
    EXPECT_EQ(qrts_change_message_queue_management(p, am_true), THE_NON_VALUE);
    EXPECT_EQ(later_ops.size(), 1u);
    EXPECT_EQ(p->priv_queues.sigq_flags, (Uint32)(QRTS_SIGQ_OFF_HEAP | QRTS_SIGQ_CHANGING));
    // The notice is freed when it runs (which needs the signal senders);
    // here it is released unrun.
    qrts_free(QRTS_ALC_T_MESSAGES_QUEUE_CHANGE, later_ops[0].second);
    later_ops.clear();
    drux_test_unspawn_receiver(p);
}

}  // namespace

// Timers sending real messages to processes in the process table, on the two
// normal schedulers of the test process layer with a fake OS clock: the
// time-out message with its data handed over, start_timer's tuple, waking a
// waiting receiver, receivers that are gone or exiting, and the answers of
// cancel and read, built on the receiver's heap or off it.
// Each scenario runs in a process of its own, since time keeping starts once
// per runtime.
#include <gtest/gtest.h>

#include <vector>

#include "drux/proc/qrts_bif_timer.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/sig/qrts_message.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/term/qrts_atom_list.h"
#include "tests/drux/proc/timer_test_support.h"
#include "tests/support/sig_support.h"
#include "tests/support/term_support.h"
#include "tests/support/thr_progress_support.h"

// ---------------------------------------------------------------------------
// Services of other layers, as the tests need them

// Later operations run at once: no other thread can still see the timers.
void qrts_schedule_thr_prgr_later_op(void (*func)(void*), void* arg, QrtsThrPrgrLaterOp*) { func(arg); }
void qrts_schedule_thr_prgr_later_cleanup_op(void (*func)(void*), void* arg, QrtsThrPrgrLaterOp*, UWord) { func(arg); }

// Misc aux work waits here until the test runs it on its scheduler.
struct AuxWork {
    int ix;
    void (*func)(void*);
    void* arg;
};
static std::vector<AuxWork> aux_work;
void qrts_schedule_misc_aux_work(int ix, void (*func)(void*), void* arg) { aux_work.push_back({ix, func, arg}); }
void qrts_schedule_multi_misc_aux_work(int, int, int, void (*)(void*), void*) { ADD_FAILURE() << "not expected"; }

namespace {

const Uint32 WAITING = qrts_psflgs_all_prio(QRTS_PRIORITY_NORMAL);
const Uint32 RUNNING = WAITING | QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING;

Sint refc(process* p) { return qthr_atomic_read(&p->ref_count); }

// A receiver on scheduler 1's queue with a heap of its own.
process* spawn(Uint32 state, Uint32 sigq_mode = QRTS_SIGQ_ON_HEAP)
{
    return drux_test_spawn_receiver(state, 256, sigq_mode, qrts_schedid2runq(1));
}

// Calls a BIF as the running process p, its main lock held as a scheduler
// holds it.
Term call(process* p, Term (*f)(process*, Term*, QrtsCodePtr), std::vector<Term> args)
{
    qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
    Term res = f(p, args.data(), nullptr);
    qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
    return res;
}

// A message p received: its term and where its data was.
struct Got {
    Term msg;
    UWord data;
};

// The messages p received, each checked to come from clock_service without
// a token; their data stays with p until it is unspawned.
std::vector<Got> received(process* p)
{
    std::vector<Got> got;
    std::vector<qmb_mesg*> taken = drux_test_take_received(p);
    qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
    for (qmb_mesg* m : taken) {
        EXPECT_EQ(qrts_msg_from(m), am_clock_service);
        EXPECT_EQ(qrts_msg_token(m), am_undefined);
        got.push_back({qrts_msg_term(m), m->data});
        qrts_save_message_in_proc(p, m);
    }
    qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
    return got;
}

// The processes made runnable on scheduler 1's queue since the last call,
// taken out and left waiting again.
std::vector<process*> woken(void)
{
    std::vector<process*> out = drux_test_drain_run_queue(qrts_schedid2runq(1));
    for (process* p : out)
        qthr_atomic32_read_band(&p->state,
                                ~(Sint32)(QRTS_PSFLG_ACTIVE | QRTS_PSFLG_IN_RUNQ | QRTS_PSFLG_IN_PRQ_MASK));
    return out;
}

bool on_heap_of(process* p, Term t) { return ptr_val(t) >= p->heap && ptr_val(t) < p->htop; }

// send_after and start_timer to waiting receivers, one keeping its message
// data off its heap: each message arrives once, at its time, from
// clock_service, with the timer's own fragment (none for an immediate), and
// makes its receiver runnable.
TEST(TimerMessages, TimeOutsArriveAsMessages)
{
    drux_test_in_own_process([] {
        TimerWorld w;
        process* c = spawn(RUNNING);
        process* on = spawn(WAITING);
        process* off = spawn(WAITING, QRTS_SIGQ_OFF_HEAP);
        TestHeap h(64);
        struct Case {
            Sint ms;
            process* to;
            bool start_timer;
            Term msg;
        };
        const Case cases[] = {
            {10, on, false, am_ok},
            {20, off, false, h.tuple({am_timeout, h.bignum(7), h.list({h.flt(1.5), make_small(2)})})},
            {30, on, true, h.list({am_ok, h.bignum(9, true)})},
            {40, off, true, make_small(3)},
        };
        std::vector<Term> refs;
        for (const Case& k : cases)
            refs.push_back(call(c, k.start_timer ? start_timer_3 : send_after_3, {make_small(k.ms), k.to->id, k.msg}));
        Sint64 now = 0;
        for (size_t i = 0; i < std::size(cases); i++) {
            const Case& k = cases[i];
            SCOPED_TRACE(i);
            w.advance((k.ms - now - 1) * MS);
            EXPECT_TRUE(received(k.to).empty()) << "early";
            w.advance(1 * MS);
            now = k.ms;
            EXPECT_EQ(woken(), std::vector<process*>{k.to});
            std::vector<Got> got = received(k.to);
            ASSERT_EQ(got.size(), 1u);
            Term want = k.start_timer ? h.tuple({am_timeout, refs[i], k.msg}) : k.msg;
            EXPECT_TRUE(test_terms_equal(got[0].msg, want));
            bool immediate = is_immed(want);
            // A message reference over the timer's own fragment.
            EXPECT_EQ(got[0].data == QRTS_MSG_DATA_NONE, immediate);
            EXPECT_NE(got[0].data, QRTS_MSG_DATA_INLINE);
            EXPECT_EQ(call(c, read_timer_1, {refs[i]}), am_false);
        }
        w.advance(1000 * MS);
        for (process* p : {on, off})
            EXPECT_TRUE(received(p).empty()) << "each timer sends once";
        for (process* p : {c, on, off})
            drux_test_unspawn_receiver(p);
    });
}

// A timer to a pid that is gone is deleted at once; one whose receiver is
// exiting when it times out sends nothing, its message data freed, and the
// receiver's exit still finds it in its tree.
TEST(TimerMessages, GoneAndExitingReceiversGetNothing)
{
    drux_test_in_own_process([] {
        TimerWorld w;
        process* c = spawn(RUNNING);
        process* x = spawn(WAITING);
        TestHeap h(16);
        Term msg = h.tuple({am_ok, h.bignum(5)});

        process* gone = spawn(WAITING);
        Term pid = gone->id;
        drux_test_unspawn_receiver(gone);
        Term dead = call(c, send_after_3, {make_small(10), pid, msg});
        ASSERT_TRUE(is_internal_ref(dead));
        EXPECT_EQ(call(c, cancel_timer_1, {dead}), am_false);

        Sint base = refc(x);
        call(c, start_timer_3, {make_small(10), x->id, msg});
        qrts_proc_lock(x, QRTS_PROC_LOCK_BTM);
        qthr_atomic32_read_bor(&x->state, (Sint32)QRTS_PSFLG_EXITING);
        qrts_proc_unlock(x, QRTS_PROC_LOCK_BTM);
        w.advance(10 * MS);
        EXPECT_TRUE(received(x).empty());
        EXPECT_TRUE(woken().empty());
        EXPECT_NE(x->bif_timer_root, nullptr);
        void* yield = nullptr;
        EXPECT_GE(qrts_cancel_bif_timers(x, &x->bif_timer_root, &yield, 1000), 1);
        EXPECT_EQ(x->bif_timer_root, nullptr);
        EXPECT_EQ(refc(x), base);
        for (process* p : {c, x})
            drux_test_unspawn_receiver(p);
    });
}

// Answers of cancel and read as messages: from the owning scheduler to the
// caller itself, built on its heap under the main lock it holds; from a
// request run on the owning scheduler, on the caller's heap when it keeps
// message data there, else in a combined message.
TEST(TimerMessages, AnswersOfCancelAndRead)
{
    drux_test_in_own_process([] {
        TimerWorld w;
        process* r = spawn(WAITING);
        TestHeap h(32);
        Term async = h.list({h.tuple({am_async, am_true})});

        process* c = spawn(RUNNING);
        Term own = call(c, send_after_3, {make_small(100), c->id, am_ok});
        EXPECT_EQ(call(c, cancel_timer_2, {own, async}), am_ok);
        std::vector<Got> got = received(c);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(test_terms_equal(got[0].msg, h.tuple({am_cancel_timer, own, make_small(100)})));
        EXPECT_TRUE(on_heap_of(c, got[0].msg));
        drux_test_unspawn_receiver(c);

        struct Case {
            Uint32 sigq_mode;
            UWord data;
        };
        for (Case k : {Case{QRTS_SIGQ_ON_HEAP, QRTS_MSG_DATA_NONE}, Case{QRTS_SIGQ_OFF_HEAP, QRTS_MSG_DATA_INLINE}}) {
            SCOPED_TRACE(k.sigq_mode);
            c = spawn(RUNNING, k.sigq_mode);
            qrts_set_scheduler_data(w.sched[1]);
            Term ref = call(c, send_after_3, {make_small(300), r->id, am_ok});
            qrts_set_scheduler_data(w.sched[0]);
            // c now waits for its answers: not running, so the scheduler
            // answering may build on its heap.
            qthr_atomic32_read_band(&c->state, ~(Sint32)QRTS_PSFLG_RUNNING);
            w.advance(100 * MS);
            EXPECT_EQ(call(c, read_timer_2, {ref, async}), am_ok);
            ASSERT_EQ(aux_work.size(), 1u);
            EXPECT_EQ(aux_work[0].ix, 2);
            EXPECT_TRUE(received(c).empty());
            qrts_set_scheduler_data(w.sched[1]);
            aux_work[0].func(aux_work[0].arg);
            aux_work.clear();
            qrts_set_scheduler_data(w.sched[0]);
            got = received(c);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_TRUE(test_terms_equal(got[0].msg, h.tuple({am_read_timer, ref, make_small(200)})));
            EXPECT_EQ(got[0].data, k.data);
            EXPECT_EQ(on_heap_of(c, got[0].msg), k.data == QRTS_MSG_DATA_NONE);
            drux_test_unspawn_receiver(c);
            w.advance(200 * MS);
            EXPECT_EQ(received(r).size(), 1u);
            EXPECT_EQ(woken(), std::vector<process*>{r});
        }
        drux_test_unspawn_receiver(r);
    });
}

}  // namespace

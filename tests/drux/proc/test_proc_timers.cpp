// Timers against real processes in the process table, on the two normal
// schedulers of the test process layer with a fake OS clock: receive timers
// that wake a waiting process, BIF timers in the receiver's tree with its
// reference counts, cancellation by the receiver's exit in yielding steps,
// dead receivers, a cancel from a scheduler that does not own the timer, and
// the crash dump's timer section.
// Messages are recorded instead of queued (the message layer is not here).
// Each scenario runs in a process of its own, since time keeping starts once
// per runtime.
#include <gtest/gtest.h>

#include <vector>

#include "base/qrts_print_target.h"
#include "drux/bif/qrts_bif.h"
#include "drux/proc/qrts_aux_work.h"
#include "drux/proc/qrts_bif_timer.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_proc_timer.h"
#include "drux/proc/qrts_run_queue.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_thr_queue.h"
#include "drux/proc/qrts_time_sup.h"
#include "drux/proc/qrts_timer_owner.h"
#include "drux/proc/qrts_timer_service.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_term_offheap.h"
#include "drux/trace/qrts_crash_dump.h"
#include "tests/drux/proc/timer_test_support.h"
#include "tests/support/proc_support.h"
#include "tests/support/thr_progress_support.h"

// ---------------------------------------------------------------------------
// Services of other layers, as the tests need them

// Later operations run at once: no other thread can still see the timers.
void qrts_schedule_misc_aux_work(int, void (*)(void*), void*) { ADD_FAILURE() << "no request expected"; }
void qrts_schedule_multi_misc_aux_work(int, int, int, void (*)(void*), void*) { ADD_FAILURE() << "not expected"; }
void qrts_schedule_thr_prgr_later_op(void (*func)(void*), void* arg, QrtsThrPrgrLaterOp*) { func(arg); }
void qrts_schedule_thr_prgr_later_cleanup_op(void (*func)(void*), void* arg, QrtsThrPrgrLaterOp*, UWord) { func(arg); }

static std::vector<Uint> canceled_notices;
void qrts_notify_canceled_timer(Uint no) { canceled_notices.push_back(no); }

// A message a timer sent: the receiver and the message, or for a tuple its
// first element.
struct Sent {
    Term to;
    Term tag;
    bool operator==(const Sent&) const = default;
};
static std::vector<Sent> sent;

void qrts_timer_send_message(process* p, Term msg, HeapFragment* bp)
{
    sent.push_back({p->id, is_tuple(msg) ? tuple_val(msg)[1] : msg});
    if (bp)
        free_message_buffer(bp);
}
void qrts_timer_send_copy(process* p, Uint32, Term msg) { sent.push_back({p->id, is_tuple(msg) ? tuple_val(msg)[1] : msg}); }

// The thread writes a crash dump whenever a test prints the timer section.
bool qrts_is_crash_dumping(void) { return true; }

namespace {

Sint refc(process* p) { return qthr_atomic_read(&p->ref_count); }

// A process waiting in a receive (not active), on scheduler 1's queue.
process* spawn_waiting() { return drux_test_spawn(qrts_psflgs_all_prio(QRTS_PRIORITY_NORMAL), qrts_schedid2runq(1)); }

// The process that calls the BIFs: running, its main lock held as a
// scheduler holds it. Its heap fragments go with it.
struct Caller {
    process* p;
    Caller()
        : p(drux_test_spawn(qrts_psflgs_all_prio(QRTS_PRIORITY_NORMAL) | QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING,
                            qrts_schedid2runq(1)))
    {
        qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
    }
    ~Caller()
    {
        qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
        free_message_buffer(p->heap_frags);
        p->heap_frags = nullptr;
        drux_test_unspawn(p);
    }
    Term call(Term (*f)(process*, Term*, QrtsCodePtr), std::vector<Term> args) { return f(p, args.data(), nullptr); }
};

void set_exiting(process* p)
{
    qrts_proc_lock(p, QRTS_PROC_LOCK_BTM);
    qthr_atomic32_read_bor(&p->state, (Sint32)QRTS_PSFLG_EXITING);
    qrts_proc_unlock(p, QRTS_PROC_LOCK_BTM);
}

TEST(ProcTimers, ReceiveTimerWakesAWaitingProcessOnce)
{
    drux_test_in_own_process([] {
        TimerWorld w;
        process* p = spawn_waiting();
        Sint base = refc(p);
        ASSERT_EQ(qrts_set_proc_timer_term(p, make_small(100)), 0);
        EXPECT_EQ(refc(p), base + 1);  // the timer field's reference
        w.advance(99 * MS);
        EXPECT_FALSE(qrts_proc_read_state(p) & QRTS_PSFLG_ACTIVE);
        w.advance(1 * MS);
        EXPECT_EQ(qthr_atomic_read(&p->proc_timer), 1);  // timed out
        EXPECT_TRUE(qrts_proc_read_state(p) & QRTS_PSFLG_ACTIVE);
        EXPECT_EQ(drux_test_drain_run_queue(qrts_schedid2runq(1)), std::vector<process*>{p});
        EXPECT_EQ(refc(p), base);
        qrts_cancel_proc_timer(p);
        EXPECT_EQ(qthr_atomic_read(&p->proc_timer), 0);

        // An active process is not queued again; a cancelled timer never
        // fires; an exiting process is left alone.
        ASSERT_EQ(qrts_set_proc_timer_term(p, make_small(10)), 0);
        w.advance(10 * MS);
        EXPECT_TRUE(drux_test_drain_run_queue(qrts_schedid2runq(1)).empty());
        qrts_cancel_proc_timer(p);
        process* q = spawn_waiting();
        ASSERT_EQ(qrts_set_proc_timer_term(q, make_small(10)), 0);
        qrts_cancel_proc_timer(q);
        EXPECT_EQ(refc(q), base);
        process* x = spawn_waiting();
        ASSERT_EQ(qrts_set_proc_timer_term(x, make_small(10)), 0);
        set_exiting(x);
        w.advance(10 * MS);
        EXPECT_FALSE(qrts_proc_read_state(q) & QRTS_PSFLG_ACTIVE);
        EXPECT_FALSE(qrts_proc_read_state(x) & QRTS_PSFLG_ACTIVE);
        EXPECT_TRUE(drux_test_drain_run_queue(qrts_schedid2runq(1)).empty());
        EXPECT_EQ(refc(x), base);
        for (process* e : {p, q, x})
            drux_test_unspawn(e);
    });
}

// High-level timers with one time-out fire at most 100 per bump of the
// wheel, over as many bumps as it takes, each exactly once.
TEST(ProcTimers, HighLevelTimersFireAHundredPerBump)
{
    drux_test_in_own_process([] {
        TimerWorld w;
        static int fired[2000];
        for (int& f : fired)
            f = 0;
        for (int& f : fired)
            qrts_start_timer_callback(QRTS_TMR_WHEEL_LIMIT, [](void* arg) { ++*(int*)arg; }, &f);
        fake_clock.advance(QRTS_TMR_WHEEL_LIMIT * MS);
        QrtsTimerWheel* tiw = w.sched[0]->timer_wheel;
        long total = 0;
        int bumps = 0;
        for (; total < 2000 && bumps < 1000; bumps++) {
            long before = total;
            qrts_bump_timers(tiw, qrts_get_monotonic_time(w.sched[0]));
            total = 0;
            for (int f : fired)
                total += f;
            EXPECT_LE(total - before, 100) << "bump " << bumps;
            fake_clock.advance(1 * MS);
        }
        EXPECT_EQ(total, 2000);
        EXPECT_GE(bumps, 20);
        for (int f : fired)
            EXPECT_EQ(f, 1);
    });
}

TEST(ProcTimers, BifTimersLiveInTheReceiversTree)
{
    drux_test_in_own_process([] {
        TimerWorld w;
        Caller c;
        process* r = spawn_waiting();
        Sint base = refc(r);

        Term fires = c.call(start_timer_3, {make_small(100), r->id, am_ok});
        Term cancelled = c.call(send_after_3, {make_small(300), r->id, am_undefined});
        ASSERT_TRUE(is_internal_ref(fires) && is_internal_ref(cancelled));
        EXPECT_NE(r->bif_timer_root, nullptr);
        EXPECT_EQ(refc(r), base + 2);
        EXPECT_EQ(c.call(read_timer_1, {fires}), make_small(100));

        w.advance(100 * MS);
        EXPECT_EQ(sent, (std::vector<Sent>{{r->id, am_timeout}}));
        EXPECT_EQ(refc(r), base + 1);
        EXPECT_EQ(c.call(read_timer_1, {fires}), am_false);
        // The crash dump's section shows the one active timer.
        char dump[200] = "", expected[200];
        qrts_print_bif_timer_info(QRTS_PRINT_SBUF, dump);
        qrts_print(QRTS_PRINT_SBUF, expected, "=timer:%T\nMessage: undefined\nTime left: 200\n", r->id);
        EXPECT_STREQ(dump, expected);
        EXPECT_EQ(c.call(cancel_timer_1, {cancelled}), make_small(200));
        EXPECT_EQ(c.call(cancel_timer_1, {cancelled}), am_false);
        // [{info, false}] cancels without an answer; read takes no info.
        Term quiet = c.call(send_after_3, {make_small(10), r->id, am_ok});
        Term info_opt[5] = {make_arityval(2), am_info, am_false, NIL, NIL};
        info_opt[3] = make_boxed(info_opt);
        Term info_false = make_list(&info_opt[3]);
        EXPECT_EQ(c.call(read_timer_2, {quiet, info_false}), THE_NON_VALUE);
        EXPECT_EQ(c.call(cancel_timer_2, {quiet, info_false}), am_ok);
        EXPECT_EQ(c.call(read_timer_1, {quiet}), am_false);
        EXPECT_EQ(r->bif_timer_root, nullptr);
        EXPECT_EQ(refc(r), base);
        w.advance(300 * MS);
        EXPECT_EQ(sent.size(), 1u);

        // A timer aimed at the caller itself, and one at a pid that is gone:
        // a reference either way, and the dead one is gone at once.
        Term self = c.call(send_after_3, {make_small(50), c.p->id, am_ok});
        Term pid = r->id;
        drux_test_unspawn(r);
        Term dead = c.call(send_after_3, {make_small(50), pid, am_ok});
        ASSERT_TRUE(is_internal_ref(dead));
        EXPECT_EQ(c.call(cancel_timer_1, {dead}), am_false);
        w.advance(50 * MS);
        EXPECT_EQ(sent.back(), (Sent{c.p->id, am_ok}));
        EXPECT_EQ(sent.size(), 2u);
        EXPECT_EQ(c.call(cancel_timer_1, {self}), am_false);
        EXPECT_EQ(c.p->bif_timer_root, nullptr);
    });
}

TEST(ProcTimers, ExitCancelsTheTreeInYieldingSteps)
{
    drux_test_in_own_process([] {
        TimerWorld w;
        Caller c;
        process* r = spawn_waiting();
        Sint base = refc(r);
        const int n = 5;
        for (int i = 0; i < n; i++)
            c.call(send_after_3, {make_small(100 + i), r->id, make_small(i)});
        Term other = c.call(send_after_3, {make_small(100), c.p->id, am_ok});
        EXPECT_EQ(refc(r), base + n);

        set_exiting(r);
        void* yield = nullptr;
        int calls = 0;
        Sint left;
        // 80 reductions a timer: a budget of 100 handles two per call.
        while ((left = qrts_cancel_bif_timers(r, &r->bif_timer_root, &yield, 100)) == 0) {
            ASSERT_NE(yield, nullptr);
            ASSERT_LT(++calls, 10);
        }
        EXPECT_EQ(calls, 2);
        EXPECT_GE(left, 1);
        EXPECT_EQ(yield, nullptr);
        EXPECT_EQ(r->bif_timer_root, nullptr);
        EXPECT_EQ(refc(r), base);
        w.advance(200 * MS);
        EXPECT_EQ(sent, (std::vector<Sent>{{c.p->id, am_ok}}));  // only the caller's own
        EXPECT_EQ(c.call(cancel_timer_1, {other}), am_false);
        drux_test_unspawn(r);
    });
}

TEST(ProcTimers, CancelFromAnotherSchedulerGoesToTheOwnersQueue)
{
    drux_test_in_own_process([] {
        TimerWorld w;
        Caller c;
        Sint base = refc(c.p);
        // Set on scheduler 2, aimed at the caller, cancelled on scheduler 1:
        // found in the caller's own tree, handed to scheduler 2's queue.
        qrts_set_scheduler_data(w.sched[1]);
        Term ref = c.call(send_after_3, {make_small(1000), c.p->id, am_ok});
        qrts_set_scheduler_data(w.sched[0]);
        EXPECT_EQ(refc(c.p), base + 1);
        EXPECT_EQ(c.call(cancel_timer_1, {ref}), make_small(1000));
        EXPECT_EQ(canceled_notices, std::vector<Uint>{2});
        EXPECT_EQ(c.p->bif_timer_root, nullptr);
        EXPECT_EQ(refc(c.p), base + 1);  // until its owner deletes it

        qrts_set_scheduler_data(w.sched[1]);
        int need_progress = 0, more = 0;
        QrtsThrPrgrVal val = QRTS_THR_PRGR_WAITING;
        qrts_handle_canceled_timers(w.sched[1], &need_progress, &val, &more);
        qrts_set_scheduler_data(w.sched[0]);
        EXPECT_EQ(refc(c.p), base);
        w.advance(2000 * MS);
        EXPECT_TRUE(sent.empty());
    });
}

}  // namespace

// Time keeping and timers on a fake OS clock: the start of the monotonic
// time, the warp modes and their offset changes with the monitors' message,
// correction by rate, callback timers on both sides of the wheel limit,
// many high-level timers of one time-out, BIF timer arguments and the
// receive timer's 0 ms, limits and pausing. Each scenario runs in a process
// of its own, since time keeping starts once per runtime; timers fire when
// a test bumps the wheel, counted, never waited for.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "drux/bif/qrts_bif.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/proc/qrts_aux_work.h"
#include "drux/proc/qrts_bif_timer.h"
#include "drux/proc/qrts_proc_timer.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/proc/qrts_time_sup.h"
#include "drux/proc/qrts_timer_owner.h"
#include "drux/proc/qrts_timer_service.h"
#include "drux/sig/qrts_monitor_link.h"
#include "drux/sig/qrts_signal_senders.h"
#include "drux/term/qrts_atom_list.h"
#include "tests/drux/proc/fake_os_clock.h"
#include "tests/support/scheduler_support.h"
#include "tests/support/term_support.h"
#include "tests/support/thr_progress_support.h"

// ---------------------------------------------------------------------------
// Services of other layers, as the tests need them

static std::vector<std::pair<void (*)(void*), void*>> misc_aux_work;

void qrts_schedule_misc_aux_work(int ix, void (*func)(void*), void* arg) { misc_aux_work.emplace_back(func, arg); }
void qrts_schedule_multi_misc_aux_work(int, int, int, void (*)(void*), void*) { ADD_FAILURE() << "not expected"; }
void qrts_schedule_thr_prgr_later_op(void (*func)(void*), void* arg, QrtsThrPrgrLaterOp*) { func(arg); }
void qrts_schedule_thr_prgr_later_cleanup_op(void (*func)(void*), void* arg, QrtsThrPrgrLaterOp*, UWord) { func(arg); }
void qrts_notify_canceled_timer(Uint) {}

static void run_misc_aux_work()
{
    auto work = std::move(misc_aux_work);
    misc_aux_work.clear();
    for (auto& [f, a] : work)
        f(a);
}

struct OffsetMessage {
    Term to;
    std::vector<Term> elements;  // immediates only; the offset as a number
    Sint64 offset;
};
static std::vector<OffsetMessage> offset_messages;

void qrts_proc_sig_send_monitor_time_offset_msg(Term key, Term to, Term msg, Uint size)
{
    Term* tp = tuple_val(msg);
    Sint64 off = 0;
    EXPECT_TRUE(term_to_Sint64(tp[5], &off));
    offset_messages.push_back({to, {tp[1], tp[2], tp[3], tp[4]}, off});
}

// Processes: a record with the fields timers use beside the process.
struct FakeProc {
    process p{};
    qthr_atomic timer{};
    QrtsRbLinks* btm_root = nullptr;
    int refc = 1;
    int woken = 0;
};
static FakeProc* fp(process* p) { return (FakeProc*)p; }

qthr_atomic* qrts_timer_proc_timer_field(process* p) { return &fp(p)->timer; }
QrtsRbLinks** qrts_timer_proc_btm_root(process* p) { return &fp(p)->btm_root; }
void qrts_timer_proc_btm_lock(process*) {}
void qrts_timer_proc_btm_unlock(process*) {}
void qrts_timer_proc_inc_refc(process* p) { fp(p)->refc++; }
void qrts_timer_proc_dec_refc(process* p) { fp(p)->refc--; }
bool qrts_timer_proc_is_exiting(process*) { return false; }
process* qrts_timer_pid_lookup_btm(process*, Term) { return nullptr; }
process* qrts_timer_lookup(Term) { return nullptr; }
void qrts_timer_proc_timed_out(process* p) { fp(p)->woken++; }
void qrts_timer_send_message(process*, Term, HeapFragment*) { ADD_FAILURE() << "no process exists"; }
void qrts_timer_send_copy(process*, Uint32, Term) { ADD_FAILURE() << "no process exists"; }
void qrts_timer_recv_mark_queue_end(process*) { ADD_FAILURE() << "no request expected"; }
qthr_atomic* qrts_timer_port_timer_field(Port*) { return nullptr; }
void qrts_timer_port_inc_refc(Port*) {}
void qrts_timer_port_dec_refc(Port*) {}
void qrts_timer_port_schedule_timeout(Port*) {}
void qrts_timer_port_abort_timeout(Port*) {}

namespace {

const Sint64 MS = 1000000;
const Sint64 SEC = 1000 * MS;

// Scheduler 1 with its wheel and timer service, time keeping started with
// the given settings. The wheel and the service live as long as the
// runtime; the static record keeps them, and the timers in them, reachable.
struct Sched {
    QrtsSchedulerData* esdp;
    explicit Sched(int correction, int mode) : esdp(&scheduler().data) { start(correction, mode); }
    static TestScheduler& scheduler()
    {
        static TestScheduler ts{1};
        return ts;
    }
    void start(int correction, int mode)
    {
        qrts_no_schedulers = 1;
        qrts_init_sys_time_sup();
        qrts_init_time(correction, mode);
        esdp->no = 1;
        esdp->type = QRTS_SCHED_TYPE_NORMAL;
        qrts_sched_init_time_sup(esdp);
    }
    Sint64 now() { return qrts_get_monotonic_time(esdp); }
    // Moves both clocks and bumps until the wheel has caught up; returns the
    // number of bump calls.
    int advance(Sint64 ns)
    {
        fake_clock.advance(ns);
        int calls = 0;
        do {
            qrts_bump_timers(esdp->timer_wheel, now());
            calls++;
        } while (esdp->timer_wheel->yield_slot != QRTS_TW_INACTIVE_SLOT && calls < 1000);
        return calls;
    }
};

TEST(TimeKeeping, StartAndSingleWarpFinalisation)
{
    drux_test_in_own_process([] {
        Sched s(1, QRTS_SINGLE_TIME_WARP_MODE);
        Sint64 t = s.now();
        EXPECT_GE(t, QRTS_MONOTONIC_BEGIN);
        EXPECT_LT(t - QRTS_MONOTONIC_OFFSET, (Sint64)-576460752000000000 + SEC);
        EXPECT_EQ(qrts_time_offset_state(), QRTS_TIME_OFFSET_PRELIMINARY);
        // A step of the system clock before finalisation changes nothing
        // visible; finalisation then follows the system clock.
        Sint64 offset = qrts_get_time_offset();
        fake_clock.system += 3600 * SEC;
        s.advance(2 * SEC);
        EXPECT_EQ(qrts_get_time_offset(), offset);
        EXPECT_EQ(qrts_finalize_time_offset(), QRTS_TIME_OFFSET_PRELIMINARY);
        EXPECT_EQ(qrts_time_offset_state(), QRTS_TIME_OFFSET_FINAL);
        EXPECT_EQ(qrts_finalize_time_offset(), QRTS_TIME_OFFSET_FINAL);
        EXPECT_EQ(s.now() + qrts_get_time_offset(), fake_clock.system / 1000 * 1000);
    });
}

TEST(TimeKeeping, MultiWarpStepChangesTheOffsetAndTellsMonitors)
{
    drux_test_in_own_process([] {
        Sched s(1, QRTS_MULTI_TIME_WARP_MODE);
        QrtsMonitorData md{};
        md.target.node.offset = offsetof(QrtsMonitorData, target);
        md.target.node.other = make_internal_pid_data(5);
        md.target.node.flags = QRTS_MON_TYPE_TIME_OFFSET | QRTS_MLF_TARGET;
        md.ref = make_small(42);
        qthr_atomic32_init(&md.refc, 2);
        qrts_monitor_time_offset(&md.target);

        Sint64 before = s.now();
        Sint64 offset = qrts_get_time_offset();
        fake_clock.system += 3600 * SEC;
        s.advance(1500 * MS);
        Sint64 after = s.now();
        EXPECT_EQ(after - before, 1500 * MS);  // the monotonic time does not jump
        EXPECT_NEAR((double)(qrts_get_time_offset() - offset), 3600.0 * SEC, 1000.0);
        run_misc_aux_work();
        ASSERT_EQ(offset_messages.size(), 1u);
        const OffsetMessage& m = offset_messages[0];
        EXPECT_EQ(m.to, make_internal_pid_data(5));
        EXPECT_EQ(m.elements, (std::vector<Term>{am_CHANGE, make_small(42), am_time_offset, am_clock_service}));
        EXPECT_EQ(m.offset, qrts_get_time_offset() + QRTS_MONOTONIC_OFFSET);
        qrts_demonitor_time_offset(&md.target);
        EXPECT_EQ(qthr_atomic32_read(&md.refc), 1);
    });
}

TEST(TimeKeeping, NoWarpCorrectsByRate)
{
    drux_test_in_own_process([] {
        Sched s(1, QRTS_NO_TIME_WARP_MODE);
        Sint64 offset = qrts_get_time_offset();
        fake_clock.system += 3600 * SEC;
        s.advance(1500 * MS);
        EXPECT_EQ(qrts_get_time_offset(), offset);
        // Behind the system clock: the monotonic time runs 20/2048 faster.
        Sint64 t0 = s.now();
        fake_clock.advance(2048 * MS);
        EXPECT_NEAR((double)(s.now() - t0), 2068.0 * MS, 1.0);
        EXPECT_TRUE(misc_aux_work.empty());
    });
}

TEST(TimeKeeping, WithoutCorrectionTheClockStandsStillWhileBehind)
{
    drux_test_in_own_process([] {
        Sched s(0, QRTS_MULTI_TIME_WARP_MODE);
        Sint64 t0 = s.now();
        fake_clock.system -= 10 * SEC;
        EXPECT_EQ(s.now(), t0);
        EXPECT_EQ(s.now() + qrts_get_time_offset(), fake_clock.system / 1000 * 1000);
        fake_clock.system += 3 * SEC;
        EXPECT_EQ(s.now(), t0 + 3 * SEC);
    });
}

// ---------------------------------------------------------------------------
// Timers

std::vector<int> fired;
void record(void* arg) { fired.push_back((int)(UWord)arg); }

TEST(Timers, CallbackTimersOnBothSidesOfTheWheelLimit)
{
    drux_test_in_own_process([] {
        Sched s(0, QRTS_NO_TIME_WARP_MODE);
        qrts_start_timer_callback(QRTS_TMR_WHEEL_LIMIT - 1, record, (void*)1);
        EXPECT_EQ(s.esdp->timer_service->next_timer, nullptr);
        qrts_start_timer_callback(QRTS_TMR_WHEEL_LIMIT, record, (void*)2);
        ASSERT_NE(s.esdp->timer_service->next_timer, nullptr);
        s.advance((QRTS_TMR_WHEEL_LIMIT - 2) * MS);
        EXPECT_TRUE(fired.empty());
        s.advance(1 * MS);
        EXPECT_EQ(fired, std::vector<int>{1});
        s.advance(1 * MS);
        EXPECT_EQ(fired, (std::vector<int>{1, 2}));
        EXPECT_EQ(s.esdp->timer_service->next_timer, nullptr);
    });
}

TEST(Timers, ManyHighLevelTimersOfOneTimeOut)
{
    drux_test_in_own_process([] {
        Sched s(0, QRTS_NO_TIME_WARP_MODE);
        const int n = 350;
        for (int i = 0; i < n; i++)
            qrts_start_timer_callback(QRTS_TMR_WHEEL_LIMIT + 10, record, (void*)(UWord)i);
        s.advance((QRTS_TMR_WHEEL_LIMIT + 9) * MS);
        EXPECT_TRUE(fired.empty());
        // At most 100 a bump: over several bumps, a millisecond apart.
        for (int bump = 0; bump < 4; bump++) {
            size_t before = fired.size();
            s.advance(1 * MS);
            EXPECT_LE(fired.size() - before, 100u) << bump;
        }
        ASSERT_EQ((int)fired.size(), n);
        std::vector<int> seen(n, 0);
        for (int id : fired)
            seen[id]++;
        EXPECT_EQ(seen, std::vector<int>(n, 1));
        EXPECT_EQ(fired.back(), 0);  // the tree node, added first, fires last
    });
}

Term bif(Term (*f)(process*, Term*, QrtsCodePtr), process* p, std::vector<Term> args)
{
    return f(p, args.data(), nullptr);
}

TEST(Timers, BifTimerArgumentsAndDeadReceivers)
{
    drux_test_in_own_process([] {
        Sched s(0, QRTS_NO_TIME_WARP_MODE);
        static FakeProc caller;  // its heap fragments stay reachable
        process* p = &caller.p;
        Term name = am_undefined;
        Term abs_opts[2][2];  // [{abs, true}] built by hand
        Term abs_tuple[3] = {make_arityval(2), am_abs, am_true};
        abs_opts[0][0] = make_boxed(abs_tuple);
        abs_opts[0][1] = NIL;
        Term opts = make_list(abs_opts[0]);

        Term max_abs = bif(send_after_4, p, {make_small(8646911283000), name, am_ok, opts});
        ASSERT_TRUE(is_internal_ref(max_abs));
        EXPECT_EQ(bif(send_after_4, p, {make_small(8646911283001), name, am_ok, opts}), THE_NON_VALUE);
        EXPECT_EQ(p->fail_reason, (Uint)(QRTS_FREASON_BADARG | QRTS_FREASON_F_CAUSE));
        EXPECT_EQ(p->fvalue, am_time);
        EXPECT_EQ(bif(send_after_3, p, {make_small(-1), name, am_ok}), THE_NON_VALUE);
        EXPECT_EQ(p->fvalue, am_time);
        // A time near the largest integer is out of range (its position
        // would overflow).
        TestHeap big(8);
        for (Sint64 t : {(Sint64)9223372036000, INT64_MAX - 1000, INT64_MAX}) {
            Term time = t <= MAX_SMALL ? make_small(t) : big.bignum((Uint)t);
            EXPECT_EQ(bif(send_after_3, p, {time, name, am_ok}), THE_NON_VALUE) << t;
            EXPECT_EQ(p->fvalue, am_time);
        }
        EXPECT_EQ(bif(send_after_4, p, {make_small(1), name, am_ok, make_small(3)}), THE_NON_VALUE);
        EXPECT_EQ(p->fvalue, am_badopt);
        EXPECT_EQ(bif(send_after_3, p, {make_small(1), make_small(3), am_ok}), THE_NON_VALUE);
        EXPECT_EQ(p->fail_reason, (Uint)QRTS_FREASON_BADARG);

        // A timer to a dead pid: a reference, and nothing to cancel.
        Term dead = bif(start_timer_3, p, {make_small(100), make_internal_pid_data(77), am_ok});
        ASSERT_TRUE(is_internal_ref(dead));
        EXPECT_EQ(bif(cancel_timer_1, p, {dead}), am_false);
        EXPECT_EQ(bif(read_timer_1, p, {dead}), am_false);

        // A timer to a name: read, cancel once, then gone.
        Term named = bif(send_after_3, p, {make_small(5000), name, am_ok});
        EXPECT_EQ(bif(read_timer_1, p, {named}), make_small(5000));
        s.advance(1000 * MS);
        EXPECT_EQ(bif(cancel_timer_1, p, {named}), make_small(4000));
        EXPECT_EQ(bif(cancel_timer_1, p, {named}), am_false);
        // A time-out to a name that names nobody sends nothing.
        Term zero = bif(send_after_3, p, {make_small(0), name, am_ok});
        s.advance(0);
        EXPECT_EQ(bif(read_timer_1, p, {zero}), am_false);
        EXPECT_EQ(bif(cancel_timer_1, p, {am_ok}), THE_NON_VALUE);
        // The far timer is still there.
        EXPECT_TRUE(is_integer(bif(read_timer_1, p, {max_abs})));
    });
}

TEST(Timers, ReceiveTimerLimitsAndPausing)
{
    drux_test_in_own_process([] {
        Sched s(0, QRTS_NO_TIME_WARP_MODE);
        static FakeProc proc;
        process* p = &proc.p;
        EXPECT_EQ(qrts_set_proc_timer_term(p, make_small(0)), 0);  // after 0 sets no timer
        EXPECT_EQ(qthr_atomic_read(&proc.timer), 0);
        EXPECT_TRUE(p->flags & F_TIMEOUT_DONE);
        EXPECT_EQ(qrts_set_proc_timer_term(p, make_small(4294967296)), 1);
        TestHeap big(8);
        EXPECT_EQ(qrts_set_proc_timer_term(p, big.bignum((Uint)INT64_MAX)), 1);
        EXPECT_EQ(qrts_set_proc_timer_term(p, make_small(-1)), -1);
        EXPECT_EQ(qrts_set_proc_timer_term(p, am_infinity), -1);
        EXPECT_EQ(qthr_atomic_read(&proc.timer), 0);

        ASSERT_EQ(qrts_set_proc_timer_term(p, make_small(1000)), 0);
        EXPECT_EQ(proc.refc, 2);
        s.advance(400 * MS);
        // Two suspenders: the timer stops with 600 ms left and restarts once,
        // when the second suspension ends.
        qrts_pause_proc_timer(p);
        qrts_pause_proc_timer(p);
        s.advance(5000 * MS);
        EXPECT_EQ(proc.woken, 0);
        EXPECT_EQ(qrts_resume_paused_proc_timer(p), 0);
        EXPECT_EQ(qrts_resume_paused_proc_timer(p), 1);
        s.advance(599 * MS);
        EXPECT_EQ(proc.woken, 0);
        s.advance(1 * MS);
        EXPECT_EQ(proc.woken, 1);
        EXPECT_EQ(qthr_atomic_read(&proc.timer), 1);
        qrts_cancel_proc_timer(p);
        EXPECT_EQ(proc.refc, 1);  // every timer and record let go of it
    });
}

}  // namespace

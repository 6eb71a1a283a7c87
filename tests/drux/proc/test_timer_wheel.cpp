// The timer wheel: which wheel a timer goes to, firing in budgeted bumps,
// cancelling before and during a bump, the next-timeout time, and a seeded
// comparison with a plain model over many random operations.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "drux/proc/qrts_time_sup.h"
#include "drux/proc/qrts_timer_wheel.h"

// The monotonic time of this program, set by the tests.
static Sint64 now_ns = 1000000000;

Sint64 qrts_get_monotonic_time(QrtsSchedulerData*)
{
    return now_ns;
}

namespace {

const Sint64 MS = 1000000;

// Wheels live as long as their scheduler; the tests keep theirs reachable.
QrtsTimerWheel* wheels_kept[64];
int no_wheels_kept;

struct Timer {
    QrtsTWheelTimer tw;
    int id = 0;
    std::vector<int>* fired = nullptr;
    // Optional actions of the callback.
    QrtsTimerWheel* tiw = nullptr;
    Timer* cancel = nullptr;
    Timer* set_at_once = nullptr;
    Sint64 set_to = 0;  // the timeout position set_at_once gets (0: at once)
    Timer() { tw.slot = QRTS_TW_INACTIVE_SLOT; }
};

void on_timeout(void* arg)
{
    Timer* t = (Timer*)arg;
    EXPECT_EQ(t->tw.slot, QRTS_TW_INACTIVE_SLOT);  // inactive before the callback runs
    t->fired->push_back(t->id);
    if (t->cancel)
        qrts_twheel_cancel_timer(t->tiw, &t->cancel->tw);
    if (t->set_at_once)
        qrts_twheel_set_timer(t->tiw, &t->set_at_once->tw, on_timeout, t->set_at_once, t->set_to);
}

class TimerWheelTest : public testing::Test {
protected:
    QrtsTimerWheel* tiw;
    Sint64 p0;  // the wheel's position at creation, ms
    std::vector<int> fired;

    void SetUp() override
    {
        now_ns = 1000000000 + 123456789;
        tiw = qrts_create_timer_wheel(nullptr);
        ASSERT_LT(no_wheels_kept, 64);
        wheels_kept[no_wheels_kept++] = tiw;
        p0 = now_ns / MS;
    }
    void set(Timer& t, int id, Sint64 tpos)
    {
        t.id = id;
        t.fired = &fired;
        t.tiw = tiw;
        qrts_twheel_set_timer(tiw, &t.tw, on_timeout, &t, tpos);
    }
    void bump(Sint64 ms) { qrts_bump_timers(tiw, ms * MS); }
};

TEST_F(TimerWheelTest, SoonAndLaterWheels)
{
    Timer soon, later, due;
    set(soon, 1, p0 + 16383);
    set(later, 2, p0 + 16384);
    set(due, 3, p0);
    EXPECT_EQ(soon.tw.slot, (int)((p0 + 16383) % 16384));
    EXPECT_GE(later.tw.slot, QRTS_TW_LATER_WHEEL_FIRST_SLOT);
    EXPECT_EQ(later.tw.slot, QRTS_TW_LATER_WHEEL_FIRST_SLOT + (int)(((p0 + 16384) / 8192) % 16384));
    EXPECT_EQ(due.tw.slot, QRTS_TW_AT_ONCE_SLOT);
    EXPECT_EQ(tiw->nto, 3u);

    bump(p0);
    EXPECT_EQ(fired, (std::vector<int>{3}));
    // The later timer moves to the soon wheel once the position is within
    // 8192 ms of the start of its later span, and fires on time.
    Sint64 span_start = (p0 + 16384) / 8192 * 8192;
    bump(span_start - 8192 - 1);
    EXPECT_GE(later.tw.slot, QRTS_TW_LATER_WHEEL_FIRST_SLOT);
    bump(span_start - 8192 + 1);
    EXPECT_LT(later.tw.slot, QRTS_TW_LATER_WHEEL_FIRST_SLOT);
    EXPECT_GE(later.tw.slot, 0);
    bump(p0 + 16382);
    EXPECT_EQ(fired, (std::vector<int>{3}));
    bump(p0 + 16383);
    EXPECT_EQ(fired, (std::vector<int>{3, 1}));
    bump(p0 + 16384);
    EXPECT_EQ(fired, (std::vector<int>{3, 1, 2}));
    EXPECT_EQ(tiw->nto, 0u);
}

TEST_F(TimerWheelTest, ManyTimersAtOneInstantFireOverSuccessiveBumps)
{
    for (Sint64 at : {p0 + 5, p0}) {  // in the soon wheel, and at once
        SCOPED_TRACE(at - p0);
        fired.clear();
        std::vector<Timer> timers(250);
        for (int i = 0; i < 250; i++)
            set(timers[i], i, at);
        Sint64 t = at < tiw->pos ? tiw->pos : at;
        bump(t);
        EXPECT_EQ(fired.size(), 100u);
        EXPECT_NE(tiw->yield_slot, QRTS_TW_INACTIVE_SLOT);
        // A later time does not change the order: the suspended bump ends
        // first.
        bump(t + 1000);
        EXPECT_EQ(fired.size(), 200u);
        bump(t + 1000);
        ASSERT_EQ(fired.size(), 250u);
        for (int i = 0; i < 250; i++)
            EXPECT_EQ(fired[i], i);
        EXPECT_EQ(tiw->yield_slot, QRTS_TW_INACTIVE_SLOT);
        EXPECT_EQ(tiw->nto, 0u);
    }
}

TEST_F(TimerWheelTest, CancelBeforeAndDuringABump)
{
    Timer a, b, c, d, e;
    set(a, 1, p0 + 10);
    set(b, 2, p0 + 10);
    set(c, 3, p0 + 20000);
    set(d, 4, p0 + 10);
    // Before: a soon and a later timer; twice changes nothing.
    qrts_twheel_cancel_timer(tiw, &d.tw);
    qrts_twheel_cancel_timer(tiw, &d.tw);
    qrts_twheel_cancel_timer(tiw, &c.tw);
    EXPECT_EQ(c.tw.slot, QRTS_TW_INACTIVE_SLOT);
    EXPECT_EQ(tiw->nto, 2u);
    // During: a's callback cancels b, due at the same instant, and sets e
    // at once, which fires in the same bump.
    a.cancel = &b;
    a.set_at_once = &e;
    e.id = 5;
    e.fired = &fired;
    bump(p0 + 10);
    EXPECT_EQ(fired, (std::vector<int>{1, 5}));
    EXPECT_EQ(tiw->nto, 0u);
    // Cancelling a timer that fired changes nothing.
    qrts_twheel_cancel_timer(tiw, &a.tw);
    EXPECT_EQ(tiw->nto, 0u);
    bump(p0 + 30000);
    EXPECT_EQ(fired, (std::vector<int>{1, 5}));
}

TEST_F(TimerWheelTest, NextTimeout)
{
    // An empty wheel: 7 days ahead, not exact.
    EXPECT_EQ(*qrts_get_next_timeout_reference(tiw), (p0 + 604800000) * MS);
    EXPECT_EQ(tiw->true_next_timeout_time, 0);
    now_ns += 5 * MS;
    bump(p0 + 5);
    EXPECT_EQ(qrts_check_next_timeout_time(tiw), (p0 + 5 + 604800000) * MS);

    Timer soon, later;
    set(later, 2, p0 + 40000);
    Sint64 later_move = (p0 + 40000) / 8192 * 8192 - 8192;
    EXPECT_EQ(qrts_check_next_timeout_time(tiw), later_move * MS);
    set(soon, 1, p0 + 3000);
    EXPECT_EQ(qrts_check_next_timeout_time(tiw), (p0 + 3000) * MS);
    qrts_twheel_cancel_timer(tiw, &soon.tw);
    EXPECT_EQ(qrts_check_next_timeout_time(tiw), later_move * MS);
    // The cached time of the cancelled later timer lies beyond the soon
    // wheel: it stays, as a lower bound, until a bump comes near it.
    qrts_twheel_cancel_timer(tiw, &later.tw);
    EXPECT_EQ(qrts_check_next_timeout_time(tiw), later_move * MS);
    bump(p0 + 77);
    EXPECT_EQ(qrts_check_next_timeout_time(tiw), (p0 + 77 + 604800000) * MS);
}

TEST_F(TimerWheelTest, BeyondOneRevolution)
{
    Timer far;
    Sint64 at = p0 + 134217728 + 20000;
    set(far, 1, at);
    for (Sint64 t : {p0 + 100000, at - 134217728, at - 8192, at - 1}) {
        bump(t);
        EXPECT_TRUE(fired.empty()) << t - p0;
    }
    bump(at);
    EXPECT_EQ(fired, (std::vector<int>{1}));
}

// A bump that passes over the whole later wheel: a timer set by a callback
// of that bump (here into a later slot the pass visits, and moves to the
// soon wheel) must not hide a due timer further on in its block of slots,
// which would then fire one revolution (37.3 hours) late.
TEST_F(TimerWheelTest, TimersSetDuringABumpDoNotHideDueOnes)
{
    ASSERT_EQ(p0, 1123);
    const Sint64 span = 8192;
    const Sint64 bump_to = (13 + 16384) * span;  // ahead by more than a revolution
    Timer c, d, a, n;
    // The later pass starts at d's slot (10); n goes to slot 15 (its span
    // is one past the new later position), a is in slot 20: all three in
    // the first block of 512 later slots.
    set(d, 1, 10 * span);
    set(a, 2, 20 * span + 5);
    c.set_at_once = &n;
    c.set_to = bump_to + 2 * span;
    set(c, 3, p0 + 10);  // a soon timer: it fires first and sets n
    n.id = 4;
    n.fired = &fired;
    n.tiw = tiw;
    ASSERT_EQ(d.tw.slot, QRTS_TW_LATER_WHEEL_FIRST_SLOT + 10);
    ASSERT_EQ(a.tw.slot, QRTS_TW_LATER_WHEEL_FIRST_SLOT + 20);
    bump(bump_to);
    EXPECT_EQ(fired, (std::vector<int>{3, 1, 2}));
    EXPECT_EQ(n.tw.slot, (int)((bump_to + 2 * span) % 16384)) << "moved to the soon wheel";
    qrts_twheel_cancel_timer(tiw, &n.tw);
    EXPECT_EQ(tiw->nto, 0u);
}

TEST_F(TimerWheelTest, DebugForeach)
{
    Timer a, b, c;
    set(a, 1, p0 + 1);
    set(b, 2, p0 + 50000);
    qrts_twheel_set_timer(tiw, &c.tw, [](void*) {}, &c, p0 + 2);
    std::multiset<Sint64> seen;
    qrts_twheel_debug_foreach(
        tiw, on_timeout, [](void* arg, Sint64 tpos, void*) { ((std::multiset<Sint64>*)arg)->insert(tpos); }, &seen);
    EXPECT_EQ(seen, (std::multiset<Sint64>{p0 + 1, p0 + 50000}));
}

// Random sets, cancels and bumps against a model: after each completed bump
// exactly the timers due by then have fired, each once, and the next
// timeout never lies after the earliest remaining timer.
TEST_F(TimerWheelTest, AgreesWithAModel)
{
    std::mt19937_64 rng(20240521);
    const int N = 3000;
    std::vector<Timer> timers(N);
    std::map<int, Sint64> pending;  // id -> timeout position
    Sint64 t = p0;
    for (int step = 0; step < 400; step++) {
        for (int k = 0; k < 20; k++) {
            int i = (int)(rng() % N);
            Timer& tm = timers[i];
            if (tm.tw.slot == QRTS_TW_INACTIVE_SLOT) {
                Sint64 ahead;
                switch (rng() % 4) {
                case 0: ahead = (Sint64)(rng() % 50); break;
                case 1: ahead = (Sint64)(rng() % 20000); break;
                case 2: ahead = (Sint64)(rng() % 400000); break;
                default: ahead = 134217728 + (Sint64)(rng() % 100000); break;
                }
                set(tm, i, t + ahead);
                pending[i] = tm.tw.timeout_pos;
            } else if (rng() % 3 == 0) {
                qrts_twheel_cancel_timer(tiw, &tm.tw);
                pending.erase(i);
            }
        }
        Sint64 next = qrts_check_next_timeout_time(tiw);
        for (auto& [id, tpos] : pending)
            ASSERT_LE(next, tpos * MS) << "step " << step;
        t += (Sint64)(rng() % 3 == 0 ? rng() % 200000 : rng() % 300);
        fired.clear();
        do
            bump(t);
        while (tiw->yield_slot != QRTS_TW_INACTIVE_SLOT);
        std::set<int> expected;
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->second <= t) {
                expected.insert(it->first);
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
        ASSERT_EQ(std::set<int>(fired.begin(), fired.end()), expected) << "step " << step;
        ASSERT_EQ(fired.size(), expected.size());
        ASSERT_EQ(tiw->nto, pending.size());
    }
}

}  // namespace

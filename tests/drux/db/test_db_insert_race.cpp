// A list insert whose inserter ends partway, raced on real threads: the
// inserter runs its slices until its insert holds the table (pending), goes
// on for a few more slices or not, then ends (its heap's reference to the
// insert's state goes), while another caller touches the table from the
// moment the insert holds it. Whatever the interleaving, the table ends up
// with the whole list, no longer pending, and the state is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "drux/term/qrts_term_offheap.h"
#include "tests/drux/db/db_test_support.h"
#include "tests/support/later_ops_at_once.h"
#include "tests/support/thr_progress_support.h"

namespace {

// A thread of its own as normal scheduler ix + 1 (0 is the test's).
struct SchedThread {
    alignas(QRTS_SCHED_REGS_ALIGNMENT) QrtsSchedulerRegisters regs{};
    void enter(int ix)
    {
        QrtsSchedulerData* esdp = &qrts_aligned_scheduler_data[ix];
        esdp->registers = &regs;
        qrts_set_scheduler_data(esdp);
    }
};
SchedThread sched_threads[2];

// Calls f until it answers, with the arguments its traps leave.
Term call_to_end(process* p, QrtsBifFunction f, Term* args, int arity, Sint32 reds)
{
    for (;;) {
        p->fail_reason = 0;
        p->reds_left = reds;
        Term r = f(p, args, nullptr);
        if (is_value(r) || p->fail_reason != QRTS_FREASON_TRAP)
            return r;
        Term* x = qrts_get_scheduler_data()->registers->x_reg_array;
        for (int i = 0; i < arity; i++)
            args[i] = x[i];
    }
}

TEST(QtsInsertRace, AnInsertersEndRacesTheNextCaller)
{
    db_test_init();
    const int rounds = DRUX_TEST_EMULATED ? 40 : 300;
    const int n = 2000;
    for (int round = 0; round < rounds; round++) {
        const char* opts = round % 2 ? "[public]" : "[public, {write_concurrency, true}]";
        DbCaller owner(1);
        DbCaller inserter(4);
        DbCaller other(2);
        Term t = owner.T("t");
        t = owner.call(qts_new_2, {t, owner.T(opts)});
        ASSERT_TRUE(is_value(t));
        DbTable* tb = db_test_table(t);
        Term list = NIL;
        for (int i = n - 1; i >= 0; i--) {
            Term* hp = qrts_halloc(inserter.p, 5, 0);
            list = CONS(hp + 3, qrts_tuple2(hp, make_small(i), am_ok), list);
        }
        std::atomic<bool> holds{false};
        int extra = round % 5;  // slices the inserter runs after its insert holds the table
        std::thread ins([&] {
            sched_threads[0].enter(1);
            Term args[2] = {t, list};
            for (;;) {
                inserter.p->fail_reason = 0;
                inserter.p->reds_left = 20;
                Term r = qts_insert_2(inserter.p, args, nullptr);
                if (is_value(r) || inserter.p->fail_reason != QRTS_FREASON_TRAP)
                    break;
                Term* x = qrts_get_scheduler_data()->registers->x_reg_array;
                args[0] = x[0];
                args[1] = x[1];
                // Once a slice left the table pending (before the helper
                // starts nobody else writes it), the helper may come; the
                // inserter ends `extra` slices later, as a kill could end
                // it then.
                if (!holds.load(std::memory_order_relaxed) && tb->insert_state)
                    holds.store(true, std::memory_order_release);
                if (holds.load(std::memory_order_relaxed) && extra-- <= 0)
                    break;
            }
            // The inserter ends: its heap's references go.
            qrts_cleanup_offheap(&inserter.p->off_heap);
            inserter.p->off_heap = OffHeap{nullptr, 0};
        });
        std::thread helper([&] {
            sched_threads[1].enter(2);
            while (!holds.load(std::memory_order_acquire))
                std::this_thread::yield();
            Term args[2] = {t, make_small(n - 1)};
            Term r = call_to_end(other.p, qts_member_2, args, 2, 10);
            EXPECT_EQ(r, am_true) << opts;
        });
        ins.join();
        helper.join();
        // Nothing pending, every object there.
        Term args[2] = {t, make_small(0)};
        EXPECT_EQ(call_to_end(owner.p, qts_member_2, args, 2, 4000), am_true) << opts;
        EXPECT_EQ(tb->insert_state, nullptr) << opts;
        EXPECT_EQ(tb->status, tb->type_flags) << opts;
        EXPECT_EQ(db_test_objects(tb), n) << opts << " round " << round;
        db_test_drop(owner.p, tb);
    }
}

}  // namespace

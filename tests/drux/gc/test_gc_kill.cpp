// A process whose collection would pass its max_heap_size with kill set is
// made to exit with reason killed, the collection does not run, and the
// caller can still allocate what it asked for.
#include <gtest/gtest.h>

#include "drux/gc/qrts_gc.h"
#include "drux/term/qrts_atom_list.h"
#include "sys/common/qrts_start.h"
#include "tests/support/gc_support.h"

// This program's own process exit: it records the self-exit.
static Term exit_reason = THE_NON_VALUE;
void qrts_set_self_exiting(process* p, Term reason)
{
    exit_reason = reason;
    qthr_atomic32_read_bor(&p->state, (Sint32)QRTS_PSFLG_EXITING);
}
void qrts_do_exit_process(process*, Term) { FAIL(); }
int qrts_continue_exit_process(process*)
{
    ADD_FAILURE();
    return 1;
}
void qrts_proc_final_cleanup(process*) { FAIL(); }

namespace {

TEST(MaxHeapSize, KillStopsTheCollection)
{
    GcTestProcess tp(987, 0);
    tp.p->max_heap_size = (1000 << 3) | QRTS_H_MAX_FLAG_KILL;
    Term l = NIL;
    for (int i = 0; i < 400; i++)
        l = CONS(tp.take(2), make_small(i), l);
    Term* heap = tp.p->heap;
    qrts_garbage_collect(tp.p, 200, &l, 1);
    EXPECT_EQ(exit_reason, am_killed);
    EXPECT_TRUE(qrts_proc_read_state(tp.p) & QRTS_PSFLG_EXITING);
    EXPECT_EQ(tp.p->parked_heap, heap) << "not collected, only parked";
    EXPECT_GE(tp.free_words(), 200u);
    EXPECT_FALSE(qrts_proc_read_state(tp.p) & QRTS_PSFLG_GC);
}

TEST(MaxHeapSize, BelowTheLimitCollects)
{
    exit_reason = THE_NON_VALUE;
    GcTestProcess tp(233, 0);
    tp.p->max_heap_size = (100000 << 3) | QRTS_H_MAX_FLAG_KILL;
    Term l = CONS(tp.take(2), make_small(1), NIL);
    qrts_garbage_collect(tp.p, 100, &l, 1);
    EXPECT_EQ(exit_reason, THE_NON_VALUE);
    EXPECT_EQ(tp.p->parked_heap, nullptr);
}

}  // namespace

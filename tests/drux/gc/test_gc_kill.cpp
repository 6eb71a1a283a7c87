// A process whose collection would pass its max_heap_size with kill set is
// made to exit with reason killed, the collection does not run, and the
// caller can still allocate what it asked for. With error_logger set the
// process is reported to the logger, killed or not.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "drux/gc/qrts_gc.h"
#include "drux/gc/qrts_heap_sizes.h"
#include "drux/term/qrts_atom_list.h"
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
int (*qrts_db_process_exiting_hook)(process*, Uint32, void**);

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

// A process of 400 live cons cells over a limit of 1000 words: with
// error_logger, one logger error (no logger runs here, so it is printed on
// standard error) with the report's format and arguments; with kill also
// set, the process is killed as well.
TEST(MaxHeapSize, ErrorLoggerReportsTheProcess)
{
    struct Case {
        Uint flags;
        const char* kill;
        bool killed;
    };
    for (Case c : {Case{QRTS_H_MAX_FLAG_ERROR_LOGGER, "false", false},
                   Case{QRTS_H_MAX_FLAG_ERROR_LOGGER | QRTS_H_MAX_FLAG_KILL, "true", true}}) {
        SCOPED_TRACE(c.kill);
        exit_reason = THE_NON_VALUE;
        GcTestProcess tp(987, 0);
        tp.p->id = make_internal_pid_data(42);
        tp.p->group_leader = make_internal_pid_data(7);
        tp.p->max_heap_size = (1000 << 3) | c.flags;
        Term l = NIL;
        for (int i = 0; i < 400; i++)
            l = CONS(tp.take(2), make_small(i), l);
        testing::internal::CaptureStderr();
        qrts_garbage_collect(tp.p, 200, &l, 1);
        std::string out = testing::internal::GetCapturedStderr();

        // A pid as it is printed, escaped for a regular expression.
        auto pid_re = [](Term pid) {
            char buf[64];
            qrts_snprintf(buf, sizeof buf, "%T", pid);
            return std::regex_replace(buf, std::regex("[.<>]"), "\\$&");
        };
        // The report as the text of its format and arguments.
        const std::string info = "\\[\\{old_heap_block_size,[0-9]+\\}(,\\{[a-z_]+,[0-9]+\\}){10}\\]";
        const std::regex want("     Process:            " + pid_re(tp.p->id) +
                              " \n     Context:            maximum heap size reached\n"
                              "     Max Heap Size:      1000\n     Total Heap Size:    [0-9]+\n"
                              "     Kill:               " + c.kill + "\n     Error Logger:       true\n"
                              "     Message Queue Len:  0\n     GC Info:            " + info +
                              "\n     Stacktrace:         \\[\\]\n");
        EXPECT_TRUE(std::regex_match(out, want)) << out;
        EXPECT_EQ(exit_reason, c.killed ? am_killed : THE_NON_VALUE);
        EXPECT_EQ((qrts_proc_read_state(tp.p) & QRTS_PSFLG_EXITING) != 0, c.killed);
    }
}

}  // namespace

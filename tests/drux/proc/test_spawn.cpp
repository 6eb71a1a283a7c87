// Process creation: the spawn-option parser (sizes rounded through the
// heap-size table, refusals, repeated options), and creation with its heap
// sizing, link, monitor, spawn reply and the full-table refusal.
#include <gtest/gtest.h>

#include <vector>

#include "drux/gc/qrts_heap_sizes.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_run_queue.h"
#include "drux/proc/qrts_spawn.h"
#include "drux/sig/qrts_monitor_link.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_compare.h"
#include "tests/support/proc_support.h"
#include "tests/support/sig_support.h"
#include "tests/support/term_support.h"

namespace {

// The two globals and the generation limit are set once per suite, and the expected sizes in the
// tests below rest on them. CreateTest derives from this fixture, so the same set-up runs for its
// suite too.
struct SpawnTest : testing::Test {
    static void SetUpTestSuite()
    {
        drux_test_init_process_table();
        // As start-up leaves them.
        H_MIN_SIZE = 233;
        BIN_VH_MIN_SIZE = 32768;
        qrts_max_gen_gcs = 65535;
    }

    // Every test gets a new fixture object and with it a fresh heap, so the terms built here live
    // as long as the test that uses them.
    TestHeap heap{256};

    Term opt(Term key, Term value) { return heap.tuple({key, value}); }
};

// Accepted options and what they set.
TEST_F(SpawnTest, ParseOptions)
{
    // Sizes go up to the next table entry and never under the minimum: 100 gives 233, 300 gives
    // 376, 610 stays 610, yet the flag is set in each case. The sweep count keeps its low 16 bits,
    // so 70000 becomes 70000 - 65536 = 4464. multi_set turns 1 for a second link, and for a single
    // message_queue_data because the default has already chosen a queue mode.
    const struct {
        const char* what;
        std::vector<Term> opts;
        Uint32 flags;  // bits that must be set
        Uint min_heap, min_vheap, fullsweep;
        int prio;
        Uint32 multi_set;
    } cases[] = {
        {"defaults", {}, SPAWN_MQ_ON_HEAP, 233, 32768, 65535, 2, 0},
        {"min_heap_size below the minimum", {opt(am_min_heap_size, make_small(100))}, SPAWN_MIN_HEAP, 233, 32768,
         65535, 2, 0},
        {"min_heap_size rounded up", {opt(am_min_heap_size, make_small(300))}, SPAWN_MIN_HEAP, 376, 32768, 65535, 2,
         0},
        {"min_heap_size on a table size", {opt(am_min_heap_size, make_small(610))}, SPAWN_MIN_HEAP, 610, 32768,
         65535, 2, 0},
        {"min_bin_vheap_size", {opt(am_min_bin_vheap_size, make_small(40000))}, SPAWN_MIN_VHEAP, 233, 46422, 65535,
         2, 0},
        {"fullsweep_after kept in 16 bits", {opt(am_fullsweep_after, make_small(70000))}, SPAWN_FULLSWEEP, 233,
         32768, 4464, 2, 0},
        {"priority", {opt(am_priority, am_high)}, SPAWN_PRIORITY, 233, 32768, 65535, 1, 0},
        {"link twice", {am_link, am_link}, SPAWN_LINK, 233, 32768, 65535, 2, 1},
        {"message_queue_data always repeats the default",
         {opt(am_message_queue_data, am_off_heap)},
         SPAWN_MQ_OFF_HEAP,
         233,
         32768,
         65535,
         2,
         1},
        {"monitor", {am_monitor}, SPAWN_MONITOR, 233, 32768, 65535, 2, 0},
        {"scheduler", {opt(am_scheduler, make_small(1))}, SPAWN_SCHEDULER, 233, 32768, 65535, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QrtsSpawnOpts so{};
        Term list = NIL;
        // cons puts its element in front, so walking the options backwards gives a list in the
        // order they are written in the table.
        for (auto it = c.opts.rbegin(); it != c.opts.rend(); ++it)
            list = heap.cons(*it, list);
        ASSERT_EQ(qrts_parse_spawn_opts(&so, list, nullptr, 0), 0);
        // Only the listed bits are compared, because defaults such as SPAWN_MQ_ON_HEAP are set as
        // well and are not repeated in every row.
        EXPECT_EQ(so.flags & c.flags, c.flags);
        EXPECT_EQ(so.min_heap_size, c.min_heap);
        EXPECT_EQ(so.min_bin_vheap_size, c.min_vheap);
        EXPECT_EQ(so.fullsweep_after, c.fullsweep);
        EXPECT_EQ(so.priority, c.prio);
        EXPECT_EQ(so.multi_set, c.multi_set);
        EXPECT_EQ(so.tag, am_spawn_reply);
    }
    // message_queue_data replaces the other bit.
    QrtsSpawnOpts so{};
    ASSERT_EQ(qrts_parse_spawn_opts(&so, heap.list({opt(am_message_queue_data, am_off_heap)}), nullptr, 0), 0);
    // The loop above checks only for bits that are present, so a leftover on-heap bit would go
    // unnoticed there; this looks for its absence.
    EXPECT_FALSE(so.flags & SPAWN_MQ_ON_HEAP);
}

// Refused options: -1 for a bad element (the walk still finishes), 1 for
// an improper list.
TEST_F(SpawnTest, ParseRefusals)
{
    // The reply rows differ in allow_reply: with 0 even the valid am_yes is refused, while with 1
    // the refusal comes from the value am_ok itself. In the max_heap_size row both numbers are
    // plain sizes and the refusal comes from comparing them, 500 against 1000. The improper list
    // gives 1 although its one element, am_link, is a good option.
    const struct {
        const char* what;
        Term list;
        int allow_reply;
        int result;
    } cases[] = {
        {"unknown atom", heap.list({am_ok}), 0, -1},
        {"unknown key", heap.list({opt(am_ok, make_small(1))}), 0, -1},
        {"bad priority", heap.list({opt(am_priority, am_ok)}), 0, -1},
        {"negative size", heap.list({opt(am_min_heap_size, make_small(-1))}), 0, -1},
        {"scheduler beyond the last", heap.list({opt(am_scheduler, make_small(99))}), 0, -1},
        {"bad link option", heap.list({opt(am_link, heap.list({am_ok}))}), 0, -1},
        {"bad alias mode", heap.list({opt(am_monitor, heap.list({opt(am_alias, am_ok)}))}), 0, -1},
        {"reply not allowed", heap.list({opt(am_reply, am_yes)}), 0, -1},
        {"bad reply", heap.list({opt(am_reply, am_ok)}), 1, -1},
        {"max_heap_size below min_heap_size",
         heap.list({opt(am_min_heap_size, make_small(1000)), opt(am_max_heap_size, make_small(500))}), 0, -1},
        {"bad max_heap_size", heap.list({opt(am_max_heap_size, am_ok)}), 0, -1},
        {"a bad option before good ones", heap.list({am_ok, am_link}), 0, -1},
        {"improper list", heap.cons(am_link, am_ok), 0, 1},
        {"not a list", am_link, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh struct per row keeps what one refused parse has already stored from reaching the
        // next.
        QrtsSpawnOpts so{};
        EXPECT_EQ(qrts_parse_spawn_opts(&so, c.list, nullptr, c.allow_reply), c.result);
    }
}

// Reply, reply tag and monitor options of spawn requests.
TEST_F(SpawnTest, ParseRequestOptions)
{
    // The reply option is stored as what to leave out: yes sets neither bit, no sets both, and
    // each of the *_only values sets the bit of the other outcome.
    const Uint32 both = SPAWN_NO_OK_REPLY | SPAWN_NO_ERROR_REPLY;
    const struct {
        Term reply;
        Uint32 bits;
    } replies[] = {{am_yes, 0}, {am_no, both}, {am_error_only, SPAWN_NO_OK_REPLY}, {am_success_only, SPAWN_NO_ERROR_REPLY}};
    for (const auto& r : replies) {
        QrtsSpawnOpts so{};
        // Starting from NIL shows that the parser writes the reply tag through the pointer it is
        // given.
        Term tag = NIL;
        Term monitor_opts = heap.list({am_priority, opt(am_tag, am_ok), opt(am_alias, am_reply_demonitor)});
        ASSERT_EQ(qrts_parse_spawn_opts(
                      &so, heap.list({opt(am_reply, r.reply), opt(am_reply_tag, am_yes), opt(am_monitor, monitor_opts)}),
                      &tag, 1),
                  0);
        // Masking with both bits also proves that the bit not expected is clear, while the monitor
        // and default flags stay out of the comparison.
        EXPECT_EQ(so.flags & both, r.bits);
        EXPECT_EQ(tag, am_yes);
        EXPECT_EQ(so.mon_flags, (Uint32)(QRTS_MLF_PRIORITY | QRTS_MLF_ALIAS_REPLY_DEMONITOR));
        EXPECT_EQ(so.mon_tag, am_ok);
    }
}

// Holds a parent whose main lock stays taken from SetUp to TearDown, as the creation calls are
// made with it held. Children must be added to the vector, because TearDown frees only those it
// finds there.
struct CreateTest : SpawnTest {
    process* parent = nullptr;
    std::vector<process*> children;

    void SetUp() override
    {
        parent = drux_test_spawn_receiver(QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING | qrts_psflgs_all_prio(2), 200);
        // The parent is its own group leader, so a child that inherits the leader ends up with the
        // parent's id there.
        parent->group_leader = parent->id;
        qrts_proc_lock(parent, QRTS_PROC_LOCK_MAIN);
    }

    // The order matters: the run queues are emptied first, then links and monitors are released,
    // and the processes go last. Freeing a child earlier would leave queue entries or tree nodes
    // pointing at it or lost with it.
    void TearDown() override
    {
        qrts_proc_unlock(parent, QRTS_PROC_LOCK_MAIN);
        // The children are queued: take them out of their run queues.
        for (int ix = 1; ix <= 2; ix++) {
            QrtsRunQueue* rq = qrts_schedid2runq(ix);
            qrts_runq_lock(rq);
            // The lists, the per-priority lengths, the total and the queue-mask flags describe the
            // same contents, so they are reset together under the queue lock; resetting only some
            // would leave the queue claiming work it does not have.
            for (QrtsRunPrioQueue& q : rq->procs)
                q.first = q.last = nullptr;
            for (QrtsRunPrioInfo& info : rq->prio_info)
                qthr_atomic32_set(&info.len, 0);
            rq->len = 0;
            // The and with the inverted mask clears the queue bits alone and leaves the other run
            // queue flags as they were.
            qthr_atomic32_read_band(&rq->flags, ~(Sint32)QRTS_RUNQ_FLGS_QMASK);
            qrts_runq_unlock(rq);
        }
        // Links and monitors have two halves, each released where it hangs: the parent's link and
        // monitor trees here, the child's link tree and target list in the loop below.
        qrts_link_tree_foreach_delete(&parent->links, [](QrtsLink* l, void*, Sint) { qrts_link_release(l); return 1; },
                                      nullptr);
        qrts_monitor_tree_foreach_delete(
            &parent->monitors, [](QrtsMonitor* m, void*, Sint) { qrts_monitor_release(m); return 1; }, nullptr);
        for (process* c : children) {
            qrts_link_tree_foreach_delete(&c->links, [](QrtsLink* l, void*, Sint) { qrts_link_release(l); return 1; },
                                          nullptr);
            qrts_monitor_list_foreach_delete(
                &c->target_monitors, [](QrtsMonitor* m, void*, Sint) { qrts_monitor_release(m); return 1; }, nullptr);
            drux_test_unspawn_receiver(c);
        }
        drux_test_unspawn_receiver(parent);
    }

    // Parses the options and creates a child of the parent, with any reply tag stored in so->tag.
    // Returns nullptr when creation is refused; otherwise the child is recorded for TearDown, so
    // callers must not free it.
    process* spawn(Term args, Term options, QrtsSpawnOpts* so, int allow_reply = 0)
    {
        EXPECT_EQ(qrts_parse_spawn_opts(so, options, &so->tag, allow_reply), 0);
        Term pid = qmb_create_process(parent, am_ok, am_start, args, so);
        if (pid == THE_NON_VALUE)
            return nullptr;
        process* c = qrts_proc_lookup_raw(pid);
        EXPECT_NE(c, nullptr);
        children.push_back(c);
        return c;
    }
};

// A linked and monitored child: both link ends, the monitor's halves in the
// parent's tree and the child's target list, the registers, the initial
// call, and the child queued as runnable.
TEST_F(CreateTest, LinkMonitorAndState)
{
    QrtsSpawnOpts so{};
    // Two elements, so the arity checked below is 2, and the nested tuple makes the copy of the
    // arguments go deeper than the list cells.
    Term args = heap.list({make_small(1), heap.tuple({am_ok})});
    process* c = spawn(args, heap.list({am_link, am_monitor}), &so);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(qrts_link_tree_lookup(parent->links, c->id), nullptr);
    EXPECT_NE(qrts_link_tree_lookup(c->links, parent->id), nullptr);
    ASSERT_TRUE(is_internal_ref(so.mref));
    QrtsMonitor* mon = qrts_monitor_tree_lookup(parent->monitors, so.mref);
    ASSERT_NE(mon, nullptr);
    EXPECT_EQ(mon->node.other, c->id);
    ASSERT_NE(c->target_monitors, nullptr);
    // Going from the child's target half to the shared monitor data and back to its origin must
    // reach the node found in the parent's tree, which proves that the two halves are one monitor.
    EXPECT_EQ(&qrts_monitor_to_data(c->target_monitors)->origin, mon);
    EXPECT_EQ(c->group_leader, parent->id);
    EXPECT_EQ(c->parent, parent->id);
    EXPECT_EQ(c->arg_regs[0], am_ok);
    EXPECT_EQ(c->arg_regs[1], am_start);
    EXPECT_TRUE(qrts_eq(c->arg_regs[2], args));
    // Equal in value but a different term word: the child has its own copy and does not point into
    // the test heap.
    EXPECT_NE(c->arg_regs[2], args);
    EXPECT_EQ(c->start_mfa.arity, 2u);
    EXPECT_EQ(c->heap_size, 233u);
    EXPECT_EQ(c->priv_queues.sigq_flags, (Uint32)QRTS_SIGQ_ON_HEAP);
    // Creation hands back the child with no lock held and leaves the parent holding exactly the
    // main lock it came with.
    EXPECT_EQ(qrts_proc_raw_lock_flags(c), 0u);
    EXPECT_EQ(qrts_proc_raw_lock_flags(parent), (Uint32)QRTS_PROC_LOCK_MAIN);
    Uint32 state = qrts_proc_read_state(c);
    EXPECT_TRUE(state & QRTS_PSFLG_ACTIVE);
    EXPECT_TRUE(state & QRTS_PSFLG_IN_RUNQ);
}

// The heap holds the arguments, a boxed group leader and 4 words: past the
// minimum it takes the next table size.
TEST_F(CreateTest, HeapSizedByArguments)
{
    // A list cell takes 2 words, so 114 elements need 228 + 4 = 232 and fit in 233, while 115 need
    // 230 + 4 = 234 and move up to 376. With 300 it is 604, which gives 610.
    const struct {
        Uint elements;
        Uint heap;
    } cases[] = {{10, 233}, {114, 233}, {115, 376}, {300, 610}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.elements);
        TestHeap args_heap(2 * c.elements);
        std::vector<Term> elements(c.elements, make_small(3));
        // Small integers are immediate, so the elements add no words beyond the list cells.
        Term args = NIL;
        for (Term e : elements)
            args = args_heap.cons(e, args);
        QrtsSpawnOpts so{};
        process* child = spawn(args, NIL, &so);
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(child->heap_size, c.heap);
        EXPECT_EQ(child->start_mfa.arity, c.elements);
    }
}

// A spawn request answers {Tag, Ref, ok, Pid} unless the reply is
// error_only.
TEST_F(CreateTest, SpawnRequestReply)
{
    for (Term reply : {am_yes, am_error_only}) {
        QrtsSpawnOpts so{};
        so.flags = SPAWN_REQUEST;
        Term options = heap.list({opt(am_reply, reply), opt(am_reply_tag, am_ok)});
        ASSERT_EQ(qrts_parse_spawn_opts(&so, options, &so.tag, 1), 0);
        // Set again after the parse, so that creation sees a request whatever the parser does with
        // the flags it was passed.
        so.flags |= SPAWN_REQUEST;
        so.mfa = heap.tuple({am_ok, am_start, make_small(0)});
        Term pid = qmb_create_process(parent, am_ok, am_start, NIL, &so);
        ASSERT_NE(pid, THE_NON_VALUE);
        children.push_back(qrts_proc_lookup_raw(pid));
        // The main lock is dropped while the messages are taken and then regained, since the next
        // creation and TearDown both count on it being held.
        qrts_proc_unlock(parent, QRTS_PROC_LOCK_MAIN);
        std::vector<qmb_mesg*> got = drux_test_take_received(parent);
        qrts_proc_lock(parent, QRTS_PROC_LOCK_MAIN);
        if (reply == am_error_only) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        Term msg = qrts_msg_term(got[0]);
        ASSERT_TRUE(is_tuple_arity(msg, 4));
        // The reply tag option was am_ok, so this element and the third hold the same atom for
        // different reasons: here it is the chosen tag, there the outcome.
        EXPECT_EQ(tuple_val(msg)[1], am_ok);
        EXPECT_TRUE(qrts_eq(tuple_val(msg)[2], so.mref));
        EXPECT_EQ(tuple_val(msg)[3], am_ok);
        EXPECT_EQ(tuple_val(msg)[4], pid);
        EXPECT_EQ(qrts_msg_from(got[0]), pid);
        // Taken messages belong to the test, which has to free them.
        qrts_free_message(got[0]);
    }
}

// Bad calls and a full table.
TEST_F(CreateTest, Refusals)
{
    QrtsSpawnOpts so{};
    ASSERT_EQ(qrts_parse_spawn_opts(&so, NIL, nullptr, 0), 0);
    // A small integer in place of the module atom is refused, and below an improper argument list
    // is refused with the same code.
    EXPECT_EQ(qmb_create_process(parent, make_small(1), am_start, NIL, &so), THE_NON_VALUE);
    EXPECT_EQ(so.error_code, atom_val(am_badarg));
    EXPECT_EQ(qmb_create_process(parent, am_ok, am_start, heap.cons(am_ok, am_ok), &so), THE_NON_VALUE);
    EXPECT_EQ(so.error_code, atom_val(am_badarg));
    EXPECT_EQ(qrts_proc_raw_lock_flags(parent), (Uint32)QRTS_PROC_LOCK_MAIN);

    // Fill the table.
    std::vector<process*> fillers;
    // Adds bare processes until the table takes no more. The one that is refused never entered the
    // table, so it is freed directly and not kept among the fillers.
    for (;;) {
        process* p = (process*)qrts_alloc(QRTS_ALC_T_PROC, sizeof(process));
        qrts_init_empty_process(p);
        QrtsProcTabInit init = {p, 0, nullptr, 0};
        if (!qrts_ptab_new_element(&qrts_proc, (QrtsPTabElement*)p, &init, qrts_proc_ptab_init_element)) {
            qrts_free(QRTS_ALC_T_PROC, p);
            break;
        }
        qrts_proc_unlock(p, QRTS_PROC_LOCKS_ALL);
        fillers.push_back(p);
    }
    // Clears the badarg left by the calls above, so that the code checked next can only come from
    // this call.
    so.error_code = 0;
    EXPECT_EQ(qmb_create_process(parent, am_ok, am_start, NIL, &so), THE_NON_VALUE);
    EXPECT_EQ(so.error_code, atom_val(am_system_limit));
    // The table is set up once for the suite, so the fillers must leave it or later tests could
    // create no process.
    for (process* p : fillers)
        drux_test_unspawn(p);
}

}  // namespace

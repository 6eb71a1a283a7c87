// Signal handling and receive support: the exit, link, monitor and alias
// scenarios as one table each, a flush that stops handling, the stretching
// of a small budget while a receive waits, duplicate links, requests
// answered by a live receiver, unlinks with their acks, what the receive
// routine answers, procedure calls, message-queue adjustments and priority
// messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drux/proc/qrts_code_sys_task.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_proc_exit.h"
#include "drux/proc/qrts_proc_list.h"
#include "drux/sig/qrts_monitor_link.h"
#include "drux/sig/qrts_prio_msgq.h"
#include "drux/sig/qrts_proc_sig_exit.h"
#include "drux/sig/qrts_recv_marker.h"
#include "drux/sig/qrts_signal_handling.h"
#include "drux/sig/qrts_signal_internal.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/sig/qrts_signal_senders.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_ref.h"
#include "tests/support/proc_support.h"
#include "tests/support/sig_support.h"
#include "tests/support/term_text.h"

// Process exit, as far as signal handling starts it: the process is marked
// exiting and the reason noted.
static Term exit_reason = THE_NON_VALUE;
void qrts_set_self_exiting(process* p, Term reason)
{
    exit_reason = reason;
    qthr_atomic32_read_bor(&p->state, (Sint32)QRTS_PSFLG_EXITING);
}
void qrts_do_exit_process(process*, Term) { ADD_FAILURE() << "no exit expected"; }
int qrts_continue_exit_process(process*)
{
    ADD_FAILURE() << "no exit expected";
    return 1;
}
void qrts_proc_final_cleanup(process*) { ADD_FAILURE() << "no exit expected"; }
int (*qrts_db_process_exiting_hook)(process*, Uint32, void**);

// Setting a group leader: a local pid is stored; an exiting process
// refuses.
int qrts_set_group_leader(process* p, Term group_leader)
{
    if (qrts_proc_read_state(p) & QRTS_PSFLG_EXITING)
        return 0;
    p->group_leader = group_leader;
    return 1;
}

// The code-loading services a literal copy uses: a literal area the test
// puts in place, and a heap check whose answer and cost the test sets.
static QrtsLiteralArea* released_area = nullptr;
static int gc_need = 0;
static int gc_need_max_reds = 1;
Term qrts_check_process_code(process*, Term, int* reds, int)
{
    *reds += 1;
    return am_false;
}
QrtsLiteralArea* qrts_copy_literals_area(void) { return released_area; }
int qrts_check_copy_literals_gc_need(process*, int* reds, char*, Uint)
{
    *reds += gc_need_max_reds;
    return gc_need;
}
int qrts_check_copy_literals_gc_need_max_reds(process*) { return gc_need_max_reds; }
Term qrts_copy_literals_gc(process*, int*, int) { return am_ok; }

namespace {

const Uint32 RUNNING_ACTIVE = QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING | QRTS_PRIORITY_NORMAL << 2;

// A 'DOWN' tuple, an 'EXIT' tuple and other expected messages are built
// here.
struct Expected {
    TestProcess scratch{4096};
    Term tuple(std::initializer_list<Term> elements)
    {
        Term* tp = scratch.p.htop;
        tp[0] = make_arityval(elements.size());
        Uint i = 1;
        for (Term e : elements)
            tp[i++] = e;
        scratch.p.htop += elements.size() + 1;
        return make_boxed(tp);
    }
};

struct SignalHandlingTest : testing::Test {
    static void SetUpTestSuite()
    {
        drux_test_init_process_table();
        test_terms_init();
    }

    std::vector<process*> procs;
    Expected ex;

    void SetUp() override { exit_reason = THE_NON_VALUE; }
    void TearDown() override
    {
        for (process* p : procs) {
            handle(p, 100000, 100000);
            drop_message_queue(p);
            qrts_link_tree_foreach_delete(
                &p->links, [](QrtsLink* l, void*, Sint) { return qrts_link_release(l), 1; }, nullptr);
            qrts_monitor_tree_foreach_delete(
                &p->monitors, [](QrtsMonitor* m, void*, Sint) { return qrts_monitor_release(m), 1; }, nullptr);
            drux_test_unspawn_receiver(p);
        }
    }

    process* spawn(Uint32 extra_state = 0)
    {
        process* p = drux_test_spawn_receiver(RUNNING_ACTIVE | extra_state, 4096);
        procs.push_back(p);
        return p;
    }

    struct Handled {
        int res;
        int reds;
    };
    static Handled handle(process* p, int reds, int max_reds)
    {
        int res = drux_test_handle_signals(p, reds, max_reds, &reds);
        return {res, reds};
    }

    static void expect_messages(process* p, const std::vector<Term>& want) { drux_test_expect_messages(p, want); }

    static void drop_message_queue(process* p)
    {
        QrtsSigPrivQueues* q = &p->priv_queues;
        qrts_cleanup_messages(q->msgq_first);
        q->msgq_first = nullptr;
        q->msgq_last = q->save = &q->msgq_first;
        q->msgq_len = 0;
    }

    static void link(process* p, Term other, Uint64 unlinking = 0)
    {
        QrtsLink* lnk = qrts_link_internal_create(QRTS_LINK_TYPE_PROCESS, other);
        lnk->unlinking = unlinking;
        qrts_link_tree_insert(&p->links, lnk);
    }

    static bool linked(process* p, Term other) { return qrts_link_tree_lookup(p->links, other) != nullptr; }

    // A process monitor of watcher on target, its origin half in the
    // watcher's tree; ref: the monitor reference (an alias when the
    // monitor serves as one).
    static QrtsMonitorData* monitor(process* watcher, Term target, Term ref, Uint32 alias_mode = 0)
    {
        QrtsMonitorData* md = qrts_monitor_create(QRTS_MON_TYPE_PROCESS, ref, watcher->id, target, NIL, 0);
        md->origin.node.flags |= alias_mode;
        md->target.node.flags |= alias_mode;
        qrts_monitor_tree_insert(&watcher->monitors, &md->origin);
        return md;
    }

    // An alias of watcher through which target's messages have priority
    // (a monitor of target that serves as the alias), counted as the
    // watcher's priority item.
    static Term priority_alias(process* watcher, Term target)
    {
        Term alias = qrts_make_pid_ref(watcher);
        monitor(watcher, target, alias, QRTS_MLF_ALIAS_UNALIAS | QRTS_MLF_ALIAS_PRIORITY);
        qrts_proc_lock(watcher, QRTS_PROC_LOCK_MAIN);
        qrts_proc_sig_prio_item_added(watcher);
        qrts_proc_unlock(watcher, QRTS_PROC_LOCK_MAIN);
        return alias;
    }
};

// Exits and link exits, by reason, trap_exit and link state: what the
// receiver does (exit with a reason, get an 'EXIT' message, or nothing) and
// whether the link is left.
TEST_F(SignalHandlingTest, ExitSignalTable)
{
    enum Link { NO_LINK, LINKED, UNLINKING };
    const struct {
        const char* name;
        Uint op;
        Term reason;
        int normal_kills;
        bool traps;
        Link link;
        Term exits_with;  // the non-value: keeps running
        bool message;     // {'EXIT', From, Reason}
    } rows[] = {
        {"exit normal is ignored", QRTS_SIG_OP_EXIT, am_normal, 0, false, NO_LINK, THE_NON_VALUE, false},
        {"exit normal that kills", QRTS_SIG_OP_EXIT, am_normal, 1, false, NO_LINK, am_normal, false},
        {"exit kill", QRTS_SIG_OP_EXIT, am_kill, 0, false, NO_LINK, am_killed, false},
        {"exit kill, trapping", QRTS_SIG_OP_EXIT, am_kill, 0, true, NO_LINK, am_killed, false},
        {"exit error", QRTS_SIG_OP_EXIT, am_error, 0, false, NO_LINK, am_error, false},
        {"exit error, trapping", QRTS_SIG_OP_EXIT, am_error, 0, true, NO_LINK, THE_NON_VALUE, true},
        {"exit normal, trapping", QRTS_SIG_OP_EXIT, am_normal, 0, true, NO_LINK, THE_NON_VALUE, true},
        {"link exit kill", QRTS_SIG_OP_LINK_EXIT, am_kill, 0, false, LINKED, am_kill, false},
        {"link exit kill, trapping", QRTS_SIG_OP_LINK_EXIT, am_kill, 0, true, LINKED, THE_NON_VALUE, true},
        {"link exit normal", QRTS_SIG_OP_LINK_EXIT, am_normal, 0, false, LINKED, THE_NON_VALUE, false},
        {"link exit while unlinking", QRTS_SIG_OP_LINK_EXIT, am_error, 0, true, UNLINKING, THE_NON_VALUE, false},
        {"link exit without a link", QRTS_SIG_OP_LINK_EXIT, am_error, 0, false, NO_LINK, THE_NON_VALUE, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        exit_reason = THE_NON_VALUE;
        process* from = spawn();
        process* p = spawn();
        if (r.traps)
            p->flags |= F_TRAPS_EXITS;
        if (r.link != NO_LINK)
            link(p, from->id, r.link == UNLINKING ? 7 : 0);
        if (r.op == QRTS_SIG_OP_EXIT) {
            qrts_proc_sig_send_exit(from, from->id, p->id, r.reason, NIL, r.normal_kills, 0);
        } else {
            qrts_proc_sig_send_link_exit(from, from->id, qrts_link_internal_create(QRTS_LINK_TYPE_PROCESS, p->id),
                                         r.reason, NIL);
        }
        Handled h = handle(p, 100, 100);
        EXPECT_EQ(exit_reason, r.exits_with);
        EXPECT_EQ(h.res, is_value(r.exits_with) ? 0 : 1);
        EXPECT_EQ((qrts_proc_read_state(p) & QRTS_PSFLG_EXITING) != 0, is_value(r.exits_with));
        if (r.message)
            expect_messages(p, {ex.tuple({am_EXIT, from->id, r.reason})});
        else
            expect_messages(p, {});
        EXPECT_FALSE(linked(p, from->id));
        // Clear the exit so that the teardown can handle what is left.
        qthr_atomic32_read_band(&p->state, ~(Sint32)QRTS_PSFLG_EXITING);
    }
}

// Monitor-downs and alias messages: a monitor of a dead process, a monitor
// demonitored before its down arrives, an explicit-unalias alias that
// outlives its monitor, and a reply-demonitor alias used up by its first
// message.
TEST_F(SignalHandlingTest, MonitorAndAliasTable)
{
    // Monitor of a dead process: the monitor signal is refused and answered
    // with noproc.
    {
        process* w = spawn();
        process* gone = drux_test_spawn_receiver(RUNNING_ACTIVE, 0);
        Term dead = gone->id;
        drux_test_unspawn_receiver(gone);
        Term ref = test_term(w, "ref(1, 2, 3)");
        QrtsMonitorData* md = monitor(w, dead, ref);
        EXPECT_FALSE(qrts_proc_sig_send_monitor(w, w->id, &md->target, dead));
        qrts_proc_sig_send_monitor_down(nullptr, dead, &md->target, am_noproc);
        handle(w, 100, 100);
        expect_messages(w, {ex.tuple({am_DOWN, ref, am_process, dead, am_noproc})});
        EXPECT_EQ(w->monitors, nullptr);
    }
    // A boxed reason travels in a record; the monitor is gone afterwards.
    {
        process* w = spawn();
        process* t = spawn();
        Term ref = test_term(w, "ref(1, 2, 4)");
        QrtsMonitorData* md = monitor(w, t->id, ref);
        qrts_proc_sig_send_monitor_down(t, t->id, &md->target, test_term(t, "{shutdown, 9}"));
        handle(w, 100, 100);
        expect_messages(w, {ex.tuple({am_DOWN, ref, am_process, t->id, test_term(&ex.scratch.p, "{shutdown, 9}")})});
        EXPECT_EQ(w->monitors, nullptr);
    }
    // Demonitored before the down is handled: no message.
    {
        process* w = spawn();
        process* t = spawn();
        QrtsMonitorData* md = monitor(w, t->id, test_term(w, "ref(1, 2, 5)"));
        qrts_proc_sig_send_monitor_down(t, t->id, &md->target, am_normal);
        qrts_monitor_tree_delete(&w->monitors, &md->origin);
        qrts_monitor_release(&md->origin);
        handle(w, 100, 100);
        expect_messages(w, {});
    }
    // Explicit unalias: the alias outlives the monitor.
    {
        process* w = spawn();
        process* t = spawn();
        Term alias = qrts_make_pid_ref(w);
        QrtsMonitorData* md = monitor(w, t->id, alias, QRTS_MLF_ALIAS_UNALIAS);
        qrts_proc_sig_send_monitor_down(t, t->id, &md->target, am_normal);
        handle(w, 100, 100);
        qrts_proc_sig_send_altact_msg(t, t->id, alias, am_ok, NIL, 0);
        handle(w, 100, 100);
        expect_messages(w, {ex.tuple({am_DOWN, alias, am_process, t->id, am_normal}), am_ok});
        QrtsMonitor* left = qrts_monitor_tree_lookup(w->monitors, alias);
        ASSERT_NE(left, nullptr);
        EXPECT_EQ(qrts_ml_type(&left->node), (Uint)QRTS_MON_TYPE_ALIAS);
    }
    // Reply-demonitor: the first message is delivered and uses the alias
    // up (the monitored process gets a demonitor); the second is dropped.
    {
        process* w = spawn();
        process* t = spawn();
        Term alias = qrts_make_pid_ref(w);
        QrtsMonitorData* md = monitor(w, t->id, alias, QRTS_MLF_ALIAS_REPLY_DEMONITOR);
        qrts_monitor_list_insert(&t->target_monitors, &md->target);
        qrts_proc_sig_send_altact_msg(t, t->id, alias, am_ok, NIL, 0);
        qrts_proc_sig_send_altact_msg(t, t->id, alias, am_error, NIL, 0);
        handle(w, 100, 100);
        expect_messages(w, {am_ok});
        EXPECT_EQ(w->monitors, nullptr);
        EXPECT_EQ(handle(t, 100, 100).res, 1);
        EXPECT_EQ(t->target_monitors, nullptr);
    }
}

// A process that keeps its message data off its heap gets the 'DOWN'
// message of an immediate reason (built while it handles the signal, its
// heap at hand) off its heap: its collections take no roots from the
// queue.
TEST_F(SignalHandlingTest, DownMessageOfAnOffHeapProcessIsOffHeap)
{
    process* w = spawn(QRTS_PSFLG_OFF_HEAP_MSGQ);
    w->priv_queues.sigq_flags = QRTS_SIGQ_OFF_HEAP;
    process* t = spawn();
    Term ref = test_term(w, "ref(1, 2, 7)");
    Term* htop = w->htop;
    QrtsMonitorData* md = monitor(w, t->id, ref);
    qrts_proc_sig_send_monitor_down(t, t->id, &md->target, am_normal);
    handle(w, 100, 100);
    expect_messages(w, {ex.tuple({am_DOWN, ref, am_process, t->id, am_normal})});
    ASSERT_NE(w->priv_queues.msgq_first, nullptr);
    EXPECT_EQ(w->priv_queues.msgq_first->data, QRTS_MSG_DATA_INLINE);
    EXPECT_EQ(w->htop, htop);
}

// A priority message to a plain pid, and to an alias without the
// alias-priority flag, is an ordinary message; one to a plain reference is
// not sent at all.
TEST_F(SignalHandlingTest, AltactToPidIsOrdinary)
{
    process* p = spawn();
    process* off = spawn(QRTS_PSFLG_OFF_HEAP_MSGQ);
    off->priv_queues.sigq_flags = QRTS_SIGQ_OFF_HEAP;
    for (process* rp : {p, off}) {
        qrts_proc_sig_send_altact_msg(nullptr, am_system, rp->id, test_term(rp, "{a, [1, 2]}"), NIL, 1);
        handle(rp, 100, 100);
        expect_messages(rp, {test_term(&ex.scratch.p, "{a, [1, 2]}")});
        EXPECT_EQ(qrts_msg_from(rp->priv_queues.msgq_first), am_system);
    }
}

// Handling stops at a flush: the messages before it are in the message
// queue, the signal after it still waits.
TEST_F(SignalHandlingTest, StopsAtFlush)
{
    process* p = spawn();
    for (Sint i = 1; i <= 2; i++)
        qrts_queue_message(p, 0, qrts_alloc_message_ref(), make_small(i), am_system);
    qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
    qrts_proc_sig_init_flush_signals(p, QRTS_PROC_SIG_FLUSH_ALL, NIL);
    qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
    EXPECT_TRUE(p->priv_queues.sigq_flags & QRTS_SIGQ_FLUSHING);
    QrtsLink* lnk = qrts_link_internal_create(QRTS_LINK_TYPE_PROCESS, make_small(5));
    ASSERT_TRUE(qrts_proc_sig_send_link(nullptr, make_small(5), p->id, lnk));
    qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
    qrts_proc_sig_fetch(p);
    qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);

    Handled h = handle(p, 100, 100);
    EXPECT_EQ(h.res, 0);
    EXPECT_TRUE(p->priv_queues.sigq_flags & QRTS_SIGQ_FLUSHED);
    expect_messages(p, {make_small(1), make_small(2)});
    EXPECT_FALSE(linked(p, make_small(5)));
    p->priv_queues.sigq_flags &= ~(QRTS_SIGQ_FLUSHING | QRTS_SIGQ_FLUSHED);
    qrts_set_gc_state(p, 1);
    EXPECT_EQ(handle(p, 100, 100).res, 1);
    EXPECT_TRUE(linked(p, make_small(5)));
}

// With a budget of one reduction, a receive that has nothing to look at
// lets handling go on in steps of 100 reductions up to the maximum; with a
// message to look at, handling stops at the first limit.
TEST_F(SignalHandlingTest, StretchesWhileReceiveWaits)
{
    const struct {
        bool message_waiting;
        size_t handled;  // link signals handled
        int reds;
    } rows[] = {{false, 1001, 1001 / 4 + 1}, {true, 5, 5 / 4 + 1}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.message_waiting);
        process* p = spawn();
        if (r.message_waiting) {
            qrts_queue_message(p, 0, qrts_alloc_message_ref(), am_ok, am_system);
            qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
            qrts_proc_sig_fetch(p);
            qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
        }
        for (Sint i = 0; i < 1500; i++) {
            QrtsLink* lnk = qrts_link_internal_create(QRTS_LINK_TYPE_PROCESS, make_small(i));
            ASSERT_TRUE(qrts_proc_sig_send_link(nullptr, make_small(i), p->id, lnk));
        }
        Handled h = handle(p, 1, 250);
        EXPECT_EQ(h.res, 0);
        EXPECT_EQ(h.reds, r.reds);
        size_t links = 0;
        qrts_link_tree_foreach(p->links, [](QrtsLink*, void* n, Sint) { return ++*(size_t*)n, 1; }, &links);
        EXPECT_EQ(links, r.handled);
    }
}

// A second link from the same party leaves the first in place and frees
// itself; an unlink removes the link and is acknowledged, and the ack
// removes the unlinker's link when the ids match.
TEST_F(SignalHandlingTest, LinksAndUnlinks)
{
    process* a = spawn();
    process* b = spawn();
    QrtsLink* first = qrts_link_internal_create(QRTS_LINK_TYPE_PROCESS, a->id);
    ASSERT_TRUE(qrts_proc_sig_send_link(a, a->id, b->id, first));
    ASSERT_TRUE(qrts_proc_sig_send_link(a, a->id, b->id, qrts_link_internal_create(QRTS_LINK_TYPE_PROCESS, a->id)));
    handle(b, 100, 100);
    EXPECT_EQ(qrts_link_tree_lookup(b->links, a->id), first);

    link(a, b->id);
    QrtsLink* lnk = qrts_link_tree_lookup(a->links, b->id);
    Uint64 id = qrts_proc_sig_send_unlink(a, a->id, lnk);
    ASSERT_NE(id, 0u);
    lnk->unlinking = id;
    handle(b, 100, 100);
    EXPECT_FALSE(linked(b, a->id));
    EXPECT_TRUE(linked(a, b->id));
    handle(a, 100, 100);
    EXPECT_FALSE(linked(a, b->id));
}

// Requests a live receiver answers: is_process_alive gives {Ref, true}; a
// sync suspend of a process that is not suspended gives {Tag,
// not_suspended}, of a suspended one {Tag, suspended}.
TEST_F(SignalHandlingTest, RequestsAnswered)
{
    process* req = spawn();
    process* p = spawn();
    Term ref = test_term(req, "ref(9, 9, 9)");
    qrts_proc_lock(req, QRTS_PROC_LOCK_MAIN);
    EXPECT_TRUE(qrts_proc_sig_send_is_alive_request(req, p->id, ref));
    qrts_proc_sig_send_sync_suspend(req, p->id, am_tag, THE_NON_VALUE);
    qrts_proc_unlock(req, QRTS_PROC_LOCK_MAIN);
    handle(p, 100, 100);
    qthr_atomic32_read_bor(&p->state, (Sint32)QRTS_PSFLG_SUSPENDED);
    qrts_proc_lock(req, QRTS_PROC_LOCK_MAIN);
    qrts_proc_sig_send_sync_suspend(req, p->id, am_tag, THE_NON_VALUE);
    qrts_proc_unlock(req, QRTS_PROC_LOCK_MAIN);
    handle(p, 100, 100);
    qthr_atomic32_read_band(&p->state, ~(Sint32)QRTS_PSFLG_SUSPENDED);
    handle(req, 100, 100);
    expect_messages(req, {ex.tuple({ref, am_true}), ex.tuple({am_tag, am_not_suspended}),
                          ex.tuple({am_tag, am_suspended})});
}

// Spawn replies from another node, by the requester's spawn-pending
// monitor: none (the request timed out or was abandoned) drops the reply;
// otherwise the monitor goes and the reply becomes {Tag, Ref, error,
// Reason} with the monitor's tag and the reply's token, unless the request
// was abandoned or its error message not wanted.
TEST_F(SignalHandlingTest, SpawnRepliesFromOtherNodes)
{
    process* req = spawn();
    struct Case {
        const char* what;
        bool pending;   // a spawn-pending monitor waits for the reference
        Uint32 flags;   // of the monitor
        const char* tag;
        Term token;
        bool message;   // the requester gets {Tag, Ref, error, notsup}
    } cases[] = {
        {"no request", false, 0, "spawn_reply", NIL, false},
        {"waiting", true, 0, "spawn_reply", NIL, true},
        {"a tag of its own, a token", true, 0, "{my, tag}", make_small(42), true},
        {"abandoned", true, QRTS_MLF_SPAWN_ABANDONED, "spawn_reply", NIL, false},
        {"no error message", true, QRTS_MLF_SPAWN_NO_EMSG, "spawn_reply", NIL, false},
    };
    Uint32 n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Term ref = test_term(req, "ref(" + std::to_string(++n) + ", 7, 7)");
        const Term tag = test_term(req, c.tag);
        if (c.pending) {
            QrtsMonitorData* md = qrts_monitor_create(QRTS_MON_TYPE_DIST_PROCESS, ref, req->id, am_pending, NIL, tag);
            md->origin.node.flags |= c.flags;
            qrts_monitor_tree_insert(&req->monitors, &md->origin);
            qrts_monitor_release(&md->target);  // no connection holds it
        }
        EXPECT_TRUE(qrts_proc_sig_send_dist_spawn_reply(ref, req->id, nullptr, am_notsup, c.token));
        handle(req, 100, 100);
        EXPECT_EQ(qrts_monitor_tree_lookup(req->monitors, ref), nullptr) << "no monitor left";
        std::vector<qmb_mesg*> got = drux_test_take_received(req);
        ASSERT_EQ(got.size(), c.message ? 1u : 0u);
        if (c.message) {
            EXPECT_EQ(test_term_text(qrts_msg_term(got[0])),
                      test_term_text(ex.tuple({tag, ref, am_error, am_notsup})));
            EXPECT_EQ(qrts_msg_token(got[0]), c.token);
            qrts_free_message(got[0]);
        }
    }
    // No requester: nothing is sent.
    EXPECT_FALSE(qrts_proc_sig_send_dist_spawn_reply(test_term(req, "ref(9, 9, 9)"), make_internal_pid_data(4000),
                                                     nullptr, am_notsup, NIL));
}

// A group-leader change: a live process makes it and answers {Ref, true};
// for an exiting one the requester answers itself {Ref, badarg} at once and
// the receiver makes no change; a missing one gets {Ref, badarg} too.
TEST_F(SignalHandlingTest, GroupLeader)
{
    process* req = spawn();
    process* live = spawn();
    process* exiting = spawn(QRTS_PSFLG_EXITING);
    process* gone = drux_test_spawn_receiver(RUNNING_ACTIVE, 0);
    Term dead = gone->id;
    drux_test_unspawn_receiver(gone);
    Term ref = test_term(req, "ref(3, 3, 3)");
    qrts_proc_lock(req, QRTS_PROC_LOCK_MAIN);
    EXPECT_TRUE(qrts_proc_sig_send_group_leader(req, live->id, req->id, ref));
    EXPECT_FALSE(qrts_proc_sig_send_group_leader(req, exiting->id, req->id, ref));
    EXPECT_FALSE(qrts_proc_sig_send_group_leader(req, dead, req->id, ref));
    qrts_proc_unlock(req, QRTS_PROC_LOCK_MAIN);
    handle(live, 100, 100);
    EXPECT_EQ(live->group_leader, req->id);
    qthr_atomic32_read_band(&exiting->state, ~(Sint32)QRTS_PSFLG_EXITING);
    handle(exiting, 100, 100);
    EXPECT_NE(exiting->group_leader, req->id);
    handle(req, 100, 100);
    expect_messages(req, {ex.tuple({ref, am_badarg}), ex.tuple({ref, am_badarg}), ex.tuple({ref, am_true})});
}

// A call on an exiting process, or on empty queues, does nothing and
// reports no reductions.
TEST_F(SignalHandlingTest, NothingToDo)
{
    process* p = spawn();
    Handled h = handle(p, 100, 100);
    EXPECT_EQ(h.res, 1);
    EXPECT_EQ(h.reds, 0);
    process* x = spawn();
    qrts_proc_sig_send_exit(nullptr, am_system, x->id, am_error, NIL, 0, 0);
    qthr_atomic32_read_bor(&x->state, (Sint32)QRTS_PSFLG_EXITING);
    h = handle(x, 100, 100);
    EXPECT_EQ(h.res, 0);
    EXPECT_EQ(h.reds, 0);
    qthr_atomic32_read_band(&x->state, ~(Sint32)QRTS_PSFLG_EXITING);
}

// The receive routine: nothing anywhere gives get_out 0 without a message
// after 4 reductions, with the message-queue lock held; a message after the
// fetch is given to look at; an exit signal gives get_out 1; too few
// reductions after the fetch give a yield.
TEST_F(SignalHandlingTest, ReceiveHelper)
{
    const struct {
        const char* name;
        int fcalls;
        bool message;
        bool exit;
        int get_out;
        bool lock_held;
    } rows[] = {
        {"empty", 1000, false, false, 0, true},
        {"message", 1000, true, false, 0, false},
        {"exit", 1000, false, true, 1, false},
        {"exit, budget used up", 4, false, true, -1, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        process* p = spawn();
        p->live_args = 3;
        if (r.message)
            qrts_queue_message(p, 0, qrts_alloc_message_ref(), am_ok, am_system);
        if (r.exit)
            qrts_proc_sig_send_exit(nullptr, am_system, p->id, am_error, NIL, 0, 0);
        qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
        qmb_mesg* m = nullptr;
        int get_out = 99;
        int reds = qrts_proc_sig_receive_helper(p, r.fcalls, 0, &m, &get_out);
        EXPECT_EQ(get_out, r.get_out);
        EXPECT_EQ(m != nullptr, r.message);
        EXPECT_EQ((qrts_proc_raw_lock_flags(p) & QRTS_PROC_LOCK_MSGQ) != 0, r.lock_held);
        if (r.lock_held) {
            EXPECT_EQ(reds, 4);
            qrts_proc_unlock(p, QRTS_PROC_LOCK_MSGQ);
        }
        if (r.get_out == 1) {
            EXPECT_EQ(p->live_args, 0);
            EXPECT_EQ(exit_reason, am_error);
        }
        qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
        qthr_atomic32_read_band(&p->state, ~(Sint32)QRTS_PSFLG_EXITING);
    }
}

}  // namespace

namespace {

std::vector<Term> queued_terms(process* p) { return drux_test_queued_terms(p); }
void send_message(process* sender, process* receiver, Term msg) { drux_test_send_message(sender, receiver, msg); }

Term rpc_answer(process* c_p, void* arg, int* redsp, HeapFragment**)
{
    *redsp = (int)(Sint)arg;  // negative: asks for a yield
    return make_small(42);
}

}  // namespace

// A procedure call runs in the receiver and answers {Ref, Result}; a call
// that asks for a yield makes the handling report every reduction.
TEST_F(SignalHandlingTest, ProcedureCalls)
{
    const struct {
        Sint reds;
        int reported;
    } cases[] = {{3, 1}, {-3, 200}};
    for (const auto& c : cases) {
        process* req = spawn();
        process* p = spawn();
        qrts_proc_lock(req, QRTS_PROC_LOCK_MAIN);
        Term ref = qrts_proc_sig_send_rpc_request(req, p->id, 1, rpc_answer, (void*)c.reds);
        qrts_proc_unlock(req, QRTS_PROC_LOCK_MAIN);
        Handled h = handle(p, 100, 200);
        EXPECT_EQ(h.res, 1);
        if (c.reported > 1)
            EXPECT_EQ(h.reds, c.reported);
        else
            EXPECT_LT(h.reds, 10);
        handle(req, 100, 100);
        std::vector<Term> got = queued_terms(req);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(qrts_eq(got[0], ex.tuple({ref, make_small(42)}))) << test_term_text(got[0]);
    }
}

// The move of message data off the heap after a switch to off_heap: each
// message with a term outside the heap's literals gets a fragment of its
// own; switched back to on_heap before the move, nothing moves and the
// state flag is cleared instead.
TEST_F(SignalHandlingTest, MoveMessageDataOffHeap)
{
    for (bool switched_back : {false, true}) {
        process* s = spawn();
        process* p = spawn();
        const char* texts[] = {"{a, [1, 2]}", "7", "[x | y]"};
        for (const char* t : texts) {
            send_message(s, p, test_term(s, t));
        }
        handle(p, 100, 100);
        for (qmb_mesg* m = p->priv_queues.msgq_first; m; m = m->next)
            ASSERT_EQ(m->data, QRTS_MSG_DATA_NONE);  // all built on p's heap
        // The switch as the process makes it; the move request follows.
        qthr_atomic32_read_bor(&p->state, (Sint32)QRTS_PSFLG_OFF_HEAP_MSGQ);
        p->priv_queues.sigq_flags = QRTS_SIGQ_OFF_HEAP | QRTS_SIGQ_CHANGING;
        if (switched_back)
            p->priv_queues.sigq_flags = QRTS_SIGQ_ON_HEAP | QRTS_SIGQ_CHANGING;
        qrts_proc_sig_send_move_msgq_off_heap(p->id);
        EXPECT_EQ(handle(p, 100, 100).res, 1);
        EXPECT_FALSE(p->priv_queues.sigq_flags & QRTS_SIGQ_CHANGING);
        EXPECT_EQ((qrts_proc_read_state(p) & QRTS_PSFLG_OFF_HEAP_MSGQ) != 0, !switched_back);
        std::vector<Term> got = queued_terms(p);
        ASSERT_EQ(got.size(), 3u);
        int i = 0;
        for (qmb_mesg* m = p->priv_queues.msgq_first; m; m = m->next, i++) {
            EXPECT_TRUE(qrts_eq(got[i], test_term(&ex.scratch.p, texts[i])));
            bool moved = m->data != QRTS_MSG_DATA_NONE;
            EXPECT_EQ(moved, !switched_back && i != 1) << texts[i];
            if (moved) {
                HeapFragment* hf = (HeapFragment*)m->data;
                Term* t = ptr_val(qrts_msg_term(m));
                EXPECT_TRUE(t >= hf->mem && t < hf->mem + hf->used_size);
            }
        }
        if (!switched_back) {
            qthr_atomic32_read_band(&p->state, ~(Sint32)QRTS_PSFLG_OFF_HEAP_MSGQ);
            p->priv_queues.sigq_flags = QRTS_SIGQ_ON_HEAP;
        }
    }
}

namespace {

// The links of p's queues hold together: msgq_last and middle_last end
// their queues, the save pointer is a link of the message queue, every
// marker in the message queue knows the link that leads to it, and a
// non-empty middle queue starts at the current signal.
void expect_queue_links(process* p)
{
    QrtsSigPrivQueues* q = &p->priv_queues;
    bool save_found = false;
    size_t bad_markers = 0;
    qmb_mesg** link = &q->msgq_first;
    for (;; link = &(*link)->next) {
        save_found |= link == q->save;
        if (!*link)
            break;
        if (qrts_is_recv_marker(*link)) {
            auto* mk = (QrtsRecvMarker*)*link;
            bad_markers += !mk->in_msgq || mk->prev != link;
        }
    }
    EXPECT_EQ(q->msgq_last, link);
    EXPECT_TRUE(save_found);
    EXPECT_EQ(bad_markers, 0u);
    for (link = &q->middle_first; *link; link = &(*link)->next)
        continue;
    EXPECT_EQ(q->middle_last, link);
    if (q->middle_first) {
        EXPECT_EQ(q->middle_nmsig_next, &q->middle_first);
    }
}

size_t msgq_markers(process* p)
{
    size_t n = 0;
    for (qmb_mesg* m = p->priv_queues.msgq_first; m; m = m->next)
        n += qrts_is_recv_marker(m);
    return n;
}

// A released literal area holding {ok, 1}.
struct ReleasedArea {
    alignas(QrtsLiteralArea) Term storage[8];
    QrtsLiteralArea* la = (QrtsLiteralArea*)storage;
    ReleasedArea()
    {
        la->off_heap = nullptr;
        la->start[0] = make_arityval(2);
        la->start[1] = am_ok;
        la->start[2] = make_small(1);
        la->end = la->start + 3;
    }
    Term term() const { return make_boxed(la->start); }
};

}  // namespace

// A literal copy over a message queue too long for one slice works in
// slices and is answered once. Between slices it waits aside: the signals
// behind it are handled in the first call, and its walk stops at its place,
// never reaching the messages that arrived after it (a term in the area
// sent after the request stays where it is). Queue order and length, and
// the marker and save pointer of a receive in progress, stay right
// throughout: a receive that has looked at the first half of the queue (its
// marker in the message queue, crossed by the walk), or one that waits for
// what comes after the request (its reserved marker in the middle queue
// puts the save pointer there when reached, and goes).
TEST_F(SignalHandlingTest, LongLiteralCopyAnsweredOnce)
{
    const Sint n = 150000;  // three slices of at least 2666 units, 25 messages each
    for (bool receive_behind_request : {false, true}) {
        SCOPED_TRACE(receive_behind_request ? "receive behind the request" : "receive in the message queue");
        ReleasedArea area;
        released_area = area.la;
        process* req = spawn();
        process* p = spawn();
        process* t = spawn();
        QrtsSigPrivQueues* q = &p->priv_queues;
        const Sint before_receive = receive_behind_request ? n : n / 2;
        for (Sint i = 0; i < before_receive; i++)
            send_message(req, p, make_small(i));
        Term ref = test_term(req, "ref(5, 5, 5)");
        if (receive_behind_request) {
            qrts_proc_lock(req, QRTS_PROC_LOCK_MAIN);
            qrts_proc_sig_send_cla_request(req, p->id, ref);
            qrts_proc_unlock(req, QRTS_PROC_LOCK_MAIN);
        } else {
            handle(p, 100, 100);
        }
        // The receive waits for a reply with a fresh reference.
        qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
        qrts_proc_sig_fetch(p);
        ASSERT_NE(qrts_msgq_recv_marker_create_insert_set_save(p, qrts_make_ref(p)), nullptr);
        qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
        if (!receive_behind_request) {
            for (Sint i = before_receive; i < n; i++)
                send_message(req, p, make_small(i));
            qrts_proc_lock(req, QRTS_PROC_LOCK_MAIN);
            qrts_proc_sig_send_cla_request(req, p->id, ref);
            qrts_proc_unlock(req, QRTS_PROC_LOCK_MAIN);
        }
        ASSERT_TRUE(
            qrts_proc_sig_send_link(t, t->id, p->id, qrts_link_internal_create(QRTS_LINK_TYPE_PROCESS, t->id)));
        Term mref = test_term(p, "ref(5, 5, 6)");
        QrtsMonitorData* md = monitor(p, t->id, mref);
        qrts_proc_sig_send_monitor_down(t, t->id, &md->target, am_normal);
        qrts_queue_message(p, 0, qrts_alloc_message_ref(), area.term(), am_system);
        send_message(req, p, am_last);
        Term down = ex.tuple({am_DOWN, mref, am_process, t->id, am_normal});
        Term first_unseen = receive_behind_request ? down : make_small(n / 2);
        size_t receive_markers = receive_behind_request ? 0 : 1;

        // The first call: the walk is not done, everything behind it is.
        EXPECT_EQ(handle(p, 100, 100).res, 0);
        EXPECT_TRUE(linked(p, t->id));
        std::vector<Term> got = queued_terms(p);
        ASSERT_EQ((Sint)got.size(), n + 3);
        EXPECT_TRUE(qrts_eq(got[n], down)) << test_term_text(got[n]);
        EXPECT_EQ(got[n + 1], area.term());
        EXPECT_EQ(got[n + 2], am_last);
        EXPECT_EQ(q->msgq_len, n + 3);
        ASSERT_NE(*q->save, nullptr);
        EXPECT_TRUE(qrts_eq(qrts_msg_term(*q->save), first_unseen));
        ASSERT_NE(q->middle_first, nullptr);
        EXPECT_EQ(qrts_proc_sig_op(qrts_proc_sig(q->middle_first)->tag), (Uint)QRTS_SIG_OP_ADJUST_MSGQ);
        EXPECT_TRUE(qrts_proc_read_state(p) & QRTS_PSFLG_SIG_Q);
        expect_queue_links(p);
        handle(req, 100, 100);
        EXPECT_EQ(queued_terms(req).size(), 0u) << "answered before the walk ended";

        int yielding_calls = 1;
        while (handle(p, 100, 100).res == 0) {
            ASSERT_LT(++yielding_calls, 10);
            expect_queue_links(p);
            handle(req, 100, 100);
            EXPECT_EQ(queued_terms(req).size(), 0u) << "answered before the walk ended";
        }
        EXPECT_GE(yielding_calls, 2);
        released_area = nullptr;
        handle(req, 100, 100);
        std::vector<Term> answers = queued_terms(req);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_TRUE(qrts_eq(answers[0], ex.tuple({am_copy_literals, ref, am_ok})));
        got = queued_terms(p);
        ASSERT_EQ((Sint)got.size(), n + 3);
        EXPECT_EQ(q->msgq_len, n + 3);
        for (Sint i = 0; i < n; i++)
            ASSERT_EQ(got[i], make_small(i));
        EXPECT_TRUE(qrts_eq(got[n], down));
        EXPECT_EQ(got[n + 1], area.term());  // arrived after the request: not walked
        EXPECT_EQ(got[n + 2], am_last);
        EXPECT_EQ(msgq_markers(p), receive_markers);
        EXPECT_TRUE(qrts_eq(qrts_msg_term(*q->save), first_unseen));
        expect_queue_links(p);
        EXPECT_FALSE(qrts_proc_read_state(p) & QRTS_PSFLG_SIG_Q);
        qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
        drux_test_drop_recv_markers(p);
        qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
    }
}

// A literal copy between slices, its place holder either already in the
// message queue or still in the middle queue right behind the request (the
// call ran out of budget at the request): a process that exits answers the
// copy once and leaves nothing of it in its queues; a live one finishes the
// walk (yielding once more on the way) and answers once.
TEST_F(SignalHandlingTest, LiteralCopyBetweenSlices)
{
    const struct {
        const char* name;
        Sint links_before;  // link signals ahead of the request, with a budget of one reduction
        bool exits;
        Sint n;  // queued messages: two or three slices' worth
    } rows[] = {
        {"place holder in the message queue, exit", 0, true, 70000},
        {"place holder in the middle queue, exit", 4, true, 70000},
        {"place holder in the middle queue, carries on", 4, false, 140000},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const Sint n = r.n;
        process* req = spawn();
        process* p = spawn();
        QrtsSigPrivQueues* q = &p->priv_queues;
        for (Sint i = 0; i < r.links_before; i++) {
            QrtsLink* lnk = qrts_link_internal_create(QRTS_LINK_TYPE_PROCESS, make_small(i));
            ASSERT_TRUE(qrts_proc_sig_send_link(nullptr, make_small(i), p->id, lnk));
        }
        for (Sint i = 0; i < n; i++)
            send_message(req, p, make_small(i));
        Term ref = test_term(req, "ref(8, 8, 8)");
        qrts_proc_lock(req, QRTS_PROC_LOCK_MAIN);
        qrts_proc_sig_send_cla_request(req, p->id, ref);
        qrts_proc_unlock(req, QRTS_PROC_LOCK_MAIN);
        int reds = r.links_before ? 1 : 100;
        ASSERT_EQ(handle(p, reds, reds).res, 0);
        ASSERT_NE(q->middle_first, nullptr);
        qmb_mesg* behind = q->middle_first->next;
        EXPECT_EQ(behind != nullptr && qrts_is_recv_marker(behind), r.links_before != 0);
        EXPECT_EQ(msgq_markers(p), r.links_before ? 1u : 2u);
        expect_queue_links(p);

        if (r.exits) {
            qthr_atomic32_read_bor(&p->state, (Sint32)QRTS_PSFLG_EXITING);
            qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
            QrtsProcExitContext ctx = {p, am_normal, nullptr, nullptr, nullptr, nullptr, NIL, 0};
            for (int done = 0, calls = 0; !done && calls < 100; calls++) {
                Sint exit_reds = 100;
                done = qrts_proc_sig_handle_exit(p, &exit_reds, &ctx);
            }
            EXPECT_EQ(msgq_markers(p), 0u);
            EXPECT_EQ(q->middle_first, nullptr);
            expect_queue_links(p);
            qrts_proc_sig_cleanup_queues(p);
            qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
            EXPECT_EQ(q->msgq_first, nullptr);
        } else {
            int yielding_calls = 0;
            while (handle(p, 100, 100).res == 0) {
                ASSERT_LT(++yielding_calls, 10);
                expect_queue_links(p);
            }
            EXPECT_EQ(yielding_calls, 1);
            std::vector<Term> got = queued_terms(p);
            ASSERT_EQ((Sint)got.size(), n);
            for (Sint i = 0; i < n; i++)
                ASSERT_EQ(got[i], make_small(i));
            EXPECT_EQ(q->msgq_len, n);
            EXPECT_EQ(msgq_markers(p), 0u);
            expect_queue_links(p);
        }
        handle(req, 100, 100);
        std::vector<Term> answers = queued_terms(req);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_TRUE(qrts_eq(answers[0], ex.tuple({am_copy_literals, ref, am_ok})));
    }
}

// Two literal copies that both yield in one call come back in their order,
// ahead of the signals behind them, and are each answered once.
TEST_F(SignalHandlingTest, TwoLiteralCopiesKeepTheirOrder)
{
    const Sint n = 70000;  // more than one slice
    process* p = spawn();
    process* reqs[] = {spawn(), spawn()};
    Term refs[2];
    QrtsSigPrivQueues* q = &p->priv_queues;
    for (Sint i = 0; i < n; i++)
        send_message(reqs[0], p, make_small(i));
    for (int i = 0; i < 2; i++) {
        refs[i] = test_term(reqs[i], i ? "ref(9, 9, 2)" : "ref(9, 9, 1)");
        qrts_proc_lock(reqs[i], QRTS_PROC_LOCK_MAIN);
        qrts_proc_sig_send_cla_request(reqs[i], p->id, refs[i]);
        qrts_proc_unlock(reqs[i], QRTS_PROC_LOCK_MAIN);
    }
    ASSERT_TRUE(qrts_proc_sig_send_link(nullptr, make_small(3), p->id,
                                        qrts_link_internal_create(QRTS_LINK_TYPE_PROCESS, make_small(3))));

    ASSERT_EQ(handle(p, 100, 100).res, 0);
    EXPECT_TRUE(linked(p, make_small(3)));
    qmb_mesg* first = q->middle_first;
    ASSERT_NE(first, nullptr);
    qmb_mesg* second = first->next;
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->next, nullptr);
    for (qmb_mesg* m : {first, second})
        EXPECT_EQ(qrts_proc_sig_op(qrts_proc_sig(m)->tag), (Uint)QRTS_SIG_OP_ADJUST_MSGQ);
    EXPECT_TRUE(qrts_eq(((QrtsAdjustMsgqRecord*)qrts_proc_sig_combined_record(first))->ref, refs[0]));
    EXPECT_EQ(qrts_proc_sig(first)->next_nmsig, &first->next);
    EXPECT_EQ(qrts_proc_sig(second)->next_nmsig, nullptr);
    EXPECT_EQ(q->middle_nmsig_last, &first->next);
    EXPECT_EQ(msgq_markers(p), 4u);  // each request's walk position and place
    expect_queue_links(p);

    int calls = 0;
    while (handle(p, 100, 100).res == 0)
        ASSERT_LT(++calls, 10);
    for (int i = 0; i < 2; i++) {
        handle(reqs[i], 100, 100);
        std::vector<Term> answers = queued_terms(reqs[i]);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_TRUE(qrts_eq(answers[0], ex.tuple({am_copy_literals, refs[i], am_ok})));
    }
    EXPECT_EQ((Sint)queued_terms(p).size(), n);
    EXPECT_EQ(q->msgq_len, n);
    EXPECT_EQ(msgq_markers(p), 0u);
    expect_queue_links(p);
}

// Messages through a priority alias go ahead of ordinary ones, in their own
// order, and the receive looks at them first; once the priority state is
// dissolved they are ordinary messages. The last priority item gone with no
// priority message queued frees the state.
TEST_F(SignalHandlingTest, PriorityMessagesGoFirst)
{
    process* w = spawn();
    process* t = spawn();
    Term alias = priority_alias(w, t->id);
    auto send = [&](Term to, Term msg, int prio) { qrts_proc_sig_send_altact_msg(t, t->id, to, msg, NIL, prio); };
    send(w->id, am_ok, 0);
    send(w->id, am_error, 0);
    send(alias, make_small(1), 1);
    send(alias, make_small(2), 1);
    send(w->id, am_last, 0);
    handle(w, 100, 100);
    send(alias, make_small(3), 1);
    handle(w, 100, 100);
    std::vector<Term> want = {make_small(1), make_small(2), make_small(3), am_ok, am_error, am_last};
    EXPECT_EQ(queued_terms(w), want);
    EXPECT_EQ(w->priv_queues.msgq_len, 6);
    qmb_mesg* first = *w->priv_queues.save;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(qrts_msg_term(first), make_small(1));

    // An exit sent as a priority message to the alias of a process that
    // traps exits: its 'EXIT' message joins the priority messages; one sent
    // without priority is ordinary.
    w->flags |= F_TRAPS_EXITS;
    qrts_proc_sig_send_exit(t, t->id, alias, am_error, NIL, 0, 1);
    qrts_proc_sig_send_exit(t, t->id, alias, am_normal, NIL, 0, 0);
    handle(w, 100, 100);
    Term prio_exit = ex.tuple({am_EXIT, t->id, am_error});
    want = {make_small(1), make_small(2), make_small(3), prio_exit, am_ok, am_error, am_last,
            ex.tuple({am_EXIT, t->id, am_normal})};
    EXPECT_EQ(queued_terms(w).size(), want.size());
    for (size_t i = 0; i < want.size() && i < queued_terms(w).size(); i++)
        EXPECT_TRUE(qrts_eq(queued_terms(w)[i], want[i])) << i;

    qrts_proc_lock(w, QRTS_PROC_LOCK_MAIN);
    qrts_proc_sig_prio_dissolve(w);
    qrts_proc_unlock(w, QRTS_PROC_LOCK_MAIN);
    EXPECT_EQ(queued_terms(w).size(), want.size());
    for (qmb_mesg* m = w->priv_queues.msgq_first; m; m = m->next)
        EXPECT_FALSE(qrts_is_recv_marker(m));
    EXPECT_EQ(qrts_psd_get(w, QRTS_PSD_PRIO_Q_INFO), nullptr);

    qrts_proc_lock(w, QRTS_PROC_LOCK_MAIN);
    qrts_proc_sig_prio_item_added(w);
    EXPECT_NE(qrts_psd_get(w, QRTS_PSD_PRIO_Q_INFO), nullptr);
    qrts_proc_sig_prio_item_deleted(w);
    qrts_proc_unlock(w, QRTS_PROC_LOCK_MAIN);
    EXPECT_EQ(qrts_psd_get(w, QRTS_PSD_PRIO_Q_INFO), nullptr);
    EXPECT_FALSE(w->priv_queues.sigq_flags & (QRTS_SIGQ_PRIO_ITEMS | QRTS_SIGQ_PRIO_SECTION));
}

// A literal copy: the words of queued messages that point into the area
// being released (a message's term, a word of its fragment) are pointed at
// copies in a fragment of the message's own; the heap check then answers
// ok or need_gc, or check_gc when it could take too long.
TEST_F(SignalHandlingTest, LiteralCopyMovesReferencesOutOfArea)
{
    ReleasedArea area;
    QrtsLiteralArea* la = area.la;
    Term lit = area.term();
    const struct {
        int need;
        int max_reds;
        Term answer;
    } cases[] = {{0, 10, am_ok}, {1, 10, am_need_gc}, {0, 5000, am_check_gc}};
    for (const auto& c : cases) {
        released_area = la;
        gc_need = c.need;
        gc_need_max_reds = c.max_reds;
        process* req = spawn();
        process* p = spawn();
        HeapFragment* hf = new_message_buffer(3);
        hf->mem[0] = make_arityval(2);
        hf->mem[1] = am_error;
        hf->mem[2] = lit;
        qmb_mesg* in_frag = qrts_alloc_message_ref();
        in_frag->data = (UWord)hf;
        qrts_queue_message(p, 0, in_frag, make_boxed(hf->mem), am_system);
        qrts_queue_message(p, 0, qrts_alloc_message_ref(), lit, am_system);
        Term ref = test_term(req, "ref(6, 6, 6)");
        qrts_proc_lock(req, QRTS_PROC_LOCK_MAIN);
        qrts_proc_sig_send_cla_request(req, p->id, ref);
        qrts_proc_unlock(req, QRTS_PROC_LOCK_MAIN);
        EXPECT_EQ(handle(p, 100, 100).res, 1);
        released_area = nullptr;
        handle(req, 100, 100);
        std::vector<Term> answers = queued_terms(req);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_TRUE(qrts_eq(answers[0], ex.tuple({am_copy_literals, ref, c.answer}))) << test_term_text(answers[0]);
        std::vector<Term> got = queued_terms(p);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_TRUE(qrts_eq(got[0], test_term(&ex.scratch.p, "{error, {ok, 1}}")));
        EXPECT_TRUE(qrts_eq(got[1], test_term(&ex.scratch.p, "{ok, 1}")));
        EXPECT_NE(tuple_val(got[0])[2], lit);
        EXPECT_NE(got[1], lit);
        EXPECT_NE(hf->next, nullptr);  // the copy is chained behind the fragment
    }
}

// A receive waiting behind a marker for a fresh reference: a priority
// message that holds the reference makes the receive look at the priority
// section first; one without it leaves the receive where it is.
TEST_F(SignalHandlingTest, PriorityMessageForWaitingReceive)
{
    for (bool holds_ref : {true, false}) {
        process* w = spawn();
        process* t = spawn();
        Term alias = priority_alias(w, t->id);
        qrts_proc_sig_send_altact_msg(t, t->id, w->id, am_ok, NIL, 0);
        handle(w, 100, 100);
        qrts_proc_lock(w, QRTS_PROC_LOCK_MAIN);
        Term ref = qrts_make_ref(w);
        qmb_mesg** save = qrts_msgq_recv_marker_create_insert_set_save(w, ref);
        qrts_proc_unlock(w, QRTS_PROC_LOCK_MAIN);
        ASSERT_NE(save, nullptr);
        EXPECT_EQ(*save, nullptr);  // the receive waits behind the marker
        Term msg = ex.tuple({am_error, holds_ref ? ref : am_undefined});
        qrts_proc_sig_send_altact_msg(t, t->id, alias, msg, NIL, 1);
        handle(w, 100, 100);

        QrtsSigPrivQueues* q = &w->priv_queues;
        std::vector<Term> got = queued_terms(w);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_TRUE(qrts_eq(got[0], msg));
        EXPECT_EQ(got[1], am_ok);
        if (holds_ref) {
            ASSERT_NE(*q->save, nullptr);
            EXPECT_TRUE(qrts_eq(qrts_msg_term(*q->save), msg));
            EXPECT_TRUE(q->sigq_flags & QRTS_SIGQ_PRIO_SAVE_BACK);
        } else {
            EXPECT_EQ(*q->save, nullptr);
        }

        // The queues as a process end leaves them: the priority state goes,
        // then the receive's marker.
        qrts_proc_lock(w, QRTS_PROC_LOCK_MAIN);
        qrts_proc_sig_prio_dissolve(w);
        drux_test_drop_recv_markers(w);
        qrts_proc_unlock(w, QRTS_PROC_LOCK_MAIN);
    }
}

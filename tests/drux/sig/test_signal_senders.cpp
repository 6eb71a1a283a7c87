// Signal senders: what each kind of signal leaves in a live, an exiting and
// a dead receiver's queue, and the answer the requester gets on behalf of a
// receiver that does not exist; unlink ids and the flush of one's own
// signals.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "drux/proc/qrts_proc_lock.h"
#include "drux/sig/qrts_monitor_link.h"
#include "drux/sig/qrts_signal_internal.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/sig/qrts_signal_senders.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_ref.h"
#include "tests/support/proc_support.h"
#include "tests/support/sig_support.h"
#include "tests/support/term_text.h"

namespace {

// Sends signals from one sender process to receivers spawned by the tests, takes what arrived out
// of their queues and compares ops, tags and terms. The fixture gives each test a new sender; a
// table of lambdas then drives the sending functions against a live, an exiting and a dead
// receiver in turn. Replies on behalf of a dead receiver land in the sender's own queue. What a
// test takes from a queue belongs to the test, which has to free it in the form its op calls for.
const Uint32 RUNNING_ACTIVE = QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING | QRTS_PRIORITY_NORMAL << 2;

// Frees a signal a test took out of a queue, in the form its kind has.
void free_signal(qmb_mesg* m)
{
    // The op in the tag tells which struct the message pointer really is, so the tag has to be
    // read before the pointer is cast or freed.
    QrtsSignal* sig = qrts_proc_sig(m);
    Uint op = qrts_proc_sig_op(sig->tag);
    Uint type = qrts_proc_sig_type(sig->tag);
    switch (op) {
    // For these ops the queued signal is a monitor half itself, not a message wrapped around one,
    // so it goes back through the monitor's release.
    case QRTS_SIG_OP_MONITOR:
    case QRTS_SIG_OP_DEMONITOR:
        qrts_monitor_release((QrtsMonitor*)m);
        return;
    case QRTS_SIG_OP_MONITOR_DOWN:
        // A monitor-down comes in two forms under one op: the bare monitor half, or an exit-data
        // message when the reason had to be copied. The type tells them apart, and releasing one
        // as the other would free the wrong struct.
        if (type != QRTS_SIG_TYPE_EXIT_DATA) {
            qrts_monitor_release((QrtsMonitor*)m);
            return;
        }
        break;
    case QRTS_SIG_OP_LINK:
        qrts_link_release((QrtsLink*)m);
        return;
    // An unlink and its ack are the same struct, which has its own destroy function.
    case QRTS_SIG_OP_UNLINK:
    case QRTS_SIG_OP_UNLINK_ACK:
        qrts_proc_sig_destroy_unlink_op((QrtsUnlinkOp*)m);
        return;
    // A flush signal is freed as a plain block, with the allocator type for signal data.
    case QRTS_SIG_OP_FLUSH:
        qrts_free(QRTS_ALC_T_SIGNAL_DATA, m);
        return;
    default:
        break;
    }
    // What remains has message form: exits, link exits, copied monitor-downs, requests and
    // messages carried as signals.
    qrts_free_message(m);
}

struct SignalSendersTest : testing::Test {
    static void SetUpTestSuite()
    {
        // The process table has to exist before SetUp spawns the first sender, so it is set up
        // once for the whole suite.
        drux_test_init_process_table();
        test_terms_init();
    }

    // The process signals are sent from. Test terms are made with it too, and replies on behalf of
    // dead receivers arrive in its queue.
    process* sender = nullptr;

    void SetUp() override { sender = drux_test_spawn_receiver(RUNNING_ACTIVE, 4096); }
    void TearDown() override { drux_test_unspawn_receiver(sender); }

    // The ops of what p received (messages as -1), freeing it all.
    static std::vector<int> received_ops(process* p)
    {
        // Keeps the order of the queue, so a comparison with a vector checks the number and the
        // order of signals as well as their ops.
        std::vector<int> ops;
        for (qmb_mesg* m : drux_test_take_received(p)) {
            if (qrts_proc_sig_is_non_msg(m)) {
                ops.push_back((int)qrts_proc_sig_op(qrts_proc_sig(m)->tag));
                free_signal(m);
            } else {
                ops.push_back(-1);
                qrts_free_message(m);
            }
        }
        return ops;
    }

    // Whether the sender received exactly the messages of the texts.
    void expect_sender_got(const std::vector<std::string>& texts)
    {
        // Taking the messages also empties the queue, so the same sender can serve the next table
        // row without leftovers.
        std::vector<qmb_mesg*> got = drux_test_take_received(sender);
        // A failed ASSERT leaves this helper but not the calling test. It keeps the loop from
        // indexing past the end of texts.
        ASSERT_EQ(got.size(), texts.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_FALSE(qrts_proc_sig_is_non_msg(got[i]));
            expect_term(qrts_msg_term(got[i]), texts[i]);
            qrts_free_message(got[i]);
        }
    }

    void expect_term(Term t, const std::string& text)
    {
        // Compares by structure, so a term copied into a signal equals a new one made from the
        // text although the two lie in different memory.
        EXPECT_TRUE(qrts_eq(t, test_term(sender, text))) << test_term_text(t) << " is not " << text;
    }
};

// One row: how to send the signal to `to`, the op a receiver finds, whether
// an exiting receiver still gets it, and what the sender is told when the
// receiver does not exist.
struct SenderCase {
    const char* name;
    // Called three times per row, for the live, the exiting and the dead receiver, so it has to
    // create its monitor, link or term anew on each call.
    std::function<void(process* sender, Term to)> send;
    int op;
    // False just for the priority message, which an exiting receiver no longer gets.
    bool to_exiting;
    // Empty for kinds that have no answer; the sender's queue must then stay empty as well.
    std::vector<std::string> dead_reply;
};

// Each kind of signal to a live, an exiting and a dead process.
TEST_F(SignalSendersTest, EachKindToLiveExitingAndDead)
{
    // Here the sender is the monitoring party and `to` the monitored one. The monitor-down rows
    // swap the two pids, because there the signal travels towards the monitoring process.
    auto monitor_pair = [](process* s, Term to) {
        return qrts_monitor_create(QRTS_MON_TYPE_PROCESS, test_term(s, "ref(1, 2, 3)"), s->id, to, NIL, 0);
    };
    const std::vector<SenderCase> cases = {
        {"exit", [](process* s, Term to) { qrts_proc_sig_send_exit(s, s->id, to, am_kill, NIL, 0, 0); },
         QRTS_SIG_OP_EXIT, true, {}},
        {"link exit",
         [](process* s, Term to) {
             // The link names the receiver and is handed over to the call: the row does not
             // release it, unlike the link and unlink rows.
             qrts_proc_sig_send_link_exit(s, s->id, qrts_link_internal_create(QRTS_LINK_TYPE_PROCESS, to),
                                          test_term(s, "{shutdown, 1}"), NIL);
         },
         QRTS_SIG_OP_LINK_EXIT, true, {}},
        {"monitor down, immediate reason",
         [&](process* s, Term to) {
             // The monitored party (s) goes down: the target half travels
             // back to the monitoring process `to`.
             QrtsMonitorData* md = qrts_monitor_create(QRTS_MON_TYPE_PROCESS, test_term(s, "ref(1, 2, 3)"), to,
                                                       s->id, NIL, 0);
             // The two halves are released separately. No process holds the origin here, so the
             // row drops it at once, while the target goes into the call.
             qrts_monitor_release(&md->origin);
             qrts_proc_sig_send_monitor_down(s, s->id, &md->target, am_normal);
         },
         QRTS_SIG_OP_MONITOR_DOWN, true, {}},
        {"monitor down, boxed reason",
         [&](process* s, Term to) {
             QrtsMonitorData* md = qrts_monitor_create(QRTS_MON_TYPE_PROCESS, test_term(s, "ref(1, 2, 3)"), to,
                                                       s->id, NIL, 0);
             qrts_monitor_release(&md->origin);
             // A tuple is not an immediate, so this reason needs a copy and the signal takes the
             // exit-data form. The op is the same as in the row above; the difference shows in how
             // free_signal frees it.
             qrts_proc_sig_send_monitor_down(s, s->id, &md->target, test_term(s, "{bad, 1}"));
         },
         QRTS_SIG_OP_MONITOR_DOWN, true, {}},
        {"monitor",
         [&](process* s, Term to) {
             QrtsMonitorData* md = monitor_pair(s, to);
             qrts_monitor_release(&md->origin);
             // False means that the signal was not queued, as with a dead receiver; the target
             // half is then still the row's to release.
             if (!qrts_proc_sig_send_monitor(s, s->id, &md->target, to))
                 qrts_monitor_release(&md->target);
         },
         QRTS_SIG_OP_MONITOR, true, {}},
        {"demonitor",
         [&](process* s, Term to) {
             QrtsMonitorData* md = monitor_pair(s, to);
             qrts_proc_sig_send_demonitor(s, s->id, 0, &md->origin);
             // The origin stays with the row after the call and is released here whether or not
             // the receiver exists.
             qrts_monitor_release(&md->origin);
         },
         QRTS_SIG_OP_DEMONITOR, true, {}},
        {"link",
         [](process* s, Term to) {
             // This link is meant for the receiver's side, so it names the sender. As with the
             // monitor, a false result leaves it with the row.
             QrtsLink* lnk = qrts_link_internal_create(QRTS_LINK_TYPE_PROCESS, s->id);
             if (!qrts_proc_sig_send_link(s, s->id, to, lnk))
                 qrts_link_release(lnk);
         },
         QRTS_SIG_OP_LINK, true, {}},
        {"unlink",
         [](process* s, Term to) {
             QrtsLink* lnk = qrts_link_internal_create(QRTS_LINK_TYPE_PROCESS, to);
             // The receiver is not an argument of its own: the call finds it in the link, which
             // therefore names `to`. The link stays with the row and is released afterwards.
             qrts_proc_sig_send_unlink(s, s->id, lnk);
             qrts_link_release(lnk);
         },
         QRTS_SIG_OP_UNLINK, true, {}},
        {"unlink ack",
         [](process* s, Term to) {
             // The receiver is given through the op, made here without a process to take an id
             // from. The op is handed over and not destroyed by the row.
             qrts_proc_sig_send_unlink_ack(s, s->id, qrts_proc_sig_make_unlink_op(nullptr, to));
         },
         QRTS_SIG_OP_UNLINK_ACK, true, {}},
        {"is alive", [](process* s, Term to) { qrts_proc_sig_send_is_alive_request(s, to, test_term(s, "ref(4, 5, 6)")); },
         QRTS_SIG_OP_IS_ALIVE, true, {"{ref(4, 5, 6), false}"}},
        {"sync suspend, no reply value",
         [](process* s, Term to) { qrts_proc_sig_send_sync_suspend(s, to, test_term(s, "{tag, 7}"), THE_NON_VALUE); },
         QRTS_SIG_OP_SYNC_SUSPEND, true, {"{{tag, 7}, badarg}"}},
        {"sync suspend, reply value",
         [](process* s, Term to) { qrts_proc_sig_send_sync_suspend(s, to, am_tag, test_term(s, "{ok, 1}")); },
         QRTS_SIG_OP_SYNC_SUSPEND, true, {"{tag, exited}"}},
        {"copy literals", [](process* s, Term to) { qrts_proc_sig_send_cla_request(s, to, test_term(s, "ref(7, 8, 9)")); },
         QRTS_SIG_OP_ADJUST_MSGQ, true, {"{copy_literals, ref(7, 8, 9), ok}"}},
        {"move off heap", [](process*, Term to) { qrts_proc_sig_send_move_msgq_off_heap(to); },
         QRTS_SIG_OP_ADJUST_MSGQ, true, {}},
        {"priority message",
         [](process* s, Term to) { qrts_proc_sig_send_altact_msg(s, s->id, to, test_term(s, "[1, 2]"), NIL, 1); },
         QRTS_SIG_OP_ALTACT_MSG, false, {}},
        {"nodes message",
         [](process* s, Term to) {
             Term msg = test_term(s, "{nodeup, 'a@b'}");
             // The caller measures the message: its size in words is passed along with the term.
             qrts_proc_sig_send_monitor_nodes_msg(s->id, to, msg, size_object(msg));
         },
         QRTS_SIG_OP_PERSISTENT_MON_MSG, true, {}},
        {"time-offset message",
         [](process* s, Term to) {
             Term msg = test_term(s, "{'CHANGE', ref(1, 1, 1), time_offset, clock_service, 5}");
             // Where the nodes row passes the sender's pid, this one passes THE_NON_VALUE; both
             // messages arrive under the same op.
             qrts_proc_sig_send_monitor_time_offset_msg(THE_NON_VALUE, to, msg, size_object(msg));
         },
         QRTS_SIG_OP_PERSISTENT_MON_MSG, true, {}},
    };

    for (const SenderCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new receiver for each row, so that its queue holds this row's signal and nothing from
        // earlier rows.
        process* live = drux_test_spawn_receiver(RUNNING_ACTIVE, 1024);
        c.send(sender, live->id);
        EXPECT_EQ(received_ops(live), (std::vector<int>{c.op}));
        drux_test_unspawn_receiver(live);

        process* exiting = drux_test_spawn_receiver(RUNNING_ACTIVE | QRTS_PSFLG_EXITING, 1024);
        c.send(sender, exiting->id);
        EXPECT_EQ(received_ops(exiting), c.to_exiting ? std::vector<int>{c.op} : std::vector<int>{});
        // The pid is read before the process goes away; afterwards it is a well-formed pid that
        // names nobody.
        Term dead = exiting->id;
        drux_test_unspawn_receiver(exiting);

        c.send(sender, dead);
        expect_sender_got(c.dead_reply);
    }
}

// The exit builder's message: {'EXIT', From, Reason} for exits, and
// {'DOWN', Ref, process, From, Reason} for a monitor-down whose reason
// needs a copy; the record behind the terms holds the parts.
TEST_F(SignalSendersTest, ExitDataRecords)
{
    process* rp = drux_test_spawn_receiver(RUNNING_ACTIVE, 1024);
    // The two trailing ones are what the checks below find as the priority bit in the tag and the
    // normal-kills flag in the record.
    qrts_proc_sig_send_exit(sender, sender->id, rp->id, test_term(sender, "{a, [1]}"), NIL, 1, 1);
    QrtsMonitorData* md =
        qrts_monitor_create(QRTS_MON_TYPE_PROCESS, test_term(sender, "ref(1, 2, 3)"), rp->id, sender->id, NIL, 0);
    qrts_monitor_release(&md->origin);
    qrts_proc_sig_send_monitor_down(sender, sender->id, &md->target, test_term(sender, "{b}"));

    std::vector<qmb_mesg*> got = drux_test_take_received(rp);
    // Guards the fixed indexes below: got[0] is the exit and got[1] the monitor-down, in the order
    // they were sent.
    ASSERT_EQ(got.size(), 2u);
    QrtsSignal* exit_sig = qrts_proc_sig(got[0]);
    // Compares the whole tag, so a wrong op, type or extra bit would each show.
    EXPECT_EQ(exit_sig->tag, qrts_proc_sig_make_tag(QRTS_SIG_OP_EXIT, QRTS_SIG_TYPE_EXIT_DATA,
                                                    QRTS_SIG_EXTRA_PRIORITY));
    QrtsExitSignalData* xd = qrts_proc_sig_exit_data(got[0]);
    Term* xt = tuple_val(xd->message);
    // Word 0 of a tuple is its header with the arity; the elements start at index 1.
    EXPECT_EQ(xt[0], make_arityval(3));
    EXPECT_EQ(xt[1], am_EXIT);
    EXPECT_EQ(xt[2], sender->id);
    expect_term(xt[3], "{a, [1]}");
    EXPECT_EQ(xd->u.flags, (Uint32)QRTS_EXIT_SIG_F_NORMAL_KILLS);
    EXPECT_EQ(qrts_msg_from(got[0]), sender->id);

    QrtsExitSignalData* down = qrts_proc_sig_exit_data(got[1]);
    Term* dt = tuple_val(down->message);
    EXPECT_EQ(dt[0], make_arityval(5));
    EXPECT_EQ(dt[1], am_DOWN);
    expect_term(dt[2], "ref(1, 2, 3)");
    EXPECT_EQ(dt[3], am_process);
    EXPECT_EQ(dt[4], sender->id);
    expect_term(dt[5], "{b}");
    // Compared as a word, not by structure: the record's ref is the very term inside the message,
    // not a second copy.
    EXPECT_EQ(down->ref, dt[2]);
    // Freed last, since the terms checked above lie in these signals.
    for (qmb_mesg* m : got)
        free_signal(m);
    drux_test_unspawn_receiver(rp);
}

// An exit or a priority message to an alias goes to the pid inside it and
// carries the alias; to a plain reference nothing is sent.
TEST_F(SignalSendersTest, AliasTargets)
{
    process* rp = drux_test_spawn_receiver(RUNNING_ACTIVE, 1024);
    Term alias = qrts_make_pid_ref(rp);
    qrts_proc_sig_send_exit(sender, sender->id, alias, am_normal, NIL, 0, 0);
    qrts_proc_sig_send_altact_msg(sender, sender->id, alias, am_tag, NIL, 0);
    qrts_proc_sig_send_exit(sender, sender->id, test_term(sender, "ref(1, 2, 3)"), am_normal, NIL, 0, 0);
    qrts_proc_sig_send_altact_msg(sender, sender->id, test_term(sender, "ref(1, 2, 3)"), am_tag, NIL, 0);

    std::vector<qmb_mesg*> got = drux_test_take_received(rp);
    // Four signals were sent and two arrived: the sends to the plain reference left nothing.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(qrts_proc_sig_extra(qrts_proc_sig(got[0])->tag), (Uint)QRTS_SIG_EXTRA_ALIAS);
    EXPECT_TRUE(qrts_eq(qrts_proc_sig_exit_data(got[0])->ref, alias));
    EXPECT_EQ(qrts_proc_sig_extra(qrts_proc_sig(got[1])->tag), (Uint)QRTS_SIG_EXTRA_ALIAS);
    // A priority message sent through an alias has a tuple in its from field, with the message as
    // element 2 and the alias as element 3.
    Term* tp = tuple_val(qrts_msg_from(got[1]));
    EXPECT_EQ(tp[2], am_tag);
    EXPECT_TRUE(qrts_eq(tp[3], alias));
    for (qmb_mesg* m : got)
        free_signal(m);
    drux_test_unspawn_receiver(rp);
}

// Unlink ids come from the process's counter: they start at 1, are never
// 0, and advance the counter.
TEST_F(SignalSendersTest, UnlinkIds)
{
    const struct {
        Uint64 counter, id, after;
    } rows[] = {{0, 1, 2}, {1, 1, 2}, {2, 2, 3}, {1000, 1000, 1001}};
    for (const auto& r : rows) {
        // Sets the counter by hand. Counters 0 and 1 both give id 1 and leave 2, because 0 is
        // skipped.
        sender->unique_counter = r.counter;
        QrtsUnlinkOp* op = qrts_proc_sig_make_unlink_op(sender, sender->id);
        EXPECT_EQ(op->id, r.id);
        EXPECT_EQ(sender->unique_counter, r.after);
        qrts_proc_sig_destroy_unlink_op(op);
    }
    QrtsUnlinkOp* port_op = qrts_proc_sig_make_unlink_op(nullptr, make_small(1));
    // Without a process there is no counter to predict the id from, so the check is just that it
    // is not 0.
    EXPECT_NE(port_op->id, 0u);
    qrts_proc_sig_destroy_unlink_op(port_op);
}

}  // namespace

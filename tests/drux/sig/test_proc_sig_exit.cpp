// The signals still queued to an exiting process: every party that waits
// for an answer gets the answer a dead process gives, links and monitors
// that arrive late are answered with noproc, and a long backlog is handled
// in slices.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "drux/proc/qrts_proc_exit.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/sig/qrts_monitor_link.h"
#include "drux/sig/qrts_proc_sig_exit.h"
#include "drux/sig/qrts_signal_internal.h"
#include "drux/sig/qrts_signal_requests.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_compare.h"
#include "tests/support/proc_support.h"
#include "tests/support/sig_support.h"
#include "tests/support/term_text.h"

namespace {

const Uint32 RUNNING_ACTIVE = QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING | QRTS_PRIORITY_NORMAL << 2;

// A process-info request as the process-info service queues it.
void send_process_info_request(process* s, Term to, Term ref)
{
    QrtsProcessInfoRequest* req =
        (QrtsProcessInfoRequest*)qrts_alloc(QRTS_ALC_T_SIGNAL_DATA, sizeof(QrtsProcessInfoRequest));
    memset((void*)req, 0, sizeof(*req));
    req->sig.tag = qrts_proc_sig_make_tag(QRTS_SIG_OP_PROCESS_INFO, 0, 0);
    req->requester = s->id;
    memcpy(req->ref_heap, boxed_val(ref), sizeof(req->ref_heap));
    req->ref = req->ref_heap;
    if (!sig_enqueue(s, s->id, to, &req->sig, 0, QRTS_SIG_OP_PROCESS_INFO))
        qrts_proc_sig_destroy_process_info_request(req);
}

struct ProcSigExitTest : testing::Test {
    static void SetUpTestSuite()
    {
        drux_test_init_process_table();
        test_terms_init();
    }

    process* s = nullptr;  // the party that signals the exiting process
    process* x = nullptr;  // the exiting process

    void SetUp() override
    {
        s = drux_test_spawn_receiver(RUNNING_ACTIVE, 4096);
        x = drux_test_spawn_receiver(RUNNING_ACTIVE | QRTS_PSFLG_EXITING, 4096);
    }
    void TearDown() override
    {
        drux_test_unspawn_receiver(x);
        drux_test_unspawn_receiver(s);
    }

    // Runs x's exit-time signal handling with `reds` per call until done;
    // returns the number of calls.
    int handle_exit(Sint reds)
    {
        qrts_proc_lock(x, QRTS_PROC_LOCK_MAIN);
        qrts_proc_sig_fetch(x);
        QrtsProcExitContext ctx = {x, am_normal, nullptr, nullptr, nullptr, nullptr, NIL, 0};
        int calls = 0;
        for (int done = 0; !done && calls < 10000; calls++) {
            Sint used = reds;
            done = qrts_proc_sig_handle_exit(x, &used, &ctx);
            EXPECT_GE(used, 1);
        }
        EXPECT_FALSE(qrts_proc_read_state(x) & QRTS_PSFLG_SIG_Q);
        EXPECT_EQ(x->priv_queues.middle_nmsig_next, nullptr);
        qrts_proc_unlock(x, QRTS_PROC_LOCK_MAIN);
        return calls;
    }

    // Expects s to have received exactly what the texts describe: a term
    // for a message, else a signal as "link_exit Reason", "down Reason" or
    // "unlink_ack". Frees what it took.
    void expect_s_got(const std::vector<std::string>& texts)
    {
        std::vector<qmb_mesg*> got = drux_test_take_received(s);
        ASSERT_EQ(got.size(), texts.size());
        for (size_t i = 0; i < got.size(); i++) {
            qmb_mesg* m = got[i];
            const std::string& want = texts[i];
            if (!qrts_proc_sig_is_non_msg(m)) {
                EXPECT_TRUE(qrts_eq(qrts_msg_term(m), test_term(s, want)))
                    << test_term_text(qrts_msg_term(m)) << " is not " << want;
                qrts_free_message(m);
                continue;
            }
            Term tag = qrts_proc_sig(m)->tag;
            switch (qrts_proc_sig_op(tag)) {
            case QRTS_SIG_OP_LINK_EXIT:
                EXPECT_EQ(qrts_proc_sig_exit_data(m)->from, x->id);
                EXPECT_EQ(want, "link_exit noproc");
                EXPECT_EQ(qrts_proc_sig_exit_data(m)->reason, am_noproc);
                qrts_free_message(m);
                break;
            case QRTS_SIG_OP_MONITOR_DOWN:
                // An immediate reason travels in the monitor half itself.
                EXPECT_EQ(want, "down noproc");
                EXPECT_EQ(((QrtsMonitor*)m)->node.other, am_noproc);
                qrts_monitor_release((QrtsMonitor*)m);
                break;
            case QRTS_SIG_OP_UNLINK_ACK:
                EXPECT_EQ(want, "unlink_ack");
                qrts_proc_sig_destroy_unlink_op((QrtsUnlinkOp*)m);
                break;
            default:
                ADD_FAILURE() << "unexpected signal " << qrts_proc_sig_op(tag);
            }
        }
    }
};

struct ExitCase {
    const char* name;
    std::function<void(process* s, Term to)> send;
    std::vector<std::string> s_gets;
};

// Each kind of signal that reaches a process before its exit handles it.
TEST_F(ProcSigExitTest, EachSignalGetsTheAnswerOfADeadProcess)
{
    const std::vector<ExitCase> cases = {
        {"late link",
         [](process* s, Term to) {
             QrtsLink* lnk = qrts_link_internal_create(QRTS_LINK_TYPE_PROCESS, s->id);
             ASSERT_TRUE(qrts_proc_sig_send_link(s, s->id, to, lnk));
         },
         {"link_exit noproc"}},
        {"late monitor",
         [](process* s, Term to) {
             QrtsMonitorData* md =
                 qrts_monitor_create(QRTS_MON_TYPE_PROCESS, test_term(s, "ref(1, 2, 3)"), s->id, to, NIL, 0);
             qrts_monitor_release(&md->origin);
             ASSERT_TRUE(qrts_proc_sig_send_monitor(s, s->id, &md->target, to));
         },
         {"down noproc"}},
        {"process info", [](process* s, Term to) { send_process_info_request(s, to, test_term(s, "ref(1, 2, 3)")); },
         {"{ref(1, 2, 3), undefined}"}},
        {"is alive", [](process* s, Term to) { qrts_proc_sig_send_is_alive_request(s, to, test_term(s, "ref(4, 5, 6)")); },
         {"{ref(4, 5, 6), false}"}},
        {"copy literals",
         [](process* s, Term to) { qrts_proc_sig_send_cla_request(s, to, test_term(s, "ref(7, 8, 9)")); },
         {"{copy_literals, ref(7, 8, 9), ok}"}},
        {"unlink",
         [](process* s, Term to) {
             QrtsLink* lnk = qrts_link_internal_create(QRTS_LINK_TYPE_PROCESS, to);
             qrts_proc_sig_send_unlink(s, s->id, lnk);
             qrts_link_release(lnk);
         },
         {"unlink_ack"}},
        {"exit", [](process* s, Term to) { qrts_proc_sig_send_exit(s, s->id, to, am_kill, NIL, 0, 0); }, {}},
        {"demonitor",
         [](process* s, Term to) {
             QrtsMonitorData* md =
                 qrts_monitor_create(QRTS_MON_TYPE_PROCESS, test_term(s, "ref(1, 2, 3)"), s->id, to, NIL, 0);
             qrts_monitor_release(&md->target);
             qrts_proc_sig_send_demonitor(s, s->id, 0, &md->origin);
         },
         {}},
        {"move off heap", [](process*, Term to) { qrts_proc_sig_send_move_msgq_off_heap(to); }, {}},
        {"spawn reply from another node",
         [](process* s, Term to) {
             ASSERT_TRUE(qrts_proc_sig_send_dist_spawn_reply(test_term(s, "ref(1, 2, 3)"), to, nullptr, am_notsup,
                                                             make_small(5)));
         },
         {}},
    };
    for (const ExitCase& c : cases) {
        SCOPED_TRACE(c.name);
        c.send(s, x->id);
        handle_exit(1000);
        expect_s_got(c.s_gets);
    }
}

// Messages stay behind the handled signals until the queues are freed; a
// backlog larger than a slice takes several calls, and every requester is
// answered once.
TEST_F(ProcSigExitTest, BacklogInSlices)
{
    const int requests = 60;
    // Messages reach it only before it exits.
    qthr_atomic32_read_band(&x->state, ~(Sint32)QRTS_PSFLG_EXITING);
    for (int i = 0; i < requests; i++) {
        Uint32 locks = 0;
        qrts_send_message(s, x, &locks, make_small(i));
        if (locks)
            qrts_proc_unlock(x, locks);
        qrts_proc_sig_send_is_alive_request(s, x->id, test_term(s, "ref(4, 5, 6)"));
    }
    qthr_atomic32_read_bor(&x->state, (Sint32)QRTS_PSFLG_EXITING);
    // Two reductions allow 8 units: each call handles 9 requests.
    EXPECT_EQ(handle_exit(2), (requests + 8) / 9);
    expect_s_got(std::vector<std::string>(requests, "{ref(4, 5, 6), false}"));
    int messages = 0;
    for (qmb_mesg* m = x->priv_queues.middle_first; m; m = m->next)
        messages += !qrts_proc_sig_is_non_msg(m);
    EXPECT_EQ(messages, requests);
    qrts_proc_lock(x, QRTS_PROC_LOCK_MAIN);
    qrts_proc_sig_cleanup_queues(x);
    qrts_proc_unlock(x, QRTS_PROC_LOCK_MAIN);
    EXPECT_EQ(x->priv_queues.msgq_first, nullptr);
    EXPECT_EQ(x->priv_queues.middle_first, nullptr);
}

// Clearing sequential-trace tokens reaches the message queue and the
// in-queue alike and leaves every message where it was.
TEST_F(ProcSigExitTest, ClearingTokensLeavesMessagesInPlace)
{
    qthr_atomic32_read_band(&x->state, ~(Sint32)QRTS_PSFLG_EXITING);
    auto send = [&](int i) {
        Term* hp;
        qmb_mesg* m = qrts_alloc_message(0, &hp);
        qrts_queue_message_token(x, 0, m, make_small(i), s->id, make_small(100 + i));
    };
    send(0);
    send(1);
    qrts_proc_lock(x, QRTS_PROC_LOCK_MAIN);
    qrts_proc_sig_fetch(x);
    qrts_proc_unlock(x, QRTS_PROC_LOCK_MAIN);
    send(2);  // stays in the in-queue
    qrts_proc_lock(x, QRTS_PROC_LOCKS_ALL);
    qrts_proc_sig_clear_seq_trace_tokens(x);
    qrts_proc_unlock(x, QRTS_PROC_LOCKS_ALL);
    std::vector<qmb_mesg*> got = drux_test_take_received(x);
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(qrts_msg_term(got[i]), make_small((Sint)i));
        EXPECT_EQ(qrts_msg_token(got[i]), NIL);
        qrts_free_message(got[i]);
    }
}

}  // namespace

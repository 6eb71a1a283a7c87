// Process-info requests: what the sender refuses, what the target sees of
// its message queue when it reaches a request that counts it, the answer a
// live requester gets, and the answer of a target that exits first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drux/proc/qrts_proc_exit.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/sig/qrts_monitor_link.h"
#include "drux/sig/qrts_proc_sig_exit.h"
#include "drux/sig/qrts_process_info.h"
#include "drux/sig/qrts_signal_handling.h"
#include "drux/sig/qrts_signal_internal.h"
#include "drux/sig/qrts_signal_senders.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_heap_factory.h"
#include "tests/support/live_blocks.h"
#include "tests/support/proc_support.h"
#include "tests/support/sig_support.h"
#include "tests/support/term_text.h"

// The item builder, as the built-in function will provide it: here it notes
// how it was called and answers a tuple of result_words - 1 small integers,
// built through the factory it is given.
namespace {
struct BuilderCall {
    process* c_p;
    process* rp;
    Uint32 rp_locks;
    std::vector<int> items;
    std::vector<Term> extras;  // as the builder sees them (0: none)
    int flags;
    Uint estimate;
};
std::vector<BuilderCall> builder_calls;
Uint result_words = 4;
}  // namespace

Term qrts_process_info(process* c_p, QrtsHeapFactory* hfact, process* rp, Uint32 rp_locks, int* items,
                       Term* extras, int count, int flags, Uint estimate, Uint* reductions)
{
    BuilderCall call{c_p, rp, rp_locks, std::vector<int>(items, items + count), {}, flags, estimate};
    for (int i = 0; i < count; i++)
        call.extras.push_back(extras ? extras[i] : 0);
    builder_calls.push_back(call);
    *reductions += 1;
    Term* hp = qrts_reserve_heap(hfact, result_words);
    hp[0] = make_arityval(result_words - 1);
    for (Uint i = 1; i < result_words; i++)
        hp[i] = make_small((Sint)i);
    hfact->hp = hp + result_words;
    return make_boxed(hp);
}

namespace {

const Uint32 RUNNING_ACTIVE = QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING | QRTS_PRIORITY_NORMAL << 2;

// What a procedure call queued behind a request saw of the message queue:
// the terms in the queue and its counted length.
struct QueueSeen {
    std::vector<Term> terms;
    Sint len = -1;
};
Term note_queue(process* c_p, void* arg, int* redsp, HeapFragment**)
{
    QueueSeen* seen = (QueueSeen*)arg;
    seen->terms = drux_test_queued_terms(c_p);
    seen->len = c_p->priv_queues.msgq_len;
    *redsp = 1;
    return am_ok;
}

struct ProcessInfoRequestTest : testing::Test {
    static void SetUpTestSuite()
    {
        drux_test_init_process_table();
        test_terms_init();
    }

    // Requests and their argument copies, answers' fragments: all freed by
    // the end of each test.
    DruxTestLiveBlocks blocks{QRTS_ALC_T_SIGNAL_DATA, QRTS_ALC_T_HEAP_FRAG};
    std::vector<process*> procs;
    TestProcess scratch{4096};  // expected terms

    void SetUp() override
    {
        builder_calls.clear();
        result_words = 4;
    }
    void TearDown() override
    {
        for (process* p : procs) {
            qthr_atomic32_read_band(&p->state, ~(Sint32)QRTS_PSFLG_EXITING);
            handle(p);
            QrtsSigPrivQueues* q = &p->priv_queues;
            qrts_cleanup_messages(q->msgq_first);
            q->msgq_first = nullptr;
            q->msgq_last = q->save = &q->msgq_first;
            q->msgq_len = 0;
            qrts_link_tree_foreach_delete(
                &p->links, [](QrtsLink* l, void*, Sint) { return qrts_link_release(l), 1; }, nullptr);
            drux_test_unspawn_receiver(p);
        }
        EXPECT_EQ(blocks.live(), 0);
    }

    process* spawn()
    {
        process* p = drux_test_spawn_receiver(RUNNING_ACTIVE, 4096);
        procs.push_back(p);
        return p;
    }
    // Unspawns p now: its pid names no process any more.
    void unspawn(process* p)
    {
        std::erase(procs, p);
        drux_test_unspawn_receiver(p);
    }

    static void handle(process* p) { drux_test_handle_signals(p, 1000, 1000); }

    static bool send_request(process* from, Term to, std::vector<int> items, std::vector<Term> extras, int flags,
                             Uint reserve, Term ref)
    {
        qrts_proc_lock(from, QRTS_PROC_LOCK_MAIN);
        bool sent = qrts_proc_sig_send_process_info_request(from, to, items.data(),
                                                            extras.empty() ? nullptr : extras.data(),
                                                            (int)items.size(), flags, reserve, ref);
        qrts_proc_unlock(from, QRTS_PROC_LOCK_MAIN);
        return sent;
    }

    Term T(const std::string& text) { return test_term(&scratch.p, text); }

    static void expect_terms(const std::vector<Term>& got, const std::vector<Term>& want)
    {
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); i++)
            EXPECT_TRUE(qrts_eq(got[i], want[i])) << test_term_text(got[i]) << " is not " << test_term_text(want[i]);
    }
};

// A request that counts the message queue finds in it every message that
// arrived before the request, those behind the signals handled in the same
// call included, and msgq_len counts exactly those. The requester has gone
// meanwhile: it gets nothing and no answer is built.
TEST_F(ProcessInfoRequestTest, CountingRequestSeesEveryEarlierMessage)
{
    process* s = spawn();
    process* r = spawn();
    process* p = spawn();
    p->flags |= F_TRAPS_EXITS;
    drux_test_send_message(s, p, make_small(1));
    qrts_proc_sig_send_exit(s, s->id, p->id, am_error, NIL, 0, 0);  // trapped: a message
    drux_test_send_message(s, p, make_small(2));
    ASSERT_TRUE(qrts_proc_sig_send_link(s, s->id, p->id, qrts_link_internal_create(QRTS_LINK_TYPE_PROCESS, s->id)));
    drux_test_send_message(s, p, make_small(3));
    ASSERT_TRUE(send_request(r, p->id, {5}, {}, PI_FLAG_NEED_MSGQ_LEN | PI_FLAG_REQUEST_FOR_OTHER, 0,
                             test_term(r, "ref(1, 2, 3)")));
    QueueSeen seen;
    qrts_proc_sig_send_rpc_request(s, p->id, 0, note_queue, &seen);
    drux_test_send_message(s, p, make_small(4));
    unspawn(r);

    handle(p);
    Term* tp = scratch.p.htop;
    tp[0] = make_arityval(3);
    tp[1] = am_EXIT;
    tp[2] = s->id;
    tp[3] = am_error;
    scratch.p.htop += 4;
    std::vector<Term> before = {make_small(1), make_boxed(tp), make_small(2), make_small(3)};
    expect_terms(seen.terms, before);
    EXPECT_EQ(seen.len, 4);
    EXPECT_TRUE(builder_calls.empty());
    before.push_back(make_small(4));
    expect_terms(drux_test_queued_terms(p), before);
    EXPECT_EQ(p->priv_queues.msgq_len, 5);
}

// A live requester gets {Ref, Result}, the result built by the target about
// itself with the request's items, copied arguments, flags and size, also
// when it outgrows the reserved words; a requester that is exiting or gone
// gets nothing and no answer is built.
TEST_F(ProcessInfoRequestTest, AnswerGoesToALiveRequester)
{
    enum Requester { LIVE, EXITING, GONE };
    const struct {
        const char* name;
        Requester requester;
        Uint result_words;
    } rows[] = {
        {"live, fits", LIVE, 4},
        {"live, outgrows the reserve", LIVE, 200},
        {"exiting", EXITING, 4},
        {"gone", GONE, 4},
    };
    std::string binary = "<<";
    for (int i = 0; i < 100; i++)
        binary += (i ? ", " : "") + std::to_string(i);
    binary += ">>";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        builder_calls.clear();
        result_words = row.result_words;
        process* r = spawn();
        process* p = spawn();
        Term ref = test_term(r, "ref(4, 5, 6)");
        Term key = test_term(r, "{key, " + binary + ", [1, 2]}");
        Uint key_words = size_object(key);
        ASSERT_TRUE(send_request(r, p->id, {4, 38, 38, 5}, {0, key, am_ok, 0}, PI_FLAG_REQUEST_FOR_OTHER, 10, ref));
        if (row.requester == EXITING)
            qthr_atomic32_read_bor(&r->state, (Sint32)QRTS_PSFLG_EXITING);
        if (row.requester == GONE)
            unspawn(r);
        handle(p);
        if (row.requester != LIVE) {
            EXPECT_TRUE(builder_calls.empty());
            continue;
        }
        ASSERT_EQ(builder_calls.size(), 1u);
        const BuilderCall& c = builder_calls[0];
        EXPECT_EQ(c.c_p, p);
        EXPECT_EQ(c.rp, p);
        EXPECT_EQ(c.rp_locks, QRTS_PROC_LOCK_MAIN);
        EXPECT_EQ(c.items, (std::vector<int>{4, 38, 38, 5}));
        EXPECT_EQ(c.flags, PI_FLAG_REQUEST_FOR_OTHER);
        EXPECT_EQ(c.estimate, 10 + key_words);
        ASSERT_EQ(c.extras.size(), 4u);
        EXPECT_EQ(c.extras[0], (Term)0);
        EXPECT_TRUE(qrts_eq(c.extras[1], key)) << test_term_text(c.extras[1]);
        EXPECT_NE(c.extras[1], key);  // a copy of its own
        EXPECT_EQ(c.extras[2], am_ok);
        EXPECT_EQ(c.extras[3], (Term)0);

        handle(r);
        std::vector<Term> got = drux_test_queued_terms(r);
        ASSERT_EQ(got.size(), 1u);
        std::string result = "{";
        for (Uint i = 1; i < row.result_words; i++)
            result += (i > 1 ? ", " : "") + std::to_string(i);
        result += "}";
        expect_terms(got, {T("{ref(4, 5, 6), " + result + "}")});
        EXPECT_EQ(qrts_msg_from(r->priv_queues.msgq_first), p->id);
    }
}

// No process takes a request to a pid that is gone: false, and nothing is
// kept of the record or its argument copies.
TEST_F(ProcessInfoRequestTest, SenderRefusesGoneTarget)
{
    process* r = spawn();
    process* gone = spawn();
    Term gone_pid = gone->id;
    unspawn(gone);
    Term key = test_term(r, "{a, [b, c]}");
    EXPECT_FALSE(send_request(r, gone_pid, {38}, {key}, PI_FLAG_SINGLETON, 5, test_term(r, "ref(1, 1, 1)")));
}

// An exiting target still takes requests, whether they were queued before
// it started to exit or after: its exit answers each {Ref, undefined} and
// frees the request and its argument copies.
TEST_F(ProcessInfoRequestTest, TargetExitingAnswersUndefined)
{
    process* r = spawn();
    process* x = spawn();
    Term key = test_term(r, "{a, [b, c]}");
    ASSERT_TRUE(send_request(r, x->id, {38, 5}, {key, 0}, PI_FLAG_NEED_MSGQ_LEN, 5, test_term(r, "ref(7, 8, 9)")));
    qthr_atomic32_read_bor(&x->state, (Sint32)QRTS_PSFLG_EXITING);
    ASSERT_TRUE(send_request(r, x->id, {38}, {key}, PI_FLAG_SINGLETON, 5, test_term(r, "ref(1, 2, 3)")));
    qrts_proc_lock(x, QRTS_PROC_LOCK_MAIN);
    qrts_proc_sig_fetch(x);
    QrtsProcExitContext ctx = {x, am_normal, nullptr, nullptr, nullptr, nullptr, NIL, 0};
    Sint reds = 1000;
    EXPECT_EQ(qrts_proc_sig_handle_exit(x, &reds, &ctx), 1);
    qrts_proc_unlock(x, QRTS_PROC_LOCK_MAIN);
    EXPECT_TRUE(builder_calls.empty());
    handle(r);
    expect_terms(drux_test_queued_terms(r), {T("{ref(7, 8, 9), undefined}"), T("{ref(1, 2, 3), undefined}")});
}

}  // namespace

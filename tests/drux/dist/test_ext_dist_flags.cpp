// Distribution capability words and control messages: the five words as
// programs see them, the debug removal of bits, the shapes of control tuples
// and the senders' choice of control message by the peer's capabilities.
#include <gtest/gtest.h>

#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_dist_flags.h"
#include "drux/term/qrts_term_build.h"
#include "tests/support/term_support.h"

namespace {

// Pins the flag words and the choice of control messages to fixed numbers. This helper builds the
// record in two passes: a call without a heap reports the size, then a call with a heap of exactly
// that size builds the tuple and must stop at its end. The caller owns the vector that the tuple
// lives in. The later tests pass capability words to the choosers, where a result code of 0 means
// that no message can be sent. The bits removed for debugging are state shared between tests, so
// the test that sets them puts 0 back.
std::vector<Term> record_elements(Uint64 remove, std::vector<Term>& heap)
{
    Uint sz = 0;
    qrts_bld_dflags_record(nullptr, &sz, remove);
    heap.assign(sz, 0);
    Term* hp = heap.data();
    Term rec = qrts_bld_dflags_record(&hp, nullptr, remove);
    EXPECT_EQ(hp, heap.data() + sz);
    const Term* tp = tuple_val(rec);
    return std::vector<Term>(tp + 1, tp + 1 + arityval(tp[0]));
}

}  // namespace

TEST(DistFlags, TheFiveWords)
{
    std::vector<Term> heap;
    std::vector<Term> e = record_elements(0, heap);
    ASSERT_EQ(e.size(), 6u);
    EXPECT_EQ(e[0], am_qrts_dflags);
    EXPECT_EQ(e[1], make_small(193405616060));
    EXPECT_EQ(e[2], make_small(17230663572));
    EXPECT_EQ(e[3], make_small(193405616060));
    EXPECT_EQ(e[4], make_small(8396866));
    EXPECT_EQ(e[5], make_small(8192));

    // Bit 0x1000 is 4096, and 193405616060 - 4096 = 193405611964, so the first and third words
    // change. The other three do not have that bit, and removing it leaves them as they were.
    e = record_elements(0x1000, heap);
    EXPECT_EQ(e[1], make_small(193405611964));
    EXPECT_EQ(e[2], make_small(17230663572));
    EXPECT_EQ(e[3], make_small(193405611964));
    EXPECT_EQ(e[4], make_small(8396866));
    EXPECT_EQ(e[5], make_small(8192));
}

TEST(DistFlags, GetDflagsReturnsOneLiteral)
{
    // The literal has to be built before the first request for it. The comparison with
    // record_elements(0) further down also needs the debug removal to be 0 at this point.
    qrts_init_dflags_record();
    TestProcess tp(64);
    const Term rec = qrts_internal_get_dflags_0(&tp.p, nullptr);
    EXPECT_TRUE(qrts_is_literal(rec));
    EXPECT_EQ(qrts_internal_get_dflags_0(&tp.p, nullptr), rec) << "the same term on every call";
    // An unmoved heap top shows that the call handed out the shared literal and built nothing on
    // the process heap.
    EXPECT_EQ(tp.p.htop, tp.p.heap);
    std::vector<Term> heap;
    const std::vector<Term> e = record_elements(0, heap);
    for (Uint i = 0; i < 6; i++)
        EXPECT_EQ(tuple_val(rec)[1 + i], e[i]);
}

TEST(DistFlags, DebugRemovalRefusesMandatoryBits)
{
    // One mandatory bit in the set refuses the whole set: 0x1000 alone is accepted below, but
    // together with UTF8_ATOMS nothing is stored and the removal stays 0.
    EXPECT_FALSE(qrts_dflags_set_test_remove(QRTS_DFLAG_UTF8_ATOMS | 0x1000));
    EXPECT_EQ(qrts_dflags_test_remove, 0u);
    EXPECT_TRUE(qrts_dflags_set_test_remove(0x1000));
    EXPECT_EQ(qrts_dflags_test_remove, 0x1000u);

    // While set, the built-in function builds the record on the caller's heap.
    TestProcess tp(64);
    // The tuple pointer starts at the header word, so index 1 is the leading atom and index 2 is
    // the first flag word, here without 0x1000.
    Term rec = qrts_internal_get_dflags_0(&tp.p, nullptr);
    ASSERT_TRUE(is_tuple_arity(rec, 6));
    EXPECT_EQ(tuple_val(rec)[2], make_small(193405611964));
    // The removal outlives this test. Left at 0x1000, it would keep the built-in function from
    // returning its literal in tests that run later in the same process.
    EXPECT_TRUE(qrts_dflags_set_test_remove(0));
}

TEST(DistFlags, WordsAndMandatoryCheck)
{
    EXPECT_TRUE(qrts_dflags_has_mandatory(QRTS_DFLAGS_DEFAULT));
    EXPECT_TRUE(qrts_dflags_has_mandatory(QRTS_DFLAGS_PENDING));
    // Taking away the single bit NEW_FLOATS is enough to fail the check, so it demands the full
    // mandatory set and not just some of it.
    EXPECT_FALSE(qrts_dflags_has_mandatory(QRTS_DFLAGS_DEFAULT & ~QRTS_DFLAG_NEW_FLOATS));
    EXPECT_EQ(QRTS_DFLAGS_PENDING & QRTS_DFLAG_PENDING, QRTS_DFLAG_PENDING);
    EXPECT_EQ(QRTS_DFLAGS_PENDING & (QRTS_DFLAG_ATOM_CACHE | QRTS_DFLAG_FRAGMENTS | QRTS_DFLAG_EXIT_PAYLOAD |
                                     QRTS_DFLAG_SEND_SENDER),
              0u)
        << "a pending entry's word allows no atom cache, fragments, payload exits or send-sender";
    // These bits are not part of what is offered by default. An encoder caller that wants the
    // node-local form or sorted maps has to add LOCAL or DETERMINISTIC to its flag word itself.
    EXPECT_EQ(QRTS_DFLAGS_DEFAULT & (QRTS_DFLAG_VISIBLE | QRTS_DFLAG_LOCAL | QRTS_DFLAG_INTERNAL_TAGS |
                                     QRTS_DFLAG_DETERMINISTIC),
              0u);
}

TEST(DistFlags, ControlTupleShapes)
{
    TestProcess tp(256);
    // Builds a tuple on the test process's heap, with one word more than the elements for the
    // header.
    auto tuple = [&](std::initializer_list<Term> elements) {
        std::vector<Term> v(elements);
        Term* hp = qrts_halloc(&tp.p, v.size() + 1, 0);
        return qrts_bld_tuplev(&hp, nullptr, v.size(), v.data());
    };
    const Term pid = make_internal_pid_data(1);
    EXPECT_EQ(qrts_dist_ctrl_code(tuple({make_small(1), pid, pid})), CTRL_LINK);
    EXPECT_EQ(qrts_dist_ctrl_code(tuple({make_small(2), am_empty, pid})), CTRL_SEND);
    EXPECT_EQ(qrts_dist_ctrl_code(tuple({make_small(2), am_empty})), 0) << "wrong element count";
    EXPECT_EQ(qrts_dist_ctrl_code(tuple({make_small(4), pid, pid})), 0) << "code 4 is invalid";
    EXPECT_EQ(qrts_dist_ctrl_code(tuple({make_small(38), pid, pid})), 0);
    EXPECT_EQ(qrts_dist_ctrl_code(tuple({am_true, pid, pid})), 0);
    EXPECT_EQ(qrts_dist_ctrl_code(make_small(1)), 0);
    // For code 37 the expected element count depends on the flags in the second element. Flags 1
    // go with four elements; flags 3 add the token bit 2 and so need a fifth, the token. Flags 1
    // with three elements are refused below.
    EXPECT_EQ(qrts_dist_ctrl_code(tuple({make_small(37), make_small(1), pid, pid})), CTRL_ALTACT_SIG_SEND);
    EXPECT_EQ(qrts_dist_ctrl_code(tuple({make_small(37), make_small(3), pid, pid, NIL})), CTRL_ALTACT_SIG_SEND)
        << "with its token";
    EXPECT_EQ(qrts_dist_ctrl_code(tuple({make_small(37), make_small(1), pid})), 0);

    // These codes have no table entry, so a caller must test for null before it reads the name or
    // the counts.
    for (int code : {4, 5, 9, 10, 11, 14, 15, 17, 0, 38}) {
        EXPECT_EQ(qrts_dist_ctrl_info(code), nullptr) << code;
    }
    const QrtsDistCtrlInfo* info = qrts_dist_ctrl_info(CTRL_SPAWN_REQUEST_TT);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->name, "SPAWN_REQUEST_TT");
    EXPECT_EQ(info->elements, 7);
    EXPECT_EQ(info->payload, 1);
    EXPECT_EQ(qrts_dist_ctrl_info(CTRL_MONITOR_EXIT)->payload, 0);
    EXPECT_EQ(qrts_dist_ctrl_info(CTRL_PAYLOAD_MONITOR_EXIT)->payload, 1);
}

TEST(DistFlags, ChoiceOfMessageByCapabilities)
{
    const Uint64 all = QRTS_DFLAGS_DEFAULT;
    // A peer that lacks the three newer capabilities. The cases below run against this word and
    // the full one to show what each falls back to.
    const Uint64 old = all & ~(QRTS_DFLAG_ALTACT | QRTS_DFLAG_SEND_SENDER | QRTS_DFLAG_EXIT_PAYLOAD);
    // One row is a peer word and a request, followed by the expected code and flags. With all
    // capabilities an alias takes the ALTACT form even without priority, while a plain send to a
    // name keeps REG_SEND and a plain send to a pid uses SEND_SENDER.
    struct SendCase {
        Uint64 dflags;
        QrtsDistTarget to;
        bool prio, token;
        int code, flags;
    } sends[] = {
        {old, QRTS_DIST_TO_PID, false, false, CTRL_SEND, 0},
        {old, QRTS_DIST_TO_PID, false, true, CTRL_SEND_TT, 0},
        {old, QRTS_DIST_TO_PID, true, false, CTRL_SEND, 0},  // priority falls back to ordinary
        {old, QRTS_DIST_TO_NAME, false, true, CTRL_REG_SEND_TT, 0},
        {old, QRTS_DIST_TO_ALIAS, false, false, CTRL_ALIAS_SEND, 0},
        {all, QRTS_DIST_TO_PID, false, false, CTRL_SEND_SENDER, 0},
        {all, QRTS_DIST_TO_PID, false, true, CTRL_SEND_SENDER_TT, 0},
        {all, QRTS_DIST_TO_NAME, false, false, CTRL_REG_SEND, 0},
        {all, QRTS_DIST_TO_ALIAS, false, false, CTRL_ALTACT_SIG_SEND, QRTS_ALTACT_TO_ALIAS},
        {all, QRTS_DIST_TO_ALIAS, true, true, CTRL_ALTACT_SIG_SEND,
         QRTS_ALTACT_PRIO | QRTS_ALTACT_TO_ALIAS | QRTS_ALTACT_TOKEN},
        {all, QRTS_DIST_TO_NAME, true, false, CTRL_ALTACT_SIG_SEND, QRTS_ALTACT_PRIO | QRTS_ALTACT_TO_NAME},
        {all, QRTS_DIST_TO_PID, true, false, CTRL_ALTACT_SIG_SEND, QRTS_ALTACT_PRIO},
    };
    for (const SendCase& c : sends) {
        QrtsDistCtrlChoice ch = qrts_dist_choose_send(c.dflags, c.to, c.prio, c.token);
        EXPECT_EQ(ch.code, c.code) << c.to << c.prio << c.token;
        EXPECT_EQ(ch.altact_flags, c.flags);
        // The token request passes through unchanged whichever code is chosen.
        EXPECT_EQ(ch.token, c.token);
    }

    EXPECT_EQ(qrts_dist_choose_exit2(old, QRTS_DIST_TO_ALIAS, false).code, 0) << "not sent at all";
    // The flags are sums: 16 is common to these exits, 4 marks an alias and 1 marks priority. So
    // 20 = 16 + 4, 21 = 16 + 4 + 1, and a pid with priority gives 17 = 16 + 1.
    EXPECT_EQ(qrts_dist_choose_exit2(all, QRTS_DIST_TO_ALIAS, false).altact_flags, 20);
    EXPECT_EQ(qrts_dist_choose_exit2(all, QRTS_DIST_TO_ALIAS, true).altact_flags, 21);
    EXPECT_EQ(qrts_dist_choose_exit2(all, QRTS_DIST_TO_PID, true).altact_flags, 17);
    // Without priority a pid needs no ALTACT form, and an old peer gets the plain EXIT2 even when
    // priority was asked for.
    EXPECT_EQ(qrts_dist_choose_exit2(all, QRTS_DIST_TO_PID, false).code, CTRL_PAYLOAD_EXIT2);
    EXPECT_EQ(qrts_dist_choose_exit2(old, QRTS_DIST_TO_PID, true).code, CTRL_EXIT2);

    EXPECT_EQ(qrts_dist_choose_link_exit(all, true).code, CTRL_PAYLOAD_EXIT_TT);
    EXPECT_EQ(qrts_dist_choose_link_exit(old, false).code, CTRL_EXIT);

    EXPECT_EQ(qrts_dist_choose_monitor(all & ~QRTS_DFLAG_MONITOR_B, false).code, 0);
    EXPECT_EQ(qrts_dist_choose_monitor(all, true).code, CTRL_DEMONITOR);
    // Three steps down: the payload form, then the plain form without EXIT_PAYLOAD, then code 0
    // once MONITOR_A is gone too.
    EXPECT_EQ(qrts_dist_choose_monitor_exit(all).code, CTRL_PAYLOAD_MONITOR_EXIT);
    EXPECT_EQ(qrts_dist_choose_monitor_exit(old).code, CTRL_MONITOR_EXIT);
    EXPECT_EQ(qrts_dist_choose_monitor_exit(old & ~QRTS_DFLAG_MONITOR_A).code, 0);

    EXPECT_EQ(qrts_dist_choose_spawn_request(all & ~QRTS_DFLAG_SPAWN, true).code, 0);
    EXPECT_EQ(qrts_dist_choose_spawn_request(all, true).code, CTRL_SPAWN_REQUEST_TT);

    // Without BIG_TRACE_LABELS a label must be a small integer from -2^27 to 2^27 - 1, that is
    // -134217728 to 134217727. One more, or an atom, keeps the token from travelling, while the
    // full word lets 134217728 through.
    const Uint64 small_labels = all & ~QRTS_DFLAG_BIG_TRACE_LABELS;
    EXPECT_TRUE(qrts_dist_token_travels(small_labels, make_small(134217727)));
    EXPECT_TRUE(qrts_dist_token_travels(small_labels, make_small(-134217728)));
    EXPECT_FALSE(qrts_dist_token_travels(small_labels, make_small(134217728)));
    EXPECT_FALSE(qrts_dist_token_travels(small_labels, am_true));
    EXPECT_TRUE(qrts_dist_token_travels(all, make_small(134217728)));
}

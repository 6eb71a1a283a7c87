// What stops a match: the match, depth and heap limits, a recursion that
// would loop, \K outside the match, malformed code, bad arguments and
// failed allocations. Each with and without a small work budget where the
// budget could change the outcome.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "regex/re_intern.h"
#include "tests/support/counting_malloc.h"
#include "tests/support/re_code_builder.h"
#include "tests/support/re_match_run.h"

namespace {

ReTestPattern P(std::vector<ReBytes> alternatives, uint32_t options = 0)
{
    return re_test_pattern(std::move(alternatives), options);
}

typedef ReTestMatchContext Context;

TEST(MatchLimits, CatastrophicBacktrackingStopsAtTheMatchLimit)
{
    // (a+)+b on 30 a's would try every way of splitting the run.
    pcre2_code* re = re_build_pattern(
        P({re_seq({re_cap(1, {re_rep(RX_PLUS, "a")}, RX_KETRMAX), re_lit("b")})}));
    std::string subject(30, 'a');
    EXPECT_EQ(PCRE2_ERROR_MATCHLIMIT, re_run_budgeted(re, subject, 0, 0, INT_MAX).rc);
    // The limit counts frames over the whole attempt, however often it
    // yields.
    Context c;
    pcre2_set_match_limit(c.context, 20000);
    ReRunOutcome unlimited = re_run_budgeted(re, subject, 0, 0, INT_MAX, c.context);
    ReRunOutcome budgeted = re_run_budgeted(re, subject, 0, 0, 1000, c.context);
    EXPECT_EQ(PCRE2_ERROR_MATCHLIMIT, unlimited.rc);
    EXPECT_EQ(PCRE2_ERROR_MATCHLIMIT, budgeted.rc);
    EXPECT_GT(budgeted.yields, 10);
    EXPECT_EQ(unlimited.units, budgeted.units);
    pcre2_code_free(re);
}

// (?:a|b)*c: every a leaves two frames on the way to the end.
ReTestPattern deep()
{
    return P({re_seq({re_op(RX_BRAZERO), re_group(RX_BRA, {re_lit("a"), re_lit("b")}, RX_KETRMAX), re_lit("c")})});
}

TEST(MatchLimits, PatternLimitsLowerTheContexts)
{
    std::string subject = std::string(10, 'a') + "c";
    struct Limits {
        uint32_t pattern_match, pattern_depth, context_depth;
        int rc;
    };
    const Limits limits[] = {
        {10, RE_LIMIT_UNSET, RE_DEFAULT_DEPTH_LIMIT, PCRE2_ERROR_MATCHLIMIT},
        {RE_LIMIT_UNSET, 10, RE_DEFAULT_DEPTH_LIMIT, PCRE2_ERROR_DEPTHLIMIT},
        {RE_LIMIT_UNSET, RE_LIMIT_UNSET, 10, PCRE2_ERROR_DEPTHLIMIT},
        {RE_LIMIT_UNSET, 30, 10, PCRE2_ERROR_DEPTHLIMIT},  // the smaller one counts
        {RE_LIMIT_UNSET, 10, 30, PCRE2_ERROR_DEPTHLIMIT},
        {RE_LIMIT_UNSET, 30, 30, 1},
    };
    ReTestPattern p = deep();
    for (const Limits& l : limits) {
        p.limit_match = l.pattern_match;
        p.limit_depth = l.pattern_depth;
        pcre2_code* re = re_build_pattern(p);
        Context c;
        pcre2_set_depth_limit(c.context, l.context_depth);
        for (int budget : {INT_MAX, 3})
            EXPECT_EQ(l.rc, re_run_budgeted(re, subject, 0, 0, budget, c.context).rc)
                << l.pattern_match << " " << l.pattern_depth << " " << l.context_depth << " budget " << budget;
        pcre2_code_free(re);
    }
}

TEST(MatchLimits, HeapLimit)
{
    // 60 groups: a frame of 1104 bytes does not fit 1 KiB at all.
    ReTestPattern p = P({re_lit("a")});
    p.limit_heap = 1;
    p.top_bracket = 60;
    pcre2_code* re = re_build_pattern(p);
    ReRunOutcome o = re_run_budgeted(re, "a", 0, 0, INT_MAX);
    EXPECT_EQ(PCRE2_ERROR_HEAPLIMIT, o.rc);
    EXPECT_EQ(0, o.units) << "nothing ran";
    pcre2_code_free(re);
    // 50 groups: one frame of 944 bytes fits, and the match starts; the top
    // group's alternative needs a second frame.
    p.top_bracket = 50;
    re = re_build_pattern(p);
    o = re_run_budgeted(re, "a", 0, 0, INT_MAX);
    EXPECT_EQ(PCRE2_ERROR_HEAPLIMIT, o.rc);
    EXPECT_EQ(1, o.units) << "the top group ran";
    pcre2_code_free(re);

    // A limit of 40 KiB lets the 20 KiB vector (142 frames) double once.
    Context c;
    pcre2_set_heap_limit(c.context, 40);
    re = re_build_pattern(deep());
    for (int budget : {INT_MAX, 7}) {
        pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
        void* slot = nullptr;
        pcre2_set_saved_state_slot(md, &slot);
        std::string fits = std::string(100, 'a') + "c";
        pcre2_set_work_budget(md, budget);
        int rc = pcre2_match(re, (PCRE2_SPTR)fits.data(), fits.size(), 0, 0, md, c.context);
        while (rc == PCRE2_ERROR_YIELD) {
            pcre2_set_work_budget(md, budget);
            rc = pcre2_match(nullptr, nullptr, 0, 0, 0, md, nullptr);
        }
        EXPECT_EQ(1, rc);
        EXPECT_EQ(40960u, pcre2_get_match_data_heapframes_size(md));
        pcre2_free_saved_state(md);
        pcre2_match_data_free(md);
        EXPECT_EQ(PCRE2_ERROR_HEAPLIMIT,
                  re_run_budgeted(re, std::string(200, 'a') + "c", 0, 0, budget, c.context).rc);
    }
    pcre2_code_free(re);
}

TEST(MatchLimits, RecursionLoop)
{
    // ((?1)): the recursion calls itself at the same place forever.
    pcre2_code* re = re_build_pattern(P({re_cap(1, {re_recurse(1)})}));
    for (int budget : {INT_MAX, 1})
        EXPECT_EQ(PCRE2_ERROR_RECURSELOOP, re_run_budgeted(re, "a", 0, 0, budget).rc);
    // Without the check, the match limit stops it.
    Context c;
    pcre2_set_match_limit(c.context, 1000);
    EXPECT_EQ(PCRE2_ERROR_MATCHLIMIT,
              re_run_budgeted(re, "a", 0, PCRE2_DISABLE_RECURSELOOP_CHECK, INT_MAX, c.context).rc);
    pcre2_code_free(re);
}

TEST(MatchLimits, StartMovedOutsideTheMatch)
{
    // (?=ab\K): \K in a lookahead leaves the start after the end.
    ReTestPattern p = P({re_group(RX_ASSERT, {re_seq({re_lit("ab"), re_op(RX_SET_SOM)})})});
    pcre2_code* re = re_build_pattern(p);
    EXPECT_EQ(PCRE2_ERROR_BAD_BACKSLASH_K, re_run_budgeted(re, "ab", 0, 0, INT_MAX).rc);
    pcre2_code_free(re);
    // Allowed by the pattern's extra option: the match is reported as it is.
    p.extra_options = PCRE2_EXTRA_ALLOW_LOOKAROUND_BSK;
    re = re_build_pattern(p);
    ReRunOutcome o = re_run_budgeted(re, "ab", 0, 0, INT_MAX);
    EXPECT_EQ(1, o.rc);
    EXPECT_EQ(2u, o.ovector[0]);
    EXPECT_EQ(0u, o.ovector[1]);
    pcre2_code_free(re);
}

TEST(MatchLimits, MalformedCodeIsAnInternalError)
{
    const ReBytes malformed[] = {
        re_op(200),                      // not an opcode
        re_op(RX_CRSTAR),                // a class repeat alone
        re_op(RX_CREF, {0, 1}),          // a condition item alone
        re_op(RX_DEFINE),
        re_trep(RX_TYPESTAR, RX_CHAR),   // a type repeat of a non-type
        re_seq({re_op(RX_PROP, {RXPT_COUNT, 0})}),  // an unknown property type
    };
    for (const ReBytes& code : malformed) {
        // The builder walks the code: it builds the block around a
        // placeholder of the same length, and the bytes go in afterwards.
        ReTestPattern p;
        p.alternatives = {ReBytes(code.size(), RX_SOD)};
        pcre2_code* re = re_build_pattern(p);
        memcpy((uint8_t*)re + re->code_start + 3, code.data(), code.size());
        for (int budget : {INT_MAX, 1})
            EXPECT_EQ(PCRE2_ERROR_INTERNAL, re_run_budgeted(re, "abc", 0, 0, budget).rc) << (int)code[0];
        pcre2_code_free(re);
    }
}

TEST(MatchLimits, ArgumentErrors)
{
    pcre2_code* re = re_build_pattern(P({re_lit("a")}));
    pcre2_code* utf = re_build_pattern(P({re_lit("a")}, PCRE2_UTF));
    pcre2_match_data* md = pcre2_match_data_create(2, nullptr);
    EXPECT_EQ(PCRE2_ERROR_NULL, pcre2_match(re, (PCRE2_SPTR) "a", 1, 0, 0, nullptr, nullptr));
    // A match data without a slot is refused.
    EXPECT_EQ(PCRE2_ERROR_NULL, pcre2_match(re, (PCRE2_SPTR) "a", 1, 0, 0, md, nullptr));
    void* slot = nullptr;
    pcre2_set_saved_state_slot(md, &slot);
    pcre2_set_work_budget(md, INT_MAX);
    Context limit;
    pcre2_set_offset_limit(limit.context, 1);
    pcre2_code bad_magic = *re;
    bad_magic.magic_number = 0;
    pcre2_code bad_mode = *re;
    bad_mode.flags = (bad_mode.flags & ~7u) | 2;
    struct Call {
        const pcre2_code* code;
        const char* subject;
        PCRE2_SIZE length;
        PCRE2_SIZE offset;
        uint32_t options;
        pcre2_match_context* context;
        int rc;
    };
    const Call calls[] = {
        {nullptr, "a", 1, 0, 0, nullptr, PCRE2_ERROR_NULL},
        {re, nullptr, 1, 0, 0, nullptr, PCRE2_ERROR_NULL},
        {re, nullptr, 0, 0, 0, nullptr, PCRE2_ERROR_NOMATCH},  // an empty subject
        {re, "a", 1, 0, 0x100, nullptr, PCRE2_ERROR_BADOPTION},
        {re, "ab", 2, 2, 0, nullptr, PCRE2_ERROR_NOMATCH},  // offset at the end
        {re, "ab", 2, 3, 0, nullptr, PCRE2_ERROR_BADOFFSET},
        {re, "ba", PCRE2_ZERO_TERMINATED, 0, 0, nullptr, 1},
        {&bad_magic, "a", 1, 0, 0, nullptr, PCRE2_ERROR_BADMAGIC},
        {&bad_mode, "a", 1, 0, 0, nullptr, PCRE2_ERROR_BADMODE},
        {re, "a", 1, 0, PCRE2_PARTIAL_SOFT | PCRE2_ENDANCHORED, nullptr, PCRE2_ERROR_BADOPTION},
        {re, "a", 1, 0, 0, limit.context, PCRE2_ERROR_BADOFFSETLIMIT},
        {utf, "\xC3\xA9", 2, 1, 0, nullptr, PCRE2_ERROR_BADUTFOFFSET},
        {utf, "\x80", 1, 0, 0, nullptr, PCRE2_ERROR_UTF8_ERR20},
        {utf, "ab\xFF", 3, 0, 0, nullptr, PCRE2_ERROR_UTF8_ERR21},
        {utf, "ab\xFF", 3, 0, PCRE2_NO_UTF_CHECK, nullptr, 1},  // not checked: the a matches
    };
    for (const Call& call : calls) {
        int rc = pcre2_match(call.code, (PCRE2_SPTR)call.subject, call.length, call.offset, call.options, md,
                             call.context);
        EXPECT_EQ(call.rc, rc) << (call.subject != nullptr ? call.subject : "null") << " " << call.offset;
        EXPECT_EQ(rc, md->rc);
        EXPECT_EQ(nullptr, slot);
    }
    // A bad UTF-8 character: its offset is the start character.
    EXPECT_EQ(PCRE2_ERROR_UTF8_ERR21, pcre2_match(utf, (PCRE2_SPTR) "ab\xFF", 3, 0, 0, md, nullptr));
    EXPECT_EQ(2u, pcre2_get_startchar(md));
    pcre2_match_data_free(md);
    pcre2_code_free(re);
    pcre2_code_free(utf);
}

TEST(MatchLimits, FailedAllocations)
{
    // The frame vector (first match and growth), the state of the first
    // suspension and the copy of the subject each fail once; the match
    // answers PCRE2_ERROR_NOMEMORY and nothing leaks.
    DruxTestMallocCounter counter;
    pcre2_general_context* gc = pcre2_general_context_create(drux_test_counting_malloc, drux_test_counting_free,
                                                             &counter);
    pcre2_code* re = re_build_pattern(deep());
    std::string subject = std::string(150, 'a') + "c";
    for (int budget : {INT_MAX, 5}) {
        for (int fail_at = 0;; fail_at++) {
            pcre2_match_data* md = pcre2_match_data_create(1, gc);
            void* slot = nullptr;
            pcre2_set_saved_state_slot(md, &slot);
            counter.fail_after = fail_at;
            pcre2_set_work_budget(md, budget);
            int rc = pcre2_match(re, (PCRE2_SPTR)subject.data(), subject.size(), 0, PCRE2_COPY_MATCHED_SUBJECT,
                                 md, nullptr);
            while (rc == PCRE2_ERROR_YIELD) {
                pcre2_set_work_budget(md, budget);
                rc = pcre2_match(nullptr, nullptr, 0, 0, 0, md, nullptr);
            }
            counter.fail_after = -1;
            pcre2_free_saved_state(md);
            pcre2_match_data_free(md);
            EXPECT_EQ(1, counter.live.size()) << "only the general context is left";
            if (rc == 1)
                break;
            EXPECT_EQ(PCRE2_ERROR_NOMEMORY, rc) << "allocation " << fail_at << " failing, budget " << budget;
            ASSERT_LT(fail_at, 10);
        }
    }
    pcre2_code_free(re);
    pcre2_general_context_free(gc);
    EXPECT_TRUE(counter.live.empty());
}

}  // namespace

// Callouts from the matcher: what the callout block shows, what the
// callout's answer does, and that a match that yields calls its callouts in
// the same order with the same blocks as one that does not.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "tests/support/re_code_builder.h"
#include "tests/support/re_match_run.h"

namespace {

ReTestPattern P(std::vector<ReBytes> alternatives, uint32_t options = 0)
{
    return re_test_pattern(std::move(alternatives), options);
}

// What one call of the callout function saw.
struct Seen {
    uint32_t number;
    std::string string;
    PCRE2_SIZE string_offset;
    uint32_t capture_top;
    uint32_t capture_last;
    std::vector<PCRE2_SIZE> offsets;  // pairs 0 .. capture_top - 1
    PCRE2_SIZE start_match;
    PCRE2_SIZE position;
    PCRE2_SIZE pattern_position;
    PCRE2_SIZE next_item_length;
    uint32_t flags;
    std::string mark;
    bool operator==(const Seen& o) const
    {
        return number == o.number && string == o.string && string_offset == o.string_offset &&
               capture_top == o.capture_top && capture_last == o.capture_last && offsets == o.offsets &&
               start_match == o.start_match && position == o.position && pattern_position == o.pattern_position &&
               next_item_length == o.next_item_length && flags == o.flags && mark == o.mark;
    }
};

struct Recorder {
    std::vector<Seen> seen;
    int answer = 0;         // what the callout answers
    int answer_from = 0;    // ... from this call on (0 before)
};

int record(pcre2_callout_block* cb, void* data)
{
    Recorder* r = (Recorder*)data;
    Seen s;
    s.number = cb->callout_number;
    if (cb->callout_string != nullptr)
        s.string.assign((const char*)cb->callout_string, cb->callout_string_length);
    s.string_offset = cb->callout_string_offset;
    s.capture_top = cb->capture_top;
    s.capture_last = cb->capture_last;
    s.offsets.assign(cb->offset_vector, cb->offset_vector + 2 * cb->capture_top);
    s.start_match = cb->start_match;
    s.position = cb->current_position;
    s.pattern_position = cb->pattern_position;
    s.next_item_length = cb->next_item_length;
    s.flags = cb->callout_flags;
    if (cb->mark != nullptr)
        s.mark = (const char*)cb->mark;
    r->seen.push_back(s);
    return (int)r->seen.size() > r->answer_from ? r->answer : 0;
}

struct CalloutContext : ReTestMatchContext {
    Recorder recorder;
    CalloutContext() { pcre2_set_callout(context, record, &recorder); }
};

TEST(MatchCallout, TheBlockShowsTheMatchSoFar)
{
    // (a)(?C7)b(?C`str`)c on xabc.
    pcre2_code* re = re_build_pattern(P({re_seq({re_cap(1, {re_lit("a")}), re_callout(7, 8), re_lit("b"),
                                                 re_callout_str("str", 16), re_lit("c")})}));
    CalloutContext c;
    ReRunOutcome o = re_run_budgeted(re, "xabc", 0, 0, INT_MAX, c.context);
    EXPECT_EQ(2, o.rc);
    ASSERT_EQ(2u, c.recorder.seen.size());
    const Seen& first = c.recorder.seen[0];
    EXPECT_EQ(7u, first.number);
    EXPECT_EQ("", first.string);
    EXPECT_EQ(2u, first.capture_top);
    EXPECT_EQ(1u, first.capture_last);
    EXPECT_EQ((std::vector<PCRE2_SIZE>{PCRE2_UNSET, PCRE2_UNSET, 1, 2}), first.offsets);
    EXPECT_EQ(1u, first.start_match);
    EXPECT_EQ(2u, first.position);
    EXPECT_EQ(8u, first.pattern_position);
    EXPECT_EQ(1u, first.next_item_length);
    // The first callout of the match, after the failed attempt at 0.
    EXPECT_EQ(PCRE2_CALLOUT_STARTMATCH | PCRE2_CALLOUT_BACKTRACK, first.flags);
    const Seen& second = c.recorder.seen[1];
    EXPECT_EQ(0u, second.number);
    EXPECT_EQ("str", second.string);
    EXPECT_EQ(12u, second.string_offset);
    EXPECT_EQ(3u, second.position);
    EXPECT_EQ(0u, second.flags);
    pcre2_code_free(re);
}

TEST(MatchCallout, TheAnswerDecides)
{
    // (?C1)a+ at every position of aaa: 1 fails the position, a negative
    // answer ends the match with it; the matcher's own signals from a
    // callout are reported as a callout error.
    pcre2_code* re = re_build_pattern(P({re_seq({re_callout(1), re_rep(RX_PLUS, "a")})}));
    struct Answer {
        int answer;
        int rc;
        size_t calls;
    };
    const Answer answers[] = {
        {0, 1, 1},
        {1, PCRE2_ERROR_NOMATCH, 4},
        {PCRE2_ERROR_CALLOUT, PCRE2_ERROR_CALLOUT, 1},
        {-1234, -1234, 1},
        {PCRE2_ERROR_YIELD, PCRE2_ERROR_CALLOUT, 1},
        {-995, PCRE2_ERROR_CALLOUT, 1},
    };
    for (const Answer& a : answers) {
        for (int budget : {INT_MAX, 1}) {
            CalloutContext c;
            c.recorder.answer = a.answer;
            ReRunOutcome o = re_run_budgeted(re, "aaa", 0, 0, budget, c.context);
            EXPECT_EQ(a.rc, o.rc) << a.answer;
            EXPECT_EQ(a.calls, c.recorder.seen.size()) << a.answer;
        }
    }
    pcre2_code_free(re);
}

TEST(MatchCallout, ConditionCallout)
{
    // (?(?C9)(?=a)a|b): the callout runs, then the assertion decides.
    pcre2_code* re = re_build_pattern(P({re_group(
        RX_COND, {re_seq({re_callout(9), re_group(RX_ASSERT, {re_lit("a")}), re_lit("a")}), re_lit("b")})}));
    CalloutContext c;
    ReRunOutcome o = re_run_budgeted(re, "b", 0, 0, INT_MAX, c.context);
    EXPECT_EQ(1, o.rc);
    ASSERT_EQ(1u, c.recorder.seen.size());
    EXPECT_EQ(9u, c.recorder.seen[0].number);
    // Failing in the callout fails the whole group.
    c.recorder.seen.clear();
    c.recorder.answer = 1;
    EXPECT_EQ(PCRE2_ERROR_NOMATCH, re_run_budgeted(re, "b", 0, 0, INT_MAX, c.context).rc);
    pcre2_code_free(re);
}

TEST(MatchCallout, SameCalloutsAtEveryBudget)
{
    // (?:(a+)(?C1)(*MARK:m)b|(a)(?C2)c)(?C3)$ on aaac: callouts while
    // backtracking, with captures and marks.
    pcre2_code* re = re_build_pattern(P({re_seq({
        re_group(RX_BRA, {re_seq({re_cap(1, {re_rep(RX_PLUS, "a")}), re_callout(1), re_named(RX_MARK, "m"),
                                  re_lit("b")}),
                          re_seq({re_cap(2, {re_lit("a")}), re_callout(2), re_lit("c")})}),
        re_callout(3), re_op(RX_DOLL)})}));
    CalloutContext unlimited;
    ReRunOutcome expected = re_run_budgeted(re, "aaac", 0, 0, INT_MAX, unlimited.context);
    EXPECT_EQ(3, expected.rc);
    EXPECT_GT(unlimited.recorder.seen.size(), 6u);
    for (int budget : {1000, 3, 1}) {
        CalloutContext budgeted;
        ReRunOutcome o = re_run_budgeted(re, "aaac", 0, 0, budget, budgeted.context);
        std::string difference;
        EXPECT_TRUE(re_same_outcome(expected, o, &difference)) << difference;
        EXPECT_TRUE(unlimited.recorder.seen == budgeted.recorder.seen) << "budget " << budget;
    }
    pcre2_code_free(re);
}

}  // namespace

// The resumable protocol of pcre2_match: where a budget stops a match (the
// opcode dispatch, repeat loops, the subject's UTF-8 check, the scans for
// the first and required code units), that a repeat call ends exactly as an
// unlimited one, the slot and the saved state's life, and the frame vector
// under suspensions.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <thread>

#include "regex/re_intern.h"
#include "regex/re_ucd.h"
#include "tests/support/counting_malloc.h"
#include "tests/support/re_code_builder.h"
#include "tests/support/re_match_run.h"

namespace {

ReTestPattern P(std::vector<ReBytes> alternatives, uint32_t options = 0)
{
    return re_test_pattern(std::move(alternatives), options);
}

// A match data with a slot, for calls made one by one.
struct Matcher {
    pcre2_match_data* md;
    void* slot = nullptr;
    std::string subject;  // kept alive while the match is suspended
    explicit Matcher(pcre2_general_context* gc = nullptr, uint32_t pairs = 4)
    {
        md = pcre2_match_data_create(pairs, gc);
        pcre2_set_saved_state_slot(md, &slot);
    }
    ~Matcher()
    {
        pcre2_free_saved_state(md);
        pcre2_match_data_free(md);
    }
    int first(const pcre2_code* re, const std::string& text, int budget, uint32_t options = 0)
    {
        subject = text;
        pcre2_set_work_budget(md, budget);
        return pcre2_match(re, (PCRE2_SPTR)subject.data(), subject.size(), 0, options, md, nullptr);
    }
    int again(int budget)
    {
        pcre2_set_work_budget(md, budget);
        return pcre2_match(nullptr, nullptr, 0, 0, 0, md, nullptr);
    }
    // Repeat calls until the answer is not a yield; counts the yields.
    int finish(int rc, int budget, long* yields)
    {
        while (rc == PCRE2_ERROR_YIELD) {
            (*yields)++;
            rc = again(budget);
        }
        return rc;
    }
};

TEST(MatchResume, BudgetOfOneRunsOneOpcodePerCall)
{
    pcre2_code* re = re_build_pattern(P({re_lit("abc")}));
    Matcher m;
    m.md->rc = 12345;
    EXPECT_EQ(PCRE2_ERROR_YIELD, m.first(re, "abc", 1));
    EXPECT_NE(nullptr, m.slot);
    EXPECT_EQ(0, pcre2_get_work_budget(m.md));
    EXPECT_EQ(12345, m.md->rc) << "a suspension leaves the result alone";
    // The top group, a, b, c and the end: five opcodes, one per call.
    for (int call = 0; call < 5; call++)
        EXPECT_EQ(PCRE2_ERROR_YIELD, m.again(1)) << call;
    EXPECT_EQ(1, m.again(1));
    EXPECT_EQ(3u, pcre2_get_ovector_pointer(m.md)[1]);
    EXPECT_NE(nullptr, m.slot) << "the block stays until it is freed";
    pcre2_free_saved_state(m.md);
    EXPECT_EQ(nullptr, m.slot);
    pcre2_code_free(re);
}

TEST(MatchResume, MinimumLoopChargesWithoutStopping)
{
    // a{1000}b: the minimum loop of a caseful character only counts, so the
    // call overspends and the next dispatch stops it.
    pcre2_code* re = re_build_pattern(P({re_seq({re_rep(RX_EXACT, "a", 1000), re_lit("b")})}));
    Matcher m;
    EXPECT_EQ(PCRE2_ERROR_YIELD, m.first(re, std::string(1000, 'a') + "b", 100));
    EXPECT_LT(pcre2_get_work_budget(m.md), -900);
    long yields = 0;
    EXPECT_EQ(1, m.finish(PCRE2_ERROR_YIELD, 100, &yields));
    EXPECT_EQ(1001u, pcre2_get_ovector_pointer(m.md)[1]);
    pcre2_code_free(re);
}

TEST(MatchResume, LongLoopsStopInside)
{
    struct Loop {
        const char* name;
        ReTestPattern pattern;
        std::string subject;
        PCRE2_SIZE end;
        long min_yields;
    };
    std::string digits;
    for (int i = 0; i < 3000; i++)
        digits += "\xD9\xA1";  // ARABIC-INDIC DIGIT ONE is a digit only to \p{Nd}
    const Loop loops[] = {
        {"(?i)a{0,60000}", P({re_rep(RX_UPTOI, "a", 60000)}), std::string(60000, 'a'), 60000, 50},
        {"\\d+ UTF", P({re_trep(RX_TYPEPLUS, RX_DIGIT)}, PCRE2_UTF), std::string(20000, '7'), 20000, 15},
        {"\\d+", P({re_trep(RX_TYPEPLUS, RX_DIGIT)}), std::string(20000, '7'), 20000, 15},
        {"[^x]* UTF", P({re_rep(RX_NOTSTAR, "x")}, PCRE2_UTF), std::string(20000, 'y'), 20000, 15},
        {"\\X*", P({re_trep(RX_TYPESTAR, RX_EXTUNI)}, PCRE2_UTF), std::string(20000, 'y'), 20000, 15},
        {"\\X*y", P({re_seq({re_trep(RX_TYPESTAR, RX_EXTUNI), re_lit("y")})}, PCRE2_UTF),
         std::string(20000, 'y') + "z", 20000, 30},
        {"(.)\\1*", P({re_seq({re_cap(1, {re_op(RX_ANY)}), re_ref(1), re_crep(RX_CRSTAR)})}),
         std::string(20000, 'r'), 20000, 15},
        {"lookbehind reaching 3000 characters back", P({re_seq({re_group(RX_ASSERTBACK, {re_seq({re_vreverse(1, 3000),
                                                                               re_trep(RX_TYPEEXACT, RX_PROP, 1,
                                                                                       RXPT_PC, RE_PC_ND)})}),
                                              re_lit("x")})}, PCRE2_UTF),
         digits + "x", 6001, 0},
    };
    for (const Loop& loop : loops) {
        pcre2_code* re = re_build_pattern(loop.pattern);
        ReRunOutcome unlimited = re_run_budgeted(re, loop.subject, 0, 0, INT_MAX);
        ReRunOutcome budgeted = re_run_budgeted(re, loop.subject, 0, 0, 1000);
        EXPECT_GT(unlimited.rc, 0) << loop.name;
        EXPECT_EQ(loop.end, unlimited.ovector[1]) << loop.name;
        std::string difference;
        EXPECT_TRUE(re_same_outcome(unlimited, budgeted, &difference)) << loop.name << "\n" << difference;
        EXPECT_GE(budgeted.yields, loop.min_yields) << loop.name;
        EXPECT_EQ(unlimited.units, budgeted.units) << loop.name;
        pcre2_code_free(re);
    }
}

TEST(MatchResume, SubjectCheckStopsAndGoesOn)
{
    // 5000 two-byte characters, then a bad byte: the check runs over many
    // calls and reports the byte's offset from the subject's start.
    pcre2_code* re = re_build_pattern(P({re_lit("x")}, PCRE2_UTF));
    std::string subject;
    for (int i = 0; i < 5000; i++)
        subject += "\xC3\xA9";
    subject += "\xFF";
    Matcher m;
    long yields = 0;
    EXPECT_EQ(PCRE2_ERROR_UTF8_ERR21, m.finish(m.first(re, subject, 100), 100, &yields));
    // 99 characters in the first call, then 100 in each (the one that
    // stopped a call is checked by the next without being charged again).
    EXPECT_EQ(50, yields);
    EXPECT_EQ(10000u, pcre2_get_startchar(m.md));
    pcre2_code_free(re);

    // With invalid UTF allowed the fragments around the bad bytes are
    // searched, each with the right NOTBOL and NOTEOL.
    const struct {
        const char* name;
        ReTestPattern pattern;
        int rc;
        PCRE2_SIZE start;
    } fragments[] = {
        {"x", P({re_lit("x")}, PCRE2_MATCH_INVALID_UTF), PCRE2_ERROR_NOMATCH, 0},
        {"z", P({re_lit("z")}, PCRE2_MATCH_INVALID_UTF), 1, 10003},
        {"^z", P({re_seq({re_op(RX_CIRC), re_lit("z")})}, PCRE2_MATCH_INVALID_UTF), PCRE2_ERROR_NOMATCH, 0},
        {"é$", P({re_seq({re_lit("é"), re_op(RX_DOLL)})}, PCRE2_MATCH_INVALID_UTF), PCRE2_ERROR_NOMATCH, 0},
        {"z$", P({re_seq({re_lit("z"), re_op(RX_DOLL)})}, PCRE2_MATCH_INVALID_UTF), 1, 10003},
        {".{3}", P({re_trep(RX_TYPEEXACT, RX_ANY, 3)}, PCRE2_MATCH_INVALID_UTF), 1, 0},
    };
    std::string invalid = subject + "\x80yz";
    for (const auto& f : fragments) {
        re = re_build_pattern(f.pattern);
        ReRunOutcome unlimited = re_run_budgeted(re, invalid, 0, 0, INT_MAX);
        EXPECT_EQ(f.rc, unlimited.rc) << f.name;
        if (f.rc > 0) {
            EXPECT_EQ(f.start, unlimited.ovector[0]) << f.name;
        }
        for (int budget : {1000, 1}) {
            ReRunOutcome budgeted = re_run_budgeted(re, invalid, 0, 0, budget);
            std::string difference;
            EXPECT_TRUE(re_same_outcome(unlimited, budgeted, &difference)) << f.name << "\n" << difference;
        }
        pcre2_code_free(re);
    }
}

TEST(MatchResume, StartOfMatchScans)
{
    struct Scan {
        const char* name;
        ReTestPattern pattern;
        std::string subject;
        int rc;
        PCRE2_SIZE start;
    };
    std::string far = std::string(100000, 'x');
    auto optimized = [](ReTestPattern p, int first, uint32_t flags, int last = -1, uint16_t minlength = 0) {
        p.start_optimize = true;
        p.first_codeunit = first;
        p.flags |= flags;
        p.last_codeunit = last;
        p.minlength = minlength;
        return p;
    };
    ReTestPattern bitmap = P({re_lit("y"), re_lit("q")});
    bitmap.start_optimize = true;
    bitmap.start_bitmap_units = {'y', 'q'};
    ReTestPattern line = P({re_seq({re_op(RX_CIRCM), re_lit("q")})});
    line.start_optimize = true;
    line.flags = RXF_STARTLINE;
    const Scan scans[] = {
        {"q", optimized(P({re_lit("q")}), 'q', 0), far + "q", 1, 100000},
        {"q absent", optimized(P({re_lit("q")}), 'q', 0), far, PCRE2_ERROR_NOMATCH, 0},
        {"(?i)q", optimized(P({re_lit("q", RX_CHARI)}), 'q', RXF_FIRSTCASELESS), far + "Q", 1, 100000},
        {"(?i)q later other case", optimized(P({re_seq({re_lit("q", RX_CHARI), re_lit("z")})}), 'q',
                                             RXF_FIRSTCASELESS),
         far + "QqQqQq" + far + "qz", 1, 200006},
        {"x.*z required", optimized(P({re_seq({re_lit("a"), re_trep(RX_TYPESTAR, RX_ANY), re_lit("z")})}), 'a', 0,
                                    'z'),
         "a" + far + "z", 1, 0},
        {"x.*z required absent", optimized(P({re_seq({re_lit("a"), re_trep(RX_TYPESTAR, RX_ANY), re_lit("z")})}), 'a',
                                           0, 'z'),
         std::string(3000, 'a'), PCRE2_ERROR_NOMATCH, 0},
        {"(?i)x.*z required", optimized(P({re_seq({re_lit("a"), re_trep(RX_TYPESTAR, RX_ANY), re_lit("z", RX_CHARI)})}),
                                        'a', RXF_LASTCASELESS, 'z'),
         "a" + far + "Z", 1, 0},
        {"minimum length", optimized(P({re_lit("abcdef")}), -1, 0, -1, 6), "abcde", PCRE2_ERROR_NOMATCH, 0},
        {"y|q bitmap", bitmap, far + "q", 1, 100000},
        {"y|q bitmap absent", bitmap, far, PCRE2_ERROR_NOMATCH, 0},
        {"(?m)^q start of line", line, far + "\nq", 1, 100001},
    };
    for (const Scan& s : scans) {
        pcre2_code* re = re_build_pattern(s.pattern);
        ReRunOutcome unlimited = re_run_budgeted(re, s.subject, 0, 0, INT_MAX);
        EXPECT_EQ(s.rc, unlimited.rc) << s.name;
        if (s.rc > 0) {
            EXPECT_EQ(s.start, unlimited.ovector[0]) << s.name;
        }
        for (int budget : {1000, 1}) {
            ReRunOutcome budgeted = re_run_budgeted(re, s.subject, 0, 0, budget);
            std::string difference;
            EXPECT_TRUE(re_same_outcome(unlimited, budgeted, &difference)) << s.name << "\n" << difference;
            EXPECT_EQ(unlimited.units, budgeted.units) << s.name;
        }
        pcre2_code_free(re);
    }
    // The caseful scan and the bitmap's of 100000 bytes at 1000 units a
    // call (8000 bytes) are done in the 13th call.
    for (const ReTestPattern& scanned : {scans[0].pattern, bitmap}) {
        pcre2_code* re = re_build_pattern(scanned);
        EXPECT_EQ(12, re_run_budgeted(re, far + "q", 0, 0, 1000).yields);
        pcre2_code_free(re);
    }
}

int count_callout(pcre2_callout_block* cb, void* data)
{
    // The block shows the captures of the match in hand, wherever it runs.
    if (cb->capture_top > 1 && cb->offset_vector[3] != cb->offset_vector[2] + 1)
        return PCRE2_ERROR_CALLOUT;
    (*(long*)data)++;
    return 0;
}

TEST(MatchResume, ContinuedOnOtherThreads)
{
    // (.)(?C1)\1+ on a long run: each repeat call runs on a thread of its
    // own, one after another.
    pcre2_code* re = re_build_pattern(P({re_seq({re_cap(1, {re_op(RX_ANY)}), re_callout(1), re_ref(1),
                                                 re_crep(RX_CRPLUS)})}));
    long calls_whole = 0, calls_threads = 0;
    ReTestMatchContext whole, threads;
    pcre2_set_callout(whole.context, count_callout, &calls_whole);
    pcre2_set_callout(threads.context, count_callout, &calls_threads);
    std::string subject = "ab" + std::string(5000, 'c') + "d";
    ReRunOutcome expected = re_run_budgeted(re, subject, 0, 0, INT_MAX, whole.context);
    Matcher m;
    m.subject = subject;
    pcre2_set_work_budget(m.md, 50);
    int rc = pcre2_match(re, (PCRE2_SPTR)m.subject.data(), m.subject.size(), 0, 0, m.md, threads.context);
    long yields = 0;
    while (rc == PCRE2_ERROR_YIELD) {
        yields++;
        std::thread([&] { rc = m.again(50); }).join();
    }
    EXPECT_EQ(expected.rc, rc);
    EXPECT_EQ(expected.ovector[0], pcre2_get_ovector_pointer(m.md)[0]);
    EXPECT_EQ(expected.ovector[1], pcre2_get_ovector_pointer(m.md)[1]);
    EXPECT_EQ(calls_whole, calls_threads);
    EXPECT_GT(yields, 10);
    pcre2_code_free(re);
}

TEST(MatchResume, CaselessSearchesCostTheDistanceToTheNearerCase)
{
    // Matching one match after another (as a global search does) where only
    // one case of the first or required code unit occurs: each call's
    // search costs the distance to the next match, not the rest of the
    // subject.
    std::string subject;
    for (int i = 0; i < 2000; i++)
        subject += std::string(98, 'x') + "aq";
    // (?i)q: the first code unit Q or q.
    ReTestPattern first = P({re_lit("Q", RX_CHARI)});
    first.start_optimize = true;
    first.first_codeunit = 'Q';
    first.flags = RXF_FIRSTCASELESS;
    // a(?i)q: first code unit a, required Q or q.
    ReTestPattern required = P({re_seq({re_lit("a"), re_lit("Q", RX_CHARI)})});
    required.start_optimize = true;
    required.first_codeunit = 'a';
    required.last_codeunit = 'Q';
    required.flags = RXF_LASTCASELESS;
    for (const ReTestPattern& pattern : {first, required}) {
        pcre2_code* re = re_build_pattern(pattern);
        Matcher m;
        m.subject = subject;
        long units = 0, matches = 0;
        for (PCRE2_SIZE offset = 0;; matches++) {
            pcre2_set_work_budget(m.md, INT_MAX);
            int rc = pcre2_match(re, (PCRE2_SPTR)m.subject.data(), m.subject.size(), offset, 0, m.md, nullptr);
            units += INT_MAX - (long)pcre2_get_work_budget(m.md);
            if (rc < 0)
                break;
            offset = pcre2_get_ovector_pointer(m.md)[1];
        }
        EXPECT_EQ(2000, matches);
        EXPECT_LT(units, 200000) << "linear in the subject's 200000 bytes";
        pcre2_code_free(re);
    }
}

TEST(MatchResume, LeftoverStateContinuesTheOldMatch)
{
    pcre2_code* re = re_build_pattern(P({re_lit("abc")}));
    pcre2_code* other = re_build_pattern(P({re_lit("x")}));
    Matcher m;
    EXPECT_EQ(PCRE2_ERROR_YIELD, m.first(re, "xxabc", 1));
    // Whatever is passed, the suspended match goes on.
    long yields = 0;
    pcre2_set_work_budget(m.md, INT_MAX);
    int rc = pcre2_match(other, (PCRE2_SPTR) "x", 1, 0, 0, m.md, nullptr);
    EXPECT_EQ(1, m.finish(rc, INT_MAX, &yields));
    EXPECT_EQ(2u, pcre2_get_ovector_pointer(m.md)[0]);
    // Once the block is freed, a call starts a new match.
    pcre2_free_saved_state(m.md);
    EXPECT_EQ(1, m.first(other, "x", INT_MAX));
    EXPECT_EQ(0u, pcre2_get_ovector_pointer(m.md)[0]);
    pcre2_code_free(re);
    pcre2_code_free(other);
}

TEST(MatchResume, CopiedSubject)
{
    pcre2_code* re = re_build_pattern(P({re_rep(RX_STAR, "a")}));
    Matcher m;
    long yields = 0;
    EXPECT_EQ(1, m.finish(m.first(re, "aab", 2, PCRE2_COPY_MATCHED_SUBJECT), 2, &yields));
    EXPECT_NE((PCRE2_SPTR)m.subject.data(), m.md->subject);
    EXPECT_EQ(0, memcmp(m.md->subject, "aab", 3));
    EXPECT_TRUE((m.md->flags & RE_MD_COPIED_SUBJECT) != 0);
    pcre2_free_saved_state(m.md);
    // An empty subject is a null copy; the old copy is freed by the match.
    pcre2_set_work_budget(m.md, INT_MAX);
    EXPECT_EQ(1, pcre2_match(re, nullptr, 0, 0, PCRE2_COPY_MATCHED_SUBJECT, m.md, nullptr));
    EXPECT_EQ(nullptr, m.md->subject);
    EXPECT_TRUE((m.md->flags & RE_MD_COPIED_SUBJECT) != 0);
    pcre2_code_free(re);
}

TEST(MatchResume, GivingUpASuspendedMatchFreesEverything)
{
    DruxTestMallocCounter counter;
    pcre2_general_context* gc =
        pcre2_general_context_create(drux_test_counting_malloc, drux_test_counting_free, &counter);
    pcre2_code* re = re_build_pattern(P({re_seq({re_op(RX_BRAZERO), re_group(RX_BRA, {re_lit("a"), re_lit("b")},
                                                                              RX_KETRMAX), re_lit("c")})}));
    {
        Matcher m(gc);
        EXPECT_EQ(PCRE2_ERROR_YIELD, m.first(re, std::string(500, 'a') + "c", 50));
        EXPECT_EQ(PCRE2_ERROR_YIELD, m.again(300));
        EXPECT_NE(nullptr, m.slot);
        EXPECT_GT(counter.live.size(), 3u) << "match data, frames, state";
        // The Matcher frees the state, then the match data.
    }
    EXPECT_EQ(1u, counter.live.size()) << "only the general context is left";
    pcre2_general_context_free(gc);
    pcre2_code_free(re);
}

TEST(MatchResume, SuspensionsInEveryFrameOfAGrowingVector)
{
    // (?:a|b)*c leaves two frames per a: at one unit per call the match
    // suspends in every frame, the last ones before each growth included,
    // and the locals go into the spare slot after the vector's recorded size.
    pcre2_code* deep = re_build_pattern(P({re_seq({re_op(RX_BRAZERO),
                                                   re_group(RX_BRA, {re_lit("a"), re_lit("b")}, RX_KETRMAX),
                                                   re_lit("c")})}));
    // The same match data then serves a pattern with larger frames: its
    // vector (and spare slot) must be made for them.
    ReTestPattern wide = P({re_seq({re_op(RX_BRAZERO), re_cap(100, {re_lit("a"), re_lit("b")}, RX_KETRMAX),
                                    re_lit("c")})});
    pcre2_code* large = re_build_pattern(wide);
    Matcher m(nullptr, 101);
    std::string subject = std::string(300, 'a') + "c";
    for (const pcre2_code* re : {deep, large, deep}) {
        long yields = 0;
        EXPECT_EQ(re == large ? 101 : 1, m.finish(m.first(re, subject, 1), 1, &yields));
        EXPECT_EQ(301u, pcre2_get_ovector_pointer(m.md)[1]);
        EXPECT_GT(yields, 1200);
        pcre2_free_saved_state(m.md);
    }
    pcre2_code_free(deep);
    pcre2_code_free(large);
}

}  // namespace

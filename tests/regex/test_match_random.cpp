// Random patterns, built from every family of items the matcher knows
// (literals, types, classes, repeats of every kind, groups, captures,
// references, lookaround, atomic and possessive groups, recursion, verbs,
// marks, callouts), matched against random subjects with an unlimited
// budget and with small ones: every run must end alike, callouts included.
// The generator is seeded, so a failure repeats; the counts bound the work.
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>
#include <vector>

#include "tests/support/re_code_builder.h"
#include "tests/support/re_match_run.h"

namespace {

// Draws random patterns directly as opcode bytes and checks that slicing a match into small
// budgets changes nothing observable. Building is mutually recursive: sequence() joins items,
// item_at() records the depth for item(), and item() may call group(), which calls sequence()
// again. The running group count keeps references and recursions on captures already built. The
// test runs each pattern whole and sliced on the same subject while note_callout records what the
// callouts saw. All randomness comes from one engine, so an added or removed draw changes whatever
// is generated after it.
struct Generator {
    std::mt19937 rng;
    unsigned groups = 0;     // capture groups opened so far
    unsigned callouts = 0;
    explicit Generator(unsigned seed) : rng(seed) {}

    // The bound must not be zero, since the remainder would divide by it; callers that pass the
    // group count test it first.
    unsigned below(unsigned n) { return (unsigned)(rng() % n); }
    std::string letter() { return std::string(1, "abc"[below(3)]); }

    ReBytes item()
    {
        switch (below(14)) {
        case 0:
            return re_lit(letter());
        case 1:
            return re_lit(letter(), below(2) != 0 ? RX_CHARI : RX_NOT);
        case 2: {
            static const uint8_t types[] = {RX_ANY, RX_ALLANY, RX_DIGIT, RX_NOT_DIGIT, RX_WORDCHAR, RX_WHITESPACE,
                                            RX_ANYNL, RX_HSPACE, RX_EXTUNI};
            return re_op(types[below(sizeof types)]);
        }
        case 3:
            return below(2) != 0 ? re_class("ab") : re_class("b", RX_NCLASS);
        case 4: {
            // A character or type repeat of any of the thirteen forms.
            unsigned form = below(RX_REPEAT_FAMILY_SIZE);
            // The form is an offset added to the first opcode of a family, which works only
            // because the families list their forms in the same order. The count is 1 to 3.
            unsigned count = 1 + below(3);
            switch (below(4)) {
            case 0:
                return re_rep((uint8_t)(RX_STAR + form), letter(), count);
            case 1:
                return re_rep((uint8_t)(RX_STARI + form), letter(), count);
            case 2:
                return re_rep((uint8_t)(RX_NOTSTAR + form), letter(), count);
            default:
                return re_trep((uint8_t)(RX_TYPESTAR + form), below(2) != 0 ? RX_ANY : RX_WORDCHAR, count);
            }
        }
        case 5: {
            unsigned form = below(RX_CRPOSRANGE - RX_CRSTAR + 1);
            uint8_t op = (uint8_t)(RX_CRSTAR + form);
            // The maximum is drawn as an addition to the minimum, so it can never be smaller: a
            // minimum of 2 gives a maximum of 2 to 4.
            unsigned min = below(3);
            return re_seq({re_class("abc"), re_crep(op, min, min + below(3))});
        }
        case 6:
            // Only numbers from 1 to the current count can be referred to. Before the first
            // capture exists, a plain letter takes the place of the reference.
            if (groups > 0) {
                ReBytes ref = re_ref(1 + below(groups), below(2) != 0 ? RX_REF : RX_REFI);
                if (below(2) != 0)
                    ref = re_seq({ref, re_crep((uint8_t)(RX_CRSTAR + below(12)), below(2), 2)});
                return ref;
            }
            return re_lit(letter());
        case 7:
            // Numbers run from 1 within a pattern, so a pattern with seven or more callouts
            // contains one that note_callout answers with a failure.
            return re_callout(++callouts);
        case 8: {
            static const uint8_t anchors[] = {RX_CIRC, RX_CIRCM, RX_DOLL, RX_DOLLM, RX_WORD_BOUNDARY,
                                              RX_NOT_WORD_BOUNDARY, RX_EODN, RX_SET_SOM};
            return re_op(anchors[below(sizeof anchors)]);
        }
        case 9: {
            static const uint8_t verbs[] = {RX_COMMIT, RX_PRUNE, RX_SKIP, RX_THEN, RX_FAIL};
            switch (below(4)) {
            case 0:
                return re_named(RX_MARK, letter());
            case 1:
                return re_named(below(2) != 0 ? RX_SKIP_ARG : RX_THEN_ARG, letter());
            default:
                return re_op(verbs[below(sizeof verbs)]);
            }
        }
        case 10: {
            // Lookaround: ahead of a short sequence, or behind one letter.
            static const uint8_t ahead[] = {RX_ASSERT, RX_ASSERT_NOT, RX_ASSERT_NA};
            static const uint8_t behind[] = {RX_ASSERTBACK, RX_ASSERTBACK_NOT, RX_ASSERTBACK_NA};
            if (below(2) != 0)
                return re_group(ahead[below(3)], {sequence(1)});
            return re_group(behind[below(3)], {re_seq({re_reverse(1), re_lit(letter())}),
                                               re_seq({re_vreverse(1, 2), re_lit(letter())})});
        }
        case 11:
            // A recursion can only name a finished capture. An enclosing group has no number yet
            // at this point, so the called group never contains the call and the recursion cannot
            // run endlessly.
            if (groups > 0 && below(3) == 0)
                return re_recurse(1 + below(groups));
            return group();
        default:
            return group();
        }
    }

    ReBytes sequence(unsigned depth)
    {
        unsigned n = 1 + below(3);
        ReBytes b;
        for (unsigned i = 0; i < n; i++) {
            // This ends the nesting of groups. A group in sequence(0) has its body built by
            // sequence(1), one inside that by sequence(2), and a third by sequence(3), which
            // yields letters only.
            ReBytes part = depth > 2 ? re_lit(letter()) : item_at(depth);
            b.insert(b.end(), part.begin(), part.end());
        }
        return b;
    }

    unsigned depth_now = 0;
    ReBytes item_at(unsigned depth)
    {
        // item() takes no depth argument, so group() reads it from depth_now. The old value is put
        // back because nested items overwrite it while the outer sequence is still being built.
        unsigned saved = depth_now;
        depth_now = depth + 1;
        ReBytes b = item();
        depth_now = saved;
        return b;
    }

    ReBytes group()
    {
        // Every group number given out is in the pattern: the second
        // alternative is made only where it is used.
        unsigned depth = depth_now;
        // Both bodies are built before a capturing kind takes its number below, so inner captures
        // have lower numbers than the group around them.
        ReBytes first = sequence(depth);
        unsigned kind = below(8);
        ReBytes second = kind == 3 || kind == 5 || kind == 7 ? ReBytes() : sequence(depth);
        switch (kind) {
        case 0:
            return re_group(RX_BRA, {first, second});
        case 1: {
            unsigned n = ++groups;
            return re_cap(n, {first, second});
        }
        case 2:
            return re_group(RX_ONCE, {first, second});
        case 3: {
            // Repeated: star or plus, greedy or lazy, over a group that may
            // match empty.
            bool lazy = below(2) != 0;
            ReBytes g = re_group(RX_SBRA, {first, {}}, lazy ? RX_KETRMIN : RX_KETRMAX);
            return below(2) != 0 ? re_seq({re_op(lazy ? RX_BRAMINZERO : RX_BRAZERO), g}) : g;
        }
        case 4: {
            unsigned n = ++groups;
            return re_seq({re_op(RX_BRAZERO), re_cap(n, {first, second})});
        }
        case 5: {
            unsigned n = ++groups;
            ReBytes g = re_cap(n, {first}, RX_KETRPOS, RX_SCBRAPOS);
            return below(2) != 0 ? re_seq({re_op(RX_BRAPOSZERO), g}) : g;
        }
        case 6:
            // The bodies are already built here, so the condition may test a capture that lies
            // inside its own group as well as an earlier one.
            if (groups > 0)
                return re_group(RX_COND, {re_seq({re_cref(1 + below(groups)), first}), second});
            return re_group(RX_COND, {re_seq({re_group(RX_ASSERT, {re_lit(letter())}), first}), second});
        default:
            return re_seq({re_op(RX_SKIPZERO), re_group(RX_BRA, {first})});
        }
    }

    std::string subject()
    {
        // Pieces are appended whole, so a multi-byte character is never cut and the subject stays
        // valid for patterns in UTF mode. Up to 11 pieces are joined; none at all gives the empty
        // subject.
        static const char* pieces[] = {"a", "b", "c", "ab", "1", " ", "\n", "\r\n", "e\xCC\x81", "é"};
        std::string s;
        for (unsigned n = below(12); n > 0; n--)
            s += pieces[below(sizeof pieces / sizeof *pieces)];
        return s;
    }
};

int note_callout(pcre2_callout_block* cb, void* data)
{
    std::vector<PCRE2_SIZE>* seen = (std::vector<PCRE2_SIZE>*)data;
    // Six values are appended per call, so comparing two vectors compares the number, order and
    // visible state of all callouts at once.
    seen->insert(seen->end(), {cb->callout_number, cb->current_position, cb->start_match, cb->callout_flags,
                               cb->capture_top, cb->capture_last});
    // A positive answer makes the match fail at this point and backtrack, so callouts that steer
    // the match are covered as well as passive ones.
    return cb->callout_number % 7 == 0 ? 1 : 0;
}

TEST(MatchRandom, BudgetsDoNotChangeResults)
{
    static const uint32_t options[] = {0, PCRE2_NOTEMPTY, PCRE2_PARTIAL_SOFT, PCRE2_PARTIAL_HARD, PCRE2_ANCHORED,
                                       PCRE2_NOTBOL | PCRE2_NOTEOL};
    Generator gen(20240611);
    long compared = 0, matched = 0;
    for (int n = 0; n < 1500; n++) {
        // Numbering restarts for each pattern but not between its two alternatives, so the second
        // may refer to captures of the first.
        gen.groups = 0;
        gen.callouts = 0;
        ReTestPattern pattern;
        pattern.alternatives = {gen.sequence(0), gen.sequence(0)};
        pattern.options = gen.below(3) == 0 ? PCRE2_UTF : 0;
        if (gen.below(4) == 0)
            pattern.newline = PCRE2_NEWLINE_ANY;
        pcre2_code* re = re_build_pattern(pattern);
        for (int s = 0; s < 4; s++) {
            std::string subject = gen.subject();
            uint32_t opts = options[gen.below(sizeof options / sizeof *options)];
            std::vector<PCRE2_SIZE> seen_whole, seen_sliced;
            ReTestMatchContext whole_context, sliced_context;
            // Patterns that backtrack heavily stop at this limit. Both contexts need the same
            // value, or the two runs could end differently for a reason unrelated to the budget.
            pcre2_set_match_limit(whole_context.context, 20000);
            pcre2_set_match_limit(sliced_context.context, 20000);
            pcre2_set_callout(whole_context.context, note_callout, &seen_whole);
            pcre2_set_callout(sliced_context.context, note_callout, &seen_sliced);
            ReRunOutcome whole = re_run_budgeted(re, subject, 0, opts, INT_MAX, whole_context.context);
            int budget = 1 + (int)gen.below(12);
            ReRunOutcome sliced = re_run_budgeted(re, subject, 0, opts, budget, sliced_context.context);
            std::string difference;
            ASSERT_TRUE(re_same_outcome(whole, sliced, &difference))
                << "pattern " << n << " subject " << s << " budget " << budget << "\n" << difference;
            ASSERT_EQ(seen_whole, seen_sliced) << "pattern " << n << " subject " << s;
            // The total work charged must match too, so a suspension may neither charge a step
            // twice nor drop one.
            ASSERT_EQ(whole.units, sliced.units) << "pattern " << n << " subject " << s;
            // Two runs that both end in an internal error would pass the comparisons above, so
            // that result is ruled out separately.
            ASSERT_NE(PCRE2_ERROR_INTERNAL, whole.rc) << "pattern " << n << " subject " << s;
            compared++;
            matched += whole.rc > 0;
        }
        pcre2_code_free(re);
    }
    // 1500 patterns with 4 subjects each give 6000 comparisons, so more than 600 must be real
    // matches; otherwise the runs would mostly agree on failing.
    EXPECT_GT(matched, compared / 10) << "the patterns match often enough to mean something";
}

}  // namespace

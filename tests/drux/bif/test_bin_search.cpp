// The binary search engine through binary:match/3, matches/3 and split/3:
// random subjects and patterns over a small alphabet against a plain
// reference search, each with no loop limit and with a limit of 1 loop per
// call (a trap after every step of the search and of the result building),
// whose results must not differ; and the engine's edge cases.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "drux/bif/qrts_bin_search.h"
#include "tests/drux/bif/bif_test_support.h"

namespace {

using Matches = std::vector<std::pair<Uint, Uint>>;

// The longest of the patterns that occurs at i of s, 0 for none.
Uint longest_at(const std::string& s, Uint i, Uint end, const std::vector<std::string>& patterns)
{
    Uint best = 0;
    for (const std::string& pat : patterns)
        if (pat.size() > best && i + pat.size() <= end && s.compare(i, pat.size(), pat) == 0)
            best = pat.size();
    return best;
}

// The reference: leftmost matches, the longest at the same start, scanned
// again after each match (all) or stopping at the first (first).
Matches reference(const std::string& s, Uint start, Uint end, const std::vector<std::string>& patterns, bool all)
{
    Matches m;
    for (Uint i = start; i < end;) {
        Uint len = longest_at(s, i, end, patterns);
        if (!len) {
            i++;
            continue;
        }
        m.push_back({i, len});
        if (!all)
            break;
        i += len;
    }
    return m;
}

class BinSearch : public BifTest {
protected:
    Term pattern_term(const std::vector<std::string>& patterns)
    {
        if (patterns.size() == 1)
            return bin(patterns[0]);
        Term list = NIL;
        for (auto it = patterns.rbegin(); it != patterns.rend(); ++it)
            list = CONS(qrts_halloc(p, 2, 0), bin(*it), list);
        return list;
    }

    // {Pos, Len} and lists of them as pairs.
    static Matches matches_of(Term t)
    {
        Matches m;
        if (is_tuple_arity(t, 2)) {
            m.push_back({(Uint)signed_val(tuple_val(t)[1]), (Uint)signed_val(tuple_val(t)[2])});
            return m;
        }
        for (; is_list(t); t = CDR(list_val(t))) {
            Term* tp = tuple_val(CAR(list_val(t)));
            m.push_back({(Uint)signed_val(tp[1]), (Uint)signed_val(tp[2])});
        }
        return m;
    }

    static std::vector<std::string> parts_of(Term t)
    {
        std::vector<std::string> parts;
        for (; is_list(t); t = CDR(list_val(t))) {
            byte* base;
            Uint offset, bits;
            qrts_get_bitstring(CAR(list_val(t)), &base, &offset, &bits);
            parts.push_back(std::string((const char*)base + offset / 8, bits / 8));
        }
        return parts;
    }

    Term scope_options(Uint start, Uint len, Term more)
    {
        Term* hp = qrts_halloc(p, 3 + 3 + 2, 0);
        Term range = qrts_tuple2(hp, make_small((Sint)start), make_small((Sint)len));
        Term scope = qrts_tuple2(hp + 3, am_scope, range);
        return CONS(hp + 6, scope, more);
    }
};

// Random subjects of 0 to 300 bytes over {a, b, c}, one to four patterns of
// 1 to 4 bytes: the first match and all matches are the reference's, with
// and without a trap after every loop; split's parts agree with the
// matches.
TEST_F(BinSearch, RandomSearchesAgreeWithTheReferenceAcrossTraps)
{
    std::mt19937 rng(46);
    auto text = [&](Uint n) {
        std::string s(n, 'a');
        for (char& c : s)
            c = (char)('a' + rng() % 3);
        return s;
    };
    int trapped = 0;
    for (int round = 0; round < 300; round++) {
        const std::string s = text(rng() % 301);
        std::vector<std::string> patterns(1 + rng() % 4);
        for (std::string& pat : patterns)
            pat = text(1 + rng() % 4);
        const Uint start = s.empty() ? 0 : rng() % (s.size() + 1);
        const Uint end = start + rng() % (s.size() - start + 1);
        SCOPED_TRACE(s + " [" + std::to_string(start) + ", " + std::to_string(end) + ")");
        const Matches first = reference(s, start, end, patterns, false);
        const Matches all = reference(s, start, end, patterns, true);
        Term subject = bin(s);
        Term pattern = pattern_term(patterns);
        Term options = scope_options(start, end - start, NIL);
        Term results[2][3];
        for (Sint limit : {0, 1}) {
            qrts_binary_set_loop_limit(limit);
            Outcome m = run(BIF_binary_match_3, {subject, pattern, options});
            Outcome ms = run(BIF_binary_matches_3, {subject, pattern, options});
            Outcome sp = run(BIF_binary_split_3, {subject, pattern, scope_options(start, end - start, T("[global]"))});
            ASSERT_NE(m.result, THE_NON_VALUE);
            ASSERT_NE(ms.result, THE_NON_VALUE);
            ASSERT_NE(sp.result, THE_NON_VALUE);
            EXPECT_EQ(m.result == am_nomatch ? Matches() : matches_of(m.result), first) << limit;
            EXPECT_EQ(matches_of(ms.result), all) << limit;
            // With matches, the parts are the pieces between them.
            std::vector<std::string> want_parts;
            Uint from = 0;
            for (auto [pos, len] : all) {
                want_parts.push_back(s.substr(from, pos - from));
                from = pos + len;
            }
            want_parts.push_back(s.substr(from));
            EXPECT_EQ(parts_of(sp.result), want_parts) << limit;
            if (limit)
                trapped += m.traps + ms.traps + sp.traps;
            results[limit][0] = m.result;
            results[limit][1] = ms.result;
            results[limit][2] = sp.result;
        }
        for (int k = 0; k < 3; k++)
            EXPECT_TRUE(qrts_eq(results[0][k], results[1][k])) << k;
    }
    qrts_binary_set_loop_limit(0);
    EXPECT_GT(trapped, 1000);
}

// The cases the engine is built around: abc and bc in abcd, ab against abc
// at the same start, bcd and cd in abcde, a string given twice, and a long
// subject searched in many slices.
TEST_F(BinSearch, EdgeCases)
{
    for (Sint limit : {0, 1}) {
        SCOPED_TRACE(limit);
        qrts_binary_set_loop_limit(limit);
        check_cases({
            {BIF_binary_match_2, {"<<97, 98, 99, 100>>", "[<<97, 98, 99>>, <<98, 99>>]"}, "{0, 3}"},
            {BIF_binary_matches_2, {"<<97, 98, 99, 100>>", "[<<97, 98, 99>>, <<98, 99>>]"}, "[{0, 3}]"},
            {BIF_binary_match_2, {"<<97, 98, 99>>", "[<<97, 98>>, <<97, 98, 99>>]"}, "{0, 3}"},
            {BIF_binary_matches_2, {"<<97, 98, 99>>", "[<<97, 98>>, <<97, 98, 99>>]"}, "[{0, 3}]"},
            {BIF_binary_matches_2, {"<<97, 98, 99, 100, 101>>", "[<<98, 99, 100>>, <<99, 100>>]"}, "[{1, 3}]"},
            {BIF_binary_matches_2, {"<<97, 98, 97, 98>>", "[<<97, 98>>, <<97, 98>>]"}, "[{0, 2}, {2, 2}]"},
            {BIF_binary_matches_2, {"<<97, 97, 97, 97, 97>>", "<<97, 97>>"}, "[{0, 2}, {2, 2}]"},
        });
    }
    // A match near the end of a long subject, found in slices with the
    // state parked in between and collection off.
    std::string s(200000, 'x');
    s.replace(199990, 3, "abc");
    Term subject = bin(s);
    for (Term pattern : {bin("abc"), list_of({bin("abd"), bin("bc")}), bin("c")}) {
        Outcome o = run(BIF_binary_match_2, {subject, pattern}, 20);
        ASSERT_NE(o.result, THE_NON_VALUE);
        EXPECT_GT(o.traps, 0);
        EXPECT_EQ(o.gc_off_traps, o.traps);
        EXPECT_FALSE(is_atom(o.result));
    }
    qrts_binary_set_loop_limit(0);
}

}  // namespace

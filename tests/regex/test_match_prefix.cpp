// The search for a pattern's fixed prefix on long subjects: it passes over
// starting positions where no match can start, and must leave every result
// as it was. Each pattern of the table is matched against long subjects
// (where the search is used) with start-of-match optimisation as compiled
// and with (*NO_START_OPT) (every position tried, no scan at all), whole
// and in small slices of work: results, offsets, marks and the callouts
// seen must agree.
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>
#include <vector>

#include "regex/re_intern.h"
#include "regex/re_match.h"
#include "tests/support/re_match_run.h"

namespace {

pcre2_code* compile(const std::string& pattern, uint32_t options)
{
    int error;
    PCRE2_SIZE offset;
    pcre2_code* re = pcre2_compile((PCRE2_SPTR)pattern.data(), pattern.size(), options, &error, &offset, nullptr);
    EXPECT_NE(nullptr, re) << pattern << " does not compile: error " << error;
    return re;
}

int note_callout(pcre2_callout_block* cb, void* data)
{
    std::vector<PCRE2_SIZE>* seen = (std::vector<PCRE2_SIZE>*)data;
    seen->insert(seen->end(), {cb->callout_number, cb->current_position, cb->start_match});
    return 0;
}

// Fixed prefixes of every kind the search knows, ones it must stop at, and
// ones where a group's alternatives differ in length.
const char* const patterns[] = {
    "zebra",
    "(?i)NeEdLe",
    "(foo|bar|baz)qux",
    "(foo|ba)qux",
    "(?:ab|c)d",
    "[aeiou]{6}",
    "[aeiou]{2,4}x",
    "[^ ]{3}q",
    "[0-9]{4}-[0-9]{2}",
    "\\d\\d\\w\\s",
    "\\bqu[a-z]+ing\\b",
    "x{3,}y",
    "a+b",
    "ab*c",
    "a.c",
    "(?s)a.c",
    "(a)(b)\\2\\1",
    "(?>ab|a)c",
    "ab(?C1)c",
    "a(?=bc)",
    "ab\\Kc",
    "a(?:b|c)(?:d|e)f",
    "(?m)x$\\n?y",
    "^ab",
    "a\\z",
    "\\x{e9}\\x{c9}",
    "(?i)\\x{e9}b",
    "[[:upper:]][a-z]",
    "(?i)[^b]bc",
    "abcdefghijkl",
    "(?:abc){2}",
    "(?:a|bc){2}",
    "ca*?t",
    "(ab|cd)+e",
    // Matches at line starts only (with MULTILINE, as the table's other
    // patterns too): the newline is searched for, then the prefix; other
    // newline conventions keep the unit-by-unit walk.
    "(?m)^end$",
    "(?m)^(foo|ba)q",
    "(?m)^a*b",
    "(?m)^",
    "(?m)^$",
    "(?m)^\\s",
    "(*CR)(?m)^ab",
    "(*CRLF)(?m)^ab",
    "(*ANYCRLF)(?m)^ab",
};

// Subjects of a few hundred to a few thousand units over the letters the
// patterns use, with their matches planted here and there.
std::string subject(std::mt19937& rng, size_t length)
{
    static const char* const pieces[] = {"a",   "b",  "c",     "d",     "e",   "x", "y", "q", " ", "\n",
                                         "ab",  "bc", "abc",   "aeiou", "foo", "ba", "qux", "19", "\xE9",
                                         "\xC9", "Q", "NeEdle", "quacking", "xxxy", "abcabc", "cat",
                                         "\nend\n", "\r\n", "\r", "\n\n"};
    std::string s;
    while (s.size() < length)
        s += pieces[rng() % (sizeof pieces / sizeof *pieces)];
    return s;
}

TEST(MatchPrefix, SameResultsAsEveryPositionTried)
{
    static const uint32_t compile_options[] = {0, PCRE2_CASELESS, PCRE2_MULTILINE, PCRE2_DOTALL, PCRE2_UCP,
                                               PCRE2_UNGREEDY};
    static const uint32_t match_options[] = {0, PCRE2_NOTBOL, PCRE2_NOTEMPTY};
    std::mt19937 rng(7);
    long compared = 0, matched = 0;
    for (const char* pattern : patterns) {
        for (uint32_t copts : compile_options) {
            pcre2_code* re = compile(pattern, copts);
            pcre2_code* every = compile(std::string("(*NO_START_OPT)") + pattern, copts);
            if (re == nullptr || every == nullptr)
                continue;
            for (int s = 0; s < 3; s++) {
                std::string text = subject(rng, 300 + rng() % 1500);
                PCRE2_SIZE offset = s == 2 ? rng() % 40 : 0;
                uint32_t mopts = match_options[rng() % (sizeof match_options / sizeof *match_options)];
                std::vector<PCRE2_SIZE> seen_every;
                ReTestMatchContext every_context;
                pcre2_set_callout(every_context.context, note_callout, &seen_every);
                ReRunOutcome want = re_run_budgeted(every, text, offset, mopts, INT_MAX, every_context.context);
                long units = -1;
                for (int budget : {INT_MAX, 1, 3, 50}) {
                    std::vector<PCRE2_SIZE> seen;
                    ReTestMatchContext context;
                    pcre2_set_callout(context.context, note_callout, &seen);
                    ReRunOutcome got = re_run_budgeted(re, text, offset, mopts, budget, context.context);
                    std::string difference;
                    ASSERT_TRUE(re_same_outcome(want, got, &difference))
                        << pattern << " options " << copts << " subject " << s << " budget " << budget << "\n"
                        << difference;
                    ASSERT_EQ(seen_every, seen) << pattern << " options " << copts << " budget " << budget;
                    // The work charged does not depend on how it is sliced.
                    if (units >= 0) {
                        ASSERT_EQ(units, got.units) << pattern << " options " << copts << " budget " << budget;
                    }
                    units = got.units;
                }
                compared++;
                matched += want.rc > 0;
            }
            pcre2_code_free(re);
            pcre2_code_free(every);
        }
    }
    EXPECT_GT(matched, compared / 3) << "the subjects hold matches often enough to mean something";
}

// The search for the units of a set (a table a byte a unit, one bit of
// it asked for, as the start bitmap and the first position of a prefix
// give them) tests eight units a step after the first eight: it must find
// the first unit of the set at every length and alignment, and ignore the
// table's other bits.
TEST(MatchPrefix, UnitSearchFindsTheFirstOfTheSet)
{
    std::string letters, high, every;
    for (int c = 'A'; c <= 'Z'; c++)
        letters += {(char)c, (char)(c + 32)};
    for (int c = 0x80; c < 0x100; c += 3)
        high += (char)c;
    for (int c = 0; c < 256; c++)
        every += (char)c;
    const std::string sets[] = {"aeiou", "0123456789", letters, std::string("\0\xff", 2), high, every, ""};
    std::mt19937 rng(11);
    for (const std::string& set : sets) {
        // Bit 0 is the set; bit 1 marks other units, as other positions'
        // bits of a prefix map do.
        uint8_t table[256];
        for (unsigned c = 0; c < 256; c++)
            table[c] = 2;
        for (unsigned char u : set)
            table[u] = 1;
        for (int round = 0; round < 300; round++) {
            // Mostly units outside the set, now and then one inside.
            std::vector<uint8_t> subject(1 + rng() % 70);
            for (uint8_t& u : subject) {
                do
                    u = (uint8_t)rng();
                while (rng() % 30 != 0 && table[u] == 1 && set.size() < 256);
            }
            size_t from = rng() % subject.size();
            PCRE2_SPTR begin = subject.data() + from, end = subject.data() + subject.size();
            PCRE2_SPTR want = begin;
            while (want < end && table[*want] != 1)
                want++;
            EXPECT_EQ(want == end ? nullptr : want, re_find_unit(table, 1, begin, end))
                << "set of " << set.size() << " units, round " << round;
        }
    }
}

// What the walk finds: the positions it knows and the units at each.
TEST(MatchPrefix, PrefixSets)
{
    struct Case {
        const char* pattern;
        uint32_t options;
        int units;
        std::vector<std::string> sets;  // the units allowed at each position
    };
    const Case cases[] = {
        {"zebra", 0, 5, {"z", "e", "b", "r", "a"}},
        {"(?i)Ab", 0, 2, {"Aa", "Bb"}},
        {"(foo|bar|baz)qux", 0, 6, {"bf", "ao", "orz", "q", "u", "x"}},
        {"(foo|ba)qux", 0, 2, {"bf", "ao"}},
        {"[ab]{3}c", 0, 4, {"ab", "ab", "ab", "c"}},
        {"[ab]{2,5}c", 0, 2, {"ab", "ab"}},
        {"a+b", 0, 1, {"a"}},
        {"ab*c", 0, 1, {"a"}},
        {"\\bab\\b", 0, 2, {"a", "b"}},
        {"ab(?C1)c", 0, 2, {"a", "b"}},
        {"a(?=b)c", 0, 1, {"a"}},
        {"abcdefghijkl", 0, RE_PREFIX_MAX, {"a", "b", "c", "d", "e", "f", "g", "h"}},
        {"(?:a|bc){2}", 0, 1, {"ab"}},
    };
    for (const Case& c : cases) {
        pcre2_code* re = compile(c.pattern, c.options);
        if (re == nullptr)
            continue;
        uint8_t map[256];
        int units = re_prefix_map(re_code_start(re), re->tables + RE_FCC_OFFSET, re->tables + RE_CTYPES_OFFSET,
                                  false, map);
        EXPECT_EQ(c.units, units) << c.pattern;
        for (int i = 0; i < units && i < (int)c.sets.size(); i++) {
            std::string set;
            for (unsigned u = 0; u < 256; u++)
                if ((map[u] & (1u << i)) != 0)
                    set += (char)u;
            EXPECT_EQ(c.sets[(size_t)i], set) << c.pattern << " position " << i;
        }
        pcre2_code_free(re);
    }
}

}  // namespace

// Lookbehind length analysis: the lengths each lookbehind alternative
// starts with (REVERSE n when the lookbehind has fixed-length alternatives
// or the alternative's maximum equals the lookbehind's minimum, else
// VREVERSE minimum maximum), the pattern's maximum lookbehind, and the
// lookbehinds that are refused.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "regex/re_format.h"
#include "tests/support/re_dump.h"

namespace {

// The REVERSE and VREVERSE lines of a pattern's listing, joined by "; ".
std::string reverse_items(const pcre2_code* re)
{
    std::istringstream lines(drux_test_re_dump(re));
    std::string line, out;
    while (std::getline(lines, line)) {
        size_t start = line.find_first_not_of(' ');
        if (line.compare(start, 7, "REVERSE") == 0 || line.compare(start, 8, "VREVERSE") == 0)
            out += (out.empty() ? "" : "; ") + line.substr(start);
    }
    return out;
}

struct LookbehindCase {
    const char* pattern;
    uint32_t options;
    const char* reverses;
    unsigned max_lookbehind;
};

const LookbehindCase lookbehind_cases[] = {
    // Fixed lengths, one per alternative.
    {"(?<=ab|c)x", 0, "REVERSE 2; REVERSE 1", 2},
    {"(?<!abc)x", 0, "REVERSE 3", 3},
    {"(?*a)(?<*bc)", 0, "REVERSE 2", 2},
    // Variable lengths: the lookbehind's minimum with each alternative's
    // maximum; an alternative whose maximum is that minimum keeps REVERSE.
    {"(?<=a{1,3})x", 0, "VREVERSE 1 3", 3},
    {"(?<=a|bc{0,2})x", 0, "REVERSE 1; VREVERSE 1 3", 3},
    {"(?<=ab|c{0,3})x", 0, "VREVERSE 0 2; VREVERSE 0 3", 3},
    {"(?<=\\d\\R)x", 0, "VREVERSE 2 3", 3},
    // Groups count as a whole, conditions by their alternatives, DEFINE
    // groups not at all.
    {"(?<!(?:ab|cde))x", 0, "VREVERSE 2 3", 3},
    {"(?<=(?(1)a|bc))(x)", 0, "VREVERSE 1 2", 2},
    {"(?<=(?(DEFINE)(?<d>xyz))a)", 0, "REVERSE 1", 1},
    // Back references and calls: the referenced group's lengths.
    {"(?<=(a)\\1)x", 0, "REVERSE 2", 2},
    {"(?<=(?1))(a|bc)", 0, "VREVERSE 1 2", 2},
    {"(?<=(?&d))(?<d>xy|z)", 0, "VREVERSE 1 2", 2},
    // Lookaheads and assertions add nothing; nested lookbehinds are
    // measured themselves; (*ACCEPT) ends the alternative.
    {"(?<=(?=ab)c)x", 0, "REVERSE 1", 1},
    {"(?<=a(?<=b)c)x", 0, "REVERSE 2; REVERSE 1", 2},
    {"(?<=\\ba\\Z)", 0, "REVERSE 1", 1},
    {"(?<=a(*ACCEPT)bc)x", 0, "REVERSE 1", 1},
    // Classes, class expressions and properties are one character.
    {"(?<=[[:alpha:]](?[ [a-z] -- [aeiou] ])\\p{L}.)x", 0, "REVERSE 4", 4},
    {"(?<=\\x{100}[\\x{200}-\\x{300}])x", PCRE2_UTF, "REVERSE 2", 2},
    // \A, \b and \B raise the maximum lookbehind to 1.
    {"\\ba", 0, "", 1},
    {"a\\B", 0, "", 1},
    {"\\Aa", 0, "", 1},
};

TEST(Lookbehind, LengthsOfATableOfPatterns)
{
    for (const LookbehindCase& c : lookbehind_cases) {
        SCOPED_TRACE(c.pattern);
        int error = 0;
        size_t offset = 0;
        pcre2_code* re = drux_test_re_compile(c.pattern, c.options | PCRE2_NO_AUTO_POSSESS, 0, &error, &offset);
        ASSERT_NE(re, nullptr) << error << " at " << offset;
        EXPECT_EQ(reverse_items(re), c.reverses);
        EXPECT_EQ(re->max_lookbehind, c.max_lookbehind);
        pcre2_code_free(re);
    }
}

struct RefusedCase {
    const char* pattern;
    uint32_t options;
    int error;
    size_t offset;
};

// Lookbehinds whose length is not bounded (125), a \C in UTF mode (136), too
// long (187), too complicated (135), or referring to no group (115); the
// offset is the lookbehind's, or the reference's for 115.
const RefusedCase refused_cases[] = {
    {"(?<=a+)x", 0, 125, 0},
    {"x(?<=a*)", 0, 125, 1},
    {"(?<=\\X)x", 0, 125, 0},
    {"(?<=(?R))x", 0, 125, 0},
    {"(?<=(a(?1)))", 0, 125, 0},
    {"(?<=(a)\\1)x", PCRE2_MATCH_UNSET_BACKREF, 125, 0},
    {"(?<=(?|(a)|(bc))\\1)", 0, 125, 0},
    {"(?J)(?<n>a)(?<n>bc)(?<=\\k<n>)", 0, 125, 19},
    {"(?<=\\C)x", PCRE2_UTF, 136, 0},
    {"(?<=(?:a{300}){300})x", 0, 187, 0},
    {"(?<=x(?:a{300}){300})y", 0, 187, 0},
    {"(?<=(?2))(a)", 0, 115, 7},
};

TEST(Lookbehind, RefusedLookbehinds)
{
    for (const RefusedCase& c : refused_cases) {
        SCOPED_TRACE(c.pattern);
        int error = 0;
        size_t offset = 0;
        pcre2_code* re = drux_test_re_compile(c.pattern, c.options, 0, &error, &offset);
        EXPECT_EQ(re, nullptr);
        pcre2_code_free(re);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(offset, c.offset);
    }
}

}  // namespace

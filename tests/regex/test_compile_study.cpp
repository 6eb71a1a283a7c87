// Auto-possessification and study: which repeats become possessive (a
// repeat whose item can never match what follows it), and the start-of-match
// data of the header (first and last code units, start bitmap, minimum
// length, anchoring and the line-start flag) for tables of patterns.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "regex/re_format.h"
#include "tests/support/re_dump.h"

namespace {

// The items inside the outer BRA, indentation dropped, joined by "; ".
std::string body(const pcre2_code* re)
{
    std::istringstream lines(drux_test_re_dump(re));
    std::string line, out;
    std::getline(lines, line);  // the outer BRA
    while (std::getline(lines, line)) {
        if (line.compare(0, 4, "KET ") == 0 || line == "END")
            break;
        out += (out.empty() ? "" : "; ") + line.substr(line.find_first_not_of(' '));
    }
    return out;
}

struct PossessCase {
    const char* pattern;
    uint32_t options;
    const char* body;
};

const PossessCase possess_cases[] = {
    // A literal repeat before a different literal, the end of the pattern,
    // the end of an alternative, or items that may be absent.
    {"a+b", 0, "POSPLUS a; CHAR b"},
    {"a+a", 0, "PLUS a; CHAR a"},
    {"a*b*c", 0, "POSSTAR a; POSSTAR b; CHAR c"},
    {"a+|b", 0, "POSPLUS a; ALT 5; CHAR b"},
    {"a+(?:b)?a", 0, "PLUS a; BRAZERO; BRA 5; CHAR b; KET 5; CHAR a"},
    {"a{2,5}b", 0, "EXACT 2 a; POSUPTO 3 a; CHAR b"},
    {"[^a]+a", 0, "NOTPOSPLUS a; CHAR a"},
    {"(?i)a+b", 0, "POSPLUSI a; CHARI b"},
    {"(?i)a+A", 0, "PLUSI a; CHARI A"},
    // Lazy repeats: possessive only when a follower decides, never at the end.
    {"a+?b", 0, "POSPLUS a; CHAR b"},
    {"ab+?", 0, "CHAR a; MINPLUS b"},
    // Types against types, and against the end of the subject.
    {"\\d+\\s", 0, "TYPEPOSPLUS DIGIT; WHITESPACE"},
    {"\\d+\\w", 0, "TYPEPLUS DIGIT; WORDCHAR"},
    {"\\w+\\W", 0, "TYPEPOSPLUS WORDCHAR; NOT_WORDCHAR"},
    {"\\d*\\D", 0, "TYPEPOSSTAR DIGIT; NOT_DIGIT"},
    {"\\h+\\v", 0, "TYPEPOSPLUS HSPACE; VSPACE"},
    {"\\R+a", 0, "TYPEPOSPLUS ANYNL; CHAR a"},
    {".+a", 0, "TYPEPLUS ANY; CHAR a"},
    {"a+$", 0, "POSPLUS a; DOLL"},
    {"\\s+$", 0, "TYPEPLUS WHITESPACE; DOLL"},
    {"a+\\Z", 0, "POSPLUS a; EODN"},
    {"\\d+\\z", 0, "TYPEPOSPLUS DIGIT; EOD"},
    // Classes and their repeats.
    {"[a-c]+d", 0, "CLASS [a-c]; CRPOSPLUS; CHAR d"},
    {"[a-c]+b", 0, "CLASS [a-c]; CRPLUS; CHAR b"},
    {"[ab]+[cd]", 0, "CLASS [ab]; CRPOSPLUS; CLASS [cd]"},
    // Through groups: out of a capture (unless the pattern calls groups),
    // an atomic group or a script run; into alternatives; not past an
    // assertion.
    {"(a+)b", 0, "CBRA 7 #1; POSPLUS a; KET 7; CHAR b"},
    {"(a+)(?1)", 0, "CBRA 7 #1; PLUS a; KET 7; RECURSE @3"},
    {"(?>a+)b", 0, "ONCE 5; POSPLUS a; KET 5; CHAR b"},
    {"(*sr:a+)b", 0, "SCRIPT_RUN 5; POSPLUS a; KET 5; CHAR b"},
    {"a+(?:b|c)", 0, "POSPLUS a; BRA 5; CHAR b; ALT 5; CHAR c; KET 10"},
    {"a+(?:a|c)", 0, "PLUS a; BRA 5; CHAR a; ALT 5; CHAR c; KET 10"},
    {"a+(?=b)", 0, "PLUS a; ASSERT 5; CHAR b; KET 5"},
    // Properties: by category, case sets and classes above 255.
    {"\\p{L}+\\d", PCRE2_UTF | PCRE2_UCP, "TYPEPOSPLUS PROP(GC:1); PROP PC:13"},
    {"\\p{L}+\\p{Ll}", PCRE2_UTF | PCRE2_UCP, "TYPEPLUS PROP(GC:1); PROP PC:5"},
    {"\\p{Lu}+\\P{L}", PCRE2_UTF | PCRE2_UCP, "TYPEPOSPLUS PROP(PC:9); NOTPROP GC:1"},
    {"\\p{Greek}+\\p{Latin}", PCRE2_UTF | PCRE2_UCP, "TYPEPLUS PROP(SCX:17); PROP SCX:33"},
    {"(?i)k+\\x{212a}", PCRE2_UTF, "TYPEPLUS PROP(CLIST:1); PROP CLIST:1"},
    {"[\\x{100}-\\x{200}]+a", PCRE2_UTF, "XCLASS RANGE \\x{100}-\\x{200} END; CRPOSPLUS; CHAR a"},
    {"\xc3\xa9+\xc3\xa8", PCRE2_UTF, "POSPLUS \\x{e9}; CHAR \\x{e8}"},
    // Not when switched off.
    {"a+b", PCRE2_NO_AUTO_POSSESS, "PLUS a; CHAR b"},
    {"(*NO_AUTO_POSSESS)a+b", 0, "PLUS a; CHAR b"},
};

TEST(AutoPossess, RepeatsOfATableOfPatterns)
{
    for (const PossessCase& c : possess_cases) {
        SCOPED_TRACE(c.pattern);
        int error = 0;
        size_t offset = 0;
        pcre2_code* re = drux_test_re_compile(c.pattern, c.options, 0, &error, &offset);
        ASSERT_NE(re, nullptr) << error << " at " << offset;
        EXPECT_EQ(body(re), c.body);
        pcre2_code_free(re);
    }
}

struct StudyCase {
    const char* pattern;
    uint32_t options;
    const char* info;  // drux_test_re_info
};

const StudyCase study_cases[] = {
    // First code units, caseless ones, and none without the optimisation.
    {"abc", 0, "first=a last=c minlength=3"},
    {"(?i)a", 0, "first=a/i minlength=1"},
    {"(?i)\\xe9", 0, "first=\\x{e9} minlength=1"},
    {"(*UCP)(?i)\\xe9", 0, "first=\\x{e9}/i minlength=1"},
    {"abc", PCRE2_NO_START_OPTIMIZE, "minlength=0"},
    {"(*NO_START_OPT)(a|b)x", 0, "minlength=0"},
    // Start bitmaps, reduced to a first code unit for one unit or a case
    // pair (dropping an equal last code unit).
    {"(a|b)x", 0, "last=x start=[ab] minlength=2"},
    {"abc|xyz", 0, "start=[ax] minlength=3"},
    {"[ab]c", 0, "last=c start=[ab] minlength=2"},
    {"(?:a|b)*c", 0, "last=c start=[a-c] minlength=1"},
    {"x*y", 0, "last=y start=[xy] minlength=1"},
    {"\\d+", 0, "start=[0-9] minlength=1"},
    {"\\s", 0, "start=[\\x{9}-\\x{d}\\x{20}] minlength=1"},
    {"[Ww]ord", 0, "first=W/i last=d minlength=4"},
    {"(?=a)b?a", 0, "first=a minlength=1"},
    {"\\p{L}", 0, "minlength=1"},
    // In UTF mode the bitmap holds lead bytes.
    {"(*UTF)(?i)\xc3\xa9", 0, "start=[\\x{c3}] minlength=1"},
    {"(*UTF)(?i)k", 0, "start=[Kk\\x{e2}] minlength=1"},
    {"(*UTF)\\D", 0, "start=[\\x{0}-/:-\\x{7f}\\x{c0}-\\x{ff}] minlength=1"},
    {"(*UTF)[\\x{100}-\\x{200}a]b", 0, "last=b start=[a\\x{c4}-\\x{c8}] minlength=2"},
    {"(*UTF)[^a]", 0, "minlength=1"},
    {"(*UTF)\xc3\xa9|\xc3\xbc", 0, "first=\\x{c3} minlength=1"},
    // First code units asserted by a lookahead.
    {"(?=ab)\\w+", 0, "first=a last=b minlength=2"},
    // Anchoring and line starts.
    {"^abc", 0, "first=a minlength=3 anchored"},
    {"(?m)^abc", 0, "last=c minlength=3 startline"},
    {"(?m)^a|^b", 0, "minlength=1 startline"},
    {"(?s).*abc", 0, "last=c minlength=3 anchored"},
    {".*abc", 0, "last=c minlength=3 startline"},
    {".*abc", PCRE2_NO_DOTSTAR_ANCHOR, "last=c minlength=3"},
    {"(.*)\\1", 0, "minlength=0 empty"},
    {"(?>.*)abc", 0, "last=c minlength=3"},
    // Minimum lengths through groups, references and calls.
    {"(abc)\\1", 0, "first=a last=c minlength=6"},
    {"(?|(a)|(bc))\\1", 0, "start=[ab] minlength=1"},
    {"(a)\\1*", 0, "first=a minlength=1"},
    {"(a)(?1)", 0, "first=a minlength=2"},
    {"(?:ab){3}", 0, "first=a last=b minlength=6"},
    {"(?(1)a|b)()", 0, "minlength=1"},
    {"(*UTF)\\C", 0, "minlength=0"},
    // (*ACCEPT): no last code unit, no minimum beyond the first unit.
    {"a(*ACCEPT)b", 0, "first=a minlength=1"},
};

TEST(Study, StartOfMatchDataOfATableOfPatterns)
{
    for (const StudyCase& c : study_cases) {
        SCOPED_TRACE(c.pattern);
        int error = 0;
        size_t offset = 0;
        pcre2_code* re = drux_test_re_compile(c.pattern, c.options, 0, &error, &offset);
        ASSERT_NE(re, nullptr) << error << " at " << offset;
        EXPECT_EQ(drux_test_re_info(re), c.info);
        pcre2_code_free(re);
    }
}

// (*ACCEPT) drops the required code unit and is recorded in the flags.
TEST(Study, AcceptDropsTheRequiredUnit)
{
    int error = 0;
    size_t offset = 0;
    pcre2_code* re = drux_test_re_compile("a(*ACCEPT)b", 0, 0, &error, &offset);
    ASSERT_NE(re, nullptr);
    EXPECT_NE(re->flags & RXF_HASACCEPT, 0u);
    EXPECT_EQ(re->flags & RXF_LASTSET, 0u);
    pcre2_code_free(re);
    re = drux_test_re_compile("ab", 0, 0, &error, &offset);
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(re->flags & (RXF_HASACCEPT | RXF_LASTSET), RXF_LASTSET);
    pcre2_code_free(re);
}

}  // namespace

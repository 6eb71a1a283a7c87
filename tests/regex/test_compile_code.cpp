// The code generator's output: the compiled form of a table of patterns as
// listed by drux_test_re_dump (tests/support/re_dump.h gives the listing's
// form), compiled without auto-possessification so that the repeats are the
// generator's own; the header fields and the name table of a few patterns.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "regex/re_format.h"
#include "tests/support/re_dump.h"

namespace {

struct CodeCase {
    const char* pattern;
    uint32_t options;
    uint32_t extra;
    const char* dump;  // starts with a newline
};

const CodeCase code_cases[] = {
    // Literals: one item per character, caseless ones as CHARI; in UTF mode the UTF-8 form.
    {"abc", 0, 0, R"(
BRA 9
  CHAR a
  CHAR b
  CHAR c
KET 9
END
)"},
    {"(*UTF)\xc3\xa9" "\xe2\x82\xac" "", 0, 0, R"(
BRA 10
  CHAR \x{e9}
  CHAR \x{20ac}
KET 10
END
)"},
    {"(?i)ab", 0, 0, R"(
BRA 7
  CHARI a
  CHARI b
KET 7
END
)"},
    {"\\n\\x41\\101", 0, 0, R"(
BRA 9
  CHAR \x{a}
  CHAR A
  CHAR A
KET 9
END
)"},
    {"(*UTF)(?i)k\xc3\xa9" "", 0, 0, R"(
BRA 9
  PROP CLIST:1
  CHARI \x{e9}
KET 9
END
)"},
    // Caseless characters with more than one other case are case-set properties; Turkish casing has sets of
    // its own, caseless-restrict keeps ASCII and non-ASCII apart.
    {"(*UTF)(?i)i", 0, PCRE2_EXTRA_TURKISH_CASING, R"(
BRA 6
  PROP CLIST:112
KET 6
END
)"},
    {"(*UTF)(?r)(?i)k\xe2\x84\xaa" "", 0, 0, R"(
BRA 9
  CHARI k
  CHAR \x{212a}
KET 9
END
)"},
    // Dot, anchors and assertions.
    {"a.b", PCRE2_DOTALL, 0, R"(
BRA 8
  CHAR a
  ALLANY
  CHAR b
KET 8
END
)"},
    {"a.b", 0, 0, R"(
BRA 8
  CHAR a
  ANY
  CHAR b
KET 8
END
)"},
    {"^a$", 0, 0, R"(
BRA 7
  CIRC
  CHAR a
  DOLL
KET 7
END
)"},
    {"(?m)^a$", 0, 0, R"(
BRA 7
  CIRCM
  CHAR a
  DOLLM
KET 7
END
)"},
    {"\\Aa\\z\\Z\\G", 0, 0, R"(
BRA 9
  SOD
  CHAR a
  EOD
  EODN
  SOM
KET 9
END
)"},
    {"a\\b\\B", 0, 0, R"(
BRA 7
  CHAR a
  WORD_BOUNDARY
  NOT_WORD_BOUNDARY
KET 7
END
)"},
    {"(*UCP)\\d\\b\\w", 0, 0, R"(
BRA 10
  PROP PC:13
  UCP_WORD_BOUNDARY
  PROP WORD:0
KET 10
END
)"},
    {"a\\Kb", 0, 0, R"(
BRA 8
  CHAR a
  SET_SOM
  CHAR b
KET 8
END
)"},
    {"\\Cx", 0, 0, R"(
BRA 6
  ALLANY
  CHAR x
KET 6
END
)"},
    {"(*UTF)\\C", 0, 0, R"(
BRA 4
  ANYBYTE
KET 4
END
)"},
    // Alternations and groups: forward LINKs to the next ALT, the KET's back to the bracket.
    {"a|bc|", 0, 0, R"(
BRA 5
  CHAR a
ALT 7
  CHAR b
  CHAR c
ALT 3
KET 15
END
)"},
    {"(a)(?:b)(?>c)", 0, 0, R"(
BRA 29
  CBRA 7 #1
    CHAR a
  KET 7
  BRA 5
    CHAR b
  KET 5
  ONCE 5
    CHAR c
  KET 5
KET 29
END
)"},
    {"(?|(a)|(b))", 0, 0, R"(
BRA 32
  BRA 13
    CBRA 7 #1
      CHAR a
    KET 7
  ALT 13
    CBRA 7 #1
      CHAR b
    KET 7
  KET 26
KET 32
END
)"},
    {"(*sr:ab)(*asr:c)", 0, 0, R"(
BRA 27
  SCRIPT_RUN 7
    CHAR a
    CHAR b
  KET 7
  ONCE 11
    SCRIPT_RUN 5
      CHAR c
    KET 5
  KET 11
KET 27
END
)"},
    // Quantifiers on characters and types: STAR/PLUS/QUERY, UPTO and EXACT, lazy and possessive forms.
    {"a*b+c?", 0, 0, R"(
BRA 9
  STAR a
  PLUS b
  QUERY c
KET 9
END
)"},
    {"a*?b+?c??", 0, 0, R"(
BRA 9
  MINSTAR a
  MINPLUS b
  MINQUERY c
KET 9
END
)"},
    {"a*+b++c?+", 0, 0, R"(
BRA 9
  POSSTAR a
  POSPLUS b
  POSQUERY c
KET 9
END
)"},
    {"a*b+?", PCRE2_UNGREEDY, 0, R"(
BRA 7
  MINSTAR a
  PLUS b
KET 7
END
)"},
    {"a{3}", 0, 0, R"(
BRA 7
  EXACT 3 a
KET 7
END
)"},
    {"a{2,5}", 0, 0, R"(
BRA 11
  EXACT 2 a
  UPTO 3 a
KET 11
END
)"},
    {"a{2,}", 0, 0, R"(
BRA 9
  EXACT 2 a
  STAR a
KET 9
END
)"},
    {"a{0,3}", 0, 0, R"(
BRA 7
  UPTO 3 a
KET 7
END
)"},
    {"a{1,3}", 0, 0, R"(
BRA 9
  CHAR a
  UPTO 2 a
KET 9
END
)"},
    {"a{0}b", 0, 0, R"(
BRA 5
  CHAR b
KET 5
END
)"},
    {"\\d{2}\\w*", 0, 0, R"(
BRA 9
  TYPEEXACT 2 DIGIT
  TYPESTAR WORDCHAR
KET 9
END
)"},
    // Quantifiers on classes and back references: a class repeat after the item.
    {"[ab]{2,3}", 0, 0, R"(
BRA 41
  CLASS [ab]
  CRRANGE 2 3
KET 41
END
)"},
    {"(a)\\1{2}", 0, 0, R"(
BRA 21
  CBRA 7 #1
    CHAR a
  KET 7
  REF 1
  CRRANGE 2 2
KET 21
END
)"},
    // Quantifiers on groups: copies for the minimum, BRAZERO (and nested BRA) for optional copies, KETRMAX for
    // an unlimited last copy; S forms for groups that can match empty; POS forms, or an enclosing ONCE, for
    // possessive repeats; SKIPZERO for {0}.
    {"(ab)*", 0, 0, R"(
BRA 16
  BRAZERO
  CBRA 9 #1
    CHAR a
    CHAR b
  KETRMAX 9
KET 16
END
)"},
    {"(ab)+", 0, 0, R"(
BRA 15
  CBRA 9 #1
    CHAR a
    CHAR b
  KETRMAX 9
KET 15
END
)"},
    {"(ab)?", 0, 0, R"(
BRA 16
  BRAZERO
  CBRA 9 #1
    CHAR a
    CHAR b
  KET 9
KET 16
END
)"},
    {"(ab){2,3}", 0, 0, R"(
BRA 40
  CBRA 9 #1
    CHAR a
    CHAR b
  KET 9
  CBRA 9 #1
    CHAR a
    CHAR b
  KET 9
  BRAZERO
  CBRA 9 #1
    CHAR a
    CHAR b
  KET 9
KET 40
END
)"},
    {"(ab){0,2}", 0, 0, R"(
BRA 35
  BRAZERO
  BRA 28
    CBRA 9 #1
      CHAR a
      CHAR b
    KET 9
    BRAZERO
    CBRA 9 #1
      CHAR a
      CHAR b
    KET 9
  KET 28
KET 35
END
)"},
    {"(?:a|)*", 0, 0, R"(
BRA 15
  BRAZERO
  SBRA 5
    CHAR a
  ALT 3
  KETRMAX 8
KET 15
END
)"},
    {"(ab)*+", 0, 0, R"(
BRA 16
  BRAPOSZERO
  CBRAPOS 9 #1
    CHAR a
    CHAR b
  KETRPOS 9
KET 16
END
)"},
    {"(a)?+", 0, 0, R"(
BRA 20
  ONCE 14
    BRAZERO
    CBRA 7 #1
      CHAR a
    KET 7
  KET 14
KET 20
END
)"},
    {"(ab){0}", 0, 0, R"(
BRA 16
  SKIPZERO
  CBRA 9 #1
    CHAR a
    CHAR b
  KET 9
KET 16
END
)"},
    {"(?>ab)*", 0, 0, R"(
BRA 14
  BRAZERO
  ONCE 7
    CHAR a
    CHAR b
  KETRMAX 7
KET 14
END
)"},
    {"(?1)*(a)", 0, 0, R"(
BRA 23
  BRAZERO
  SBRA 6
    RECURSE @13
  KETRMAX 6
  CBRA 7 #1
    CHAR a
  KET 7
KET 23
END
)"},
    {"(*ACCEPT)?a", 0, 0, R"(
BRA 13
  BRAZERO
  BRA 4
    ACCEPT
  KET 4
  CHAR a
KET 13
END
)"},
    // Lookaround: lookbehind alternatives start with REVERSE; (?!) is FAIL.
    {"(?=a)(?!b)(?<=c)(?<!d)", 0, 0, R"(
BRA 41
  ASSERT 5
    CHAR a
  KET 5
  ASSERT_NOT 5
    CHAR b
  KET 5
  ASSERTBACK 8
    REVERSE 1
    CHAR c
  KET 8
  ASSERTBACK_NOT 8
    REVERSE 1
    CHAR d
  KET 8
KET 41
END
)"},
    {"(*napla:a)(*naplb:b)", 0, 0, R"(
BRA 22
  ASSERT_NA 5
    CHAR a
  KET 5
  ASSERTBACK_NA 8
    REVERSE 1
    CHAR b
  KET 8
KET 22
END
)"},
    {"(?!)", 0, 0, R"(
BRA 4
  FAIL
KET 4
END
)"},
    // Back references, by number and by name; a name borne by several groups is DNREF (name-table index, count).
    {"(a)\\1", 0, 0, R"(
BRA 16
  CBRA 7 #1
    CHAR a
  KET 7
  REF 1
KET 16
END
)"},
    {"(?i)(a)\\1", 0, 0, R"(
BRA 17
  CBRA 7 #1
    CHARI a
  KET 7
  REFI 1 /0
KET 17
END
)"},
    {"(?<n>a)\\k<n>", 0, 0, R"(
BRA 16
  CBRA 7 #1
    CHAR a
  KET 7
  REF 1
KET 16
END
)"},
    {"(?J)(?<n>a)(?<n>b)\\k<n>", 0, 0, R"(
BRA 28
  CBRA 7 #1
    CHAR a
  KET 7
  CBRA 7 #2
    CHAR b
  KET 7
  DNREF 0 2
KET 28
END
)"},
    {"(?|(?<a>x)|(?<a>y))\\k<a>", 0, 0, R"(
BRA 35
  BRA 13
    CBRA 7 #1
      CHAR x
    KET 7
  ALT 13
    CBRA 7 #1
      CHAR y
    KET 7
  KET 26
  REF 1
KET 35
END
)"},
    // Subroutine calls: RECURSE holds the called group's offset from the code start (0: the whole pattern);
    // a capture list adds one CREF per group; a scan-substring assertion starts with its list.
    {"(?<n>a)(?&n)(?P>n)", 0, 0, R"(
BRA 19
  CBRA 7 #1
    CHAR a
  KET 7
  RECURSE @3
  RECURSE @3
KET 19
END
)"},
    {"(a)(?1)(?R)", 0, 0, R"(
BRA 19
  CBRA 7 #1
    CHAR a
  KET 7
  RECURSE @3
  RECURSE @0
KET 19
END
)"},
    {"(a)(?1(1))", 0, 0, R"(
BRA 19
  CBRA 7 #1
    CHAR a
  KET 7
  RECURSE @3
  CREF 1
KET 19
END
)"},
    {"(?<n>a)(*scs:(<n>,1)b)", 0, 0, R"(
BRA 24
  CBRA 7 #1
    CHAR a
  KET 7
  ASSERT_SCS 8
    CREF 1
    CHAR b
  KET 8
KET 24
END
)"},
    // Unicode properties; caseless Lu, Ll and Lt are any cased letter.
    {"\\p{Lu}\\P{Greek}", 0, 0, R"(
BRA 9
  PROP PC:9
  NOTPROP SCX:17
KET 9
END
)"},
    {"(?i)\\p{Lu}", 0, 0, R"(
BRA 6
  PROP LAMP:0
KET 6
END
)"},
    {"\\p{L&}\\p{Xan}", 0, 0, R"(
BRA 9
  PROP LAMP:0
  PROP ALNUM:0
KET 9
END
)"},
    {"\\p{Any}\\P{Any}", 0, 0, R"(
BRA 37
  ALLANY
  CLASS []
KET 37
END
)"},
    // Verbs: names after a length byte; (*ACCEPT) closes open captures, inside an assertion it is ASSERT_ACCEPT.
    {"(*MARK:x)(*PRUNE:y)(*SKIP)(*THEN:z)(*COMMIT)(*FAIL)", 0, 0, R"(
BRA 18
  MARK x
  PRUNE_ARG y
  SKIP
  THEN_ARG z
  COMMIT
  FAIL
KET 18
END
)"},
    {"(*THEN)(*PRUNE)(*SKIP:n)(*COMMIT:c)(*ACCEPT:x)", 0, 0, R"(
BRA 18
  THEN
  PRUNE
  SKIP_ARG n
  COMMIT_ARG c
  MARK x
  ACCEPT
KET 18
END
)"},
    {"(a(*ACCEPT))", 0, 0, R"(
BRA 17
  CBRA 11 #1
    CHAR a
    CLOSE 1
    ACCEPT
  KET 11
KET 17
END
)"},
    {"(?=(a(*ACCEPT)))", 0, 0, R"(
BRA 23
  ASSERT 17
    CBRA 11 #1
      CHAR a
      CLOSE 1
      ASSERT_ACCEPT
    KET 11
  KET 17
KET 23
END
)"},
    // Callouts: next item's offset and length, then the number, or the string's offset and text.
    {"(?C)a(?C9)b(?C'xy')", 0, 0, R"(
BRA 32
  CALLOUT 4 1 #0
  CHAR a
  CALLOUT 10 1 #9
  CHAR b
  CALLOUT_STR 19 0 @15 'xy'
KET 32
END
)"},
    {"ab", PCRE2_AUTO_CALLOUT, 0, R"(
BRA 25
  CALLOUT 0 1 #255
  CHAR a
  CALLOUT 1 1 #255
  CHAR b
  CALLOUT 2 0 #255
KET 25
END
)"},
    // Conditions: the condition item follows COND; DEFINE is FALSE; a repeated condition is SCOND or wrapped.
    {"(?(1)a|b)()", 0, 0, R"(
BRA 27
  COND 8
    CREF 1
    CHAR a
  ALT 5
    CHAR b
  KET 13
  CBRA 5 #1
  KET 5
KET 27
END
)"},
    {"(?(<n>)a)(?<n>)", 0, 0, R"(
BRA 22
  COND 8
    CREF 1
    CHAR a
  KET 8
  CBRA 5 #1
  KET 5
KET 22
END
)"},
    {"(?(R)a)", 0, 0, R"(
BRA 14
  COND 8
    RREF 65535
    CHAR a
  KET 8
KET 14
END
)"},
    {"(?(R1)a)()", 0, 0, R"(
BRA 22
  COND 8
    RREF 1
    CHAR a
  KET 8
  CBRA 5 #1
  KET 5
KET 22
END
)"},
    {"(?(DEFINE)(?<d>x))", 0, 0, R"(
BRA 20
  COND 14
    FALSE
    CBRA 7 #1
      CHAR x
    KET 7
  KET 14
KET 20
END
)"},
    {"(?(?=a)ab|c)", 0, 0, R"(
BRA 26
  COND 15
    ASSERT 5
      CHAR a
    KET 5
    CHAR a
    CHAR b
  ALT 5
    CHAR c
  KET 20
KET 26
END
)"},
    {"(?(?C1)(?=a)a)", 0, 0, R"(
BRA 25
  COND 19
    CALLOUT 7 3 #1
    ASSERT 5
      CHAR a
    KET 5
    CHAR a
  KET 19
KET 25
END
)"},
    {"(?(VERSION>=10.47)y|n)", 0, 0, R"(
BRA 17
  COND 6
    TRUE
    CHAR y
  ALT 5
    CHAR n
  KET 11
KET 17
END
)"},
    {"(?(VERSION>=10.48)y|n)", 0, 0, R"(
BRA 17
  COND 6
    FALSE
    CHAR y
  ALT 5
    CHAR n
  KET 11
KET 17
END
)"},
    {"(?(VERSION>=10.5)y|n)", 0, 0, R"(
BRA 17
  COND 6
    TRUE
    CHAR y
  ALT 5
    CHAR n
  KET 11
KET 17
END
)"},
    {"(?(1)a)+()", 0, 0, R"(
BRA 22
  SCOND 8
    CREF 1
    CHAR a
  KETRMAX 8
  CBRA 5 #1
  KET 5
KET 22
END
)"},
    {"(?(1)a|b)++()", 0, 0, R"(
BRA 33
  BRAPOS 19
    COND 8
      CREF 1
      CHAR a
    ALT 5
      CHAR b
    KET 13
  KETRPOS 19
  CBRA 5 #1
  KET 5
KET 33
END
)"},
    // Options: a setting lasts to the end of its group (and into later alternatives); extended mode; the
    // word and line wrappers.
    {"(a(?i)b|c)d", 0, 0, R"(
BRA 22
  CBRA 9 #1
    CHAR a
    CHARI b
  ALT 5
    CHARI c
  KET 14
  CHAR d
KET 22
END
)"},
    {"(?i:a)b", 0, 0, R"(
BRA 13
  BRA 5
    CHARI a
  KET 5
  CHAR b
KET 13
END
)"},
    {"a b # comment\n c", PCRE2_EXTENDED, 0, R"(
BRA 9
  CHAR a
  CHAR b
  CHAR c
KET 9
END
)"},
    {"a|b", 0, PCRE2_EXTRA_MATCH_WORD, R"(
BRA 18
  WORD_BOUNDARY
  BRA 5
    CHAR a
  ALT 5
    CHAR b
  KET 10
  WORD_BOUNDARY
KET 18
END
)"},
    {"a|b", 0, PCRE2_EXTRA_MATCH_LINE, R"(
BRA 18
  CIRC
  BRA 5
    CHAR a
  ALT 5
    CHAR b
  KET 10
  DOLL
KET 18
END
)"},
};

TEST(CompiledCode, DumpsOfATableOfPatterns)
{
    for (const CodeCase& c : code_cases) {
        SCOPED_TRACE(c.pattern);
        int error = 0;
        size_t offset = 0;
        pcre2_code* re = drux_test_re_compile(c.pattern, c.options | PCRE2_NO_AUTO_POSSESS, c.extra, &error, &offset);
        ASSERT_NE(re, nullptr) << error << " at " << offset;
        EXPECT_EQ(drux_test_re_dump(re), std::string(c.dump + 1));
        // The block ends exactly after RX_END.
        EXPECT_EQ(((const uint8_t*)re)[re->blocksize - 1], RX_END);
        pcre2_code_free(re);
    }
}

TEST(CompiledCode, LiteralPatternsAreCharactersOnly)
{
    int error = 0;
    size_t offset = 0;
    pcre2_code* re = drux_test_re_compile("a.(", PCRE2_LITERAL | PCRE2_CASELESS, 0, &error, &offset);
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(drux_test_re_dump(re), "BRA 9\n  CHARI a\n  CHARI .\n  CHARI (\nKET 9\nEND\n");
    pcre2_code_free(re);
}

TEST(CompiledCode, HeaderFields)
{
    int error = 0;
    size_t offset = 0;
    pcre2_code* re = drux_test_re_compile("(*LIMIT_MATCH=10)(*LIMIT_DEPTH=7)(*CRLF)(*BSR_ANYCRLF)(*NOTEMPTY)(a)(b)\\2\r",
                                          PCRE2_CASELESS, 0, &error, &offset);
    ASSERT_NE(re, nullptr) << error;
    EXPECT_EQ(re->magic_number, RE_MAGIC_NUMBER);
    EXPECT_EQ(re->limit_match, 10u);
    EXPECT_EQ(re->limit_depth, 7u);
    EXPECT_EQ(re->limit_heap, RE_LIMIT_UNSET);
    EXPECT_EQ(re->newline_convention, PCRE2_NEWLINE_CRLF);
    EXPECT_EQ(re->bsr_convention, PCRE2_BSR_ANYCRLF);
    EXPECT_EQ(re->top_bracket, 2);
    EXPECT_EQ(re->top_backref, 2);
    EXPECT_EQ(re->compile_options, PCRE2_CASELESS);
    EXPECT_EQ(re->flags & (RXF_MODE8 | RXF_NL_SET | RXF_BSR_SET | RXF_NOTEMPTY_SET | RXF_HASCRORLF),
              RXF_MODE8 | RXF_NL_SET | RXF_BSR_SET | RXF_NOTEMPTY_SET | RXF_HASCRORLF);
    EXPECT_EQ(re->optimization_flags, RE_OPTIMIZATION_ALL);
    EXPECT_EQ(re->code_start, (PCRE2_SIZE)RE_CODE_HEADER_SIZE);
    pcre2_code_free(re);

    // The optimisation items clear their bits and set their options;
    // PCRE2_MATCH_INVALID_UTF brings PCRE2_UTF with it.
    re = drux_test_re_compile("(*NO_AUTO_POSSESS)(*NO_START_OPT)a", PCRE2_MATCH_INVALID_UTF, 0, &error, &offset);
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(re->optimization_flags, RE_OPTIMIZATION_DOTSTAR_ANCHOR);
    EXPECT_EQ(re->compile_options, PCRE2_MATCH_INVALID_UTF | PCRE2_UTF);
    EXPECT_EQ(re->overall_options & (PCRE2_NO_AUTO_POSSESS | PCRE2_NO_START_OPTIMIZE | PCRE2_UTF),
              PCRE2_NO_AUTO_POSSESS | PCRE2_NO_START_OPTIMIZE | PCRE2_UTF);
    pcre2_code_free(re);
}

// The name table: entries sorted bytewise (a prefix first), the groups of a
// duplicated name together in the order they appeared, each entry the
// longest name plus three bytes.
TEST(CompiledCode, NameTable)
{
    int error = 0;
    size_t offset = 0;
    pcre2_code* re = drux_test_re_compile("(?<bc>.)(?<b>.)(?<ab>.)(?<b>.)(?<abc>.)", PCRE2_DUPNAMES, 0, &error, &offset);
    ASSERT_NE(re, nullptr) << error;
    ASSERT_EQ(re->name_count, 5);
    ASSERT_EQ(re->name_entry_size, 6);
    struct Entry {
        unsigned group;
        const char* name;
    } expected[] = {{3, "ab"}, {5, "abc"}, {2, "b"}, {4, "b"}, {1, "bc"}};
    const uint8_t* entry = re_name_table(re);
    for (const Entry& e : expected) {
        EXPECT_EQ(re_get_imm2(entry), e.group);
        EXPECT_STREQ((const char*)entry + 2, e.name);
        for (size_t i = 2 + strlen(e.name); i < re->name_entry_size; i++)
            EXPECT_EQ(entry[i], 0);
        entry += re->name_entry_size;
    }
    pcre2_code_free(re);
    // A reference by a duplicated name: the index of its first entry and
    // the number of entries.
    re = drux_test_re_compile("(?<b>.)(?<a>.)(?<b>.)\\k<b>", PCRE2_DUPNAMES, 0, &error, &offset);
    ASSERT_NE(re, nullptr);
    EXPECT_NE(drux_test_re_dump(re).find("DNREF 1 2"), std::string::npos);
    pcre2_code_free(re);
}

}  // namespace

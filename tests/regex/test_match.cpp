// The matcher over a corpus of patterns, subjects and expected results: each
// case runs with an unlimited budget, with 1000 units per call and with 1
// unit per call, and every run must give the expected result, offsets and
// mark, and the same start, left and right offsets.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "regex/re_ucd.h"
#include "tests/support/re_code_builder.h"
#include "tests/support/re_corpus.h"
#include "tests/support/re_match_run.h"

namespace {

const long U = -1;  // an unset offset

// A pattern and subject with the complete result expected from them. The fields depend on one
// another: a positive rc needs 2 * rc offsets, PCRE2_ERROR_PARTIAL needs two, and any other code
// needs an empty list, because check compares just that many.
struct Case {
    const char* name;  // the pattern it stands for
    ReTestPattern pattern;
    std::string subject;
    // These options go to the matcher. Options that belong to the pattern, such as PCRE2_UTF or
    // PCRE2_MATCH_UNSET_BACKREF, are given to P instead.
    uint32_t options;
    // A successful match returns one more than the highest group that was set. For (a)|(b) on "b"
    // that is 3, although group 1 took no part and has the offsets U, U.
    int rc;
    std::vector<long> offsets;  // pairs from group 0
    const char* mark;           // null: none
};

// Each element is one top-level alternative, so a pattern without a top-level bar is a list of
// one, and its parts are joined by re_seq.
ReTestPattern P(std::vector<ReBytes> alternatives, uint32_t options = 0)
{
    return re_test_pattern(std::move(alternatives), options);
}

ReBytes lit(const std::string& s) { return re_lit(s); }
ReBytes op(uint8_t o) { return re_op(o); }

// ---------------------------------------------------------------- patterns used by several cases

ReTestPattern balanced_parens()
{
    // \((?:[^()]|(?R))*\)
    return P({re_seq({lit("("),
                      re_op(RX_BRAZERO),
                      re_group(RX_BRA, {re_class("()", RX_NCLASS), re_recurse(0)}, RX_KETRMAX),
                      lit(")")})});
}

// The pattern calls group 1 as a subroutine, with or without asking for group 2 back. The group
// sits behind a condition that is false, so it is skipped where it stands and runs only through
// the recursion. On "cd" the plain call discards what group 2 captured and returns 1, while the
// call with the list {2} keeps it and returns 3, with group 1 unset and group 2 at 1 to 2.
ReTestPattern capture_list_recursion(bool with_list)
{
    // (?1(2))(?(DEFINE)(c(d))) or (?1)(?(DEFINE)(c(d)))
    ReBytes define = re_group(RX_COND, {re_seq({op(RX_FALSE), re_cap(1, {re_seq({lit("c"), re_cap(2, {lit("d")})})})})});
    return P({re_seq({with_list ? re_recurse(1, {2}) : re_recurse(1), define})});
}

// Shows that an accept inside a recursion ends only the recursion. On "cdy" the called group stops
// after "cd", never asking for the "x", and the outer pattern carries on behind the call and
// matches 0 to 2. Group 2 comes back because the call lists it.
ReTestPattern accept_in_capture_list_recursion()
{
    // The accept leaves the group without reaching its end, so the close item before it has to
    // record the capture first. Its two operand bytes, 0 and 1, name group 1.
    ReBytes group1 = re_cap(1, {re_seq({lit("c"), re_cap(2, {lit("d")}), re_op(RX_CLOSE, {0, 1}), op(RX_ACCEPT), lit("x")})});
    return P({re_seq({re_recurse(1, {2}), re_group(RX_COND, {re_seq({op(RX_FALSE), group1})})})});
}

// The assertion matches again inside the text that group 1 captured, and that text's end counts as
// the end of the subject. On "abc d" the group holds "abc", so the dollar is satisfied at offset 3
// although a space follows there; the space is then taken by the last item, giving 0 to 4. On "abd
// e" no capture ends in "c", so nothing matches.
ReTestPattern scan_substring()
{
    return P({re_seq({re_cap(1, {re_trep(RX_TYPEPLUS, RX_WORDCHAR)}),
                      re_group(RX_ASSERT_SCS, {re_seq({re_cref(1), re_trep(RX_TYPESTAR, RX_ANY), lit("c"), op(RX_DOLL)})}),
                      op(RX_WHITESPACE)})});
}

// The lookbehind may step back one or two characters before it tries its body, and the body must
// end exactly where the step began. For "xac" one character back finds "a", for "abc" two back
// find "ab", and for "xbc" neither "b" nor "xb" will do.
ReTestPattern variable_lookbehind()
{
    // (?<=ab?)c
    return P({re_seq({re_group(RX_ASSERTBACK, {re_seq({re_vreverse(1, 2), lit("a"), re_rep(RX_QUERY, "b")})}),
                      lit("c")})});
}

// The patterns are put together from opcodes by the builder helpers, without compiling any text.
// The name of a case is therefore only a label for failure messages, and nothing checks that it
// agrees with the opcodes beside it: whoever edits one must edit the other. Patterns that go
// through pcre2_compile are covered by the second test below.
std::vector<Case> corpus()
{
    // Offsets count bytes even in UTF mode. The "é" in "café" takes two bytes and so gives 3 to 5,
    // and the two flags, four code points of four bytes each, give 0 to 16. The \w+ case starts at
    // 2 on "éab" because without Unicode properties "é" is not a word character.
    const uint32_t UTF = PCRE2_UTF;
    // The verb cases differ in how much a failure gives up. With "a(*PRUNE)b|ac" on "acab", the
    // failure at 0 skips the second alternative but lets the start advance, so "ab" is found at 2
    // to 4. With (*COMMIT) on "ac" the whole match fails, and with (*THEN) the second alternative
    // is tried and gives 0 to 2. In "aa(*SKIP)c|a." on "aab" the next start is where the verb was
    // passed, offset 2, so the "aa" that the second alternative could have used is lost.
    return {
        // Literals, alternatives, captures.
        {"abc", P({lit("abc")}), "xxabcxx", 0, 1, {2, 5}, nullptr},
        {"cat|dog", P({lit("cat"), lit("dog")}), "hotdog", 0, 1, {3, 6}, nullptr},
        {"(a|b)+", P({re_cap(1, {lit("a"), lit("b")}, RX_KETRMAX)}), "xabba", 0, 2, {1, 5, 4, 5}, nullptr},
        {"(a)|(b)", P({re_cap(1, {lit("a")}), re_cap(2, {lit("b")})}), "b", 0, 3, {0, 1, U, U, 0, 1}, nullptr},
        {"abc no match", P({lit("abc")}), "abd", 0, PCRE2_ERROR_NOMATCH, {}, nullptr},

        // Repeats of characters: greedy, lazy, possessive, counted.
        {"a*b", P({re_seq({re_rep(RX_STAR, "a"), lit("b")})}), "xaaab", 0, 1, {1, 5}, nullptr},
        {"<.*>", P({re_seq({lit("<"), re_trep(RX_TYPESTAR, RX_ANY), lit(">")})}), "<a><b>", 0, 1, {0, 6},
         nullptr},
        {"<.*?>", P({re_seq({lit("<"), re_trep(RX_TYPEMINSTAR, RX_ANY), lit(">")})}), "<a><b>", 0, 1, {0, 3},
         nullptr},
        {"a*+a", P({re_seq({re_rep(RX_POSSTAR, "a"), lit("a")})}), "aaa", 0, PCRE2_ERROR_NOMATCH, {}, nullptr},
        {"a{2,3}", P({re_seq({re_rep(RX_EXACT, "a", 2), re_rep(RX_UPTO, "a", 1)})}), "aaaa", 0, 1, {0, 3},
         nullptr},
        {"a{2,3}?", P({re_seq({re_rep(RX_EXACT, "a", 2), re_rep(RX_MINUPTO, "a", 1)})}), "aaaa", 0, 1, {0, 2},
         nullptr},
        {"(?i)a*b", P({re_seq({re_rep(RX_STARI, "a"), lit("b")})}), "xAaAb", 0, 1, {1, 5}, nullptr},
        {"[^x]+", P({re_rep(RX_NOTPLUS, "x")}), "xxabx", 0, 1, {2, 4}, nullptr},
        {"(?i)[^x]+", P({re_rep(RX_NOTPLUSI, "x")}), "XxabX", 0, 1, {2, 4}, nullptr},
        {"a?+a", P({re_seq({re_rep(RX_POSQUERY, "a"), lit("a")})}), "a", 0, PCRE2_ERROR_NOMATCH, {}, nullptr},

        // Classes and types.
        {"[a-c]+", P({re_seq({re_class("a-c"), re_crep(RX_CRPLUS)})}), "xxcabz", 0, 1, {2, 5}, nullptr},
        {"[^a]{2,3}", P({re_seq({re_class("a", RX_NCLASS), re_crep(RX_CRRANGE, 2, 3)})}), "aabcda", 0, 1, {2, 5},
         nullptr},
        {"[ab]{2,}?b", P({re_seq({re_class("ab"), re_crep(RX_CRMINRANGE, 2, 0), lit("b")})}), "aabab", 0, 1,
         {0, 3}, nullptr},
        {"\\d+", P({re_trep(RX_TYPEPLUS, RX_DIGIT)}), "ab123c", 0, 1, {2, 5}, nullptr},
        {"\\w+\\s\\w+", P({re_seq({re_trep(RX_TYPEPLUS, RX_WORDCHAR), op(RX_WHITESPACE),
                                    re_trep(RX_TYPEPLUS, RX_WORDCHAR)})}),
         "  hi there", 0, 1, {2, 10}, nullptr},
        {"a.c", P({re_seq({lit("a"), op(RX_ANY), lit("c")})}), "a\nc abc", 0, 1, {4, 7}, nullptr},
        {"(?s)a.c", P({re_seq({lit("a"), op(RX_ALLANY), lit("c")})}), "a\nc", 0, 1, {0, 3}, nullptr},
        {"a\\Rb", P({re_seq({lit("a"), op(RX_ANYNL), lit("b")})}), "a\r\nb", 0, 1, {0, 4}, nullptr},
        {"\\R+x", P({re_seq({re_trep(RX_TYPEPLUS, RX_ANYNL), lit("x")})}), "\r\n\nx", 0, 1, {0, 4}, nullptr},
        {"a\\h+\\vb", P({re_seq({lit("a"), re_trep(RX_TYPEPLUS, RX_HSPACE), op(RX_VSPACE), lit("b")})}),
         "a \t\nb", 0, 1, {0, 5}, nullptr},
        {"\\D\\S\\W", P({re_seq({op(RX_NOT_DIGIT), op(RX_NOT_WHITESPACE), op(RX_NOT_WORDCHAR)})}), "1ab!", 0, 1,
         {1, 4}, nullptr},

        // Case-insensitive literals.
        {"(?i)AbC", P({re_lit("AbC", RX_CHARI)}), "xaBcx", 0, 1, {1, 4}, nullptr},

        // Back references.
        {"(a+)b\\1", P({re_seq({re_cap(1, {re_rep(RX_PLUS, "a")}), lit("b"), re_ref(1)})}), "aaabaa", 0, 2,
         {1, 6, 1, 3}, nullptr},
        {"(a)\\1 caseless", P({re_seq({re_cap(1, {lit("a")}), re_ref(1, RX_REFI)})}), "aA", 0, 2, {0, 2, 0, 1},
         nullptr},
        {"(?:(a)|b)\\1", P({re_seq({re_group(RX_BRA, {re_cap(1, {lit("a")}), lit("b")}), re_ref(1)})}), "b", 0,
         PCRE2_ERROR_NOMATCH, {}, nullptr},
        {"(?:(a)|b)\\1 unset allowed",
         P({re_seq({re_group(RX_BRA, {re_cap(1, {lit("a")}), lit("b")}), re_ref(1)})}, PCRE2_MATCH_UNSET_BACKREF),
         "b", 0, 1, {0, 1}, nullptr},
        {"(ab)\\1{2}", P({re_seq({re_cap(1, {lit("ab")}), re_ref(1), re_crep(RX_CRRANGE, 2, 2)})}), "xababab", 0, 2,
         {1, 7, 1, 3}, nullptr},
        {"(a)\\1*?b", P({re_seq({re_cap(1, {lit("a")}), re_ref(1), re_crep(RX_CRMINSTAR), lit("b")})}), "aaab", 0,
         2, {0, 4, 0, 1}, nullptr},
        {"(a)\\1*a", P({re_seq({re_cap(1, {lit("a")}), re_ref(1), re_crep(RX_CRSTAR), lit("a")})}), "aaaa", 0, 2,
         {0, 4, 0, 1}, nullptr},
        {"(?i)(a)\\1*+a", P({re_seq({re_cap(1, {lit("a")}), re_ref(1, RX_REFI), re_crep(RX_CRPOSSTAR), lit("a")})}),
         "aAA", 0, PCRE2_ERROR_NOMATCH, {}, nullptr},

        {"(K)\\1 caseless, Kelvin sign", P({re_seq({re_cap(1, {lit("K")}), re_ref(1, RX_REFI)})}, PCRE2_UTF),
         "K\xE2\x84\xAA", 0, 2, {0, 4, 0, 1}, nullptr},
        {"(K)\\1 caseless restricted, Kelvin sign",
         P({re_seq({re_cap(1, {lit("K")}), re_ref(1, RX_REFI, RX_REFI_CASELESS_RESTRICT)})}, PCRE2_UTF),
         "K\xE2\x84\xAA", 0, PCRE2_ERROR_NOMATCH, {}, nullptr},
        {"(I)\\1 Turkish, dotless i", P({re_seq({re_cap(1, {lit("I")}), re_ref(1, RX_REFI, RX_REFI_TURKISH_CASING)})},
                                         PCRE2_UTF),
         "I\xC4\xB1", 0, 2, {0, 3, 0, 1}, nullptr},
        {"(I)\\1 Turkish, i", P({re_seq({re_cap(1, {lit("I")}), re_ref(1, RX_REFI, RX_REFI_TURKISH_CASING)})},
                                 PCRE2_UTF),
         "Ii", 0, PCRE2_ERROR_NOMATCH, {}, nullptr},

        // Anchors and boundaries.
        {"^abc", P({re_seq({op(RX_CIRC), lit("abc")})}), "xabc", 0, PCRE2_ERROR_NOMATCH, {}, nullptr},
        {"^abc NOTBOL", P({re_seq({op(RX_CIRC), lit("abc")})}), "abc", PCRE2_NOTBOL, PCRE2_ERROR_NOMATCH, {},
         nullptr},
        {"abc$", P({re_seq({lit("abc"), op(RX_DOLL)})}), "abc\n", 0, 1, {0, 3}, nullptr},
        {"abc$ NOTEOL", P({re_seq({lit("abc"), op(RX_DOLL)})}), "abc", PCRE2_NOTEOL, PCRE2_ERROR_NOMATCH, {},
         nullptr},
        {"(?m)^b", P({re_seq({op(RX_CIRCM), lit("b")})}), "a\nb", 0, 1, {2, 3}, nullptr},
        {"(?m)a$", P({re_seq({lit("a"), op(RX_DOLLM)})}), "ba\nb", 0, 1, {1, 2}, nullptr},
        {"\\bfoo\\b", P({re_seq({op(RX_WORD_BOUNDARY), lit("foo"), op(RX_WORD_BOUNDARY)})}), "afoo foo", 0, 1,
         {5, 8}, nullptr},
        {"\\Bfoo", P({re_seq({op(RX_NOT_WORD_BOUNDARY), lit("foo")})}), "foo afoo", 0, 1, {5, 8}, nullptr},
        {"\\Aab\\z", P({re_seq({op(RX_SOD), lit("ab"), op(RX_EOD)})}), "ab\n", 0, PCRE2_ERROR_NOMATCH, {},
         nullptr},
        {"ab\\Z", P({re_seq({lit("ab"), op(RX_EODN)})}), "ab\n", 0, 1, {0, 2}, nullptr},
        {"\\Gb", P({re_seq({op(RX_SOM), lit("b")})}), "ab", 0, PCRE2_ERROR_NOMATCH, {}, nullptr},

        // Lookaround.
        {"a(?=b)", P({re_seq({lit("a"), re_group(RX_ASSERT, {lit("b")})})}), "acab", 0, 1, {2, 3}, nullptr},
        {"a(?!b)", P({re_seq({lit("a"), re_group(RX_ASSERT_NOT, {lit("b")})})}), "abac", 0, 1, {2, 3}, nullptr},
        {"(?<=a)b", P({re_seq({re_group(RX_ASSERTBACK, {re_seq({re_reverse(1), lit("a")})}), lit("b")})}), "cbab",
         0, 1, {3, 4}, nullptr},
        {"(?<!a)b", P({re_seq({re_group(RX_ASSERTBACK_NOT, {re_seq({re_reverse(1), lit("a")})}), lit("b")})}),
         "abcb", 0, 1, {3, 4}, nullptr},
        {"(?<=ab?)c after a", variable_lookbehind(), "xac", 0, 1, {2, 3}, nullptr},
        {"(?<=ab?)c after ab", variable_lookbehind(), "abc", 0, 1, {2, 3}, nullptr},
        {"(?<=ab?)c after b", variable_lookbehind(), "xbc", 0, PCRE2_ERROR_NOMATCH, {}, nullptr},
        {"(?=(a))a", P({re_seq({re_group(RX_ASSERT, {re_cap(1, {lit("a")})}), lit("a")})}), "a", 0, 2, {0, 1, 0, 1},
         nullptr},
        {"(*napla:a+)(a+)b", P({re_seq({re_group(RX_ASSERT_NA, {re_rep(RX_PLUS, "a")}),
                                         re_cap(1, {re_rep(RX_PLUS, "a")}), lit("b")})}),
         "aab", 0, 2, {0, 3, 0, 2}, nullptr},

        {"(\\w+)(*scan_substring:(1).*c$)\\s", scan_substring(), "abc d", 0, 2, {0, 4, 0, 3}, nullptr},
        {"(\\w+)(*scan_substring:(1).*c$)\\s no c", scan_substring(), "abd e", 0, PCRE2_ERROR_NOMATCH, {}, nullptr},

        // Atomic groups and \K.
        {"(?>a+)b", P({re_seq({re_group(RX_ONCE, {re_rep(RX_PLUS, "a")}), lit("b")})}), "aaab", 0, 1, {0, 4},
         nullptr},
        {"(?>a+)ab", P({re_seq({re_group(RX_ONCE, {re_rep(RX_PLUS, "a")}), lit("ab")})}), "aaab", 0,
         PCRE2_ERROR_NOMATCH, {}, nullptr},
        {"(?>a|ab)c", P({re_seq({re_group(RX_ONCE, {lit("a"), lit("ab")}), lit("c")})}), "abc", 0,
         PCRE2_ERROR_NOMATCH, {}, nullptr},
        {"ab\\Kc", P({re_seq({lit("ab"), op(RX_SET_SOM), lit("c")})}), "abc", 0, 1, {2, 3}, nullptr},

        // Marks and verbs.
        {"(*MARK:A)x|(*MARK:B)y", P({re_seq({re_named(RX_MARK, "A"), lit("x")}), re_seq({re_named(RX_MARK, "B"), lit("y")})}),
         "y", 0, 1, {0, 1}, "B"},
        {"(*MARK:A)x no match", P({re_seq({re_named(RX_MARK, "A"), lit("x")})}), "z", 0, PCRE2_ERROR_NOMATCH, {},
         "A"},
        {"a(*COMMIT)b|ac", P({re_seq({lit("a"), op(RX_COMMIT), lit("b")}), lit("ac")}), "ac", 0,
         PCRE2_ERROR_NOMATCH, {}, nullptr},
        {"(*COMMIT)abc", P({re_seq({op(RX_COMMIT), lit("abc")})}), "xabc", 0, PCRE2_ERROR_NOMATCH, {}, nullptr},
        {"a(*PRUNE)b|ac", P({re_seq({lit("a"), op(RX_PRUNE), lit("b")}), lit("ac")}), "acab", 0, 1, {2, 4},
         nullptr},
        {"aa(*SKIP)c|a.", P({re_seq({lit("aa"), op(RX_SKIP), lit("c")}), re_seq({lit("a"), op(RX_ANY)})}), "aab", 0,
         PCRE2_ERROR_NOMATCH, {}, nullptr},
        {"x(*SKIP:Y)z|xw", P({re_seq({lit("x"), re_named(RX_SKIP_ARG, "Y"), lit("z")}), lit("xw")}), "xw", 0, 1,
         {0, 2}, nullptr},
        {"a(*MARK:Y)a+(*SKIP:Y)b|aa.",
         P({re_seq({lit("a"), re_named(RX_MARK, "Y"), re_rep(RX_PLUS, "a"), re_named(RX_SKIP_ARG, "Y"), lit("b")}),
            re_seq({lit("aa"), op(RX_ANY)})}),
         "aaaac", 0, PCRE2_ERROR_NOMATCH, {}, "Y"},
        {"a(*THEN)b|ac", P({re_seq({lit("a"), op(RX_THEN), lit("b")}), lit("ac")}), "ac", 0, 1, {0, 2}, nullptr},
        {"(?:a(*THEN)b|a)c", P({re_seq({re_group(RX_BRA, {re_seq({lit("a"), op(RX_THEN), lit("b")}), lit("a")}),
                                         lit("c")})}),
         "ac", 0, 1, {0, 2}, nullptr},
        {"a(*PRUNE:P)b|ac", P({re_seq({lit("a"), re_named(RX_PRUNE_ARG, "P"), lit("b")}), lit("ac")}), "ac", 0,
         PCRE2_ERROR_NOMATCH, {}, "P"},
        {"a(*ACCEPT)b", P({re_seq({lit("a"), op(RX_ACCEPT), lit("b")})}), "ac", 0, 1, {0, 1}, nullptr},
        {"(a(*ACCEPT)b)c", P({re_seq({re_cap(1, {re_seq({lit("a"), re_op(RX_CLOSE, {0, 1}), op(RX_ACCEPT), lit("b")})}),
                                       lit("c")})}),
         "ax", 0, 2, {0, 1, 0, 1}, nullptr},
        {"a(*FAIL)|b", P({re_seq({lit("a"), op(RX_FAIL)}), lit("b")}), "ab", 0, 1, {1, 2}, nullptr},

        // Recursion.
        {"\\((?:[^()]|(?R))*\\)", balanced_parens(), "x(a(b)c)", 0, 1, {1, 8}, nullptr},
        {"\\((?:[^()]|(?R))*\\) unbalanced", balanced_parens(), "((a)", 0, 1, {1, 4}, nullptr},
        {"^(a|b(?1)c)$", P({re_seq({op(RX_CIRC), re_cap(1, {lit("a"), re_seq({lit("b"), re_recurse(1), lit("c")})}),
                                     op(RX_DOLL)})}),
         "bbacc", 0, 2, {0, 5, 0, 5}, nullptr},
        {"(?1(2))(?(DEFINE)(c(d)))", capture_list_recursion(true), "cd", 0, 3, {0, 2, U, U, 1, 2}, nullptr},
        {"(?1)(?(DEFINE)(c(d)))", capture_list_recursion(false), "cd", 0, 1, {0, 2}, nullptr},
        {"(?1(2))(?(DEFINE)(c(d)(*ACCEPT)x))", accept_in_capture_list_recursion(), "cdy", 0, 3, {0, 2, U, U, 1, 2},
         nullptr},

        // Conditions.
        {"(a)?(?(1)b|c) ab", P({re_seq({op(RX_BRAZERO), re_cap(1, {lit("a")}),
                                         re_group(RX_COND, {re_seq({re_cref(1), lit("b")}), lit("c")})})}),
         "ab", 0, 2, {0, 2, 0, 1}, nullptr},
        {"(a)?(?(1)b|c) c", P({re_seq({op(RX_BRAZERO), re_cap(1, {lit("a")}),
                                        re_group(RX_COND, {re_seq({re_cref(1), lit("b")}), lit("c")})})}),
         "c", 0, 1, {0, 1}, nullptr},
        {"(?(?=a)ab|cd)", P({re_group(RX_COND, {re_seq({re_group(RX_ASSERT, {lit("a")}), lit("ab")}), lit("cd")})}),
         "xcd", 0, 1, {1, 3}, nullptr},
        {"(?(?!a)cd|ab)", P({re_group(RX_COND, {re_seq({re_group(RX_ASSERT_NOT, {lit("a")}), lit("cd")}), lit("ab")})}),
         "xab", 0, 1, {1, 3}, nullptr},

        // Repeated groups.
        {"(?:ab)++c", P({re_seq({re_group(RX_BRAPOS, {lit("ab")}, RX_KETRPOS), lit("c")})}), "ababc", 0, 1, {0, 5},
         nullptr},
        {"(?:ab|a)++b", P({re_seq({re_group(RX_BRAPOS, {lit("ab"), lit("a")}, RX_KETRPOS), lit("b")})}), "ab", 0,
         PCRE2_ERROR_NOMATCH, {}, nullptr},
        {"(a)*+b", P({re_seq({op(RX_BRAPOSZERO), re_cap(1, {lit("a")}, RX_KETRPOS, RX_CBRAPOS), lit("b")})}), "aab",
         0, 2, {0, 3, 1, 2}, nullptr},
        {"(?:ab)*?c", P({re_seq({op(RX_BRAMINZERO), re_group(RX_BRA, {lit("ab")}, RX_KETRMIN), lit("c")})}), "ababc",
         0, 1, {0, 5}, nullptr},
        {"(ab)?c", P({re_seq({op(RX_BRAZERO), re_cap(1, {lit("ab")}), lit("c")})}), "abc", 0, 2, {0, 3, 0, 2},
         nullptr},
        {"(?:a|)*b", P({re_seq({op(RX_BRAZERO), re_group(RX_SBRA, {lit("a"), {}}, RX_KETRMAX), lit("b")})}), "aab",
         0, 1, {0, 3}, nullptr},
        {"(a){0}b", P({re_seq({op(RX_SKIPZERO), re_cap(1, {lit("a")}), lit("b")})}), "ab", 0, 1, {1, 2}, nullptr},

        // UTF-8.
        {"é", P({lit("é")}, UTF), "café", 0, 1, {3, 5}, nullptr},
        {"a.b UTF", P({re_seq({lit("a"), op(RX_ANY), lit("b")})}, UTF), "aéb", 0, 1, {0, 4}, nullptr},
        {"\\X", P({op(RX_EXTUNI)}, UTF), "e\xCC\x81x", 0, 1, {0, 3}, nullptr},
        {"\\X+ flags", P({re_trep(RX_TYPEPLUS, RX_EXTUNI)}, UTF),
         "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 0, 1, {0, 16}, nullptr},
        {"\\X{2} flags", P({re_trep(RX_TYPEEXACT, RX_EXTUNI, 2)}, UTF),
         "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 0, 1, {0, 16}, nullptr},
        {"\\X*x backs off", P({re_seq({re_trep(RX_TYPESTAR, RX_EXTUNI), lit("x")})}, UTF), "ae\xCC\x81x", 0, 1,
         {0, 5}, nullptr},
        {"\\p{L}+", P({re_trep(RX_TYPEPLUS, RX_PROP, 0, RXPT_GC, RE_GC_L)}, UTF), "1éa2", 0, 1, {1, 4}, nullptr},
        {"(?i)É", P({re_lit("É", RX_CHARI)}, UTF), "xé", 0, 1, {1, 3}, nullptr},
        {"(?i)é+", P({re_rep(RX_PLUSI, "é")}, UTF), "ÉéÉx", 0, 1, {0, 6}, nullptr},
        {"[^é]+ UTF", P({re_rep(RX_NOTPLUS, "é")}, UTF), "éaβé", 0, 1, {2, 5}, nullptr},
        {"\\w+ UTF", P({re_trep(RX_TYPEPLUS, RX_WORDCHAR)}, UTF), "éab", 0, 1, {2, 4}, nullptr},
        {".+ UTF", P({re_trep(RX_TYPEPLUS, RX_ANY)}, UTF), "aéβ\nx", 0, 1, {0, 5}, nullptr},
        {"(?<=é)x UTF", P({re_seq({re_group(RX_ASSERTBACK, {re_seq({re_reverse(1), lit("é")})}), lit("x")})}, UTF),
         "éx", 0, 1, {2, 3}, nullptr},

        // Invalid UTF-8 allowed: fragments between the bad bytes, which
        // nothing looks back into.
        {"(?m)^x after stray continuation bytes", P({re_seq({op(RX_CIRCM), lit("x")})}, PCRE2_MATCH_INVALID_UTF),
         "\x80\x80x", 0, PCRE2_ERROR_NOMATCH, {}, nullptr},
        {"\\bx after stray continuation bytes", P({re_seq({op(RX_WORD_BOUNDARY), lit("x")})}, PCRE2_MATCH_INVALID_UTF),
         "\x80\x80x", 0, 1, {2, 3}, nullptr},
        {"(?<=.)x after stray continuation bytes",
         P({re_seq({re_group(RX_ASSERTBACK, {re_seq({re_reverse(1), op(RX_ANY)})}), lit("x")})}, PCRE2_MATCH_INVALID_UTF),
         "\x80\x80x", 0, PCRE2_ERROR_NOMATCH, {}, nullptr},

        // Partial matching.
        {"abc soft partial", P({lit("abc")}), "xab", PCRE2_PARTIAL_SOFT, PCRE2_ERROR_PARTIAL, {1, 3}, nullptr},
        {"abc hard partial", P({lit("abc")}), "xab", PCRE2_PARTIAL_HARD, PCRE2_ERROR_PARTIAL, {1, 3}, nullptr},
        {"abc|ab soft", P({lit("abc"), lit("ab")}), "ab", PCRE2_PARTIAL_SOFT, 1, {0, 2}, nullptr},
        {"abc|ab hard", P({lit("abc"), lit("ab")}), "ab", PCRE2_PARTIAL_HARD, PCRE2_ERROR_PARTIAL, {0, 2}, nullptr},
        {"a+ hard", P({re_rep(RX_PLUS, "a")}), "aa", PCRE2_PARTIAL_HARD, PCRE2_ERROR_PARTIAL, {0, 2}, nullptr},
        {"a+ soft", P({re_rep(RX_PLUS, "a")}), "aa", PCRE2_PARTIAL_SOFT, 1, {0, 2}, nullptr},

        // Match options.
        {"a* NOTEMPTY", P({re_rep(RX_STAR, "a")}), "bbb", PCRE2_NOTEMPTY, PCRE2_ERROR_NOMATCH, {}, nullptr},
        {"a*", P({re_rep(RX_STAR, "a")}), "bbb", 0, 1, {0, 0}, nullptr},
        {"a* NOTEMPTY_ATSTART", P({re_rep(RX_STAR, "a")}), "baa", PCRE2_NOTEMPTY_ATSTART, 1, {1, 3}, nullptr},
        {"a ENDANCHORED", P({lit("a")}), "ab", PCRE2_ENDANCHORED, PCRE2_ERROR_NOMATCH, {}, nullptr},
        {"b ENDANCHORED", P({lit("b")}), "ab", PCRE2_ENDANCHORED, 1, {1, 2}, nullptr},
        {"b ANCHORED", P({lit("b")}), "ab", PCRE2_ANCHORED, PCRE2_ERROR_NOMATCH, {}, nullptr},
    };
}

// Turns the first pairs of a result into the form used by the cases: a vector of 0, 1,
// PCRE2_UNSET, PCRE2_UNSET, 0, 1 with three pairs becomes 0, 1, -1, -1, 0, 1.
std::vector<long> offsets_of(const ReRunOutcome& o, size_t pairs)
{
    std::vector<long> v;
    // The second condition keeps the loop inside a vector shorter than expected. The result is
    // then short as well, and the comparison in check fails instead of reading past the end.
    for (size_t i = 0; i < 2 * pairs && i < o.ovector.size(); i++)
        v.push_back(o.ovector[i] == PCRE2_UNSET ? U : (long)o.ovector[i]);
    return v;
}

// Runs a case at every budget and checks it against the expectation.
void check(const char* name, const pcre2_code* re, const std::string& subject, uint32_t options, int rc,
           const std::vector<long>& offsets, const char* mark, pcre2_match_context* context = nullptr)
{
    // This run is the reference for all that follow. It is compared with the expected values, and
    // the budgeted runs are then compared with it, so a wrong expectation is reported here and not
    // once for every budget.
    ReRunOutcome unlimited = re_run_budgeted(re, subject, 0, options, INT_MAX, context);
    EXPECT_EQ(rc, unlimited.rc) << name;
    // The reference has to come from a single uninterrupted call; otherwise an error in suspending
    // and resuming could affect both sides of the later comparisons.
    EXPECT_EQ(0, unlimited.yields) << name;
    // The count comes from the expected code, not from the one returned. A partial match fills one
    // pair, from its start to the end of the subject, as with 1 to 3 for "abc" on "xab". For other
    // errors no pairs are compared, so the expected list must be empty.
    size_t pairs = rc > 0 ? (size_t)rc : rc == PCRE2_ERROR_PARTIAL ? 1 : 0;
    EXPECT_EQ(offsets, offsets_of(unlimited, pairs)) << name;
    // A mark is checked whatever the return code, because a failed match can report one too:
    // (*MARK:A)x on "z" finds nothing and still gives "A". A null expectation demands that no mark
    // is set.
    if (mark == nullptr) {
        EXPECT_FALSE(unlimited.has_mark) << name << ": " << unlimited.mark;
    } else {
        EXPECT_EQ(mark, unlimited.mark) << name;
    }
    // The smaller the budget, the more places at which the matcher has to save its state and take
    // it up again; with 1 it stops as often as it can. A value that is not carried over a
    // suspension shows up as a difference from the reference.
    for (int budget : {1000, 10, 1}) {
        ReRunOutcome budgeted = re_run_budgeted(re, subject, 0, options, budget, context);
        // Receives a description of what differs, which makes the failure message useful.
        std::string difference;
        EXPECT_TRUE(re_same_outcome(unlimited, budgeted, &difference))
            << name << " with budget " << budget << ":\n" << difference;
        // Work of more than one unit cannot be finished in one call with a budget of 1. Without
        // this check a matcher that ignored its budget would pass all the comparisons, since every
        // run would be the same. Cases with at most one unit are left out because they may finish
        // without yielding.
        if (budget == 1 && unlimited.units > 1) {
            EXPECT_GT(budgeted.yields, 0) << name;
        }
        // Yielding does not repeat or skip work.
        EXPECT_EQ(unlimited.units, budgeted.units) << name << " with budget " << budget;
    }
}

TEST(Match, CorpusAtEveryBudget)
{
    // The list is a temporary, but the loop keeps it alive until it ends, so the reference to each
    // case stays valid.
    for (const Case& c : corpus()) {
        // The pattern is built once and shared by all the runs of its case, so a match must leave
        // the compiled code as it found it.
        pcre2_code* re = re_build_pattern(c.pattern);
        check(c.name, re, c.subject, c.options, c.rc, c.offsets, c.mark);
        // Reached even when a case fails, because check uses only expectations that let the test
        // go on. An assertion that returned early would still come back here, but would skip the
        // remaining budgets.
        pcre2_code_free(re);
    }
}

// ---------------------------------------------------------------- compiled patterns

TEST(Match, CompiledCorpusAtEveryBudget)
{
    // Sends the second corpus through pcre2_compile and then through the same checks as the
    // hand-built one. A case that fails only here draws attention to the code the compiler
    // produces.
    for (const ReCompiledCase& c : re_compiled_corpus()) {
        // A new context for each case keeps the extra options of one pattern from reaching the
        // next.
        pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
        pcre2_set_compile_extra_options(cc, c.extra_options);
        // Both outputs are read only when compilation has failed, to tell where the pattern was
        // refused.
        int error;
        PCRE2_SIZE error_offset;
        // The pattern's length is found from its terminator, so a pattern in this corpus cannot
        // contain a null byte.
        pcre2_code* re = pcre2_compile((PCRE2_SPTR)c.pattern, PCRE2_ZERO_TERMINATED, c.compile_options, &error,
                                       &error_offset, cc);
        // Freed before the result is looked at, so that the failure path below needs no cleanup of
        // its own. The compiled code does not depend on the context once it has been made.
        pcre2_compile_context_free(cc);
        // A pattern that does not compile is recorded as a failure and passed over, so the rest of
        // the corpus still runs and the null pointer never reaches check.
        if (re == nullptr) {
            ADD_FAILURE() << c.pattern << ": compile error " << error << " at " << error_offset;
            continue;
        }
        // Kept in a local variable because check receives only the character pointer, which must
        // stay valid through all the runs. The subject is included so that cases sharing a pattern
        // can be told apart in a failure message.
        std::string name = std::string(c.pattern) + " on " + c.subject;
        check(name.c_str(), re, c.subject, c.options, c.rc, c.offsets, c.mark);
        pcre2_code_free(re);
    }
}

}  // namespace

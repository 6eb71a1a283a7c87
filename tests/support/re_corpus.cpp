/*
 * Supplies a table of regular-expression cases, each pairing a pattern, options and subject with
 * the exact result expected: return code, offsets and mark. Nothing is compiled or matched here; a
 * caller compiles the pattern, runs it on the subject and compares. The rows are grouped by
 * feature, from plain items and repeats through back references, verbs, lookaround and recursion
 * to options. No row depends on another, and each call builds a new vector, so callers share no
 * state.
 */
#include "tests/support/re_corpus.h"

namespace {
// Fills both places of a group that took no part in the match while a later group did. In the (?J)
// row group 1 is unset and group 2 matched, giving {0, 2, U, U, 0, 1} and a return code of 3.
const long U = -1;  // an unset offset
}  // namespace

// A positive rc is one more than the highest group that was set, so unset groups at the end have
// no pairs: "dog(sbody)?" with a soft partial match expects 1 and only {0, 3}. A failed match has
// no offsets, but a partial one gives the pair of the partly matched text.
std::vector<ReCompiledCase> re_compiled_corpus()
{
    // Offsets count bytes even under this option. In the "stra\x{df}e" row the match starts after
    // the 8 bytes of "STRASSE " and runs to 15, as the sharp s takes two bytes.
    const uint32_t UTF = PCRE2_UTF;
    const uint32_t I = PCRE2_CASELESS;
    // Compile options stand before the subject and match options after it; both are plain
    // integers, so swapping them would still compile. The last field may be left out and is then
    // 0. Some subjects are split into two literals because a hex escape would otherwise take in a
    // following letter such as b, c or e.
    return {
        // Items and repeats.
        {"a(bc|b)c", 0, "xabcc", 0, 2, {1, 5, 2, 4}, nullptr},
        {"(a|ab)(c|bcd)(d*)", 0, "abcd", 0, 4, {0, 4, 0, 1, 1, 4, 4, 4}, nullptr},
        {"^(\\w+)\\s+(\\w+)$", 0, "hello world", 0, 3, {0, 11, 0, 5, 6, 11}, nullptr},
        {"\\d{2,4}?5", 0, "x123456", 0, 1, {1, 6}, nullptr},
        {"[[:alpha:]]+[[:digit:]]*", 0, "..abc123.", 0, 1, {2, 8}, nullptr},
        {"(?i)[^k]+", UTF, "ab\xE2\x84\xAA" "c", 0, 1, {0, 2}, nullptr},
        {"\\p{Greek}+", UTF, "x\xCE\xB1\xCE\xB2y", 0, 1, {1, 5}, nullptr},
        {"[\\x{100}-\\x{200}\\x{300}\\x{400}\\x{500}\\x{600}\\x{700}\\x{800}]+", UTF, "a\xC4\x80\xE0\xA0\x80" "b", 0, 1,
         {1, 6}, nullptr},
        {"(?[ [a-z] - [aeiou] ])+", 0, "aeixyzu", 0, 1, {3, 6}, nullptr},
        {"a\\X+?b", UTF, "ae\xCC\x81" "b", 0, 1, {0, 5}, nullptr},
        {"(*UCP)\\w+", UTF, "..\xC3\xA9t\xC3\xA9..", 0, 1, {2, 7}, nullptr},
        {"(?i)stra\\x{df}e", UTF, "STRASSE Stra\xC3\x9F" "e", 0, 1, {8, 15}, nullptr},

        // Back references.
        {"(?:(a)|b)\\1", 0, "b", 0, PCRE2_ERROR_NOMATCH, {}, nullptr},
        {"(?:(a)|b)\\1", PCRE2_MATCH_UNSET_BACKREF, "b", 0, 1, {0, 1}, nullptr},
        {"(?i)(K)\\1", UTF, "K\xE2\x84\xAA", 0, 2, {0, 4, 0, 1}, nullptr},
        {"(?i)(K)\\1", UTF, "K\xE2\x84\xAA", 0, PCRE2_ERROR_NOMATCH, {}, nullptr, PCRE2_EXTRA_CASELESS_RESTRICT},
        {"(?<n>a|b)\\k<n>+", 0, "abbb", 0, 2, {1, 4, 1, 2}, nullptr},
        {"(?J)(?<n>a)|(?<n>b)\\k<n>", 0, "bb", 0, 3, {0, 2, U, U, 0, 1}, nullptr},
        {"(a)(?1)(?2)?(b)", 0, "aabb", 0, 3, {0, 4, 0, 1, 3, 4}, nullptr},

        // Verbs and marks.
        {"x(*SKIP:Y)z|xw", 0, "xw", 0, 1, {0, 2}, nullptr},
        {"a+(*COMMIT)b", 0, "aaac aab", 0, PCRE2_ERROR_NOMATCH, {}, nullptr},
        {"(*MARK:A)a(*MARK:B)b|c", 0, "abc", 0, 1, {0, 2}, "B"},
        {"(*:A)x|(*:B)y", 0, "z", 0, PCRE2_ERROR_NOMATCH, {}, "B"},
        {"a(*THEN)b|a(*THEN)c|ad", 0, "ad", 0, 1, {0, 2}, nullptr},
        {"^.*?(?(?=a)a|b(*THEN)c)", 0, "ba", 0, PCRE2_ERROR_NOMATCH, {}, nullptr},  // no alternatives for (*THEN)
        {"a(*ACCEPT)b|c", 0, "ac", 0, 1, {0, 1}, nullptr},
        {"(a(*ACCEPT)b)c|d", 0, "ax", 0, 2, {0, 1, 0, 1}, nullptr},
        {"(?=a(*ACCEPT)b)ac", 0, "ac", 0, 1, {0, 2}, nullptr},

        // Lookaround, atomic, \K.
        {"(?<=\\d{3})(?<!999)foo", 0, "999foo123foo", 0, 1, {9, 12}, nullptr},
        {"(?<=ab|xyz)c", 0, "xyzc", 0, 1, {3, 4}, nullptr},
        {"(?<=a{1,3})b", 0, "xaab", 0, 1, {3, 4}, nullptr},
        {"(?<=\\b\\w{1,3})x", 0, "ab x abcx", 0, 1, {8, 9}, nullptr},
        {"(?<=\\b\\w{1,3})x", 0, "abx", 0, 1, {2, 3}, nullptr},
        {"(*napla:(a+))(a+)b\\1", 0, "aabaa", 0, 3, {0, 5, 0, 2, 0, 2}, nullptr},
        {"(?>a+)b", 0, "aaab", 0, 1, {0, 4}, nullptr},
        {"a++a", 0, "aaaa", 0, PCRE2_ERROR_NOMATCH, {}, nullptr},
        {"foo\\Kbar", 0, "foobar", 0, 1, {3, 6}, nullptr},
        {"(?=ab\\K)", 0, "ab", 0, 1, {2, 0}, nullptr, PCRE2_EXTRA_ALLOW_LOOKAROUND_BSK},

        // Recursion and conditions.
        {"^(\\((?:[^()]|(?1))*\\))$", 0, "(a(b)(c(d)))", 0, 2, {0, 12, 0, 12}, nullptr},
        {"^(?:((.)(?1)\\2|)|((.)(?3)\\4|.))$", 0, "abcba", 0, 5, {0, 5, U, U, U, U, 0, 5, 0, 1}, nullptr},
        {"(?1(2))(?(DEFINE)(c(d)))", 0, "cd", 0, 3, {0, 2, U, U, 1, 2}, nullptr},
        {"((?1))", 0, "x", 0, PCRE2_ERROR_RECURSELOOP, {}, nullptr},
        {"(*LIMIT_MATCH=1000)((?1))", 0, "x", PCRE2_DISABLE_RECURSELOOP_CHECK, PCRE2_ERROR_MATCHLIMIT, {}, nullptr},
        {"(?(DEFINE)(?<d>\\d))(?&d)+", 0, "x42", 0, 1, {1, 3}, nullptr},
        {"(a)?(?(1)b|c)", 0, "xc", 0, 1, {1, 2}, nullptr},
        {"^(?(?=a)ab|cd)", 0, "cd", 0, 1, {0, 2}, nullptr},
        {"(?(R)a|b(?R)?)", 0, "bab", 0, 1, {0, 2}, nullptr},
        {"(\\w+)(*scan_substring:(1).*c$)\\s", 0, "abc d", 0, 2, {0, 4, 0, 3}, nullptr},

        // Options.
        {"^b", PCRE2_MULTILINE, "a\nb", 0, 1, {2, 3}, nullptr},
        {"a.c", PCRE2_DOTALL, "a\nc", 0, 1, {0, 3}, nullptr},
        {"a b # comment", PCRE2_EXTENDED, "ab", 0, 1, {0, 2}, nullptr},
        {"a+", PCRE2_UNGREEDY, "aaa", 0, 1, {0, 1}, nullptr},
        {"ABC", I, "xabc", 0, 1, {1, 4}, nullptr},
        {"b", PCRE2_FIRSTLINE, "a\nb", 0, PCRE2_ERROR_NOMATCH, {}, nullptr},
        {"(*CRLF)a$", 0, "a\r\n", 0, 1, {0, 1}, nullptr},
        {"(*ANY)^b", PCRE2_MULTILINE, "a\x85" "b", 0, 1, {2, 3}, nullptr},
        {"abc", 0, "xab", PCRE2_PARTIAL_HARD, PCRE2_ERROR_PARTIAL, {1, 3}, nullptr},
        {"(?<=x)abc", 0, "xab", PCRE2_PARTIAL_SOFT, PCRE2_ERROR_PARTIAL, {1, 3}, nullptr},
        {"dog(sbody)?", 0, "dogsb", PCRE2_PARTIAL_SOFT, 1, {0, 3}, nullptr},
        {"dog(sbody)?", 0, "dogsb", PCRE2_PARTIAL_HARD, PCRE2_ERROR_PARTIAL, {0, 5}, nullptr},
        {"x", PCRE2_MATCH_INVALID_UTF, "\xFF" "ax\x80", 0, 1, {2, 3}, nullptr},
        {"(*NOTEMPTY)a*", 0, "bb", 0, PCRE2_ERROR_NOMATCH, {}, nullptr},
        {"a", PCRE2_ENDANCHORED, "aba", 0, 1, {2, 3}, nullptr},
        {"(*LIMIT_MATCH=10)(a+)+b", 0, "aaaaaaaaaa!b", 0, PCRE2_ERROR_MATCHLIMIT, {}, nullptr},
    };
}

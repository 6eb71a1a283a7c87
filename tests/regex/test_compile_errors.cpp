// Compile errors: the number and offset of each malformed pattern of a
// table, the nesting and size limits, the argument and option checks, and
// allocation failures at every allocation of a compilation.
#include <gtest/gtest.h>

#include <string>

#include "regex/re_format.h"
#include "tests/support/counting_malloc.h"
#include "tests/support/re_dump.h"

namespace {

struct ErrorCase {
    const char* pattern;
    uint32_t options;
    uint32_t extra;
    int error;
    size_t offset;
};

// The offset is in code units from the pattern's start; for most errors it
// lies just after the offending character.
const ErrorCase error_cases[] = {
    // Escapes.
    {"a\\", 0, 0, 101, 2},
    {"\\c", 0, 0, 102, 2},
    {"\\j", 0, 0, 103, 2},
    {"\\L", 0, 0, 137, 2},
    {"\\N{U+41}", 0, 0, 193, 2},
    {"\\oabc", 0, 0, 155, 2},
    {"\\o{8}", 0, 0, 164, 3},
    {"\\x{1g}", 0, 0, 167, 4},
    {"\\x{}", 0, 0, 178, 3},
    {"\\x{110000}", PCRE2_UTF, 0, 134, 9},
    {"\\x{100}", 0, 0, 134, 6},
    {"\\x{d800}", PCRE2_UTF, 0, 173, 7},
    {"\\400", 0, 0, 151, 4},
    {"\\400", 0, PCRE2_EXTRA_PYTHON_OCTAL, 202, 4},
    {"\\0", 0, PCRE2_EXTRA_NO_BS0, 198, 2},
    {"\\c\x7f", 0, 0, 168, 2},
    {"\\u{110000}", 0, PCRE2_EXTRA_ALT_BSUX, 177, 10},
    {"\\g", 0, 0, 157, 2},
    {"\\k", 0, 0, 169, 2},
    {"\\C", PCRE2_NEVER_BACKSLASH_C, 0, 183, 2},
    {"\\p{", 0, 0, 146, 3},
    {"\\p{Xyz}", 0, 0, 147, 7},
    {"\\p{sc=Lu}", 0, 0, 147, 9},
    // Quantifiers.
    {"x{2,1}", 0, 0, 104, 5},
    {"x{65536}", 0, 0, 105, 7},
    {"a**", 0, 0, 109, 2},
    {"*a", 0, 0, 109, 0},
    {"^*", 0, 0, 109, 1},
    {"(?i)+", 0, 0, 109, 4},
    // Classes.
    {"[a", 0, 0, 106, 2},
    {"[\\A]", 0, 0, 107, 2},
    {"[z-a]", 0, 0, 108, 3},
    {"[:alpha:]", 0, 0, 112, 0},
    {"[[.a.]]", 0, 0, 113, 1},
    {"[[:foo:]]", 0, 0, 130, 3},
    {"[a-\\d]", 0, 0, 150, 5},
    {"[\\N]", 0, 0, 171, 3},
    // Groups and their syntax.
    {"(?z)", 0, 0, 111, 2},
    {"(a", 0, 0, 114, 2},
    {"(?", 0, 0, 114, 2},
    {"a)", 0, 0, 122, 1},
    {"(?#x", 0, 0, 118, 4},
    {"(?+x)", 0, 0, 129, 3},
    {"(?+0)", 0, 0, 126, 4},
    {"(?Px)", 0, 0, 141, 4},
    {"(?<ab", 0, 0, 142, 5},
    {"(?<a>x)(?<a>y)", 0, 0, 143, 12},
    {"(?<1>x)", 0, 0, 144, 3},
    {"(?<>x)", 0, 0, 162, 3},
    {"(?|(?<a>x)|(?<b>y))", 0, 0, 165, 16},
    {"(?99999)", 0, 0, 161, 7},
    {"(?R", 0, 0, 158, 3},
    {"(?-i-x)", 0, 0, 194, 4},
    // References.
    {"\\2(a)", 0, 0, 115, 1},
    {"(?-2)x", 0, 0, 115, 4},
    {"(?<a>x)(?<b>y)\\k<c>", 0, 0, 115, 17},
    {"(?(1)a)", 0, 0, 115, 2},
    // Conditions.
    {"(a)(?(1)a|b|c)", 0, 0, 127, 3},
    {"(?(DEFINE)a|b)", 0, 0, 154, 3},
    {"(?(?x)a)", 0, 0, 128, 2},
    {"(?(VERSION=10.x)a)", 0, 0, 179, 14},
    {"(?(VERSION>=10.1001)a)", 0, 0, 179, 19},
    // Callouts.
    {"(?C256)", 0, 0, 138, 6},
    {"(?C1x)", 0, 0, 139, 4},
    {"(?C\"x", 0, 0, 181, 3},
    {"(?C~x~)", 0, 0, 182, 4},
    {"(?C1)", 0, PCRE2_EXTRA_NEVER_CALLOUT, 203, 3},
    // Verbs and alphabetic assertions.
    {"(*FOO)", 0, 0, 160, 5},
    {"(*MARK)", 0, 0, 166, 6},
    {"(*MARK:\\d)", PCRE2_ALT_VERBNAMES, 0, 140, 9},
    {"(*foo:x)", 0, 0, 195, 5},
    {"(*scs:(x)a)", 0, 0, 217, 7},
    {"(*scs:a)", 0, 0, 218, 6},
    {"(*scs:(1 2)a)", 0, 0, 219, 9},
    {"(*LIMIT_MATCH=x)a", 0, 0, 160, 14},
    {"(*LIMIT_MATCH=99999999999)a", 0, 0, 160, 23},
    // Lookbehinds.
    {"(?<=a+)x", 0, 0, 125, 0},
    {"x(?<=\\X)", 0, 0, 125, 1},
    {"(?<=\\C)x", PCRE2_UTF, 0, 136, 0},
    {"(?<=(?:a{300}){300})x", 0, 0, 187, 0},
    {"(?<=a{1,300})x", 0, 0, 200, 0},
    // \K in a lookaround (no item offset: the pattern's length).
    {"(?=a\\K)", 0, 0, 199, 7},
    // UTF, UCP and casing options against the caller's restrictions.
    {"(*UTF)a", PCRE2_NEVER_UTF, 0, 174, 6},
    {"(*UCP)a", PCRE2_NEVER_UCP, 0, 175, 6},
    {"a", 0, PCRE2_EXTRA_TURKISH_CASING, 204, 0},
    {"a", PCRE2_UCP, PCRE2_EXTRA_TURKISH_CASING, 205, 0},
    {"a", PCRE2_UTF, PCRE2_EXTRA_TURKISH_CASING | PCRE2_EXTRA_CASELESS_RESTRICT, 206, 0},
    {"a", PCRE2_LITERAL | PCRE2_DOTALL, 0, 192, 0},
    // Classes with set operators.
    {"[a[b[c[d[e[f[g[h[i[j[k[l[m[n[o[p[q]]]]]]]]]]]]]]]]]", PCRE2_ALT_EXTENDED_CLASS, 0, 207, 33},
    {"[a&&&b]", PCRE2_ALT_EXTENDED_CLASS, 0, 208, 5},
    {"[&&a]", PCRE2_ALT_EXTENDED_CLASS, 0, 209, 3},
    {"[a&&]", PCRE2_ALT_EXTENDED_CLASS, 0, 210, 5},
    {"[a&&b||c]", PCRE2_ALT_EXTENDED_CLASS, 0, 211, 7},
    {"[a[b]", PCRE2_ALT_EXTENDED_CLASS, 0, 212, 5},
    {"(?[ [a] [b] ])", 0, 0, 213, 9},
    {"(?[ ])", 0, 0, 214, 5},
    {"(?[ [a] ]", 0, 0, 215, 9},
    {"(?[ a ])", 0, 0, 216, 5},
    {"(?[ & [a] ])", 0, 0, 209, 5},
    {"(?[ [a] & ])", 0, 0, 210, 11},
    // In UTF mode offsets fall on character boundaries.
    {"\xc3\xa9)", PCRE2_UTF, 0, 122, 2},
    {"[\xc3\xa9-a]", PCRE2_UTF, 0, 108, 4},
};

TEST(CompileErrors, NumbersAndOffsetsOfMalformedPatterns)
{
    for (const ErrorCase& c : error_cases) {
        SCOPED_TRACE(c.pattern);
        int error = 0;
        size_t offset = 12345;
        pcre2_code* re = drux_test_re_compile(c.pattern, c.options, c.extra, &error, &offset);
        EXPECT_EQ(re, nullptr);
        pcre2_code_free(re);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(offset, c.offset);
        PCRE2_UCHAR text[256];
        EXPECT_GT(pcre2_get_error_message(error, text, sizeof text), 0);
    }
}

// Compiles pattern with a context; the error number (100 on success).
int compile_error(const std::string& pattern, pcre2_compile_context* context, size_t* offset, uint32_t options = 0)
{
    int error = 0;
    pcre2_code* re = pcre2_compile((PCRE2_SPTR)pattern.data(), pattern.size(), options, &error, offset, context);
    pcre2_code_free(re);
    return re != nullptr ? 100 : error;
}

std::string repeat(const std::string& s, size_t n)
{
    std::string r;
    for (size_t i = 0; i < n; i++)
        r += s;
    return r;
}

TEST(CompileErrors, NestingAndSizeLimits)
{
    pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
    size_t offset = 0;

    // The context's nesting limit, then the workspace of the length pass.
    pcre2_set_parens_nest_limit(context, 50);
    EXPECT_EQ(compile_error(repeat("(", 50) + "a" + repeat(")", 50), context, &offset), 100);
    EXPECT_EQ(compile_error(repeat("(", 52) + "a" + repeat(")", 52), context, &offset), 119);
    pcre2_set_parens_nest_limit(context, 100000);
    EXPECT_EQ(compile_error(repeat("(", 5000) + "a" + repeat(")", 5000), context, &offset), 186);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(compile_error(repeat("(?:", 5000) + "a" + repeat(")", 5000), context, &offset), 186);

    // The records of nested option settings and (?| groups (which the
    // parser keeps in the workspace).
    EXPECT_EQ(compile_error(repeat("(?i:", 370) + "a" + repeat(")", 370), context, &offset), 100);
    EXPECT_EQ(compile_error(repeat("(?i:", 400) + "a" + repeat(")", 400), context, &offset), 184);
    EXPECT_EQ(compile_error(repeat("(?|", 400) + "a" + repeat(")", 400), context, &offset), 184);

    // Compiled code beyond 65536 bytes.
    EXPECT_EQ(compile_error("(?:abcdefghij){10000}", context, &offset), 120);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(compile_error(repeat("[\\x{100}-\\x{200}\\x{300}]", 7000), context, &offset, PCRE2_UTF), 120);

    // Too many groups and names.
    EXPECT_EQ(compile_error(repeat("()", 65536), context, &offset), 197);
    std::string names;
    for (int i = 0; i < 10001; i++)
        names += "(?<n" + std::to_string(i) + ">)";
    EXPECT_EQ(compile_error(names, context, &offset), 149);
    EXPECT_EQ(compile_error("(?<" + repeat("a", 128) + ">x)", context, &offset), 100);
    EXPECT_EQ(compile_error("(?<" + repeat("a", 129) + ">x)", context, &offset), 148);

    // Verb names of up to 255 code units.
    EXPECT_EQ(compile_error("(*MARK:" + repeat("a", 255) + ")", context, &offset), 100);
    EXPECT_EQ(compile_error("(*MARK:" + repeat("a", 256) + ")", context, &offset), 176);

    // A lookbehind of too many branch measurements.
    EXPECT_EQ(compile_error("(?<=" + repeat("a|", 2100) + "a)", context, &offset), 135);

    // The caller's limits on pattern and compiled length.
    pcre2_set_max_pattern_length(context, 3);
    EXPECT_EQ(compile_error("abc", context, &offset), 100);
    EXPECT_EQ(compile_error("abcd", context, &offset), 188);
    pcre2_set_max_pattern_length(context, PCRE2_UNSET);
    pcre2_set_max_pattern_compiled_length(context, 13);  // BRA, KET, 3 characters, END
    EXPECT_EQ(compile_error("abc", context, &offset), 100);
    EXPECT_EQ(compile_error("abcd", context, &offset), 201);
    pcre2_set_max_pattern_compiled_length(context, PCRE2_UNSET);

    // The maximum length of a variable lookbehind.
    pcre2_set_max_varlookbehind(context, 2);
    EXPECT_EQ(compile_error("(?<=a{1,2})x", context, &offset), 100);
    EXPECT_EQ(compile_error("(?<=a{1,3})x", context, &offset), 200);
    pcre2_compile_context_free(context);
}

int refuse_always(uint32_t, void*)
{
    return 1;
}

struct GuardLog {
    uint32_t deepest = 0;
    uint32_t limit = 0;
};

int refuse_deeper(uint32_t depth, void* data)
{
    GuardLog* log = (GuardLog*)data;
    log->deepest = depth > log->deepest ? depth : log->deepest;
    return depth > log->limit;
}

TEST(CompileErrors, StackGuard)
{
    pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
    size_t offset = 1;
    pcre2_set_compile_recursion_guard(context, refuse_always, nullptr);
    EXPECT_EQ(compile_error("a", context, &offset), 133);
    EXPECT_EQ(offset, 0u);
    GuardLog log;
    log.limit = 3;
    pcre2_set_compile_recursion_guard(context, refuse_deeper, &log);
    EXPECT_EQ(compile_error("(((a)))", context, &offset), 100);
    EXPECT_EQ(log.deepest, 3u);
    EXPECT_EQ(compile_error("((((a))))", context, &offset), 133);
    pcre2_compile_context_free(context);
}

TEST(CompileErrors, ArgumentsAndOptions)
{
    int error = 0;
    size_t offset = 7;
    // No error pointer: nothing is done but clearing the offset.
    EXPECT_EQ(pcre2_compile((PCRE2_SPTR) "a", 1, 0, nullptr, &offset, nullptr), nullptr);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(pcre2_compile((PCRE2_SPTR) "a", 1, 0, &error, nullptr, nullptr), nullptr);
    EXPECT_EQ(error, 220);
    // A null pattern of length 0 is empty; of another length an error.
    pcre2_code* re = pcre2_compile(nullptr, 0, 0, &error, &offset, nullptr);
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(error, 100);
    EXPECT_NE(re->flags & RXF_MATCH_EMPTY, 0u);
    pcre2_code_free(re);
    EXPECT_EQ(pcre2_compile(nullptr, 3, 0, &error, &offset, nullptr), nullptr);
    EXPECT_EQ(error, 116);
    // Undefined option bits, and extra options beyond the defined ones.
    EXPECT_EQ(pcre2_compile((PCRE2_SPTR) "a", 1, 0x10000000u, &error, &offset, nullptr), nullptr);
    EXPECT_EQ(error, 117);
    EXPECT_EQ(offset, 0u);
    pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
    pcre2_set_compile_extra_options(context, 0x40000u);
    EXPECT_EQ(pcre2_compile((PCRE2_SPTR) "a", 1, 0, &error, &offset, context), nullptr);
    EXPECT_EQ(error, 117);
    pcre2_compile_context_free(context);
    // A length counts, the terminating zero is only read when asked for.
    re = pcre2_compile((PCRE2_SPTR) "ab)", 2, 0, &error, &offset, nullptr);
    ASSERT_NE(re, nullptr);
    pcre2_code_free(re);
    // Invalid UTF-8 is reported with the UTF-8 error and its offset.
    EXPECT_EQ(pcre2_compile((PCRE2_SPTR) "ab\xc0\x80", 4, PCRE2_UTF, &error, &offset, nullptr), nullptr);
    EXPECT_EQ(error, PCRE2_ERROR_UTF8_ERR15);
    EXPECT_EQ(offset, 2u);
}

// Every allocation of a compilation that fails gives compile error 121 and
// leaves nothing allocated; the first compilation that can allocate all it
// needs succeeds.
TEST(CompileErrors, AllocationFailuresAtEveryStep)
{
    // Over 1024 parsed words (the parsed pattern on the heap), more than 20
    // names (the names array grows), a lookbehind with more than 128 groups
    // (their lengths on the heap), range lists of UTF classes and a
    // subroutine call's capture list.
    std::string pattern = "(?<=" + repeat("(a)", 130) + ")";
    for (int i = 0; i < 30; i++)
        pattern += "(?<n" + std::to_string(i) + ">[\\x{100}-\\x{200}\\x{300}-\\x{400}k])";
    pattern += "(?1(2,3))(?i)[\\x{100}-\\x{10000}]" + repeat("x", 1000);
    int successes = 0;
    for (int fail_after = 0; successes == 0 && fail_after < 1000; fail_after++) {
        SCOPED_TRACE(fail_after);
        DruxTestMallocCounter counter;
        pcre2_general_context* general =
            pcre2_general_context_create(drux_test_counting_malloc, drux_test_counting_free, &counter);
        pcre2_compile_context* context = pcre2_compile_context_create(general);
        counter.fail_after = fail_after;  // this many allocations succeed
        int error = 0;
        size_t offset = 0;
        pcre2_code* re =
            pcre2_compile((PCRE2_SPTR)pattern.data(), pattern.size(), PCRE2_UTF, &error, &offset, context);
        counter.fail_after = -1;
        if (re != nullptr) {
            successes++;
            EXPECT_GT(fail_after, 3);
            pcre2_code_free(re);
        } else {
            EXPECT_EQ(error, 121);
        }
        pcre2_compile_context_free(context);
        pcre2_general_context_free(general);
        EXPECT_TRUE(counter.live.empty());
    }
    EXPECT_EQ(successes, 1);
}

}  // namespace

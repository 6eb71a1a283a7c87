// The re built-in functions called natively: tables of calls with the
// answer each must give (the result as the printer writes it, a failure, or
// the function of the re module the call hands over to); matches that
// yield and end in the trap exactly as an unlimited run, over the engine's
// corpus; the match limit on a catastrophic pattern; the loop limit; and
// suspended matches released with the process.
#include <gtest/gtest.h>
#include <zlib.h>

#include <climits>
#include <string>
#include <vector>

#include "base/qrts_printf.h"
#include "drux/bif/qrts_bif.h"
#include "drux/bif/qrts_bif_re.h"
#include "drux/bif/qrts_bif_re_internal.h"
#include "drux/bits/qrts_bits.h"
#include "drux/code/drux_shared_code.h"
#include "drux/term/qrts_term_build.h"
#include "tests/drux/bif/bif_test_support.h"
#include "tests/support/code_tables_support.h"
#include "tests/support/live_blocks.h"
#include "tests/support/re_corpus.h"
#include "tests/support/scheduler_support.h"
#include "tests/support/term_text.h"

namespace {

std::string printed(Term t)
{
    std::vector<char> text(1 << 16);
    qrts_snprintf(text.data(), text.size(), "%T", t);
    return text.data();
}

class ReBifs : public BifTest {
protected:
    void SetUp() override
    {
        BifTest::SetUp();
        test_boot_code_tables();
#if !DRUX_JIT
        // The build with the JIT starts them with the runtime's layers.
        static bool started = false;
        if (!started)
            qrts_init_bif_re();
        started = true;
#endif
    }
    void TearDown() override
    {
        BifTest::TearDown();
        qrts_re_set_loop_limit(0);
    }

    struct Outcome {
        std::string text;  // the answer, "!" and the failure, or "trap M:F(Args)"
        Term result = THE_NON_VALUE;
        int traps = 0;     // continuations in re_run_trap
        Uint64 given_up = 0;  // reductions given up to the scheduler
    };

    // Calls the row's BIF with args and continues it in re_run_trap while
    // it traps there, each slice with reds reductions.
    Outcome call(QrtsBifIndex row, const std::vector<Term>& args, Sint reds = 4000)
    {
        EXPECT_EQ(args.size(), bif_table[row].arity);
        for (size_t i = 0; i < args.size(); i++)
            x[i] = args[i];
        Uint32 virtual_before = sched.data.virtual_reds;
        Outcome o;
        p->reds_left = (Sint32)reds;
        p->fail_reason = 0;
        Term r = bif_table[row].f(p, x, nullptr);
        for (; r == THE_NON_VALUE && p->fail_reason == QRTS_FREASON_TRAP; o.traps++) {
            const export_* ep = (const export_*)((const char*)p->current_mfa - offsetof(export_, info));
            if (ep != &qrts_re_run_trap_export) {
                std::string text = "trap " + printed(ep->info.module) + ":" + printed(ep->info.function) + "(";
                for (Uint i = 0; i < ep->info.arity; i++)
                    text += (i ? ", " : "") + printed(x[i]);
                o.text = text + ")";
                return o;
            }
            EXPECT_EQ(0, p->reds_left) << "a yield gives up the time slice";
            p->reds_left = (Sint32)reds;
            p->fail_reason = 0;
            r = ep->trampoline.bif(p, x, nullptr);
        }
        o.given_up = sched.data.virtual_reds - virtual_before;
        o.result = r;
        o.text = r != THE_NON_VALUE ? printed(r) : failure(p->fail_reason);
        return o;
    }

    std::string failure(Uint reason)
    {
        switch (reason) {
        case QRTS_FREASON_BADARG: return "!badarg";
        case QRTS_FREASON_BADARG | QRTS_FREASON_F_CAUSE: return "!badarg:" + printed(p->fvalue);
        case QRTS_FREASON_INTERNAL_ERROR: return "!internal_error";
        default: return "!reason " + std::to_string(reason);
        }
    }

    std::string text(QrtsBifIndex row, std::initializer_list<const char*> args, Sint reds = 4000)
    {
        std::vector<Term> terms;
        for (const char* a : args)
            terms.push_back(T(a));
        return call(row, terms, reds).text;
    }

    // The pattern of compile/2's {ok, Pattern}, or of re:import/1.
    Term pattern(const char* re, const char* options = "[]")
    {
        Outcome o = call(BIF_re_compile_2, {T(re), T(options)});
        EXPECT_EQ(0u, o.text.rfind("{ok,", 0)) << re << ": " << o.text;
        return o.result != THE_NON_VALUE && is_tuple(o.result) ? tuple_val(o.result)[2] : NIL;
    }

    struct Case {
        QrtsBifIndex row;
        std::initializer_list<const char*> args;
        const char* want;
    };
    void check_cases(std::initializer_list<Case> cases)
    {
        for (const Case& c : cases) {
            std::string args;
            for (const char* a : c.args)
                args += std::string(args.empty() ? "" : ", ") + a;
            EXPECT_EQ(c.want, text(c.row, c.args)) << bif_table[c.row].name << "(" << args << ")";
        }
    }
};

TEST_F(ReBifs, RunCompileAndTheirOptions)
{
    check_cases({
        {BIF_re_run_2, {"<<\"abc\">>", "<<\"b\">>"}, "{match,[{1,1}]}"},
        {BIF_re_run_3, {"<<\"abc\">>", "<<\"b\">>", "[{capture, none}]"}, "match"},
        {BIF_re_run_3, {"<<\"abc\">>", "<<\"b\">>", "[{capture, all, binary}]"}, "{match,[<<\"b\">>]}"},
        {BIF_re_run_3, {"<<\"abc\">>", "<<\"(x)?(b)\">>", "[]"}, "{match,[{1,1},{-1,0},{1,1}]}"},
        {BIF_re_run_3, {"<<\"abc\">>", "<<\"(b)(x)?\">>", "[]"}, "{match,[{1,1},{1,1}]}"},
        {BIF_re_run_3, {"<<\"abc\">>", "<<\"z\">>", "[]"}, "nomatch"},
        // Subjects and patterns as I/O lists, and as a binary that starts
        // inside a byte.
        {BIF_re_run_3, {"[\"ab\", [<<\"cd\">>], 101]", "\"c(d)\"", "[{capture, all, list}]"},
         "{match,[\"cd\",\"d\"]}"},
        {BIF_re_run_3, {"<<\"hello\">>@3", "<<\"l+\">>", "[]"}, "{match,[{2,2}]}"},
        {BIF_re_run_3, {"<<1:3>>", "<<\"a\">>", "[]"}, "!badarg"},
        {BIF_re_run_3, {"abc", "<<\"a\">>", "[]"}, "!badarg"},
        {BIF_re_run_3, {"<<\"abc\">>", "abc", "[]"}, "!badarg"},
        // Capture values and types.
        {BIF_re_run_3, {"<<\"abc\">>", "<<\"(a)(b)(c)\">>", "[{capture, all_but_first}]"},
         "{match,[{0,1},{1,1},{2,1}]}"},
        {BIF_re_run_3, {"<<\"abc\">>", "<<\"(a)(b)(c)\">>", "[{capture, first, list}]"}, "{match,[\"abc\"]}"},
        {BIF_re_run_3, {"<<\"abc\">>", "<<\"(a)(b)(c)\">>", "[{capture, [3, 1, 7], binary}]"},
         "{match,[<<\"c\">>,<<\"a\">>,<<>>]}"},
        {BIF_re_run_3, {"<<\"abc\">>", "<<\"(?<x>a)(?<y>b)\">>", "[{capture, [y, <<\"x\">>, \"y\"], list}]"},
         "{match,[\"b\",\"a\",\"b\"]}"},
        {BIF_re_run_3, {"<<\"abc\">>", "<<\"(?<x>a)\">>", "[{capture, [foo], list}]"}, "{match,[[]]}"},
        {BIF_re_run_3, {"<<\"abc\">>", "<<\"(?<x>a)\">>", "[{capture, [foo], binary}]"}, "{match,[<<>>]}"},
        {BIF_re_run_3, {"<<\"abc\">>", "<<\"(?<x>a)\">>", "[{capture, [foo]}]"}, "{match,[{-1,0}]}"},
        {BIF_re_run_3, {"<<\"abc\">>", "<<\"(?<y>b)(?<x>c)\">>", "[{capture, all_names}]"},
         "{match,[{2,1},{1,1}]}"},
        {BIF_re_run_3, {"<<\"abc\">>", "<<\"b\">>", "[{capture, all_names}]"}, "match"},
        {BIF_re_run_3, {"<<\"xb\">>", "<<\"(?<n>a)|(?<n>b)\">>", "[dupnames, {capture, [n], binary}]"},
         "{match,[<<\"b\">>]}"},
        {BIF_re_run_3, {"<<\"xb\">>", "<<\"(?<n>a)|(?<n>b)\">>", "[dupnames, {capture, all_names}]"},
         "{match,[{1,1}]}"},
        {BIF_re_run_3, {"<<\"abc\">>", "<<\"b\">>", "[{capture, [-1]}]"}, "!badarg"},
        {BIF_re_run_3, {"<<\"abc\">>", "<<\"b\">>", "[{capture, all, text}]"}, "!badarg:badopt"},
        {BIF_re_run_3, {"<<\"abc\">>", "<<\"b\">>", "[{capture, nothing}]"}, "!badarg"},
        // Compile and run options.
        {BIF_re_run_3, {"<<\"ABC\">>", "<<\"b\">>", "[caseless]"}, "{match,[{1,1}]}"},
        {BIF_re_run_3, {"<<\"a\\x0Ab\">>", "<<\"^b\">>", "[multiline]"}, "{match,[{2,1}]}"},
        {BIF_re_run_3, {"<<\"a\\x0Ab\">>", "<<\"a.b\">>", "[dotall]"}, "{match,[{0,3}]}"},
        {BIF_re_run_3, {"<<\"ab\">>", "<<\"a b # c\">>", "[extended]"}, "{match,[{0,2}]}"},
        {BIF_re_run_3, {"<<\"aaa\">>", "<<\"a+\">>", "[ungreedy]"}, "{match,[{0,1}]}"},
        {BIF_re_run_3, {"<<\"xab\">>", "<<\"ab\">>", "[anchored]"}, "nomatch"},
        {BIF_re_run_3, {"<<\"ab\">>", "<<\"^a\">>", "[notbol]"}, "nomatch"},
        {BIF_re_run_3, {"<<\"ab\">>", "<<\"x*\">>", "[notempty]"}, "nomatch"},
        {BIF_re_run_3, {"<<\"abcb\">>", "<<\"b\">>", "[{offset, 2}]"}, "{match,[{3,1}]}"},
        {BIF_re_run_3, {"<<\"abc\">>", "<<\"b\">>", "[{offset, 4}]"}, "!badarg"},
        {BIF_re_run_3, {"<<\"a\\x0D\\x0Ab\">>", "<<\"a$\">>", "[multiline, {newline, crlf}]"}, "{match,[{0,1}]}"},
        {BIF_re_run_3, {"<<\"a\\x0D\\x0Ab\">>", "<<\"a$\">>", "[multiline]"}, "nomatch"},
        {BIF_re_run_3, {"<<\"(\">>", "<<\"(\">>", "[]"}, "!badarg"},
        {BIF_re_run_3, {"<<\"(\">>", "<<\"(\">>", "[report_errors]"},
         "{error,{compile,{\"missing closing parenthesis\",1}}}"},
        {BIF_re_run_3, {"<<\"a\">>", "<<\"a\">>", "[export]"}, "!badarg:badopt"},
        {BIF_re_run_3, {"<<\"a\">>", "<<\"a\">>", "[bogus]"}, "!badarg:badopt"},
        {BIF_re_run_3, {"<<\"a\">>", "<<\"a\">>", "[caseless | x]"}, "!badarg:badopt"},
        {BIF_re_run_3, {"<<\"a\">>", "<<\"a\">>", "[{offset, -1}]"}, "!badarg:badopt"},
        // Unicode.
        {BIF_re_run_3, {"<<\"h\\xC3\\xA9!\">>", "<<\"\\w+\">>", "[unicode, ucp]"}, "{match,[{0,3}]}"},
        {BIF_re_run_3, {"<<\"h\\xC3\\xA9!\">>", "<<\".\">>", "[unicode, {offset, 2}]"}, "!badarg"},
        // internal_run/4: FirstCall must be a boolean; false skips the
        // subject's check, but never lets a character run past the end.
        {BIF_re_internal_run_4, {"<<\"abc\">>", "<<\"b\">>", "[]", "maybe"}, "!badarg"},
        {BIF_re_internal_run_4, {"<<\"abc\">>", "<<\"b\">>", "[]", "false"}, "{match,[{1,1}]}"},
        {BIF_re_internal_run_4, {"<<\"ab\\xC3\">>", "<<\"b\">>", "[unicode]", "false"}, "!badarg"},
        // Compiling.
        {BIF_re_compile_2, {"<<\"(\">>", "[]"}, "{error,{\"missing closing parenthesis\",1}}"},
        {BIF_re_compile_2, {"<<\"a\">>", "[notbol]"}, "!badarg:badopt"},
        {BIF_re_compile_2, {"<<\"a\">>", "[global]"}, "!badarg:badopt"},
        {BIF_re_compile_2, {"foo", "[]"}, "!badarg"},
        {BIF_re_inspect_2, {"{re_pattern, 0, 0, 0, foo}", "namelist"}, "!badarg"},
        {BIF_re_version_0, {}, "<<\"10.47 2025-10-21\">>"},
    });
}


TEST_F(ReBifs, CompiledPatterns)
{
    Term abc = pattern("<<\"(?<first>a)(?<second>b)?\">>", "[caseless]");
    Term dup = pattern("<<\"(?<n>a)|(?<n>b)|(?<m>c)\">>", "[dupnames]");
    Term crlf = pattern("<<\"a$\">>", "[multiline, {newline, crlf}, bsr_anycrlf]");
    Term utf = pattern("<<\".\">>", "[unicode]");
    struct Run {
        Term re;
        const char* subject;
        const char* options;
        const char* want;
    };
    const Run runs[] = {
        {abc, "<<\"xAB\">>", "[]", "{match,[{1,2},{1,1},{2,1}]}"},
        {abc, "<<\"xA\">>", "[{capture, [second, first], list}]", "{match,[[],\"A\"]}"},
        {abc, "<<\"xA\">>", "[caseless]", "!badarg"},
        {abc, "<<\"xA\">>", "[{newline, crlf}]", "!badarg"},
        {abc, "<<\"xA\">>", "[{newline, lf}, bsr_unicode, anchored]", "nomatch"},
        {crlf, "<<\"a\\x0D\\x0A\">>", "[{newline, crlf}, bsr_anycrlf]", "{match,[{0,1}]}"},
        {crlf, "<<\"a\\x0D\\x0A\">>", "[{newline, lf}]", "!badarg"},
        {crlf, "<<\"a\\x0D\\x0A\">>", "[bsr_unicode]", "!badarg"},
        {dup, "<<\"xb\">>", "[{capture, [n, m], binary}]", "{match,[<<\"b\">>,<<>>]}"},
        {dup, "<<\"c\">>", "[{capture, all_names, index}]", "{match,[{0,1},{-1,0}]}"},
        {utf, "<<\"\\xC3\\xA9\">>", "[{capture, all, binary}]", "{match,[<<195,169>>]}"},
        {utf, "<<255>>", "[]", "!badarg"},
    };
    for (const Run& r : runs)
        EXPECT_EQ(r.want, call(BIF_re_run_3, {T(r.subject), r.re, T(r.options)}).text) << r.subject << " " << r.options;

    // A pattern term of a crafted or other tuple is no pattern.
    for (const char* bad : {"{re_pattern, 1, 0, 0, foo}", "{re_pattern, 1, 0, 0}", "{x}"})
        EXPECT_EQ("!badarg", call(BIF_re_run_2, {T("<<\"a\">>"), T(bad)}).text) << bad;
    Term forged = T("{re_pattern, 1, 0, 0, foo}");
    tuple_val(forged)[5] = tuple_val(abc)[5];
    EXPECT_EQ("{match,[{0,1},{0,1}]}", call(BIF_re_run_2, {T("<<\"a\">>"), forged}).text);

    EXPECT_EQ("{namelist,[<<\"first\">>,<<\"second\">>]}", call(BIF_re_inspect_2, {abc, T("namelist")}).text);
    EXPECT_EQ("{namelist,[<<\"m\">>,<<\"n\">>]}", call(BIF_re_inspect_2, {dup, T("namelist")}).text);
    EXPECT_EQ("!badarg", call(BIF_re_inspect_2, {abc, T("names")}).text);
    EXPECT_EQ("{ok,{re_pattern,1,1,1,", call(BIF_re_compile_2, {T("<<\"(a)\">>"), T("[unicode, {newline, any}]")}).text.substr(0, 22));
}

// What the native code leaves to the re module's functions written in the
// language: global matching, and unicode patterns or subjects that are not
// binaries.
TEST_F(ReBifs, HandsOverToTheReModule)
{
    Term p1 = pattern("<<\"a\">>", "[unicode]");
    const std::string pattern_text = printed(p1);
    struct Handover {
        QrtsBifIndex row;
        std::vector<Term> args;
        std::string want;
    };
    const Handover cases[] = {
        {BIF_re_run_3, {T("\"abc\""), p1, T("[]")}, "trap re:urun(\"abc\", " + pattern_text + ", [])"},
        {BIF_re_run_3, {T("<<\"abc\">>"), p1, T("[{capture, all, list}]")},
         "trap re:urun(<<\"abc\">>, " + pattern_text + ", [{capture,all,list}])"},
        {BIF_re_run_3, {T("<<\"abc\">>"), p1, T("[global]")}, "trap re:grun(<<\"abc\">>, " + pattern_text + ", {[global],false})"},
        {BIF_re_run_3, {T("\"abc\""), T("\"a\""), T("[unicode]")}, "trap re:urun(\"abc\", \"a\", [unicode])"},
        {BIF_re_run_3, {T("<<\"abc\">>"), T("\"a\""), T("[unicode]")}, "trap re:urun(<<\"abc\">>, \"a\", [unicode])"},
        {BIF_re_compile_2, {T("\"a\""), T("[unicode]")}, "trap re:ucompile(\"a\", [unicode])"},
    };
    for (const Handover& h : cases)
        EXPECT_EQ(h.want, call(h.row, h.args).text);
    // A pattern compiled for a global run goes along with whether the
    // options held compile options and the pattern as given.
    std::string got = call(BIF_re_run_3, {T("<<\"abc\">>"), T("\"b\""), T("[global, caseless]")}).text;
    EXPECT_EQ(0u, got.find("trap re:grun(<<\"abc\">>, {re_pattern,0,0,0,")) << got;
    EXPECT_NE(std::string::npos, got.find(", {[global,caseless],true,\"b\"})")) << got;
}

// A binary of the bytes on the test process's heap (off the heap above 64
// bytes).
Term binary_of(process* p, const std::string& bytes)
{
    return qrts_new_binary_from_data(p, bytes.size(), (const byte*)bytes.data());
}

// Reductions that never run out within one engine call.
const Sint UNLIMITED_REDS = 1 << 30;

TEST_F(ReBifs, LongMatchYieldsAndEndsAsOneCall)
{
    const std::string subject = std::string(100000, 'a') + "b";
    Term bin = binary_of(p, subject);
    Term re = T("<<\"[ax]*(b)\">>");
    Term options = T("[{capture, all, binary}]");
    qrts_re_set_loop_limit(INT_MAX);
    Outcome whole = call(BIF_re_run_3, {bin, re, options}, UNLIMITED_REDS);
    EXPECT_EQ(0, whole.traps);
    qrts_re_set_loop_limit(0);
    Outcome sliced = call(BIF_re_run_3, {bin, re, options}, 10);
    EXPECT_GT(sliced.traps, 10);
    EXPECT_EQ(whole.text, sliced.text);
    // The subject was matched in place: the binaries answered are parts of
    // it.
    ASSERT_TRUE(is_tuple(sliced.result));
    Term captured = CAR(list_val(tuple_val(sliced.result)[2]));
    ASSERT_TRUE(is_sub_bits(captured));
    EXPECT_EQ(((SubBits*)boxed_val(captured))->orig, ((SubBits*)boxed_val(bin))->orig);
    EXPECT_EQ(subject.size(), ((SubBits*)boxed_val(captured))->end / 8 - ((SubBits*)boxed_val(captured))->start / 8);

    // One engine call spends at most the loop limit, whatever the
    // reductions: the first slice charges no more than its worth and gives
    // the rest of the time slice up.
    qrts_re_set_loop_limit(1600);
    Outcome limited = call(BIF_re_run_3, {bin, re, options}, 1000);
    EXPECT_EQ(whole.text, limited.text);
    EXPECT_GT(limited.given_up, 0u);
    x[0] = bin;
    x[1] = re;
    x[2] = options;
    p->reds_left = 50000;
    Uint32 virtual_before = sched.data.virtual_reds;
    EXPECT_EQ(THE_NON_VALUE, re_run_3(p, x, nullptr));
    EXPECT_EQ(QRTS_FREASON_TRAP, p->fail_reason);
    EXPECT_EQ(0, p->reds_left);
    EXPECT_GE(sched.data.virtual_reds - virtual_before, 50000u - 1600 / 16);
}

// Every case of the engine's corpus that the option lists can express, run
// through the BIF with a budget of one work unit per engine call and with
// one of 16 (a reduction), gives the answer of an unlimited run, and that
// answer is what the corpus expects.
TEST_F(ReBifs, CorpusAtTinyBudgets)
{
    struct Bit {
        uint32_t bit;
        const char* option;
    };
    const Bit compile_bits[] = {
        {PCRE2_CASELESS, "caseless"},   {PCRE2_MULTILINE, "multiline"},       {PCRE2_DOTALL, "dotall"},
        {PCRE2_EXTENDED, "extended"},   {PCRE2_UNGREEDY, "ungreedy"},         {PCRE2_UTF, "unicode"},
        {PCRE2_UCP, "ucp"},             {PCRE2_FIRSTLINE, "firstline"},       {PCRE2_DUPNAMES, "dupnames"},
        {PCRE2_ANCHORED, "anchored"},   {PCRE2_DOLLAR_ENDONLY, "dollar_endonly"},
        {PCRE2_NO_AUTO_CAPTURE, "no_auto_capture"}, {PCRE2_NO_START_OPTIMIZE, "no_start_optimize"},
    };
    const Bit match_bits[] = {
        {PCRE2_NOTBOL, "notbol"}, {PCRE2_NOTEOL, "noteol"}, {PCRE2_NOTEMPTY, "notempty"},
        {PCRE2_NOTEMPTY_ATSTART, "notempty_atstart"}, {PCRE2_ANCHORED, "anchored"},
    };
    auto options_of = [](uint32_t bits, const Bit* table, size_t n, std::string* out) {
        for (size_t i = 0; i < n; i++) {
            if (bits & table[i].bit) {
                *out += std::string(", ") + table[i].option;
                bits &= ~table[i].bit;
            }
        }
        return bits == 0;
    };
    int cases = 0;
    long traps = 0;
    for (const ReCompiledCase& c : re_compiled_corpus()) {
        std::string options = "[report_errors";
        if (c.extra_options != 0 ||
            !options_of(c.compile_options, compile_bits, sizeof compile_bits / sizeof compile_bits[0], &options) ||
            !options_of(c.options, match_bits, sizeof match_bits / sizeof match_bits[0], &options))
            continue;
        options += "]";
        std::string want;
        if (c.rc > 0) {
            want = "{match,[";
            for (int i = 0; i < c.rc; i++) {
                long start = c.offsets[2 * i], end = c.offsets[2 * i + 1];
                want += (i ? "," : "") + (start < 0 ? std::string("{-1,0}")
                                                    : "{" + std::to_string(start) + "," + std::to_string(end - start) + "}");
            }
            want += "]}";
        } else if (c.rc == PCRE2_ERROR_NOMATCH || c.rc == PCRE2_ERROR_RECURSELOOP) {
            want = "nomatch";
        } else if (c.rc == PCRE2_ERROR_MATCHLIMIT) {
            want = "{error,match_limit}";
        } else {
            continue;
        }
        cases++;
        std::vector<Term> args = {binary_of(p, c.subject), binary_of(p, c.pattern), T(options)};
        std::string name = std::string(c.pattern) + " on " + c.subject + " with " + options;
        qrts_re_set_loop_limit(INT_MAX);
        EXPECT_EQ(want, call(BIF_re_run_3, args, UNLIMITED_REDS).text) << name;
        qrts_re_set_loop_limit(1);
        Outcome unit = call(BIF_re_run_3, args, UNLIMITED_REDS);
        EXPECT_EQ(want, unit.text) << name << " with one unit per call";
        traps += unit.traps;
        qrts_re_set_loop_limit(0);
        EXPECT_EQ(want, call(BIF_re_run_3, args, 1).text) << name << " with one reduction per call";
    }
    EXPECT_GT(cases, 50);
    EXPECT_GT(traps, 5 * cases) << "most matches take many calls";
}

// Exponential backtracking over 30 characters ends at the match limit, in
// slices: no engine call runs longer than its budget (a program shows the
// same beside processes that keep running: tests/drux/jit/test_re_programs).
TEST_F(ReBifs, CatastrophicPatternStopsAtTheMatchLimit)
{
    Term subject = T("<<\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaa!\">>");
    Term re = T("<<\"(a+)+$\">>");
    Outcome limited = call(BIF_re_run_3, {subject, re, T("[report_errors, {match_limit, 200000}]")});
    EXPECT_EQ("{error,match_limit}", limited.text);
    EXPECT_GT(limited.traps, 3);
    EXPECT_EQ("nomatch", call(BIF_re_run_3, {subject, re, T("[{match_limit, 200000}]")}).text);
    Outcome small = call(BIF_re_run_3, {subject, re, T("[report_errors, {match_limit, 5000}]")});
    EXPECT_EQ("{error,match_limit}", small.text);
    EXPECT_LT(small.traps, limited.traps);
    EXPECT_EQ("{error,match_limit_recursion}",
              call(BIF_re_run_3, {subject, T("<<\"^(a(?1)?)!\">>"), T("[report_errors, {match_limit_recursion, 5}]")})
                  .text);
}

// The heap limit and a recursion that calls itself at the same place end
// the match as nomatch, with report_errors too; the recursion loop costs a
// fixed 4000 reductions, whatever the engine spent.
TEST_F(ReBifs, LimitsThatAnswerNomatch)
{
    std::string groups;
    for (int i = 0; i < 60; i++)
        groups += "(a)?";  // 60 groups: the first frame does not fit 1 KiB
    const std::string heap = "<<\"(*LIMIT_HEAP=1)" + groups + "\">>";
    struct Limit {
        std::string re;
        Sint charged;  // reductions charged, -1: not checked
    };
    const Limit limits[] = {{heap, -1}, {"<<\"((?1))\">>", 4000}};
    for (const Limit& l : limits) {
        for (const char* options : {"[]", "[report_errors]"}) {
            Outcome o = call(BIF_re_run_3, {T("<<\"abc\">>"), T(l.re), T(options)}, 10000);
            EXPECT_EQ("nomatch", o.text) << l.re << " " << options;
            EXPECT_EQ(0, o.traps) << l.re;
            if (l.charged >= 0) {
                EXPECT_EQ(10000 - l.charged, p->reds_left) << l.re;
            }
        }
    }
    Outcome fits = call(BIF_re_run_3, {T("<<\"abc\">>"), T("<<\"(*LIMIT_HEAP=1000)" + groups + "\">>"), T("[]")});
    EXPECT_EQ("{match,[{0,1},{0,1}]}", fits.text);
}

TEST_F(ReBifs, LoopLimitSetting)
{
    EXPECT_EQ(QRTS_RE_DEFAULT_LOOP_LIMIT, qrts_re_set_loop_limit(5));
    EXPECT_EQ(5, qrts_re_set_loop_limit(0));
    EXPECT_EQ(QRTS_RE_DEFAULT_LOOP_LIMIT, qrts_re_set_loop_limit(-3));
    EXPECT_EQ(QRTS_RE_DEFAULT_LOOP_LIMIT, qrts_re_loop_limit());
}

// What a run holds goes with it: at its end, and when the process drops a
// match that yielded.
TEST_F(ReBifs, NothingIsLeftBehind)
{
    DruxTestLiveBlocks blocks({QRTS_ALC_T_RE_SHORTLIVED, QRTS_ALC_T_RE_SUBJECT, QRTS_ALC_T_RE_TMP_BUF});
    const std::string subject = std::string(5000, 'a') + "b";
    {
        TestProcess other(1 << 14);
        process* saved = p;
        p = &other.p;
        call(BIF_re_run_3, {T("[\"x\", <<\"ab\">>]"), T("\"(a)(?<n>b)\""), T("[{capture, [n, 1], list}]")});
        EXPECT_EQ(0, blocks.live());
        // A first slice only: the state stays in the magic binary of the
        // trap's third argument until the process goes.
        for (const char* opts : {"[]", "[{match_limit, 100000}, {capture, first}]"}) {
            std::vector<Term> args = {T(("\"" + subject + "\"").c_str()), T("\"(?:a|x)*b\""), T(opts)};
            for (size_t i = 0; i < args.size(); i++)
                x[i] = args[i];
            p->reds_left = 1;
            EXPECT_EQ(THE_NON_VALUE, re_run_3(p, x, nullptr));
            EXPECT_EQ(QRTS_FREASON_TRAP, p->fail_reason);
            EXPECT_GT(blocks.live(), 0);
        }
        p = saved;
    }
    EXPECT_EQ(0, blocks.live());
}

std::string bytes_of(Term bin)
{
    byte* base;
    Uint offset, bits;
    qrts_get_bitstring(bin, &base, &offset, &bits);
    EXPECT_EQ(0u, offset % 8);
    return std::string((const char*)base + offset / 8, bits / 8);
}

TEST_F(ReBifs, ExportAndImport)
{
    const char* source = "(?<word>\\w+)\\s+(\\d+)";
    Outcome exported = call(BIF_re_compile_2, {T(("[\"" + std::string(source) + "\"]").c_str()), T("[export, caseless]")});
    ASSERT_TRUE(is_tuple_arity(exported.result, 2)) << exported.text;
    Term xp = tuple_val(exported.result)[2];
    ASSERT_TRUE(is_tuple_arity(xp, 5)) << exported.text;
    const Term* e = tuple_val(xp);
    EXPECT_EQ(am_re_exported_pattern, e[1]);
    const std::string header = bytes_of(e[2]);
    const std::string serialized = bytes_of(e[5]);
    ASSERT_EQ(14u, header.size());
    EXPECT_EQ("re-PCRE2", header.substr(0, 8));
    uint32_t crc = (uint32_t)crc32(0L, (const byte*)serialized.data(), (uInt)serialized.size());
    EXPECT_EQ(std::string({(char)(crc >> 24), (char)(crc >> 16), (char)(crc >> 8), (char)crc, 1, 0}), header.substr(8));
    EXPECT_EQ(source, bytes_of(e[3])) << "an I/O-list source becomes a binary";
    EXPECT_EQ("[export,caseless]", printed(e[4]));
    EXPECT_GT(serialized.size(), (size_t)RE_SERIALIZED_BLOCKS_OFFSET);
    EXPECT_EQ(0, memcmp(serialized.data(), "\x53\x32\x52\x50\x0A\x00\x2F\x00\x01\x08\x08\x00\x01\x00\x00\x00", 16));
    EXPECT_EQ("!badarg", call(BIF_re_run_2, {T("<<\"a\">>"), xp}).text) << "an exported pattern is no pattern";

    // Imported patterns match as the pattern compiled directly.
    Term direct = pattern(("<<\"" + std::string(source) + "\">>").c_str(), "[caseless]");
    auto same_matches = [&](Term imported, const char* what) {
        for (const char* subject : {"<<\"HELLO 42\">>", "<<\"x 1 y\">>", "<<\"none\">>"}) {
            for (const char* options : {"[]", "[{capture, [word], binary}]", "[{capture, all_names, list}]"}) {
                EXPECT_EQ(call(BIF_re_run_3, {T(subject), direct, T(options)}).text,
                          call(BIF_re_run_3, {T(subject), imported, T(options)}).text)
                    << what << ": " << subject << " " << options;
            }
        }
    };
    Outcome imported = call(BIF_re_import_1, {xp});
    ASSERT_EQ(0u, imported.text.rfind("{re_pattern,2,0,0,", 0)) << imported.text;
    same_matches(imported.result, "imported");

    // The parts changed: Serialized by one byte (its CRC no longer fits, or
    // fits and the code is not this pattern's), Header's format version,
    // Serialized of another engine version (the source is compiled again).
    auto with = [&](int index, const std::string& bytes) {
        Term t = T("{re_exported_pattern, 0, 0, 0, 0}");
        for (int i = 2; i <= 5; i++)
            tuple_val(t)[i] = e[i];
        tuple_val(t)[index] = binary_of(p, bytes);
        return t;
    };
    auto with_crc = [&](std::string ser) {
        uint32_t c = (uint32_t)crc32(0L, (const byte*)ser.data(), (uInt)ser.size());
        std::string h = header;
        for (int i = 0; i < 4; i++)
            h[8 + i] = (char)(c >> (24 - 8 * i));
        Term t = with(5, ser);
        tuple_val(t)[2] = binary_of(p, h);
        return t;
    };
    std::string flipped = serialized;
    flipped[serialized.size() - 3] ^= 1;
    EXPECT_EQ("!badarg", call(BIF_re_import_1, {with(5, flipped)}).text);
    EXPECT_EQ("!badarg", call(BIF_re_import_1, {with_crc(flipped)}).text);
    std::string other_version = serialized;
    other_version[6] = 46;
    Outcome recompiled = call(BIF_re_import_1, {with_crc(other_version)});
    ASSERT_EQ(0u, recompiled.text.rfind("{re_pattern,2,0,0,", 0)) << recompiled.text;
    same_matches(recompiled.result, "other engine version");
    std::string version2 = header;
    version2[12] = 2;
    Term v2 = with(2, version2);
    tuple_val(v2)[5] = T("not_a_binary");
    Outcome from_source = call(BIF_re_import_1, {v2});
    ASSERT_EQ(0u, from_source.text.rfind("{re_pattern,2,0,0,", 0)) << from_source.text;
    same_matches(from_source.result, "format version 2");
    tuple_val(v2)[3] = T("<<\"(\">>");
    EXPECT_EQ("!badarg", call(BIF_re_import_1, {v2}).text) << "a source that does not compile";

    for (const std::string& bad_header : {header.substr(0, 13), "re-PCRE3" + header.substr(8)})
        EXPECT_EQ("!badarg", call(BIF_re_import_1, {with(2, bad_header)}).text);
    for (const char* bad : {"{re_exported_pattern, a, b, c}", "{re_pattern, 0, 0, 0, 0}", "foo"})
        EXPECT_EQ("!badarg", call(BIF_re_import_1, {T(bad)}).text) << bad;

    // Unicode is kept; compile errors and run options are answered as by
    // compile.
    Outcome unicode = call(BIF_re_compile_2, {T("<<\"\\xC3\\xA9+\">>"), T("[unicode, export]")});
    ASSERT_TRUE(is_tuple_arity(unicode.result, 2)) << unicode.text;
    EXPECT_EQ(1, bytes_of(tuple_val(tuple_val(unicode.result)[2])[2])[13]);
    EXPECT_EQ(0u, call(BIF_re_import_1, {tuple_val(unicode.result)[2]}).text.rfind("{re_pattern,0,1,0,", 0));
    EXPECT_EQ("{error,{\"missing closing parenthesis\",1}}", call(BIF_re_compile_2, {T("<<\"(\">>"), T("[export]")}).text);
    EXPECT_EQ("!badarg:badopt", call(BIF_re_compile_2, {T("<<\"a\">>"), T("[export, notbol]")}).text);
}

}  // namespace

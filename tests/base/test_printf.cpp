// The runtime's printf: every conversion, flag and size letter, %T through a
// test printer, the back ends with their return codes, the carriage-return
// rule and DsBuf growth.
#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/qrts_printf.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/qmb_term.h"
#include "sys/posix/qrts_exit.h"

namespace {

// A sink that collects text and can fail at a given chunk.
struct Sink {
    std::string text;
    int chunks = 0;
    int fail_at = -1;  // chunk number that fails
    int fail_code = -EPIPE;
};

int sink_write(void* arg, const char* buf, size_t len)
{
    Sink* s = (Sink*)arg;
    if (s->chunks++ == s->fail_at)
        return s->fail_code;
    s->text.append(buf, len);
    return (int)len;
}

// The text of a format, or "<error N>", or "<count N for M chars>" when the
// result disagrees with the text.
std::string vformat(const char* format, va_list ap)
{
    Sink s;
    int res = qrts_vcbprintf(sink_write, &s, format, ap);
    if (res < 0)
        return "<error " + std::to_string(res) + ">";
    if ((size_t)res != s.text.size())
        return "<count " + std::to_string(res) + " for " + s.text + ">";
    return s.text;
}

std::string P(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::string r = vformat(format, ap);
    va_end(ap);
    return r;
}

std::string C(const char* format, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = vsnprintf(buf, sizeof(buf), format, ap);
#pragma GCC diagnostic pop
    va_end(ap);
    return n < 0 || n >= (int)sizeof(buf) ? "<C error>" : std::string(buf, (size_t)n);
}

struct Case {
    std::string got;
    const char* want;
};

void check_cases(const std::vector<Case>& cases)
{
    for (size_t i = 0; i < cases.size(); i++)
        EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

// The %T printer of these tests: a "term" is the address of a C string. It
// records the limit, prints at most limit characters, one chunk each, and
// returns the sum of the sink's results.
struct TermPrinterLog {
    std::vector<Sint64> limits;
    Sint64 fail_with = 0;  // non-zero: return this at once
};
TermPrinterLog term_log;

Sint64 test_term_printer(QrtsPrintfWriteFn fn, void* arg, Term term, Sint64 limit)
{
    term_log.limits.push_back(limit);
    if (term_log.fail_with)
        return term_log.fail_with;
    const char* text = (const char*)(UWord)term;
    Sint64 sum = 0;
    for (Sint64 i = 0; text[i] && i < limit; i++) {
        int res = fn(arg, text + i, 1);
        if (res < 0)
            return res;
        sum += res;
    }
    return sum;
}

Term T(const char* text)
{
    return (Term)(UWord)text;
}

class TermPrinter : public testing::Test {
protected:
    void SetUp() override
    {
        term_log = TermPrinterLog();
        qrts_printf_eterm_func = test_term_printer;
    }
    void TearDown() override { qrts_printf_eterm_func = nullptr; }
};

}  // namespace

// ---------------------------------------------------------------------------
// Integers

TEST(Printf, IntegerEdgeCases)
{
    check_cases({
        {P("%.0d", 0), ""},
        {P("%5.0d", 0), "     "},
        {P("%.0x|%.0o|%.0u", 0u, 0u, 0u), "||"},
        {P("%#x", 0u), "0x0"},
        {P("%#X", 255u), "0XFF"},
        {P("%#o", 8u), "010"},
        {P("%#o", 0u), "00"},
        {P("%#.3o", 8u), "010"},
        {P("%#5.3o|", 8u), "  010|"},
        {P("%+d", 0), "+0"},
        {P("% d|% d", 5, -5), " 5|-5"},
        {P("%+ d", 5), "+5"},
        {P("%05d", -42), "-0042"},
        {P("%05.3d", 42), "  042"},
        {P("%-5d|", 42), "42   |"},
        {P("%-05d|", 42), "42   |"},
        {P("%#010x", 42u), "0x0000002a"},
        {P("%#-10x|", 42u), "0x2a      |"},
        {P("%.d", 0), "0"},  // a point without digits leaves the precision unset
        {P("%.x", 7u), "7"},
        {P("%d", INT_MIN), "-2147483648"},
        {P("%ld", (long)INT64_MIN), "-9223372036854775808"},
        {P("%lo", (unsigned long)UINT64_MAX), "1777777777777777777777"},
        {P("%#lo", (unsigned long)UINT64_MAX), "01777777777777777777777"},
        {P("%'d|%Id", 1234567, 7), "1234567|7"},
        {P("%40d|", 1), "                                       1|"},
        {P("%-40d|", 1), "1                                       |"},
        {P("%.40d", 1), "0000000000000000000000000000000000000001"},
        {P("%+045d", -1), "-00000000000000000000000000000000000000000001"},
    });
}

TEST(Printf, WidthAndPrecisionFromArguments)
{
    check_cases({
        {P("%*d|", 5, 42), "   42|"},
        {P("%*d|", -5, 42), "42|"},  // a negative width is no width
        {P("%-*d|", 5, 42), "42   |"},
        {P("%.*d", 4, 42), "0042"},
        {P("%.*d", -1, 0), "0"},  // a negative precision is unset
        {P("%.*d", 0, 0), ""},
        {P("%*.*x|", 6, 3, 10u), "   00a|"},
        {P("%0*d", 4, 7), "0007"},
    });
}

// Where the two languages agree, the C library is an oracle for every mix of
// flags, width, precision, size and value.
TEST(Printf, IntegersAgreeWithTheCLibrary)
{
    static const char* const flag_sets[] = {"", "-", "0", "+", " ", "#", "-0", "+0", "-+", " 0", "#0", "-#", "+ -0#"};
    static const char* const widths[] = {"", "1", "7", "33"};
    static const char* const precs[] = {"", ".0", ".1", ".5", ".34"};
    static const char convs[] = "diouxX";
    static const Sint64 values[] = {0, 1, -1, 7, 42, -42, 127, 128, 255, 256, -129, 32767, 65535, 65536,
                                    INT_MAX, INT_MIN, (Sint64)UINT_MAX, 0x123456789abcLL, INT64_MAX, INT64_MIN};
    // Our size letter, the C library's, and how an argument is passed.
    struct Size {
        const char* ours;
        const char* c;
        int bits;
    };
    static const Size sizes[] = {{"hh", "hh", 8}, {"b8", "hh", 8},   {"h", "h", 16},   {"b16", "h", 16},
                                 {"", "", 32},    {"b32", "", 32},   {"l", "l", 64},   {"ll", "ll", 64},
                                 {"b64", "l", 64}, {"be", "l", 64},  {"bp", "l", 64},  {"j", "j", 64},
                                 {"t", "t", 64}};
    int compared = 0;
    for (const char* flags : flag_sets)
        for (const char* width : widths)
            for (const char* prec : precs)
                for (const char* conv = convs; *conv; conv++)
                    for (const Size& size : sizes)
                        for (Sint64 v : values) {
                            // %#o and %#x of zero differ by design.
                            Uint64 arg = size.bits == 64 ? (Uint64)v : (Uint64)v & ((1ULL << size.bits) - 1);
                            if (arg == 0 && strchr(flags, '#'))
                                continue;
                            std::string ours = std::string("%") + flags + width + prec + size.ours + *conv;
                            std::string c = std::string("%") + flags + width + prec + size.c + *conv;
                            std::string got, want;
                            if (size.bits == 64) {
                                got = P(ours.c_str(), v);
                                want = C(c.c_str(), v);
                            } else {
                                got = P(ours.c_str(), (int)v);
                                want = C(c.c_str(), (int)v);
                            }
                            ASSERT_EQ(got, want) << ours << " of " << v;
                            compared++;
                        }
    EXPECT_GT(compared, 100000);
}

TEST(Printf, SizeLetters)
{
    check_cases({
        {P("%b8d|%b8u|%hhd", 300, 300, 255), "44|44|-1"},
        {P("%b16d|%b16x|%hu", 70000, 0x12345, 65537), "4464|2345|1"},
        {P("%b32d|%b32u", -1, -1), "-1|4294967295"},
        {P("%b64d|%bed|%bpX", (Sint64)-5000000000, (Sint64)1 << 40, (Uint64)0xDEADBEEFCAFEULL),
         "-5000000000|1099511627776|DEADBEEFCAFE"},
        {P("%beu", (Uint64)UINT64_MAX), "18446744073709551615"},
        // j, t and L (with integers) are 64 bits wide on this platform.
        {P("%jd|%td|%Ld", (intmax_t)INT64_MAX, (ptrdiff_t)-(1LL << 40), (long long)1 << 50),
         "9223372036854775807|-1099511627776|1125899906842624"},
    });
}

TEST(Printf, BadSizeLetterFailsBeforeItsDirective)
{
    for (const char* format : {"ab%b12d", "ab%bd", "ab%b7x", "ab%b99999999999999d", "ab%bq"}) {
        Sink s;
        EXPECT_EQ(qrts_cbprintf(sink_write, &s, format, 1), -EINVAL) << format;
        EXPECT_EQ(s.text, "ab") << format;
    }
}

// ---------------------------------------------------------------------------
// Floating point

TEST(Printf, FloatingPoint)
{
    check_cases({
        {P("%08.3f", 3.14159), "   3.142"},  // 0 never zero-fills floats
        {P("%-8.3f|", 3.14159), "3.142   |"},
        {P("%f|%e|%E", 1.5, 1.5, 1.5), "1.500000|1.500000e+00|1.500000E+00"},
        {P("%+.2f|% .2f|%+.1e", 2.0, 2.0, -2.0), "+2.00| 2.00|-2.0e+00"},
        {P("%#.0f|%.0f", 3.0, 3.0), "3.|3"},
        {P("%g", 0.5), "0.500000"},
        {P("%g", 1234567.0), "1.23457e+06"},
        {P("%g", 123456.0), "123456.000000"},
        {P("%g", 0.0001), "0.000100"},
        {P("%g", 0.00001), "1.00000e-05"},
        {P("%G", 1e-5), "1.00000E-05"},
        {P("%g", 0.0), "0.000000"},
        {P("%g", -0.0), "-0.000000"},
        {P("%.1g|%.1g|%.0g", 5.0, 50.0, 5.0), "5.0|5.0e+01|5.0e+00"},
        {P("%.3g", 999.0), "999.000"},
        {P("%.3g", 1000.0), "1.00e+03"},
        {P("%12g|", 2.5), "    2.500000|"},
        {P("%f|%G|%e", INFINITY, -INFINITY, NAN), "inf|-INF|nan"},
    });
    // Results longer than the local buffer are formatted whole.
    EXPECT_EQ(P("%f", DBL_MAX), C("%f", DBL_MAX));
    EXPECT_EQ(P("%-330.3f|", -DBL_MAX), C("%-330.3f|", -DBL_MAX));
    EXPECT_EQ(P("%.60e", 1.0 / 3), C("%.60e", 1.0 / 3));
    EXPECT_EQ(P("%Lf", 1.0), "<error -22>");
}

// ---------------------------------------------------------------------------
// Characters, strings, percent and unknown letters

TEST(Printf, CharactersStringsAndText)
{
    check_cases({
        {P("[%c]", 'x'), "[x]"},
        {P("[%.0c]", 'x'), "[]"},
        {P("[%3c][%-3c]", 'x', 'y'), "[  x][y  ]"},
        {P("[%c]", 0x141), "[A]"},  // the low byte
        {P("[%s]", "abc"), "[abc]"},
        {P("[%.2s]", "abc"), "[ab]"},
        {P("[%.9s]", "abc"), "[abc]"},
        {P("[%5s][%-5s]", "ab", "cd"), "[   ab][cd   ]"},
        {P("[%5.1s]", "ab"), "[    a]"},
        {P("%5%|%-5%|%%"), "%|%|%"},
        {P("%y|%-08.3y"), "y|y"},
        {P("%a", 1.0), "a"},
        {P("abc%"), "abc"},
        {P("%"), ""},
        {P("ab%-5l"), "ab"},
        {P("plain text"), "plain text"},
        {P(""), ""},
    });
}

TEST(Printf, RefusedDirectivesAndArguments)
{
    int n = 0;
    EXPECT_EQ(P("ab%n", &n), "<error -22>");
    EXPECT_EQ(P("%hhn", &n), "<error -22>");
    EXPECT_EQ(n, 0);
    EXPECT_EQ(P("%s", (const char*)nullptr), "<error -22>");
    EXPECT_EQ(P("%99999999999d", 1), "<error -22>");
    EXPECT_EQ(P("%.99999999999d", 1), "<error -22>");
}

TEST(Printf, Pointers)
{
    check_cases({
        {P("%p", (void*)0x1234), "0x0000000000001234"},
        {P("%p", (void*)nullptr), "0x0000000000000000"},
        {P("%p", (void*)UINTPTR_MAX), "0xffffffffffffffff"},
        {P("%-+20p|", (void*)0x1), "  0x0000000000000001|"},  // the directive's flags are dropped
        {P("%.4p", (void*)0x1), "          0x0001"},  // width 16 unless given
    });
}

// ---------------------------------------------------------------------------
// %T

TEST(Printf, TermWithoutPrinterIsAnError)
{
    qrts_printf_eterm_func = nullptr;
    Sink s;
    EXPECT_EQ(qrts_cbprintf(sink_write, &s, "x=%T.", T("a")), -EINVAL);
    EXPECT_EQ(s.text, "x=");
}

TEST_F(TermPrinter, LimitComesFromThePrecision)
{
    EXPECT_EQ(P("<%T>", T("hello")), "<hello>");
    EXPECT_EQ(P("<%.3T>", T("hello")), "<hel>");
    EXPECT_EQ(P("%.2147483647T", T("x")), "x");
    EXPECT_EQ(P("%.0T", T("x")), "");
    EXPECT_EQ(P("%.*T", -1, T("x")), "x");
    EXPECT_EQ(term_log.limits, (std::vector<Sint64>{100000, 3, INT64_MAX, 0, 100000}));
}

TEST_F(TermPrinter, WidthPadsWithSpaces)
{
    EXPECT_EQ(P("[%5T]", T("a")), "[    a]");
    EXPECT_EQ(term_log.limits.size(), 2u);  // measured first, then printed
    EXPECT_EQ(P("[%-5T]", T("a")), "[a    ]");
    EXPECT_EQ(term_log.limits.size(), 3u);  // printed once
    EXPECT_EQ(P("[%3T][%-3T]", T("abcdef"), T("abcdef")), "[abcdef][abcdef]");
    EXPECT_EQ(P("[%40T]", T("a")), "[                                       a]");
    EXPECT_EQ(P("[%5.2T]", T("abcdef")), "[   ab]");
}

TEST_F(TermPrinter, CountIsWhatThePrinterReports)
{
    // Through a bounded buffer the term counts only what the buffer took;
    // literal text counts in full.
    char buf[4];
    EXPECT_EQ(qrts_snprintf(buf, sizeof(buf), "%T", T("abcdef")), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(qrts_snprintf(buf, sizeof(buf), "xy%Tz", T("abcdef")), 4);
    EXPECT_STREQ(buf, "xya");
}

TEST_F(TermPrinter, PrinterFailureEndsTheFormat)
{
    term_log.fail_with = -EIO;
    Sink s;
    EXPECT_EQ(qrts_cbprintf(sink_write, &s, "a%Tb", T("x")), -EIO);
    EXPECT_EQ(s.text, "a");
    EXPECT_EQ(qrts_cbprintf(sink_write, &s, "%5T", T("x")), -EIO);  // the measuring pass fails
}

// ---------------------------------------------------------------------------
// Results and failures

TEST(Printf, WriteFailureEndsTheFormat)
{
    // Chunks: "a=" "1" ", b=" "2" (the last conversion fails).
    for (int fail_at = 0; fail_at < 4; fail_at++) {
        Sink s;
        s.fail_at = fail_at;
        EXPECT_EQ(qrts_cbprintf(sink_write, &s, "a=%d, b=%d", 1, 2), -EPIPE) << fail_at;
        EXPECT_EQ(s.chunks, fail_at + 1);
    }
    // Padding fails like text.
    Sink s;
    s.fail_at = 1;
    EXPECT_EQ(qrts_cbprintf(sink_write, &s, "%5s", "x"), -EPIPE);
    // A sink may take fewer bytes than offered: the chunk still counts in full.
    auto takes_nothing = [](void*, const char*, size_t) { return 0; };
    EXPECT_EQ(qrts_cbprintf(takes_nothing, nullptr, "abc%d", 12), 5);
}

TEST(Printf, ClearsErrno)
{
    errno = EINTR;
    char buf[8];
    EXPECT_EQ(qrts_snprintf(buf, sizeof(buf), "x"), 1);
    EXPECT_EQ(errno, 0);
}

TEST(Printf, SnprintfCutsAndTerminates)
{
    char buf[8];
    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(qrts_snprintf(buf, 4, "abcdef"), 6);
    EXPECT_EQ(std::string(buf, 5), std::string("abc\0#", 5));
    EXPECT_EQ(qrts_snprintf(buf, 4, "%s%d", "ab", 12345), 7);
    EXPECT_STREQ(buf, "ab1");
    EXPECT_EQ(qrts_snprintf(buf, 1, "abc"), 3);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(qrts_snprintf(buf, 8, "ab"), 2);
    EXPECT_STREQ(buf, "ab");
    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(qrts_snprintf(buf, 0, "abc"), -EINVAL);
    EXPECT_EQ(buf[0], '#');
    EXPECT_EQ(qrts_snprintf(buf, 8, "ab%n", (int*)nullptr), -EINVAL);
    EXPECT_STREQ(buf, "");
}

TEST(Printf, SprintfTerminates)
{
    char buf[64];
    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(qrts_sprintf(buf, "%s-%05d-%bpx", "q", 7, (Uint64)0xff), 10);
    EXPECT_STREQ(buf, "q-00007-ff");
    EXPECT_EQ(qrts_sprintf(buf, "ab%b3d", 1), -EINVAL);
    EXPECT_STREQ(buf, "");
}

// ---------------------------------------------------------------------------
// DsBuf

namespace {

int ds_grow_calls;
bool ds_grow_fails;

DsBuf* test_ds_grow(DsBuf* ds, size_t need)
{
    ds_grow_calls++;
    if (ds_grow_fails)
        return nullptr;
    size_t want = ds->str_len + need;
    size_t size = ds->size ? ds->size : 1;
    while (size < want)
        size *= 2;
    ds->str = (char*)qrts_realloc(QRTS_ALC_T_TMP_DSBUF, ds->str, size);
    ds->size = size;
    return ds;
}

struct TestDsBuf {
    DsBuf ds{nullptr, 0, 0, test_ds_grow};
    TestDsBuf(size_t initial)
    {
        ds_grow_calls = 0;
        ds_grow_fails = false;
        if (initial) {
            ds.str = (char*)qrts_alloc(QRTS_ALC_T_TMP_DSBUF, initial);
            ds.size = initial;
        }
    }
    ~TestDsBuf()
    {
        if (ds.str)
            qrts_free(QRTS_ALC_T_TMP_DSBUF, ds.str);
    }
};

}  // namespace

TEST(Printf, DsBufGrowsAndAppends)
{
    TestDsBuf b(4);
    std::string want;
    for (int i = 0; i < 200; i++) {
        int res = qrts_dsprintf(&b.ds, "[%d:%*s]", i, i % 50, "");
        std::string piece = "[" + std::to_string(i) + ":" + std::string((size_t)(i % 50), ' ') + "]";
        ASSERT_EQ(res, (int)piece.size());
        want += piece;
        ASSERT_EQ(b.ds.str_len, want.size());
        ASSERT_LT(b.ds.str_len, b.ds.size);
        ASSERT_STREQ(b.ds.str, want.c_str());
    }
    EXPECT_GT(ds_grow_calls, 3);
    EXPECT_LT(ds_grow_calls, 40);  // doubling, not a step per write
}

TEST(Printf, DsBufWithoutRoom)
{
    {
        TestDsBuf b(0);  // no memory at all yet
        EXPECT_EQ(qrts_dsprintf(&b.ds, ""), 0);
        EXPECT_STREQ(b.ds.str, "");
    }
    {
        TestDsBuf b(8);
        EXPECT_EQ(qrts_dsprintf(&b.ds, "abcdef"), 6);
        ds_grow_fails = true;
        EXPECT_EQ(qrts_dsprintf(&b.ds, "g%s", "hijklmn"), -ENOMEM);
        EXPECT_EQ(b.ds.str_len, 7u);  // what fitted stays
        EXPECT_EQ(std::string(b.ds.str + 1, 6), "bcdefg");
        EXPECT_EQ(b.ds.str[0], '\0');
    }
    EXPECT_EQ(qrts_dsprintf(nullptr, "x"), -EINVAL);
}

// ---------------------------------------------------------------------------
// Descriptors and streams

namespace {

std::string read_all(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        text.append(buf, (size_t)n);
    return text;
}

// Runs fn with the descriptor std_fd sent into a pipe; returns what arrived.
template <typename Fn>
std::string capture_fd(int std_fd, Fn fn)
{
    fflush(nullptr);
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    int saved = dup(std_fd);
    dup2(p[1], std_fd);
    close(p[1]);
    fn();
    dup2(saved, std_fd);
    close(saved);
    std::string text = read_all(p[0]);
    close(p[0]);
    return text;
}

}  // namespace

TEST(Printf, FileDescriptor)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::string big(5000, 'z');
    EXPECT_EQ(qrts_fdprintf(p[1], "%d %s|%.3s", -12, big.c_str(), "abcdef"), (int)(4 + big.size() + 4));
    close(p[1]);
    EXPECT_EQ(read_all(p[0]), "-12 " + big + "|abc");
    close(p[0]);

    EXPECT_EQ(qrts_fdprintf(p[1], "x"), -EBADF);  // closed descriptor
    EXPECT_EQ(qrts_fdprintf(p[1], ""), 0);        // nothing to write
}

TEST(Printf, Stream)
{
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    std::string big(300, 'q');
    EXPECT_EQ(qrts_fprintf(f, "%s;%s;%d\n", "short", big.c_str(), 9), (int)(5 + 1 + big.size() + 3));
    EXPECT_EQ(qrts_fprintf(f, "no cr\n"), 6);
    fflush(f);
    rewind(f);
    EXPECT_EQ(read_all(fileno(f)), "short;" + big + ";9\nno cr\n");
    fclose(f);

    FILE* ro = fopen("/dev/null", "r");
    ASSERT_NE(ro, nullptr);
    EXPECT_EQ(qrts_fprintf(ro, "x"), -EBADF);
    EXPECT_EQ(qrts_fprintf(ro, "%s", big.c_str()), -EBADF);
    fclose(ro);
}

TEST(Printf, CarriageReturnsOnStandardOutputAndError)
{
    int saved_out = qrts_printf_add_cr_to_stdout, saved_err = qrts_printf_add_cr_to_stderr;
    std::string lines;
    for (int i = 0; i < 100; i++)
        lines += "\n";  // more than the writer's buffer holds expanded

    qrts_printf_add_cr_to_stdout = 1;
    qrts_printf_add_cr_to_stderr = 0;
    EXPECT_EQ(capture_fd(1, [] { EXPECT_EQ(qrts_printf("a\nb%s", "\n\n"), 5); }), "a\r\nb\r\n\r\n");
    EXPECT_EQ(capture_fd(1, [&] { qrts_printf("%s%s", lines.c_str(), lines.c_str()); }).size(), 400u);
    EXPECT_EQ(capture_fd(2, [] { qrts_fprintf(stderr, "e\n"); }), "e\n");

    qrts_printf_add_cr_to_stdout = 0;
    qrts_printf_add_cr_to_stderr = 1;
    EXPECT_EQ(capture_fd(1, [] { qrts_printf("a\n"); }), "a\n");
    EXPECT_EQ(capture_fd(2, [] { EXPECT_EQ(qrts_fprintf(stderr, "%d\n%s", 5, "x\n"), 4); }), "5\r\nx\r\n");

    // Other streams never get carriage returns.
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    qrts_printf_add_cr_to_stdout = 1;
    qrts_fprintf(f, "a\n");
    fflush(f);
    rewind(f);
    EXPECT_EQ(read_all(fileno(f)), "a\n");
    fclose(f);

    qrts_printf_add_cr_to_stdout = saved_out;
    qrts_printf_add_cr_to_stderr = saved_err;
}

TEST(Printf, StandardOutputWriteFailure)
{
    std::string out = capture_fd(1, [] {
        int fd = dup(1);
        close(1);  // writes to standard output now fail
        EXPECT_EQ(qrts_printf("lost"), -EBADF);
        dup2(fd, 1);
        close(fd);
    });
    EXPECT_EQ(out, "");
}

// ---------------------------------------------------------------------------
// Single values

TEST(Printf, SingleValues)
{
    Sink s;
    auto take = [&s]() {
        std::string t = s.text;
        s.text.clear();
        return t;
    };
    EXPECT_EQ(qrts_printf_uword(sink_write, &s, 'x', 1, 4, 0xab), 4);
    EXPECT_EQ(take(), "00ab");
    EXPECT_EQ(qrts_printf_uword(sink_write, &s, 'X', 0, 4, 0xab), 4);
    EXPECT_EQ(take(), "  AB");
    EXPECT_EQ(qrts_printf_uword64(sink_write, &s, 'u', 0, 0, UINT64_MAX), 20);
    EXPECT_EQ(take(), "18446744073709551615");
    EXPECT_EQ(qrts_printf_uword(sink_write, &s, 'o', 1, 0, 0), 0);  // precision 0 of zero
    EXPECT_EQ(qrts_printf_sword(sink_write, &s, 'd', 1, 5, -42), 6);
    EXPECT_EQ(take(), "-00042");
    EXPECT_EQ(qrts_printf_sword64(sink_write, &s, 'i', 0, 5, -42), 5);
    EXPECT_EQ(take(), "  -42");
    EXPECT_EQ(qrts_printf_sword(sink_write, &s, 'x', 0, 0, -1), 16);
    EXPECT_EQ(take(), "ffffffffffffffff");
    EXPECT_EQ(qrts_printf_double(sink_write, &s, 'e', 2, 10, 12.5), 10);
    EXPECT_EQ(take(), "  1.25e+01");
    EXPECT_EQ(qrts_printf_double(sink_write, &s, 'g', -1, 0, 0.5), 8);
    EXPECT_EQ(take(), "0.500000");
    EXPECT_EQ(qrts_printf_pointer(sink_write, &s, (void*)0xabc), 18);
    EXPECT_EQ(take(), "0x0000000000000abc");
    EXPECT_EQ(qrts_printf_char(sink_write, &s, 'q'), 1);
    EXPECT_EQ(qrts_printf_string(sink_write, &s, "str"), 3);
    EXPECT_EQ(qrts_printf_buf(sink_write, &s, "bufXX", 3), 3);
    EXPECT_EQ(take(), "qstrbuf");

    for (char bad : {'d', 'i', 'c', 'p', '\0'})
        EXPECT_EQ(qrts_printf_uword(sink_write, &s, bad, 0, 0, 1), -EINVAL) << bad;
    for (char bad : {'u', 'c', 's', '\0'})
        EXPECT_EQ(qrts_printf_sword(sink_write, &s, bad, 0, 0, 1), -EINVAL) << bad;
    for (char bad : {'d', 'a', 'F', 'x', '\0'})
        EXPECT_EQ(qrts_printf_double(sink_write, &s, bad, 1, 0, 1.0), -EINVAL) << bad;
    EXPECT_EQ(take(), "");
}

// ---------------------------------------------------------------------------
// The exit message goes through this engine.

TEST(Printf, ExitMessageUsesTheEngine)
{
    // The C library would print "0" for %#x of zero.
    EXPECT_EXIT(qrts_exit(3, "code %#x\n", 0u), testing::ExitedWithCode(3), "^code 0x0\n$");
}

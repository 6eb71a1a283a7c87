// The os, math and file-name BIFs: tables of calls, the environment
// round trip, and the native encodings (this system reads UTF-8 names as
// they are; composition is what internal_normalize_utf8 does).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "drux/bif/qrts_bif_os.h"
#include "sys/common/qrts_sys_text.h"
#include "sys/unix/qrts_sys_env.h"
#include "tests/drux/bif/bif_test_support.h"

namespace {

// Runs each BIF through the fixture's run or check_cases and compares the result, or the failure
// written as text after an exclamation mark, with what is expected. Two kinds of state outlive a
// single call: the environment variables and the file-name encoding. The tests that change them
// therefore depend on the order of their rows and calls, and put things back at the end. SetUp
// prepares the environment before any test body runs.
class OsBifs : public BifTest {
protected:
    void SetUp() override
    {
        BifTest::SetUp();
        // A new fixture object is made for every test, so a member could not remember that the
        // environment is ready. The static keeps the initialisation to one call per program run.
        static bool env_ready = false;
        if (!env_ready)
            qrts_sys_env_init();
        env_ready = true;
    }

    double float_of(const Outcome& o)
    {
        // EXPECT rather than ASSERT, since ASSERT can only return from a void function. NAN is
        // equal to nothing, itself included, so a failed call or a result that is no float also
        // fails the caller's comparison.
        EXPECT_NE(o.result, THE_NON_VALUE) << failure_text(o);
        return o.result != THE_NON_VALUE && is_float(o.result) ? float_val(o.result) : NAN;
    }
};

TEST_F(OsBifs, Math)
{
    // Arguments that are no numbers give badarg; numbers outside the function's domain, or with a
    // result too large for a double, give badarith. For example exp(1000) overflows, as the
    // largest double is about e to the 709.
    check_cases({
        {BIF_math_sqrt_1, {"4"}, "2.0"},
        {BIF_math_sqrt_1, {"-1"}, "!badarith"},
        {BIF_math_log_1, {"0"}, "!badarith"},
        {BIF_math_exp_1, {"1000"}, "!badarith"},
        {BIF_math_pow_2, {"0", "-1"}, "!badarith"},
        {BIF_math_fmod_2, {"7", "3"}, "1.0"},
        {BIF_math_floor_1, {"-1.5"}, "-2.0"},
        {BIF_math_ceil_1, {"-1.5"}, "-1.0"},
        {BIF_math_cos_1, {"a"}, "!badarg"},
        {BIF_math_cos_1, {"<<1>>"}, "!badarg"},
        {BIF_math_acos_1, {"2"}, "!badarith"},
        {BIF_math_asin_1, {"1"}, "1.5707963267948966"},
        {BIF_math_log2_1, {"1024"}, "10.0"},
        {BIF_math_log10_1, {"1000.0"}, "3.0"},
        {BIF_math_atan2_2, {"a", "0.0"}, "!badarg"},
        {BIF_math_atan2_2, {"0.0", "a"}, "!badarg"},
        {BIF_math_sin_1, {"123456789012345678901234567890"}, "-0.028926744658065308"},
    });
    // A bignum beyond the double range is badarith, and decides before a
    // bad second argument.
    Term huge = T("1" + std::string(400, '0'));
    EXPECT_EQ(failure_text(run(BIF_math_cos_1, {huge})), "!badarith");
    EXPECT_EQ(failure_text(run(BIF_math_pow_2, {huge, am_undefined})), "!badarith");
    // The other way round the atom is met first, so its badarg wins and the bignum has no say.
    EXPECT_EQ(failure_text(run(BIF_math_pow_2, {am_undefined, huge})), "!badarg");
    // Compared without a tolerance: the BIF must give the very double that the C++ library
    // computes.
    EXPECT_EQ(float_of(run(BIF_math_pow_2, {make_small(2), T("0.5")})), std::sqrt(2.0));
    EXPECT_EQ(float_of(run(BIF_math_atan2_2, {make_small(1), make_small(0)})), std::atan2(1.0, 0.0));
    EXPECT_EQ(float_of(run(BIF_math_erf_1, {T("0.5")})), std::erf(0.5));
}

TEST_F(OsBifs, Environment)
{
    const char* name = "\"DRUX_TEST_VARIABLE_46\"";
    // The rows run in order, each getenv seeing what the last successful putenv stored. A value
    // may be a nested list: [[50], 51] flattens to the characters 50 and 51, "23". 1114112 is
    // 0x110000, one past the last Unicode code point.
    check_cases({
        {BIF_os_getenv_1, {name}, "false"},
        {BIF_os_putenv_2, {name, "\"1\""}, "true"},
        {BIF_os_getenv_1, {name}, "\"1\""},
        {BIF_os_putenv_2, {name, "[[50], 51]"}, "true"},
        {BIF_os_getenv_1, {name}, "\"23\""},
        {BIF_os_putenv_2, {"\"A=B\"", "\"1\""}, "!badarg"},
        {BIF_os_putenv_2, {"drux", "\"1\""}, "!badarg"},
        {BIF_os_putenv_2, {name, "one"}, "!badarg"},
        {BIF_os_putenv_2, {name, "[1114112]"}, "!badarg"},
        {BIF_os_getenv_1, {"\"A=B\""}, "!badarg"},
        {BIF_os_unsetenv_1, {"drux"}, "!badarg"},
    });
    // os:env/0 holds the pair.
    Term env = run(BIF_os_env_0, {}).result;
    // Still "23", so the refused putenv calls in the table above changed nothing.
    Term pair = T("{\"DRUX_TEST_VARIABLE_46\", \"23\"}");
    // Counted rather than flagged, so that a variable listed twice fails as well.
    int found = 0;
    for (Term t = env; is_list(t); t = CDR(list_val(t)))
        found += qrts_eq(CAR(list_val(t)), pair);
    EXPECT_EQ(found, 1);
    // A value longer than the lookup's first buffer.
    Term long_value = T("\"" + std::string(3000, 'v') + "\"");
    EXPECT_EQ(run(BIF_os_putenv_2, {T(name), long_value}).result, am_true);
    EXPECT_TRUE(qrts_eq(run(BIF_os_getenv_1, {T(name)}).result, long_value));
    // Removing a variable that is not set also answers true. The variable ends unset, which the
    // first row of this test expects.
    check_cases({
        {BIF_os_unsetenv_1, {name}, "true"},
        {BIF_os_getenv_1, {name}, "false"},
        {BIF_os_unsetenv_1, {name}, "true"},
    });
}

TEST_F(OsBifs, ProcessIdTimeAndSignals)
{
    Term pid = run(BIF_os_getpid_0, {}).result;
    ASSERT_TRUE(is_list(pid));
    for (Term t = pid; is_list(t); t = CDR(list_val(t)))
        EXPECT_TRUE(signed_val(CAR(list_val(t))) >= '0' && signed_val(CAR(list_val(t))) <= '9');
    Term now = run(BIF_os_timestamp_0, {}).result;
    ASSERT_TRUE(is_tuple_arity(now, 3));
    // Index 0 of a tuple's data is its header, so the elements start at 1. The first one counts
    // millions of seconds: 1000 of them is 10^9 seconds after 1970.
    EXPECT_GT(signed_val(tuple_val(now)[1]), 1000);  // after 2001
    EXPECT_LT(signed_val(tuple_val(now)[3]), 1000000);
    check_cases({
        {BIF_os_set_signal_2, {"sigusr1", "handle"}, "ok"},
        {BIF_os_set_signal_2, {"sigusr1", "default"}, "ok"},
        {BIF_os_set_signal_2, {"sigint", "handle"}, "!badarg"},
        {BIF_os_set_signal_2, {"sigusr1", "foo"}, "!badarg:'badopt'"},
        {BIF_os_set_signal_2, {"\"sigusr1\"", "ignore"}, "!badarg"},
    });
}

TEST_F(OsBifs, FileNames)
{
    // UTF-8 names, as start-up decides without -fn.
    qrts_set_user_requested_filename_encoding(QRTS_FILENAME_UTF8, QRTS_FILENAME_WARNING_WARNING);
    qrts_init_sys_common_misc();
    // A native name ends in a zero byte, and a zero inside a name is refused. 256 becomes 196, 128
    // in UTF-8; 55296 is 0xD800, a surrogate, which UTF-8 cannot hold. In the normalize rows 204,
    // 130 is the circumflex 770 and 204, 129 the acute 769: c takes the first to give 265 and
    // leaves 769 over, while a takes both to give 7845.
    check_cases({
        {BIF_file_native_name_encoding_0, {}, "utf8"},
        {BIF_io_printable_range_0, {}, "latin1"},
        {BIF_prim_file_internal_name2native_1, {"[0]"}, "!badarg"},
        {BIF_prim_file_internal_name2native_1, {"<<97, 0>>"}, "!badarg"},
        {BIF_prim_file_internal_name2native_1, {"foo"}, "!badarg"},
        {BIF_prim_file_internal_name2native_1, {"[256]"}, "<<196, 128, 0>>"},
        {BIF_prim_file_internal_name2native_1, {"[[102, 111], 111]"}, "<<102, 111, 111, 0>>"},
        {BIF_prim_file_internal_name2native_1, {"[<<102>>]"}, "!badarg"},
        {BIF_prim_file_internal_name2native_1, {"<<102, 111>>@2"}, "<<102, 111, 0>>"},
        {BIF_prim_file_internal_name2native_1, {"[55296]"}, "!badarg"},
        // Names are read back as the system stores them: not composed.
        {BIF_prim_file_internal_native2name_1, {"<<101, 204, 129>>"}, "[101, 769]"},
        {BIF_prim_file_internal_native2name_1, {"<<255>>"}, "{error, warning}"},
        {BIF_prim_file_internal_native2name_1, {"<<>>"}, "[]"},
        {BIF_prim_file_internal_native2name_1, {"foo"}, "!badarg"},
        {BIF_prim_file_internal_normalize_utf8_1, {"<<101, 204, 129>>"}, "[233]"},
        {BIF_prim_file_internal_normalize_utf8_1, {"<<65, 204, 129>>"}, "[193]"},
        {BIF_prim_file_internal_normalize_utf8_1, {"<<99, 204, 130, 204, 129>>"}, "[265, 769]"},
        {BIF_prim_file_internal_normalize_utf8_1, {"<<97, 204, 130, 204, 129>>"}, "[7845]"},
        {BIF_prim_file_internal_normalize_utf8_1, {"<<255>>"}, "!badarg"},
        {BIF_prim_file_is_translatable_1, {"<<>>"}, "true"},
        {BIF_prim_file_is_translatable_1, {"<<255>>"}, "false"},
        {BIF_prim_file_is_translatable_1, {"<<195, 169>>"}, "true"},
        {BIF_prim_file_is_translatable_1, {"\"a\""}, "!badarg"},
    });

    // The warning type and a latin1 native encoding, as the -fn flags set
    // them.
    qrts_set_user_requested_filename_encoding(QRTS_FILENAME_UTF8, QRTS_FILENAME_WARNING_ERROR);
    qrts_init_sys_common_misc();
    // The same byte as in the table above; only the warning type differs, and it shows as the
    // second element.
    check_cases({{BIF_prim_file_internal_native2name_1, {"<<255>>"}, "{error, error}"}});
    qrts_set_user_requested_filename_encoding(QRTS_FILENAME_LATIN1, QRTS_FILENAME_WARNING_WARNING);
    qrts_init_sys_common_misc();
    // In latin1 a character is one byte: 233 stays 233, 256 does not fit, and byte 255, not
    // translatable as UTF-8, now is.
    check_cases({
        {BIF_file_native_name_encoding_0, {}, "latin1"},
        {BIF_prim_file_internal_name2native_1, {"[256]"}, "!badarg"},
        {BIF_prim_file_internal_name2native_1, {"'h\\xC3\\xA9'"}, "!badarg"},
        {BIF_prim_file_internal_name2native_1, {"[104, 233]"}, "<<104, 233, 0>>"},
        {BIF_prim_file_internal_native2name_1, {"<<255, 104>>"}, "[255, 104]"},
        {BIF_prim_file_is_translatable_1, {"<<255>>"}, "true"},
    });
    // The encoding is not part of the fixture, so a return before this point would leave latin1
    // set for tests that run later in the same program.
    qrts_set_user_requested_filename_encoding(QRTS_FILENAME_UTF8, QRTS_FILENAME_WARNING_WARNING);
    qrts_init_sys_common_misc();
}

}  // namespace

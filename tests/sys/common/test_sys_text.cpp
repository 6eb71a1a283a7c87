// The text settings fixed at start-up: the native file-name encoding decided
// from the requested one, and from the locale when the request is automatic.
#include <gtest/gtest.h>

#include <cstdlib>

#include "sys/common/qrts_sys_text.h"
#include "tests/support/thr_progress_support.h"

namespace {

TEST(SysText, NativeFileNameEncoding)
{
    drux_test_in_own_process([] {
        struct Case {
            int requested;
            const char* locale;  // LC_ALL of the environment
            int native;
        } const cases[] = {
            {QRTS_FILENAME_UTF8, "C", QRTS_FILENAME_UTF8_NATIVE},
            {QRTS_FILENAME_LATIN1, "C.UTF-8", QRTS_FILENAME_LATIN1},
            {QRTS_FILENAME_AUTOMATIC, "C", QRTS_FILENAME_LATIN1},
            {QRTS_FILENAME_AUTOMATIC, "C.UTF-8", QRTS_FILENAME_UTF8_NATIVE},
            {QRTS_FILENAME_AUTOMATIC, "no_such_locale", QRTS_FILENAME_LATIN1},
        };
        for (const Case& c : cases) {
            setenv("LC_ALL", c.locale, 1);
            qrts_set_user_requested_filename_encoding(c.requested, QRTS_FILENAME_WARNING_WARNING);
            qrts_init_sys_common_misc();
            EXPECT_EQ(qrts_get_native_filename_encoding(), c.native) << c.requested << " " << c.locale;
        }
    });
}

}  // namespace

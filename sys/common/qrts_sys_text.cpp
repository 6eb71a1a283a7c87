// Text settings. Written on the main thread during start-up, only read after.
#include "sys/common/qrts_sys_text.h"

#include <clocale>
#include <csignal>
#include <cstring>

#include <langinfo.h>

#include "drux/term/qrts_filename.h"
#include "sys/unix/qrts_signals.h"

// Keeps the process's text settings in plain static ints behind setters and getters. The requested
// file-name encoding has to be set before qrts_init_sys_common_misc runs, since that call resolves
// the request to a native encoding and hands the result to the file-name layer. A request made
// afterwards changes the stored value but leaves the native encoding as it was.
static int user_requested_filename_encoding QRTS_LOW_WRITE = QRTS_FILENAME_UTF8;
static int filename_warning_type QRTS_LOW_WRITE = QRTS_FILENAME_WARNING_WARNING;
static int printable_characters QRTS_LOW_WRITE = QRTS_PRINTABLE_LATIN1;

void qrts_set_user_requested_filename_encoding(int encoding, int warning_type)
{
    user_requested_filename_encoding = encoding;
    filename_warning_type = warning_type;
    // An automatic request counts as false here, even if it later resolves to latin1.
    qrts_filename_set_latin1_requested(encoding == QRTS_FILENAME_LATIN1);
}

int qrts_get_user_requested_filename_encoding(void)
{
    return user_requested_filename_encoding;
}

int qrts_get_filename_warning_type(void)
{
    return filename_warning_type;
}

// The native encodings are the file-name layer's (drux/term/qrts_filename.h).
static_assert(QRTS_FILENAME_LATIN1 == QRTS_NAME_ENC_LATIN1 && QRTS_FILENAME_UTF8_NATIVE == QRTS_NAME_ENC_UTF8);

static int native_filename_encoding QRTS_LOW_WRITE = QRTS_FILENAME_LATIN1;

void qrts_init_sys_common_misc(void)
{
    int encoding = user_requested_filename_encoding;
    if (encoding == QRTS_FILENAME_AUTOMATIC) {
        encoding = QRTS_FILENAME_LATIN1;
        // setlocale has to come first: nl_langinfo reports the code set of the locale in force,
        // which stays "C" until the environment's is adopted.
        if (setlocale(LC_CTYPE, "") && strcmp(nl_langinfo(CODESET), "UTF-8") == 0)
            encoding = QRTS_FILENAME_UTF8_NATIVE;
    } else if (encoding == QRTS_FILENAME_UTF8) {
        encoding = QRTS_FILENAME_UTF8_NATIVE;
    }
    native_filename_encoding = encoding;
    qrts_filename_set_native_encoding(encoding);
}

int qrts_get_native_filename_encoding(void)
{
    return native_filename_encoding;
}

void qrts_set_printable_characters(int value)
{
    printable_characters = value;
}

int qrts_get_printable_characters(void)
{
    return printable_characters;
}

void qrts_sys_init_float(void)
{
    sys_signal(SIGFPE, SIG_IGN);
}

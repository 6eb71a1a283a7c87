// Process-wide text settings fixed at start-up: the requested file-name
// encoding and its warning type, the native file-name encoding decided from
// them (a QrtsNameEncoding, drux/term/qrts_filename.h), and the set of
// printable characters; and the floating-point signal set-up.
#pragma once

#include "base/qrts_base.h"

// Requested file-name encodings.
#define QRTS_FILENAME_AUTOMATIC 0
#define QRTS_FILENAME_LATIN1 1
#define QRTS_FILENAME_UTF8 2
// Warning types for wrongly coded file names.
#define QRTS_FILENAME_WARNING_WARNING 0
#define QRTS_FILENAME_WARNING_IGNORE 1
#define QRTS_FILENAME_WARNING_ERROR 2
// Printable-character sets.
#define QRTS_PRINTABLE_LATIN1 0
#define QRTS_PRINTABLE_UNICODE 1

// The native encoding of UTF-8 file names, as this platform stores them:
// plain bytes, read back as they are (QRTS_NAME_ENC_UTF8). A file system
// that stores names decomposed would read them back composed
// (QRTS_NAME_ENC_UTF8_COMPOSING); this one does not.
#define QRTS_FILENAME_UTF8_NATIVE 2

void qrts_set_user_requested_filename_encoding(int encoding, int warning_type);
int qrts_get_user_requested_filename_encoding(void);
int qrts_get_filename_warning_type(void);

// Start-up: decides the native file-name encoding once. The requested one
// when it is not automatic (UTF-8 stored as QRTS_FILENAME_UTF8_NATIVE);
// automatic: UTF-8 when the LC_CTYPE locale of the environment can be set
// and its code set is "UTF-8", else latin1.
void qrts_init_sys_common_misc(void);
int qrts_get_native_filename_encoding(void);

void qrts_set_printable_characters(int value);
int qrts_get_printable_characters(void);

// Ignores SIGFPE.
void qrts_sys_init_float(void);

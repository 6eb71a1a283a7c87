// Process-wide text settings fixed at start-up: the requested file-name
// encoding and its warning type, the native file-name encoding decided from
// them, and the set of printable characters; and the floating-point signal
// set-up.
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

void qrts_set_user_requested_filename_encoding(int encoding, int warning_type);
int qrts_get_user_requested_filename_encoding(void);
int qrts_get_filename_warning_type(void);

// Decides the native file-name encoding (a QrtsNameEncoding,
// drux/term/qrts_filename.h) once the flags are read: the requested one, or
// with automatic selection UTF-8 when the locale's character set (LC_CTYPE
// from the environment) is "UTF-8", else latin1. This system stores file
// names as plain bytes, so UTF-8 names are read back as they are
// (QRTS_NAME_ENC_UTF8), never composed. Before it runs the encoding is UTF-8.
void qrts_init_sys_common_misc(void);
int qrts_get_native_filename_encoding(void);

void qrts_set_printable_characters(int value);
int qrts_get_printable_characters(void);

// Ignores SIGFPE.
void qrts_sys_init_float(void);

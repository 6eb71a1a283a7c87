// The thread library's own fatal-error and assertion reports. A platform call
// inside the library that must not fail, and did, ends the process with
//
//   <source file>:<line>: Fatal error in <function>(): <error text> (<errno>)
//
// on standard error, then abort(). Neither report allocates memory.
#pragma once

#include "base/qrts_base.h"

QRTS_NORETURN void qthr_fatal_error__(const char* file, int line, const char* func, int err);
QRTS_NORETURN void qthr_assert_failed(const char* file, int line, const char* func, const char* expr);
QRTS_NORETURN void qthr_abort__(void);

// The text reported for an error number: "Operation not supported" for
// ENOTSUP, the platform's text otherwise, "Unknown error" when it has none.
const char* qthr_error_text__(int err);

// Internal consistency checks of the library, compiled in with the runtime's
// own (QRTS_ASSERTIONS).
#ifdef QRTS_ASSERTIONS
#define QTHR_ASSERT(e) (QRTS_LIKELY(e) ? (void)0 : qthr_assert_failed(__FILE__, __LINE__, __func__, #e))
#else
#define QTHR_ASSERT(e) ((void)0)
#endif

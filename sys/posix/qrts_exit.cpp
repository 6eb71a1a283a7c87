// Exit and fatal errors.
#include "sys/posix/qrts_exit.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "drux/qrts_printf.h"

int qrts_initialized = 0;
int qrts_no_crash_dump = 0;

// Decides which exiting thread carries the exit out: the one that moves it
// from 0. Relaxed is enough: the counter orders nothing but itself, and the
// winner alone reads qrts_exit_code afterwards.
static std::atomic<Uint64> qrts_exit_counter{0};
static int qrts_exit_code;

QRTS_NORETURN static void qrts_exit_park_forever()
{
    for (;;)
        pause();
}

QRTS_NORETURN static void qrts_exit_epilogue(int flush)
{
    int code = qrts_exit_code;
    if (code == QRTS_EXIT_DUMP)
        _exit(1);
    if (code == QRTS_EXIT_INTERRUPT)
        code = 0;
    else if (code == QRTS_EXIT_ABORT || code == QRTS_EXIT_ERROR)
        abort();
    if (flush)
        exit(code);
    _exit(code);
}

void qrts_exit_vv(int code, int flush, const char* format, va_list args)
{
    if (qrts_exit_counter.fetch_add(1, std::memory_order_relaxed) != 0)
        qrts_exit_park_forever();
    if (format && *format) {
        qrts_vfprintf(stderr, format, args);
        fflush(stderr);
    }
    qrts_exit_code = code;
    qrts_exit_epilogue(flush && qrts_initialized);
}

void qrts_exit(int code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    qrts_exit_vv(code, 0, format, args);
}

void qrts_flush_exit(int code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    qrts_exit_vv(code, 1, format, args);
}

void qrts_thr_fatal_error(int err, const char* what)
{
    const char* errstr = err ? strerror(err) : "";
    const char* sep = err ? " " : "";
    if (err == ENOMEM)
        qrts_exit(QRTS_EXIT_DUMP, "Failed to %s: %s%s(%d)\n", what, errstr, sep, err);
    fprintf(stderr, "Failed to %s: %s%s(%d)\n", what, errstr, sep, err);
    fflush(stderr);
    abort();
}

void qmb_assert_error(const char* expr, const char* func, const char* file, int line)
{
    fflush(stdout);
    fprintf(stderr, "%s:%d:%s() Assertion failed: %s\n", file, line, func, expr);
    fflush(stderr);
    abort();
}

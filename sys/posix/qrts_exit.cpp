// Exit and fatal errors.
//
// One exit code decides whether a message is printed, whether a crash dump is
// written and how the process ends. Several threads may fail at once: the
// exit counter picks the one that carries the exit out, every other caller
// parks for good. Nothing here allocates memory.
#include "sys/posix/qrts_exit.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "base/qrts_printf.h"
#include "sys/posix/qrts_tty.h"

int qrts_initialized = 0;
int qrts_no_crash_dump = 0;
Sint64 qrts_halt_flush_timeout = -1;

// Decides which exiting thread carries the exit out: the one that moves it
// from 0. Relaxed is enough: the counter orders nothing but itself, and the
// winner alone reads qrts_exit_code afterwards.
static std::atomic<Uint64> qrts_exit_counter{0};
static int qrts_exit_code;

void qrts_exit_init(void)
{
    qrts_exit_counter.store(0, std::memory_order_relaxed);
}

// A losing thread never returns. Once thread progress exists, a managed
// thread must leave its protocol here before it parks so that a block started
// by the winner (the crash dump blocks all threads) does not wait for it;
// until then no thread is managed.
QRTS_NORETURN static void qrts_exit_park_forever()
{
    for (;;)
        pause();
}

void qrts_exit_epilogue(int flush)
{
    sys_tty_reset(qrts_exit_code);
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

// The flush of ports, native libraries and async threads and the crash dump
// run only once start-up has finished (qrts_initialized), which no build
// reaches before the boot modules are loaded; the subsystems that carry them
// out hook in here when they exist.
void (*qrts_exit_wait_nif_calls_hook)(void);
void (*qrts_exit_crash_dump_hook)(const char* format, va_list args);
void (*qrts_exit_flush_async_hook)(void);

void qrts_exit_vv(int code, int flush, const char* format, va_list args)
{
    if (qrts_exit_counter.fetch_add(1, std::memory_order_relaxed) != 0)
        qrts_exit_park_forever();
    // The message is also the crash dump's slogan: print from a copy.
    va_list slogan_args;
    va_copy(slogan_args, args);
    if (format && *format) {
        qrts_vfprintf(stderr, format, args);
        fflush(stderr);
    }
    qrts_exit_code = code;
    const bool dump = code == QRTS_EXIT_DUMP || (code == QRTS_EXIT_ERROR && !qrts_no_crash_dump);
    if (dump && qrts_initialized && qrts_exit_crash_dump_hook)
        qrts_exit_crash_dump_hook(format ? format : "", slogan_args);
    va_end(slogan_args);
    if (flush && qrts_initialized && qrts_exit_wait_nif_calls_hook)
        qrts_exit_wait_nif_calls_hook();
    if (flush && qrts_initialized && qrts_exit_flush_async_hook)
        qrts_exit_flush_async_hook();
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

// The text is formatted into a buffer on the stack: internal errors happen
// where the allocators themselves may be broken.
void qrts_internal_error(const char* file, int line, const char* func, const char* format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    qrts_vsnprintf(text, sizeof text, format, args);
    va_end(args);
    qrts_exit(QRTS_EXIT_ABORT, "%s:%d:%s(): Internal error: %s\n", file, line, func, text);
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

void qmb_error(const char* format, va_list args)
{
    qrts_vfprintf(stderr, format, args);
}

void qrts_halt_flush_timeout_callback(void* argument)
{
    _exit(255);
}

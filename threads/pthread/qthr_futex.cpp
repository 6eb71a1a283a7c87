// Sleeping on a 32-bit word: the kernel's futex, private to the process.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "threads/include/internal/qthread.h"

static const char QTHR_SITE[] = "pthread/qthr_futex";

static long futex(qthr_atomic32* word, int op, Sint32 val)
{
    return syscall(SYS_futex, &word->counter, op, val, nullptr, nullptr, 0);
}

void qthr_futex_wait(qthr_atomic32* word, Sint32 expect)
{
    // EAGAIN: the word had changed already; EINTR: a signal came. Both
    // return, as a spurious wake-up.
    if (futex(word, FUTEX_WAIT_PRIVATE, expect) != 0 && errno != EAGAIN && errno != EINTR)
        qthr_fatal_error__(QTHR_SITE, __LINE__, __func__, errno);
}

void qthr_futex_wake(qthr_atomic32* word, int n)
{
    if (futex(word, FUTEX_WAKE_PRIVATE, n) < 0)
        qthr_fatal_error__(QTHR_SITE, __LINE__, __func__, errno);
}

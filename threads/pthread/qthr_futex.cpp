// Sleeping on an atomic word through the kernel's futex calls.
#include "threads/include/internal/pthread/qthr_futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "threads/include/internal/qthr_fatal.h"

static const char QTHR_SITE[] = "pthread/qthr_futex";

static long futex(qthr_atomic32* word, int op, Sint32 val)
{
    return syscall(SYS_futex, &word->counter, op | FUTEX_PRIVATE_FLAG, val, nullptr, nullptr, 0);
}

void qthr_futex_wait(qthr_atomic32* word, Sint32 expected)
{
    // EAGAIN: the word had changed already; EINTR: a signal.
    if (futex(word, FUTEX_WAIT, expected) != 0 && errno != EAGAIN && errno != EINTR)
        qthr_fatal_error__(QTHR_SITE, __LINE__, __func__, errno);
}

void qthr_futex_wake(qthr_atomic32* word, int count)
{
    if (futex(word, FUTEX_WAKE, count) < 0)
        qthr_fatal_error__(QTHR_SITE, __LINE__, __func__, errno);
}

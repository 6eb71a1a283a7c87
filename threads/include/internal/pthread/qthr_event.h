// One-shot events: one thread (the owner) waits until any other thread sets
// the event, optionally spinning first and optionally with a time-out.
//
//   qthr_event_reset(&e);            // owner: turn it off ...
//   if (!condition) qthr_event_wait(&e);   // ... then check, then wait
//   ...
//   condition = 1; qthr_event_set(&e);     // any thread
//
// A wait returns 0 once the event is set, ETIMEDOUT when a timed wait ran out
// and EINTR on a spurious wake-up; the caller re-checks its condition and
// waits again. Waiting does not consume the event: the owner resets it.
//
// An untimed wait sleeps on a condition variable. A timed wait sleeps in
// select() on a non-blocking pipe, made the first time a timed wait (or
// qthr_event_prepare_timed) needs it, so that the time-out is measured on the
// library's monotonic clock; the pipe lives until the event is destroyed.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <cerrno>

#include "base/qrts_base.h"
#include "threads/include/internal/qthr_atomic.h"
#include "threads/include/internal/qthr_fatal.h"

// Values of qthr_event.state.
#define QTHR_EVENT_OFF 1            // reset, nobody sleeps
#define QTHR_EVENT_ON 0             // set
#define QTHR_EVENT_OFF_WAITER (-1)  // reset, the owner sleeps on the condition variable
#define QTHR_EVENT_OFF_WAITER_SELECT (-2)  // reset, the owner sleeps in select() on the pipe

// Descriptor sets for select() on the pipe's read end; room for that
// descriptor, never less than a standard 1024-bit set.
typedef struct {
    Uint64* read_set;
    Uint64* error_set;
    size_t sets_bytes;  // both sets together
    // the two sets follow
} QthrEventFdSets;

typedef struct {
    // The only field other threads write. Owner: OFF -> OFF_WAITER[_SELECT]
    // while it sleeps, back to OFF when it resets. Any thread: -> ON.
    qthr_atomic32 state;
    pthread_mutex_t mtx;  // with cnd: the untimed sleep
    pthread_cond_t cnd;
    // The pipe, made by the owner before its first timed sleep: fd[0] is -1
    // until then. A setter reads fd[1] only after it has seen the state
    // OFF_WAITER_SELECT, which the owner sets after making the pipe.
    int fd[2];
    QthrEventFdSets* fd_sets;  // null until the pipe is made
} qthr_event;

// Nothing to set up on this platform; part of qthr_init.
int qthr_init_event__(void);

int qthr_event_init(qthr_event* e);     // 0 or the platform's error
int qthr_event_destroy(qthr_event* e);  // 0 or the first platform error
int qthr_event_prepare_timed(qthr_event* e);  // makes the pipe now; 0

// Sets the event and wakes its waiter. Failures of the platform calls are fatal.
inline void qthr_event_set(qthr_event* e)
{
    static const char site[] = "../include/internal/pthread/qthr_event";
    // Full barrier on both sides: what the setter did before is visible to
    // the woken owner, and the wake-up below reads the state the owner left.
    Sint32 old = qthr_atomic32_xchg_mb(&e->state, QTHR_EVENT_ON);
    if (QRTS_LIKELY(old >= 0))
        return;  // nobody sleeps: the owner sees ON before it would sleep
    if (old == QTHR_EVENT_OFF_WAITER_SELECT) {
        // One pending byte is enough to wake select(); EAGAIN means one is there.
        for (;;) {
            ssize_t n = write(e->fd[1], "!", 1);
            if (n >= 0 || errno == EAGAIN)
                return;
            if (errno != EINTR)
                qthr_fatal_error__(site, __LINE__, __func__, errno);
        }
    }
    // The owner checks the state under the mutex before it waits, so the
    // signal cannot fall between its check and its sleep.
    int res = pthread_mutex_lock(&e->mtx);
    if (res != 0)
        qthr_fatal_error__(site, __LINE__, __func__, res);
    res = pthread_cond_signal(&e->cnd);
    if (res != 0)
        qthr_fatal_error__(site, __LINE__, __func__, res);
    res = pthread_mutex_unlock(&e->mtx);
    if (res != 0)
        qthr_fatal_error__(site, __LINE__, __func__, res);
}

// Turns the event off, followed by a full barrier so that the owner's later
// check of its condition comes after the reset.
QRTS_FORCE_INLINE void qthr_event_reset(qthr_event* e)
{
    qthr_atomic32_set(&e->state, QTHR_EVENT_OFF);
    qthr_full_barrier();
}

// Waits without spinning and without time-out: 0 or EINTR.
int qthr_event_wait(qthr_event* e);
// Spins `spincount` rounds, never yielding the processor, before sleeping:
// 0 or EINTR.
int qthr_event_swait(qthr_event* e, int spincount);
// Waits at most `timeout` nanoseconds: 0, ETIMEDOUT or EINTR.
int qthr_event_twait(qthr_event* e, Sint64 timeout);
int qthr_event_stwait(qthr_event* e, int spincount, Sint64 timeout);

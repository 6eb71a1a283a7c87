// What the two poll-set variants share: the descriptor limit, the fatal
// report, and the wake-up pipe with its lock-free wake-up state.
#pragma once

#include "base/qrts_base.h"
#include "threads/include/internal/qthr_atomic.h"

struct QrtsThrPrgrData;

// Source name and lines the fatal reports of the poll sets carry.
#define QRTS_POLL_SOURCE "sys/common/qmb_poll"
#define QRTS_POLL_LINE_WAKE 456
#define QRTS_POLL_LINE_DRAIN 480
#define QRTS_POLL_LINE_CREATE_PIPE 506

// Reads the descriptor limit once (the open-files limit; 24576 when the
// system cannot say and sets no error). A failure with an error is fatal.
void qrts_poll_read_max_fds(void);
extern int qrts_poll_max_fds__;

// Prints the report on standard error and aborts, except while the calling
// thread writes a crash dump: then it returns and the caller goes on.
void qrts_poll_fatal(const char* format, ...) QRTS_PRINTF_FORMAT(1, 2);

// The wake-up state of a poll set.
#define QRTS_POLL_NOT_WOKEN 0    // the waiter may sleep; a waker writes to the pipe
#define QRTS_POLL_WOKEN (-1)     // a wake-up is pending or the waiter is awake
#define QRTS_POLL_INTERRUPTED 1  // an interrupt is pending

// The wake-up pipe of a poll set and its state.
//
// Invariant: a byte is written to the pipe only by the waker that moved the
// state away from NOT_WOKEN, so any number of wake-ups between two waits
// write one byte at most. Only the waiter moves the state back to
// NOT_WOKEN (at the end of a wait that found nothing, or through an
// interrupt reset), so it cannot miss a wake-up: either it sees the state
// changed before it sleeps, or the byte in the pipe ends its sleep.
struct QrtsPollWakeup {
    qthr_atomic32 state;  // QRTS_POLL_NOT_WOKEN, _WOKEN or _INTERRUPTED
    int read_fd;           // -1 when the poll set has no pipe
    int write_fd;
};

// A poll set without a pipe: the state stays WOKEN for ever.
void qrts_poll_wakeup_init_none(QrtsPollWakeup* w);
// Creates the non-blocking pipe; the state starts NOT_WOKEN. Fatal on
// failure.
void qrts_poll_wakeup_init_pipe(QrtsPollWakeup* w);
QRTS_FORCE_INLINE int qrts_poll_wakeup_has_pipe(const QrtsPollWakeup* w) { return w->read_fd >= 0; }
// Whether the waiter may sleep: nothing is pending (the state is NOT_WOKEN).
int qrts_poll_wakeup_may_sleep(QrtsPollWakeup* w);
// A plain wake-up (interrupt = 0) or an interrupt (interrupt = 1).
void qrts_poll_wakeup_wake(QrtsPollWakeup* w, int interrupt);
// Reads everything in the pipe; if anything was read the state becomes
// INTERRUPTED (a wake-up ends the wait as an interruption).
void qrts_poll_wakeup_drain(QrtsPollWakeup* w);
// The end of a wait: NOT_WOKEN becomes WOKEN, so wakers need not write
// until the waiter resets the state.
void qrts_poll_wakeup_end_wait(QrtsPollWakeup* w);
// A wait that found nothing real: resets to NOT_WOKEN and returns EINTR if
// an interrupt was pending, else EAGAIN.
int qrts_poll_wakeup_nothing_found(QrtsPollWakeup* w);
// set = 1 interrupts, set = 0 resets to NOT_WOKEN; nothing without a pipe.
void qrts_poll_wakeup_interrupt(QrtsPollWakeup* w, int set);

// The record through which a waiter tells thread progress that it sleeps:
// the one given, else the calling thread's own; null on a thread that does
// not take part in thread progress.
QrtsThrPrgrData* qrts_poll_sleeper_tpd(QrtsThrPrgrData* tpd);

// Switches a descriptor to non-blocking mode; 0 or the error number.
int qrts_poll_set_nonblocking(int fd);

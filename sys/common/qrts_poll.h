// Poll sets: the set of file descriptors one thread waits on.
//
// Two variants with the same operations, event bits and result records (of
// sys/posix/qrts_kevent.h), control operations and return values, so that
// check-I/O treats both alike:
//
//   QrtsPollSet       the kernel poll set, over the kernel event queue of
//                     sys/posix/qrts_kevent.h. Updates go to the kernel at
//                     once, from any thread, also while a thread waits.
//   QrtsPollSetFlbk   the fallback poll set (names ending in _flbk), over
//                     poll(2). It takes every descriptor the kernel set
//                     refuses: standard input, output and error, regular
//                     files. Its updates are lazy: a control call queues the
//                     descriptor and wakes the waiter, which applies the
//                     queue before and after each wait.
//
// A poll set with a wake-up pipe can be woken and interrupted from any
// thread without locks (sys/common/qrts_poll_wakeup.h). Kernel poll sets
// with an id of 0 or more (those of the poll threads) have no pipe; the
// scheduler poll set (id -1) and every fallback poll set have one.
//
// One-shot: in the poll threads' kernel sets and in the fallback set a
// descriptor is disarmed once it has been reported, until a MOD arms it
// again. The scheduler poll set (id -1) is level-triggered.
#pragma once

#include "base/qrts_base.h"
#include "sys/posix/qrts_kevent.h"

struct QrtsThrPrgrData;

// Control operations.
#define QRTS_POLL_OP_ADD 0
#define QRTS_POLL_OP_MOD 1
#define QRTS_POLL_OP_DEL 2

// Timeouts of the waits are monotonic times in nanoseconds; these two mean
// "do not block" and "no timeout".
#define QRTS_POLL_NO_BLOCK INT64_MIN
#define QRTS_POLL_NO_TIMEOUT INT64_MAX

// What qrts_poll_info and qrts_poll_info_flbk report.
struct QrtsPollInfo {
    const char* primary;      // "kqueue" or "select"
    const char* kernel_poll;  // "kqueue", or null for the fallback set
    Uint memory_size;         // bytes
    Uint poll_set_size;       // descriptors in the set, plus one
    int lazy_updates;
    Uint pending_updates;
    int batch_updates;
    int concurrent_updates;
    int is_fallback;
    Uint max_fds;
};

struct QrtsPollSet;
struct QrtsPollSetFlbk;

// ---------------------------------------------------------------------------
// Kernel poll sets

// Reads the descriptor limit (the open-files limit); *concurrent_updates = 1.
void qrts_poll_init(int* concurrent_updates);
int qrts_poll_max_fds(void);
QrtsPollSet* qrts_poll_create_pollset(int id);
// The events on success; QRTS_POLL_EV_NVAL when the kernel refuses the
// descriptor (the caller then uses the fallback poll set). With *wake set on
// entry the waiter is woken after the change.
int qrts_poll_control(QrtsPollSet* ps, int fd, int op, int events, int* wake);
// 0 with *count records, or ETIMEDOUT, EINTR (interrupted), EAGAIN (woken
// with nothing to report) or the error of the wait, each with *count 0. On
// entry *count is the capacity of results. tpd: the waiting thread's
// thread-progress record (null: its own, if it has one).
int qrts_poll_wait(QrtsPollSet* ps, QrtsPollResult* results, int* count, QrtsThrPrgrData* tpd,
                   Sint64 timeout);
// set = 1 interrupts the waiter, set = 0 resets to "not woken". Nothing
// happens on a poll set without a wake-up pipe.
void qrts_poll_interrupt(QrtsPollSet* ps, int set);
void qrts_poll_info(QrtsPollSet* ps, QrtsPollInfo* info);
// The kernel cannot say what is registered: every entry is QRTS_POLL_EV_NONE.
void qrts_poll_get_selected_events(QrtsPollSet* ps, int* events, int length);

// ---------------------------------------------------------------------------
// The fallback poll set

void qrts_poll_init_flbk(int* concurrent_updates);  // *concurrent_updates = 0
int qrts_poll_max_fds_flbk(void);
QrtsPollSetFlbk* qrts_poll_create_pollset_flbk(int id);
// The wanted events now recorded, or QRTS_POLL_EV_NVAL for an invalid
// descriptor. Always sets *wake and wakes the waiter, which applies the
// change at its next wait.
int qrts_poll_control_flbk(QrtsPollSetFlbk* ps, int fd, int op, int events, int* wake);
int qrts_poll_wait_flbk(QrtsPollSetFlbk* ps, QrtsPollResult* results, int* count, QrtsThrPrgrData* tpd,
                        Sint64 timeout);
void qrts_poll_interrupt_flbk(QrtsPollSetFlbk* ps, int set);
void qrts_poll_info_flbk(QrtsPollSetFlbk* ps, QrtsPollInfo* info);
// Entry i: the wanted events of descriptor i, with QRTS_POLL_EV_NVAL added
// for the set's own wake-up pipe ends.
void qrts_poll_get_selected_events_flbk(QrtsPollSetFlbk* ps, int* events, int length);

// ---------------------------------------------------------------------------
// Shared by both variants and by check-I/O

// The growth rule of tables indexed by descriptor: 1024 below 1024; else
// from max(current, 1024) double (below 2^21) or add 2^21, at least once,
// until the needed length is reached.
int qrts_poll_new_table_len(int current, int needed);

// The time one wait may sleep, for a timeout and the current monotonic time
// (both in nanoseconds); the wait is repeated until the timeout has passed.
// Kernel set: nanoseconds, -1 for no limit. Fallback set: microseconds, -1
// for no limit.
Sint64 qrts_poll_wait_time_ns(Sint64 timeout, Sint64 now);
Sint64 qrts_poll_wait_time_us_flbk(Sint64 timeout, Sint64 now);

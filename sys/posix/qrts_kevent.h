// The kernel event queue of the kernel poll sets, over epoll.
//
// It gives the poll sets the behaviour they are written for:
//   - one event mask per descriptor (QRTS_POLL_EV_IN, QRTS_POLL_EV_OUT),
//     set by add and modify, removed by delete;
//   - one-shot arming: a reported descriptor is disarmed until a modify
//     arms it again (check-I/O re-arms what it still wants);
//   - a descriptor the kernel will not watch (a regular file, a closed
//     descriptor) is refused with the error, so that the caller can move it
//     to the fallback poll set;
//   - results are QrtsPollResult records, one per ready descriptor, whose
//     event bits are those of the mask that became ready. A hang-up or an
//     error is reported as every armed event, so that the owner meets it
//     when it reads or writes.
// A descriptor with an empty mask is registered one-shot even in a
// level-triggered queue: epoll always watches for hang-ups and errors, and
// this way such a descriptor is reported (with no events) at most once.
#pragma once

#include "base/qrts_base.h"

// Event bits. NONE is never combined with the others.
#define QRTS_POLL_EV_IN 1
#define QRTS_POLL_EV_OUT 2
#define QRTS_POLL_EV_NVAL 4  // the descriptor is invalid or was refused
#define QRTS_POLL_EV_ERR 8
#define QRTS_POLL_EV_NONE (-16)  // no events known

// A result record, laid out as the kernel event records of the platform the
// runtime was designed for. Readers use two fields only: ident, the
// descriptor (-1 marks a record to skip), and the low 32 bits of udata, the
// event bits. The other fields are left 0.
struct QrtsPollResult {
    Sint64 ident;
    Sint16 filter;
    Uint16 flags;
    Uint32 fflags;
    Sint64 data;
    Uint64 udata;
};
static_assert(sizeof(QrtsPollResult) == 32, "a result record is 32 bytes");

QRTS_FORCE_INLINE int qrts_poll_result_fd(const QrtsPollResult* r) { return (int)r->ident; }
QRTS_FORCE_INLINE int qrts_poll_result_events(const QrtsPollResult* r) { return (int)(Uint32)r->udata; }
QRTS_FORCE_INLINE void qrts_poll_result_set(QrtsPollResult* r, int fd, int events)
{
    *r = QrtsPollResult{};
    r->ident = fd;
    r->udata = (Uint32)events;
}

// A new queue: its descriptor, or -1 with errno set.
int qrts_kevent_create(void);
// 0 or the error number.
int qrts_kevent_add(int kq, int fd, int events, int one_shot);
int qrts_kevent_modify(int kq, int fd, int events, int one_shot);
int qrts_kevent_delete(int kq, int fd);
// Waits at most timeout_ns nanoseconds (-1: no limit) for at most capacity
// records. Returns the number of records (0 when the time ran out), or -1
// with errno set.
int qrts_kevent_wait(int kq, QrtsPollResult* results, int capacity, Sint64 timeout_ns);

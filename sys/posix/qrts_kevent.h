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
#include "sys/common/qrts_poll.h"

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

// The I/O queue: bytes waiting to be written, kept as a queue of byte ranges
// (platform I/O vectors), each backed by a reference-counted Binary so that
// data already held in binaries is queued without copying.
//
// Two forms: native functions' (driver 0), whose entries each hold one
// reference on a Binary, and a port's (driver 1), whose entries and vectors
// hold the driver's handles of their binaries (drux/include/qmb_driver.h),
// and whose copies are driver binaries.
//
// Invariants: the queued entries are [v_head, v_tail) of the vector array and
// the same positions [b_head, b_tail) of the binary array; head == tail when
// empty, and then both heads and tails are at their arrays' starts after a
// removal emptied the queue. No queued entry has length 0. size is the sum of
// the queued lengths. The arrays start as the inline ones and are replaced by
// allocated ones (memory type alloc_type), at least twice as large, when
// more room is needed.
//
// A queue has no lock: its one user serialises every access.
#pragma once

#include <sys/uio.h>

#include "drux/bits/qrts_binary.h"

typedef struct iovec SysIOVec;

// Inline room of a queue, in entries.
#define QRTS_IOQ_SMALL 5

struct QrtsIOQueue {
    Uint32 alloc_type;  // QrtsAlcType of the grown arrays
    Uint32 driver;      // 0: entries hold Binary references
    Uint size;          // bytes queued
    SysIOVec* v_start;
    SysIOVec* v_end;
    SysIOVec* v_head;
    SysIOVec* v_tail;
    SysIOVec v_small[QRTS_IOQ_SMALL];
    Binary** b_start;
    Binary** b_end;
    Binary** b_head;
    Binary** b_tail;
    Binary* b_small[QRTS_IOQ_SMALL];
};
// The native-function API hands out this record with a fixed size.
static_assert(sizeof(QrtsIOQueue) == 200);

// The head of an I/O vector: its entries and, per entry, the Binary that
// holds its bytes (null: bytes to be copied when queued). The native-function
// API's vector begins with exactly these fields.
struct QrtsIOVec {
    int vsize;
    Uint size;
    SysIOVec* iov;
    Binary** binv;
};
static_assert(offsetof(QrtsIOVec, size) == 8 && offsetof(QrtsIOVec, iov) == 16 &&
              offsetof(QrtsIOVec, binv) == 24);

// An empty queue on its inline arrays (driver 0); grown arrays are of memory
// type type.
void qrts_ioq_init(QrtsIOQueue* q, QrtsAlcType type);
// Drops every queued reference and frees grown arrays; every field becomes
// 0, so the queue must be initialised again before further use.
void qrts_ioq_clear(QrtsIOQueue* q);
QRTS_FORCE_INLINE Uint qrts_ioq_size(const QrtsIOQueue* q) { return q->size; }
// Appends vec after dropping its first skip bytes (the caller's entries are
// advanced past them). Entries with a Binary are queued by reference, others
// copied into a new Binary. A skip not below vec's size queues nothing. 0,
// or -1 for a null queue.
int qrts_ioq_enqv(QrtsIOQueue* q, QrtsIOVec* vec, Uint skip);
// Puts vec, after dropping its first skip bytes, in front of the head, in
// its own order.
int qrts_ioq_pushqv(QrtsIOQueue* q, QrtsIOVec* vec, Uint skip);
// Removes n bytes from the head: 0, or -1 (nothing removed) when the queue is
// null or holds fewer.
int qrts_ioq_deq(QrtsIOQueue* q, Uint n);
// The queued entries from the head (null when empty) and their number in
// *count (-1 for a null queue).
SysIOVec* qrts_ioq_peekq(QrtsIOQueue* q, int* count);
// The Binaries of the queued entries, parallel to qrts_ioq_peekq's entries.
QRTS_FORCE_INLINE Binary** qrts_ioq_peek_bins(QrtsIOQueue* q) { return q->b_head; }

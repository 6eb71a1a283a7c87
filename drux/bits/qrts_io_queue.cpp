// The I/O queue (see qrts_io_queue.h).
#include "drux/bits/qrts_io_queue.h"

#include <cstring>

void qrts_ioq_init(QrtsIOQueue* q, QrtsAlcType type)
{
    q->alloc_type = type;
    q->driver = 0;
    q->size = 0;
    q->v_start = q->v_head = q->v_tail = q->v_small;
    q->v_end = q->v_small + QRTS_IOQ_SMALL;
    q->b_start = q->b_head = q->b_tail = q->b_small;
    q->b_end = q->b_small + QRTS_IOQ_SMALL;
}

// A driver queue's entries (and the vectors given to it) hold the driver's
// handles of their binaries, which point at the size field.
static Binary* entry_binary(const QrtsIOQueue* q, Binary* entry)
{
    return q->driver ? (Binary*)((byte*)entry - offsetof(Binary, orig_size)) : entry;
}

static Binary* binary_entry(const QrtsIOQueue* q, Binary* bin)
{
    return q->driver ? (Binary*)((byte*)bin + offsetof(Binary, orig_size)) : bin;
}

void qrts_ioq_clear(QrtsIOQueue* q)
{
    for (Binary** b = q->b_head; b < q->b_tail; b++)
        qrts_bin_release(entry_binary(q, *b));
    if (q->v_start != q->v_small)
        qrts_free((QrtsAlcType)q->alloc_type, q->v_start);
    if (q->b_start != q->b_small)
        qrts_free((QrtsAlcType)q->alloc_type, q->b_start);
    memset((void*)q, 0, sizeof(*q));
}

// Makes room for n more entries after the tail (at_head: before the head).
// Entries move within the arrays when the free slots of both sides together
// suffice; otherwise the arrays grow to at least twice their capacity.
// (Growing by exactly n was tried: appending binaries one at a time then
// copies the whole queue at every append, and 10^5 appends took seconds.)
static void ioq_grow(QrtsIOQueue* q, Uint n, bool at_head)
{
    Uint queued = q->v_tail - q->v_head;
    Uint capacity = q->v_end - q->v_start;
    Uint room = at_head ? (Uint)(q->v_head - q->v_start) : (Uint)(q->v_end - q->v_tail);
    if (room >= n)
        return;
    SysIOVec* v = q->v_start;
    Binary** b = q->b_start;
    Uint grown = capacity;
    if (capacity - queued < n) {
        QrtsAlcType type = (QrtsAlcType)q->alloc_type;
        grown = capacity + (n > capacity ? n : capacity);
        v = (SysIOVec*)qrts_alloc(type, grown * sizeof(SysIOVec));
        b = (Binary**)qrts_alloc(type, grown * sizeof(Binary*));
    }
    // The queued entries go to the start (room at the tail) or to the end
    // (room at the head).
    Uint at = at_head ? grown - queued : 0;
    memmove((void*)(v + at), q->v_head, queued * sizeof(SysIOVec));
    memmove((void*)(b + at), q->b_head, queued * sizeof(Binary*));
    if (v != q->v_start) {
        QrtsAlcType type = (QrtsAlcType)q->alloc_type;
        if (q->v_start != q->v_small)
            qrts_free(type, q->v_start);
        if (q->b_start != q->b_small)
            qrts_free(type, q->b_start);
        q->v_start = v;
        q->v_end = v + grown;
        q->b_start = b;
        q->b_end = b + grown;
    }
    q->v_head = q->v_start + at;
    q->v_tail = q->v_head + queued;
    q->b_head = q->b_start + at;
    q->b_tail = q->b_head + queued;
}

// Drops the vector's first skip bytes (changing the caller's entries): the
// entries left and their count.
static int skip_vector(QrtsIOVec* vec, Uint skip, SysIOVec** iovp, Binary*** binvp)
{
    SysIOVec* iov = vec->iov;
    Binary** binv = vec->binv;
    int n = vec->vsize;
    while (n > 0 && skip >= iov->iov_len) {
        skip -= iov->iov_len;
        iov++;
        if (binv)
            binv++;
        n--;
    }
    if (n > 0) {
        iov->iov_base = (byte*)iov->iov_base + skip;
        iov->iov_len -= skip;
    }
    *iovp = iov;
    *binvp = binv;
    return n;
}

// One entry's binary: the vector's (one more reference), or a copy of its
// bytes (*base then points into the copy).
static Binary* entry_for(QrtsIOQueue* q, Binary* given, void** base, Uint len)
{
    if (given) {
        qrts_bin_inc_refc(entry_binary(q, given));
        return given;
    }
    Binary* bin = q->driver ? qrts_bin_drv_alloc(len) : qrts_bin_nrml_alloc(len);
    memcpy(bin->orig_bytes, *base, len);
    *base = bin->orig_bytes;
    return binary_entry(q, bin);
}

int qrts_ioq_enqv(QrtsIOQueue* q, QrtsIOVec* vec, Uint skip)
{
    if (!q)
        return -1;
    if (skip >= vec->size)
        return 0;
    SysIOVec* iov;
    Binary** binv;
    int n = skip_vector(vec, skip, &iov, &binv);
    ioq_grow(q, n, false);
    Uint added = 0;
    for (int i = 0; i < n; i++) {
        Uint len = iov[i].iov_len;
        if (len == 0)
            continue;
        void* base = iov[i].iov_base;
        Binary* bin = entry_for(q, binv ? binv[i] : nullptr, &base, len);
        q->v_tail->iov_base = base;
        q->v_tail->iov_len = len;
        q->v_tail++;
        *q->b_tail++ = bin;
        added += len;
    }
    q->size += added;
    return 0;
}

int qrts_ioq_pushqv(QrtsIOQueue* q, QrtsIOVec* vec, Uint skip)
{
    if (!q)
        return -1;
    if (skip >= vec->size)
        return 0;
    SysIOVec* iov;
    Binary** binv;
    int n = skip_vector(vec, skip, &iov, &binv);
    ioq_grow(q, n, true);
    Uint added = 0;
    for (int i = n - 1; i >= 0; i--) {
        Uint len = iov[i].iov_len;
        if (len == 0)
            continue;
        void* base = iov[i].iov_base;
        Binary* bin = entry_for(q, binv ? binv[i] : nullptr, &base, len);
        q->v_head--;
        q->b_head--;
        q->v_head->iov_base = base;
        q->v_head->iov_len = len;
        *q->b_head = bin;
        added += len;
    }
    q->size += added;
    return 0;
}

int qrts_ioq_deq(QrtsIOQueue* q, Uint n)
{
    if (!q || n > q->size)
        return -1;
    q->size -= n;
    while (n > 0) {
        SysIOVec* head = q->v_head;
        if (n < head->iov_len) {
            head->iov_base = (byte*)head->iov_base + n;
            head->iov_len -= n;
            break;
        }
        n -= head->iov_len;
        qrts_bin_release(entry_binary(q, *q->b_head));
        *q->b_head = nullptr;
        q->v_head++;
        q->b_head++;
    }
    if (q->v_head == q->v_tail) {
        q->v_head = q->v_tail = q->v_start;
        q->b_head = q->b_tail = q->b_start;
    }
    return 0;
}

SysIOVec* qrts_ioq_peekq(QrtsIOQueue* q, int* count)
{
    if (!q) {
        *count = -1;
        return nullptr;
    }
    *count = (int)(q->v_tail - q->v_head);
    return *count ? q->v_head : nullptr;
}

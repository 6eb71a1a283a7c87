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

void qrts_ioq_clear(QrtsIOQueue* q)
{
    for (Binary** b = q->b_head; b < q->b_tail; b++)
        qrts_bin_release(*b);
    if (q->v_start != q->v_small)
        qrts_free((QrtsAlcType)q->alloc_type, q->v_start);
    if (q->b_start != q->b_small)
        qrts_free((QrtsAlcType)q->alloc_type, q->b_start);
    memset((void*)q, 0, sizeof(*q));
}

// Makes room for n more entries after the tail. Entries move within the
// arrays when the free slots of both sides together suffice; otherwise the
// arrays grow by exactly n.
static void ioq_grow_tail(QrtsIOQueue* q, Uint n)
{
    Uint queued = q->v_tail - q->v_head;
    Uint capacity = q->v_end - q->v_start;
    if ((Uint)(q->v_end - q->v_tail) >= n)
        return;
    if (capacity - queued >= n) {
        memmove((void*)q->v_start, q->v_head, queued * sizeof(SysIOVec));
        memmove((void*)q->b_start, q->b_head, queued * sizeof(Binary*));
    } else {
        QrtsAlcType type = (QrtsAlcType)q->alloc_type;
        SysIOVec* v = (SysIOVec*)qrts_alloc(type, (capacity + n) * sizeof(SysIOVec));
        Binary** b = (Binary**)qrts_alloc(type, (capacity + n) * sizeof(Binary*));
        memcpy((void*)v, q->v_head, queued * sizeof(SysIOVec));
        memcpy((void*)b, q->b_head, queued * sizeof(Binary*));
        if (q->v_start != q->v_small)
            qrts_free(type, q->v_start);
        if (q->b_start != q->b_small)
            qrts_free(type, q->b_start);
        q->v_start = v;
        q->v_end = v + capacity + n;
        q->b_start = b;
        q->b_end = b + capacity + n;
    }
    q->v_head = q->v_start;
    q->v_tail = q->v_start + queued;
    q->b_head = q->b_start;
    q->b_tail = q->b_start + queued;
}

int qrts_ioq_enqv(QrtsIOQueue* q, QrtsIOVec* vec, Uint skip)
{
    if (!q)
        return -1;
    if (skip >= vec->size)
        return 0;
    SysIOVec* iov = vec->iov;
    Binary** binv = vec->binv;
    int n = vec->vsize;
    // Skip whole entries, then advance the entry the skip ends in.
    while (n > 0 && skip >= iov->iov_len) {
        skip -= iov->iov_len;
        iov++;
        binv++;
        n--;
    }
    iov->iov_base = (byte*)iov->iov_base + skip;
    iov->iov_len -= skip;

    ioq_grow_tail(q, n);
    Uint added = 0;
    for (int i = 0; i < n; i++) {
        Uint len = iov[i].iov_len;
        if (len == 0)
            continue;
        Binary* bin = binv ? binv[i] : nullptr;
        void* base = iov[i].iov_base;
        if (bin) {
            qrts_bin_inc_refc(bin);
        } else {
            bin = qrts_bin_nrml_alloc(len);
            memcpy(bin->orig_bytes, base, len);
            base = bin->orig_bytes;
        }
        q->v_tail->iov_base = base;
        q->v_tail->iov_len = len;
        q->v_tail++;
        *q->b_tail++ = bin;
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
        qrts_bin_release(*q->b_head);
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

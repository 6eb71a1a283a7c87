// I/O vectors and queues of the NIF API: a list of binaries as byte ranges,
// referenced in place where an off-heap Binary holds them and copied into
// one buffer otherwise; and the byte queue over the runtime's I/O queue.
#include <cstring>

#include "drux/bits/qrts_bits.h"
#include "drux/bits/qrts_io_queue.h"
#include "drux/include/qmb_nif.h"
#include "drux/nif/qrts_nif_env.h"

// The public vector begins with the queue's vector head.
static_assert(offsetof(QmbNifIOVec, iovcnt) == offsetof(QrtsIOVec, vsize) &&
              offsetof(QmbNifIOVec, size) == offsetof(QrtsIOVec, size) &&
              offsetof(QmbNifIOVec, iov) == offsetof(QrtsIOVec, iov) &&
              offsetof(QmbNifIOVec, ref_bins) == offsetof(QrtsIOVec, binv));
static_assert(sizeof(QmbNifIOVec) == 424);

struct QmbNifIOQueue {
    QrtsIOQueue q;
};

// Where a binary's bytes are: referenced in place (bin set) or to be copied.
struct IOVecPiece {
    byte* base;
    Uint offset;  // bits
    Uint bytes;
    Binary* bin;  // the off-heap Binary of a byte-aligned view, else null
};

static IOVecPiece iovec_piece(Term t)
{
    IOVecPiece pc;
    Uint bits;
    qrts_get_bitstring(t, &pc.base, &pc.offset, &bits);
    pc.bytes = bits / 8;
    pc.bin = nullptr;
    Term orig = qrts_bitstring_orig(t);
    if (pc.offset % 8 == 0 && header_subtag(*boxed_val(orig)) == BIN_REF_SUBTAG)
        pc.bin = bin_ref_val(orig)->val;
    return pc;
}

int qnif_inspect_iovec(qnif_environment_t* env, size_t max_elements, QmbNifTerm list, QmbNifTerm* tail,
                       QmbNifIOVec** iovec)
{
    size_t max = max_elements < 2 ? 1 : max_elements;
    Uint count = 0, copy_bytes = 0, total = 0;
    Term rest = list;
    // First pass: check and measure.
    while (count < max && is_list(rest)) {
        Term* cell = list_val(rest);
        Term t = CAR(cell);
        if (!is_bitstring(t) || qrts_bitstring_size(t) % 8 != 0)
            return 0;
        IOVecPiece pc = iovec_piece(t);
        if (pc.bytes) {
            count++;
            total += pc.bytes;
            if (!pc.bin)
                copy_bytes += pc.bytes;
        }
        rest = CDR(cell);
    }
    if (!is_list(rest) && rest != NIL)
        return 0;
    Term end = rest;

    QmbNifIOVec* vec = *iovec;
    if (vec && count < QMB_NIF_IOVEC_SIZE) {
        vec->flags = QMB_NIF_IOVEC_PREALLOCATED;
        vec->iov = vec->small_iov;
        vec->ref_bins = vec->small_ref_bin;
    } else {
        // One block: the record, then its two arrays.
        Uint size = sizeof(QmbNifIOVec) + count * (sizeof(SysIOVec) + sizeof(void*));
        vec = (QmbNifIOVec*)(env ? qrts_nif_env_tmp_alloc(env, size) : qrts_alloc(QRTS_ALC_T_NIF_INTERNAL, size));
        vec->flags = 0;
        vec->iov = (SysIOVec*)(vec + 1);
        vec->ref_bins = (void**)(vec->iov + count);
    }

    Binary* copy = nullptr;
    if (copy_bytes) {
        QmbNifBinary buf;
        copy = qnif_alloc_binary(copy_bytes, &buf) ? (Binary*)buf.ref_bin : nullptr;
        if (!copy) {
            if (!env && !(vec->flags & QMB_NIF_IOVEC_PREALLOCATED))
                qrts_free(QRTS_ALC_T_NIF_INTERNAL, vec);
            return 0;
        }
    }

    // Second pass: the ranges. A piece is at most 2^61 bytes, so no range
    // exceeds the largest signed size and none is split.
    byte* copy_at = copy ? copy->orig_bytes : nullptr;
    Uint i = 0;
    rest = list;
    while (i < count) {
        Term* cell = list_val(rest);
        rest = CDR(cell);
        IOVecPiece pc = iovec_piece(CAR(cell));
        if (!pc.bytes)
            continue;
        if (pc.bin) {
            vec->iov[i].iov_base = pc.base + pc.offset / 8;
            vec->ref_bins[i] = pc.bin;
            if (!env)
                qrts_bin_inc_refc(pc.bin);
        } else {
            qrts_copy_bits_fwd(pc.base, pc.offset, copy_at, 0, pc.bytes * 8);
            vec->iov[i].iov_base = copy_at;
            vec->ref_bins[i] = copy;
            copy_at += pc.bytes;
            if (!env)
                qrts_bin_inc_refc(copy);
        }
        vec->iov[i].iov_len = pc.bytes;
        i++;
    }
    if (copy) {
        if (env) {
            // The env's terms keep the copies: a BinRef on its heap holds
            // the buffer's one reference.
            Term* hp = qrts_nif_env_alloc(env, BIN_REF_SIZE);
            BinRef* br = (BinRef*)hp;
            br->thing_word = HEADER_BIN_REF;
            br->val = copy;
            qrts_offheap_link(&env->proc->off_heap, hp);
            env->proc->off_heap.overhead += copy->orig_size / sizeof(Term);
        } else {
            // The vector alone keeps the copies.
            qrts_bin_release(copy);
        }
    }
    vec->iovcnt = (int)count;
    vec->size = total;
    *iovec = vec;
    *tail = end;
    return 1;
}

void qnif_free_iovec(QmbNifIOVec* vec)
{
    for (int i = 0; i < vec->iovcnt; i++)
        qrts_bin_release((Binary*)vec->ref_bins[i]);
    if (!(vec->flags & QMB_NIF_IOVEC_PREALLOCATED))
        qrts_free(QRTS_ALC_T_NIF_INTERNAL, vec);
}

QmbNifIOQueue* qnif_ioq_create(unsigned opts)
{
    if (opts != QMB_NIF_IOQ_NORMAL)
        return nullptr;
    QmbNifIOQueue* q = (QmbNifIOQueue*)qrts_try_alloc(QRTS_ALC_T_NIF_INTERNAL, sizeof(QmbNifIOQueue));
    if (q)
        qrts_ioq_init(&q->q, QRTS_ALC_T_NIF_INTERNAL);
    return q;
}

void qnif_ioq_destroy(QmbNifIOQueue* q)
{
    qrts_ioq_clear(&q->q);
    qrts_free(QRTS_ALC_T_NIF_INTERNAL, q);
}

int qnif_ioq_enqv(QmbNifIOQueue* q, QmbNifIOVec* iov, size_t skip)
{
    if (skip > iov->size)
        return 0;
    return qrts_ioq_enqv(&q->q, (QrtsIOVec*)iov, skip) == 0;
}

int qnif_ioq_enq_binary(QmbNifIOQueue* q, QmbNifBinary* bin, size_t skip)
{
    int res = 0;
    if (skip <= bin->size) {
        SysIOVec iov = {bin->data, bin->size};
        Binary* ref = (Binary*)bin->ref_bin;
        QrtsIOVec vec = {1, bin->size, &iov, &ref};
        res = qrts_ioq_enqv(&q->q, &vec, skip) == 0;
    }
    // The queue took its own reference.
    qnif_release_binary(bin);
    return res;
}

size_t qnif_ioq_size(QmbNifIOQueue* q) { return qrts_ioq_size(&q->q); }

int qnif_ioq_deq(QmbNifIOQueue* q, size_t count, size_t* size)
{
    if (qrts_ioq_deq(&q->q, count) != 0)
        return 0;
    if (size)
        *size = qrts_ioq_size(&q->q);
    return 1;
}

SysIOVec* qnif_ioq_peek(QmbNifIOQueue* q, int* iovlen) { return qrts_ioq_peekq(&q->q, iovlen); }

int qnif_ioq_peek_head(qnif_environment_t* env, QmbNifIOQueue* q, size_t* size, QmbNifTerm* bin_term)
{
    int n;
    SysIOVec* head = qrts_ioq_peekq(&q->q, &n);
    if (n <= 0)
        return 0;
    Uint bytes = head->iov_len;
    byte* data = (byte*)head->iov_base;
    if (bytes <= QRTS_HEAP_BITS_LIMIT_BYTES) {
        Term* hp = qrts_nif_env_alloc(env, heap_bits_size(bytes * 8));
        *bin_term = make_boxed((Term*)qrts_heap_bits_copy(hp, data, 0, bytes * 8));
    } else {
        Binary* bin = qrts_ioq_peek_bins(&q->q)[0];
        qrts_bin_inc_refc(bin);
        Term* hp = qrts_nif_env_alloc(env, QRTS_REFC_BITS_SIZE);
        OffHeap* oh = &env->proc->off_heap;
        *bin_term = qrts_wrap_refc_bitstring(&oh->first, &oh->overhead, &hp, bin, data, 0, bytes * 8);
    }
    if (size)
        *size = bytes;
    return 1;
}

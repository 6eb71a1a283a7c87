// prim_buffer: a byte buffer that several processes can share. Its content
// is a queue of binaries (appends at the tail; reads, skips and byte
// searches at the head) followed by a 2048-byte accumulator that gathers
// small writes, so that many tiny appends do not each become a queue
// element. The buffer carries an advisory lock word that the sharing
// processes take with try_lock and give back with unlock; nothing else in
// the module looks at it, and the queue and accumulator are not locked
// inside the module.
#include "nifs/common/prim_buffer_nif.h"

#include "nifs/common/builtin_nif_entry.h"

#include <atomic>
#include <cstring>
#include <new>

#define PRIM_BUFFER_ATOM_LIST(X) X(ok) X(not_found) X(acquired) X(busy) X(out_of_memory) X(lock_order_violation)
#define PRIM_BUFFER_ATOM_DECL(name) static QmbNifTerm am_##name;
PRIM_BUFFER_ATOM_LIST(PRIM_BUFFER_ATOM_DECL)
#undef PRIM_BUFFER_ATOM_DECL

// Written once at load.
static QmbNifResourceType* buffer_type;

#define ACCUMULATOR_SIZE 2048
// Writes below this many bytes go to the accumulator when it has room, or
// after flushing it.
#define ACCUMULATE_BELOW 1024
// Elements of an I/O vector taken per call before the rest is rescheduled.
#define WRITE_ELEMENTS 64
// Searches of more bytes than this charge the time slice; of more than
// DIRTY_SEARCH_ABOVE they run on a dirty CPU scheduler.
#define CHARGED_SEARCH_ABOVE 10485
#define DIRTY_SEARCH_ABOVE 1048575
// What qnif_thread_type answers on a normal scheduler.
#define NORMAL_SCHEDULER_THREAD 1

struct PrimBuffer {
    QmbNifBinary accumulator;
    size_t accumulated;     // bytes used in the accumulator
    int accumulator_present;
    QmbNifIOQueue* queue;
    // 0 free, 1 taken: advisory, see the top of the file.
    std::atomic<int32_t> lock;
};

static void buffer_dtor(qnif_environment_t* env, void* object)
{
    PrimBuffer* buffer = static_cast<PrimBuffer*>(object);
    if (buffer->accumulator_present)
        qnif_release_binary(&buffer->accumulator);
    qnif_ioq_destroy(buffer->queue);
}

static bool get_buffer(qnif_environment_t* env, QmbNifTerm term, PrimBuffer** buffer)
{
    return qnif_get_resource(env, term, buffer_type, reinterpret_cast<void**>(buffer));
}

static size_t buffer_size(const PrimBuffer* buffer)
{
    return qnif_ioq_size(buffer->queue) + buffer->accumulated;
}

// Moves the accumulator's bytes to the queue's tail, so that the queue holds
// the whole content. False when that fails.
static bool flush_accumulator(PrimBuffer* buffer)
{
    if (!buffer->accumulator_present || buffer->accumulated == 0)
        return true;
    if (!qnif_realloc_binary(&buffer->accumulator, buffer->accumulated))
        return false;
    // The queue takes the binary over, even when the append fails.
    int appended = qnif_ioq_enq_binary(buffer->queue, &buffer->accumulator, 0);
    buffer->accumulator_present = 0;
    buffer->accumulated = 0;
    return appended;
}

static QmbNifTerm out_of_memory(qnif_environment_t* env)
{
    return qnif_raise_exception(env, am_out_of_memory);
}

static QmbNifTerm new_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    QmbNifIOQueue* queue = qnif_ioq_create(QMB_NIF_IOQ_NORMAL);
    if (!queue)
        return out_of_memory(env);
    PrimBuffer* buffer = new (qnif_alloc_resource(buffer_type, sizeof(PrimBuffer))) PrimBuffer;
    buffer->accumulated = 0;
    buffer->accumulator_present = 0;
    buffer->queue = queue;
    // Not yet shared: the resource term publishes it.
    buffer->lock.store(0, std::memory_order_relaxed);
    QmbNifTerm result = qnif_make_resource(env, buffer);
    qnif_release_resource(buffer);
    return result;
}

static QmbNifTerm size_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    PrimBuffer* buffer;
    if (!get_buffer(env, argv[0], &buffer))
        return qnif_make_badarg(env);
    return qnif_make_ulong(env, buffer_size(buffer));
}

static QmbNifTerm peek_head_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    PrimBuffer* buffer;
    if (!get_buffer(env, argv[0], &buffer))
        return qnif_make_badarg(env);
    if (!flush_accumulator(buffer))
        return out_of_memory(env);
    QmbNifTerm head;
    if (!qnif_ioq_peek_head(env, buffer->queue, nullptr, &head))
        return qnif_make_badarg(env);
    return head;
}

// The arguments Buffer and Size of a call that takes bytes from the head,
// the accumulator flushed: true, or false and the exception to answer.
static bool head_arguments(
    qnif_environment_t* env, const QmbNifTerm argv[], PrimBuffer** buffer, unsigned long* size, QmbNifTerm* failure)
{
    if (!get_buffer(env, argv[0], buffer) || !qnif_get_ulong(env, argv[1], size)) {
        *failure = qnif_make_badarg(env);
        return false;
    }
    if (!flush_accumulator(*buffer)) {
        *failure = out_of_memory(env);
        return false;
    }
    return true;
}

static QmbNifTerm copying_read_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    PrimBuffer* buffer;
    unsigned long size;
    QmbNifTerm failure;
    if (!head_arguments(env, argv, &buffer, &size, &failure))
        return failure;
    if (qnif_ioq_size(buffer->queue) < size)
        return qnif_make_badarg(env);
    QmbNifTerm result;
    unsigned char* out = qnif_make_new_binary(env, size, &result);
    if (size == 0)
        return result;
    int count;
    SysIOVec* iov = qnif_ioq_peek(buffer->queue, &count);
    size_t copied = 0;
    for (int i = 0; i < count && copied < size; i++) {
        size_t take = iov[i].iov_len < size - copied ? iov[i].iov_len : size - copied;
        memcpy(out + copied, iov[i].iov_base, take);
        copied += take;
    }
    qnif_ioq_deq(buffer->queue, size, nullptr);
    return result;
}

static QmbNifTerm skip_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    PrimBuffer* buffer;
    unsigned long size;
    QmbNifTerm failure;
    if (!head_arguments(env, argv, &buffer, &size, &failure))
        return failure;
    if (!qnif_ioq_deq(buffer->queue, size, nullptr))
        return qnif_make_badarg(env);
    return am_ok;
}

// Copies the vector's bytes after the accumulator's used bytes; false when
// no accumulator can be had.
static bool accumulate(PrimBuffer* buffer, const QmbNifIOVec* vec)
{
    if (!buffer->accumulator_present) {
        if (!qnif_alloc_binary(ACCUMULATOR_SIZE, &buffer->accumulator))
            return false;
        buffer->accumulator_present = 1;
        buffer->accumulated = 0;
    }
    for (int i = 0; i < vec->iovcnt; i++) {
        memcpy(buffer->accumulator.data + buffer->accumulated, vec->iov[i].iov_base, vec->iov[i].iov_len);
        buffer->accumulated += vec->iov[i].iov_len;
    }
    return true;
}

static QmbNifTerm write_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    PrimBuffer* buffer;
    if (!get_buffer(env, argv[0], &buffer))
        return qnif_make_badarg(env);
    QmbNifIOVec vec_storage, *vec = &vec_storage;
    QmbNifTerm tail;
    if (!qnif_inspect_iovec(env, WRITE_ELEMENTS, argv[1], &tail, &vec))
        return qnif_make_badarg(env);
    size_t total = vec->size;
    bool fits = buffer->accumulated + total < ACCUMULATOR_SIZE ||
                (total < ACCUMULATE_BELOW && flush_accumulator(buffer));
    if (!fits || !accumulate(buffer, vec)) {
        if (!flush_accumulator(buffer) || !qnif_ioq_enqv(buffer->queue, vec, 0))
            return out_of_memory(env);
    }
    if (qnif_is_empty_list(env, tail))
        return am_ok;
    const QmbNifTerm rest[] = {argv[0], tail};
    return qnif_schedule_nif(env, "write", 0, write_nif, 2, rest);
}

// The offset of the first byte equal to byte in the queued vectors, or -1.
static long find_byte(QmbNifIOQueue* queue, unsigned char byte)
{
    int count;
    SysIOVec* iov = qnif_ioq_peek(queue, &count);
    size_t offset = 0;
    for (int i = 0; i < count; i++) {
        const void* hit = memchr(iov[i].iov_base, byte, iov[i].iov_len);
        if (hit)
            return static_cast<long>(offset + (static_cast<const unsigned char*>(hit) -
                                               static_cast<const unsigned char*>(iov[i].iov_base)));
        offset += iov[i].iov_len;
    }
    return -1;
}

static QmbNifTerm find_byte_index_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    PrimBuffer* buffer;
    unsigned int byte;
    if (!get_buffer(env, argv[0], &buffer) || !qnif_get_uint(env, argv[1], &byte) || byte > 255)
        return qnif_make_badarg(env);
    if (!flush_accumulator(buffer))
        return out_of_memory(env);
    size_t size = qnif_ioq_size(buffer->queue);
    if (size > CHARGED_SEARCH_ABOVE && qnif_thread_type() == NORMAL_SCHEDULER_THREAD) {
        if (size > DIRTY_SEARCH_ABOVE)
            return qnif_schedule_nif(env, "find", QMB_NIF_DIRTY_JOB_CPU_BOUND, find_byte_index_nif, argc, argv);
        qnif_consume_timeslice(env, static_cast<int>(size * 100 / (1 << 20)));
    }
    long index = find_byte(buffer->queue, static_cast<unsigned char>(byte));
    if (index < 0)
        return am_not_found;
    return qnif_make_tuple(env, 2, am_ok, qnif_make_long(env, index));
}

static QmbNifTerm try_lock_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    PrimBuffer* buffer;
    if (!get_buffer(env, argv[0], &buffer))
        return qnif_make_badarg(env);
    int32_t expected = 0;
    // Acquire: the taker sees what the previous holder did to the buffer.
    if (buffer->lock.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
        return am_acquired;
    return am_busy;
}

static QmbNifTerm unlock_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    PrimBuffer* buffer;
    if (!get_buffer(env, argv[0], &buffer))
        return qnif_make_badarg(env);
    // Full barrier: the next taker sees everything done under the lock.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    int32_t expected = 1;
    if (!buffer->lock.compare_exchange_strong(expected, 0, std::memory_order_relaxed))
        return qnif_raise_exception(env, am_lock_order_violation);
    return am_ok;
}

static int load(qnif_environment_t* env, void** priv_data, QmbNifTerm load_info)
{
#define PRIM_BUFFER_ATOM_MAKE(name) am_##name = qnif_make_atom(env, #name);
    PRIM_BUFFER_ATOM_LIST(PRIM_BUFFER_ATOM_MAKE)
#undef PRIM_BUFFER_ATOM_MAKE
    int tried;
    buffer_type = qnif_open_resource_type(env, nullptr, "gc_buffer", buffer_dtor, QMB_NIF_RT_CREATE, &tried);
    return buffer_type ? 0 : 1;
}

static int upgrade(qnif_environment_t* env, void** priv_data, void** old_priv_data, QmbNifTerm load_info)
{
    if (*priv_data || *old_priv_data)
        return -1;
    return load(env, priv_data, load_info);
}

static void unload(qnif_environment_t* env, void* priv_data)
{
}

static QmbNifFunc prim_buffer_funcs[] = {
    {"new", 0, new_nif, 0},
    {"size", 1, size_nif, 0},
    {"peek_head", 1, peek_head_nif, 0},
    {"copying_read", 2, copying_read_nif, 0},
    {"write", 2, write_nif, 0},
    {"skip", 2, skip_nif, 0},
    {"find_byte_index", 2, find_byte_index_nif, 0},
    {"try_lock", 1, try_lock_nif, 0},
    {"unlock", 1, unlock_nif, 0},
};

const QmbNifEntry* prim_buffer_nif_entry(void)
{
    static QmbNifEntry entry = QRTS_BUILTIN_NIF_ENTRY("prim_buffer", prim_buffer_funcs, load, upgrade, unload);
    return &entry;
}

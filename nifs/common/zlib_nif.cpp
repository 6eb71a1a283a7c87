// zlib: streaming deflate and inflate over the zlib library.
//
// A stream is a resource of type "gc_zlib" that one process at a time, its
// controller, may use. Input is not compressed when it is handed over: the
// caller appends it to the stream's input queue (enqueue_nif, at most 256
// elements a call) and then calls deflate_nif or inflate_nif until the
// answer says the stream is finished. Each call runs one codec call per
// queued vector up to InputChunkSize bytes of input, produces at most one
// output chunk of OutputChunkSize bytes and charges the caller's time
// slice, so no call is long and a huge input (or a small input that
// inflates to a huge output) is worked through in many calls that the
// caller can stop at any point. A stash keeps one term of the caller's
// with the stream between calls.
//
//   none --deflateInit--> deflate --deflateEnd--> none
//   none --inflateInit--> inflate --inflateEnd--> none
//   none, deflate, inflate --close--> closed (final)
#include "nifs/common/zlib_nif.h"

#include "nifs/common/builtin_nif_entry.h"

#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#define ZLIB_ATOM_LIST(X)                                                                                              \
    X(ok) X(stream_end) X(stream_error) X(data_error) X(mem_error) X(buf_error) X(version_error) X(unknown_error)   \
        X(not_on_controlling_process) X(not_initialized) X(already_initialized) X(not_supported) X(error) X(empty)  \
            X(continue) X(finished) X(need_dictionary)
#define ZLIB_ATOM_DECL(name) static QmbNifTerm am_##name;
ZLIB_ATOM_LIST(ZLIB_ATOM_DECL)
#undef ZLIB_ATOM_DECL

// Written once at load, read by every call.
static QmbNifResourceType* zlib_stream_type;

// Elements of an I/O vector that enqueue_nif takes per call.
#define ENQUEUE_ELEMENTS 256
// The largest dictionary zlib keeps: its largest window.
#define DICTIONARY_MAX 32768

enum ZlibState { ZLIB_NONE = 0, ZLIB_DEFLATE = 1, ZLIB_INFLATE = 2, ZLIB_CLOSED = 3 };

// What inflate does with input after the end of a stream.
enum ZlibEndOfStream { ZLIB_EOS_ERROR = 0, ZLIB_EOS_RESET = 1, ZLIB_EOS_CUT = 2 };

struct ZlibStream {
    z_stream s;  // zalloc/zfree go to the runtime's allocator, opaque is this stream
    int state;   // ZlibState
    int eos_behaviour;  // ZlibEndOfStream, for inflate
    int raw;            // initialised with negative window bits: no header
    int end_seen;       // inflate returned Z_STREAM_END; cleared by resets
    // Only the controller calls in, so every field but this one is touched
    // by one process at a time; the lock guards the controller alone, which
    // set_controller_nif writes while another process may be calling.
    QmbNifPid controller;
    QmbNifMutex* controller_lock;
    QmbNifIOQueue* input;
    qnif_environment_t* stash_env;  // null when the stash is empty
    QmbNifTerm stash;
};

static voidpf zlib_alloc(voidpf opaque, uInt items, uInt size)
{
    size_t bytes = static_cast<size_t>(items) * size;
    if (size != 0 && bytes / size != items)
        return Z_NULL;
    return qnif_alloc(bytes);
}

static void zlib_free(voidpf opaque, voidpf address)
{
    qnif_free(address);
}

// ---------------------------------------------------------------------------
// Results

// A zlib return code as the module answers it: an atom, an errno integer,
// or a raised stream_error or data_error.
static QmbNifTerm zlib_result(qnif_environment_t* env, int code)
{
    switch (code) {
    case Z_OK:
        return am_ok;
    case Z_STREAM_END:
        return am_stream_end;
    case Z_ERRNO:
        return qnif_make_int(env, errno);
    case Z_STREAM_ERROR:
        return qnif_raise_exception(env, am_stream_error);
    case Z_DATA_ERROR:
        return qnif_raise_exception(env, am_data_error);
    case Z_MEM_ERROR:
        return am_mem_error;
    case Z_BUF_ERROR:
        return am_buf_error;
    case Z_VERSION_ERROR:
        return am_version_error;
    default:
        return am_unknown_error;
    }
}

// ---------------------------------------------------------------------------
// The stream argument

// What a function needs of the stream's state besides the controller.
enum ZlibNeed {
    NEED_ANY,      // any state
    NEED_NONE,     // none, else already_initialized
    NEED_DEFLATE,  // deflate, else not_initialized
    NEED_INFLATE,  // inflate, else not_initialized
    NEED_STARTED,  // deflate or inflate, else not_initialized
    NEED_OPEN,     // not closed, else not_initialized
};

static bool is_controller(qnif_environment_t* env, ZlibStream* z)
{
    QmbNifPid self;
    if (!qnif_self(env, &self))
        return false;
    qnif_mutex_lock(z->controller_lock);
    bool same = qnif_compare(self.pid, z->controller.pid) == 0;
    qnif_mutex_unlock(z->controller_lock);
    return same;
}

static bool state_fits(int state, ZlibNeed need)
{
    switch (need) {
    case NEED_ANY:
        return true;
    case NEED_NONE:
        return state == ZLIB_NONE;
    case NEED_DEFLATE:
        return state == ZLIB_DEFLATE;
    case NEED_INFLATE:
        return state == ZLIB_INFLATE;
    case NEED_STARTED:
        return state == ZLIB_DEFLATE || state == ZLIB_INFLATE;
    case NEED_OPEN:
        return state != ZLIB_CLOSED;
    }
    return false;
}

// The stream of argv[0] when the caller is its controller and its state
// fits; else false and the exception to answer in *failure.
static bool stream_arg(qnif_environment_t* env, const QmbNifTerm argv[], ZlibNeed need, ZlibStream** z,
                       QmbNifTerm* failure)
{
    void* object;
    if (!qnif_get_resource(env, argv[0], zlib_stream_type, &object)) {
        *failure = qnif_make_badarg(env);
        return false;
    }
    *z = static_cast<ZlibStream*>(object);
    if (!is_controller(env, *z)) {
        *failure = qnif_raise_exception(env, am_not_on_controlling_process);
        return false;
    }
    if (!state_fits((*z)->state, need)) {
        *failure = qnif_raise_exception(env, need == NEED_NONE ? am_already_initialized : am_not_initialized);
        return false;
    }
    return true;
}

// Each function's body opens with this: the stream of argv[0] in z.
#define ZLIB_STREAM_ARG(need)                                                                                          \
    ZlibStream* z;                                                                                                     \
    QmbNifTerm failure;                                                                                                \
    if (!stream_arg(env, argv, need, &z, &failure))                                                                    \
        return failure;

// ---------------------------------------------------------------------------
// Queue and stash

static void clear_input(ZlibStream* z)
{
    qnif_ioq_destroy(z->input);
    z->input = qnif_ioq_create(QMB_NIF_IOQ_NORMAL);
}

static void clear_stash(ZlibStream* z)
{
    if (z->stash_env) {
        qnif_free_env(z->stash_env);
        z->stash_env = nullptr;
    }
    z->stash = 0;
}

// Ends the zlib stream of the current kind: the codec's own result.
static int end_codec(ZlibStream* z)
{
    if (z->state == ZLIB_DEFLATE)
        return deflateEnd(&z->s);
    if (z->state == ZLIB_INFLATE)
        return inflateEnd(&z->s);
    return Z_OK;
}

static void stream_dtor(qnif_environment_t* env, void* object)
{
    ZlibStream* z = static_cast<ZlibStream*>(object);
    qnif_mutex_destroy(z->controller_lock);
    qnif_ioq_destroy(z->input);
    if (z->state != ZLIB_CLOSED) {
        end_codec(z);
        clear_stash(z);
    }
}

// A successful init: the stream is of that kind, raw when the window bits
// ask for no header, at the start of its data.
static void started(ZlibStream* z, int state, int window_bits)
{
    z->state = state;
    z->raw = window_bits < 0;
    z->end_seen = 0;
}

// A reset of the codec (its result code) starts the stream's data again:
// nothing queued or stashed.
static QmbNifTerm after_reset(qnif_environment_t* env, ZlibStream* z, int code)
{
    z->end_seen = 0;
    clear_input(z);
    clear_stash(z);
    return zlib_result(env, code);
}

// ---------------------------------------------------------------------------
// Opening, closing and the controller

static QmbNifTerm open_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    ZlibStream* z = static_cast<ZlibStream*>(qnif_alloc_resource(zlib_stream_type, sizeof(ZlibStream)));
    memset(z, 0, sizeof *z);
    z->s.zalloc = zlib_alloc;
    z->s.zfree = zlib_free;
    z->s.opaque = z;
    z->state = ZLIB_NONE;
    z->eos_behaviour = ZLIB_EOS_CUT;
    qnif_self(env, &z->controller);
    z->controller_lock = qnif_mutex_create(const_cast<char*>("zlib_controller_lock"));
    z->input = qnif_ioq_create(QMB_NIF_IOQ_NORMAL);
    QmbNifTerm result = qnif_make_resource(env, z);
    qnif_release_resource(z);
    return result;
}

static QmbNifTerm close_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    ZLIB_STREAM_ARG(NEED_OPEN)
    end_codec(z);
    clear_stash(z);
    z->state = ZLIB_CLOSED;
    return am_ok;
}

static QmbNifTerm set_controller_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    ZLIB_STREAM_ARG(NEED_ANY)
    QmbNifPid pid;
    if (!qnif_get_local_pid(env, argv[1], &pid))
        return qnif_make_badarg(env);
    qnif_mutex_lock(z->controller_lock);
    z->controller = pid;
    qnif_mutex_unlock(z->controller_lock);
    return am_ok;
}

// ---------------------------------------------------------------------------
// Deflate

static QmbNifTerm deflateInit_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    ZLIB_STREAM_ARG(NEED_NONE)
    int level, method, window_bits, mem_level, strategy;
    if (!qnif_get_int(env, argv[1], &level) || !qnif_get_int(env, argv[2], &method) ||
        !qnif_get_int(env, argv[3], &window_bits) || !qnif_get_int(env, argv[4], &mem_level) ||
        !qnif_get_int(env, argv[5], &strategy))
        return qnif_make_badarg(env);
    int code = deflateInit2(&z->s, level, method, window_bits, mem_level, strategy);
    if (code == Z_OK)
        started(z, ZLIB_DEFLATE, window_bits);
    return zlib_result(env, code);
}

static QmbNifTerm deflateSetDictionary_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    ZLIB_STREAM_ARG(NEED_DEFLATE)
    QmbNifBinary dictionary;
    if (!qnif_inspect_iolist_as_binary(env, argv[1], &dictionary))
        return qnif_make_badarg(env);
    int code = deflateSetDictionary(&z->s, dictionary.data, static_cast<uInt>(dictionary.size));
    if (code != Z_OK)
        return zlib_result(env, code);
    // A raw stream keeps no checksum; its dictionary's id is the Adler-32 of
    // the bytes from the start value 0, as the caller computes it.
    unsigned long id = z->raw ? adler32(0, dictionary.data, static_cast<uInt>(dictionary.size)) : z->s.adler;
    return qnif_make_ulong(env, id);
}

static QmbNifTerm deflateReset_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    ZLIB_STREAM_ARG(NEED_DEFLATE)
    return after_reset(env, z, deflateReset(&z->s));
}

// Ends the codec, which leaves the stream in state none with nothing
// queued or stashed whatever the codec said. Ending with input still queued
// (or, for inflate, before the end of the stream) loses data: a data_error.
static QmbNifTerm end_stream(qnif_environment_t* env, ZlibStream* z, bool complete)
{
    int code = end_codec(z);
    if (code == Z_OK && (!complete || qnif_ioq_size(z->input) > 0))
        code = Z_DATA_ERROR;
    clear_input(z);
    clear_stash(z);
    z->state = ZLIB_NONE;
    return zlib_result(env, code);
}

static QmbNifTerm deflateEnd_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    ZLIB_STREAM_ARG(NEED_DEFLATE)
    return end_stream(env, z, true);
}

static QmbNifTerm deflateParams_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    ZLIB_STREAM_ARG(NEED_DEFLATE)
    int level, strategy;
    if (!qnif_get_int(env, argv[1], &level) || !qnif_get_int(env, argv[2], &strategy))
        return qnif_make_badarg(env);
    // One byte of room: when the library has pending output to flush before
    // it can change its parameters, it writes there, and the change would
    // have lost that output.
    Bytef byte;
    z->s.next_out = &byte;
    z->s.avail_out = 1;
    z->s.next_in = Z_NULL;
    z->s.avail_in = 0;
    int code = deflateParams(&z->s, level, strategy);
    bool flushed = z->s.avail_out == 0;
    z->s.next_out = Z_NULL;
    z->s.avail_out = 0;
    if (flushed)
        return qnif_raise_exception(env, am_stream_error);
    return zlib_result(env, code);
}

// ---------------------------------------------------------------------------
// The driving loop of deflate_nif and inflate_nif

typedef int ZlibCodec(z_streamp stream, int flush);

// The percent of a time slice that consuming `consumed` of an allowance of
// `chunk` bytes costs.
static int slice_cost(size_t consumed, size_t chunk)
{
    if (chunk == 0)
        return 0;
    if (consumed * 100 < chunk)
        return 1;
    size_t percent = consumed * 100 / chunk;
    return percent > 100 ? 100 : static_cast<int>(percent);
}

static QmbNifTerm drive(qnif_environment_t* env, const QmbNifTerm argv[], ZlibStream* z, ZlibCodec* codec)
{
    unsigned long in_chunk, out_chunk;
    int flush;
    if (!qnif_get_ulong(env, argv[1], &in_chunk) || !qnif_get_ulong(env, argv[2], &out_chunk) ||
        !qnif_get_int(env, argv[3], &flush) || out_chunk > UINT32_MAX)
        return qnif_make_badarg(env);
    QmbNifBinary out;
    if (!qnif_alloc_binary(out_chunk, &out))
        return am_mem_error;
    z->s.next_out = out.data;
    z->s.avail_out = static_cast<uInt>(out_chunk);

    int code = Z_OK;
    size_t consumed = 0;
    int count;
    SysIOVec* iov = qnif_ioq_peek(z->input, &count);
    for (int i = 0; code == Z_OK && i < count && consumed < in_chunk; i++) {
        size_t give = iov[i].iov_len < in_chunk ? iov[i].iov_len : in_chunk;
        if (give > UINT32_MAX)
            give = UINT32_MAX;
        z->s.next_in = static_cast<Bytef*>(iov[i].iov_base);
        z->s.avail_in = static_cast<uInt>(give);
        code = codec(&z->s, Z_NO_FLUSH);
        consumed += give - z->s.avail_in;
        if (qnif_consume_timeslice(env, slice_cost(consumed, in_chunk)))
            break;
    }
    size_t remaining;
    qnif_ioq_deq(z->input, consumed, &remaining);

    if (code == Z_OK && remaining == 0 && z->s.avail_out > 0) {
        z->s.next_in = Z_NULL;
        z->s.avail_in = 0;
        code = codec(&z->s, flush);
    }
    size_t produced = out_chunk - z->s.avail_out;
    z->s.next_in = Z_NULL;
    z->s.avail_in = 0;
    z->s.next_out = Z_NULL;
    z->s.avail_out = 0;

    if (code < 0 && code != Z_BUF_ERROR) {
        qnif_release_binary(&out);
        return zlib_result(env, code);
    }
    if (code == Z_STREAM_END)
        z->end_seen = 1;
    if (consumed == 0 && produced == 0 && remaining > 0) {
        // Queued input that the codec takes nothing of: no call would ever
        // make progress on it.
        qnif_release_binary(&out);
        return qnif_raise_exception(env, am_data_error);
    }
    QmbNifTerm list = qnif_make_list(env, 0);
    if (produced > 0) {
        if (produced < out_chunk)
            qnif_realloc_binary(&out, produced);
        list = qnif_make_list(env, 1, qnif_make_binary(env, &out));
    } else {
        qnif_release_binary(&out);
    }
    if (remaining == 0 && produced < out_chunk)
        return qnif_make_tuple(env, 2, am_finished, list);
    if (code == Z_NEED_DICT)
        return qnif_make_tuple(env, 3, am_need_dictionary, qnif_make_ulong(env, z->s.adler), list);
    return qnif_make_tuple(env, 2, am_continue, list);
}

static int deflate_codec(z_streamp stream, int flush)
{
    return deflate(stream, flush);
}

static int inflate_codec(z_streamp stream, int flush)
{
    return inflate(stream, flush);
}

static QmbNifTerm deflate_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    ZLIB_STREAM_ARG(NEED_DEFLATE)
    return drive(env, argv, z, deflate_codec);
}

// ---------------------------------------------------------------------------
// Inflate

static QmbNifTerm inflateInit_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    ZLIB_STREAM_ARG(NEED_NONE)
    int window_bits, eos;
    if (!qnif_get_int(env, argv[1], &window_bits) || !qnif_get_int(env, argv[2], &eos))
        return qnif_make_badarg(env);
    int code = inflateInit2(&z->s, window_bits);
    if (code == Z_OK) {
        started(z, ZLIB_INFLATE, window_bits);
        z->eos_behaviour = eos;
    }
    return zlib_result(env, code);
}

static QmbNifTerm inflateSetDictionary_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    ZLIB_STREAM_ARG(NEED_INFLATE)
    QmbNifBinary dictionary;
    if (!qnif_inspect_iolist_as_binary(env, argv[1], &dictionary))
        return qnif_make_badarg(env);
    return zlib_result(env, inflateSetDictionary(&z->s, dictionary.data, static_cast<uInt>(dictionary.size)));
}

// -1 until computed; every computation gives the same answer, so a race
// between two first calls is harmless and relaxed order suffices.
static std::atomic<int> get_dictionary_supported{-1};

// Whether the library offers inflateGetDictionary: versions after 1.2.7.0.
static bool has_get_dictionary(void)
{
    int known = get_dictionary_supported.load(std::memory_order_relaxed);
    if (known < 0) {
        unsigned major = 0, minor = 0, revision = 0, sub = 0;
        sscanf(zlibVersion(), "%u.%u.%u.%u", &major, &minor, &revision, &sub);
        unsigned long packed = (major << 24) | (minor << 16) | (revision << 8) | sub;
        known = packed > 16910080UL;
        get_dictionary_supported.store(known, std::memory_order_relaxed);
    }
    return known == 1;
}

static QmbNifTerm inflateGetDictionary_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    ZLIB_STREAM_ARG(NEED_INFLATE)
    if (!has_get_dictionary())
        return qnif_raise_exception(env, am_not_supported);
    QmbNifBinary dictionary;
    if (!qnif_alloc_binary(DICTIONARY_MAX, &dictionary))
        return am_mem_error;
    uInt length = 0;
    int code = inflateGetDictionary(&z->s, dictionary.data, &length);
    if (code < 0) {
        qnif_release_binary(&dictionary);
        return zlib_result(env, code);
    }
    qnif_realloc_binary(&dictionary, length);
    return qnif_make_binary(env, &dictionary);
}

static QmbNifTerm inflateReset_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    ZLIB_STREAM_ARG(NEED_INFLATE)
    return after_reset(env, z, inflateReset(&z->s));
}

static QmbNifTerm inflateEnd_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    ZLIB_STREAM_ARG(NEED_INFLATE)
    return end_stream(env, z, z->end_seen);
}

static QmbNifTerm inflate_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    ZLIB_STREAM_ARG(NEED_INFLATE)
    if (z->end_seen && qnif_ioq_size(z->input) > 0) {
        switch (z->eos_behaviour) {
        case ZLIB_EOS_ERROR:
            return qnif_raise_exception(env, am_data_error);
        case ZLIB_EOS_RESET: {
            int code = inflateReset(&z->s);
            if (code != Z_OK)
                return zlib_result(env, code);
            z->end_seen = 0;
            break;
        }
        case ZLIB_EOS_CUT:
            clear_input(z);
            clear_stash(z);
            break;
        default:
            break;
        }
    }
    return drive(env, argv, z, inflate_codec);
}

// ---------------------------------------------------------------------------
// The stash and the input queue

static QmbNifTerm getStash_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    ZLIB_STREAM_ARG(NEED_ANY)
    if (!z->stash_env)
        return am_empty;
    return qnif_make_tuple(env, 2, am_ok, qnif_make_copy(env, z->stash));
}

static QmbNifTerm clearStash_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    ZLIB_STREAM_ARG(NEED_ANY)
    if (!z->stash_env)
        return qnif_raise_exception(env, am_error);
    clear_stash(z);
    return am_ok;
}

static QmbNifTerm setStash_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    ZLIB_STREAM_ARG(NEED_ANY)
    if (z->stash_env)
        return qnif_raise_exception(env, am_error);
    z->stash_env = qnif_alloc_env();
    z->stash = qnif_make_copy(z->stash_env, argv[1]);
    return am_ok;
}

static QmbNifTerm enqueue_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    ZLIB_STREAM_ARG(NEED_STARTED)
    QmbNifIOVec storage, *vec = &storage;
    QmbNifTerm tail;
    if (!qnif_inspect_iovec(env, ENQUEUE_ELEMENTS, argv[1], &tail, &vec))
        return qnif_make_badarg(env);
    if (!qnif_ioq_enqv(z->input, vec, 0))
        return qnif_make_badarg(env);
    if (qnif_is_empty_list(env, tail))
        return am_ok;
    return qnif_make_tuple(env, 2, am_continue, tail);
}

// ---------------------------------------------------------------------------
// The library

static int load(qnif_environment_t* env, void** priv_data, QmbNifTerm load_info)
{
#define ZLIB_ATOM_MAKE(name) am_##name = qnif_make_atom(env, #name);
    ZLIB_ATOM_LIST(ZLIB_ATOM_MAKE)
#undef ZLIB_ATOM_MAKE
    int tried;
    zlib_stream_type = qnif_open_resource_type(env, nullptr, "gc_zlib", stream_dtor, QMB_NIF_RT_CREATE, &tried);
    return zlib_stream_type ? 0 : 1;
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

static QmbNifFunc zlib_funcs[] = {
    {"open_nif", 0, open_nif, 0},
    {"close_nif", 1, close_nif, 0},
    {"set_controller_nif", 2, set_controller_nif, 0},
    {"deflateInit_nif", 6, deflateInit_nif, 0},
    {"deflateSetDictionary_nif", 2, deflateSetDictionary_nif, 0},
    {"deflateReset_nif", 1, deflateReset_nif, 0},
    {"deflateEnd_nif", 1, deflateEnd_nif, 0},
    {"deflateParams_nif", 3, deflateParams_nif, 0},
    {"deflate_nif", 4, deflate_nif, 0},
    {"inflateInit_nif", 3, inflateInit_nif, 0},
    {"inflateSetDictionary_nif", 2, inflateSetDictionary_nif, 0},
    {"inflateGetDictionary_nif", 1, inflateGetDictionary_nif, 0},
    {"inflateReset_nif", 1, inflateReset_nif, 0},
    {"inflateEnd_nif", 1, inflateEnd_nif, 0},
    {"inflate_nif", 4, inflate_nif, 0},
    {"getStash_nif", 1, getStash_nif, 0},
    {"clearStash_nif", 1, clearStash_nif, 0},
    {"setStash_nif", 2, setStash_nif, 0},
    {"enqueue_nif", 2, enqueue_nif, 0},
};

const QmbNifEntry* zlib_nif_entry(void)
{
    static QmbNifEntry entry = QRTS_BUILTIN_NIF_ENTRY("zlib", zlib_funcs, load, upgrade, unload);
    return &entry;
}

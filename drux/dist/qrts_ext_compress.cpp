// The compressed external format, and encoding to and decoding from binaries.
#include "drux/dist/qrts_ext_compress.h"

#include <cstring>

#include "drux/bits/qrts_bits.h"
#include "drux/dist/qrts_ext.h"
#include "drux/dist/qrts_ext_internal.h"
#include "drux/mem/qrts_alloc.h"
#include "sys/posix/qrts_exit.h"

// ---------------------------------------------------------------------------
// zlib glue

static voidpf zlib_alloc(voidpf opaque, uInt items, uInt size)
{
    // Widening items before the multiplication keeps the product from wrapping at 32 bits. The
    // allocator may return null, which zlib reports as a memory error.
    return qrts_try_alloc(QRTS_ALC_T_ZLIB, (Uint)items * size);
}

static void zlib_free(voidpf opaque, voidpf ptr) { qrts_free(QRTS_ALC_T_ZLIB, ptr); }

static bool fits_32(Uint len) { return len <= 0xFFFFFFFFu; }

static void stream_setup(z_stream* s, const byte* src, Uint len)
{
    // Zeroing comes first because zlib reads zalloc, zfree and opaque during init. The input is
    // only borrowed, so src must stay valid until the stream is finished.
    memset(s, 0, sizeof *s);
    s->next_in = (Bytef*)src;
    s->avail_in = (uInt)len;
    s->zalloc = zlib_alloc;
    s->zfree = zlib_free;
}

int qmb_zlib_deflate_start(z_stream* s, const byte* src, Uint len, int level)
{
    // Refused before the stream is touched, so after this error there is nothing to finish.
    if (!fits_32(len))
        return Z_BUF_ERROR;
    stream_setup(s, src, len);
    return deflateInit_(s, level, QMB_ZLIB_VERSION, QMB_ZLIB_STREAM_SIZE);
}

int qmb_zlib_deflate_chunk(z_stream* s, byte* dst, Uint len, Uint* produced)
{
    if (!fits_32(len))
        return Z_BUF_ERROR;
    s->next_out = dst;
    s->avail_out = (uInt)len;
    // The whole input was handed over at start, so Z_FINISH fits every call. Z_STREAM_END means
    // done; Z_OK means dst filled up and another call with fresh space can continue.
    const int res = deflate(s, Z_FINISH);
    *produced = len - s->avail_out;
    return res;
}

int qmb_zlib_deflate_finish(z_stream* s) { return deflateEnd(s); }

int qmb_zlib_inflate_start(z_stream* s, const byte* src, Uint len)
{
    if (!fits_32(len))
        return Z_BUF_ERROR;
    stream_setup(s, src, len);
    return inflateInit_(s, QMB_ZLIB_VERSION, QMB_ZLIB_STREAM_SIZE);
}

int qmb_zlib_inflate_chunk(z_stream* s, byte* dst, Uint len, Uint* produced)
{
    if (!fits_32(len))
        return Z_BUF_ERROR;
    s->next_out = dst;
    s->avail_out = (uInt)len;
    // A truncated stream cannot make a caller loop forever: once the input is used up and no
    // progress is possible, zlib returns Z_BUF_ERROR instead of Z_OK.
    const int res = inflate(s, Z_NO_FLUSH);
    *produced = len - s->avail_out;
    return res;
}

int qmb_zlib_inflate_finish(z_stream* s) { return inflateEnd(s); }

int qmb_zlib_compress2(byte* dst, Uint* dst_len, const byte* src, Uint src_len, int level)
{
    z_stream s;
    if (!fits_32(*dst_len))
        return Z_BUF_ERROR;
    int res = qmb_zlib_deflate_start(&s, src, src_len, level);
    if (res != Z_OK)
        return res;
    Uint produced;
    res = qmb_zlib_deflate_chunk(&s, dst, *dst_len, &produced);
    if (res == Z_STREAM_END) {
        *dst_len = produced;
        return qmb_zlib_deflate_finish(&s);
    }
    qmb_zlib_deflate_finish(&s);
    // Z_OK here means the output space ran out before the stream ended. Passing it on would make
    // callers take a cut-off stream for a complete one.
    return res == Z_OK ? Z_BUF_ERROR : res;
}

int qmb_zlib_uncompress(byte* dst, Uint* dst_len, const byte* src, Uint src_len)
{
    z_stream s;
    if (!fits_32(*dst_len) || !fits_32(src_len))
        return Z_BUF_ERROR;
    int res = qmb_zlib_inflate_start(&s, src, src_len);
    if (res != Z_OK)
        return res;
    s.next_out = dst;
    s.avail_out = (uInt)*dst_len;
    res = inflate(&s, Z_FINISH);
    if (res == Z_STREAM_END) {
        *dst_len = *dst_len - s.avail_out;
        return inflateEnd(&s);
    }
    inflateEnd(&s);
    // With Z_FINISH, Z_BUF_ERROR covers both too little input and too little output. Input fully
    // consumed is taken as a truncated stream; input left over means dst was too small, and the
    // code stays Z_BUF_ERROR.
    if (res == Z_NEED_DICT || (res == Z_BUF_ERROR && s.avail_in == 0))
        return Z_DATA_ERROR;
    return res;
}

// ---------------------------------------------------------------------------
// Encoding

#define ENCODE_STACK_BUFFER 256

Term encode_to_binary(process* p, Term term, Uint size, int level, Uint64 dflags)
{
    byte* data;
    byte* end;
    if (level == 0) {
        Term bin = qrts_new_binary(p, size, &data);
        data[0] = EXT_VERSION;
        encode_term_struct(nullptr, nullptr, term, data + 1, dflags, nullptr, nullptr, &end);
        // Counted from data, so the version byte is included; a result of 1 means the encoder
        // wrote nothing.
        const Uint real = (Uint)(end - data);
        if (real == 1)
            qrts_exit(QRTS_EXIT_ERROR, "%s, line %d: bad term: %lx\n", __FILE__, __LINE__, (unsigned long)term);
        if (real > size)
            qrts_exit(QRTS_EXIT_ERROR, "%s, line %d: buffer overflow: %d word(s)\n", __FILE__, __LINE__,
                      (int)((real - size + 7) / 8));
        return qrts_shrink_binary_term(bin, real);
    }

    // Encoded without the version byte, then compressed behind the header
    // when that is not larger.
    byte stack_buf[ENCODE_STACK_BUFFER];
    // The stack buffer serves sizes up to and including 256; from 257 on the heap is used, and the
    // comparison with stack_buf below decides whether to free.
    byte* buf = size < ENCODE_STACK_BUFFER + 1 ? stack_buf : (byte*)qrts_alloc(QRTS_ALC_T_TMP, size);
    encode_term_struct(nullptr, nullptr, term, buf, dflags, nullptr, nullptr, &end);
    const Uint length = (Uint)(end - buf);
    if (length == 0)
        qrts_exit(QRTS_EXIT_ERROR, "%s, line %d: bad term: %lx\n", __FILE__, __LINE__, (unsigned long)term);
    // size counts the version byte but buf does not hold it, hence length + 1. The message rounds
    // the excess up to words: 1 byte over reports 1 word.
    if (length + 1 > size)
        qrts_exit(QRTS_EXIT_ERROR, "%s, line %d: buffer overflow: %d word(s)\n", __FILE__, __LINE__,
                  (int)((length + 1 - size + 7) / 8));
    Term bin = qrts_new_binary(p, length + 1, &data);
    data[0] = EXT_VERSION;
    // The header takes 6 bytes, so this room caps the compressed form at length + 1, the plain
    // size. For length 100 the binary has 101 bytes and the stream may use 95, since 6 + 95 = 101.
    // A length of 5 or less leaves no room and skips compression.
    Uint room = length < 5 ? 0 : length - 5;
    Uint total;
    if (room && qmb_zlib_compress2(data + 6, &room, buf, length, level) == Z_OK) {
        data[1] = EXT_COMPRESSED;
        // The cast loses nothing, because compression fails for a length above 32 bits.
        ext_put32(data + 2, (Uint32)length);
        total = room + 6;
    } else {
        // A failed attempt may have left partial output from data + 6 on; buf still holds the
        // plain encoding, which overwrites it.
        memcpy(data + 1, buf, length);
        total = length + 1;
    }
    if (buf != stack_buf)
        qrts_free(QRTS_ALC_T_TMP, buf);
    return qrts_shrink_binary_term(bin, total);
}

Term qrts_term_to_binary(process* p, Term term, int level, Uint64 dflags)
{
    Uint size = 0;
    if (encode_size_struct_int(nullptr, nullptr, term, dflags, nullptr, &size) != QRTS_EXT_SIZE_OK)
        return THE_NON_VALUE;
    return encode_to_binary(p, term, size + 1, level, dflags);
}

// ---------------------------------------------------------------------------
// Decoding

// Inflates the stream into the scratch buffer only to count its bytes: true
// when it ends properly after exactly `expected` bytes. Stops as soon as
// more come out.
static bool inflated_size_is(const byte* stream, Uint len, Uint expected)
{
    z_stream s;
    if (qmb_zlib_inflate_start(&s, stream, len) != Z_OK)
        return false;
    byte* scratch = (byte*)qrts_alloc(QRTS_ALC_T_TMP, QRTS_EXT_INFLATE_SCRATCH);
    Uint total = 0;
    int res;
    // The test is <= because a stream of exactly the expected size can fill the scratch buffer and
    // still return Z_OK; one more round, producing 0 bytes, then reaches Z_STREAM_END. An overlong
    // stream is dropped after at most one scratch buffer beyond the limit.
    do {
        Uint produced;
        res = qmb_zlib_inflate_chunk(&s, scratch, QRTS_EXT_INFLATE_SCRATCH, &produced);
        total += produced;
    } while (res == Z_OK && total <= expected);
    qmb_zlib_inflate_finish(&s);
    qrts_free(QRTS_ALC_T_TMP, scratch);
    return res == Z_STREAM_END && total == expected;
}

byte* qrts_ext_inflate_buffer(const byte* data, Uint size, Uint* declared)
{
    *declared = ext_get32(data + 2);
    // Callers must have seen qrts_ext_is_compressed succeed: it guarantees 6 header bytes, without
    // which this subtraction would wrap.
    const Uint stream_len = size - 6;
    // A size the stream cannot reach is refused before anything is done.
    if (*declared == 0 || *declared / QRTS_ZLIB_MAX_RATIO > stream_len)
        return nullptr;
    byte* buf = nullptr;
    if (*declared <= QRTS_EXT_INFLATE_DIRECT_MAX)
        buf = (byte*)qrts_try_alloc(QRTS_ALC_T_EXTERNAL_TERM_DATA, *declared);
    // Reached both for sizes above the direct limit and when the attempt above got no memory. The
    // buffer returned is still unfilled and belongs to the caller.
    if (!buf) {
        if (!inflated_size_is(data + 6, stream_len, *declared))
            return nullptr;
        buf = (byte*)qrts_alloc(QRTS_ALC_T_EXTERNAL_TERM_DATA, *declared);
    }
    return buf;
}

int binary2term_prepare_data(QrtsBinary2TermState* state, const byte* data, Uint size)
{
    *state = QrtsBinary2TermState{};
    if (size < 1 || data[0] != EXT_VERSION)
        return -1;
    if (!qrts_ext_is_compressed(data, size)) {
        // The state points into data here and owns nothing, so data must outlive it.
        state->start = data + 1;
        state->size = size - 1;
        return 0;
    }
    Uint declared;
    byte* buf = qrts_ext_inflate_buffer(data, size, &declared);
    if (!buf)
        return -1;
    Uint out = declared;
    // A stream that ends early also gives Z_OK, with out below declared, so the length is compared
    // too.
    if (qmb_zlib_uncompress(buf, &out, data + 6, size - 6) != Z_OK || out != declared) {
        qrts_free(QRTS_ALC_T_EXTERNAL_TERM_DATA, buf);
        return -1;
    }
    state->start = buf;
    state->size = declared;
    state->owned = buf;
    return 0;
}

void qrts_binary2term_abort(QrtsBinary2TermState* state)
{
    if (state->owned)
        qrts_free(QRTS_ALC_T_EXTERNAL_TERM_DATA, state->owned);
    *state = QrtsBinary2TermState{};
}

Sint qrts_binary2term_prepare(QrtsBinary2TermState* state, const byte* data, Uint size)
{
    if (binary2term_prepare_data(state, data, size) < 0)
        return -1;
    // Zero is a valid result, for a term such as a small integer that needs no heap; only negative
    // values are failures.
    const Sint words = ext_decoded_size(state->start, state->start + state->size, 0, nullptr);
    if (words < 0)
        qrts_binary2term_abort(state);
    return words;
}

Term qrts_binary2term_create(QrtsBinary2TermState* state, QrtsHeapFactory* factory)
{
    Term t;
    // dec_term gets no end pointer and relies on the size pass in prepare having checked the
    // bytes. Without a context it runs to completion in one call.
    if (!dec_term(nullptr, factory, state->start, &t, nullptr, 0))
        t = THE_NON_VALUE;
    // The inflated buffer can go now: without a distribution record, dec_term copies binary
    // contents instead of referring to its input.
    qrts_binary2term_abort(state);
    return t;
}

// The compressed form of the external term format and the glue to zlib.
//
//   131, EXT_COMPRESSED, uncompressed size (4 bytes, big-endian), zlib stream
//
// The stream inflates to exactly the declared number of bytes: one tagged
// term without a second version byte. Encodings are compressed only when
// asked, and the compressed form is kept only when it is not larger.
//
// Decoding outside input never trusts the declared size: a size that the
// stream cannot reach (deflate expands at most QRTS_ZLIB_MAX_RATIO times) is
// refused before anything is allocated or inflated, and a size above
// QRTS_EXT_INFLATE_DIRECT_MAX is first checked by inflating into a small
// scratch buffer, so a small input never forces a large allocation.
#pragma once

#include <zlib.h>

#include "drux/dist/qrts_ext.h"
#include "drux/proc/qrts_process.h"
#include "drux/qmb_term.h"
#include "drux/term/qrts_heap_factory.h"

// The version text and stream record size the runtime gives zlib.
#define QMB_ZLIB_VERSION "1.2.12"
#define QMB_ZLIB_STREAM_SIZE 112
static_assert(sizeof(z_stream) == QMB_ZLIB_STREAM_SIZE);

// Deflate turns every 2 bits into at most 258 bytes.
#define QRTS_ZLIB_MAX_RATIO 1032
// Declared sizes up to 32 MiB are allocated at once (when memory allows);
// larger ones are verified first.
#define QRTS_EXT_INFLATE_DIRECT_MAX (Uint(32) << 20)
#define QRTS_EXT_INFLATE_SCRATCH (Uint(64) << 10)

// ---------------------------------------------------------------------------
// zlib glue: zlib's codes; lengths above 32 bits give Z_BUF_ERROR. Memory of
// type zlib.

int qmb_zlib_deflate_start(z_stream* s, const byte* src, Uint len, int level);
// Deflates with Z_FINISH into len bytes at dst; *produced gets the bytes written.
int qmb_zlib_deflate_chunk(z_stream* s, byte* dst, Uint len, Uint* produced);
int qmb_zlib_deflate_finish(z_stream* s);
int qmb_zlib_inflate_start(z_stream* s, const byte* src, Uint len);
// Inflates with Z_NO_FLUSH into len bytes at dst.
int qmb_zlib_inflate_chunk(z_stream* s, byte* dst, Uint len, Uint* produced);
int qmb_zlib_inflate_finish(z_stream* s);
// One-shot deflate into *dst_len bytes; on Z_OK *dst_len is the length
// produced. An output that does not fit gives Z_BUF_ERROR.
int qmb_zlib_compress2(byte* dst, Uint* dst_len, const byte* src, Uint src_len, int level);
// One-shot inflate into *dst_len bytes; on Z_OK *dst_len is the length
// produced. A stream that needs a dictionary, or that does not end within
// its input, gives Z_DATA_ERROR.
int qmb_zlib_uncompress(byte* dst, Uint* dst_len, const byte* src, Uint src_len);

// ---------------------------------------------------------------------------
// Encoding into a binary on a process heap

// The binary of 131 and the term with the flag word, compressed at level
// (0 none, -1 zlib's default, 1..9) when that is not larger; THE_NON_VALUE
// when a bitstring is too large for the format.
Term qrts_term_to_binary(process* p, Term term, int level, Uint64 dflags);
// The same with the size already known (an upper bound, version byte
// included).
Term encode_to_binary(process* p, Term term, Uint size, int level, Uint64 dflags);

// ---------------------------------------------------------------------------
// Decoding a binary: prepare (check the version byte, inflate, size), then
// create (build) or abort.

struct QrtsBinary2TermState {
    const byte* start;  // the tagged term (after the version byte, or inflated)
    Uint size;          // bytes at start
    byte* owned;        // the inflated buffer (memory type external_term_data), or null
};

// Whether an encoding starting with the version byte is compressed.
QRTS_FORCE_INLINE bool qrts_ext_is_compressed(const byte* data, Uint size)
{
    return size > 5 && data[1] == EXT_COMPRESSED;
}

// The buffer (memory type external_term_data) that a compressed encoding
// inflates into, *declared bytes; null when the declared size is refused:
// one the stream cannot reach, or, when it is too large to allocate at once
// (or memory is short), one the stream does not inflate to exactly.
byte* qrts_ext_inflate_buffer(const byte* data, Uint size, Uint* declared);

// 0 with the state set, or -1: no version byte, or a compressed stream that
// is bad or does not inflate to exactly its declared size.
int binary2term_prepare_data(QrtsBinary2TermState* state, const byte* data, Uint size);
// Heap words of the term, or -1 (the state cleared).
Sint qrts_binary2term_prepare(QrtsBinary2TermState* state, const byte* data, Uint size);
// The term built in the factory (sized by prepare), or THE_NON_VALUE; frees
// the state's buffer either way.
Term qrts_binary2term_create(QrtsBinary2TermState* state, QrtsHeapFactory* factory);
// Frees the buffer of a prepared state that will not be created.
void qrts_binary2term_abort(QrtsBinary2TermState* state);

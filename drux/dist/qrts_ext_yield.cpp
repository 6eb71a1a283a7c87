// term_to_binary and binary_to_term in slices of reductions.
#include "drux/dist/qrts_ext_yield.h"

#include <cstring>

#include "drux/bits/qrts_binary.h"
#include "drux/bits/qrts_bits.h"
#include "drux/dist/qrts_ext.h"
#include "drux/dist/qrts_ext_compress.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_dist_flags.h"
#include "drux/term/qrts_term_build.h"

// Compression: DEFLATE_SLICE_BYTES of output per full slice of
// DEFLATE_SLICE_REDS reductions.
#define DEFLATE_SLICE_BYTES 262144
#define DEFLATE_SLICE_REDS 4000
// Results shorter than this are built at once, without a context.
#define TTB_DIRECT_BELOW 65
// The fixed part of a compressed encoding: 131, 80 and the 4-byte length.
#define COMPRESSED_HEAD 6

// A bitstring term for a finished result Binary of size bytes: a heap copy
// when short (the Binary is released), else a view that takes over the
// Binary's count.
static Term binary_term(process* p, Binary* bin, Uint size)
{
    if (size <= QRTS_HEAP_BITS_LIMIT_BYTES) {
        Term t = qrts_new_binary_from_data(p, size, bin->orig_bytes);
        qrts_bin_release(bin);
        return t;
    }
    Term* hp = qrts_halloc(p, QRTS_REFC_BITS_SIZE, 0);
    return qrts_wrap_refc_bitstring(&p->off_heap.first, &p->off_heap.overhead, &hp, bin, bin->orig_bytes, 0, size * 8);
}

// ---------------------------------------------------------------------------
// Options of term_to_binary/2 and external_size/2

bool qrts_ttb_options(Term opts, QrtsTtbOptions* o, QrtsTtbExtraOption extra)
{
    o->level = 0;
    o->iovec = false;
    o->fragment_size = QRTS_TTB_FRAGMENT_UNLIMITED;
    Uint64 base = QRTS_DFLAGS_TTB;
    bool deterministic = false, local = false;
    for (; is_list(opts); opts = CDR(list_val(opts))) {
        const Term opt = CAR(list_val(opts));
        if (opt == am_compressed) {
            o->level = Z_DEFAULT_COMPRESSION;
        } else if (opt == am_deterministic) {
            deterministic = true;
        } else if (opt == am_local) {
            local = true;
        } else if (is_tuple_arity(opt, 2) && is_small(tuple_val(opt)[2])) {
            const Term key = tuple_val(opt)[1];
            const Sint n = signed_val(tuple_val(opt)[2]);
            if (key == am_compressed && n >= 0 && n <= 9)
                o->level = (int)n;
            else if (key == am_minor_version && n >= 0 && n <= 2)
                base = n == 0 ? QRTS_DFLAGS_TTB_MINOR_0 : n == 1 ? QRTS_DFLAGS_TTB_MINOR_1 : QRTS_DFLAGS_TTB;
            else if (!extra || !extra(opt, o))
                return false;
        } else if (!extra || !extra(opt, o)) {
            return false;
        }
    }
    if (!is_nil(opts) || (deterministic && local))
        return false;
    o->dflags = base | (deterministic ? QRTS_DFLAG_DETERMINISTIC : 0) | (local ? QRTS_DFLAG_LOCAL : 0);
    return true;
}

// ---------------------------------------------------------------------------
// term_to_binary

enum TtbState { TTB_SIZING, TTB_ENCODING, TTB_COMPRESSING };

struct TtbCompress {
    Uint real_size;  // the uncompressed result, version byte included
    Uint produced;   // compressed bytes written so far
    Binary* plain;   // the uncompressed result
    Binary* dest;    // the compressed result: 131, 80, length, stream
    // Over plain's bytes after the version byte (memory type zlib). Kept
    // apart because zlib's state points back at it while the context moves.
    z_stream* stream;
};

// One call's state: on the caller's stack until the first trap, then the
// payload of a magic binary (ttb_context_destructor).
struct TtbContext {
    int alive;  // holds resources; the destructor clears it
    TtbState state;
    Uint64 dflags;
    int level;
    bool iovec;  // the result is an I/O vector (a list, or the compressed binary)
    Uint fragment_size;  // of the I/O vector's fragments
    Uint size;  // running size while sizing, then the size (version byte included)
    // While encoding into an I/O vector: the block (memory type
    // term_to_binary_vector) that u.ec's entries, binaries, terms and
    // fragment records live in; else null.
    byte* iov_block;
    union {
        TtbSizeContext sc;
        TtbEncodeContext ec;  // ec.result_bin is the Binary written into
        TtbCompress cc;
    } u;
};

static void ttb_context_release(TtbContext* c)
{
    if (!c->alive)
        return;
    c->alive = 0;
    switch (c->state) {
    case TTB_SIZING:
        qrts_ttb_size_context_destroy(&c->u.sc);
        break;
    case TTB_ENCODING:
        qrts_ttb_encode_context_destroy(&c->u.ec);
        qrts_bin_release(c->u.ec.result_bin);
        if (c->iov_block)
            qrts_free(QRTS_ALC_T_TERM_TO_BINARY_VECTOR, c->iov_block);
        break;
    case TTB_COMPRESSING:
        qmb_zlib_deflate_finish(c->u.cc.stream);
        qrts_free(QRTS_ALC_T_ZLIB, c->u.cc.stream);
        qrts_bin_release(c->u.cc.dest);
        qrts_bin_release(c->u.cc.plain);
        break;
    }
}

static int ttb_context_destructor(Binary* bin)
{
    ttb_context_release((TtbContext*)qrts_magic_bin_data(qrts_binary_as_magic(bin)));
    return 1;
}

// One slice of compression. The result, or THE_NON_VALUE to continue later.
static Term ttb_compress_slice(process* p, TtbContext* c, Sint* budget)
{
    TtbCompress* cc = &c->u.cc;
    const Uint room = cc->real_size - COMPRESSED_HEAD - cc->produced;
    Uint chunk = room < DEFLATE_SLICE_BYTES ? room : DEFLATE_SLICE_BYTES;
    const Uint reds = *budget > 0 ? (Uint)*budget / QRTS_TTB_UNITS_PER_RED : 0;
    const Uint affordable = reds * DEFLATE_SLICE_BYTES / DEFLATE_SLICE_REDS;
    if (affordable < chunk)
        chunk = affordable + 1;
    Uint produced;
    const int res =
        qmb_zlib_deflate_chunk(cc->stream, cc->dest->orig_bytes + COMPRESSED_HEAD + cc->produced, chunk, &produced);
    cc->produced += produced;
    *budget -= (Sint)(produced * DEFLATE_SLICE_REDS / DEFLATE_SLICE_BYTES * QRTS_TTB_UNITS_PER_RED);
    if (res == Z_OK && produced < room)
        return THE_NON_VALUE;
    qmb_zlib_deflate_finish(cc->stream);
    qrts_free(QRTS_ALC_T_ZLIB, cc->stream);
    c->alive = 0;
    if (res != Z_STREAM_END) {
        // The stream did not fit in the uncompressed size (or failed): the
        // uncompressed result stands.
        qrts_bin_release(cc->dest);
        return binary_term(p, cc->plain, cc->real_size);
    }
    byte* d = cc->dest->orig_bytes;
    d[1] = EXT_COMPRESSED;
    d[2] = (byte)((cc->real_size - 1) >> 24);
    d[3] = (byte)((cc->real_size - 1) >> 16);
    d[4] = (byte)((cc->real_size - 1) >> 8);
    d[5] = (byte)(cc->real_size - 1);
    const Uint total = cc->produced + COMPRESSED_HEAD;
    Binary* dest = qrts_bin_realloc(cc->dest, total);
    qrts_bin_release(cc->plain);
    return binary_term(p, dest, total);
}

// The I/O vector of a finished encoding as a list of bitstrings, from
// entry 2 on (entries 0 and 1 are the distribution header's, empty here):
// pieces of the result Binary (moved onto it from old_base, where they were
// recorded before it was shrunk) share one handle of it; referenced
// binaries appear as their own terms. The Binary is released when no piece
// uses it.
static Term iovec_result(process* p, TtbEncodeContext* ec, Binary* bin, const byte* old_base)
{
    Term list = NIL;
    Term handle = THE_NON_VALUE;
    for (Sint i = ec->vlen - 1; i >= 2; i--) {
        const Uint len = ec->iov[i].iov_len;
        if (len == 0)
            continue;
        const Term t = ec->termv[i];
        Term piece;
        if (is_non_value(t)) {
            byte* data = bin->orig_bytes + ((const byte*)ec->iov[i].iov_base - old_base);
            if (is_non_value(handle)) {
                Term* hp = qrts_halloc(p, QRTS_REFC_BITS_SIZE, 0);
                piece = qrts_wrap_refc_bitstring(&p->off_heap.first, &p->off_heap.overhead, &hp, bin, data, 0,
                                                 len * 8);
                handle = sub_bits_val(piece)->orig;
            } else {
                Term* hp = qrts_halloc(p, SUB_BITS_SIZE, 0);
                qrts_init_sub_bits((SubBits*)hp, QRTS_SUB_BITS_PLAIN, data, 0, len * 8, handle);
                piece = make_boxed(hp);
            }
        } else {
            byte* base;
            Uint offset, bits;
            qrts_get_bitstring(t, &base, &offset, &bits);
            piece = bits == len * 8 ? t
                                    : qrts_make_sub_binary(p, t, (Uint)((byte*)ec->iov[i].iov_base - base) - offset / 8,
                                                           len);
        }
        Term* hp = qrts_halloc(p, 2, 0);
        list = CONS(hp, piece, list);
    }
    if (is_non_value(handle))
        qrts_bin_release(bin);
    return list;
}

// Runs the call's passes within the budget. The result; THE_NON_VALUE with
// *yielded set to continue later, or without it for a bitstring too large
// to encode.
static Term ttb_run(process* p, TtbContext* c, Term term, Sint* budget, bool* yielded)
{
    *yielded = false;
    for (;;) {
        switch (c->state) {
        case TTB_SIZING: {
            const int res = encode_size_struct_int(&c->u.sc, nullptr, term, c->dflags, budget, &c->size);
            if (res == QRTS_EXT_SIZE_YIELD) {
                *yielded = true;
                return THE_NON_VALUE;
            }
            qrts_ttb_size_context_destroy(&c->u.sc);
            if (res == QRTS_EXT_SIZE_SYSTEM_LIMIT) {
                c->alive = 0;
                return THE_NON_VALUE;
            }
            // Short, holding all of the encoding (no binary of the term is
            // referenced from an I/O vector instead of copied) and not to be
            // cut into fragments.
            if (c->size < TTB_DIRECT_BELOW && c->u.sc.extra_size == 0 && c->size <= c->fragment_size) {
                c->alive = 0;
                qrts_charge_reds(p, 1);
                const Term bin = encode_to_binary(p, term, c->size, c->level, c->dflags);
                if (!c->iovec || c->level != 0)
                    return bin;
                Term* hp = qrts_halloc(p, 2, 0);
                return CONS(hp, bin, NIL);
            }
            // Kept apart from the sizing state, which the encoding state
            // replaces.
            const Sint vlen = c->u.sc.vlen;
            const Uint total = c->size + c->u.sc.extra_size;
            Binary* bin = qrts_bin_nrml_alloc(c->size);
            bin->orig_bytes[0] = EXT_VERSION;
            c->state = TTB_ENCODING;
            qrts_ttb_encode_context_init(&c->u.ec, c->dflags, c->level);
            c->u.ec.result_bin = bin;
            c->u.ec.cptr = bin->orig_bytes;
            if (vlen >= 0) {
                // Per fragment two empty entries and one more where a piece
                // is cut at its end; then the buffer's pieces and the
                // referenced binaries.
                const Uint fragments = (total - 1) / c->fragment_size + 1;
                const Sint entries = vlen + 3 * (Sint)fragments;
                c->iov_block = (byte*)qrts_alloc(QRTS_ALC_T_TERM_TO_BINARY_VECTOR,
                                                 qrts_ttb_iov_size(1, entries, fragments));
                qrts_ttb_iov_init(&c->u.ec, 1, c->iov_block, entries, fragments, c->fragment_size);
                c->u.ec.iovec = 1;
            }
            break;
        }
        case TTB_ENCODING: {
            TtbEncodeContext* ec = &c->u.ec;
            byte* end;
            if (encode_term_struct(ec, nullptr, term, ec->result_bin->orig_bytes + 1, c->dflags, nullptr, budget,
                                   &end) < 0) {
                *yielded = true;
                return THE_NON_VALUE;
            }
            const Uint real = (Uint)(end - ec->result_bin->orig_bytes);
            const byte* old_base = ec->result_bin->orig_bytes;
            Binary* bin = qrts_bin_realloc(ec->result_bin, real);
            qrts_ttb_encode_context_destroy(ec);
            if (c->iov_block) {
                const Term list = iovec_result(p, ec, bin, old_base);
                qrts_free(QRTS_ALC_T_TERM_TO_BINARY_VECTOR, c->iov_block);
                c->iov_block = nullptr;
                c->alive = 0;
                return list;
            }
            if (c->level == 0 || real <= 5) {
                c->alive = 0;
                return binary_term(p, bin, real);
            }
            z_stream* stream = (z_stream*)qrts_alloc(QRTS_ALC_T_ZLIB, sizeof(z_stream));
            if (qmb_zlib_deflate_start(stream, bin->orig_bytes + 1, real - 1, c->level) != Z_OK) {
                qrts_free(QRTS_ALC_T_ZLIB, stream);
                c->alive = 0;
                return binary_term(p, bin, real);
            }
            c->state = TTB_COMPRESSING;
            TtbCompress* cc = &c->u.cc;
            *cc = TtbCompress{};
            cc->real_size = real;
            cc->plain = bin;
            cc->stream = stream;
            cc->dest = qrts_bin_nrml_alloc(real);
            cc->dest->orig_bytes[0] = EXT_VERSION;
            break;
        }
        case TTB_COMPRESSING: {
            if (*budget <= 0) {
                *yielded = true;
                return THE_NON_VALUE;
            }
            const Term t = ttb_compress_slice(p, c, budget);
            if (is_value(t))
                return t;
            *yielded = true;
            return THE_NON_VALUE;
        }
        }
    }
}

Term qrts_ttb_slice(process* p, Term term, const QrtsTtbOptions* o, Term* ref, QrtsExtSlice* how)
{
    TtbContext first;
    TtbContext* c;
    if (*ref == NIL) {
        c = &first;
        *c = TtbContext{};
        c->alive = 1;
        c->state = TTB_SIZING;
        c->dflags = o->dflags;
        c->level = o->level;
        c->iovec = o->iovec;
        c->fragment_size = o->fragment_size;
        c->size = 1;
        // Compressed output is one binary: no vector is built then.
        qrts_ttb_size_context_init(&c->u.sc, o->dflags, o->level, o->iovec && o->level == 0, o->fragment_size);
    } else {
        c = (TtbContext*)qrts_magic_ref_data_of(*ref, ttb_context_destructor);
        if (!c || !c->alive) {
            *how = QRTS_EXT_BADARG;
            return THE_NON_VALUE;
        }
    }
    const Sint start = (Sint)p->reds_left * QRTS_TTB_UNITS_PER_RED;
    Sint budget = start;
    bool yielded;
    const Term result = ttb_run(p, c, term, &budget, &yielded);
    qrts_charge_reds(p, (Uint)((start - (budget > 0 ? budget : 0)) / QRTS_TTB_UNITS_PER_RED));
    if (!yielded) {
        *how = is_value(result) ? QRTS_EXT_DONE : QRTS_EXT_SYSTEM_LIMIT;
        return result;
    }
    if (c == &first) {
        MagicBinary* mb = qrts_create_magic_binary(sizeof(TtbContext), ttb_context_destructor);
        memcpy(qrts_magic_bin_data(mb), c, sizeof(TtbContext));
        Term* hp = qrts_halloc(p, MAGIC_REF_THING_SIZE, 0);
        *ref = qrts_mk_magic_ref(&hp, &p->off_heap, mb);
        qrts_set_gc_state(p, 0);
    }
    p->reds_left = 0;
    *how = QRTS_EXT_YIELD;
    return THE_NON_VALUE;
}

// ---------------------------------------------------------------------------
// binary_to_term

enum B2tPhase { B2T_PHASE_PREPARE, B2T_PHASE_INFLATE, B2T_PHASE_DECODE };

// One call's state: on the caller's stack until it must outlive the slice,
// then the payload of a magic binary (b2t_context_destructor). Moved before
// inflation starts (the zlib stream points at itself) and before a decode
// that may yield starts (the places being filled live here).
struct B2tBifContext {
    B2tContext dc;  // the decoder's passes, their state and budget
    B2tPhase phase;
    QrtsExtCaller caller;  // the function called and its arguments
    bool want_used;
    Uint used;          // bytes the term took, with want_used
    byte* aligned;      // copy of argument bytes that start inside a byte, or null
    const byte* start;  // the tagged term
    Uint size;
    byte* owned;  // the inflated bytes (memory type external_term_data), or null
    // Inflating:
    z_stream stream;
    byte* out;      // next inflated byte
    Uint expected;  // inflated bytes still to come
    // Decoding:
    QrtsHeapFactory factory;
    Term result;
    Term trap_ref;  // its magic reference once it lives in a magic binary, else 0
};

static void b2t_release(B2tBifContext* c)
{
    if (c->phase == B2T_PHASE_INFLATE)
        qmb_zlib_inflate_finish(&c->stream);
    if (c->phase == B2T_PHASE_DECODE && c->dc.state >= B2T_DECODE && c->dc.state <= B2T_DECODE_BINARY)
        pstack_destroy(&c->dc.u.dc.maps, nullptr);
    if (c->aligned)
        qrts_free(QRTS_ALC_T_EXTERNAL_TERM_DATA, c->aligned);
    if (c->owned)
        qrts_free(QRTS_ALC_T_EXTERNAL_TERM_DATA, c->owned);
    c->aligned = c->owned = nullptr;
    c->phase = B2T_PHASE_PREPARE;
    c->dc.state = B2T_BADARG;
}

static int b2t_context_destructor(Binary* bin)
{
    b2t_release((B2tBifContext*)qrts_magic_bin_data(qrts_binary_as_magic(bin)));
    return 1;
}

// The context in a magic binary, moved there if it is not yet.
static B2tBifContext* b2t_to_magic(process* p, B2tBifContext* c)
{
    if (c->trap_ref)
        return c;
    MagicBinary* mb = qrts_create_magic_binary(sizeof(B2tBifContext), b2t_context_destructor);
    B2tBifContext* m = (B2tBifContext*)qrts_magic_bin_data(mb);
    memcpy(m, c, sizeof *c);
    Term* hp = qrts_halloc(p, MAGIC_REF_THING_SIZE, 0);
    m->trap_ref = qrts_mk_magic_ref(&hp, &p->off_heap, mb);
    return m;
}

// Checks the argument, and starts inflating compressed data. False for
// data refused.
static bool b2t_prepare(process* p, B2tBifContext** cp)
{
    B2tBifContext* c = *cp;
    if (!is_bitstring(c->caller.arg0))
        return false;
    byte* base;
    Uint offset, bits;
    qrts_get_bitstring(c->caller.arg0, &base, &offset, &bits);
    if (bits % 8)
        return false;
    const Uint size = bits / 8;
    const byte* data = base + offset / 8;
    if (offset % 8) {
        c->aligned = (byte*)qrts_alloc(QRTS_ALC_T_EXTERNAL_TERM_DATA, size ? size : 1);
        qrts_copy_bits_fwd(base, offset, c->aligned, 0, bits);
        data = c->aligned;
        c->dc.budget -= (Sint)(size / 8);
    }
    if (size < 1 || data[0] != EXT_VERSION)
        return false;
    if (!qrts_ext_is_compressed(data, size)) {
        c->start = data + 1;
        c->size = size - 1;
        c->phase = B2T_PHASE_DECODE;
        c->dc.state = B2T_SIZE_INIT;
        return true;
    }
    Uint declared;
    byte* buf = qrts_ext_inflate_buffer(data, size, &declared);
    if (!buf)
        return false;
    if (declared > QRTS_EXT_INFLATE_DIRECT_MAX)
        c->dc.budget -= (Sint)declared;  // its size was verified by inflating it once
    c->owned = buf;
    c->start = buf;
    c->size = declared;
    c = *cp = b2t_to_magic(p, c);
    if (qmb_zlib_inflate_start(&c->stream, data + COMPRESSED_HEAD, size - COMPRESSED_HEAD) != Z_OK)
        return false;
    c->phase = B2T_PHASE_INFLATE;
    c->out = buf;
    c->expected = declared;
    c->used = size;
    return true;
}

// One slice of inflation. False for a stream that is bad or does not end
// exactly after the declared size.
static bool b2t_inflate(B2tBifContext* c)
{
    const Uint chunk = (Uint)c->dc.budget < c->expected ? (Uint)c->dc.budget : c->expected;
    Uint produced;
    const int res = qmb_zlib_inflate_chunk(&c->stream, c->out, chunk, &produced);
    c->out += produced;
    c->expected -= produced;
    if (res == Z_OK && c->expected > 0) {
        c->dc.budget = 0;
        return true;
    }
    const Uint unconsumed = c->stream.avail_in;
    qmb_zlib_inflate_finish(&c->stream);
    c->phase = B2T_PHASE_PREPARE;
    if (res != Z_STREAM_END || c->expected != 0)
        return false;
    c->dc.budget -= (Sint)produced;
    c->used -= unconsumed;
    c->phase = B2T_PHASE_DECODE;
    c->dc.state = B2T_SIZE_INIT;
    return true;
}

// The decoding passes within the budget; the context may move (before a
// decode that can outlast the slice).
static void b2t_decode(process* p, B2tBifContext** cp)
{
    B2tBifContext* c = *cp;
    if (c->dc.state == B2T_SIZE_INIT || c->dc.state == B2T_SIZE) {
        if (ext_decoded_size(c->start, c->start + c->size, 0, &c->dc) < 0)
            c->dc.state = B2T_BADARG;
        return;
    }
    if (c->dc.state == B2T_DECODE_INIT) {
        if (c->dc.budget < (Sint)c->size)
            c = *cp = b2t_to_magic(p, c);
        qrts_factory_proc_prealloc_init(&c->factory, p, (Uint)c->dc.heap_size);
        c->result = THE_NON_VALUE;
    }
    const byte* end = dec_term(nullptr, &c->factory, c->start, &c->result, &c->dc, 0);
    if (c->dc.state == B2T_DONE) {
        qrts_factory_close(&c->factory);
        if (c->owned == nullptr)
            c->used = (Uint)(end - c->start) + 1;
    }
}

// One slice of binary_to_term with the context.
static Term b2t_slice(process* p, B2tBifContext* c, QrtsExtSlice* how, QrtsExtCaller* caller)
{
    const Sint start = (Sint)p->reds_left * QRTS_B2T_UNITS_PER_RED;
    c->dc.budget = start;
    bool ok = true;
    while (ok && c->dc.budget > 0 && !(c->phase == B2T_PHASE_DECODE && c->dc.state >= B2T_DONE)) {
        if (c->phase == B2T_PHASE_PREPARE)
            ok = b2t_prepare(p, &c);
        else if (c->phase == B2T_PHASE_INFLATE)
            ok = b2t_inflate(c);
        else
            b2t_decode(p, &c);
    }
    const Sint left = c->dc.budget > 0 ? c->dc.budget : 0;
    const bool done = ok && c->phase == B2T_PHASE_DECODE && c->dc.state == B2T_DONE;
    const bool failed = !ok || (c->phase == B2T_PHASE_DECODE && c->dc.state > B2T_DONE);
    *caller = c->caller;
    if (done || failed) {
        qrts_charge_reds(p, (Uint)((start - left) / QRTS_B2T_UNITS_PER_RED));
        Term result = c->result;
        if (done && c->want_used) {
            const Term used = qrts_make_integer(c->used, p);
            Term* hp = qrts_halloc(p, 3, 0);
            hp[0] = make_arityval(2);
            hp[1] = result;
            hp[2] = used;
            result = make_boxed(hp);
        }
        b2t_release(c);
        *how = done ? QRTS_EXT_DONE : QRTS_EXT_BADARG;
        return done ? result : THE_NON_VALUE;
    }
    // The decoder holds pointers into the heap it builds on (and the
    // argument's bytes), wherever the context moved to the magic binary:
    // no collection until the call ends.
    c = b2t_to_magic(p, c);
    qrts_set_gc_state(p, 0);
    p->reds_left = 0;
    *how = QRTS_EXT_YIELD;
    return c->trap_ref;
}

Term qrts_b2t_start(process* p, const QrtsExtCaller* caller, Uint32 flags, bool want_used, QrtsExtSlice* how)
{
    B2tBifContext c{};
    c.caller = *caller;
    c.dc.flags = flags;
    c.want_used = want_used;
    c.phase = B2T_PHASE_PREPARE;
    c.result = THE_NON_VALUE;
    QrtsExtCaller unused;
    return b2t_slice(p, &c, how, &unused);
}

Term qrts_b2t_continue(process* p, Term ref, QrtsExtSlice* how, QrtsExtCaller* caller)
{
    B2tBifContext* c = (B2tBifContext*)qrts_magic_ref_data_of(ref, b2t_context_destructor);
    if (!c || !c->trap_ref) {
        *how = QRTS_EXT_BADARG;
        *caller = QrtsExtCaller{-1, NIL, NIL};
        return THE_NON_VALUE;
    }
    return b2t_slice(p, c, how, caller);
}

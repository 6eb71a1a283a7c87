// Checksum BIFs.
#include "drux/bif/qrts_bif_chksum.h"

#include <cstring>

#include <zlib.h>
// The MD5 context record is part of the md5 BIFs' interface (a context
// binary holds it raw), so they use the MD5 functions that keep it in the
// caller's memory rather than the opaque digest interface.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include "drux/bif/qrts_bif.h"
#include "drux/bits/qrts_bin_bytes.h"
#include "drux/bits/qrts_bits.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_iolist.h"
#include "drux/term/qrts_term_build.h"

// The context binary is the record's raw memory.
#define MD5_CONTEXT_SIZE 92
static_assert(sizeof(MD5_CTX) == MD5_CONTEXT_SIZE);
#define MD5_DIGEST_SIZE 16

// Bytes per call and bytes per reduction.
#define CRC_BYTES_PER_CALL 40000
#define CRC_BYTES_PER_RED 10
#define MD5_BYTES_PER_CALL 100

static export_ md5_trap_export;

// ---------------------------------------------------------------------------
// The walker

// Runs of byte integers, gathered so that each run is fed in one call.
struct GatherBuffer {
    byte* data;
    Uint size;
    Uint used;
};

// Room for one more byte: first 500 bytes, then growing to the size plus the
// budget left when that is less than double the size.
static void gather_push(GatherBuffer* g, byte b, Sint budget_left)
{
    if (g->used == g->size) {
        Uint grown = !g->size ? 500 : (g->size + (Uint)budget_left < 2 * g->size ? g->size + (Uint)budget_left
                                                                                  : 2 * g->size);
        g->data = (byte*)qrts_realloc(QRTS_ALC_T_TMP, g->data, grown);
        g->size = grown;
    }
    g->data[g->used++] = b;
}

Term chksum_iolist_walk(ChksumUpdateFn update, process* p, Term iolist, Sint budget, void* context,
                        Uint* processed, bool* error)
{
    *processed = 0;
    *error = false;
    if (is_nil(iolist) || budget < 1)
        return iolist;
    Term stack_array[QSTACK_DEFAULT_SIZE];
    QStack stack = qstack_on(stack_array);
    GatherBuffer gathered = {nullptr, 0, 0};
    auto flush = [&]() {
        if (gathered.used) {
            update(context, gathered.data, gathered.used);
            *processed += gathered.used;
            gathered.used = 0;
        }
    };
    Term current = iolist;
    Term partial = THE_NON_VALUE;  // the rest of a binary fed in part
    bool bad = false;
    Sint units = budget;
    QrtsIolWalk r = qrts_iol_walk(&stack, &current, &units, 0, [&](Term e) {
        if (is_small(e) && (Uint)signed_val(e) <= 255) {
            gather_push(&gathered, (byte)signed_val(e), units);
            units--;
            return QRTS_IOL_NEXT;
        }
        if (!qrts_is_binary(e)) {
            bad = true;
            return QRTS_IOL_STOP_AT;
        }
        flush();
        Uint size;
        byte* tmp;
        const byte* bytes = qrts_get_aligned_binary_bytes(e, &size, &tmp);
        Uint take = size < (Uint)units ? size : (Uint)units;
        update(context, bytes, take);
        qrts_free_aligned_binary_bytes(tmp);
        *processed += take;
        units -= (Sint)take;
        if (take == size)
            return QRTS_IOL_NEXT;
        partial = qrts_make_sub_binary(p, e, take, size - take);
        return QRTS_IOL_STOP_AFTER;
    });
    flush();
    if (gathered.data)
        qrts_free(QRTS_ALC_T_TMP, gathered.data);
    Term rest = NIL;
    if (bad || r == QRTS_IOL_BADTAIL)
        *error = true;
    else if (r != QRTS_IOL_DONE)
        rest = qrts_iol_rest_of(p, &stack, current, partial);
    qstack_destroy(&stack);
    return rest;
}

// ---------------------------------------------------------------------------
// CRC-32 and Adler-32

static void crc32_update_fn(void* context, const byte* bytes, Uint length)
{
    Uint32* value = (Uint32*)context;
    *value = (Uint32)crc32_z(*value, bytes, length);
}

static void adler32_update_fn(void* context, const byte* bytes, Uint length)
{
    Uint32* value = (Uint32*)context;
    *value = (Uint32)adler32_z(*value, bytes, length);
}

// A running value: an integer 0..2^32 - 1.
static bool term_to_checksum(Term t, Uint32* value)
{
    Uint v;
    if (!term_to_Uint(t, &v) || v > 0xFFFFFFFFu)
        return false;
    *value = (Uint32)v;
    return true;
}

// Continues value over data; traps to the BIF's /2 form with the value and
// the rest when the data is longer than one call's share.
static Term crc_common(process* p, ChksumUpdateFn update, QrtsBifIndex row2, Uint32 value, Term data)
{
    Uint processed;
    bool error;
    Term rest = chksum_iolist_walk(update, p, data, CRC_BYTES_PER_CALL, &value, &processed, &error);
    qrts_charge_reds(p, processed / CRC_BYTES_PER_RED);
    if (error)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    Term result = qrts_make_integer(value, p);
    if (is_nil(rest))
        return result;
    p->reds_left = 0;
    const Term args[2] = {result, rest};
    return qrts_bif_trap(p, &bif_trap_exports__[row2], args, 2);
}

static Term crc_continue(process* p, Term* args, ChksumUpdateFn update, QrtsBifIndex row2)
{
    Uint32 value;
    if (!term_to_checksum(args[0], &value))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    return crc_common(p, update, row2, value, args[1]);
}

Term crc32_1(process* p, Term* args, QrtsCodePtr I)
{
    return crc_common(p, crc32_update_fn, BIF_quimbo_crc32_2, (Uint32)crc32(0, nullptr, 0), args[0]);
}

Term crc32_2(process* p, Term* args, QrtsCodePtr I) { return crc_continue(p, args, crc32_update_fn, BIF_quimbo_crc32_2); }

Term adler32_1(process* p, Term* args, QrtsCodePtr I)
{
    return crc_common(p, adler32_update_fn, BIF_quimbo_adler32_2, (Uint32)adler32(0, nullptr, 0), args[0]);
}

Term adler32_2(process* p, Term* args, QrtsCodePtr I)
{
    return crc_continue(p, args, adler32_update_fn, BIF_quimbo_adler32_2);
}

// The three arguments of a combine: two running values and the second
// part's length, each 0..2^32 - 1.
static bool combine_args(const Term* args, Uint32 v[3])
{
    return term_to_checksum(args[0], &v[0]) && term_to_checksum(args[1], &v[1]) && term_to_checksum(args[2], &v[2]);
}

Term crc32_combine_3(process* p, Term* args, QrtsCodePtr I)
{
    Uint32 v[3];
    if (!combine_args(args, v))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    return make_small((Sint)(Uint32)crc32_combine(v[0], v[1], (z_off_t)v[2]));
}

Term adler32_combine_3(process* p, Term* args, QrtsCodePtr I)
{
    Uint32 v[3];
    if (!combine_args(args, v))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    if (v[2] == 0)
        return make_small(v[0]);
    return make_small((Sint)(Uint32)adler32_combine(v[0], v[1], (z_off_t)v[2]));
}

// ---------------------------------------------------------------------------
// MD5

static void md5_update_fn(void* context, const byte* bytes, Uint length)
{
    MD5_Update((MD5_CTX*)context, bytes, length);
}

// Copies a context binary (exactly 92 bytes, at any bit offset) into ctx;
// false when it is no such binary.
static bool context_of(Term bin, MD5_CTX* ctx)
{
    if (!is_bitstring(bin) || qrts_bitstring_size(bin) != 8 * MD5_CONTEXT_SIZE)
        return false;
    Uint size;
    byte* tmp;
    const byte* bytes = qrts_get_aligned_binary_bytes(bin, &size, &tmp);
    memcpy(ctx, bytes, MD5_CONTEXT_SIZE);
    qrts_free_aligned_binary_bytes(tmp);
    return true;
}

static Term digest_of(process* p, MD5_CTX* ctx)
{
    byte digest[MD5_DIGEST_SIZE];
    MD5_Final(digest, ctx);
    return qrts_new_binary_from_data(p, MD5_DIGEST_SIZE, digest);
}

// Feeds data to ctx: the digest when it is all fed (finish), or the context
// binary when finish is not set; else traps to trap with a new context
// binary and the rest. One reduction per byte.
static Term md5_common(process* p, MD5_CTX* ctx, Term data, bool finish, const export_* trap)
{
    Uint processed;
    bool error;
    Term rest = chksum_iolist_walk(md5_update_fn, p, data, MD5_BYTES_PER_CALL, ctx, &processed, &error);
    qrts_charge_reds(p, processed);
    if (error)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    if (is_nil(rest) && finish)
        return digest_of(p, ctx);
    Term context = qrts_new_binary_from_data(p, MD5_CONTEXT_SIZE, (const byte*)ctx);
    if (is_nil(rest))
        return context;
    p->reds_left = 0;
    const Term args[2] = {context, rest};
    return qrts_bif_trap(p, trap, args, 2);
}

Term md5_1(process* p, Term* args, QrtsCodePtr I)
{
    MD5_CTX ctx;
    MD5_Init(&ctx);
    return md5_common(p, &ctx, args[0], true, &md5_trap_export);
}

// quimbo:md5_trap/2 (Context, Rest).
static Term md5_trap_continue(process* p, Term* args, QrtsCodePtr I)
{
    MD5_CTX ctx;
    if (!context_of(args[0], &ctx))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    return md5_common(p, &ctx, args[1], true, &md5_trap_export);
}

Term md5_init_0(process* p, Term* args, QrtsCodePtr I)
{
    MD5_CTX ctx;
    MD5_Init(&ctx);
    return qrts_new_binary_from_data(p, MD5_CONTEXT_SIZE, (const byte*)&ctx);
}

Term md5_update_2(process* p, Term* args, QrtsCodePtr I)
{
    MD5_CTX ctx;
    if (!context_of(args[0], &ctx))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    return md5_common(p, &ctx, args[1], false, &bif_trap_exports__[BIF_quimbo_md5_update_2]);
}

Term md5_final_1(process* p, Term* args, QrtsCodePtr I)
{
    MD5_CTX ctx;
    if (!context_of(args[0], &ctx))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    return digest_of(p, &ctx);
}

void qrts_init_bif_chksum(void)
{
    qrts_init_trap_export(&md5_trap_export, am_quimbo, am_atom_put("md5_trap", 8), 2, md5_trap_continue);
}

// Unicode conversion BIFs.
#include "drux/bif/qrts_bif_unicode.h"

#include <cstring>

#include "drux/bif/qrts_bif.h"
#include "drux/bits/qrts_bin_bytes.h"
#include "drux/bits/qrts_bits.h"
#include "drux/code/qrts_export.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_iolist.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_utf8.h"

#define UNICODE_LOOP_LIMIT_DEFAULT 40000
// Work units per reduction.
#define UNICODE_UNITS_PER_RED 10

static Sint unicode_loop_limit QRTS_LOW_WRITE = UNICODE_LOOP_LIMIT_DEFAULT;

Sint qrts_unicode_set_loop_limit(Sint limit)
{
    Sint old = unicode_loop_limit;
    unicode_loop_limit = limit > 0 ? limit : UNICODE_LOOP_LIMIT_DEFAULT;
    return old;
}

static export_ characters_to_utf8_trap_export;
static export_ characters_to_list_trap_1_export;
static export_ characters_to_list_trap_2_export;
static export_ characters_to_list_trap_3_export;
static export_ characters_to_list_trap_4_export;
static export_* characters_to_binary_int_export;
static export_* characters_to_list_int_export;

static Term badarg(process* p) { return qrts_bif_fail(p, QRTS_FREASON_BADARG); }

// The budget of a call: 10 units per reduction left, at most the loop limit.
static Sint unicode_budget(process* p)
{
    Sint b = UNICODE_UNITS_PER_RED * (Sint)p->reds_left;
    return b < unicode_loop_limit ? b : unicode_loop_limit;
}

static void charge_units(process* p, Sint units) { qrts_charge_reds(p, units > 0 ? (Uint)units / UNICODE_UNITS_PER_RED : 0); }

static bool is_cont(byte b) { return (b & 0xC0) == 0x80; }

// Whether the bytes are the beginning of a valid sequence that more bytes
// could complete.
static bool is_incomplete_utf8_prefix(const byte* b, Uint n)
{
    if (n == 0 || n > 3)
        return false;
    const byte lead = b[0];
    Uint len;
    byte lo = 0x80, hi = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        if (lead == 0xE0)
            lo = 0xA0;
        else if (lead == 0xED)
            hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        if (lead == 0xF0)
            lo = 0x90;
        else if (lead == 0xF4)
            hi = 0x8F;
    } else {
        return false;
    }
    if (n >= len)
        return false;
    if (n >= 2 && (b[1] < lo || b[1] > hi))
        return false;
    return n < 3 || is_cont(b[2]);
}

static bool is_input_encoding(Term e) { return e == am_latin1 || e == am_unicode || e == am_utf8; }

// ---------------------------------------------------------------------------
// The size pass

// The UTF-8 bytes data needs and the work of converting it, or -1 when it is
// not character data. A bignum ends the pass (the conversion reports it).
static Sint utf8_need(Term data, bool latin1, Uint* work)
{
    Term stack_array[QSTACK_DEFAULT_SIZE];
    QStack stack = qstack_on(stack_array);
    Sint units = 1;
    Uint need = 0;
    bool bad = false;
    *work = 0;
    QrtsIolWalk r = qrts_iol_walk(&stack, &data, &units, 0, [&](Term e) {
        if (is_small(e)) {
            Sint cp = signed_val(e);
            need += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
            (*work)++;
            return QRTS_IOL_NEXT;
        }
        if (is_big(e))
            return QRTS_IOL_STOP_AT;
        if (!qrts_is_binary(e)) {
            bad = true;
            return QRTS_IOL_STOP_AT;
        }
        Uint size;
        byte* tmp;
        const byte* bytes = qrts_get_aligned_binary_bytes(e, &size, &tmp);
        if (latin1) {
            for (Uint i = 0; i < size; i++)
                need += 1 + (bytes[i] >= 0x80);
            *work += size;
        } else {
            need += size;
            (*work)++;
        }
        qrts_free_aligned_binary_bytes(tmp);
        return QRTS_IOL_NEXT;
    });
    qstack_destroy(&stack);
    return bad || r == QRTS_IOL_BADTAIL ? -1 : (Sint)need;
}

// ---------------------------------------------------------------------------
// The conversion to UTF-8

// A conversion into a buffer with room for everything still to come.
struct Utf8Conversion {
    bool latin1;  // the input encoding
    byte* out;
    Uint written;
    Uint chars;
    byte leftover[4];  // the start of a sequence that a binary ended inside
    Uint leftover_len;
    Sint budget;  // input units left: one per code point and per byte
    bool error;   // an invalid code point or invalid UTF-8 at the rest
    bool bad;     // not character data
};

// Completes a pending left-over from the bytes of a binary: the bytes taken
// (the whole binary when it is still incomplete), or -1 when the completion
// is invalid (the left-over is then as it was).
static Sint complete_leftover(Utf8Conversion* c, const byte* bytes, Uint size)
{
    byte seq[4];
    Uint len = c->leftover_len;
    memcpy(seq, c->leftover, len);
    const Uint need = seq[0] < 0xE0 ? 2 : seq[0] < 0xF0 ? 3 : 4;
    Uint i = 0;
    while (len < need && i < size) {
        seq[len++] = bytes[i++];
        if (len < need && !is_incomplete_utf8_prefix(seq, len))
            return -1;
    }
    if (len < need) {
        memcpy(c->leftover, seq, len);
        c->leftover_len = len;
        return (Sint)i;
    }
    const byte* end;
    Uint n;
    if (qrts_analyze_utf8(seq, need, &end, &n, nullptr) != QRTS_UTF8_OK)
        return -1;
    memcpy(c->out + c->written, seq, need);
    c->written += need;
    c->chars++;
    c->leftover_len = 0;
    return (Sint)i;
}

// Converts a binary element; *partial gets the sub-binary not converted
// when the conversion stops inside it.
static QrtsIolVisit convert_binary(process* p, Utf8Conversion* c, Term bin, Term* partial)
{
    Uint size;
    byte* tmp;
    const byte* bytes = qrts_get_aligned_binary_bytes(bin, &size, &tmp);
    QrtsIolVisit visit = QRTS_IOL_NEXT;
    Uint i = 0;  // bytes of the binary taken
    if (c->latin1) {
        Uint take = size < (Uint)c->budget ? size : (Uint)c->budget;
        for (; i < take; i++)
            c->written += qrts_utf8_encode(bytes[i], c->out + c->written);
        c->chars += take;
        c->budget -= (Sint)take;
    } else {
        if (c->leftover_len) {
            Sint taken = complete_leftover(c, bytes, size);
            if (taken < 0) {
                c->error = true;
                qrts_free_aligned_binary_bytes(tmp);
                return QRTS_IOL_STOP_AT;
            }
            i = (Uint)taken;
            c->budget -= taken;
        }
        const Uint avail = size - i;
        Uint lim = avail < (Uint)c->budget ? avail : (Uint)(c->budget > 0 ? c->budget : 0);
        while (lim < avail && is_cont(bytes[i + lim]))
            lim++;
        const byte* end;
        Uint n;
        int r = qrts_analyze_utf8(bytes + i, lim, &end, &n, nullptr);
        const Uint valid = (Uint)(end - (bytes + i));
        memcpy(c->out + c->written, bytes + i, valid);
        c->written += valid;
        c->chars += n;
        c->budget -= (Sint)lim;
        if (r == QRTS_UTF8_INCOMPLETE && lim == avail && is_incomplete_utf8_prefix(end, avail - valid)) {
            memcpy(c->leftover, end, avail - valid);
            c->leftover_len = avail - valid;
            i = size;
        } else if (r == QRTS_UTF8_OK || (r == QRTS_UTF8_INCOMPLETE && lim < avail)) {
            i += valid;
        } else {
            c->error = true;
            i += valid;
        }
    }
    if (i < size) {
        *partial = qrts_make_sub_binary(p, bin, i, size - i);
        visit = QRTS_IOL_STOP_AFTER;
    }
    // A call never ends with a left-over pending: it would be put back in
    // front of the rest and taken again, without progress, by a next call as
    // short. The elements that complete it are converted first.
    if (c->leftover_len && c->budget <= 0)
        c->budget = 1;
    qrts_free_aligned_binary_bytes(tmp);
    return visit;
}

// Converts data within the budget; the rest not converted (at an error, the
// element where it was found onwards), [] when everything was.
static Term chars_to_utf8(process* p, Utf8Conversion* c, Term data)
{
    Term stack_array[QSTACK_DEFAULT_SIZE];
    QStack stack = qstack_on(stack_array);
    Term partial = THE_NON_VALUE;
    QrtsIolWalk r = qrts_iol_walk(&stack, &data, &c->budget, 0, [&](Term e) {
        if (is_small(e) || is_big(e)) {
            Sint cp = is_small(e) ? signed_val(e) : -1;
            if (!qrts_utf8_char_length(cp) || (c->latin1 && cp > 255) || c->leftover_len) {
                c->error = true;
                return QRTS_IOL_STOP_AT;
            }
            c->written += qrts_utf8_encode((Uint32)cp, c->out + c->written);
            c->chars++;
            c->budget--;
            return QRTS_IOL_NEXT;
        }
        if (!qrts_is_binary(e)) {
            c->bad = true;
            return QRTS_IOL_STOP_AT;
        }
        return convert_binary(p, c, e, &partial);
    });
    if (r == QRTS_IOL_BADTAIL)
        c->bad = true;
    Term rest = r == QRTS_IOL_DONE ? NIL : qrts_iol_rest_of(p, &stack, data, partial);
    qstack_destroy(&stack);
    return rest;
}

// The left-over bytes as a binary.
static Term leftover_binary(process* p, const Utf8Conversion* c)
{
    return qrts_new_binary_from_data(p, c->leftover_len, c->leftover);
}

// The status a finished or stopped conversion ends with.
enum ConvStatus { CONV_COMPLETE = 0, CONV_INCOMPLETE = 1, CONV_ERROR = 2, CONV_MORE = 3 };

// Decides how a conversion call ends and makes the rest it reports: an
// error rest gets a pending left-over in front as [LeftOver, Rest]; a rest
// without error (the budget ran out) as [LeftOver | Rest]; no rest but a
// left-over makes the left-over the rest.
static ConvStatus conversion_status(process* p, Utf8Conversion* c, Term* rest)
{
    if (c->error) {
        if (c->leftover_len) {
            Term lo = leftover_binary(p, c);
            Term* hp = qrts_halloc(p, 4, 0);
            *rest = CONS(hp, lo, CONS(hp + 2, *rest, NIL));
        }
        return CONV_ERROR;
    }
    if (is_nil(*rest)) {
        if (!c->leftover_len)
            return CONV_COMPLETE;
        *rest = leftover_binary(p, c);
        return is_incomplete_utf8_prefix(c->leftover, c->leftover_len) ? CONV_INCOMPLETE : CONV_ERROR;
    }
    if (c->leftover_len)
        *rest = CONS(qrts_halloc(p, 2, 0), leftover_binary(p, c), *rest);
    c->leftover_len = 0;
    return CONV_MORE;
}

// {error, Converted, Rest} or {incomplete, Converted, Rest}.
static Term status_tuple(process* p, ConvStatus status, Term converted, Term rest)
{
    return qrts_tuple3(qrts_halloc(p, 4, 0), status == CONV_ERROR ? am_error : am_incomplete, converted, rest);
}

// ---------------------------------------------------------------------------
// characters_to_binary/2

// Ends a call of the conversion into result, bytes written so far.
static Term chars_to_utf8_finish(process* p, Utf8Conversion* c, Term result, Term rest, Term encoding)
{
    ConvStatus status = conversion_status(p, c, &rest);
    if (status == CONV_MORE) {
        p->reds_left = 0;
        const Term args[4] = {result, qrts_make_integer(c->written, p), rest, encoding};
        return qrts_bif_trap(p, &characters_to_utf8_trap_export, args, 4);
    }
    qrts_shrink_binary_term(result, c->written);
    if (status == CONV_COMPLETE)
        return result;
    return status_tuple(p, status, result, rest);
}

// The conversion state of a call into the result binary from written bytes.
static Utf8Conversion conversion_into(Term result, Uint written, Term encoding, Sint budget)
{
    byte* base;
    Uint offset, bits;
    qrts_get_bitstring(result, &base, &offset, &bits);
    Utf8Conversion c = {};
    c.latin1 = encoding == am_latin1;
    c.out = base + offset / 8;
    c.written = written;
    c.budget = budget;
    return c;
}

Term unicode_characters_to_binary_2(process* p, Term* args, QrtsCodePtr I)
{
    Term data = args[0], encoding = args[1];
    if (!is_input_encoding(encoding))
        return qrts_bif_trap(p, characters_to_binary_int_export, args, 2);
    if (is_list(data) && qrts_is_binary(CAR(list_val(data))) && is_nil(CDR(list_val(data))))
        data = CAR(list_val(data));
    Uint work;
    Sint need = utf8_need(data, encoding == am_latin1, &work);
    if (need < 0)
        return badarg(p);
    if (qrts_is_binary(data) && qrts_bitstring_size(data) / 8 == (Uint)need) {
        // Already the UTF-8 wanted: ASCII-only latin1, or valid UTF-8.
        Uint size;
        byte* tmp;
        const byte* bytes = qrts_get_aligned_binary_bytes(data, &size, &tmp);
        const byte* end;
        Uint n;
        bool same = encoding == am_latin1 || qrts_analyze_utf8(bytes, size, &end, &n, nullptr) == QRTS_UTF8_OK;
        qrts_free_aligned_binary_bytes(tmp);
        if (same) {
            qrts_charge_reds(p, work / 50);
            return data;
        }
    }
    byte* out;
    Term result = qrts_new_binary(p, (Uint)need, &out);
    qrts_charge_reds(p, work / 50);
    Sint budget = unicode_budget(p) - (Sint)(work / 5);
    if (budget < 64)
        budget = 64;
    Utf8Conversion c = conversion_into(result, 0, encoding, budget);
    Term rest = chars_to_utf8(p, &c, data);
    if (c.bad)
        return badarg(p);
    charge_units(p, budget - c.budget);
    return chars_to_utf8_finish(p, &c, result, rest, encoding);
}

// quimbo:characters_to_utf8_trap/4 (Result, Written, Rest, Encoding).
static Term chars_to_utf8_trap_continue(process* p, Term* args, QrtsCodePtr I)
{
    Uint written;
    if (!is_bitstring(args[0]) || !term_to_Uint(args[1], &written) || !is_input_encoding(args[3]))
        return badarg(p);
    const Sint budget = unicode_budget(p);
    Utf8Conversion c = conversion_into(args[0], written, args[3], budget);
    Term rest = chars_to_utf8(p, &c, args[2]);
    if (c.bad)
        return badarg(p);
    charge_units(p, budget - c.budget);
    return chars_to_utf8_finish(p, &c, args[0], rest, args[3]);
}

// ---------------------------------------------------------------------------
// characters_to_list/2 of anything but a UTF-8 binary: converted to UTF-8 in
// a buffer first, then listed from the end.

// The state of a list conversion between calls. The buffer belongs to the
// state until a continuation takes it.
struct CharsToListState {
    byte* buffer;  // memory type unicode_buffer, or null once taken
    Uint offset;   // bytes already listed (bookkeeping)
    Uint bytes;    // bytes written (converting) or still to list (listing)
    Uint chars;    // characters in them
    Uint status;   // ConvStatus once converted
};

static int chars_to_list_state_destructor(Binary* bin)
{
    CharsToListState* st = (CharsToListState*)qrts_magic_bin_data(qrts_binary_as_magic(bin));
    if (st->buffer)
        qrts_free(QRTS_ALC_T_UNICODE_BUFFER, st->buffer);
    return 1;
}

// The state saved in a new magic binary, as a magic reference.
static Term save_list_state(process* p, const CharsToListState* st)
{
    MagicBinary* mb = qrts_create_magic_binary(sizeof(CharsToListState), chars_to_list_state_destructor);
    *(CharsToListState*)qrts_magic_bin_data(mb) = *st;
    return qrts_proc_magic_ref(p, mb);
}

// Takes the state of a continuation's magic reference (the buffer is the
// caller's from now on); false when it is none.
static bool take_list_state(Term ref, CharsToListState* st)
{
    auto* saved = (CharsToListState*)qrts_magic_ref_data_of(ref, chars_to_list_state_destructor);
    if (!saved || !saved->buffer)
        return false;
    *st = *saved;
    saved->buffer = nullptr;
    return true;
}

// Lists the buffer's characters from the end in front of list, as many as
// the budget allows; the list and its status when done, else a trap to
// characters_to_list_trap_2/3.
static Term utf8_buffer_to_list_step(process* p, CharsToListState* st, Term rest, Term list, Sint budget)
{
    if (st->bytes) {
        Uint built, eaten;
        list = qrts_utf8_to_list(p, st->chars, st->buffer, st->bytes, budget > 0 ? (Uint)budget : 1, &built, &eaten,
                                 list);
        qrts_charge_reds(p, built / UNICODE_UNITS_PER_RED);
        st->bytes -= eaten;
        st->chars -= built;
        st->offset += eaten;
        if (st->chars) {
            p->reds_left = 0;
            const Term args[3] = {save_list_state(p, st), rest, list};
            return qrts_bif_trap(p, &characters_to_list_trap_2_export, args, 3);
        }
    }
    qrts_free(QRTS_ALC_T_UNICODE_BUFFER, st->buffer);
    if (st->status == CONV_COMPLETE)
        return list;
    return status_tuple(p, (ConvStatus)st->status, list, rest);
}

// Ends a conversion call into the buffer: a trap to
// characters_to_list_trap_1/3 when the budget ran out, else the listing.
static Term chars_to_list_finish(process* p, Utf8Conversion* c, CharsToListState* st, Term rest, Term encoding)
{
    ConvStatus status = conversion_status(p, c, &rest);
    st->bytes = c->written;
    st->chars = c->chars;
    st->status = status;
    if (status == CONV_MORE) {
        p->reds_left = 0;
        const Term args[3] = {save_list_state(p, st), rest, encoding};
        return qrts_bif_trap(p, &characters_to_list_trap_1_export, args, 3);
    }
    return utf8_buffer_to_list_step(p, st, rest, NIL, c->budget > 0 ? c->budget : 1);
}

// Converts data into the state's buffer with budget units.
static Term chars_to_list_convert(process* p, CharsToListState* st, Term data, Term encoding, Sint budget)
{
    Utf8Conversion c = {};
    c.latin1 = encoding == am_latin1;
    c.out = st->buffer;
    c.written = st->bytes;
    c.chars = st->chars;
    c.budget = budget;
    Term rest = chars_to_utf8(p, &c, data);
    if (c.bad) {
        qrts_free(QRTS_ALC_T_UNICODE_BUFFER, st->buffer);
        return badarg(p);
    }
    charge_units(p, budget - c.budget);
    return chars_to_list_finish(p, &c, st, rest, encoding);
}

// quimbo:characters_to_list_trap_1/3 (State, Rest, Encoding).
static Term chars_to_list_trap1_continue(process* p, Term* args, QrtsCodePtr I)
{
    CharsToListState st;
    if (!is_input_encoding(args[2]) || !take_list_state(args[0], &st))
        return badarg(p);
    return chars_to_list_convert(p, &st, args[1], args[2], unicode_budget(p));
}

// quimbo:characters_to_list_trap_2/3 (State, Rest, List).
static Term chars_to_list_trap2_continue(process* p, Term* args, QrtsCodePtr I)
{
    CharsToListState st;
    if (!take_list_state(args[0], &st))
        return badarg(p);
    return utf8_buffer_to_list_step(p, &st, args[1], args[2], unicode_budget(p));
}

// ---------------------------------------------------------------------------
// characters_to_list/2 of a UTF-8 binary: validated, then listed from the
// end of its valid prefix without a buffer.

// Lists the last chars characters of the first bytes bytes of the binary in
// front of list; valid is the end of its valid prefix. The list, or its
// status tuple, when done; else a trap to characters_to_list_trap_4/1.
static Term utf8_binary_build(process* p, Term bin, Uint valid, Uint bytes, Uint chars, Uint status, Term list,
                              Sint budget)
{
    Uint size;
    byte* tmp;
    const byte* data = qrts_get_aligned_binary_bytes(bin, &size, &tmp);
    Uint built = 0, eaten = 0;
    if (chars)
        list = qrts_utf8_to_list(p, chars, data, bytes, budget > 0 ? (Uint)budget : 1, &built, &eaten, list);
    qrts_free_aligned_binary_bytes(tmp);
    qrts_charge_reds(p, built / UNICODE_UNITS_PER_RED);
    bytes -= eaten;
    chars -= built;
    if (chars) {
        p->reds_left = 0;
        Term* hp = qrts_halloc(p, 7, 0);
        hp[0] = make_arityval(6);
        hp[1] = bin;
        hp[2] = qrts_make_integer(valid, p);
        hp[3] = qrts_make_integer(bytes, p);
        hp[4] = qrts_make_integer(chars, p);
        hp[5] = make_small((Sint)status);
        hp[6] = list;
        Term state = make_boxed(hp);
        return qrts_bif_trap(p, &characters_to_list_trap_4_export, &state, 1);
    }
    if (status == CONV_COMPLETE)
        return list;
    Term rest = qrts_make_sub_binary(p, bin, valid, size - valid);
    if (status == CONV_INCOMPLETE) {
        Uint rsize;
        byte* rtmp;
        const byte* r = qrts_get_aligned_binary_bytes(bin, &rsize, &rtmp);
        if (!is_incomplete_utf8_prefix(r + valid, rsize - valid))
            status = CONV_ERROR;
        qrts_free_aligned_binary_bytes(rtmp);
    }
    return status_tuple(p, (ConvStatus)status, list, rest);
}

// Validates the binary from offset bytes on (total characters counted so
// far) with the budget; then lists it.
static Term utf8_binary_to_list(process* p, Term bin, Uint offset, Uint total)
{
    Sint budget = unicode_budget(p);
    if (budget < 1)
        budget = 1;
    Uint size;
    byte* tmp;
    const byte* data = qrts_get_aligned_binary_bytes(bin, &size, &tmp);
    const byte* end;
    Uint n;
    Sint left = budget;
    int r = qrts_analyze_utf8(data + offset, size - offset, &end, &n, &left);
    const Uint valid = (Uint)(end - data);
    qrts_free_aligned_binary_bytes(tmp);
    qrts_charge_reds(p, n / UNICODE_UNITS_PER_RED);
    total += n;
    if (r == QRTS_UTF8_YIELD) {
        p->reds_left = 0;
        const Term args[3] = {bin, qrts_make_integer(valid, p), qrts_make_integer(total, p)};
        return qrts_bif_trap(p, &characters_to_list_trap_3_export, args, 3);
    }
    return utf8_binary_build(p, bin, valid, valid, total, (Uint)r, NIL, left);
}

// quimbo:characters_to_list_trap_3/3 (Binary, Offset, Chars).
static Term chars_to_list_trap3_continue(process* p, Term* args, QrtsCodePtr I)
{
    Uint offset, total;
    if (!qrts_is_binary(args[0]) || !term_to_Uint(args[1], &offset) || !term_to_Uint(args[2], &total) ||
        offset > qrts_bitstring_size(args[0]) / 8)
        return badarg(p);
    return utf8_binary_to_list(p, args[0], offset, total);
}

// quimbo:characters_to_list_trap_4/1 ({Binary, Valid, BytesLeft, CharsLeft,
// Status, ListSoFar}).
static Term chars_to_list_trap4_continue(process* p, Term* args, QrtsCodePtr I)
{
    Uint valid, bytes, chars;
    if (!is_tuple_arity(args[0], 6))
        return badarg(p);
    Term* tp = tuple_val(args[0]);
    if (!qrts_is_binary(tp[1]) || !term_to_Uint(tp[2], &valid) || !term_to_Uint(tp[3], &bytes) ||
        !term_to_Uint(tp[4], &chars) || !is_small(tp[5]))
        return badarg(p);
    return utf8_binary_build(p, tp[1], valid, bytes, chars, (Uint)signed_val(tp[5]), tp[6], unicode_budget(p));
}

Term unicode_characters_to_list_2(process* p, Term* args, QrtsCodePtr I)
{
    Term data = args[0], encoding = args[1];
    if (!is_input_encoding(encoding))
        return qrts_bif_trap(p, characters_to_list_int_export, args, 2);
    if (is_bitstring(data) && encoding != am_latin1) {
        if (!qrts_is_binary(data))
            return badarg(p);
        return utf8_binary_to_list(p, data, 0, 0);
    }
    Uint work;
    Sint need = utf8_need(data, encoding == am_latin1, &work);
    if (need < 0)
        return badarg(p);
    CharsToListState st = {(byte*)qrts_alloc(QRTS_ALC_T_UNICODE_BUFFER, need ? (Uint)need : 1), 0, 0, 0, 0};
    qrts_charge_reds(p, work / 50);
    Sint budget = unicode_budget(p) - (Sint)(work / 5);
    return chars_to_list_convert(p, &st, data, encoding, budget < 1 ? 1 : budget);
}

// ---------------------------------------------------------------------------

Term unicode_bin_is_7bit_1(process* p, Term* args, QrtsCodePtr I)
{
    if (!qrts_is_binary(args[0]))
        return am_false;
    Uint size;
    byte* tmp;
    const byte* bytes = qrts_get_aligned_binary_bytes(args[0], &size, &tmp);
    bool ascii = true;
    for (Uint i = 0; i < size && ascii; i++)
        ascii = bytes[i] < 0x80;
    qrts_free_aligned_binary_bytes(tmp);
    return ascii ? am_true : am_false;
}

void qrts_init_unicode(void)
{
    unicode_loop_limit = UNICODE_LOOP_LIMIT_DEFAULT;
    struct Trap {
        export_* ep;
        const char* name;
        Uint arity;
        QrtsBifFunction fn;
    };
    const Trap traps[] = {
        {&characters_to_utf8_trap_export, "characters_to_utf8_trap", 4, chars_to_utf8_trap_continue},
        {&characters_to_list_trap_1_export, "characters_to_list_trap_1", 3, chars_to_list_trap1_continue},
        {&characters_to_list_trap_2_export, "characters_to_list_trap_2", 3, chars_to_list_trap2_continue},
        {&characters_to_list_trap_3_export, "characters_to_list_trap_3", 3, chars_to_list_trap3_continue},
        {&characters_to_list_trap_4_export, "characters_to_list_trap_4", 1, chars_to_list_trap4_continue},
    };
    for (const Trap& t : traps)
        qrts_init_trap_export(t.ep, am_quimbo, am_atom_put(t.name, (Sint)strlen(t.name)), t.arity, t.fn);
    characters_to_binary_int_export = qrts_export_put(am_unicode, am_characters_to_binary_int, 2);
    characters_to_list_int_export = qrts_export_put(am_unicode, am_characters_to_list_int, 2);
}

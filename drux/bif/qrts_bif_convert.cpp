// Conversions between terms and text: atoms (atom_to_list/1,
// list_to_atom/1, list_to_existing_atom/1), integers (integer_to_list/1,2),
// floats (float_to_list/1,2, float_to_binary/1,2, list_to_float/1,
// binary_to_float/1, string:list_to_float/1) and export funs
// (make_fun/3).
#include "drux/bif/qrts_bif.h"
#include "drux/bif/qrts_bif_dirty.h"
#include "drux/bif/qrts_bif_term.h"
#include "drux/bits/qrts_bits.h"
#include "drux/code/qrts_export.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_utf8.h"
#include "drux/term/qrts_utils.h"
#include "float_format/d2s.h"
#include "sys/posix/qrts_float_text.h"

// ---------------------------------------------------------------------------
// Atoms

Term atom_to_list_1(process* p, Term* args, QrtsCodePtr I)
{
    if (!is_atom(args[0]))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    const AtomEntry* ae = atom_tab(atom_val(args[0]));
    if (ae->len == 0)
        return NIL;
    const byte* text = qrts_atom_get_name(ae);
    const byte* end;
    Uint chars;
    (void)qrts_analyze_utf8(text, (Uint)ae->len, &end, &chars, nullptr);
    Term* hp = qrts_halloc(p, 2 * chars, 0);
    Uint built, eaten;
    return qrts_make_list_from_utf8_buf(&hp, chars, text, (Uint)ae->len, &built, &eaten, NIL);
}

// The UTF-8 text of a list of code points, at most MAX_ATOM_CHARACTERS of
// them: its length, -1 for a list that is no such list, -2 for one that is
// longer.
static Sint atom_text(Term list, byte buf[MAX_ATOM_SZ_LIMIT])
{
    Sint written;
    int res = qrts_unicode_list_to_buf(list, buf, MAX_ATOM_SZ_LIMIT, MAX_ATOM_CHARACTERS, &written);
    return res < 0 ? res : written;
}

Term list_to_atom_1(process* p, Term* args, QrtsCodePtr I)
{
    byte buf[MAX_ATOM_SZ_LIMIT];
    Sint len = atom_text(args[0], buf);
    if (len == -2)
        return qrts_bif_fail(p, QRTS_FREASON_SYSTEM_LIMIT);
    if (len < 0)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    // The text is valid UTF-8 of at most MAX_ATOM_CHARACTERS characters: only
    // a full atom table could refuse it, and that ends the runtime.
    return qrts_atom_put(buf, len, QRTS_ATOM_ENC_UTF8, 0);
}

Term list_to_existing_atom_1(process* p, Term* args, QrtsCodePtr I)
{
    byte buf[MAX_ATOM_SZ_LIMIT];
    Sint len = atom_text(args[0], buf);
    Term atom;
    if (len < 0 || !qrts_atom_get(buf, len, &atom, QRTS_ATOM_ENC_UTF8))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    return atom;
}

// ---------------------------------------------------------------------------
// Integers

// integer_to_list of the integer args[0] in base. A bignum whose text the
// caller's time slice would not cover moves to a dirty CPU scheduler, where
// it always converts; it charges one reduction per 16 estimated digits.
static Term integer_to_list(process* p, Term* args, QrtsCodePtr I, int base, QrtsBifIndex row)
{
    Term x = args[0];
    if (is_small(x)) {
        char buf[128];
        char* s = buf;
        int len = Sint_to_buf(signed_val(x), base, &s, sizeof buf);
        Term* hp = qrts_halloc(p, 2 * (Uint)len, 0);
        return buf_to_intlist(&hp, (const byte*)s, (size_t)len, NIL);
    }
    if (!is_big(x))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    Uint digits = big_integer_estimate(x, base);
    Uint reds = digits / 16;
    QrtsSchedulerData* esdp = qrts_proc_sched_data(p);
    if (reds > (Uint)p->reds_left && esdp && esdp->type == QRTS_SCHED_TYPE_NORMAL)
        return qrts_schedule_bif(p, args, I, &bif_trap_exports__[row].info, bif_table[row].impl,
                                 QRTS_SCHED_TYPE_DIRTY_CPU, am_quimbo, am_integer_to_list, (int)bif_table[row].arity);
    qrts_charge_reds(p, reds);
    Term* hp = qrts_halloc(p, 2 * digits, 0);
    Term* area_end = hp + 2 * digits;
    Term list = qrts_big_to_list(x, base, &hp);
    qrts_hrelease(p, area_end, hp);
    return list;
}

Term integer_to_list_1(process* p, Term* args, QrtsCodePtr I)
{
    return integer_to_list(p, args, I, 10, BIF_quimbo_integer_to_list_1);
}

Term integer_to_list_2(process* p, Term* args, QrtsCodePtr I)
{
    Term base = args[1];
    if (!is_small(base) || signed_val(base) < 2 || signed_val(base) > 36)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    return integer_to_list(p, args, I, (int)signed_val(base), BIF_quimbo_integer_to_list_2);
}

// ---------------------------------------------------------------------------
// Floats to text

#define FLOAT_TEXT_SIZE 256

// The text of the float f under the option list of float_to_list/2 and
// float_to_binary/2 ([] for the /1 forms): its length, or -1 for bad options
// or a text the formatter refuses.
static int float_text(Term f, Term options, char buf[FLOAT_TEXT_SIZE])
{
    enum { NONE, SHORT, DECIMALS, SCIENTIFIC } mode = NONE;
    Sint precision = 20;
    bool compact = false;
    if (!is_float(f))
        return -1;
    for (; is_list(options); options = CDR(list_val(options))) {
        Term opt = CAR(list_val(options));
        if (opt == am_compact) {
            compact = true;
        } else if (opt == am_short) {
            mode = SHORT;
        } else if (is_tuple_arity(opt, 2) && is_small(tuple_val(opt)[2]) &&
                   (tuple_val(opt)[1] == am_decimals || tuple_val(opt)[1] == am_scientific)) {
            mode = tuple_val(opt)[1] == am_decimals ? DECIMALS : SCIENTIFIC;
            precision = signed_val(tuple_val(opt)[2]);
        } else {
            return -1;
        }
    }
    if (!is_nil(options))
        return -1;

    double d = float_val(f);
    switch (mode) {
    case SHORT:
        return d2s_buffered_n(buf, d);
    case DECIMALS:
        if (precision < 0 || precision > FLOAT_TEXT_SIZE)
            return -1;
        return sys_double_to_chars_fast(buf, FLOAT_TEXT_SIZE, (int)precision, compact, d);
    case NONE:
    case SCIENTIFIC:
        if (precision < 0 || precision > FLOAT_TEXT_SIZE)
            return -1;
        return sys_double_to_chars_ext(buf, FLOAT_TEXT_SIZE, (int)precision, d);
    }
    return -1;
}

static Term float_to_list(process* p, Term f, Term options)
{
    char buf[FLOAT_TEXT_SIZE];
    int len = float_text(f, options, buf);
    if (len < 0)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    Term* hp = qrts_halloc(p, 2 * (Uint)len, 0);
    return buf_to_intlist(&hp, (const byte*)buf, (size_t)len, NIL);
}

static Term float_to_binary(process* p, Term f, Term options)
{
    char buf[FLOAT_TEXT_SIZE];
    int len = float_text(f, options, buf);
    if (len < 0)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    return qrts_new_binary_from_data(p, (Uint)len, (const byte*)buf);
}

Term float_to_list_1(process* p, Term* args, QrtsCodePtr I) { return float_to_list(p, args[0], NIL); }
Term float_to_list_2(process* p, Term* args, QrtsCodePtr I) { return float_to_list(p, args[0], args[1]); }
Term float_to_binary_1(process* p, Term* args, QrtsCodePtr I) { return float_to_binary(p, args[0], NIL); }
Term float_to_binary_2(process* p, Term* args, QrtsCodePtr I) { return float_to_binary(p, args[0], args[1]); }

// ---------------------------------------------------------------------------
// Text to floats

static Term make_float_term(process* p, double d)
{
    Term* hp = qrts_halloc(p, FLOAT_SIZE_OBJECT, 0);
    return make_float(hp, d);
}

// Parses len bytes at text (a copy that may be changed; one more byte is
// room for its terminating zero). A text holding a zero byte is refused: the
// parser would stop there.
static Term parse_float(process* p, char* text, Uint len)
{
    double d;
    text[len] = '\0';
    if (strlen(text) != len || sys_chars_to_double(text, &d) < 0)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    return make_float_term(p, d);
}

Term list_to_float_1(process* p, Term* args, QrtsCodePtr I)
{
    Sint len = qrts_list_length(args[0]);
    if (len < 0)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    char* buf = (char*)qrts_alloc(QRTS_ALC_T_TMP, (Uint)len + 1);
    Term result = intlist_to_buf(args[0], (byte*)buf, len) == len ? parse_float(p, buf, (Uint)len)
                                                                    : qrts_bif_fail(p, QRTS_FREASON_BADARG);
    qrts_free(QRTS_ALC_T_TMP, buf);
    return result;
}

Term binary_to_float_1(process* p, Term* args, QrtsCodePtr I)
{
    if (!is_bitstring(args[0]))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    byte* base;
    Uint offset, size;
    qrts_get_bitstring(args[0], &base, &offset, &size);
    if (size == 0 || size % 8)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    Uint len = size / 8;
    char* buf = (char*)qrts_alloc(QRTS_ALC_T_TMP, len + 1);
    qrts_copy_bits_fwd(base, offset, (byte*)buf, 0, size);
    Term result = parse_float(p, buf, len);
    qrts_free(QRTS_ALC_T_TMP, buf);
    return result;
}

// string:list_to_float/1: the float at the start of a character list, and
// the rest: {Float, Rest}, {error, no_float} or {error, not_a_list}. The scan
// takes an optional sign (a + is dropped), digits, '.' or ',', digits, and an
// exponent; an exponent letter or sign with no digit after it is left to the
// rest.
Term string_list_to_float_1(process* p, Term* args, QrtsCodePtr I)
{
    enum State { START, SIGNED, INTEGER, FRACTION, EXP_LETTER, EXP_SIGN, EXP_DIGITS };
    Term list = args[0];
    if (!is_list(list)) {
        Term* hp = qrts_halloc(p, 3, 0);
        return qrts_bld_tuple(&hp, nullptr, 2, am_error, is_nil(list) ? am_no_float : am_not_a_list);
    }

    Uint size = 128, used = 0;
    char* buf = (char*)qrts_alloc(QRTS_ALC_T_TMP, size);
    State state = START;
    Uint before_exp = 0;  // the text's length before the exponent letter
    Term exp_rest = NIL;  // the list from the exponent letter on
    Term rest = list;
    for (; is_list(rest); rest = CDR(list_val(rest))) {
        Term c = CAR(list_val(rest));
        Sint ch = is_small(c) ? signed_val(c) : -1;
        State next;
        if (ch >= '0' && ch <= '9') {
            next = state == START || state == SIGNED ? INTEGER : state >= EXP_LETTER ? EXP_DIGITS : state;
        } else if ((ch == '.' || ch == ',') && state == INTEGER) {
            next = FRACTION;
        } else if ((ch == 'e' || ch == 'E') && state == FRACTION) {
            before_exp = used;
            exp_rest = rest;
            next = EXP_LETTER;
        } else if ((ch == '+' || ch == '-') && (state == START || state == EXP_LETTER)) {
            next = state == START ? SIGNED : EXP_SIGN;
        } else {
            break;
        }
        state = next;
        if (ch == '+' && state == SIGNED)
            continue;
        if (used + 1 >= size) {
            size += 128;
            buf = (char*)qrts_realloc(QRTS_ALC_T_TMP, buf, size);
        }
        buf[used++] = (char)ch;
    }
    if (state == EXP_LETTER || state == EXP_SIGN) {
        used = before_exp;
        rest = exp_rest;
    }
    buf[used] = '\0';
    double d;
    bool ok = used > 0 && sys_chars_to_double(buf, &d) == 0;
    qrts_free(QRTS_ALC_T_TMP, buf);
    Term* hp = qrts_halloc(p, 3 + (ok ? FLOAT_SIZE_OBJECT : 0), 0);
    if (!ok)
        return qrts_bld_tuple(&hp, nullptr, 2, am_error, am_no_float);
    Term f = make_float(hp, d);
    hp += FLOAT_SIZE_OBJECT;
    return qrts_bld_tuple(&hp, nullptr, 2, f, rest);
}

// ---------------------------------------------------------------------------
// Funs

Term make_fun_3(process* p, Term* args, QrtsCodePtr I)
{
    Term arity = args[2];
    if (!is_atom(args[0]) || !is_atom(args[1]) || !is_small(arity) || signed_val(arity) < 0 ||
        signed_val(arity) > 255)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    return qrts_export_fun(qrts_export_get_or_make_stub(args[0], args[1], (Uint)signed_val(arity)));
}

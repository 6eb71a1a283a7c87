// The term functions of the NIF API: type tests, readers, builders, binaries,
// the external format and map iterators. Builders take their words through
// the environment's window; those that use the runtime's general term code
// flush the window before and take it up again after.
#include <cmath>
#include <cstdarg>
#include <cstring>

#include "drux/bits/qrts_binary.h"
#include "drux/bits/qrts_bits.h"
#include "drux/dist/qrts_ext.h"
#include "drux/nif/qrts_nif_env.h"
#include "drux/num/qrts_big.h"
#include "drux/proc/qrts_time_util.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_global_literals.h"
#include "drux/term/qrts_heap_factory.h"
#include "drux/term/qrts_iolist.h"
#include "drux/term/qrts_map.h"
#include "drux/term/qrts_ref.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_term_hash.h"
#include "drux/term/qrts_unique.h"
#include "drux/term/qrts_utf8.h"
#include "sys/posix/qrts_exit.h"

// Lets native code test, read and build terms, with each builder writing into an environment it is
// given. Readers return 1 and fill their out-parameters, or return 0 when the term has another
// type or does not fit; many builders hand bad input to qnif_make_badarg instead. Two handles
// carry state between calls. A binary handle owns its bytes exactly when ref_bin is set, which
// steers realloc, release and make_binary. A map iterator over a hash map owns a heap-allocated
// walk from create until destroy, while one over a flat map owns nothing.
static_assert(sizeof(QmbNifTerm) == sizeof(Term));

// ---------------------------------------------------------------------------
// Type tests

int qnif_is_atom(qnif_environment_t*, Term t) { return is_atom(t); }
int qnif_is_binary(qnif_environment_t*, Term t) { return qrts_is_binary(t); }
int qnif_is_empty_list(qnif_environment_t*, Term t) { return is_nil(t); }
// The empty list is an immediate and not a cons cell, so is_list alone would turn it down.
int qnif_is_list(qnif_environment_t*, Term t) { return is_list(t) || is_nil(t); }
int qnif_is_tuple(qnif_environment_t*, Term t) { return is_tuple(t); }
int qnif_is_map(qnif_environment_t*, Term t) { return is_map(t); }
int qnif_is_fun(qnif_environment_t*, Term t) { return is_any_fun(t); }
int qnif_is_pid(qnif_environment_t*, Term t) { return is_pid(t); }
int qnif_is_port(qnif_environment_t*, Term t) { return is_port(t); }
int qnif_is_ref(qnif_environment_t*, Term t) { return is_ref(t); }
int qnif_is_number(qnif_environment_t*, Term t) { return is_number(t); }
int qnif_is_identical(Term a, Term b) { return qrts_eq(a, b); }
int qnif_is_pid_undefined(const QmbNifPid* pid) { return pid->pid == am_undefined; }
void qnif_set_pid_undefined(QmbNifPid* pid) { pid->pid = am_undefined; }

// Sorts by primary tag first, then immediates by individual tests and boxed terms by the subtag of
// their header word. Different representations share one answer: small integers and bignums of
// both signs are INTEGER, local and external pids are PID, and the empty list is LIST although it
// is an immediate. BITSTRING says nothing about whole bytes, so a caller that needs a binary still
// has to ask qnif_is_binary.
QmbNifTermType qnif_term_type(qnif_environment_t*, Term t)
{
    switch (primary_tag(t)) {
    case TAG_PRIMARY_LIST:
        return QMB_NIF_TERM_TYPE_LIST;
    case TAG_PRIMARY_IMMED1:
        if (is_internal_pid(t))
            return QMB_NIF_TERM_TYPE_PID;
        if (is_internal_port(t))
            return QMB_NIF_TERM_TYPE_PORT;
        if (is_small(t))
            return QMB_NIF_TERM_TYPE_INTEGER;
        if (is_atom(t))
            return QMB_NIF_TERM_TYPE_ATOM;
        if (is_nil(t))
            return QMB_NIF_TERM_TYPE_LIST;
        break;
    case TAG_PRIMARY_BOXED:
        switch (boxed_subtag(t)) {
        case ARITYVAL_SUBTAG: return QMB_NIF_TERM_TYPE_TUPLE;
        case POS_BIG_SUBTAG:
        case NEG_BIG_SUBTAG: return QMB_NIF_TERM_TYPE_INTEGER;
        case REF_SUBTAG:
        case EXTERNAL_REF_SUBTAG: return QMB_NIF_TERM_TYPE_REFERENCE;
        case FUN_SUBTAG: return QMB_NIF_TERM_TYPE_FUN;
        case FLOAT_SUBTAG: return QMB_NIF_TERM_TYPE_FLOAT;
        case HEAP_BITS_SUBTAG:
        case SUB_BITS_SUBTAG: return QMB_NIF_TERM_TYPE_BITSTRING;
        case MAP_SUBTAG: return QMB_NIF_TERM_TYPE_MAP;
        case EXTERNAL_PID_SUBTAG: return QMB_NIF_TERM_TYPE_PID;
        case EXTERNAL_PORT_SUBTAG: return QMB_NIF_TERM_TYPE_PORT;
        // A BinRef sits on the heap to hold a reference to a Binary for other terms. It is boxed
        // like a term but is not a value in its own right, so meeting one here is an internal
        // error.
        case BIN_REF_SUBTAG: QRTS_INTERNAL_ERROR("Invalid term passed to qnif_term_type");
        }
        break;
    }
    // What is left has no type code: the term layer's assertion reports it.
    (void)tag_val_def(t);
    QRTS_INTERNAL_ERROR("Invalid term passed to qnif_term_type");
}

// ---------------------------------------------------------------------------
// Numbers

// A small integer or a one-digit bignum as a signed word: false when it does
// not fit.
static bool term_to_sint64(Term t, Sint64* out)
{
    if (is_small(t)) {
        *out = signed_val(t);
        return true;
    }
    if (!is_big(t) || big_arity(t) != 1)
        return false;
    // A bignum's digit is the magnitude and the sign is kept apart, so the two signs need
    // different limits.
    Uint64 d = big_digits(t)[0];
    if (!big_sign(t)) {
        if (d > (Uint64)INT64_MAX)
            return false;
        *out = (Sint64)d;
    } else {
        // The negative range reaches one further than the positive one: a magnitude of 2^63
        // passes, and 0 - d, worked out in unsigned arithmetic, becomes INT64_MIN. One more, 2^63
        // + 1, is refused.
        if (d > (Uint64)INT64_MAX + 1)
            return false;
        *out = (Sint64)(0 - d);
    }
    return true;
}

// The unsigned counterpart: a positive one-digit bignum fits whatever its digit, up to 2^64 - 1,
// so a sign test replaces the range test. As in term_to_sint64, out is left alone on failure.
static bool term_to_uint64(Term t, Uint64* out)
{
    if (is_small(t)) {
        if (signed_val(t) < 0)
            return false;
        *out = (Uint64)signed_val(t);
        return true;
    }
    if (!is_big(t) || big_arity(t) != 1 || big_sign(t))
        return false;
    *out = big_digits(t)[0];
    return true;
}

// Bignums are refused unread. A small integer holds every 32-bit value, which qnif_make_int and
// qnif_make_uint rely on too, so a bignum is out of range for an int anyway.
int qnif_get_int(qnif_environment_t*, Term t, int* ip)
{
    if (!is_small(t) || signed_val(t) < INT32_MIN || signed_val(t) > INT32_MAX)
        return 0;
    *ip = (int)signed_val(t);
    return 1;
}

int qnif_get_uint(qnif_environment_t*, Term t, unsigned* ip)
{
    if (!is_small(t) || signed_val(t) < 0 || signed_val(t) > (Sint)UINT32_MAX)
        return 0;
    *ip = (unsigned)signed_val(t);
    return 1;
}

// Unlike qnif_get_int this has to look at bignums, because a long has more bits than a small
// integer can carry.
int qnif_get_long(qnif_environment_t*, Term t, long* ip)
{
    Sint64 v;
    if (!term_to_sint64(t, &v))
        return 0;
    *ip = v;
    return 1;
}

int qnif_get_ulong(qnif_environment_t*, Term t, unsigned long* ip)
{
    Uint64 v;
    if (!term_to_uint64(t, &v))
        return 0;
    *ip = v;
    return 1;
}

// Integers are not converted: the term 1 gives 0 here and 1.0 succeeds.
int qnif_get_double(qnif_environment_t*, Term t, double* dp)
{
    if (!is_float(t))
        return 0;
    *dp = float_val(t);
    return 1;
}

Term qnif_make_int(qnif_environment_t*, int i) { return make_small(i); }
Term qnif_make_uint(qnif_environment_t*, unsigned i) { return make_small(i); }

// Values outside the small range take two heap words, the bignum header and one digit.
Term qnif_make_long(qnif_environment_t* env, long i)
{
    if (is_small_value(i))
        return make_small(i);
    Term* hp = qrts_nif_env_alloc(env, 2);
    return qrts_bld_sint64(&hp, nullptr, i);
}

// An unsigned value needs just the upper bound. The comparison is made in unsigned arithmetic, so
// that a value above INT64_MAX is not mistaken for a negative small.
Term qnif_make_ulong(qnif_environment_t* env, unsigned long i)
{
    if (i <= (Uint64)MAX_SMALL)
        return make_small((Sint)i);
    Term* hp = qrts_nif_env_alloc(env, 2);
    return qrts_bld_uint64(&hp, nullptr, i);
}

// Infinities and NaN are turned away before any heap is taken, so the float terms built here are
// finite.
Term qnif_make_double(qnif_environment_t* env, double d)
{
    if (!std::isfinite(d))
        return qnif_make_badarg(env);
    Term* hp = qrts_nif_env_alloc(env, FLOAT_SIZE_OBJECT);
    return make_float(hp, d);
}

// ---------------------------------------------------------------------------
// Atoms

static bool valid_encoding(int encoding) { return encoding == QMB_NIF_LATIN1 || encoding == QMB_NIF_UTF8; }

// Returns the bytes written with the closing zero, or 0 on failure; an atom that does not fit is
// refused, not cut short. The table holds the text as UTF-8, and latin1_chars is negative when
// some character has no Latin-1 form. For an atom of the single character é, len is 2 and
// latin1_chars is 1: UTF-8 needs a buffer of 3 and returns 3, Latin-1 needs 2 and returns 2.
int qnif_get_atom(qnif_environment_t*, Term atom, char* buf, unsigned size, int encoding)
{
    if (!is_atom(atom) || size == 0 || !valid_encoding(encoding))
        return 0;
    const AtomEntry* ae = atom_tab(atom_val(atom));
    const byte* text = qrts_atom_get_name(ae);
    if (encoding == QMB_NIF_UTF8) {
        if ((unsigned)ae->len >= size)
            return 0;
        memcpy(buf, text, ae->len);
        buf[ae->len] = 0;
        return ae->len + 1;
    }
    if (ae->latin1_chars < 0 || (unsigned)ae->latin1_chars >= size)
        return 0;
    // As many characters as bytes means that each character is one byte, hence ASCII, which reads
    // the same in both encodings and can be copied as it stands.
    if (ae->latin1_chars == ae->len)
        memcpy(buf, text, ae->len);
    else
        qrts_utf8_to_latin1((byte*)buf, text, ae->len);
    buf[ae->latin1_chars] = 0;
    return ae->latin1_chars + 1;
}

// The length leaves out the closing zero, so a buffer for qnif_get_atom needs one byte more.
int qnif_get_atom_length(qnif_environment_t*, Term atom, unsigned* len, int encoding)
{
    if (!is_atom(atom) || !valid_encoding(encoding))
        return 0;
    const AtomEntry* ae = atom_tab(atom_val(atom));
    if (encoding == QMB_NIF_UTF8) {
        *len = (unsigned)ae->len;
        return 1;
    }
    if (ae->latin1_chars < 0)
        return 0;
    *len = (unsigned)ae->latin1_chars;
    return 1;
}

// Everything other than UTF-8 maps to Latin-1, so callers must have turned down unknown encodings
// before they come here.
static QrtsAtomEncoding atom_encoding(int encoding)
{
    return encoding == QMB_NIF_UTF8 ? QRTS_ATOM_ENC_UTF8 : QRTS_ATOM_ENC_LATIN1;
}

Term qnif_make_atom(qnif_environment_t* env, const char* name) { return qnif_make_atom_len(env, name, strlen(name)); }

// The text is read as Latin-1 and need not end in a zero. When the atom table gives no atom, the
// result is whatever qnif_make_badarg returns, so the caller has no separate error code to test.
Term qnif_make_atom_len(qnif_environment_t* env, const char* name, size_t len)
{
    Term atom = qrts_atom_put((const byte*)name, (Sint)len, QRTS_ATOM_ENC_LATIN1, 0);
    return is_value(atom) ? atom : qnif_make_badarg(env);
}

int qnif_make_new_atom(qnif_environment_t* env, const char* name, Term* atom, int encoding)
{
    return qnif_make_new_atom_len(env, name, strlen(name), atom, encoding);
}

// Reports failure by returning 0 and leaves atom untouched, where qnif_make_atom_len goes to
// qnif_make_badarg.
int qnif_make_new_atom_len(qnif_environment_t*, const char* name, size_t len, Term* atom, int encoding)
{
    if (!valid_encoding(encoding))
        return 0;
    Term a = qrts_atom_put((const byte*)name, (Sint)len, atom_encoding(encoding), 0);
    if (is_non_value(a))
        return 0;
    *atom = a;
    return 1;
}

int qnif_make_existing_atom(qnif_environment_t* env, const char* name, Term* atom, int encoding)
{
    return qnif_make_existing_atom_len(env, name, strlen(name), atom, encoding);
}

// The length test rejects unknown encodings as well: anything but UTF-8 takes the second arm,
// which fails unless the encoding is Latin-1. That leaves atom_encoding with the two values it can
// map.
int qnif_make_existing_atom_len(qnif_environment_t*, const char* name, size_t len, Term* atom, int encoding)
{
    // The longest texts an atom can have: 255 characters of up to 4 bytes.
    if (encoding == QMB_NIF_UTF8 ? len > 1020 : (encoding != QMB_NIF_LATIN1 || len >= 256))
        return 0;
    return qrts_atom_get((const byte*)name, (Sint)len, atom, atom_encoding(encoding));
}

// ---------------------------------------------------------------------------
// Tuples and lists

int qnif_get_tuple(qnif_environment_t*, Term t, int* arity, const Term** array)
{
    if (!is_tuple(t))
        return 0;
    // Word 0 is the arity header and the elements follow it. The array handed out points into the
    // tuple itself, so it must not be written to and is good for no longer than the tuple is.
    Term* tp = tuple_val(t);
    *arity = (int)arityval(tp[0]);
    *array = tp + 1;
    return 1;
}

// The empty list returns 0 like any other non-cell, so a loop over cells stops there; the caller
// has to test the last tail for nil to tell a proper list from an improper one.
int qnif_get_list_cell(qnif_environment_t*, Term t, Term* head, Term* tail)
{
    if (!is_list(t))
        return 0;
    Term* cell = list_val(t);
    *head = CAR(cell);
    *tail = CDR(cell);
    return 1;
}

int qnif_get_list_length(qnif_environment_t*, Term t, unsigned* len)
{
    if (!is_list(t) && !is_nil(t))
        return 0;
    // A negative count means the list could not be measured, and one above UINT32_MAX would be cut
    // short by the cast, so both are refused.
    Sint n = qrts_list_length(t);
    if (n < 0 || (Uint)n > UINT32_MAX)
        return 0;
    *len = (unsigned)n;
    return 1;
}

// Takes one header word plus one word per element, so a three-element tuple uses four. Just the
// element words are copied: boxed elements and lists stay where they were built. The empty tuple
// is a shared literal and takes no heap.
Term qnif_make_tuple_from_array(qnif_environment_t* env, const Term arr[], unsigned count)
{
    if (count == 0)
        return QRTS_GLOBAL_LIT_EMPTY_TUPLE;
    Term* hp = qrts_nif_env_alloc(env, count + 1);
    hp[0] = make_arityval(count);
    memcpy(hp + 1, arr, count * sizeof(Term));
    return make_boxed(hp);
}

// Every variable argument is read as a Term and count is trusted to match them, so a plain int
// passed without a cast would be misread.
Term qnif_make_tuple(qnif_environment_t* env, unsigned count, ...)
{
    if (count == 0)
        return QRTS_GLOBAL_LIT_EMPTY_TUPLE;
    Term* hp = qrts_nif_env_alloc(env, count + 1);
    hp[0] = make_arityval(count);
    va_list ap;
    va_start(ap, count);
    for (unsigned i = 1; i <= count; i++)
        hp[i] = va_arg(ap, Term);
    va_end(ap);
    return make_boxed(hp);
}

Term qnif_make_list_cell(qnif_environment_t* env, Term head, Term tail)
{
    Term* hp = qrts_nif_env_alloc(env, 2);
    return CONS(hp, head, tail);
}

Term qnif_make_list_from_array(qnif_environment_t* env, const Term arr[], unsigned count)
{
    Term* hp = qrts_nif_env_alloc(env, 2 * (Uint)count);
    return qrts_bld_list(&hp, nullptr, count, arr);
}

// All cells come from one block and lie one after the other, each tail pointing two words on. For
// three elements that is six words, with tails to hp + 2, hp + 4 and then nil.
Term qnif_make_list(qnif_environment_t* env, unsigned count, ...)
{
    if (count == 0)
        return NIL;
    Term* hp = qrts_nif_env_alloc(env, 2 * (Uint)count);
    Term list = make_list(hp);
    va_list ap;
    va_start(ap, count);
    for (unsigned i = 0; i < count; i++, hp += 2) {
        hp[0] = va_arg(ap, Term);
        hp[1] = i + 1 < count ? make_list(hp + 2) : NIL;
    }
    va_end(ap);
    return list;
}

// Builds front to back, putting each head before the result so far: [1,2,3] gives [1], [2,1],
// [3,2,1]. The length is not known beforehand, so cells are taken one at a time. An improper tail
// is noticed when it is reached; cells built by then stay on the heap unused, and reversed is not
// set.
int qnif_make_reverse_list(qnif_environment_t* env, Term list, Term* reversed)
{
    Term result = NIL;
    for (Term t = list; !is_nil(t); t = CDR(list_val(t))) {
        if (!is_list(t))
            return 0;
        Term* hp = qrts_nif_env_alloc(env, 2);
        result = CONS(hp, CAR(list_val(t)), result);
    }
    *reversed = result;
    return 1;
}

// ---------------------------------------------------------------------------
// Strings

int qnif_get_string(qnif_environment_t*, Term list, char* buf, unsigned size, int encoding)
{
    if (size == 0)
        return 0;
    // The result is the length with its closing zero, minus size when the text was cut, or 0 for a
    // bad list. With size 4, "abc" returns 4; "abcd" fills the buffer, has its last byte replaced
    // by the zero and returns -4. The part behind a cut is not looked at, so a bad element there
    // goes unnoticed.
    if (encoding == QMB_NIF_LATIN1) {
        unsigned n = 0;
        Term t = list;
        for (; is_list(t); t = CDR(list_val(t))) {
            Term c = CAR(list_val(t));
            if (!is_small(c) || signed_val(c) < 0 || signed_val(c) > 255)
                break;
            buf[n++] = (char)signed_val(c);
            if (n == size) {
                buf[size - 1] = 0;
                return -(int)size;
            }
        }
        // A bad element breaks out of the loop with t still on its cell, so this one test for nil
        // catches it as well as an improper tail. The buffer then holds the characters before it.
        buf[n] = 0;
        return is_nil(t) ? (int)n + 1 : 0;
    }
    if (encoding != QMB_NIF_UTF8)
        return 0;
    buf[0] = 0;
    if (is_nil(list))
        return 1;
    if (!is_list(list))
        return 0;
    Uint written = 0;
    Term t = list;
    for (; is_list(t); t = CDR(list_val(t))) {
        Term c = CAR(list_val(t));
        // A length of 0 stands both for an element that is not a small integer and for a code with
        // no UTF-8 form.
        int len = is_small(c) ? qrts_utf8_char_length(signed_val(c)) : 0;
        if (len == 0) {
            buf[0] = 0;
            return 0;
        }
        // Keeps one byte for the closing zero and does not split a character, so the text may be
        // cut before the buffer is full. With size 4 and "ab€", two bytes are written, the
        // three-byte € would make five against a limit of three, and the result is -3, not -4.
        if (written + len > size - 1) {
            buf[written] = 0;
            return -(int)(written + 1);
        }
        written += qrts_utf8_encode((Uint32)signed_val(c), (byte*)buf + written);
    }
    if (!is_nil(t)) {
        buf[0] = 0;
        return 0;
    }
    buf[written] = 0;
    return (int)written + 1;
}

// Counts bytes in the chosen encoding without the closing zero, so qnif_get_string needs a buffer
// one larger. The sum is kept in a Uint and checked once at the end, before the narrowing cast.
int qnif_get_string_length(qnif_environment_t*, Term list, unsigned* len, int encoding)
{
    if (!valid_encoding(encoding))
        return 0;
    Uint n = 0;
    Term t = list;
    for (; is_list(t); t = CDR(list_val(t))) {
        Term c = CAR(list_val(t));
        if (!is_small(c))
            return 0;
        if (encoding == QMB_NIF_LATIN1) {
            if (signed_val(c) < 0 || signed_val(c) > 255)
                return 0;
            n++;
        } else {
            int l = qrts_utf8_char_length(signed_val(c));
            if (l == 0)
                return 0;
            n += l;
        }
    }
    if (!is_nil(t) || n > UINT32_MAX)
        return 0;
    *len = (unsigned)n;
    return 1;
}

Term qnif_make_string(qnif_environment_t* env, const char* string, int encoding)
{
    return qnif_make_string_len(env, string, strlen(string), encoding);
}

Term qnif_make_string_len(qnif_environment_t* env, const char* string, size_t len, int encoding)
{
    if (encoding == QMB_NIF_LATIN1) {
        Term* hp = qrts_nif_env_alloc(env, 2 * (Uint)len);
        return qrts_bld_string_n(&hp, nullptr, (const byte*)string, (Sint)len);
    }
    const byte* end;
    Uint chars;
    // The text is checked and its characters counted before any heap is taken, since a list cell
    // holds a character and not a byte: the two bytes of é need one cell, two words. An unknown
    // encoding is caught by the first test and is not analysed.
    if (encoding != QMB_NIF_UTF8 || qrts_analyze_utf8((const byte*)string, len, &end, &chars, nullptr) != 0)
        return qnif_make_badarg(env);
    Term* hp = qrts_nif_env_alloc(env, 2 * chars);
    Uint built, eaten;
    return qrts_make_list_from_utf8_buf(&hp, chars, (const byte*)string, len, &built, &eaten, NIL);
}

// ---------------------------------------------------------------------------
// Identifiers, references, unique integers, time

int qnif_get_local_pid(qnif_environment_t*, Term t, QmbNifPid* pid)
{
    // External pids are refused here although qnif_term_type calls them PID too, so a QmbNifPid
    // filled by this function names a process of this node.
    if (!is_internal_pid(t))
        return 0;
    pid->pid = t;
    return 1;
}

int qnif_get_local_port(qnif_environment_t*, Term t, QmbNifPort* port)
{
    if (!is_internal_port(t))
        return 0;
    port->port_id = t;
    return 1;
}

Term qnif_make_ref(qnif_environment_t* env)
{
    Term* hp = qrts_nif_env_alloc(env, REF_THING_SIZE);
    return qrts_make_ref_in_buffer(hp);
}

Term qnif_make_unique_integer(qnif_environment_t* env, int properties)
{
    int positive = (properties & QMB_NIF_UNIQUE_POSITIVE) != 0;
    if (properties & QMB_NIF_UNIQUE_MONOTONIC) {
        // The raw number is drawn first because the heap size depends on it. The same raw value
        // and positive flag must go to both the size and the build call, or the words taken would
        // not match the words written.
        Sint64 raw = qrts_raw_get_unique_monotonic_integer();
        Term* hp = qrts_nif_env_alloc(env, qrts_raw_unique_monotonic_integer_heap_size(raw, positive));
        return qrts_raw_make_unique_monotonic_integer_value(&hp, raw, positive);
    }
    Uint64 raw[QRTS_UNIQUE_RAW_WORDS];
    qrts_raw_get_unique_integer(raw);
    Term* hp = qrts_nif_env_alloc(env, qrts_raw_unique_integer_heap_size(raw, positive));
    return qrts_raw_make_unique_integer(&hp, raw, positive);
}

Term qnif_now_time(qnif_environment_t* env)
{
    Uint mega, sec, micro;
    get_now(&mega, &sec, &micro);
    Term* hp = qrts_nif_env_alloc(env, 4);
    return qrts_tuple3(hp, make_small(mega), make_small(sec), make_small(micro));
}

Term qnif_cpu_time(qnif_environment_t* env) { return qnif_make_badarg(env); }

Term qnif_make_copy(qnif_environment_t* dst_env, Term src_term)
{
    // An immediate is complete in its own word and belongs to no heap, so it is valid in any
    // environment.
    if (is_immed(src_term))
        return src_term;
    Uint sz = size_object(src_term);
    // The window keeps its own idea of the heap top, so it must be given back before qrts_halloc
    // works on the process heap directly. Otherwise the copy could land on words already handed
    // out through the window.
    qrts_nif_env_flush(dst_env);
    Term* hp = qrts_halloc(dst_env->proc, sz, 0);
    Term copy = copy_struct(src_term, sz, &hp, &dst_env->proc->off_heap);
    qrts_nif_env_recache(dst_env);
    return copy;
}

// ---------------------------------------------------------------------------
// Order and hashing

int qnif_compare(Term lhs, Term rhs)
{
    Sint c;
    if (is_atom(lhs) && is_atom(rhs))
        c = lhs == rhs ? 0 : qrts_cmp_atoms(lhs, rhs);
    else if (is_float(lhs) && is_float(rhs))
        c = float_val(lhs) < float_val(rhs) ? -1 : float_val(lhs) > float_val(rhs) ? 1 : 0;
    else
        c = qrts_cmp(lhs, rhs);
    // Brings the result down to -1, 0 or 1. A Sint is wider than an int, so returning c as it is
    // could change its sign or turn a large difference into 0.
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// The salt matters just for the internal hash. The phash2 value is cut to its low 27 bits, giving
// 0 to 134217727. An unknown type gives 0, which a caller cannot tell from a real hash of 0.
uint64_t qnif_hash(int type, Term term, uint64_t salt)
{
    switch (type) {
    case QMB_NIF_INTERNAL_HASH: return qrts_internal_salted_hash(term, salt);
    case QMB_NIF_PHASH2: return make_hash2(term) & ((1u << 27) - 1);
    default: return 0;
    }
}

// ---------------------------------------------------------------------------
// Maps

int qnif_get_map_size(qnif_environment_t*, Term map, size_t* size)
{
    if (!is_map(map))
        return 0;
    *size = (size_t)qrts_map_size(map);
    return 1;
}

int qnif_get_map_value(qnif_environment_t*, Term map, Term key, Term* value)
{
    if (!is_map(map))
        return 0;
    const Term* v = qrts_maps_get(key, map);
    if (!v)
        return 0;
    *value = *v;
    return 1;
}

// An empty map is a flat map with no value slots, so the head alone is enough, and its key tuple
// is the shared empty tuple.
Term qnif_make_new_map(qnif_environment_t* env)
{
    Term* hp = qrts_nif_env_alloc(env, FLATMAP_HEAD_SIZE);
    Flatmap* mp = (Flatmap*)hp;
    mp->thing_word = MAP_HEADER_FLATMAP;
    mp->size = 0;
    mp->keys = QRTS_GLOBAL_LIT_EMPTY_TUPLE;
    return make_boxed(hp);
}

int qnif_make_map_put(qnif_environment_t* env, Term map_in, Term key, Term value, Term* map_out)
{
    if (!is_map(map_in))
        return 0;
    qrts_nif_env_flush(env);
    *map_out = qrts_maps_put(env->proc, key, value, map_in);
    qrts_nif_env_recache(env);
    return 1;
}

// Succeeds just when the key is already in the map; qnif_make_map_put is the one that adds. The
// new map goes through a local so that map_out stays as it was when the key is missing.
int qnif_make_map_update(qnif_environment_t* env, Term map_in, Term key, Term value, Term* map_out)
{
    if (!is_map(map_in))
        return 0;
    qrts_nif_env_flush(env);
    Term result;
    int found = qrts_maps_update(env->proc, key, value, map_in, &result);
    qrts_nif_env_recache(env);
    if (found)
        *map_out = result;
    return found;
}

int qnif_make_map_remove(qnif_environment_t* env, Term map_in, Term key, Term* map_out)
{
    if (!is_map(map_in))
        return 0;
    qrts_nif_env_flush(env);
    Term result;
    (void)qrts_maps_take(env->proc, key, map_in, &result, nullptr);
    qrts_nif_env_recache(env);
    *map_out = result;
    return 1;
}

int qnif_make_map_from_arrays(qnif_environment_t* env, const Term keys[], const Term values[], size_t count,
                              Term* map_out)
{
    qrts_nif_env_flush(env);
    QrtsHeapFactory factory;
    qrts_factory_proc_init(&factory, env->proc);
    Term map;
    if (count <= MAP_SMALL_MAP_LIMIT) {
        map = qrts_map_from_ks_and_vs(&factory, keys, values, count);
    } else {
        // The leaves are laid out where the map lives, so that a repeated
        // key is refused rather than merged.
        Term* pairs = qrts_reserve_heap(&factory, 2 * count);
        for (size_t i = 0; i < count; i++) {
            pairs[2 * i] = keys[i];
            pairs[2 * i + 1] = values[i];
        }
        // Claims the reserved words by hand, since the pairs were written without moving the
        // factory's pointer; the map builder then allocates behind them.
        factory.hp += 2 * count;
        map = qrts_hashmap_from_array(&factory, pairs, count, 1);
    }
    // A repeated key leaves no map, and undo gives back what the factory took. Undo or close has
    // to run before the window is taken up again, so that it starts from the heap top the factory
    // settled on.
    if (is_non_value(map))
        qrts_factory_undo(&factory);
    else
        qrts_factory_close(&factory);
    qrts_nif_env_recache(env);
    if (is_non_value(map))
        return 0;
    *map_out = map;
    return 1;
}

// A hash map's walk: the work stack of the trie walk with its first 16
// entries inline, and the direction it was started in.
struct QrtsNifMapWalk {
    WStack stack;
    int reverse;
    // The stack may point into this array, so a walk must stay at the address where it was set up.
    // That is why it is allocated on its own and not kept inside the iterator, which the caller
    // may copy.
    Term inline_stack[WSTACK_DEFAULT_SIZE];
};

// The map's layout decides what pos holds. For a flat map the two slots point at the current key
// and value; for a hash map pos[0] is the walk and pos[1] the current leaf.
static bool iter_is_flat(const QmbNifMapIterator* it) { return is_boxed_with(it->map, MAP_SUBTAG) && is_flatmap(it->map); }

// Positions a flat map's iterator on entry idx (1..size) or off both ends.
static void flat_place(QmbNifMapIterator* it)
{
    Flatmap* mp = (Flatmap*)flatmap_val(it->map);
    // Entries count from 1 and the arrays from 0, so entry 1 is at offset 0. Keys and values are
    // separate arrays with matching positions.
    if (it->idx >= 1 && it->idx <= it->size) {
        it->pos[0] = flatmap_get_keys(mp) + it->idx - 1;
        it->pos[1] = flatmap_get_values(mp) + it->idx - 1;
    } else {
        it->pos[0] = it->pos[1] = nullptr;
    }
}

// Restarts a hash map's walk in a direction and moves it to entry idx.
static void hash_seek(QmbNifMapIterator* it, int reverse)
{
    QrtsNifMapWalk* w = (QrtsNifMapWalk*)it->pos[0];
    // The old stack may have outgrown its inline entries, so it is released before being
    // overwritten.
    qstack_destroy(&w->stack);
    w->stack = qstack_on(w->inline_stack, QRTS_ALC_T_NIF_INTERNAL);
    w->reverse = reverse;
    hashmap_iterator_init(&w->stack, it->map, reverse);
    const Term* leaf = nullptr;
    // Counts the steps from the end where the walk starts. In a map of 20, entry 18 is 18 steps
    // forward but 20 + 1 - 18 = 3 steps in reverse. The cost grows with that distance, so changing
    // direction in a large map is not cheap.
    size_t steps = reverse ? it->size + 1 - it->idx : it->idx;
    for (size_t i = 0; i < steps; i++)
        leaf = reverse ? hashmap_iterator_prev(&w->stack) : hashmap_iterator_next(&w->stack);
    it->pos[1] = (void*)leaf;
}

int qnif_map_iterator_create(qnif_environment_t*, Term map, QmbNifMapIterator* it, int entry)
{
    if (!is_map(map) || (entry != QMB_NIF_MAP_ITERATOR_FIRST && entry != QMB_NIF_MAP_ITERATOR_LAST))
        return 0;
    it->map = map;
    it->size = (size_t)qrts_map_size(map);
    // Positions run from 0, before the first entry, to size + 1, behind the last. In an empty map
    // FIRST gives 1 and LAST gives 0, both of them off the ends.
    it->idx = entry == QMB_NIF_MAP_ITERATOR_FIRST ? 1 : it->size;
    if (iter_is_flat(it)) {
        flat_place(it);
        return 1;
    }
    QrtsNifMapWalk* w = (QrtsNifMapWalk*)qrts_alloc(QRTS_ALC_T_NIF_INTERNAL, sizeof(QrtsNifMapWalk));
    // The stack has to be set up before hash_seek, which begins by destroying the one it finds.
    w->stack = qstack_on(w->inline_stack, QRTS_ALC_T_NIF_INTERNAL);
    it->pos[0] = w;
    hash_seek(it, entry == QMB_NIF_MAP_ITERATOR_LAST);
    return 1;
}

// Call it once for each iterator that was created: the walk of a hash map is freed nowhere else.
// Copies of an iterator share one walk, so just one of them may be destroyed.
void qnif_map_iterator_destroy(qnif_environment_t*, QmbNifMapIterator* it)
{
    if (iter_is_flat(it))
        return;
    QrtsNifMapWalk* w = (QrtsNifMapWalk*)it->pos[0];
    qstack_destroy(&w->stack);
    qrts_free(QRTS_ALC_T_NIF_INTERNAL, w);
    it->pos[0] = it->pos[1] = nullptr;
}

int qnif_map_iterator_is_head(qnif_environment_t*, QmbNifMapIterator* it) { return it->idx == 0; }
// The second test is for an empty map opened at LAST, whose position 0 counts as head and tail
// alike.
int qnif_map_iterator_is_tail(qnif_environment_t*, QmbNifMapIterator* it) { return it->idx == it->size + 1 || (it->size == 0 && it->idx == 0); }

// Moves one entry forward (step 1) or backward (-1); 1 when on an entry.
static int iterator_step(QmbNifMapIterator* it, int step)
{
    // A step outwards from either end is refused without moving, which keeps idx within 0 to size
    // + 1. Stepping onto an end position does move but also returns 0.
    if (step > 0 ? it->idx > it->size : it->idx == 0)
        return 0;
    it->idx += step;
    if (iter_is_flat(it)) {
        flat_place(it);
    } else {
        QrtsNifMapWalk* w = (QrtsNifMapWalk*)it->pos[0];
        int reverse = step < 0;
        // The trie walk can go on just in the direction it was started in, so a turn needs a fresh
        // one, as does coming back in from beyond an end. At entry 5 of 20 going forward, a step
        // back sets idx to 4 and seeks 17 steps in reverse.
        if (w->reverse != reverse || (!reverse && it->idx == 1) || (reverse && it->idx == it->size))
            hash_seek(it, reverse);
        else
            it->pos[1] = (void*)(reverse ? hashmap_iterator_prev(&w->stack) : hashmap_iterator_next(&w->stack));
    }
    return it->idx >= 1 && it->idx <= it->size;
}

int qnif_map_iterator_next(qnif_environment_t*, QmbNifMapIterator* it) { return iterator_step(it, 1); }
int qnif_map_iterator_prev(qnif_environment_t*, QmbNifMapIterator* it) { return iterator_step(it, -1); }

int qnif_map_iterator_get_pair(qnif_environment_t*, QmbNifMapIterator* it, Term* key, Term* value)
{
    // This test must come before pos is used, because the slots of a flat map are null off the
    // ends.
    if (it->idx < 1 || it->idx > it->size)
        return 0;
    if (iter_is_flat(it)) {
        *key = *(Term*)it->pos[0];
        *value = *(Term*)it->pos[1];
    } else {
        // A leaf is a pair of words, the key followed by its value.
        const Term* leaf = (const Term*)it->pos[1];
        *key = leaf[0];
        *value = leaf[1];
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Binaries

int qnif_inspect_binary(qnif_environment_t* env, Term t, QmbNifBinary* bin)
{
    if (!qrts_is_binary(t))
        return 0;
    Term* obj = boxed_val(t);
    // A sub-bitstring may look into a writable binary. It is pinned before qrts_get_bitstring
    // reads the base address, because that address is handed to the caller and has to stay good.
    if (header_subtag(obj[0]) == SUB_BITS_SUBTAG) {
        SubBits* sb = (SubBits*)obj;
        Term orig = sb->orig;
        if (is_boxed(orig) && header_subtag(*ptr_val(orig)) == BIN_REF_SUBTAG)
            qrts_pin_writable_binary(sb, (BinRef*)ptr_val(orig));
    }
    byte* base;
    Uint offset, size;
    qrts_get_bitstring(t, &base, &offset, &size);
    bin->size = size / 8;
    // A null ref_bin marks the bytes as borrowed: qnif_release_binary then does nothing, while
    // qnif_realloc_binary and qnif_make_binary copy them.
    bin->ref_bin = nullptr;
    // Bytes that start on a byte boundary are handed out in place: offset 16 gives base + 2. With
    // offset 12 no pointer can reach them, so they are shifted into temporary memory of the
    // environment.
    if (offset % 8 == 0) {
        bin->data = base + offset / 8;
    } else {
        byte* copy = (byte*)qrts_nif_env_tmp_alloc(env, bin->size);
        qrts_copy_bits_fwd(base, offset, copy, 0, size);
        bin->data = copy;
    }
    return 1;
}

int qnif_inspect_iolist_as_binary(qnif_environment_t* env, Term t, QmbNifBinary* bin)
{
    if (is_bitstring(t))
        return qnif_inspect_binary(env, t, bin);
    // Gives the empty list a real address, so that data is not null even when size is 0.
    static byte empty;
    if (is_nil(t)) {
        bin->size = 0;
        bin->data = &empty;
        bin->ref_bin = nullptr;
        return 1;
    }
    Uint size;
    if (qrts_iolist_size(t, &size) != 0)
        return 0;
    // A nested list such as [[]] has size 0 and still gets one byte, again for a usable address.
    // The size pass has already accepted the whole list, which is why the result of the copy is
    // ignored.
    byte* data = (byte*)qrts_nif_env_tmp_alloc(env, size ? size : 1);
    (void)qrts_iolist_to_buf(t, data, (Sint)size);
    bin->size = size;
    bin->data = data;
    bin->ref_bin = nullptr;
    return 1;
}

int qnif_alloc_binary(size_t size, QmbNifBinary* bin)
{
    if (size >= QRTS_BIN_MAX_SIZE)
        return 0;
    Binary* b = (Binary*)qrts_try_alloc(QRTS_ALC_T_DRV_BINARY, QRTS_BINARY_HEAD_SIZE + size);
    if (!b)
        return 0;
    // The flag records which allocator type the block came from; qnif_realloc_binary reads it to
    // resize with the same type.
    b->flags = QRTS_BIN_DRIVER;
    b->apparent_size = size;
    // This one reference belongs to the handle. No other thread can know the block yet, so a
    // relaxed store is enough.
    b->refc.store(1, std::memory_order_relaxed);
    b->orig_size = size;
    bin->size = size;
    bin->data = b->orig_bytes;
    bin->ref_bin = b;
    return 1;
}

int qnif_realloc_binary(QmbNifBinary* bin, size_t size)
{
    if (size >= QRTS_BIN_MAX_SIZE)
        return 0;
    // An owned block is resized itself and may move, so the handle must hold its sole reference,
    // and earlier copies of bin->data are stale afterwards. If the resize fails, the handle is
    // left as it was.
    if (Binary* b = (Binary*)bin->ref_bin) {
        QrtsAlcType type = (b->flags & QRTS_BIN_DRIVER) ? QRTS_ALC_T_DRV_BINARY : QRTS_ALC_T_BINARY;
        Binary* nb = (Binary*)qrts_try_realloc(type, b, QRTS_BINARY_HEAD_SIZE + size);
        if (!nb)
            return 0;
        nb->orig_size = size;
        nb->apparent_size = size;
        bin->ref_bin = nb;
        bin->size = size;
        bin->data = nb->orig_bytes;
        return 1;
    }
    QmbNifBinary fresh;
    if (!qnif_alloc_binary(size, &fresh))
        return 0;
    // Borrowed bytes cannot be resized, so they move to a block the handle owns. The shorter
    // length is copied: growing from 4 to 10 bytes copies 4 and leaves the other 6 unset.
    memcpy(fresh.data, bin->data, bin->size < size ? bin->size : size);
    *bin = fresh;
    return 1;
}

// Gives up the handle's reference but does not clear the fields, so an owned handle must not be
// released a second time.
void qnif_release_binary(QmbNifBinary* bin)
{
    if (bin->ref_bin)
        qrts_bin_release((Binary*)bin->ref_bin);
}

// Borrowed bytes are copied into a new term and the handle stays as it is. For an owned block the
// handle's reference passes to the environment's off-heap list, whether the term points at the
// block or holds a copy, so bin->data remains readable for a while after the call.
Term qnif_make_binary(qnif_environment_t* env, QmbNifBinary* bin)
{
    Binary* b = (Binary*)bin->ref_bin;
    process* p = env->proc;
    if (!b) {
        qrts_nif_env_flush(env);
        Term t = qrts_new_binary_from_data(p, bin->size, bin->data);
        qrts_nif_env_recache(env);
        return t;
    }
    Term t;
    if (bin->size > QRTS_HEAP_BITS_LIMIT_BYTES) {
        Term* hp = qrts_nif_env_alloc(env, QRTS_REFC_BITS_SIZE);
        t = qrts_wrap_refc_bitstring(&p->off_heap.first, &p->off_heap.overhead, &hp, b, bin->data, 0, bin->size * 8);
    } else {
        // The bytes are copied; a BinRef just before the copy keeps the
        // handle's reference until the next collection releases it.
        Uint bits = bin->size * 8;
        Term* hp = qrts_nif_env_alloc(env, BIN_REF_SIZE + heap_bits_size(bits));
        BinRef* br = (BinRef*)hp;
        br->thing_word = HEADER_BIN_REF;
        br->val = b;
        qrts_offheap_link(&p->off_heap, hp);
        // Counts the block in words towards the off-heap load, as the heap object alone does not
        // show how much memory it keeps: a block of 80 bytes adds 10 with 8-byte words.
        p->off_heap.overhead += b->orig_size / sizeof(Uint);
        t = make_boxed((Term*)qrts_heap_bits_copy(hp + BIN_REF_SIZE, bin->data, 0, bits));
    }
    // The reference now belongs to the environment. Clearing the field turns a later
    // qnif_release_binary into a no-op; otherwise the reference would be dropped twice.
    bin->ref_bin = nullptr;
    return t;
}

// The returned bytes are the term's own storage, for the caller to fill in before the term is
// passed on.
unsigned char* qnif_make_new_binary(qnif_environment_t* env, size_t size, Term* termp)
{
    byte* data;
    qrts_nif_env_flush(env);
    *termp = qrts_new_binary(env->proc, size, &data);
    qrts_nif_env_recache(env);
    return data;
}

// Position and size are in bytes, and the caller must keep pos + size within bin_term. The new
// term refers to the original behind bin_term and not to bin_term itself, so slices of slices do
// not form chains. If bin_term starts at bit 16 and pos is 3, the slice starts at bit 16 + 24 =
// 40.
Term qnif_make_sub_binary(qnif_environment_t* env, Term bin_term, size_t pos, size_t size)
{
    byte* base;
    Uint offset, bits;
    qrts_get_bitstring(bin_term, &base, &offset, &bits);
    Term orig = qrts_bitstring_orig(bin_term);
    Term* hp = qrts_nif_env_alloc(env, qrts_sub_bitstring_words(size * 8));
    return qrts_build_sub_bitstring(&hp, primary_tag(orig), ptr_val(orig), base, offset + pos * 8, size * 8);
}

// ---------------------------------------------------------------------------
// The external format

int qnif_term_to_binary(qnif_environment_t*, Term term, QmbNifBinary* bin)
{
    Uint size;
    int res = qrts_encode_ext_size(term, &size);
    if (res == QRTS_EXT_SIZE_YIELD)
        QRTS_INTERNAL_ERROR("Unexpected yield");
    // The size is checked before anything is allocated, and bin is filled in just when the
    // allocation succeeds.
    if (res != QRTS_EXT_SIZE_OK || size >= QRTS_BIN_MAX_SIZE || !qnif_alloc_binary(size, bin))
        return 0;
    byte* end = bin->data;
    qrts_encode_ext(term, &end);
    size_t used = (size_t)(end - bin->data);
    // The computed size may be more than the encoder uses, so the surplus is trimmed. If 90 of 100
    // bytes were used and the shrink fails, the larger block is kept and just the reported size
    // drops to 90, so the call still succeeds.
    if (used < size && !qnif_realloc_binary(bin, used))
        bin->size = used;
    return 1;
}

// Returns how many bytes were read, which may be fewer than size when other data follows the term,
// or 0 on failure with term left unset.
size_t qnif_binary_to_term(qnif_environment_t* env, const unsigned char* data, size_t size, Term* term,
                           unsigned opts)
{
    if (opts != 0 && opts != QMB_NIF_BIN2TERM_SAFE)
        return 0;
    Uint32 flags = opts ? QRTS_EXT_DEC_SAFE : 0;
    Sint words = qrts_decode_ext_size(data, size);
    if (words < 0)
        return 0;
    const byte* ext = data;
    QrtsHeapFactory factory;
    Term t;
    // No words means the term needs no heap, so a dummy factory will do and the environment's
    // window is left in place.
    if (words == 0) {
        qrts_factory_dummy_init(&factory);
        t = qrts_decode_ext(&factory, &ext, flags);
    } else {
        qrts_nif_env_flush(env);
        qrts_factory_proc_init(&factory, env->proc);
        (void)qrts_reserve_heap(&factory, (Uint)words);
        t = qrts_decode_ext(&factory, &ext, flags);
        if (is_value(t))
            qrts_factory_close(&factory);
        // Runs for a failed decode too, since the window was given back before decoding and later
        // builders need it again.
        qrts_nif_env_recache(env);
    }
    if (is_non_value(t))
        return 0;
    *term = t;
    return (size_t)(ext - data);
}

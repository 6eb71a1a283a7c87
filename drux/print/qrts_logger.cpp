// Logger messages and the logger and temporary text buffers.
#include "drux/print/qrts_logger.h"

#include <cstring>

#include "drux/mem/qrts_alloc.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_term_offheap.h"
#include "drux/term/qrts_utils.h"
#include "sys/posix/qrts_os_clocks.h"

// ---------------------------------------------------------------------------
// Text buffers

#define QRTS_LOGGER_DSBUF_INIT_SIZE 256
// Must stay a power of two, because the rounding in logger_dsbuf_grow_as masks with STEP - 1.
#define QRTS_LOGGER_DSBUF_STEP 256

// Makes room for need more bytes: as it is when they fit, else grown by the
// shortfall plus at least a step, in whole steps.
static DsBuf* logger_dsbuf_grow_as(QrtsAlcType type, DsBuf* ds, size_t need)
{
    // Relies on str_len never exceeding size; the subtraction is unsigned and would wrap to a huge
    // free count.
    size_t free = ds->size - ds->str_len;
    if (free >= need)
        return ds;
    // With size 256, str_len 250 and need 10, 6 bytes are free and 4 are short: (4 + 511) & ~255
    // is 512, so the new size is 768. The spare step keeps a run of small appends from
    // reallocating each time.
    size_t size = ds->size + ((need - free + 2 * QRTS_LOGGER_DSBUF_STEP - 1) & ~(size_t)(QRTS_LOGGER_DSBUF_STEP - 1));
    // The text may move here, so a pointer into ds->str taken before a grow must not be used after
    // it.
    ds->str = (char*)qrts_realloc(type, ds->str, size);
    ds->size = size;
    return ds;
}

// The grow callback gets only the buffer and the need, so each memory type has its own function
// that supplies the type.
static DsBuf* logger_dsbuf_grow(DsBuf* ds, size_t need)
{
    return logger_dsbuf_grow_as(QRTS_ALC_T_LOGGER_DSBUF, ds, need);
}

static DsBuf* tmp_dsbuf_grow(DsBuf* ds, size_t need) { return logger_dsbuf_grow_as(QRTS_ALC_T_TMP_DSBUF, ds, need); }

// The grow function must reallocate with the same type that is given here, and size must be at
// least 1 for the terminating NUL.
static DsBuf* dsbuf_create(QrtsAlcType type, size_t size, DsBuf* (*grow)(DsBuf*, size_t))
{
    DsBuf* ds = (DsBuf*)qrts_alloc(type, sizeof(DsBuf));
    ds->str = (char*)qrts_alloc(type, size);
    ds->str[0] = '\0';
    ds->str_len = 0;
    ds->size = size;
    ds->grow = grow;
    return ds;
}

// The type must be the one the buffer was created with, since both the text and the DsBuf were
// allocated under it.
static void dsbuf_destroy(QrtsAlcType type, DsBuf* ds)
{
    if (ds->str)
        qrts_free(type, ds->str);
    qrts_free(type, ds);
}

DsBuf* qrts_create_logger_dsbuf(void)
{
    return dsbuf_create(QRTS_ALC_T_LOGGER_DSBUF, QRTS_LOGGER_DSBUF_INIT_SIZE, logger_dsbuf_grow);
}

DsBuf* qrts_create_tmp_dsbuf(Uint size)
{
    return dsbuf_create(QRTS_ALC_T_TMP_DSBUF, size ? size : QRTS_LOGGER_DSBUF_INIT_SIZE, tmp_dsbuf_grow);
}

void qrts_destroy_tmp_dsbuf(DsBuf* ds) { dsbuf_destroy(QRTS_ALC_T_TMP_DSBUF, ds); }

// ---------------------------------------------------------------------------
// The message

#define QRTS_LOGGER_META_MAX_KEYS 4

// The words of a flatmap of n keys with its keys tuple.
static Uint logger_flatmap_words(Uint n) { return FLATMAP_HEAD_SIZE + n + 1 + n; }

// A flatmap of n atom keys, ordered as maps order atoms (by index), at *hpp.
static Term logger_build_flatmap(Term** hpp, Uint n, const Term* keys_in, const Term* values_in)
{
    // The local arrays bound n to QRTS_LOGGER_META_MAX_KEYS; a further metadata key needs a larger
    // limit.
    Term keys[QRTS_LOGGER_META_MAX_KEYS], values[QRTS_LOGGER_META_MAX_KEYS];
    // Insertion sort that moves each value along with its key: atom indexes 40, 12 come out as 12,
    // 40 with their values swapped too. Duplicate keys are not merged, so callers pass distinct
    // ones.
    for (Uint i = 0; i < n; i++) {
        Uint j = i;
        for (; j > 0 && atom_val(keys[j - 1]) > atom_val(keys_in[i]); j--) {
            keys[j] = keys[j - 1];
            values[j] = values[j - 1];
        }
        keys[j] = keys_in[i];
        values[j] = values_in[i];
    }
    Term* hp = *hpp;
    // The keys tuple takes the first n + 1 words and the map follows it directly, which together
    // is what logger_flatmap_words counts.
    Term key_tuple = qrts_bld_tuplev(&hp, nullptr, n, keys);
    Flatmap* mp = (Flatmap*)hp;
    mp->thing_word = MAP_HEADER_FLATMAP;
    mp->size = n;
    mp->keys = key_tuple;
    memcpy(mp->values, values, n * sizeof(Term));
    *hpp = hp + FLATMAP_HEAD_SIZE + n;
    return make_boxed((Term*)mp);
}

// Any level other than warning and info is tagged as error.
static Term logger_tag(Term level)
{
    if (level == am_warning)
        return am_warning_msg;
    if (level == am_info)
        return am_info_msg;
    return am_error;
}

// Works in two passes: it first counts the exact words of every part, then builds them in one
// fragment of that size. A change to what is built needs the same change in the count.
Term qrts_logger_message(Term level, Term gl, Term sender, const byte* text, Uint len, Term args,
                         HeapFragment** fragment)
{
    static const byte format[] = {'~', 's', '~', 'n'};
    Uint gl_words = is_immed(gl) ? 0 : size_object_x(gl, nullptr);
    // Without args, 2 words are for the cell of [Text] and 2 for each of the 4 characters of the
    // format, 10 in all. With args the text itself is the format, so only the copy counts.
    Uint args_words = is_value(args) ? size_object_x(args, nullptr) : 2 + 2 * sizeof format;
    Sint64 time = qrts_os_system_time() / 1000;
    Uint time_words = 0;
    // A sizing call: with no heap pointer it only adds the words the number needs, none if it fits
    // in a small.
    qrts_bld_sint64(nullptr, &time_words, time);

    // Slots 0 and 1 of values are filled last, once their terms are built; keys and values pair up
    // by index until logger_build_flatmap sorts them.
    Term keys[QRTS_LOGGER_META_MAX_KEYS] = {am_error_logger, am_time};
    Term values[QRTS_LOGGER_META_MAX_KEYS];
    Uint nkeys = 2;
    if (is_not_nil(gl))
        keys[nkeys++] = am_atom_put("gl", 2);
    if (is_not_nil(sender))
        keys[nkeys++] = am_pid;

    // The text needs 2 words a byte, and the final 6 are the message tuple, a header and five
    // elements. For 5 bytes of text, no args, an immediate gl, a sender and a small time this is
    // 10 + 10 + 5 + 9 + 6 = 40 words plus two map heads.
    Uint words = 2 * len + args_words + gl_words + time_words + logger_flatmap_words(2) +
                 logger_flatmap_words(nkeys) + 6;
    HeapFragment* hf = new_message_buffer(words);
    Term* hp = hf->mem;

    // Must test gl and sender in the same order as the keys above, or values end up under the
    // wrong keys.
    Uint nvalues = 2;
    if (is_not_nil(gl))
        values[nvalues++] = gl_words ? copy_struct_x(gl, gl_words, &hp, &hf->off_heap, nullptr, nullptr) : gl;
    // Stored as it is, with no words counted for it, so the sender has to be an immediate term.
    if (is_not_nil(sender))
        values[nvalues++] = sender;

    Term text_list = buf_to_intlist(&hp, text, len, NIL);
    Term format_term, args_term;
    if (is_value(args)) {
        format_term = text_list;
        args_term = copy_struct_x(args, args_words, &hp, &hf->off_heap, nullptr, nullptr);
    } else {
        args_term = CONS(hp, text_list, NIL);
        hp += 2;
        format_term = buf_to_intlist(&hp, format, sizeof format, NIL);
    }

    values[1] = qrts_bld_sint64(&hp, nullptr, time);
    const Term inner_keys[] = {am_emulator, am_tag};
    const Term inner_values[] = {am_true, logger_tag(level)};
    // The inner map is built before the metadata map that refers to it.
    values[0] = logger_build_flatmap(&hp, 2, inner_keys, inner_values);
    Term meta = logger_build_flatmap(&hp, nkeys, keys, values);
    Term msg = qrts_bld_tuple(&hp, nullptr, 5, am_log, level, format_term, args_term, meta);
    QRTS_ASSERT(hp == hf->mem + words);
    *fragment = hf;
    return msg;
}

// ---------------------------------------------------------------------------
// Sending

Term qrts_error_logger_warnings QRTS_LOW_WRITE = am_warning;
Term (*qrts_logger_sender_hook)(void) QRTS_LOW_WRITE;
// Called without a null check, like the sender hook, so both must be set before the first report.
int (*qrts_logger_queue_hook)(Term from, Term msg, HeapFragment* bp) QRTS_LOW_WRITE;

static int logger_send(Term level, Term gl, const byte* text, Uint len, Term args)
{
    // Asked on the calling thread, because the answer depends on what that thread is running.
    Term sender = qrts_logger_sender_hook();
    HeapFragment* hf;
    Term msg = qrts_logger_message(level, gl, sender, text, len, args, &hf);
    return qrts_logger_queue_hook(sender, msg, hf);
}

static int logger_send_dsbuf(Term level, Term gl, DsBuf* ds, Term args)
{
    // The message holds its own copy of the text, so the buffer can be freed right after sending.
    // The buffer must be a logger one, not a temporary one, as the memory type is fixed.
    logger_send(level, gl, (const byte*)ds->str, ds->str_len, args);
    dsbuf_destroy(QRTS_ALC_T_LOGGER_DSBUF, ds);
    return 0;
}

static int logger_send_str(Term level, Term gl, const char* text)
{
    return logger_send(level, gl, (const byte*)text, strlen(text), THE_NON_VALUE);
}

int qrts_send_error_to_logger(Term gl, DsBuf* ds) { return logger_send_dsbuf(am_error, gl, ds, THE_NON_VALUE); }

int qrts_send_warning_to_logger(Term gl, DsBuf* ds)
{
    // The level is read at each call, so warnings may go out as errors or as information.
    return logger_send_dsbuf(qrts_error_logger_warnings, gl, ds, THE_NON_VALUE);
}

int qrts_send_info_to_logger(Term gl, DsBuf* ds) { return logger_send_dsbuf(am_info, gl, ds, THE_NON_VALUE); }

int qrts_send_error_to_logger_nogl(DsBuf* ds) { return qrts_send_error_to_logger(NIL, ds); }

int qrts_send_warning_to_logger_nogl(DsBuf* ds) { return qrts_send_warning_to_logger(NIL, ds); }

int qrts_send_info_to_logger_nogl(DsBuf* ds) { return qrts_send_info_to_logger(NIL, ds); }

int qrts_send_error_to_logger_str(Term gl, const char* text) { return logger_send_str(am_error, gl, text); }

int qrts_send_warning_to_logger_str(Term gl, const char* text)
{
    return logger_send_str(qrts_error_logger_warnings, gl, text);
}

int qrts_send_info_to_logger_str(Term gl, const char* text) { return logger_send_str(am_info, gl, text); }

int qrts_send_error_to_logger_str_nogl(const char* text) { return qrts_send_error_to_logger_str(NIL, text); }

int qrts_send_warning_to_logger_str_nogl(const char* text) { return qrts_send_warning_to_logger_str(NIL, text); }

int qrts_send_info_to_logger_str_nogl(const char* text) { return qrts_send_info_to_logger_str(NIL, text); }

int qrts_send_error_term_to_logger(Term gl, DsBuf* ds, Term args) { return logger_send_dsbuf(am_error, gl, ds, args); }

// ---------------------------------------------------------------------------
// Readable text

// One code point, as UTF-8.
static void logger_put_char(DsBuf* ds, Sint code)
{
    // Callers check the range with is_code_point first. Code 233 (0xE9) takes the two-byte branch:
    // 0xC0 | 3 and 0x80 | 0x29 give the bytes C3 A9.
    if (code < 0x80)
        qrts_dsprintf(ds, "%c", (int)code);
    else if (code < 0x800)
        qrts_dsprintf(ds, "%c%c", (int)(0xC0 | (code >> 6)), (int)(0x80 | (code & 0x3F)));
    else if (code < 0x10000)
        qrts_dsprintf(ds, "%c%c%c", (int)(0xE0 | (code >> 12)), (int)(0x80 | ((code >> 6) & 0x3F)),
                      (int)(0x80 | (code & 0x3F)));
    else
        qrts_dsprintf(ds, "%c%c%c%c", (int)(0xF0 | (code >> 18)), (int)(0x80 | ((code >> 12) & 0x3F)),
                      (int)(0x80 | ((code >> 6) & 0x3F)), (int)(0x80 | (code & 0x3F)));
}

static bool is_code_point(Term c) { return is_small(c) && signed_val(c) >= 0 && signed_val(c) <= 0x10FFFF; }

// The characters of a proper list of code points.
static bool logger_put_string(DsBuf* ds, Term list)
{
    // Characters are written as they are checked, so a bad element or an improper tail leaves
    // partial text behind; qrts_logger_message_text removes it. An empty list adds nothing and
    // succeeds.
    for (; is_list(list); list = CDR(list_val(list))) {
        Term c = CAR(list_val(list));
        if (!is_code_point(c))
            return false;
        logger_put_char(ds, signed_val(c));
    }
    return is_nil(list);
}

// Walks format and args side by side, each argument directive consuming one argument. The format
// "~s~n" with ["ab"] gives "ab" and a newline.
static bool logger_format(DsBuf* ds, Term format, Term args)
{
    while (is_list(format)) {
        Term c = CAR(list_val(format));
        format = CDR(list_val(format));
        if (!is_code_point(c))
            return false;
        if (c != make_small('~')) {
            logger_put_char(ds, signed_val(c));
            continue;
        }
        // A tilde that ends the format has no directive.
        if (!is_list(format))
            return false;
        Term directive = CAR(list_val(format));
        format = CDR(list_val(format));
        // The t is skipped only if something follows it; a final "~t" stays as t and is refused
        // below as an unknown directive.
        if (directive == make_small('t') && is_list(format)) {
            directive = CAR(list_val(format));
            format = CDR(list_val(format));
        }
        if (directive == make_small('n')) {
            qrts_dsprintf(ds, "\n");
        } else if (directive == make_small('~')) {
            qrts_dsprintf(ds, "~");
        } else if (directive == make_small('s') || directive == make_small('p') || directive == make_small('w')) {
            if (!is_list(args))
                return false;
            Term arg = CAR(list_val(args));
            args = CDR(list_val(args));
            if (directive != make_small('s'))
                qrts_dsprintf(ds, "%T", arg);
            else if (!logger_put_string(ds, arg))
                return false;
        } else {
            return false;
        }
    }
    // Arguments left over count as a mismatch, as does an improper format or argument list.
    return is_nil(format) && is_nil(args);
}

bool qrts_logger_message_text(DsBuf* ds, Term msg)
{
    // Word 0 of a tuple is its header, so element 1 is the log atom, 3 the format and 4 the
    // arguments.
    if (!is_tuple_arity(msg, 5) || tuple_val(msg)[1] != am_log)
        return false;
    const size_t start = ds->str_len;
    if (logger_format(ds, tuple_val(msg)[3], tuple_val(msg)[4]))
        return true;
    // Cuts off what logger_format wrote before it failed. Only the length and terminator are
    // restored; a buffer that grew keeps its larger size.
    ds->str_len = start;
    ds->str[start] = '\0';
    return false;
}

// File-name encodings and the composition of names read from the system.
#include "drux/term/qrts_filename.h"

#include <cstring>

#include "drux/bits/qrts_bin_bytes.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_name_compose.h"
#include "drux/term/qrts_stacks.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_utf8.h"
#include "sys/posix/qrts_exit.h"

// ---------------------------------------------------------------------------
// Name terms to bytes

// Calls visit(c) for each character of a deep list of character codes, in
// order; false at the first element that is neither a character from 1 up
// nor a list, at an improper tail, or when visit refuses a character.
template <typename Visit>
static bool for_each_name_char(Term list, Visit visit)
{
    Term stack_array[QSTACK_DEFAULT_SIZE];
    QStack s = qstack_on(stack_array);
    bool ok = true;
    Term t = list;
    for (;;) {
        while (is_list(t)) {
            Term* cell = list_val(t);
            Term head = CAR(cell);
            if (is_list(head)) {
                qstack_push(&s, CDR(cell));
                t = head;
                continue;
            }
            if (!is_nil(head) && !(is_small(head) && signed_val(head) >= 1 && visit(signed_val(head)))) {
                ok = false;
                goto done;
            }
            t = CDR(cell);
        }
        if (!is_nil(t)) {
            ok = false;
            break;
        }
        if (qstack_is_empty(&s))
            break;
        t = qstack_pop(&s);
    }
done:
    qstack_destroy(&s);
    return ok;
}

// An atom's UTF-8 text, or null when it holds a zero byte.
static const byte* atom_name_text(Term atom, const AtomEntry** aep)
{
    const AtomEntry* ae = atom_tab(atom_val(atom));
    const byte* text = qrts_atom_get_name(ae);
    *aep = ae;
    return memchr(text, 0, (size_t)ae->len) ? nullptr : text;
}

static bool is_utf8_encoding(int encoding)
{
    return encoding == QRTS_NAME_ENC_UTF8 || encoding == QRTS_NAME_ENC_UTF8_COMPOSING;
}

// Set by the system layer at start-up, only read afterwards.
static bool latin1_requested QRTS_LOW_WRITE;
static int native_encoding QRTS_LOW_WRITE = QRTS_NAME_ENC_LATIN1;

void qrts_filename_set_latin1_requested(bool latin1)
{
    latin1_requested = latin1;
}

void qrts_filename_set_native_encoding(int encoding)
{
    native_encoding = encoding;
}

// The characters of an atom's UTF-8 text, or -1 when one of them needs four
// bytes (above U+FFFF), which the wide encoding cannot hold.
static Sint atom_wide_chars(const byte* text, Sint len)
{
    Sint chars = 0;
    for (Sint i = 0; i < len; i++) {
        if (text[i] >= 0xF0)
            return -1;
        chars += (text[i] & 0xC0) != 0x80;
    }
    return chars;
}

// The bytes a character takes in the encoding, 0 when it cannot be held.
static int char_bytes(Sint c, int encoding)
{
    if (is_utf8_encoding(encoding))
        return qrts_utf8_char_length(c);
    if (encoding == QRTS_NAME_ENC_WIDE)
        return c <= 0xFFFF ? 2 : 0;
    return c <= 255;
}

Sint qrts_native_filename_need(Term name, int encoding)
{
    if (is_atom(name)) {
        const AtomEntry* ae;
        const byte* text = atom_name_text(name, &ae);
        if (!text)
            return -1;
        if (is_utf8_encoding(encoding))
            return ae->len;
        if (encoding == QRTS_NAME_ENC_WIDE) {
            Sint chars = atom_wide_chars(text, ae->len);
            return chars < 0 ? -1 : 2 * chars;
        }
        return ae->latin1_chars >= 0 ? ae->latin1_chars : -1;
    }
    Sint need = 0;
    bool ok = for_each_name_char(name, [&](Sint c) {
        int n = char_bytes(c, encoding);
        need += n;
        return n != 0;
    });
    return ok ? need : -1;
}

void qrts_native_filename_put(Term name, int encoding, byte* buffer)
{
    if (is_atom(name)) {
        const AtomEntry* ae;
        const byte* text = atom_name_text(name, &ae);
        if (is_utf8_encoding(encoding))
            memcpy(buffer, text, (size_t)ae->len);
        else if (encoding == QRTS_NAME_ENC_WIDE)
            qrts_copy_utf8_to_utf16_little(buffer, text, (Uint)atom_wide_chars(text, ae->len));
        else
            qrts_utf8_to_latin1(buffer, text, ae->len);
        return;
    }
    byte* p = buffer;
    for_each_name_char(name, [&](Sint c) {
        if (is_utf8_encoding(encoding)) {
            p += qrts_utf8_encode((Uint32)c, p);
        } else if (encoding == QRTS_NAME_ENC_WIDE) {
            *p++ = (byte)(c & 0xFF);
            *p++ = (byte)((c >> 8) & 0xFF);
        } else {
            *p++ = (byte)c;
        }
        return true;
    });
}

void qrts_copy_utf8_to_utf16_little(byte* out, const byte* utf8, Uint chars)
{
    for (Uint i = 0; i < chars; i++) {
        const byte b = *utf8;
        Uint32 c;
        if (b < 0x80) {
            c = b;
            utf8 += 1;
        } else if ((b & 0xE0) == 0xC0) {
            c = ((Uint32)(b & 0x1F) << 6) | (utf8[1] & 0x3F);
            utf8 += 2;
        } else if ((b & 0xF0) == 0xE0) {
            c = ((Uint32)(b & 0x0F) << 12) | ((Uint32)(utf8[1] & 0x3F) << 6) | (utf8[2] & 0x3F);
            utf8 += 3;
        } else if ((b & 0xF8) == 0xF0) {
            c = ((Uint32)(b & 0x07) << 18) | ((Uint32)(utf8[1] & 0x3F) << 12) | ((Uint32)(utf8[2] & 0x3F) << 6) |
                (utf8[3] & 0x3F);
            utf8 += 4;
        } else {
            qrts_exit(QRTS_EXIT_ERROR, "Internal unicode error in prim_file:internal_name2native/1\n");
        }
        *out++ = (byte)(c & 0xFF);
        *out++ = (byte)((c >> 8) & 0xFF);
    }
}

// A buffer of need bytes: the caller's when it is large enough, else a new
// block.
static char* name_buffer(char* buffer, Uint buffer_size, QrtsAlcType alloc_type, Uint need)
{
    return need <= buffer_size ? buffer : (char*)qrts_alloc(alloc_type, need);
}

char* qrts_convert_filename_to_wchar(const byte* bytes, Uint len, char* buffer, Uint buffer_size,
                                     QrtsAlcType alloc_type, Uint* used, Uint extra)
{
    const byte* end;
    Uint chars;
    const bool by_byte = latin1_requested || qrts_analyze_utf8(bytes, len, &end, &chars, nullptr) != QRTS_UTF8_OK;
    const Uint units = by_byte ? len : chars;
    char* out = name_buffer(buffer, buffer_size, alloc_type, 2 * units + 2 + 2 * extra);
    if (by_byte) {
        for (Uint i = 0; i < len; i++) {
            out[2 * i] = (char)bytes[i];
            out[2 * i + 1] = 0;
        }
    } else {
        qrts_copy_utf8_to_utf16_little((byte*)out, bytes, chars);
    }
    out[2 * units] = out[2 * units + 1] = 0;
    *used = 2 * units + 2;
    return out;
}

char* qrts_convert_filename_to_encoding(Term name, char* buffer, Uint buffer_size, QrtsAlcType alloc_type,
                                        int allow_empty, int allow_atom, int encoding, Uint* used, Uint extra)
{
    const bool wide = encoding == QRTS_NAME_ENC_WIDE;
    if (is_bitstring(name)) {
        if (!qrts_is_binary(name))
            return nullptr;
        Uint size;
        byte* tmp;
        const byte* bytes = qrts_get_aligned_binary_bytes(name, &size, &tmp);
        char* out;
        if (wide) {
            out = qrts_convert_filename_to_wchar(bytes, size, buffer, buffer_size, alloc_type, used, extra);
        } else {
            out = name_buffer(buffer, buffer_size, alloc_type, size + 1 + extra);
            memcpy(out, bytes, size);
            out[size] = '\0';
            *used = size + 1;
        }
        qrts_free_aligned_binary_bytes(tmp);
        return out;
    }
    if ((is_nil(name) && !allow_empty) || (is_atom(name) && !allow_atom) || !(is_list(name) || is_nil(name) || is_atom(name)))
        return nullptr;
    Sint need = qrts_native_filename_need(name, encoding);
    if (need < 0)
        return nullptr;
    const Uint terminator = wide ? 2 : 1;
    char* out = name_buffer(buffer, buffer_size, alloc_type, (Uint)need + terminator + (wide ? 2 * extra : extra));
    qrts_native_filename_put(name, encoding, (byte*)out);
    memset(out + need, 0, terminator);
    *used = (Uint)need + terminator;
    return out;
}

char* qrts_convert_filename_to_native(Term name, char* buffer, Uint buffer_size, QrtsAlcType alloc_type,
                                      int allow_empty, int allow_atom, Uint* used)
{
    return qrts_convert_filename_to_encoding(name, buffer, buffer_size, alloc_type, allow_empty, allow_atom,
                                             native_encoding, used, 0);
}

// ---------------------------------------------------------------------------
// Bytes to name terms

Term qrts_convert_native_to_filename(process* p, Uint len, const byte* bytes, int encoding)
{
    if (encoding == QRTS_NAME_ENC_WIDE) {
        Term* hp = qrts_halloc(p, 2 * ((len + 1) / 2), 0);
        Term list = NIL;
        if (len % 2)
            list = qrts_bld_cons(&hp, nullptr, make_small(bytes[len - 1]), list);
        for (Uint i = len / 2; i-- > 0;)
            list = qrts_bld_cons(&hp, nullptr, make_small(bytes[2 * i] | (bytes[2 * i + 1] << 8)), list);
        return list;
    }
    if (is_utf8_encoding(encoding)) {
        if (len == 0)
            return NIL;
        const byte* end;
        Uint chars;
        if (qrts_analyze_utf8(bytes, len, &end, &chars, nullptr) == QRTS_UTF8_OK) {
            if (encoding == QRTS_NAME_ENC_UTF8_COMPOSING)
                return qrts_utf8_to_list_composed(p, bytes, len);
            Uint built, eaten;
            return qrts_utf8_to_list(p, chars, bytes, len, chars, &built, &eaten, NIL);
        }
    }
    Term* hp = qrts_halloc(p, 2 * len, 0);
    return qrts_bin_bytes_to_list(NIL, &hp, bytes, len, 0);
}

// ---------------------------------------------------------------------------
// Composition

// The list being built from the end of the text: each emitted code point
// goes in front.
struct ComposeOut {
    Term* hp;
    Term list;
    void emit(Uint32 c)
    {
        list = CONS(hp, make_small(c), list);
        hp += 2;
    }
};

// A key is at most a base and three marks; a pending run is a proper prefix
// of a key, and one more unit makes it at most a whole key.
#define COMPOSE_RUN_MAX 4

// What the trie says of run[0..len): the composed character of the longest
// key that starts the run (0 for none) and its length, and whether the whole
// run leads further (a proper prefix of some key).
struct ComposeMatch {
    Uint32 composed;
    int length;
    bool prefix;
};

static ComposeMatch compose_match(const Uint32* run, int len)
{
    ComposeMatch m = {0, 0, false};
    const QrtsComposeEntry* e = &qrts_compose_root;
    for (int i = 0; i < len; i++) {
        e = qrts_compose_step(e, run[i]);
        if (!e)
            return m;
        if (e->composed) {
            m.composed = e->composed;
            m.length = i + 1;
        }
    }
    m.prefix = e->count != 0;
    return m;
}

// Emits run[from..len) unit by unit, each key found in it as its composed
// character. Unless flushing, a part that may still grow into a key stays
// pending (moved to the front of the run); returns the run's new length.
static int compose_walk(ComposeOut* out, Uint32* run, int len, int from, bool flush)
{
    int j = from;
    while (j < len) {
        ComposeMatch m = compose_match(run + j, len - j);
        if (!flush && m.prefix && m.length != len - j) {
            memmove(run, run + j, (size_t)(len - j) * sizeof(Uint32));
            return len - j;
        }
        if (m.length > 0) {
            out->emit(m.composed);
            j += m.length;
        } else {
            out->emit(run[j++]);
        }
    }
    return 0;
}

Term qrts_utf8_to_list_composed(process* p, const byte* bytes, Uint len)
{
    const byte* end;
    Uint chars;
    qrts_analyze_utf8(bytes, len, &end, &chars, nullptr);
    Term* area = qrts_halloc(p, 2 * chars, 0);
    ComposeOut out = {area, NIL};
    // The pending run in reverse text order: run[0] is nearest the end.
    Uint32 run[COMPOSE_RUN_MAX];
    int run_len = 0;
    const byte* pos = bytes + len;
    while (pos > bytes) {
        Uint32 c = qrts_utf8_prev_char(bytes, &pos);
        if (run_len == 0) {
            if (qrts_compose_is_mark(c))
                run[run_len++] = c;
            else
                out.emit(c);
        } else if (c > 0xFFFF) {
            out.emit(run[0]);
            run_len = compose_walk(&out, run, run_len, 1, true);
            out.emit(c);
        } else {
            QRTS_ASSERT(run_len < COMPOSE_RUN_MAX);
            run[run_len++] = c;
            ComposeMatch m = compose_match(run, run_len);
            if (m.length == run_len) {
                out.emit(m.composed);
                run_len = 0;
            } else if (!m.prefix) {
                out.emit(run[0]);
                run_len = compose_walk(&out, run, run_len, 1, false);
            }
        }
    }
    if (run_len) {
        out.emit(run[0]);
        compose_walk(&out, run, run_len, 1, true);
    }
    qrts_hrelease(p, area + 2 * chars, out.hp);
    return out.list;
}

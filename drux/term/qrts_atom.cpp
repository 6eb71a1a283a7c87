// The atom table.
#include "drux/term/qrts_atom.h"

#include <cstdio>
#include <cstring>

#include "drux/mem/qrts_alloc.h"
#include "drux/term/qrts_global_literals.h"
#include "drux/term/qrts_heap_factory.h"
#include "drux/term/qrts_utf8.h"
#include "sys/posix/qrts_exit.h"
#include "threads/include/internal/qthr_mutex.h"

int qrts_atom_table_size = 1048576;
IndexTable qrts_atom_table;

const char* const qmb_atom_names[] = {
#define QRTS_ATOM_X(name, text) text,
    QRTS_ATOM_LIST(QRTS_ATOM_X)
#undef QRTS_ATOM_X
    nullptr};

// Total bytes of all atom texts. Written under the write lock.
static Uint atom_space;

// ---------------------------------------------------------------------------
// The atom table lock: readers look up by text, the writer inserts. Lookups
// by text far outnumber insertions (every conversion from text and every
// decoded atom reads), so readers count themselves in per-group slots.

static qthr_rwmutex atom_table_lock;

static int atom_lock_init(void)
{
    qthr_rwmutex_opt opt = QTHR_RWMUTEX_OPT_DEFAULT_INITER;
    opt.type = QTHR_RWMUTEX_TYPE_FREQUENT_READ;
    opt.lived = QTHR_RWMUTEX_LONG_LIVED;
    opt.rank = QTHR_LOCK_RANK_ATOM_TABLE;
    return qthr_rwmutex_init_opt(&atom_table_lock, &opt);
}

static void atom_read_lock(void) { qthr_rwmutex_rlock(&atom_table_lock); }
static void atom_read_unlock(void) { qthr_rwmutex_runlock(&atom_table_lock); }
static void atom_write_lock(void) { qthr_rwmutex_rwlock(&atom_table_lock); }
static void atom_write_unlock(void) { qthr_rwmutex_rwunlock(&atom_table_lock); }

// The statistics read without the lock on the thread that writes a crash
// dump (its crash-dump flag is set), so that a dump taken while another
// thread holds the lock still completes. No thread writes crash dumps yet:
// this becomes a read of the crash-dump flag when crash dumps exist.
static bool atom_stats_take_lock(void) { return true; }

// ---------------------------------------------------------------------------
// Atom texts

// The text of a lookup template: its name holds the address of the caller's
// bytes, not a term.
static const byte* atom_template_text(const AtomEntry* t) { return (const byte*)t->name; }

// Stores in *name a copy of the text as a bitstring in the global literal
// area: a HeapBits for at most 64 bytes, else a BinRef and a SubBits over a
// Binary whose BinRef is linked into the area's off-heap list.
static void atom_text_store(Term* name, const byte* text, Uint len)
{
    const Uint bits = len * 8;
    const Uint words = bits <= QRTS_HEAP_BITS_LIMIT ? heap_bits_size(bits) : QRTS_REFC_BITS_SIZE;
    QrtsOffHeapHeader** ohp;
    Term* hp = qrts_global_literal_allocate(words, &ohp);
    OffHeap off_heap = {*ohp, 0};
    QrtsHeapFactory factory;
    qrts_factory_static_init(&factory, hp, words, &off_heap);
    *name = qrts_hfact_new_binary_from_data(&factory, 0, len, text);
    QRTS_ASSERT(factory.hp == hp + words);
    *ohp = off_heap.first;
    qrts_global_literal_register(name);
}

static int atom_ord0(const byte* text, int len)
{
    Uint32 b[4] = {0, 0, 0, 0};
    for (int i = 0; i < len && i < 4; i++)
        b[i] = text[i];
    return (int)((b[0] << 23) | (b[1] << 15) | (b[2] << 7) | (b[3] >> 1));
}

// When the Latin-1 text holds a byte of 0x80 or more, converts it to UTF-8 in
// buf (2 * MAX_ATOM_CHARACTERS bytes) and returns buf with *len updated;
// otherwise returns the text itself, which is its own UTF-8.
static const byte* latin1_to_utf8(byte* buf, const byte* text, Sint* len)
{
    Sint i = 0;
    while (i < *len && text[i] < 0x80)
        i++;
    if (i == *len)
        return text;
    memcpy(buf, text, (size_t)i);
    byte* d = buf + i;
    for (; i < *len; i++) {
        const byte b = text[i];
        if (b < 0x80) {
            *d++ = b;
        } else {
            *d++ = (byte)(0xC0 | (b >> 6));
            *d++ = (byte)(0x80 | (b & 0x3F));
        }
    }
    *len = d - buf;
    return buf;
}

// ---------------------------------------------------------------------------
// Table callbacks

// The atom hash. A two-byte UTF-8 character of Latin-1 (lead 0xC2 or 0xC3)
// counts as its Latin-1 code, so the hash of a text whose characters all lie
// in Latin-1 is that of its Latin-1 bytes. The arithmetic is 64-bit: the bits
// above 31 stay and move up. The portable term hash reads the stored value,
// so this must never change.
static HashValue atom_hash(void* tmpl)
{
    const AtomEntry* a = (const AtomEntry*)tmpl;
    const byte* p = atom_template_text(a);
    const byte* const end = p + a->len;
    HashValue h = 0;
    while (p < end) {
        Uint v = *p++;
        if ((v == 0xC2 || v == 0xC3) && p < end && (*p & 0xC0) == 0x80)
            v = ((v << 6) | *p++) & 0xFF;
        h = (h << 4) + v;
        const HashValue g = h & 0xF0000000;
        h ^= (g >> 24) ^ g;
    }
    return h;
}

static int atom_cmp(void* tmpl, void* obj)
{
    const AtomEntry* t = (const AtomEntry*)tmpl;
    const AtomEntry* e = (const AtomEntry*)obj;
    if ((Uint16)t->len != (Uint16)e->len)
        return 1;
    return memcmp(atom_template_text(t), qrts_atom_get_name(e), (size_t)(Uint16)t->len) != 0;
}

// Runs under the write lock (or during single-threaded start-up).
static void* atom_alloc(void* tmpl)
{
    const AtomEntry* t = (const AtomEntry*)tmpl;
    AtomEntry* e = (AtomEntry*)qrts_alloc(QRTS_ALC_T_ATOM_ENTRY, sizeof(AtomEntry));
    atom_text_store(&e->name, atom_template_text(t), (Uint)t->len);
    e->len = t->len;
    e->latin1_chars = t->latin1_chars;
    e->slot.index = -1;
    e->ord0 = atom_ord0(atom_template_text(t), e->len);
    atom_space += (Uint)e->len;
    return e;
}

// Atoms are never freed.
static void atom_free(void* obj) {}

static void* atom_meta_alloc(QrtsAlcType type, size_t size) { return qrts_alloc(type, size); }
static void atom_meta_free(QrtsAlcType type, void* p) { qrts_free(type, p); }

static void atom_template(AtomEntry* t, const byte* text, Sint len, Sint latin1_chars)
{
    t->len = (Sint16)len;
    t->latin1_chars = (Sint16)latin1_chars;
    t->name = (Term)text;
}

// ---------------------------------------------------------------------------

void init_atom_table(void)
{
    if (int err = atom_lock_init())
        qrts_thr_fatal_error(err, "initialize rwmutex");

    HashFunctions f;
    f.hash = atom_hash;
    f.cmp = atom_cmp;
    f.alloc = atom_alloc;
    f.free = atom_free;
    f.meta_alloc = atom_meta_alloc;
    f.meta_free = atom_meta_free;
    f.meta_print = qrts_print;
    atom_space = 0;
    qrts_index_init(QRTS_ALC_T_ATOM_TAB, &qrts_atom_table, "atom_tab", 3000, qrts_atom_table_size, f);

    // No lock: start-up is single-threaded here.
    for (const char* const* name = qmb_atom_names; *name; name++) {
        const Sint len = (Sint)strlen(*name);
        AtomEntry t;
        atom_template(&t, (const byte*)*name, len, len);
        index_put_entry(&qrts_atom_table, &t);
    }
}

int qrts_atom_put_index(const byte* text, Sint len, QrtsAtomEncoding enc, int truncate)
{
    byte utf8_copy[2 * MAX_ATOM_CHARACTERS];
    Sint latin1_chars = -1;
    bool may_exist = true;

    if (len < 0) {
        if (!truncate)
            return ATOM_MAX_CHARS_ERROR;
        len = 0;
    }

    if (enc == QRTS_ATOM_ENC_UTF8) {
        // A text longer than any atom's may still name one once cut; it is
        // cut after the analysis below.
        if (len > MAX_ATOM_SZ_LIMIT) {
            if (!truncate)
                return ATOM_MAX_CHARS_ERROR;
            may_exist = false;
        }
    } else {
        if (len > MAX_ATOM_CHARACTERS) {
            if (!truncate)
                return ATOM_MAX_CHARS_ERROR;
            len = MAX_ATOM_CHARACTERS;
        }
        latin1_chars = len;
        if (enc == QRTS_ATOM_ENC_LATIN1)
            text = latin1_to_utf8(utf8_copy, text, &len);
    }

    AtomEntry tmpl;
    if (may_exist) {
        // An existing atom is found before the costlier UTF-8 analysis.
        atom_template(&tmpl, text, len, latin1_chars);
        atom_read_lock();
        const int ix = index_get(&qrts_atom_table, &tmpl);
        atom_read_unlock();
        if (ix >= 0)
            return ix;
    }

    if (enc == QRTS_ATOM_ENC_UTF8) {
        const byte* end;
        Uint nchars;
        switch (qrts_analyze_utf8_x(text, (Uint)len, &end, &nchars, nullptr, &latin1_chars, MAX_ATOM_CHARACTERS)) {
        case QRTS_UTF8_OK:
            break;
        case QRTS_UTF8_OK_MAX_CHARS:
            if (!truncate)
                return ATOM_MAX_CHARS_ERROR;
            len = end - text;
            break;
        default:
            return ATOM_BAD_ENCODING_ERROR;
        }
    }

    atom_template(&tmpl, text, len, latin1_chars);
    atom_write_lock();
    // Another thread may have added the same text since the lookup above:
    // the table then returns that entry.
    const int ix = index_put_entry(&qrts_atom_table, &tmpl)->index;
    atom_write_unlock();
    return ix;
}

Term qrts_atom_put(const byte* text, Sint len, QrtsAtomEncoding enc, int truncate)
{
    const int ix = qrts_atom_put_index(text, len, enc, truncate);
    return ix >= 0 ? make_atom((Uint)ix) : THE_NON_VALUE;
}

Term am_atom_put(const char* text, Sint len)
{
    return qrts_atom_put((const byte*)text, len, QRTS_ATOM_ENC_7BIT_ASCII, 1);
}

bool qrts_atom_get(const byte* text, Sint len, Term* result, QrtsAtomEncoding enc)
{
    byte utf8_copy[2 * MAX_ATOM_CHARACTERS];

    if (len < 0)
        return false;
    switch (enc) {
    case QRTS_ATOM_ENC_7BIT_ASCII:
        if (len > MAX_ATOM_CHARACTERS)
            return false;
        for (Sint i = 0; i < len; i++) {
            if (text[i] & 0x80)
                return false;
        }
        break;
    case QRTS_ATOM_ENC_LATIN1:
        if (len > MAX_ATOM_CHARACTERS)
            return false;
        text = latin1_to_utf8(utf8_copy, text, &len);
        break;
    case QRTS_ATOM_ENC_UTF8:
        // Not validated: invalid UTF-8 matches no atom.
        if (len > MAX_ATOM_SZ_LIMIT)
            return false;
        break;
    }

    AtomEntry tmpl;
    atom_template(&tmpl, text, len, -1);
    atom_read_lock();
    const int ix = index_get(&qrts_atom_table, &tmpl);
    atom_read_unlock();
    if (ix < 0)
        return false;
    *result = make_atom((Uint)ix);
    return true;
}

// ---------------------------------------------------------------------------
// Statistics

int atom_table_size(void)
{
    const bool lock = atom_stats_take_lock();
    if (lock)
        atom_read_lock();
    const int n = qrts_index_entries(&qrts_atom_table);
    if (lock)
        atom_read_unlock();
    return n;
}

int atom_table_sz(void)
{
    const bool lock = atom_stats_take_lock();
    if (lock)
        atom_read_lock();
    const int sz = index_table_sz(&qrts_atom_table);
    if (lock)
        atom_read_unlock();
    return sz;
}

void qrts_atom_get_text_space_sizes(Uint* reserved, Uint* used)
{
    const bool lock = atom_stats_take_lock();
    if (lock)
        atom_read_lock();
    if (reserved)
        *reserved = atom_space;
    if (used)
        *used = atom_space;
    if (lock)
        atom_read_unlock();
}

int qrts_get_atom_limit(void) { return qrts_atom_table.limit; }

void atom_info(PrintTarget to, void* to_arg)
{
    const bool lock = atom_stats_take_lock();
    if (lock)
        atom_read_lock();
    index_info(to, to_arg, &qrts_atom_table);
    if (lock)
        atom_read_unlock();
}

void dump_atoms(PrintTarget to, void* to_arg)
{
    for (int ix = qrts_index_entries(&qrts_atom_table) - 1; ix >= 0; ix--)
        qrts_print(to, to_arg, "%T\n", make_atom((Uint)ix));
}

// ---------------------------------------------------------------------------
// Atom texts as character lists

Term qrts_atom_to_string(Term** hpp, Term atom, Term tail)
{
    const AtomEntry* ae = atom_tab(atom_val(atom));
    Uint built, eaten;
    return qrts_make_list_from_utf8_buf(hpp, (Uint)ae->len, qrts_atom_get_name(ae), (Uint)ae->len, &built, &eaten,
                                        tail);
}

Uint qrts_atom_to_string_length(Term atom)
{
    const AtomEntry* ae = atom_tab(atom_val(atom));
    if (ae->latin1_chars >= 0)
        return (Uint)ae->latin1_chars;
    const byte* end;
    Uint nchars;
    qrts_analyze_utf8(qrts_atom_get_name(ae), (Uint)ae->len, &end, &nchars, nullptr);
    return nchars;
}

bool qrts_atom_make_until(Uint ix)
{
    if (ix >= (Uint)qrts_get_atom_limit())
        return false;
    while ((Uint)atom_table_size() <= ix) {
        int count = atom_table_size();
        char name[32];
        int len = snprintf(name, sizeof name, "am%x", count);
        am_atom_put(name, len);
        for (int k = 1; atom_table_size() == count; k++) {
            len = snprintf(name, sizeof name, "am%x_%d", count, k);
            am_atom_put(name, len);
        }
    }
    return true;
}

// The term printer.
//
// One loop takes up one term at a time: first the term given, then whatever
// the work stack supplies. A composite term writes its opening text and
// pushes its parts so that they come out in order; its closing text is an
// operation word on the stack. Nothing recurses, and output streams straight
// to the write callback (only a bignum's digits are built in a buffer first).
#include "drux/print/qrts_term_print.h"

#include <cstring>

#include "drux/bits/qrts_binary.h"
#include "drux/bits/qrts_bits.h"
#include "drux/num/qrts_big.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/print/qrts_crash_dumping.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_code_info.h"
#include "drux/term/qrts_local_ids.h"
#include "drux/term/qrts_map.h"
#include "drux/term/qrts_node_tables.h"
#include "drux/term/qrts_ref.h"
#include "drux/term/qrts_stacks.h"

// ---------------------------------------------------------------------------
// Operation words of the work stack. The stack holds terms and pointers too,
// but only ever below the operation word that says what they are, so an
// operation word is never mistaken for a term.

enum : Uint {
    QRTS_PRT_BAR = 0,           // write "|"
    QRTS_PRT_COMMA = 1,         // write ","
    QRTS_PRT_CLOSE_LIST = 2,    // write "]"
    QRTS_PRT_CLOSE_TUPLE = 3,   // write "}" (tuples and maps)
    QRTS_PRT_ASSOC = 4,         // write "=>"
    QRTS_PRT_TERM = 5,          // the word below is a term: take it up
    QRTS_PRT_ONE_CONS = 6,      // the word below is a list cell: continue the list with it
    QRTS_PRT_LAST_ELEMENT = 7,  // 7 + n: the word below points at the next tuple element, n left
};

// What a step of the printer says about going on.
enum QrtsPrtStep { QRTS_PRT_GO_ON, QRTS_PRT_STOP };

struct QrtsTermPrinter {
    QrtsPrintfWriteFn fn;
    void* arg;
    Sint64 count;   // the sum of what fn returned
    Sint64 budget;  // units left; printing stops when a term finds none
    int error;      // the first negative result of a write, 0 while none
    WStack* s;
};

// ---------------------------------------------------------------------------
// Output. Each returns false once a write has failed.

static bool prt_add(QrtsTermPrinter* pr, Sint64 res)
{
    if (res < 0) {
        pr->error = (int)res;
        return false;
    }
    pr->count += res;
    return true;
}

static bool prt_write(QrtsTermPrinter* pr, const char* buf, size_t len)
{
    return prt_add(pr, pr->fn(pr->arg, buf, len));
}

static bool prt_puts(QrtsTermPrinter* pr, const char* str) { return prt_write(pr, str, strlen(str)); }

static bool prt_char(QrtsTermPrinter* pr, char c) { return prt_write(pr, &c, 1); }

static bool prt_uint(QrtsTermPrinter* pr, Uint64 v)
{
    char buf[24];
    char* p = buf + sizeof buf;
    do {
        *--p = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    return prt_write(pr, p, (size_t)(buf + sizeof buf - p));
}

static bool prt_sint(QrtsTermPrinter* pr, Sint64 v)
{
    if (v < 0 && !prt_char(pr, '-'))
        return false;
    return prt_uint(pr, v < 0 ? 0 - (Uint64)v : (Uint64)v);
}

// ---------------------------------------------------------------------------
// Atoms

static bool prt_latin1_lower(Uint32 c) { return (c >= 'a' && c <= 'z') || (c >= 223 && c <= 255 && c != 247); }

static bool prt_latin1_upper(Uint32 c) { return (c >= 'A' && c <= 'Z') || (c >= 192 && c <= 222 && c != 215); }

// The character at *pp of valid UTF-8 text (atom texts are validated when
// the atom is made); advances *pp.
static Uint32 prt_utf8_next(const byte** pp)
{
    const byte* p = *pp;
    Uint32 c = p[0];
    int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (len > 1) {
        c &= 0x7F >> len;
        for (int i = 1; i < len; i++)
            c = (c << 6) | (p[i] & 0x3F);
    }
    *pp = p + len;
    return c;
}

// Quoted unless the first character is a lower-case letter and every other
// one a letter, digit or underscore (Latin-1 letters count; any character
// above 255 makes the atom quoted). Reserved words are not quoted.
static bool prt_atom_needs_quotes(const byte* text, Uint len)
{
    const byte* p = text;
    const byte* end = text + len;
    if (!prt_latin1_lower(prt_utf8_next(&p)))
        return true;
    while (p < end) {
        Uint32 c = prt_utf8_next(&p);
        if (!prt_latin1_lower(c) && !prt_latin1_upper(c) && !(c >= '0' && c <= '9') && c != '_')
            return true;
    }
    return false;
}

static bool prt_quoted_atom(QrtsTermPrinter* pr, const byte* text, Uint len)
{
    if (!prt_char(pr, '\''))
        return false;
    const byte* p = text;
    const byte* end = text + len;
    while (p < end) {
        const byte* start = p;
        Uint32 c = prt_utf8_next(&p);
        bool ok;
        switch (c) {
        case '\b': ok = prt_puts(pr, "\\b"); break;
        case '\t': ok = prt_puts(pr, "\\t"); break;
        case '\n': ok = prt_puts(pr, "\\n"); break;
        case '\v': ok = prt_puts(pr, "\\v"); break;
        case '\f': ok = prt_puts(pr, "\\f"); break;
        case '\r': ok = prt_puts(pr, "\\r"); break;
        case '\'': ok = prt_puts(pr, "\\'"); break;
        case '\\': ok = prt_puts(pr, "\\\\"); break;
        default:
            if (c < 32 || (c >= 128 && c <= 159)) {
                char esc[4] = {'\\', (char)('0' + ((c >> 6) & 7)), (char)('0' + ((c >> 3) & 7)), (char)('0' + (c & 7))};
                ok = prt_write(pr, esc, sizeof esc);
            } else {
                ok = prt_write(pr, (const char*)start, (size_t)(p - start));
            }
        }
        if (!ok)
            return false;
    }
    return prt_char(pr, '\'');
}

// Prints one atom, quoted when needed, and takes its byte length from the
// budget.
static bool prt_atom(QrtsTermPrinter* pr, Term atom)
{
    Uint ix = atom_val(atom);
    AtomEntry* ae = ix < (Uint)qrts_index_entries(&qrts_atom_table) ? atom_tab(ix) : nullptr;
    if (!ae) {
        return prt_puts(pr, "<bad atom index: ") && prt_uint(pr, ix) && prt_char(pr, '>');
    }
    const byte* text = qrts_atom_get_name(ae);
    Uint len = (Uint)ae->len;
    pr->budget -= (Sint64)len;
    if (len == 0)
        return prt_puts(pr, "''");
    if (prt_atom_needs_quotes(text, len))
        return prt_quoted_atom(pr, text, len);
    return prt_write(pr, (const char*)text, len);
}

// ---------------------------------------------------------------------------
// Numbers

static bool prt_bignum(QrtsTermPrinter* pr, Term big)
{
    char local[64];
    Uint size = big_integer_estimate(big, 10) + 1;
    char* buf = size <= sizeof local ? local : (char*)qrts_alloc(QRTS_ALC_T_TMP, size);
    char* text = qrts_big_to_string(big, 10, buf, size);
    bool ok = prt_puts(pr, text);
    if (buf != local)
        qrts_free(QRTS_ALC_T_TMP, buf);
    return ok;
}

// ---------------------------------------------------------------------------
// Identifiers

// The channel of an identifier of another node: the index of the node-name
// atom of its connection entry, 0 for the local node's own.
static Uint prt_channel(const ExternalThing* et)
{
    const DistEntry* dep = et->node->dist_entry;
    return dep == qrts_this_dist_entry ? 0 : atom_val(dep->sysname);
}

// "." and each 32-bit number from the last to the first.
static bool prt_numbers_reversed(QrtsTermPrinter* pr, const Uint32* nums, Uint n)
{
    while (n--) {
        if (!prt_char(pr, '.') || !prt_uint(pr, nums[n]))
            return false;
    }
    return true;
}

static bool prt_internal_ref(QrtsTermPrinter* pr, Term ref)
{
    const Term* obj = boxed_val(ref);
    Uint32 nums[QRTS_PID_REF_NUMBERS];
    Uint n = QRTS_REF_NUMBERS;
    if (is_pid_ref_thing_header(obj[0])) {
        const PidRefThing* rt = (const PidRefThing*)obj;
        memcpy(nums, rt->num, sizeof rt->num);
        memcpy(nums + QRTS_REF_NUMBERS, rt->pid, sizeof rt->pid);
        n = QRTS_PID_REF_NUMBERS;
    } else if (is_magic_ref_thing(obj)) {
        // Printed references may be read back while the binary lives, so the
        // binary goes into the table first; a crash dump must not touch it.
        if (!qrts_is_crash_dumping())
            qrts_magic_ref_save_bin__(ref);
        memcpy(nums, ((const MagicRefThing*)obj)->mb->refn, sizeof(Uint32) * QRTS_REF_NUMBERS);
    } else {
        memcpy(nums, ((const RefThing*)obj)->num, sizeof(Uint32) * QRTS_REF_NUMBERS);
    }
    return prt_puts(pr, "#Ref<0") && prt_numbers_reversed(pr, nums, n) && prt_char(pr, '>');
}

// An external reference's data: a 32-bit count, then the 32-bit numbers.
static bool prt_external_ref(QrtsTermPrinter* pr, Term ref)
{
    const ExternalThing* et = external_thing_ptr(ref);
    const Uint32* words = (const Uint32*)et->data;
    return prt_puts(pr, "#Ref<") && prt_uint(pr, prt_channel(et)) && prt_numbers_reversed(pr, words + 1, words[0]) &&
           prt_char(pr, '>');
}

static bool prt_fun(QrtsTermPrinter* pr, Term fun)
{
    const FunThing* ft = fun_val(fun);
    if (is_local_fun_header(ft->thing_word)) {
        // The module's text unchanged: it names the module, not an atom to read back.
        const qmb_fun_entry* fe = ft->entry.fe;
        const AtomEntry* ae = atom_tab(atom_val(fe->module));
        return prt_puts(pr, "#Fun<") && prt_write(pr, (const char*)qrts_atom_get_name(ae), (size_t)ae->len) &&
               prt_char(pr, '.') && prt_sint(pr, fe->old_index) && prt_char(pr, '.') &&
               prt_sint(pr, (Sint32)fe->old_uniq) && prt_char(pr, '>');
    }
    // An export fun is printed whole, whatever its names cost.
    const QrtsCodeMFA_* mfa = &ft->entry.ep->info;
    return prt_puts(pr, "fun ") && prt_atom(pr, mfa->module) && prt_char(pr, ':') && prt_atom(pr, mfa->function) &&
           prt_char(pr, '/') && prt_uint(pr, mfa->arity);
}

const QrtsCodeMFA_* (*qrts_print_function_of_hook)(const void* pc) QRTS_LOW_WRITE;

// A word with primary tag 0: an address inside a loaded function, or a
// header or stray address.
static QrtsPrtStep prt_code_word(QrtsTermPrinter* pr, Term word)
{
    const QrtsCodeMFA_* mfa = qrts_print_function_of_hook((const void*)word);
    if (!mfa) {
        if (!prt_puts(pr, "<cp/header:") || !prt_add(pr, qrts_printf_pointer(pr->fn, pr->arg, (const void*)word)) ||
            !prt_char(pr, '>'))
            return QRTS_PRT_STOP;
        return QRTS_PRT_GO_ON;
    }
    if (!prt_char(pr, '<') || !prt_atom(pr, mfa->module))
        return QRTS_PRT_STOP;
    if (pr->budget < 1)
        return QRTS_PRT_STOP;
    if (!prt_char(pr, ':') || !prt_atom(pr, mfa->function))
        return QRTS_PRT_STOP;
    if (pr->budget < 1)
        return QRTS_PRT_STOP;
    Uint offset = (Uint)((const byte*)word - (const byte*)(mfa + 1)) / sizeof(Uint);
    if (!prt_char(pr, '/') || !prt_uint(pr, mfa->arity) || !prt_char(pr, '+') || !prt_uint(pr, offset) ||
        !prt_char(pr, '>'))
        return QRTS_PRT_STOP;
    return QRTS_PRT_GO_ON;
}

// ---------------------------------------------------------------------------
// Lists

static bool prt_is_printable_char(Term t)
{
    if (!is_small(t))
        return false;
    Sint c = signed_val(t);
    return (c >= 32 && c <= 126) || (c >= 160 && c <= 255) || c == '\t' || c == '\n' || c == '\r';
}

// A proper, non-empty list of printable characters.
static bool prt_is_printable_string(Term list)
{
    while (is_list(list)) {
        const Term* cell = list_val(list);
        if (!prt_is_printable_char(cell[0]))
            return false;
        list = cell[1];
    }
    return is_nil(list);
}

// Each character costs one unit before it is written; with none left the
// string stops unclosed.
static QrtsPrtStep prt_string(QrtsTermPrinter* pr, Term list)
{
    if (!prt_char(pr, '"'))
        return QRTS_PRT_STOP;
    for (; is_list(list); list = CDR(list_val(list))) {
        if (pr->budget-- <= 0)
            return QRTS_PRT_STOP;
        char c = (char)signed_val(CAR(list_val(list)));
        bool ok = c == '\n' ? prt_puts(pr, "\\n") : c == '"' ? prt_puts(pr, "\\\"") : prt_char(pr, c);
        if (!ok)
            return QRTS_PRT_STOP;
    }
    return prt_char(pr, '"') ? QRTS_PRT_GO_ON : QRTS_PRT_STOP;
}

// Continues a list with a cell: its tail is left on the stack (nothing for
// NIL, whose "]" is already there; a cell under a ","; anything else under a
// "|"), and its head is the next term to take up.
static Term prt_one_cons(WStack* s, Term list)
{
    const Term* cell = list_val(list);
    Term tail = cell[1];
    if (is_list(tail)) {
        qstack_reserve(s, 3);
        qstack_fast_push(s, tail);
        qstack_fast_push(s, QRTS_PRT_ONE_CONS);
        qstack_fast_push(s, QRTS_PRT_COMMA);
    } else if (is_not_nil(tail)) {
        qstack_reserve(s, 3);
        qstack_fast_push(s, tail);
        qstack_fast_push(s, QRTS_PRT_TERM);
        qstack_fast_push(s, QRTS_PRT_BAR);
    }
    return cell[0];
}

// ---------------------------------------------------------------------------
// Maps

// Pushes Key "=>" Value so that they come out in that order, under a ","
// unless it is the last pair pushed for its braces.
static void prt_push_pair(WStack* s, Term key, Term value, bool comma)
{
    qstack_reserve(s, 6);
    if (comma)
        qstack_fast_push(s, QRTS_PRT_COMMA);
    qstack_fast_push(s, value);
    qstack_fast_push(s, QRTS_PRT_TERM);
    qstack_fast_push(s, QRTS_PRT_ASSOC);
    qstack_fast_push(s, key);
    qstack_fast_push(s, QRTS_PRT_TERM);
}

// A leaf [Key | Value] as its pair.
static void prt_push_leaf(WStack* s, Term leaf, bool comma)
{
    const Term* cell = list_val(leaf);
    prt_push_pair(s, cell[0], cell[1], comma);
}

// The slots of a hashmap head or inner node, last first: leaves as pairs,
// collision nodes at once as their pairs, inner nodes as terms.
static void prt_push_hashmap_slots(WStack* s, const Term* slots, Uint n)
{
    for (Uint i = n; i-- > 0;) {
        bool comma = i != n - 1;
        Term slot = slots[i];
        if (is_list(slot)) {
            prt_push_leaf(s, slot, comma);
        } else if (is_tuple(slot)) {
            const Term* tpl = tuple_val(slot);
            Uint arity = arityval(tpl[0]);
            for (Uint j = arity; j >= 1; j--)
                prt_push_leaf(s, tpl[j], j != arity || comma);
        } else {
            qstack_reserve(s, 3);
            if (comma)
                qstack_fast_push(s, QRTS_PRT_COMMA);
            qstack_fast_push(s, slot);
            qstack_fast_push(s, QRTS_PRT_TERM);
        }
    }
}

static bool prt_map(QrtsTermPrinter* pr, Term map)
{
    WStack* s = pr->s;
    const Term* obj = boxed_val(map);
    Term hdr = obj[0];
    if (is_flatmap_header(hdr)) {
        if (!prt_puts(pr, "#{"))
            return false;
        qstack_push(s, QRTS_PRT_CLOSE_TUPLE);
        const Flatmap* mp = (const Flatmap*)obj;
        const Term* keys = tuple_val(mp->keys) + 1;
        for (Uint i = mp->size; i-- > 0;)
            prt_push_pair(s, keys[i], mp->values[i], i != mp->size - 1);
        return true;
    }
    // A head opens the braces; an inner node continues in place.
    if (is_hashmap_head_header(hdr)) {
        if (!prt_puts(pr, "#{"))
            return false;
        qstack_push(s, QRTS_PRT_CLOSE_TUPLE);
    }
    prt_push_hashmap_slots(s, hashmap_node_children((Term*)obj), hashmap_header_children(hdr));
    return true;
}

// ---------------------------------------------------------------------------
// Bitstrings

// Each byte costs one unit after it is written; a byte that leaves the budget
// below 0 stops printing at once, closing text unwritten.
static QrtsPrtStep prt_bitstring(QrtsTermPrinter* pr, Term bs)
{
    byte* base;
    Uint offset, size;
    qrts_get_bitstring(bs, &base, &offset, &size);
    Uint n = size / 8;
    Uint trailing = size % 8;
    const byte* bytes = base + offset / 8;
    unsigned shift = offset % 8;
    auto byte_at = [&](Uint i) -> byte {
        return shift ? (byte)((bytes[i] << shift) | (bytes[i + 1] >> (8 - shift))) : bytes[i];
    };

    bool printable = n >= 1 && trailing == 0;
    for (Uint i = 0; printable && i < n; i++) {
        byte b = byte_at(i);
        printable = b >= 32 && b <= 126;
    }

    if (printable) {
        if (!prt_puts(pr, "<<\""))
            return QRTS_PRT_STOP;
        for (Uint i = 0; i < n; i++) {
            byte b = byte_at(i);
            if ((b == '"' && !prt_char(pr, '\\')) || !prt_char(pr, (char)b))
                return QRTS_PRT_STOP;
            if (--pr->budget < 0)
                return QRTS_PRT_STOP;
        }
        return prt_puts(pr, "\">>") ? QRTS_PRT_GO_ON : QRTS_PRT_STOP;
    }

    if (!prt_puts(pr, "<<"))
        return QRTS_PRT_STOP;
    for (Uint i = 0; i < n; i++) {
        if ((i > 0 && !prt_char(pr, ',')) || !prt_uint(pr, byte_at(i)))
            return QRTS_PRT_STOP;
        if (--pr->budget < 0)
            return QRTS_PRT_STOP;
    }
    if (trailing) {
        byte last = 0;
        qrts_copy_bits_fwd(base, offset + 8 * n, &last, 0, trailing);
        if ((n > 0 && !prt_char(pr, ',')) || !prt_uint(pr, last >> (8 - trailing)) || !prt_char(pr, ':') ||
            !prt_uint(pr, trailing))
            return QRTS_PRT_STOP;
    }
    return prt_puts(pr, ">>") ? QRTS_PRT_GO_ON : QRTS_PRT_STOP;
}

// ---------------------------------------------------------------------------
// The main loop

// Takes up one term. *next is set (and *have_next) when the term hands a
// part of itself straight back to be taken up: a list's first head.
static QrtsPrtStep prt_take_up(QrtsTermPrinter* pr, Term obj, Term* next, bool* have_next)
{
    if (pr->budget-- <= 0)
        return QRTS_PRT_STOP;
    if (is_non_value(obj)) {
        prt_puts(pr, "<TNV>");
        return QRTS_PRT_STOP;
    }
    if (is_header(obj))
        return prt_code_word(pr, obj);

    WStack* s = pr->s;
    bool ok;
    switch (tag_val_def(obj)) {
    case NIL_DEF:
        ok = prt_puts(pr, "[]");
        break;
    case ATOM_DEF:
        if (!prt_atom(pr, obj) || pr->budget < 1)
            return QRTS_PRT_STOP;
        return QRTS_PRT_GO_ON;
    case SMALL_DEF:
        ok = prt_sint(pr, signed_val(obj));
        break;
    case BIG_DEF:
        ok = prt_bignum(pr, obj);
        break;
    case FLOAT_DEF:
        ok = prt_add(pr, qrts_printf_double(pr->fn, pr->arg, 'e', 6, 0, float_val(obj)));
        break;
    case PID_DEF: {
        ok = prt_puts(pr, "<0.") && prt_uint(pr, internal_pid_number(obj)) && prt_char(pr, '.') &&
             prt_uint(pr, internal_pid_serial(obj)) && prt_char(pr, '>');
        break;
    }
    case EXTERNAL_PID_DEF: {
        const ExternalThing* et = external_thing_ptr(obj);
        ok = prt_char(pr, '<') && prt_uint(pr, prt_channel(et)) && prt_char(pr, '.') &&
             prt_uint(pr, (Uint32)et->data[0]) && prt_char(pr, '.') && prt_uint(pr, et->data[0] >> 32) &&
             prt_char(pr, '>');
        break;
    }
    case PORT_DEF:
        ok = prt_puts(pr, "#Port<0.") && prt_uint(pr, internal_port_number(obj)) && prt_char(pr, '>');
        break;
    case EXTERNAL_PORT_DEF: {
        const ExternalThing* et = external_thing_ptr(obj);
        ok = prt_puts(pr, "#Port<") && prt_uint(pr, prt_channel(et)) && prt_char(pr, '.') &&
             prt_uint(pr, et->data[0]) && prt_char(pr, '>');
        break;
    }
    case REF_DEF:
        ok = prt_internal_ref(pr, obj);
        break;
    case EXTERNAL_REF_DEF:
        ok = prt_external_ref(pr, obj);
        break;
    case FUN_DEF:
        ok = prt_fun(pr, obj);
        break;
    case BINARY_DEF:
        return prt_bitstring(pr, obj);
    case BIN_REF_DEF:
        ok = prt_puts(pr, "#BinRef");
        break;
    case LIST_DEF:
        if (prt_is_printable_string(obj))
            return prt_string(pr, obj);
        if (!prt_char(pr, '['))
            return QRTS_PRT_STOP;
        qstack_push(s, QRTS_PRT_CLOSE_LIST);
        *next = prt_one_cons(s, obj);
        *have_next = true;
        return QRTS_PRT_GO_ON;
    case TUPLE_DEF: {
        const Term* tpl = tuple_val(obj);
        Uint arity = arityval(tpl[0]);
        if (!prt_char(pr, '{'))
            return QRTS_PRT_STOP;
        qstack_reserve(s, 3);
        qstack_fast_push(s, QRTS_PRT_CLOSE_TUPLE);
        if (arity > 0) {
            qstack_fast_push(s, (Term)(tpl + 1));
            qstack_fast_push(s, QRTS_PRT_LAST_ELEMENT + arity);
        }
        return QRTS_PRT_GO_ON;
    }
    case MAP_DEF:
        ok = prt_map(pr, obj);
        break;
    default:
        qrts_tag_val_def_error();
    }
    return ok ? QRTS_PRT_GO_ON : QRTS_PRT_STOP;
}

// Pops operation words, writing closing texts and separators, until one
// yields a term to take up (true) or the stack is empty or a write failed
// (false).
static bool prt_next(QrtsTermPrinter* pr, Term* obj)
{
    WStack* s = pr->s;
    while (!qstack_is_empty(s)) {
        Uint op = qstack_pop(s);
        bool ok;
        switch (op) {
        case QRTS_PRT_BAR:
            ok = prt_char(pr, '|');
            break;
        case QRTS_PRT_COMMA:
            ok = prt_char(pr, ',');
            break;
        case QRTS_PRT_CLOSE_LIST:
            ok = prt_char(pr, ']');
            break;
        case QRTS_PRT_CLOSE_TUPLE:
            ok = prt_char(pr, '}');
            break;
        case QRTS_PRT_ASSOC:
            ok = prt_puts(pr, "=>");
            break;
        case QRTS_PRT_TERM:
            *obj = qstack_pop(s);
            return true;
        case QRTS_PRT_ONE_CONS:
            *obj = prt_one_cons(s, qstack_pop(s));
            return true;
        default: {
            const Term* elem = (const Term*)qstack_pop(s);
            Uint left = op - QRTS_PRT_LAST_ELEMENT;
            *obj = *elem;
            if (left >= 2) {
                qstack_reserve(s, 3);
                qstack_fast_push(s, (Term)(elem + 1));
                qstack_fast_push(s, op - 1);
                qstack_fast_push(s, QRTS_PRT_COMMA);
            }
            return true;
        }
        }
        if (!ok)
            return false;
    }
    return false;
}

Sint64 qrts_printf_term(QrtsPrintfWriteFn fn, void* arg, Term term, Sint64 limit)
{
    Term stack_default[WSTACK_DEFAULT_SIZE];
    WStack s = qstack_on(stack_default);
    QrtsTermPrinter pr = {fn, arg, 0, limit, 0, &s};

    Term obj = term;
    for (;;) {
        bool have_next = false;
        if (prt_take_up(&pr, obj, &obj, &have_next) == QRTS_PRT_STOP)
            break;
        if (have_next)
            continue;
        if (!prt_next(&pr, &obj))
            break;
    }
    qstack_destroy(&s);

    if (pr.error < 0)
        return pr.error;
    if (pr.budget <= 0 && !prt_puts(&pr, "... "))
        return pr.error;
    return pr.count;
}

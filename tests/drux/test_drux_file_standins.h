// Stand-ins for the services of other layers that the module reader calls and
// that are not in the tree yet (see drux/drux_file_deps.h). Include this in
// exactly one source file of a test program; remove each stand-in when its
// layer arrives.
#pragma once

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "drux/drux_file_deps.h"

int qrts_jit_asm_dump = 0;
int qrts_no_line_info = 0;

namespace standin {

inline std::vector<std::string>& atom_names()
{
    static std::vector<std::string> names;
    return names;
}

inline bool utf8_decode(const byte* s, Uint size, std::vector<Uint32>* out)
{
    for (Uint i = 0; i < size;) {
        byte c = s[i];
        int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (!n || i + n > size)
            return false;
        Uint32 v = n == 1 ? c : c & (0x7F >> n);
        for (int k = 1; k < n; k++) {
            if ((s[i + k] & 0xC0) != 0x80)
                return false;
            v = (v << 6) | (s[i + k] & 0x3F);
        }
        static const Uint32 min[] = {0, 0, 0x80, 0x800, 0x10000};
        if (v < min[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
            return false;
        if (out)
            out->push_back(v);
        i += n;
    }
    return true;
}

}  // namespace standin

Term qrts_atom_put(const byte* text, Sint len, QrtsAtomEncoding enc, int truncate)
{
    (void)enc;
    (void)truncate;
    std::vector<Uint32> chars;
    if (!standin::utf8_decode(text, (Uint)len, &chars) || chars.size() > 255)
        return THE_NON_VALUE;
    std::string name((const char*)text, (size_t)len);
    auto& names = standin::atom_names();
    for (size_t i = 0; i < names.size(); i++)
        if (names[i] == name)
            return make_atom(i);
    names.push_back(name);
    return make_atom(names.size() - 1);
}

Term am_atom_put(const char* text, Sint len) { return qrts_atom_put((const byte*)text, len, QRTS_ATOM_ENC_UTF8, 1); }

Uint qrts_atom_to_string_length(Term atom)
{
    const std::string& s = standin::atom_names().at(atom_val(atom));
    std::vector<Uint32> chars;
    standin::utf8_decode((const byte*)s.data(), s.size(), &chars);
    return chars.size();
}

Term qrts_atom_to_string(Term** hpp, Term atom, Term tail)
{
    const std::string& s = standin::atom_names().at(atom_val(atom));
    std::vector<Uint32> chars;
    standin::utf8_decode((const byte*)s.data(), s.size(), &chars);
    Term* hp = *hpp;
    for (size_t i = chars.size(); i-- > 0;) {
        tail = CONS(hp, make_small(chars[i]), tail);
        hp += 2;
    }
    *hpp = hp;
    return tail;
}

int qrts_analyze_utf8(const byte* source, Uint size, const byte** end, Uint* num_chars, Sint* left)
{
    (void)left;
    std::vector<Uint32> chars;
    if (!standin::utf8_decode(source, size, &chars))
        return 2;
    *end = source + size;
    *num_chars = chars.size();
    return QRTS_UTF8_OK;
}

Term qrts_make_list_from_utf8_buf(Term** hpp, Uint n, const byte* bytes, Uint size, Uint* num_built,
                                  Uint* num_eaten, Term tail)
{
    std::vector<Uint32> chars;
    standin::utf8_decode(bytes, size, &chars);
    Term* hp = *hpp;
    for (size_t i = chars.size(); i-- > 0;) {
        tail = CONS(hp, make_small(chars[i]), tail);
        hp += 2;
    }
    *hpp = hp;
    *num_built = n;
    *num_eaten = size;
    return tail;
}

// Size, copy and equality for the terms module files hold in these tests:
// immediates, lists, tuples and objects without terms inside (bignums,
// floats, heap bitstrings).
Uint size_object(Term t)
{
    if (is_immed(t))
        return 0;
    if (is_list(t))
        return 2 + size_object(CAR(list_val(t))) + size_object(CDR(list_val(t)));
    Term h = boxed_header(t);
    if (is_arity_value(h)) {
        Uint sz = 1 + arityval(h);
        for (Uint i = 1; i <= arityval(h); i++)
            sz += size_object(tuple_val(t)[i]);
        return sz;
    }
    return 1 + header_arity_bits(h);
}

Term copy_struct(Term t, Uint size, Term** hpp, OffHeap* off_heap)
{
    (void)size;
    if (is_immed(t))
        return t;
    if (is_list(t)) {
        Term* cell = *hpp;
        *hpp += 2;
        Term head = copy_struct(CAR(list_val(t)), 0, hpp, off_heap);
        Term tail = copy_struct(CDR(list_val(t)), 0, hpp, off_heap);
        return CONS(cell, head, tail);
    }
    Term* src = boxed_val(t);
    Term h = src[0];
    Term* dst = *hpp;
    if (is_arity_value(h)) {
        *hpp += 1 + arityval(h);
        dst[0] = h;
        for (Uint i = 1; i <= arityval(h); i++)
            dst[i] = copy_struct(src[i], 0, hpp, off_heap);
    } else {
        *hpp += 1 + header_arity_bits(h);
        memcpy(dst, src, (1 + header_arity_bits(h)) * sizeof(Term));
    }
    return make_boxed(dst);
}

int eq(Term a, Term b)
{
    if (a == b)
        return 1;
    if (is_immed(a) || is_immed(b) || primary_tag(a) != primary_tag(b))
        return 0;
    if (is_list(a))
        return eq(CAR(list_val(a)), CAR(list_val(b))) && eq(CDR(list_val(a)), CDR(list_val(b)));
    Term* pa = boxed_val(a);
    Term* pb = boxed_val(b);
    if (pa[0] != pb[0])
        return 0;
    if (is_arity_value(pa[0])) {
        for (Uint i = 1; i <= arityval(pa[0]); i++)
            if (!eq(pa[i], pb[i]))
                return 0;
        return 1;
    }
    return memcmp(pa, pb, (1 + header_arity_bits(pa[0])) * sizeof(Term)) == 0;
}

HeapFragment* new_message_buffer(Uint words)
{
    HeapFragment* hf = (HeapFragment*)calloc(1, sizeof(HeapFragment) + words * sizeof(Term));
    hf->alloc_size = hf->used_size = words;
    return hf;
}

void free_message_buffer(HeapFragment* fragment)
{
    while (fragment) {
        HeapFragment* next = fragment->next;
        free(fragment);
        fragment = next;
    }
}

void qrts_move_multi_frags(Term** hpp, OffHeap* off_heap, HeapFragment* first, Term* refs, int nrefs)
{
    (void)first;
    for (int i = 0; i < nrefs; i++)
        refs[i] = copy_struct(refs[i], size_object(refs[i]), hpp, off_heap);
}

Term* qrts_global_literal_allocate(Uint words, QrtsOffHeapHeader*** ohp)
{
    static QrtsOffHeapHeader* list;
    *ohp = &list;
    return (Term*)calloc(words, sizeof(Term));
}

void qrts_global_literal_register(Term* variable) { (void)variable; }

Term bytes_to_big(const byte* bytes, Uint count, int negative, Term* hp)
{
    Uint digits = (count + 7) / 8;
    if (digits > 16384)
        return NIL;
    Uint64 d0 = 0;
    if (count <= 8) {
        for (Uint i = count; i-- > 0;)
            d0 = (d0 << 8) | bytes[i];
        if ((!negative && d0 <= (Uint64)MAX_SMALL) || (negative && d0 <= (Uint64)1 << 59))
            return make_small(negative ? -(Sint)d0 : (Sint)d0);
    }
    hp[0] = negative ? make_neg_bignum_header(digits) : make_pos_bignum_header(digits);
    memset(hp + 1, 0, digits * sizeof(Term));
    memcpy(hp + 1, bytes, count);
    return make_boxed(hp);
}

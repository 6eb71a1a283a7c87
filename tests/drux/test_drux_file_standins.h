// Stand-ins for the services of other layers that the module reader calls and
// that are not in the tree yet (see drux/drux_file_deps.h). Include this in
// exactly one source file of a test program; remove each stand-in when its
// layer arrives.
#pragma once

#include <cstdlib>
#include <cstring>

#include "drux/drux_file_deps.h"
#include "drux/qrts_alloc.h"

int qrts_jit_asm_dump = 0;
int qrts_no_line_info = 0;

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
    HeapFragment* hf = (HeapFragment*)qrts_alloc(QRTS_ALC_T_HEAP_FRAG, sizeof(HeapFragment) + words * sizeof(Term));
    memset(hf, 0, sizeof(HeapFragment));
    hf->alloc_size = hf->used_size = words;
    return hf;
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

// Building terms: heap words for a process, the two-pass term builders, and
// small helpers that every builder and walk uses (proper-list length, integer
// bit width).
//
// Two-pass building: call a builder first with only the size counter (it adds
// the words the term needs), allocate that many words, then call it again
// with only the heap pointer (it builds the term there, advances the pointer
// by the same amount and returns the term). With neither pointer a builder
// returns THE_NON_VALUE. Builders do not validate their arguments.
//
//   Uint sz = 0;
//   qrts_bld_2tup_list(nullptr, &sz, n, keys, values);
//   Term* hp = qrts_halloc(p, sz, 0);
//   Term list = qrts_bld_2tup_list(&hp, nullptr, n, keys, values);
#pragma once

#include <cstring>

#include "drux/qmb_process.h"
#include "drux/qmb_term.h"

// ---------------------------------------------------------------------------
// Heap words of a process. Only the thread that runs the process or holds its
// main lock calls these.

// need words that the process owns outside its heap: the room left in its
// newest heap fragment, else a new fragment of need + extra words linked in
// front of its fragments. The process's fragment-word count grows by need.
// The next garbage collection moves the words into the heap. Never fails.
Term* qrts_heap_alloc(process* p, Uint need, Uint extra);

// need words at the heap top when they fit below the stack top (leaving
// QRTS_HEAP_TOP_RESERVE words free); null when the process has no heap or
// the room is short.
QRTS_FORCE_INLINE Term* qrts_heap_top_alloc(process* p, Uint need)
{
    if (!p->heap)
        return nullptr;
    Sint room = (p->stop - p->htop) - QRTS_HEAP_TOP_RESERVE;
    if (room < 0 || (Uint)room < need)
        return nullptr;
    Term* hp = p->htop;
    p->htop = hp + need;
    return hp;
}

// need words at the heap top when they fit, else from qrts_heap_alloc with
// extra spare words in a new fragment.
QRTS_FORCE_INLINE Term* qrts_halloc(process* p, Uint need, Uint extra)
{
    Term* hp = qrts_heap_top_alloc(p, need);
    return hp ? hp : qrts_heap_alloc(p, need, extra);
}

// Gives back the unused end [end, area_end) of the words last taken with
// qrts_halloc (at the heap top or from the newest heap fragment).
QRTS_FORCE_INLINE void qrts_hrelease(process* p, Term* area_end, Term* end)
{
    if (p->htop == area_end) {
        p->htop = end;
        return;
    }
    HeapFragment* hf = p->heap_frags;
    QRTS_ASSERT(hf && hf->mem + hf->used_size == area_end && end <= area_end);
    Uint unused = (Uint)(area_end - end);
    hf->used_size -= unused;
    p->heap_frag_words -= unused;
}

// Copies n words (the areas do not overlap) and returns to + n. Four words
// a step, in the loop itself: the few words of a term node cost less so than
// a call of memcpy. From four words on, the last four go last, over words
// the steps copied already when n is no multiple of four (the same values
// again), so that no step of fewer words follows.
QRTS_FORCE_INLINE Term* qrts_copy_words(Term* to, const Term* from, Uint n)
{
    Term* const end = to + n;
    if (n >= 4) {
        const Term* const last = from + n - 4;
        for (; from < last; from += 4, to += 4)
            memcpy(to, from, 4 * sizeof(Term));
        memcpy(end - 4, last, 4 * sizeof(Term));
        return end;
    }
    if (n & 2) {
        Term a = from[0], b = from[1];
        to[0] = a;
        to[1] = b;
        to += 2;
        from += 2;
    }
    if (n & 1)
        *to = *from;
    return end;
}

// {a, b} and {a, b, c} at hp (3 and 4 words).
QRTS_FORCE_INLINE Term qrts_tuple2(Term* hp, Term a, Term b)
{
    hp[0] = make_arityval(2);
    hp[1] = a;
    hp[2] = b;
    return make_boxed(hp);
}
QRTS_FORCE_INLINE Term qrts_tuple3(Term* hp, Term a, Term b, Term c)
{
    hp[0] = make_arityval(3);
    hp[1] = a;
    hp[2] = b;
    hp[3] = c;
    return make_boxed(hp);
}

// ---------------------------------------------------------------------------
// Builders: (heap pointer address or null, size counter or null, arguments).

// The atom of a Latin-1 text (cut to the atom length limit): no words.
Term qrts_bld_atom(Term** hpp, Uint* szp, const char* text);
// A small, else a one-digit positive bignum (2 words).
Term qrts_bld_uint(Term** hpp, Uint* szp, Uint value);
Term qrts_bld_uword(Term** hpp, Uint* szp, UWord value);
Term qrts_bld_uint64(Term** hpp, Uint* szp, Uint64 value);
// A small, else a one-digit bignum of the value's sign (2 words).
Term qrts_bld_sint64(Term** hpp, Uint* szp, Sint64 value);
// [head | tail]: 2 words.
Term qrts_bld_cons(Term** hpp, Uint* szp, Term head, Term tail);
// A tuple of arity + 1 words; arity 0 gives the global empty tuple in both
// passes and adds nothing. The elements follow arity as Terms.
Term qrts_bld_tuple(Term** hpp, Uint* szp, Uint arity, ...);
Term qrts_bld_tuplev(Term** hpp, Uint* szp, Uint arity, const Term* elements);
// The list of the bytes as small integers: 2 words per byte; NIL for none.
Term qrts_bld_string_n(Term** hpp, Uint* szp, const byte* bytes, Sint length);
// The list of the terms in array order: 2 words per term; NIL for none.
Term qrts_bld_list(Term** hpp, Uint* szp, Sint count, const Term* terms);
// [{a1, b1}, {a2, b2}, ...]: 5 words per pair.
Term qrts_bld_2tup_list(Term** hpp, Uint* szp, Sint count, const Term* firsts, const Term* seconds);
// [{Atom, Unsigned}, ...]: 5 words per pair, 2 more per value above MAX_SMALL.
Term qrts_bld_atom_uword_2tup_list(Term** hpp, Uint* szp, Sint count, const Term* atoms, const UWord* values);
// [{Atom, Unsigned1, Unsigned2}, ...]: 6 words per entry, 2 more per value
// above MAX_SMALL.
Term qrts_bld_atom_2uint_3tup_list(Term** hpp, Uint* szp, Sint count, const Term* atoms, const Uint* firsts,
                                   const Uint* seconds);
// [{Address, Size, RefCount}, ... | tail]: one tuple for every
// reference-counted binary of an off-heap list (the Binary's address, its
// allocated bytes, its reference count), consed in front of tail in list
// order: 6 words each, 2 more per number above MAX_SMALL. The entries may lie
// at any byte address (those of a compressed stored object do).
Term qrts_bld_bin_list(Term** hpp, Uint* szp, const QrtsOffHeapHeader* first, Term tail);

// ---------------------------------------------------------------------------

// The number of cells of a proper list; -1 for an improper one.
Sint qrts_list_length(Term list);

// Bits needed for the value's bit pattern: the position of its highest set
// bit plus one, and 1 for 0. A negative value needs all its bits.
int qrts_fit_in_bits_int64(Sint64 value);
int qrts_fit_in_bits_int32(Sint32 value);
int qrts_fit_in_bits_uint(Uint value);

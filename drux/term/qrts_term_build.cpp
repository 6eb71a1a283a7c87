// Heap words of a process and the two-pass term builders.
#include "drux/term/qrts_term_build.h"

#include <cstdarg>
#include <cstring>

#include "drux/bits/qrts_binary.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_global_literals.h"

// Gives a process heap words outside its heap, and writes integers, tuples and lists into words
// that the caller has reserved. The builders use one body for both passes: they add to the size
// counter if there is one, stop when there is no heap pointer, and otherwise write and move the
// pointer on. Both passes must see the same arguments, because nothing compares the words written
// with the words counted. The list builders count their cells and tuples up front and then call
// the smaller builders with a null counter, so nothing is counted twice.
Term* qrts_heap_alloc(process* p, Uint need, Uint extra)
{
    HeapFragment* hf = p->heap_frags;
    // Only the newest fragment is tried; room left in older ones stays unused. The subtraction
    // cannot wrap, because used_size never passes alloc_size here. With alloc_size 20 and
    // used_size 12, a need of 8 still fits and a need of 9 opens a new fragment.
    if (hf && hf->alloc_size - hf->used_size >= need) {
        Term* hp = hf->mem + hf->used_size;
        hf->used_size += need;
        p->heap_frag_words += need;
        return hp;
    }
    // The extra words are spare room for later calls: need 10 and extra 6 make a fragment of 16
    // with 10 used, and a following need of up to 6 comes out of it. The process's count grows by
    // need alone, so spare words are counted only once they are taken.
    Uint words = need + extra;
    hf = (HeapFragment*)qrts_alloc(QRTS_ALC_T_HEAP_FRAG, sizeof(HeapFragment) + words * sizeof(Term));
    hf->next = p->heap_frags;
    hf->off_heap.first = nullptr;
    hf->off_heap.overhead = 0;
    hf->alloc_size = words;
    hf->used_size = need;
    p->heap_frags = hf;
    p->heap_frag_words += need;
    return hf->mem;
}

// ---------------------------------------------------------------------------
// Builders

Term qrts_bld_atom(Term** hpp, Uint* szp, const char* text)
{
    // The sizing pass adds nothing and makes no atom; the text is looked up only when the term is
    // built.
    if (!hpp)
        return THE_NON_VALUE;
    return qrts_atom_put((const byte*)text, (Sint)strlen(text), QRTS_ATOM_ENC_LATIN1, 1);
}

Term qrts_bld_uint64(Term** hpp, Uint* szp, Uint64 value)
{
    // The comparison is unsigned, so a value with its top bit set counts as large and not as a
    // negative small.
    bool small = value <= (Uint64)MAX_SMALL;
    if (szp && !small)
        *szp += BIG_UINT_HEAP_SIZE;
    if (!hpp)
        return THE_NON_VALUE;
    // A small leaves the heap pointer where it is, matching the zero words counted for it.
    return small ? make_small((Sint)value) : qrts_uint64_to_big(value, hpp);
}

Term qrts_bld_uint(Term** hpp, Uint* szp, Uint value) { return qrts_bld_uint64(hpp, szp, value); }

Term qrts_bld_uword(Term** hpp, Uint* szp, UWord value) { return qrts_bld_uint64(hpp, szp, value); }

Term qrts_bld_sint64(Term** hpp, Uint* szp, Sint64 value)
{
    bool small = is_small_value(value);
    if (szp && !small)
        *szp += BIG_UINT_HEAP_SIZE;
    if (!hpp)
        return THE_NON_VALUE;
    return small ? make_small(value) : qrts_sint64_to_big(value, hpp);
}

Term qrts_bld_cons(Term** hpp, Uint* szp, Term head, Term tail)
{
    // Head and tail are not looked at in the sizing pass, so they may be the THE_NON_VALUE that a
    // nested builder has just returned.
    if (szp)
        *szp += 2;
    if (!hpp)
        return THE_NON_VALUE;
    Term t = CONS(*hpp, head, tail);
    *hpp += 2;
    return t;
}

Term qrts_bld_tuplev(Term** hpp, Uint* szp, Uint arity, const Term* elements)
{
    if (arity == 0)
        return QRTS_GLOBAL_LIT_EMPTY_TUPLE;
    if (szp)
        *szp += arity + 1;
    if (!hpp)
        return THE_NON_VALUE;
    Term* hp = *hpp;
    hp[0] = make_arityval(arity);
    for (Uint i = 0; i < arity; i++)
        hp[1 + i] = elements[i];
    *hpp = hp + arity + 1;
    return make_boxed(hp);
}

// The elements must be passed as Terms: va_arg reads a whole word for each, and a plain int
// argument would have the wrong type. In the sizing pass they are not read.
Term qrts_bld_tuple(Term** hpp, Uint* szp, Uint arity, ...)
{
    if (arity == 0)
        return QRTS_GLOBAL_LIT_EMPTY_TUPLE;
    if (szp)
        *szp += arity + 1;
    if (!hpp)
        return THE_NON_VALUE;
    Term* hp = *hpp;
    hp[0] = make_arityval(arity);
    va_list args;
    va_start(args, arity);
    for (Uint i = 0; i < arity; i++)
        hp[1 + i] = va_arg(args, Term);
    va_end(args);
    *hpp = hp + arity + 1;
    return make_boxed(hp);
}

Term qrts_bld_string_n(Term** hpp, Uint* szp, const byte* bytes, Sint length)
{
    if (szp)
        *szp += 2 * (Uint)length;
    if (!hpp)
        return THE_NON_VALUE;
    Term list = NIL;
    // Starts at the last byte so that each cell's tail exists already. For the bytes 1, 2, 3 the
    // cells for 3, 2 and 1 land at word offsets 0, 2 and 4, and the result points at offset 4.
    for (Sint i = length - 1; i >= 0; i--)
        list = qrts_bld_cons(hpp, nullptr, make_small(bytes[i]), list);
    return list;
}

Term qrts_bld_list(Term** hpp, Uint* szp, Sint count, const Term* terms)
{
    if (szp)
        *szp += 2 * (Uint)count;
    if (!hpp)
        return THE_NON_VALUE;
    Term list = NIL;
    for (Sint i = count - 1; i >= 0; i--)
        list = qrts_bld_cons(hpp, nullptr, terms[i], list);
    return list;
}

Term qrts_bld_2tup_list(Term** hpp, Uint* szp, Sint count, const Term* firsts, const Term* seconds)
{
    // Three words for the pair's tuple and two for its cell.
    if (szp)
        *szp += 5 * (Uint)count;
    if (!hpp)
        return THE_NON_VALUE;
    Term list = NIL;
    for (Sint i = count - 1; i >= 0; i--) {
        Term tuple = qrts_bld_tuple(hpp, nullptr, 2, firsts[i], seconds[i]);
        list = qrts_bld_cons(hpp, nullptr, tuple, list);
    }
    return list;
}

// Both list builders below place each entry's bignums first, then its tuple,
// then its cell, working from the last entry so each tail is known.

Term qrts_bld_atom_uword_2tup_list(Term** hpp, Uint* szp, Sint count, const Term* atoms, const UWord* values)
{
    if (szp) {
        *szp += 5 * (Uint)count;
        // With a null heap pointer these calls only count. Two pairs with one value above
        // MAX_SMALL come to 10 + 2 = 12 words.
        for (Sint i = 0; i < count; i++)
            qrts_bld_uword(nullptr, szp, values[i]);
    }
    if (!hpp)
        return THE_NON_VALUE;
    Term list = NIL;
    for (Sint i = count - 1; i >= 0; i--) {
        Term value = qrts_bld_uword(hpp, nullptr, values[i]);
        Term tuple = qrts_bld_tuple(hpp, nullptr, 2, atoms[i], value);
        list = qrts_bld_cons(hpp, nullptr, tuple, list);
    }
    return list;
}

Term qrts_bld_atom_2uint_3tup_list(Term** hpp, Uint* szp, Sint count, const Term* atoms, const Uint* firsts,
                                   const Uint* seconds)
{
    if (szp) {
        *szp += 6 * (Uint)count;
        for (Sint i = 0; i < count; i++) {
            qrts_bld_uint(nullptr, szp, firsts[i]);
            qrts_bld_uint(nullptr, szp, seconds[i]);
        }
    }
    if (!hpp)
        return THE_NON_VALUE;
    Term list = NIL;
    for (Sint i = count - 1; i >= 0; i--) {
        // Separate statements fix the layout: C++ leaves the order in which arguments are
        // evaluated open, so nesting these calls in the tuple's would let the two bignums swap
        // places.
        Term first = qrts_bld_uint(hpp, nullptr, firsts[i]);
        Term second = qrts_bld_uint(hpp, nullptr, seconds[i]);
        Term tuple = qrts_bld_tuple(hpp, nullptr, 3, atoms[i], first, second);
        list = qrts_bld_cons(hpp, nullptr, tuple, list);
    }
    return list;
}

// ---------------------------------------------------------------------------

Sint qrts_list_length(Term list)
{
    Sint n = 0;
    while (is_list(list)) {
        n++;
        list = CDR(list_val(list));
    }
    // NIL itself gives 0, and a term that is no list gives -1, as does [1, 2 | 3] after its two
    // cells.
    return is_nil(list) ? n : -1;
}

// The highest set bit of a 64-bit pattern plus one (1 for 0), found by
// halving: whenever the value has a bit under a mask, shift those bits away
// and count them.
static int qrts_fit_in_bits_64(Uint64 v)
{
    // The steps must run from wide to narrow, since each mask covers only the upper half of what
    // the earlier steps leave. For 0x1234 the 8-bit step leaves 0x12 with n = 9, the 4-bit step
    // leaves 1 with n = 13, and the rest do not apply.
    static const struct {
        Uint64 mask;
        int shift;
    } steps[] = {{0xFFFFFFFF00000000ull, 32}, {0xFFFF0000, 16}, {0xFF00, 8}, {0xF0, 4}, {0xC, 2}, {0x2, 1}};
    int n = 1;
    for (const auto& step : steps) {
        if (v & step.mask) {
            v >>= step.shift;
            n += step.shift;
        }
    }
    return n;
}

int qrts_fit_in_bits_int64(Sint64 value) { return qrts_fit_in_bits_64((Uint64)value); }

int qrts_fit_in_bits_uint(Uint value) { return qrts_fit_in_bits_64(value); }

// The cast to 32 bits comes first, so -1 needs 32 bits; widening it with its sign would give 64.
int qrts_fit_in_bits_int32(Sint32 value) { return qrts_fit_in_bits_64((Uint32)value); }

Term qrts_bld_bin_list(Term** hpp, Uint* szp, const QrtsOffHeapHeader* first, Term tail)
{
    // With no reference-counted binary in the list, both passes return tail unchanged.
    Term list = tail;
    for (const QrtsOffHeapHeader* u = first; u;) {
        QrtsOffHeapHeader entry;
        memcpy(&entry, u, sizeof(entry));
        // Taken from the copy before the kind is tested, so that skipping an entry still moves on.
        u = entry.next;
        if (entry.thing_word != HEADER_BIN_REF)
            continue;
        const Binary* bin = (const Binary*)entry.target;
        Term address = qrts_bld_uword(hpp, szp, (UWord)bin);
        Term size = qrts_bld_uint(hpp, szp, bin->orig_size);
        // Relaxed: the count as it stands, for information only.
        Term refc = make_small(bin->refc.load(std::memory_order_relaxed));
        // Each entry goes in front of those before it: entries A then B with tail T give [B, A |
        // T].
        list = qrts_bld_cons(hpp, szp, qrts_bld_tuple(hpp, szp, 3, address, size, refc), list);
    }
    return list;
}
